#include "time_left.h"

#include <algorithm>
#include <array>
#include <utility>

#include "thumbs.h"

namespace timelapse::gui {

namespace {

const QString REDUCING = QStringLiteral("reducing");
const QString CACHED = QStringLiteral("cached");

// A stage's time per step in milliseconds per megapixel, of the photo read and of the frame made, on a quiet
// 2-core machine: fitted to builds of 3.8 MP and 24 MP photos at 1280 and 1920 px wide, from the cache and without
// it. Only the proportions count; each machine's speed is measured as the job goes.
struct StageWork {
    const char* stage;
    double per_photo_megapixel;
    double per_frame_megapixel;
};
constexpr std::array<StageWork, 7> FROM_CACHE = {{
    {"reducing", 3.1, 14.3},
    {"preparing", 0.0, 5.0},
    {"checking brightness", 0.0, 1.5},
    {"analyzing brightness", 0.0, 3.5},
    {"analyzing motion", 0.0, 10.0},
    {"matching anchors", 0.0, 16.5},
    {"encoding", 0.0, 33.0},
}};
// Without the cache every stage reads the photo itself.
constexpr std::array<StageWork, 4> FROM_PHOTOS = {{
    {"analyzing brightness", 3.7, 0.0},
    {"analyzing motion", 3.9, 5.3},
    {"matching anchors", 3.9, 11.8},
    {"encoding", 1.7, 34.0},
}};

// Sizes assumed until the job's are known: a 24 MP photo made into a 1920 × 1280 frame.
constexpr double TYPICAL_PHOTO_MEGAPIXELS = 24.0;
constexpr double TYPICAL_FRAME_MEGAPIXELS = 2.46;

}  // namespace

QString stage_of(const QString& message) {
    static const std::array<std::pair<QString, QString>, 8> prefixes = {{
        {QStringLiteral("cached "), REDUCING},
        {QStringLiteral("reduced "), REDUCING},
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

static int frames_per_step(const EffectSettings& effects) {
    return effects.blend && effects.blend_mode == "crossfade" ? 1 + effects.blend_frames : 1;
}

JobSize build_job_size(int photo_width, int photo_height, const BuildOptions& options) {
    const double photo = static_cast<double>(photo_width) * photo_height / 1e6;
    const int width = options.width.value_or(0);
    const double scale = width > 0 && width < photo_width ? static_cast<double>(width) / photo_width : 1.0;
    return {.photo_megapixels = photo,
            .frame_megapixels = photo * scale * scale,
            .frames_per_step = frames_per_step(options.effects),
            .reads_photos = !reduces_into_cache(options)};
}

JobSize draft_job_size(int photo_width, int photo_height, const EffectSettings& effects) {
    const auto [width, height] = thumb_size(photo_width, photo_height);
    const double thumb = static_cast<double>(width) * height / 1e6;
    return {.photo_megapixels = thumb, .frame_megapixels = thumb, .frames_per_step = frames_per_step(effects)};
}

void TimeLeft::start(std::vector<QString> stages, double now, JobSize size) {
    _stages = std::move(stages);
    _size = size;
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
    Measured& measured = _measured[message.startsWith(CACHED + ' ') ? CACHED : stage];
    measured.seconds += now - _last_time;
    measured.steps += std::max(0LL, cur - _last_cur);
    _last_cur = cur;
    _last_time = now;
    // The stage's own steps to come cost what its steps so far did, photos found in the cache and reduced mixed.
    Measured so_far = _measured[stage];
    if (stage == REDUCING) so_far.seconds += _measured[CACHED].seconds, so_far.steps += _measured[CACHED].steps;
    if (so_far.steps == 0 || cur <= 0 || cur >= total) return std::nullopt;
    const auto at = std::find(_stages.begin(), _stages.end(), stage);
    if (at == _stages.end()) return so_far.cost() * static_cast<double>(total - cur);
    const long long per_stage = total / static_cast<long long>(_stages.size());
    const long long stage_end = (at - _stages.begin() + 1) * per_stage;
    const std::optional<double> speed = _speed_now(stage);
    double left = so_far.cost() * static_cast<double>(std::max(0LL, stage_end - cur));
    for (auto later = at + 1; later != _stages.end(); ++later)
        left += _later_cost(*later, speed, so_far.cost()) * static_cast<double>(per_stage);
    return left;
}

double TimeLeft::_units(const QString& stage) const {
    const double photo = _size.photo_megapixels > 0 ? _size.photo_megapixels : TYPICAL_PHOTO_MEGAPIXELS;
    const double frame = _size.frame_megapixels > 0 ? _size.frame_megapixels : TYPICAL_FRAME_MEGAPIXELS;
    // The encoder runs once per frame written; the in-betweens of a crossfade cost it less than a photo.
    const double encoded = stage == QLatin1String("encoding") ? 0.6 + 0.4 * std::max(1, _size.frames_per_step) : 1.0;
    const auto work_of = [&](const auto& table) -> const StageWork* {
        const auto found = std::find_if(table.begin(), table.end(),
                                        [&](const StageWork& work) { return stage == QLatin1String(work.stage); });
        return found == table.end() ? nullptr : &*found;
    };
    const StageWork* work = _size.reads_photos ? work_of(FROM_PHOTOS) : nullptr;
    if (!work) work = work_of(FROM_CACHE);
    return work ? (work->per_photo_megapixel * photo + work->per_frame_megapixel * frame) * encoded : 0.0;
}

// Seconds per unit of work of the stage under way; none while it has only found photos in the cache.
std::optional<double> TimeLeft::_speed_now(const QString& stage) const {
    const auto found = _measured.find(stage);
    const double units = _units(stage);
    if (found == _measured.end() || found->second.steps == 0 || units <= 0) return std::nullopt;
    return found->second.cost() / units;
}

double TimeLeft::_later_cost(const QString& stage, std::optional<double> speed_now, double fallback) const {
    const double units = _units(stage);
    if (units <= 0) return fallback;
    if (const auto found = _earlier.find(stage); found != _earlier.end()) return found->second * units;
    return speed_now ? *speed_now * units : fallback;
}

QVariantMap TimeLeft::speeds() const {
    QVariantMap speeds;
    for (const auto& [stage, speed] : _earlier) speeds.insert(stage, speed);
    for (const auto& entry : _measured)
        if (const auto speed = _speed_now(entry.first)) speeds.insert(entry.first, *speed);
    return speeds;
}

void TimeLeft::set_speeds(const QVariantMap& speeds) {
    _earlier.clear();
    for (auto it = speeds.begin(); it != speeds.end(); ++it) {
        bool ok = false;
        const double speed = it.value().toDouble(&ok);
        if (ok && speed >= 0.0) _earlier[it.key()] = speed;
    }
}

}  // namespace timelapse::gui
