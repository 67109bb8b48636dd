// SPDX-License-Identifier: GPL-3.0-or-later
#include "deflicker_exposure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "deflicker.h"

namespace timelapse {
namespace {

constexpr double EV_EPSILON = 0.01;     // exposure differences below this are rounding in the EXIF, not a step
constexpr long long MIN_SIDE = 4;       // frames of steady exposure needed on each side of a step to measure it
// A step is a change made by hand: held at least this many frames on each side (within its sequence), one change
// or two close together (shutter and ISO turned one after the other), and a whole number of thirds or halves of a
// stop as cameras set them (their nominal values a little off). The camera's automatic exposure moves sooner or by
// other amounts, a ramp (bulb or ISO) in many small changes in a row: both are part of the scene's curve.
constexpr long long MIN_HELD = 8;
constexpr int MAX_STEP_CHANGES = 2;
constexpr double STOP_TOLERANCE = 0.1;
// A sequence with at least this many changes, most of them no step, is run by the camera's automatic exposure.
constexpr int MIN_AUTOMATIC_CHANGES = 4;
constexpr long long MEASURE_SIDE = 15;  // frames on each side that a step is measured over, at most
// A tone curve answers one stop with at most this many times the log-brightness change of a linear sensor; a
// larger jump at a step is mostly the scene changing as well.
constexpr double MAX_RESPONSE = 1.5;
// The exposure change is spread by this many smoothings over two step spacings: steps taken at uneven intervals
// then lift the picture at an even pace instead of in bursts.
constexpr int SPREAD_PASSES = 3;
// Without exposures, a jump in the brightness is a step when it is this many times the flicker around it and at
// least this large in log-brightness (5%, a third of the smallest step a tone curve gives a third of a stop).
constexpr double BLIND_FLICKERS = 5.0;
constexpr double BLIND_MIN_STEP = 0.05;
constexpr long long FLICKER_SIDE = 3 * MEASURE_SIDE;
constexpr double ROBUST_SIGMA = 1.4826;  // the standard deviation of normal noise over its median absolute value
constexpr double MEAN_DEVIATION_SIGMA = 1.2533;  // and over its mean absolute value

// The usable frames (mean > 0.001) in order: their positions, log-brightness, exposure and sequence.
struct Curve {
    std::vector<std::size_t> positions;
    std::vector<double> log_means;
    std::vector<std::optional<double>> exposures;
    std::vector<bool> automatic;  // the camera chose the exposure
    std::vector<std::size_t> sequences;
    std::vector<long long> sequence_begins;  // per frame: the first usable frame of its sequence
    std::vector<long long> sequence_ends;    // and the end of its sequence
    long long size() const { return static_cast<long long>(positions.size()); }
};

// Exposure changes closer together than MIN_SIDE frames, taken as one step: usable frames [first, last) are in
// between, `last` is the first frame at the new exposure. `size` is the step in log-brightness, 0 when unmeasured.
struct Step {
    long long first = 0;
    long long last = 0;
    double ev_before = 0.0;
    double ev_after = 0.0;
    double size = 0.0;
    int changes = 1;
    bool drift = false;  // a ramp or the camera's own exposure: never measured nor taken out, only kept apart
};

std::size_t sequence_of(std::size_t position, const std::vector<std::size_t>& sequence_starts) {
    return static_cast<std::size_t>(
        std::count_if(sequence_starts.begin(), sequence_starts.end(), [&](std::size_t s) { return s <= position; }));
}

// Usable frames of unknown exposure (no EXIF) take their neighbours': the one known on both sides, else the one
// side's. Where the two differ, the frames sit on a step: it is where the brightness jumps furthest the step's way.
void inherit_exposures(Curve& curve) {
    const long long count = curve.size();
    const auto known = [&](long long p) { return curve.exposures[static_cast<std::size_t>(p)].has_value(); };
    for (long long first = 0; first < count; ++first) {
        if (known(first)) continue;
        long long end = first;
        while (end < count && !known(end)) ++end;
        if (first == 0 && end == count) return;
        const std::optional<double> before = first > 0 ? curve.exposures[static_cast<std::size_t>(first - 1)] : std::nullopt;
        const std::optional<double> after = end < count ? curve.exposures[static_cast<std::size_t>(end)] : std::nullopt;
        long long split = before ? end : first;  // the first frame at `after`
        if (before && after && *before != *after) {
            const double way = *after > *before ? 1.0 : -1.0;
            double furthest = -INFINITY;
            for (long long p = first; p <= end; ++p) {
                const double jump = way * (curve.log_means[static_cast<std::size_t>(p)] - curve.log_means[static_cast<std::size_t>(p - 1)]);
                if (jump > furthest) furthest = jump, split = p;
            }
        }
        for (long long p = first; p < end; ++p) curve.exposures[static_cast<std::size_t>(p)] = p < split ? before : after;
        first = end;
    }
}

// Each usable frame's automatic exposure as recorded, else as the nearest frame of its sequence before it records
// it, else after it.
void inherit_automatic(Curve& curve, const std::vector<std::optional<bool>>& recorded) {
    curve.automatic.resize(recorded.size());
    for (std::size_t begin = 0, end = 0; begin < recorded.size(); begin = end) {
        while (end < recorded.size() && curve.sequences[end] == curve.sequences[begin]) ++end;
        const auto last_of_sequence = recorded.begin() + static_cast<std::ptrdiff_t>(end);
        const auto first_known = std::find_if(recorded.begin() + static_cast<std::ptrdiff_t>(begin), last_of_sequence,
                                              [](auto a) { return a.has_value(); });
        bool last = first_known != last_of_sequence && **first_known;
        for (std::size_t p = begin; p < end; ++p) curve.automatic[p] = last = recorded[p].value_or(last);
    }
}

Curve usable_curve(const std::vector<std::optional<double>>& means, const std::vector<std::optional<double>>& exposures,
                   const ExposureDeflickerSettings& settings) {
    Curve curve;
    std::vector<std::optional<bool>> automatic;
    for (std::size_t i = 0; i < means.size(); ++i) {
        if (!means[i] || !(*means[i] > 0.001)) continue;
        const bool known = i < exposures.size() && exposures[i] && std::isfinite(*exposures[i]);
        curve.positions.push_back(i);
        curve.log_means.push_back(std::log(*means[i]));
        curve.exposures.push_back(known ? exposures[i] : std::nullopt);
        curve.sequences.push_back(sequence_of(i, settings.sequence_starts));
        automatic.push_back(i < settings.automatic.size() ? settings.automatic[i] : std::nullopt);
    }
    inherit_exposures(curve);
    inherit_automatic(curve, automatic);
    const long long count = curve.size();
    curve.sequence_begins.resize(curve.positions.size());
    curve.sequence_ends.resize(curve.positions.size());
    for (long long p = 0; p < count; ++p) {
        const bool starts = p == 0 || curve.sequences[p] != curve.sequences[p - 1];
        curve.sequence_begins[p] = starts ? p : curve.sequence_begins[p - 1];
    }
    for (long long p = count - 1; p >= 0; --p) {
        const bool ends = p == count - 1 || curve.sequences[p] != curve.sequences[p + 1];
        curve.sequence_ends[p] = ends ? p + 1 : curve.sequence_ends[p + 1];
    }
    return curve;
}

// A change between usable frames p - 1 and p where either records the camera's automatic exposure.
bool camera_chose(const Curve& curve, long long p) {
    return curve.automatic[static_cast<std::size_t>(p - 1)] || curve.automatic[static_cast<std::size_t>(p)];
}

bool exposure_changes_at(const Curve& curve, long long p) {
    const auto& before = curve.exposures[static_cast<std::size_t>(p - 1)];
    const auto& at = curve.exposures[static_cast<std::size_t>(p)];
    return curve.sequences[static_cast<std::size_t>(p - 1)] == curve.sequences[static_cast<std::size_t>(p)] && before &&
           at && std::abs(*at - *before) > EV_EPSILON && !camera_chose(curve, p);
}

bool in_camera_stops(double change) {
    const auto near_multiple = [&](double fraction) {
        const double multiple = std::round(std::abs(change) / fraction);
        return multiple >= 1 && std::abs(std::abs(change) - multiple * fraction) <= STOP_TOLERANCE;
    };
    return near_multiple(1.0 / 3) || near_multiple(0.5);
}

// Frames the exposure is held for before step k (after it with `side` +1), up to MIN_HELD; an end of the sequence
// holds for ever.
long long held(const Curve& curve, const std::vector<Step>& steps, std::size_t k, int side) {
    const Step& step = steps[k];
    const bool has_neighbour = side < 0 ? k > 0 : k + 1 < steps.size();
    if (!has_neighbour) return MIN_HELD;
    const Step& neighbour = steps[side < 0 ? k - 1 : k + 1];
    if (curve.sequences[static_cast<std::size_t>(neighbour.first)] != curve.sequences[static_cast<std::size_t>(step.first)])
        return MIN_HELD;
    return side < 0 ? step.first - neighbour.last : neighbour.first - step.last;
}

// Changes that are no step a person made; in a sequence where most changes are, the camera's automatic exposure
// runs it, and the changes it happened to hold longer are its drift too.
void mark_drift(const Curve& curve, std::vector<Step>& steps) {
    std::vector<bool> drift(steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k)
        drift[k] = steps[k].changes > MAX_STEP_CHANGES || !in_camera_stops(steps[k].ev_after - steps[k].ev_before) ||
                   held(curve, steps, k, -1) < MIN_HELD || held(curve, steps, k, +1) < MIN_HELD;
    std::map<std::size_t, std::pair<int, int>> counts;  // per sequence: drifts, changes
    const auto sequence = [&](const Step& step) { return curve.sequences[static_cast<std::size_t>(step.first)]; };
    for (std::size_t k = 0; k < steps.size(); ++k) {
        auto& [drifts, changes] = counts[sequence(steps[k])];
        drifts += drift[k] ? 1 : 0;
        ++changes;
    }
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const auto [drifts, changes] = counts[sequence(steps[k])];
        steps[k].drift = drift[k] || (changes >= MIN_AUTOMATIC_CHANGES && 2 * drifts > changes);
    }
}

// Steps from the exposures, changes closer than MIN_SIDE frames within one sequence joined into one step.
std::vector<Step> exposure_steps(const Curve& curve) {
    std::vector<Step> steps;
    for (long long p = 1; p < curve.size(); ++p) {
        if (!exposure_changes_at(curve, p)) continue;
        const double before = *curve.exposures[static_cast<std::size_t>(p - 1)];
        const double after = *curve.exposures[static_cast<std::size_t>(p)];
        if (!steps.empty() && p - steps.back().last < MIN_SIDE &&
            curve.sequences[static_cast<std::size_t>(steps.back().last)] ==
                curve.sequences[static_cast<std::size_t>(p)]) {
            steps.back().last = p;
            steps.back().ev_after = after;
            ++steps.back().changes;
        } else {
            steps.push_back({.first = p, .last = p, .ev_before = before, .ev_after = after});
        }
    }
    mark_drift(curve, steps);
    return steps;
}

// Least squares of y = a + b t + d h over the samples (t, h, y); returns (a, b, d), or nothing when the system is
// singular.
std::optional<std::array<double, 3>> fitted_step(const std::vector<std::array<double, 3>>& samples) {
    std::array<std::array<double, 4>, 3> m{};  // normal equations, augmented
    for (const auto& [t, h, y] : samples) {
        const std::array<double, 3> x{1.0, t, h};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += x[r] * x[c];
            m[r][3] += x[r] * y;
        }
    }
    for (int col = 0; col < 3; ++col) {  // Gauss-Jordan with partial pivoting
        int pivot = col;
        for (int r = col + 1; r < 3; ++r)
            if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
        if (std::abs(m[pivot][col]) < 1e-9) return std::nullopt;
        std::swap(m[col], m[pivot]);
        for (int r = 0; r < 3; ++r) {
            if (r == col) continue;
            const double f = m[r][col] / m[col][col];
            for (int c = col; c < 4; ++c) m[r][c] -= f * m[col][c];
        }
    }
    return std::array<double, 3>{m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
}

// The step's size in log-brightness: one straight trend through the steady frames on both sides, with a jump at
// the step. Nothing with too few steady frames on a side; 0 when the picture moved against the exposure.
std::optional<double> measured_size(const Curve& curve, const Step& step, long long lower, long long upper) {
    const long long from = std::max(lower, step.first - MEASURE_SIDE);
    const long long to = std::min(upper, step.last + MEASURE_SIDE);
    if (step.first - from < MIN_SIDE || to - step.last < MIN_SIDE) return std::nullopt;
    std::vector<std::array<double, 3>> samples;
    const auto add = [&](long long p, double h) {
        samples.push_back({static_cast<double>(p - step.first), h, curve.log_means[static_cast<std::size_t>(p)]});
    };
    for (long long p = from; p < step.first; ++p) add(p, 0.0);
    for (long long p = step.last; p < to; ++p) add(p, 1.0);
    const double change = step.ev_after - step.ev_before;
    const auto fit = fitted_step(samples);
    if (!fit) return std::nullopt;
    const double size = (*fit)[2];
    if (size * change <= 0.0) return 0.0;
    const double limit = MAX_RESPONSE * std::log(2.0) * std::abs(change);
    return std::clamp(size, -limit, limit);
}

// The first usable frame of the sequence holding usable frame p, and the end of that sequence.
std::pair<long long, long long> sequence_bounds(const Curve& curve, long long p) {
    return {curve.sequence_begins[static_cast<std::size_t>(p)], curve.sequence_ends[static_cast<std::size_t>(p)]};
}

double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// A straight trend with a jump at usable frame p, fitted to MEASURE_SIDE frames on each side with the frames that
// flicker far out (beyond three robust deviations of a first fit) left out: the jump, and the bar it has to clear
// to count as a step, BLIND_FLICKERS times the flicker about the fit or over a wider stretch.
struct Jump {
    double size = 0.0;
    double bar = INFINITY;
};

double residual(const std::array<double, 3>& fit, const std::array<double, 3>& sample) {
    return sample[2] - fit[0] - fit[1] * sample[0] - fit[2] * sample[1];
}

std::vector<double> absolute_residuals(const std::array<double, 3>& fit,
                                       const std::vector<std::array<double, 3>>& samples) {
    std::vector<double> residuals;
    for (const auto& sample : samples) residuals.push_back(std::abs(residual(fit, sample)));
    return residuals;
}

// MEASURE_SIDE frames on each side of usable frame p as samples (t, h, y) of a jump at `at`.
std::vector<std::array<double, 3>> samples_around(const Curve& curve, long long p, long long at) {
    std::vector<std::array<double, 3>> samples;
    for (long long j = p - MEASURE_SIDE; j < p + MEASURE_SIDE; ++j)
        samples.push_back(
            {static_cast<double>(j - p), j >= at ? 1.0 : 0.0, curve.log_means[static_cast<std::size_t>(j)]});
    return samples;
}

// The flicker from the frame-to-frame changes over FLICKER_SIDE frames on each side of usable frame p (within its
// sequence): so wide that random flicker cannot fall mostly one way all along it, and their mean deviation rather
// than the median, which misses flicker between two levels when most neighbours happen to share one.
double wide_flicker(const Curve& curve, long long p) {
    const auto [lower, upper] = sequence_bounds(curve, p);
    std::vector<double> changes;
    for (long long j = std::max(lower, p - FLICKER_SIDE) + 1; j < std::min(upper, p + FLICKER_SIDE); ++j)
        changes.push_back(curve.log_means[static_cast<std::size_t>(j)] -
                          curve.log_means[static_cast<std::size_t>(j - 1)]);
    double typical = 0.0;  // the trend; a frame flickering out adds as much to one change as it takes from the next
    for (const double change : changes) typical += change / static_cast<double>(changes.size());
    double deviation = 0.0;
    for (const double change : changes) deviation += std::abs(change - typical) / static_cast<double>(changes.size());
    return MEAN_DEVIATION_SIGMA * deviation / std::sqrt(2.0);
}

Jump jump_at(const Curve& curve, long long p) {
    const std::vector<std::array<double, 3>> samples = samples_around(curve, p, p);
    const auto first = fitted_step(samples);
    if (!first) return {};
    const double spread = ROBUST_SIGMA * median(absolute_residuals(*first, samples));
    std::vector<std::array<double, 3>> kept;
    for (const auto& sample : samples)
        if (std::abs(residual(*first, sample)) <= 3.0 * spread) kept.push_back(sample);
    const auto fit = fitted_step(kept);
    if (!fit) return {};
    const double flicker = std::max(ROBUST_SIGMA * median(absolute_residuals(*fit, samples)), wide_flicker(curve, p));
    return {(*fit)[2], std::max(BLIND_MIN_STEP, BLIND_FLICKERS * flicker)};
}

// Leaving out the frames that flicker far out blurs where a jump is by a few frames: it is where one fit of all the
// frames around it leaves the least absolute residual.
long long located(const Curve& curve, long long p) {
    long long best = p;
    double least = INFINITY;
    for (long long at = p - MEASURE_SIDE / 2; at <= p + MEASURE_SIDE / 2; ++at) {
        const std::vector<std::array<double, 3>> samples = samples_around(curve, p, at);
        const auto fit = fitted_step(samples);
        if (!fit) continue;
        double sum = 0.0;
        for (const auto& sample : samples) sum += std::abs(residual(*fit, sample));
        if (sum < least) least = sum, best = at;
    }
    return best;
}

// Steps found in the brightness curve alone: jumps that persist on both sides, clear their bar, and clear it
// furthest within MEASURE_SIDE frames.
std::vector<Step> brightness_steps(const Curve& curve) {
    std::vector<Jump> jumps(curve.positions.size());
    for (long long p = 1; p < curve.size(); ++p) {
        const auto [lower, upper] = sequence_bounds(curve, p);
        if (p - lower >= MEASURE_SIDE && upper - p >= MEASURE_SIDE)
            jumps[static_cast<std::size_t>(p)] = jump_at(curve, p);
    }
    const auto clearness = [&](long long p) {
        const Jump& jump = jumps[static_cast<std::size_t>(p)];
        return std::abs(jump.size) / jump.bar;
    };
    std::vector<Step> steps;
    for (long long p = 1; p < curve.size(); ++p) {
        const Jump& jump = jumps[static_cast<std::size_t>(p)];
        if (std::abs(jump.size) <= jump.bar || camera_chose(curve, p)) continue;
        bool clearest = true;  // of its neighbourhood, the first of equals
        for (long long q = std::max(1LL, p - MEASURE_SIDE); q < std::min(curve.size(), p + MEASURE_SIDE + 1); ++q)
            clearest = clearest && (clearness(q) < clearness(p) || (clearness(q) == clearness(p) && q >= p));
        if (!clearest) continue;
        const long long at = located(curve, p);
        if (steps.empty() || at > steps.back().last)
            steps.push_back({.first = at, .last = at, .ev_before = 0.0, .ev_after = jump.size > 0 ? 1.0 : -1.0});
    }
    return steps;
}

// Each step's size; a step too close to another or to an end of its sequence to be measured takes the response
// (log-brightness per stop) of the nearest measured step, as the tone curve changes slowly.
void measure_steps(const Curve& curve, std::vector<Step>& steps) {
    std::vector<std::optional<double>> sizes(steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k) {
        if (steps[k].drift) continue;
        auto [lower, upper] = sequence_bounds(curve, steps[k].first);
        if (k > 0) lower = std::max(lower, steps[k - 1].last);
        if (k + 1 < steps.size()) upper = std::min(upper, steps[k + 1].first);
        sizes[k] = measured_size(curve, steps[k], lower, upper);
    }
    for (std::size_t k = 0; k < steps.size(); ++k) {
        if (sizes[k] || steps[k].drift) {
            steps[k].size = sizes[k].value_or(0.0);
            continue;
        }
        const Step* nearest = nullptr;
        for (std::size_t j = 0; j < steps.size(); ++j)
            if (sizes[j] && *sizes[j] != 0.0 &&
                (!nearest || std::abs(steps[j].first - steps[k].first) < std::abs(nearest->first - steps[k].first)))
                nearest = &steps[j];
        if (nearest)
            steps[k].size = *sizes[static_cast<std::size_t>(nearest - steps.data())] /
                            (nearest->ev_after - nearest->ev_before) * (steps[k].ev_after - steps[k].ev_before);
    }
}

// The steps' total up to each usable frame, in log-brightness; frames inside a step take their share of it.
std::vector<double> step_offsets(const Curve& curve, const std::vector<Step>& steps) {
    std::vector<double> offsets(curve.positions.size(), 0.0);
    for (const Step& step : steps) {
        if (step.size == 0.0) continue;
        for (long long p = step.first; p < curve.size(); ++p) {
            double share = 1.0;
            if (p < step.last) {
                const double ev = curve.exposures[static_cast<std::size_t>(p)].value_or(step.ev_before);
                share = std::clamp((ev - step.ev_before) / (step.ev_after - step.ev_before), 0.0, 1.0);
            }
            offsets[static_cast<std::size_t>(p)] += share * step.size;
        }
    }
    return offsets;
}

// The centred moving average over 2 * half + 1 values, the ends extended by copies of the first and last value,
// from running sums: a spread window runs to hundreds of frames, where summing each window anew would cost
// hundreds of times as much.
std::vector<double> running_average(const std::vector<double>& values, long long half) {
    const long long count = static_cast<long long>(values.size());
    const auto at = [&](long long j) { return values[static_cast<std::size_t>(std::clamp(j, 0LL, count - 1))]; };
    double sum = 0.0;
    for (long long j = -half; j <= half; ++j) sum += at(j);
    std::vector<double> averaged(values.size());
    const double kernel = static_cast<double>(2 * half + 1);
    for (long long p = 0; p < count; ++p) {
        averaged[static_cast<std::size_t>(p)] = sum / kernel;
        sum += at(p + half + 1) - at(p - half);
    }
    return averaged;
}

// The exposure change spread over the frames: the staircase of offsets smoothed over two median step spacings,
// then tilted so that the first and last frames keep their own offset.
std::vector<double> spread_offsets(const std::vector<double>& offsets, const std::vector<Step>& steps, int window) {
    std::vector<long long> spacings;
    const Step* previous = nullptr;
    for (const Step& step : steps) {
        if (step.size == 0.0) continue;
        if (previous) spacings.push_back(step.last - previous->last);
        previous = &step;
    }
    long long spread = static_cast<long long>(offsets.size());
    if (!spacings.empty()) {
        std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
        spread = 2 * spacings[spacings.size() / 2] + 1;
    }
    const long long half = std::max<long long>(std::max(1, window / 2), spread / 2);
    std::vector<double> spread_curve = offsets;
    for (int pass = 0; pass < SPREAD_PASSES; ++pass) spread_curve = running_average(spread_curve, half);
    const double first_error = offsets.front() - spread_curve.front();
    const double last_error = offsets.back() - spread_curve.back();
    const double span = static_cast<double>(std::max<std::size_t>(1, offsets.size() - 1));
    for (std::size_t p = 0; p < spread_curve.size(); ++p) {
        const double u = static_cast<double>(p) / span;
        spread_curve[p] += (1.0 - u) * first_error + u * last_error;
    }
    return spread_curve;
}

// The straight line through `count` values from `first` on (step +1 or -1), least squares: (value at first, slope).
std::pair<double, double> end_line(const std::vector<double>& values, long long first, long long step,
                                   long long count) {
    double st = 0.0, sv = 0.0, stt = 0.0, stv = 0.0;
    for (long long k = 0; k < count; ++k) {
        const double t = static_cast<double>(k), v = values[static_cast<std::size_t>(first + step * k)];
        st += t, sv += v, stt += t * t, stv += t * v;
    }
    const double n = static_cast<double>(count);
    const double slope = (n * stv - st * sv) / (n * stt - st * st);
    return {(sv - slope * st) / n, slope};
}

// smooth_curve with the ends continued along their trend instead of by copies: a sequence of the day's light
// changing fast at its ends then keeps its whole change instead of flattening into them.
std::vector<double> smooth_trend(const std::vector<double>& values, int window, int passes) {
    const long long count = static_cast<long long>(values.size());
    const long long half = std::max(1, window / 2);
    const long long fit = std::min(count, half + 1);
    if (fit < 2) return smooth_curve(values, window, passes);
    const long long pad = half * std::max(1, passes);
    const auto [head, head_slope] = end_line(values, 0, 1, fit);
    const auto [tail, tail_slope] = end_line(values, count - 1, -1, fit);
    std::vector<double> padded;
    for (long long k = pad; k > 0; --k) padded.push_back(std::max(head - head_slope * static_cast<double>(k), 0.0));
    padded.insert(padded.end(), values.begin(), values.end());
    for (long long k = 1; k <= pad; ++k) padded.push_back(std::max(tail - tail_slope * static_cast<double>(k), 0.0));
    const std::vector<double> smoothed = smooth_curve(padded, window, passes);
    return {smoothed.begin() + pad, smoothed.end() - pad};
}

// Where a ramp (many small changes in a row) begins and where it has ended, as positions of `means`: the steps
// before it and after it are evened out as parts of their own, and the ramp is the scene's curve, as each part
// comes out when built alone.
std::vector<std::size_t> ramp_cuts(const Curve& curve, const std::vector<Step>& steps) {
    std::vector<std::size_t> cuts;
    for (const Step& step : steps)
        if (step.drift && step.changes > MAX_STEP_CHANGES)
            for (const long long p : {step.first, step.last})
                if (p >= MIN_HELD && curve.size() - p >= MIN_HELD) cuts.push_back(curve.positions[static_cast<std::size_t>(p)]);
    return cuts;
}

// The gains of the parts between `cuts` (ascending positions), each derived on its own.
std::vector<double> gains_between(const std::vector<std::optional<double>>& means,
                                  const std::vector<std::optional<double>>& exposures,
                                  const ExposureDeflickerSettings& settings, const std::vector<std::size_t>& cuts) {
    std::vector<double> gains;
    std::size_t first = 0;
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t end = k < cuts.size() ? cuts[k] : means.size();
        if (end <= first) continue;
        const auto slice = [&]<class T>(const std::vector<std::optional<T>>& values) {
            std::vector<std::optional<T>> part(end - first);
            for (std::size_t i = first; i < std::min(end, values.size()); ++i) part[i - first] = values[i];
            return part;
        };
        ExposureDeflickerSettings part = settings;
        part.automatic = slice(settings.automatic);
        part.sequence_starts.clear();
        for (const std::size_t start : settings.sequence_starts)
            if (start > first && start < end) part.sequence_starts.push_back(start - first);
        const std::vector<double> part_gains = derive_exposure_deflicker_gains(slice(means), slice(exposures), part);
        gains.insert(gains.end(), part_gains.begin(), part_gains.end());
        first = end;
    }
    return gains;
}

}  // namespace

