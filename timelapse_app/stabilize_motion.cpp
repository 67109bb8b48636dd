// Whole-frame motion: phase correlation of neighbouring frames at the analysis width.
#include <algorithm>
#include <cmath>
#include <exception>

#include "jpeg.h"
#include "resample.h"
#include "stabilize_detail.h"

namespace timelapse::detail {
namespace {

FftBuffer<float> windowed_spectrum(const AnalysisImage& image, const Window& window) {
    double sum = 0;
    for (float v : image.values) sum += v;
    const float mean = static_cast<float>(sum / static_cast<double>(image.values.size()));
    FftBuffer<float> buffer(image.height, image.width);
    std::complex<float>* out = buffer.data();
    const float* in = image.values.data();
    for (int u = 0; u < image.height; ++u) {
        const auto row = static_cast<float>(window.rows[u]);
        for (int v = 0; v < image.width; ++v)
            *out++ = {(*in++ - mean) * (row * static_cast<float>(window.cols[v])), 0.0f};
    }
    buffer.transform(Direction::forward);
    return buffer;
}

// Whitening gives every frequency of a flat or noise-only frame full weight, so such a frame correlates to a
// random peak. Below this contrast (grey levels, RMS of the windowed, low-passed frame) there is nothing to follow:
// noise of +-5 levels on a flat frame measures about 0.15, a faint scene spanning 10 levels about 0.5.
constexpr double MIN_CONTRAST = 0.25;

// `power`: the sum of |spectrum|^2 x low-pass^2 of an h x w windowed frame.
bool has_structure(double power, int h, int w) {
    return std::sqrt(power) / (static_cast<double>(h) * w) >= MIN_CONTRAST;
}

// A pair's shift in fractions of the analysis size, its peak, and the peak unrelated frames would reach by chance.
struct PairMotion {
    double dx = 0, dy = 0, peak = 0, chance = 0;
    double distance() const { return std::hypot(dx, dy); }
};

std::optional<PairMotion> pair_motion(const std::filesystem::path& earlier, const std::filesystem::path& later) {
    const std::optional<AnalysisImage> a = _load_gray(earlier, ANALYSIS_WIDTH);
    const std::optional<AnalysisImage> b = _load_gray(later, ANALYSIS_WIDTH);
    const std::optional<Peak> peak = _phase_peak(a, b);
    if (!peak) return std::nullopt;
    const double chance = MOTION_CHANCE * cached_lowpass(a->height, a->width)->chance;
    return PairMotion{peak->dx / a->width, peak->dy / a->height, peak->peak, chance};
}

// What a run's pairs look like as a rule: the peak and shift of a typical pair.
struct TypicalPair {
    double peak = 0, distance = 0;
};

TypicalPair typical_pair(const std::vector<std::optional<PairMotion>>& pairs) {
    std::vector<double> peaks, distances;
    for (const auto& pair : pairs)
        if (pair) peaks.push_back(pair->peak), distances.push_back(pair->distance());
    return {median(std::move(peaks)), median(std::move(distances))};
}

// A match no better than chance: absent, or a peak below chance or far below the run's typical peak.
bool weak(const std::optional<PairMotion>& pair, const TypicalPair& typical) {
    return !pair || pair->peak < std::max(pair->chance, MOTION_PEAK_MIN * typical.peak);
}

bool trusted(const std::optional<PairMotion>& pair, const TypicalPair& typical) {
    if (weak(pair, typical)) return false;
    const bool far = pair->distance() > std::max(MOTION_OUTLIER_FLOOR, MOTION_OUTLIER * typical.distance);
    return !far || pair->peak >= typical.peak;
}

// Frames (indices into the pairs' frames) that matched neither neighbour: a pair in doubt and none trusted.
std::vector<bool> doubtful_frames(const std::vector<std::optional<PairMotion>>& pairs, const TypicalPair& typical) {
    std::vector<bool> doubtful(pairs.size() + 1, false);
    for (std::size_t frame = 0; frame < doubtful.size(); ++frame) {
        bool doubt = false, trust = false;
        for (std::size_t pair = frame == 0 ? 0 : frame - 1; pair <= frame && pair < pairs.size(); ++pair) {
            if (trusted(pairs[pair], typical)) trust = true;
            else if (pairs[pair]) doubt = true;
        }
        doubtful[frame] = doubt && !trust;
    }
    return doubtful;
}

}  // namespace

std::vector<int> present_positions(const Sources& sources) {
    std::vector<int> valid;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i]) valid.push_back(static_cast<int>(i));
    return valid;
}

