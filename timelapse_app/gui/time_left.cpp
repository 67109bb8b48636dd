// SPDX-License-Identifier: GPL-3.0-or-later
#include "time_left.h"

#include <algorithm>
#include <array>
#include <utility>

#include "thumbs.h"

namespace timelapse::gui {

namespace {

const QString REDUCING = QStringLiteral("reducing");
const QString CACHED = QStringLiteral("cached");
const QString ENCODING = QStringLiteral("encoding");
// Steps of a build whose encoder keeps pace with the reduction carry both; their measures are the job's own.
const QString STREAMED = QStringLiteral("streamed ");

// A stage's time per step in units: a constant, per megapixel of the frame it makes and per megabyte of the photo
// file it reads (decoding a photo is bound by its entropy coding, which goes with the file's size more than with
// its pixels). Fitted to recorded builds and drafts of 3.8, 12 and 24 MP photos at 1280 and 1920 px wide, from the
// cache and without it, on a quiet 2-core machine (tests/data/progress_traces), at about 2 ms a unit there. Only
// the proportions count; each machine's speed is measured as the job goes. An encoding step counts the frames the
// encoder still holds when the last one is handed over.
struct StageWork {
    const char* stage;
    double per_step;
    double per_frame_megapixel;
    double per_photo_megabyte = 0.0;
};
constexpr std::array<StageWork, 7> FROM_CACHE = {{
    {"reducing", 8.5, 0.0, 4.7},
    // A draft's thumbnail is read from the photo at a reduced scale.
    {"preparing", 0.0, 0.0, 12.0},
    {"checking brightness", 0.0, 1.5},
    {"analyzing brightness", 0.0, 1.6},
    // The motion between two frames is measured at one width, whatever the frames' size.
    {"analyzing motion", 3.4, 2.7},
    {"matching anchors", 0.0, 16.5},
    {"encoding", 0.0, 18.0},
}};
// Without the cache every stage reads the photo itself.
constexpr std::array<StageWork, 4> FROM_PHOTOS = {{
    {"analyzing brightness", 0.0, 1.6, 3.4},
    {"analyzing motion", 3.4, 2.7, 4.1},
    {"matching anchors", 0.0, 7.7, 4.1},
    {"encoding", 0.0, 18.0, 2.7},
}};

// The encoder takes its first frames into its look-ahead at once, faster than it encodes them: their steps say
// nothing of its pace, which it keeps from then on. It still holds some frames when the last one is handed over;
// where it also reads the photos, half of an encoding step is its own.
constexpr double LOOKAHEAD_FRAMES = 20.0;
constexpr double LOOKAHEAD_SPEED_UP = 2.5;
constexpr double FRAMES_HELD = 12.0;
constexpr double ENCODER_SHARE_READING = 0.5;
// A stage's own measure outweighs what was expected of it after this many steps.
constexpr double EXPECTATION_STEPS = 10.0;

// Sizes assumed until the job's are known: an 8 MB photo of 24 MP made into a 1920 × 1280 frame.
constexpr double TYPICAL_FRAME_MEGAPIXELS = 2.46;
constexpr double TYPICAL_PHOTO_MEGABYTES = 8.0;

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

JobSize build_job_size(int photo_width, int photo_height, double photo_megabytes, const BuildOptions& options) {
    const double photo = static_cast<double>(photo_width) * photo_height / 1e6;
    const int width = options.width.value_or(0);
    const double scale = width > 0 && width < photo_width ? static_cast<double>(width) / photo_width : 1.0;
    return {.frame_megapixels = photo * scale * scale,
            .frames_per_step = frames_per_step(options.effects),
            .reads_photos = !reduces_into_cache(options),
            .photo_megabytes = photo_megabytes,
            .streams = encodes_while_reducing(options)};
}

JobSize draft_job_size(int photo_width, int photo_height, double photo_megabytes, const EffectSettings& effects) {
    const auto [width, height] = thumb_size(photo_width, photo_height);
    return {.frame_megapixels = static_cast<double>(width) * height / 1e6,
            .frames_per_step = frames_per_step(effects),
            .photo_megabytes = photo_megabytes};
}

void TimeLeft::start(std::vector<QString> stages, double now, JobSize size) {
    _stages = std::move(stages);
    _size = size;
    _measured.clear();
    _expected.clear();
    _lookahead_full.reset();
    _last_cur = 0;
    _last_total = 0;
    _last_time = now;
    _last_measure.clear();
}

QString TimeLeft::_measure_of(const QString& message, const QString& stage) const {
    const QString measure = message.startsWith(CACHED + ' ') ? CACHED : stage;
    return _size.streams ? STREAMED + measure : measure;
}

std::optional<double> TimeLeft::update(long long cur, long long total, const QString& message, double now) {
    // A new total starts a new count (the dark-frame check counts on its own).
    if (total != _last_total) {
        _last_total = total;
        _last_cur = 0;
    }
    const QString stage = stage_of(message);
    _last_measure = _measure_of(message, stage);
    Measured& measured = _measured[_last_measure];
    measured.seconds += now - _last_time;
    measured.steps += std::max(0LL, cur - _last_cur);
    _last_cur = cur;
    _last_time = now;
    // The stage's own steps to come cost what its steps so far did, photos found in the cache and reduced mixed.
    const QString prefix = _size.streams ? STREAMED : QString();
    Measured so_far = _measured[prefix + stage];
    if (stage == REDUCING) {
        const Measured& cached = _measured[prefix + CACHED];
        so_far.seconds += cached.seconds;
        so_far.steps += cached.steps;
    }
    if (so_far.steps == 0 || cur <= 0 || cur >= total) return std::nullopt;
    const auto at = std::find(_stages.begin(), _stages.end(), stage);
    if (at == _stages.end()) return so_far.cost() * static_cast<double>(total - cur);
    if (_size.streams && stage == ENCODING) return _streamed_tail();
    const long long per_stage = total / static_cast<long long>(_stages.size());
    const long long stage_end = (at - _stages.begin() + 1) * per_stage;
    const double cost = _current_cost(stage, so_far, now);
    const std::optional<double> speed = _reference_speed(stage, cost);
    double left = cost * static_cast<double>(std::max(0LL, stage_end - cur));
    if (stage == ENCODING) left += cost * _frames_held_steps();
    for (auto later = at + 1; later != _stages.end(); ++later) {
        if (_size.streams && *later == ENCODING) {
            left += _streamed_tail();
            continue;
        }
        const double later_cost = _later_cost(*later, speed, cost);
        // What is expected of a stage weighs on its first steps' measure; a guess from nothing is no expectation.
        if (speed || _earlier.count(*later)) _expected[*later] = later_cost;
        left += later_cost * static_cast<double>(per_stage);
    }
    return left;
}

void TimeLeft::finish(double now) {
    if (_last_measure.isEmpty()) return;
    _measured[_last_measure].seconds += now - _last_time;
    _last_time = now;
}

// A streamed build's encoding steps come at once after the last photo; what is left then is the frames in the
// encoder's look-ahead. A photo reduced cost its reduction and its frame's encoding, one found in the cache the
// encoding: the pace per unit of work so far prices those frames.
double TimeLeft::_streamed_tail() const {
    const auto measured = [this](const QString& stage) {
        const auto found = _measured.find(STREAMED + stage);
        return found == _measured.end() ? Measured{} : found->second;
    };
    const Measured reduced = measured(REDUCING), cached = measured(CACHED);
    const double encoding = _units(ENCODING);
    const double work = static_cast<double>(reduced.steps) * (_units(REDUCING) + encoding) +
                        static_cast<double>(cached.steps) * encoding;
    return work > 0 ? (reduced.seconds + cached.seconds) / work * encoding * LOOKAHEAD_FRAMES : 0.0;
}

double TimeLeft::_frames_held_steps() const {
    const double share = _size.reads_photos ? ENCODER_SHARE_READING : 1.0;
    return FRAMES_HELD * share / std::max(1, _size.frames_per_step);
}

// The cost of the stage under way's next step: its measure so far (the encoder's from when its look-ahead was
// full), weighed against what was expected of it until it has steps enough.
double TimeLeft::_current_cost(const QString& stage, const Measured& so_far, double now) {
    std::optional<double> expected;
    if (const auto found = _expected.find(stage); found != _expected.end() && found->second > 0) expected = found->second;
    double measured = so_far.cost();
    double counted = static_cast<double>(so_far.steps);
    if (stage == ENCODING) {
        const double lookahead_steps = LOOKAHEAD_FRAMES / std::max(1, _size.frames_per_step);
        if (!_lookahead_full && static_cast<double>(so_far.steps) >= lookahead_steps)
            _lookahead_full = std::pair(now, so_far.steps);
        if (!_lookahead_full || so_far.steps == _lookahead_full->second)
            return expected.value_or(so_far.cost() * LOOKAHEAD_SPEED_UP);
        counted = static_cast<double>(so_far.steps - _lookahead_full->second);
        measured = (now - _lookahead_full->first) / counted;
    }
    if (!expected) return measured;
    const double weight = counted / (counted + EXPECTATION_STEPS);
    return weight * measured + (1.0 - weight) * *expected;
}

// Seconds per unit of work of the stage measured longest in this job (the one under way at `cost` per step); none
// while the job has only found photos in the cache.
std::optional<double> TimeLeft::_reference_speed(const QString& stage, double cost) const {
    std::optional<double> speed;
    double longest = -1.0;
    for (const auto& [name, measured] : _measured) {
        const double units = _units(name);
        if (name == CACHED || measured.steps == 0 || units <= 0 || measured.seconds <= longest) continue;
        longest = measured.seconds;
        speed = (name == stage ? cost : measured.cost()) / units;
    }
    return speed;
}

double TimeLeft::_units(const QString& stage) const {
    const double frame = _size.frame_megapixels > 0 ? _size.frame_megapixels : TYPICAL_FRAME_MEGAPIXELS;
    // The encoder runs once per frame written; the in-betweens of a crossfade cost it less than a photo.
    const double encoded = stage == ENCODING ? 0.6 + 0.4 * std::max(1, _size.frames_per_step) : 1.0;
    const auto work_of = [&](const auto& table) -> const StageWork* {
        const auto found = std::find_if(table.begin(), table.end(),
                                        [&](const StageWork& work) { return stage == QLatin1String(work.stage); });
        return found == table.end() ? nullptr : &*found;
    };
    const StageWork* work = _size.reads_photos ? work_of(FROM_PHOTOS) : nullptr;
    if (!work) work = work_of(FROM_CACHE);
    const double megabytes = _size.photo_megabytes > 0 ? _size.photo_megabytes : TYPICAL_PHOTO_MEGABYTES;
    return work ? (work->per_step + work->per_frame_megapixel * frame + work->per_photo_megabyte * megabytes) * encoded
                : 0.0;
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
