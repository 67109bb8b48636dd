// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-frame motion: phase correlation of neighbouring frames at the analysis width.
#include <algorithm>
#include <cmath>
#include <exception>

#include "jpeg.h"
#include "raw.h"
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
};

// The peak two unrelated frames of this size stay below.
double chance_peak(const AnalysisImage& image) {
    return MOTION_CHANCE * cached_lowpass(image.height, image.width)->chance;
}

std::optional<PairMotion> pair_motion(const std::filesystem::path& earlier, const std::filesystem::path& later) {
    const std::optional<AnalysisImage> a = _load_gray(earlier, ANALYSIS_WIDTH);
    const std::optional<AnalysisImage> b = _load_gray(later, ANALYSIS_WIDTH);
    const std::optional<Peak> peak = _phase_peak(a, b);
    if (!peak) return std::nullopt;
    return PairMotion{peak->dx / a->width, peak->dy / a->height, peak->peak, chance_peak(*a)};
}

bool confident(const std::optional<PairMotion>& pair) {
    return pair && pair->peak >= MOTION_CONFIDENT * pair->chance;
}

using Shift = std::pair<double, double>;

// Frames that belong together: chains of confident matches, each frame following the previous member of its
// group. A frame that fails its neighbour is compared with the last frames of the largest other groups (a stray
// in between), so interleaved scenes and test shots form groups of their own instead of moving the real frames.
class FrameGroups {
public:
    explicit FrameGroups(std::size_t frames) : _group(frames), _shift(frames) {}

    void start(std::size_t frame) {
        _group[frame] = _groups.size();
        _groups.push_back({frame, frame, 1});
    }
    void join(std::size_t frame, std::size_t group, std::optional<Shift> shift) {
        _group[frame] = group;
        _shift[frame] = shift;
        _groups[group].last = frame;
        ++_groups[group].size;
    }
    std::size_t group_of(std::size_t frame) const { return find(_group[frame]); }
    std::size_t last_of(std::size_t group) const { return _groups[group].last; }

    // The largest groups but `except`, at most `count`, the earlier first among equals.
    std::vector<std::size_t> largest_but(std::size_t except, int count) const {
        std::vector<std::size_t> order;
        for (std::size_t g = 0; g < _groups.size(); ++g)
            if (_parent.empty() || find(g) == g)
                if (g != except) order.push_back(g);
        const auto larger = [&](std::size_t a, std::size_t b) { return _groups[a].size > _groups[b].size; };
        std::stable_sort(order.begin(), order.end(), larger);
        if (order.size() > static_cast<std::size_t>(count)) order.resize(static_cast<std::size_t>(count));
        return order;
    }

    // A weak but better-than-chance match where one group ends and the next begins (a change of light in one
    // scene) joins them, when neither is a stray and no other frame of the first comes later.
    void link_runs(const std::vector<std::pair<std::size_t, Shift>>& weak_links) {
        _parent.resize(_groups.size());
        for (std::size_t g = 0; g < _groups.size(); ++g) _parent[g] = g;
        for (const auto& [frame, shift] : weak_links) {
            const std::size_t before = find(_group[frame - 1]), after = find(_group[frame]);
            Group& first = _groups[before];
            const Group& second = _groups[after];
            if (before == after || first.last != frame - 1 || second.first != frame || first.size < 2 || second.size < 2)
                continue;
            _parent[after] = before;
            first.last = second.last;
            first.size += second.size;
            _shift[frame] = shift;
        }
    }

    std::size_t largest() const { return largest_but(_groups.size(), 1).front(); }
    const std::optional<Shift>& shift(std::size_t frame) const { return _shift[frame]; }

private:
    struct Group {
        std::size_t first, last, size;
    };
    std::size_t find(std::size_t g) const {
        if (_parent.empty()) return g;
        while (_parent[g] != g) g = _parent[g];
        return g;
    }
    std::vector<std::size_t> _group;
    std::vector<std::optional<Shift>> _shift;  // from the previous member of the frame's group
    std::vector<Group> _groups;
    std::vector<std::size_t> _parent;  // after link_runs
};

}  // namespace

std::vector<int> present_positions(const Sources& sources) {
    std::vector<int> valid;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i]) valid.push_back(static_cast<int>(i));
    return valid;
}

std::optional<AnalysisImage> _load_gray(const std::filesystem::path& path, int width) {
    try {
        const PhotoJpeg photo = read_photo_jpeg(path);
        GrayImage gray = apply_orientation(decode_gray_scaled(photo.jpeg, width), photo.orientation);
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

struct ViewSample {
    std::optional<AnalysisImage> image;
};

std::shared_ptr<const ViewSample> sample_view(const std::filesystem::path& photo) {
    return std::make_shared<const ViewSample>(ViewSample{_load_gray(photo, ANALYSIS_WIDTH)});
}

std::optional<double> view_match(const ViewSample& a, const ViewSample& b) {
    const std::optional<Peak> peak = _phase_peak(a.image, b.image);
    if (!peak) return std::nullopt;
    const double chance = chance_peak(*a.image);
    if (peak->peak < chance) return std::nullopt;
    return peak->peak / chance;
}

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

    FrameGroups groups(valid.size());
    groups.start(0);
    std::vector<std::pair<std::size_t, Shift>> weak_links;
    for (std::size_t frame = 1; frame < valid.size(); ++frame) {
        const Result& pair = pairs[frame - 1];
        const std::size_t previous = groups.group_of(frame - 1);
        if (confident(pair)) {
            groups.join(frame, previous, Shift{pair->dx, pair->dy});
            continue;
        }
        std::optional<std::size_t> bridged;
        for (const std::size_t group : groups.largest_but(previous, MOTION_BRIDGES)) {
            if (cancel_check && cancel_check()) return std::nullopt;
            const Result bridge = measure(groups.last_of(group), frame);
            if (!confident(bridge)) continue;
            groups.join(frame, group, Shift{bridge->dx, bridge->dy});
            bridged = group;
            break;
        }
        if (bridged) continue;
        if (!pair) {
            groups.join(frame, previous, std::nullopt);  // nothing to tell: no motion
            continue;
        }
        groups.start(frame);
        if (pair->peak >= pair->chance) weak_links.emplace_back(frame, Shift{pair->dx, pair->dy});
    }
    groups.link_runs(weak_links);
    const std::size_t main = groups.largest();
    for (std::size_t frame = 0; frame < valid.size(); ++frame) {
        if (groups.group_of(frame) != main) analysis.unmeasured.push_back(valid[frame]);
        else if (groups.shift(frame)) analysis.shifts[valid[frame]] = *groups.shift(frame);
    }
    return analysis;
}

}  // namespace timelapse