std::optional<AnalysisImage> _load_gray(const std::filesystem::path& path, int width) {
    try {
        const Bytes jpeg = read_file(path);
        GrayImage gray = apply_orientation(decode_gray_scaled(jpeg, width), exif_orientation(jpeg));
        if (gray.width > width) {
            const auto height = std::max(8LL, round_half_even(static_cast<double>(gray.height) * width / gray.width));
            gray = resize_gray(gray, width, static_cast<int>(height), GrayFilter::bilinear);
        }
        return AnalysisImage{gray.width, gray.height, std::vector<float>(gray.pixels.begin(), gray.pixels.end())};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Peak> _phase_peak(const std::optional<AnalysisImage>& a, const std::optional<AnalysisImage>& b) {
    if (!a || !b || a->width != b->width || a->height != b->height) return std::nullopt;
    const int h = a->height, w = a->width;
    if (std::min(h, w) < 16) return std::nullopt;
    const Window window(h, w);
    const FftBuffer<float> fa = windowed_spectrum(*a, window), fb = windowed_spectrum(*b, window);
    const std::shared_ptr<const Lowpass> lowpass = cached_lowpass(h, w);
    const std::vector<double>& g = lowpass->g.values;
    Spectrum<float> cross{h, w, std::vector<std::complex<float>>(fa.size())};
    double power_a = 0, power_b = 0;
    for (std::size_t i = 0; i < fa.size(); ++i) {
        const std::complex<float> p = fa.data()[i], q = fb.data()[i];
        const double weight = g[i] * g[i];
        power_a += weight * std::norm(p);
        power_b += weight * std::norm(q);
        const float re = p.real() * q.real() + p.imag() * q.imag();
        const float im = p.imag() * q.real() - p.real() * q.imag();
        const float magnitude = std::max(std::sqrt(re * re + im * im), 1e-9f);
        cross.values[i] = {static_cast<float>(static_cast<double>(re / magnitude) * g[i]),
                           static_cast<float>(static_cast<double>(im / magnitude) * g[i])};
    }
    if (!has_structure(power_a, h, w) || !has_structure(power_b, h, w)) return std::nullopt;
    return _cross_peak(cross, 1.0 / lowpass->mean);
}

std::optional<std::pair<double, double>> _phase_shift(const std::optional<AnalysisImage>& a,
                                                      const std::optional<AnalysisImage>& b) {
    const std::optional<Peak> peak = _phase_peak(a, b);
    if (!peak) return std::nullopt;
    return std::pair{peak->dx, peak->dy};
}

}  // namespace timelapse::detail

namespace timelapse {

using namespace detail;

std::optional<MotionAnalysis> measure_motion(const Sources& sources, std::optional<int> workers,
                                             const ProgressCallback& progress, const CancelCheck& cancel_check) {
    MotionAnalysis analysis{static_cast<int>(sources.size()), present_positions(sources), {}, {}};
    if (analysis.valid.size() < 2) return std::nullopt;
    const std::vector<int>& valid = analysis.valid;
    using Result = std::optional<PairMotion>;
    const auto measure = [&](std::size_t from, std::size_t to) { return pair_motion(*sources[valid[from]], *sources[valid[to]]); };
    std::vector<Result> pairs(valid.size() - 1);
    if (!run_reported<Result>(
            workers, pairs.size(), [&](std::size_t i) { return measure(i, i + 1); },
            [&](std::size_t i, Result pair) { pairs[i] = pair; },
            measuring_report(progress, cancel_check, "analyzing motion")))
        return std::nullopt;

    const TypicalPair typical = typical_pair(pairs);
    const std::vector<bool> doubtful = doubtful_frames(pairs, typical);
    // Each measured frame follows the previous measured one; over doubtful frames between them the two are
    // compared directly.
    std::vector<std::pair<std::size_t, std::size_t>> bridges;
    std::optional<std::size_t> previous;
    for (std::size_t frame = 0; frame < doubtful.size(); ++frame) {
        if (doubtful[frame]) {
            analysis.unmeasured.push_back(valid[frame]);
            continue;
        }
        if (previous && *previous + 1 == frame && !weak(pairs[*previous], typical))
            analysis.shifts[valid[frame]] = {pairs[*previous]->dx, pairs[*previous]->dy};
        else if (previous && *previous + 1 < frame)
            bridges.emplace_back(*previous, frame);
        previous = frame;
    }
    if (!run_reported<Result>(
            workers, bridges.size(), [&](std::size_t i) { return measure(bridges[i].first, bridges[i].second); },
            [&](std::size_t i, Result pair) {
                if (!weak(pair, typical)) analysis.shifts[valid[bridges[i].second]] = {pair->dx, pair->dy};
            },
            {.cancel_check = cancel_check}))
        return std::nullopt;
    return analysis;
}

}  // namespace timelapse