std::vector<double> derive_exposure_deflicker_gains(const std::vector<std::optional<double>>& means,
                                                    const std::vector<std::optional<double>>& exposures,
                                                    const ExposureDeflickerSettings& settings) {
    const auto plain = [&] {
        return derive_deflicker_gains(means, settings.window, settings.passes, settings.min_gain, settings.max_gain);
    };
    const Curve curve = usable_curve(means, exposures, settings);
    if (curve.size() < 3) return plain();
    const bool exposures_known = std::any_of(curve.exposures.begin(), curve.exposures.end(), [](auto e) { return e; });
    std::vector<Step> steps = exposures_known                     ? exposure_steps(curve)
                              : settings.find_steps_in_brightness ? brightness_steps(curve)
                                                                  : std::vector<Step>{};
    measure_steps(curve, steps);
    if (std::all_of(steps.begin(), steps.end(), [](const Step& s) { return s.size == 0.0; })) return plain();
    if (const std::vector<std::size_t> cuts = ramp_cuts(curve, steps); !cuts.empty())
        return gains_between(means, exposures, settings, cuts);

    const std::vector<double> offsets = step_offsets(curve, steps);
    std::vector<double> level(curve.positions.size());
    for (std::size_t p = 0; p < level.size(); ++p) level[p] = std::exp(curve.log_means[p] - offsets[p]);
    const std::vector<double> smoothed = smooth_trend(level, settings.window, settings.passes);
    const std::vector<double> spread = spread_offsets(offsets, steps, settings.window);

    std::vector<double> gains(means.size(), 1.0);
    for (std::size_t p = 0; p < level.size(); ++p) {
        const double gain = smoothed[p] / level[p] * std::exp(spread[p] - offsets[p]);
        gains[curve.positions[p]] = std::min(settings.max_gain, std::max(settings.min_gain, gain));
    }
    return gains;
}

