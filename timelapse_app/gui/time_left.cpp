#include "time_left.h"

#include <algorithm>
#include <array>
#include <utility>

namespace timelapse::gui {

QString stage_of(const QString& message) {
    static const std::array<std::pair<QString, QString>, 8> prefixes = {{
        {QStringLiteral("cached "), QStringLiteral("reducing")},
        {QStringLiteral("reduced "), QStringLiteral("reducing")},
        {QStringLiteral("checking brightness"), QStringLiteral("checking brightness")},
        {QStringLiteral("analyzing brightness"), QStringLiteral("analyzing brightness")},
        {QStringLiteral("analyzing motion"), QStringLiteral("analyzing motion")},
        {QStringLiteral("matching anchors"), QStringLiteral("matching anchors")},
        {QStringLiteral("preparing "), QStringLiteral("preparing")},
        {QStringLiteral("encoding "), QStringLiteral("encoding")},
    }};
    for (const auto& [prefix, stage] : prefixes)
        if (message.startsWith(prefix)) return stage;
    return message;
}

void TimeLeft::start(std::vector<QString> stages, double now) {
    _stages = std::move(stages);
    _measured.clear();
    _last_cur = 0;
    _last_total = 0;
    _last_time = now;
}

std::optional<double> TimeLeft::update(long long cur, long long total, const QString& message, double now) {
    // A new total starts a new count (the dark-frame check counts on its own).
    if (total != _last_total) {
        _last_total = total;
        _last_cur = 0;
    }
    const QString stage = stage_of(message);
    Measured& measured = _measured[stage];
    measured.seconds += now - _last_time;
    measured.steps += std::max(0LL, cur - _last_cur);
    _last_cur = cur;
    _last_time = now;
    if (measured.steps == 0 || cur <= 0 || cur >= total) return std::nullopt;
    const double cost = measured.seconds / static_cast<double>(measured.steps);
    const auto at = std::find(_stages.begin(), _stages.end(), stage);
    if (at == _stages.end()) return cost * static_cast<double>(total - cur);
    const long long per_stage = total / static_cast<long long>(_stages.size());
    const long long stage_end = (at - _stages.begin() + 1) * per_stage;
    // Earlier costs count at the pace this job keeps against the earlier one (another load, other photos).
    const auto earlier_here = _earlier.find(stage);
    const double pace = earlier_here != _earlier.end() && earlier_here->second > 0 ? cost / earlier_here->second : 1.0;
    double left = cost * static_cast<double>(std::max(0LL, stage_end - cur));
    for (auto later = at + 1; later != _stages.end(); ++later)
        left += _cost_per_step(*later, cost, pace) * static_cast<double>(per_stage);
    return left;
}

double TimeLeft::_cost_per_step(const QString& stage, double fallback, double pace) const {
    if (const auto found = _measured.find(stage); found != _measured.end() && found->second.steps > 0)
        return found->second.seconds / static_cast<double>(found->second.steps);
    if (const auto found = _earlier.find(stage); found != _earlier.end()) return found->second * pace;
    return fallback;
}

QVariantMap TimeLeft::costs() const {
    QVariantMap costs;
    for (const auto& [stage, cost] : _earlier) costs.insert(stage, cost);
    for (const auto& [stage, measured] : _measured)
        if (measured.steps > 0) costs.insert(stage, measured.seconds / static_cast<double>(measured.steps));
    return costs;
}

void TimeLeft::set_costs(const QVariantMap& costs) {
    _earlier.clear();
    for (auto it = costs.begin(); it != costs.end(); ++it) {
        bool ok = false;
        const double cost = it.value().toDouble(&ok);
        if (ok && cost >= 0.0) _earlier[it.key()] = cost;
    }
}

}  // namespace timelapse::gui