std::optional<double> exposure_stops(const Exposure& exposure) {
    const std::optional<double> value = exposure.value();
    if (!value) return std::nullopt;
    return -*value;
}

std::vector<double> selection_deflicker_gains(const std::vector<std::optional<double>>& means,
                                              const std::vector<std::optional<double>>& exposures,
                                              const EffectSettings& effects,
                                              const std::vector<std::size_t>& sequence_starts,
                                              const std::vector<std::optional<bool>>& automatic) {
    if (!effects.deflicker_exposure)
        return derive_sequence_deflicker_gains(means, sequence_starts, effects.deflicker_window,
                                               effects.deflicker_passes);
    // The user says the exposure was stepped: where EXIF does not tell the steps, the brightness may.
    return derive_exposure_deflicker_gains(means, exposures,
                                           {.window = effects.deflicker_window,
                                            .passes = effects.deflicker_passes,
                                            .sequence_starts = sequence_starts,
                                            .find_steps_in_brightness = true,
                                            .automatic = automatic});
}

std::vector<double> compute_selection_deflicker_gains(const SelectionDeflicker& job) {
    const std::vector<std::optional<double>> means =
        measure_means(job.measured, job.workers, job.progress, job.cancel_check);
    std::vector<std::optional<double>> exposures;
    std::vector<std::optional<bool>> automatic;
    if (job.effects.deflicker_exposure)
        for (const Exposure& exposure : job.exposures) {
            exposures.push_back(exposure_stops(exposure));
            automatic.push_back(exposure.automatic());
        }
    return selection_deflicker_gains(means, exposures, job.effects, job.sequence_starts, automatic);
}

}  // namespace timelapse
