// SPDX-License-Identifier: GPL-3.0-or-later
// Anchor-region motion: orientation correlation of every frame against one reference, inside the regions only.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "stabilize_detail.h"

namespace timelapse::detail {
namespace {

// Linear interpolation between the sorted values at 0.2 * (n - 1).
double percentile20(std::vector<float> values) {
    // Values must not be empty, since size() - 1 would wrap around; _orient_field returns early
    // for an empty image. Five values give rank 0.8, so lo is 0 and the result lies 80 percent of
    // the way from the smallest value to the next.
    const double rank = 0.2 * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<std::size_t>(rank);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
    const double low = values[lo];
    if (lo + 1 >= values.size()) return low;
    // nth_element leaves nothing smaller than values[lo] behind it, so the minimum of that tail is
    // the next value in sorted order and no full sort is needed.
    const double high = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, values.end());
    return low + (rank - static_cast<double>(lo)) * (high - low);
}

// Gradients of row y of an h x w image: central differences inside, one-sided at the first and last sample.
void row_gradients(const float* image, int w, int h, int y, float* gx, float* gy) {
    const float* row = image + static_cast<std::size_t>(y) * w;
    if (w < 2) gx[0] = 0.0f;
    for (int x = 1; x < w - 1; ++x) gx[x] = (row[x + 1] - row[x - 1]) / 2.0f;
    if (w >= 2) gx[0] = row[1] - row[0], gx[w - 1] = row[w - 1] - row[w - 2];
    // On the top or bottom row the missing neighbour is replaced by the row itself and the divisor
    // drops to 1, which makes the difference one-sided. An image of a single row gets gy 0
    // throughout.
    const float* up = y > 0 ? row - w : row;
    const float* down = y < h - 1 ? row + w : row;
    const float divisor = y > 0 && y < h - 1 ? 2.0f : 1.0f;
    for (int x = 0; x < w; ++x) gy[x] = (down[x] - up[x]) / divisor;
}

// Copies the half-open box row by row. The box must lie inside the field, which _anchor_boxes
// ensures by clipping. Reference and frame are cut with the same box, so both windows have the
// equal size _orient_peak insists on.
OrientationField cut(const OrientationField& field, const SearchBox& box) {
    OrientationField window{box.x1 - box.x0, box.y1 - box.y0, {}};
    window.values.reserve(static_cast<std::size_t>(window.width) * window.height);
    for (int y = box.y0; y < box.y1; ++y) {
        const auto* row = &field.values[static_cast<std::size_t>(y) * field.width];
        window.values.insert(window.values.end(), row + box.x0, row + box.x1);
    }
    return window;
}

// The mean is subtracted before the taper. In the other order a common bias would become a
// window-shaped blob, alike in both images, that pulls the correlation towards zero shift. The
// taper fades the borders because the transform treats the window as periodic.
FftBuffer<double> windowed_spectrum(const OrientationField& field, const Window& window) {
    std::complex<double> sum = 0;
    for (const auto& v : field.values) sum += std::complex<double>(v);
    const std::complex<double> mean = sum / static_cast<double>(field.values.size());
    FftBuffer<double> buffer(field.height, field.width);
    std::complex<double>* out = buffer.data();
    const std::complex<float>* in = field.values.data();
    for (int u = 0; u < field.height; ++u)
        for (int v = 0; v < field.width; ++v) *out++ = (std::complex<double>(*in++) - mean) * (window.rows[u] * window.cols[v]);
    buffer.transform(Direction::forward);
    return buffer;
}

// The pose holds dx as a fraction of the frame width and dy as a fraction of its height;
// confidence is the highest peak among the regions.
struct FrameMatch {
    Pose pose;
    double confidence = 0;
};

// boxes and windows run in parallel: windows[i] is the reference field cut to boxes[i]. The object
// is complete before the pool starts and frame_offset only reads it.
struct AnchorReference {
    int width = 0, height = 0;
    std::vector<SearchBox> boxes;
    std::vector<std::optional<OrientationField>> windows;
};

std::optional<FrameMatch> frame_offset(const std::filesystem::path& path, const AnchorReference& ref) {
    const std::optional<AnalysisImage> gray = _load_gray(path, ANCHOR_ANALYSIS_WIDTH);
    // The boxes are in pixels of the reference's analysis image, so a frame of another size cannot
    // be cut with them and counts as unmatched.
    if (!gray || gray->width != ref.width || gray->height != ref.height) return std::nullopt;
    const OrientationField field = _orient_field(*gray);
    std::vector<RegionMatch> matches;
    double best = 0;
    for (std::size_t i = 0; i < ref.boxes.size(); ++i) {
        const SearchBox& box = ref.boxes[i];
        const std::optional<Peak> r = _orient_peak(ref.windows[i], cut(field, box));
        if (!r) continue;
        best = matches.empty() ? r->peak : std::max(best, r->peak);
        matches.push_back({r->dx, r->dy, r->peak, (box.x0 + box.x1) / 2.0, (box.y0 + box.y1) / 2.0});
    }
    // A positive best is what the next step relies on: _weigh_matches divides by it, and the
    // region that holds it keeps its full weight, so _fit_pose receives at least one match and a
    // total above zero.
    if (matches.empty() || best <= 0) return std::nullopt;
    const Pose fit = _fit_pose(_weigh_matches(std::move(matches)), ref.width, ref.height);
    // Dividing by the analysis size makes the translation independent of resolution: 9.6 pixels in
    // a 960 wide image become 0.01.
    return FrameMatch{{fit.dx / ref.width, fit.dy / ref.height, fit.angle, fit.scale}, best};
}

// The first present source that loads, as (position, image).
std::optional<std::pair<int, AnalysisImage>> load_reference(const Sources& sources, const std::vector<int>& valid) {
    for (int position : valid)
        if (auto gray = _load_gray(*sources[position], ANCHOR_ANALYSIS_WIDTH)) return std::pair{position, std::move(*gray)};
    return std::nullopt;
}

}  // namespace

OrientationField _orient_field(const AnalysisImage& gray) {
    const int h = gray.height, w = gray.width;
    const std::size_t n = gray.values.size();
    if (n == 0) return {w, h, {}};
    std::vector<float> logs(n), magnitude(n), gx(static_cast<std::size_t>(w)), gy(gx.size());
    // In the logarithm a change of exposure is nearly a constant offset, which the gradients
    // cancel. Raising negative values to 0 keeps the argument at 1 or more.
    for (std::size_t i = 0; i < n; ++i) logs[i] = std::log(1.0f + std::max(gray.values[i], 0.0f));
    // The gradients are cheap to form again, so only the magnitudes are kept for the percentile.
    const auto row_pass = [&](auto&& each) {
        for (int y = 0; y < h; ++y) {
            row_gradients(logs.data(), w, h, y, gx.data(), gy.data());
            const std::size_t offset = static_cast<std::size_t>(y) * w;
            for (int x = 0; x < w; ++x) each(offset + x, gx[x], gy[x], std::sqrt(gx[x] * gx[x] + gy[x] * gy[x]));
        }
    };
    row_pass([&](std::size_t i, float, float, float m) { magnitude[i] = m; });
    // In a largely flat image the percentile is 0; the lower limit of 1e-6 then keeps rounding
    // noise from being scaled up to full unit directions.
    const double floor = std::max(1e-6, percentile20(std::move(magnitude)));
    OrientationField field{w, h, std::vector<std::complex<float>>(n)};
    row_pass([&](std::size_t i, float dx, float dy, float m) {
        // Written as a negation so that a NaN magnitude is rejected too. Rejected pixels keep the
        // 0 the field was filled with and add nothing to the correlation sum.
        if (!(m > floor)) return;
        const float ux = dx / m, uy = dy / m;
        // This squares the unit gradient as a complex number, which doubles its angle. Opposite
        // gradients then agree: (0, 1) and (0, -1) both give (-1, 0), so an edge still matches
        // when its contrast flips.
        field.values[i] = {ux * ux - uy * uy, 2.0f * ux * uy};
    });
    return field;
}

std::optional<Peak> _orient_peak(const std::optional<OrientationField>& a, const std::optional<OrientationField>& b) {
    if (!a || !b || a->width != b->width || a->height != b->height) return std::nullopt;
    const int h = a->height, w = a->width;
    if (std::min(h, w) < 16) return std::nullopt;
    const Window window(h, w);
    const FftBuffer<double> fa = windowed_spectrum(*a, window), fb = windowed_spectrum(*b, window);
    const std::shared_ptr<const Lowpass> lowpass = cached_lowpass(h, w);
    const std::vector<double>& g = lowpass->g.values;
    Spectrum<double> cross{h, w, std::vector<std::complex<double>>(fa.size())};
    double energy_a = 0, energy_b = 0;
    for (std::size_t i = 0; i < fa.size(); ++i) {
        const std::complex<double> p = fa.data()[i], q = fb.data()[i];
        // re and im form p times the conjugate of q: p = 1 + 2i and q = 3 + 4i give 11 + 2i.
        // Swapping the operands would reverse the sign of the measured shift.
        const double re = p.real() * q.real() + p.imag() * q.imag();
        const double im = p.imag() * q.real() - p.real() * q.imag();
        cross.values[i] = {re * g[i], im * g[i]};
        energy_a += g[i] * std::norm(p);
        energy_b += g[i] * std::norm(q);
    }
    // Both energies carry the same low-pass weights as the cross spectrum, so dividing by their
    // geometric mean keeps strongly textured regions from scoring higher for that alone. Windows
    // without usable gradients have almost no energy and are given up before the division.
    const double energy = std::sqrt(energy_a * energy_b);
    if (energy < 1e-9) return std::nullopt;
    return _cross_peak(cross, static_cast<double>(h) * w / energy);
}

std::vector<SearchBox> _anchor_boxes(std::pair<int, int> shape, const std::vector<AnchorRegion>& regions) {
    const auto [h, w] = shape;
    // Edges are clipped to the frame while still real numbers: regions come from users and stored settings.
    const auto clipped = [](double edge, int side) { return static_cast<int>(std::clamp(edge, 0.0, static_cast<double>(side))); };
    std::vector<SearchBox> boxes;
    for (const AnchorRegion& r : regions) {
        // Regions are fractions of the frame, widened on each side so that the content stays in
        // the box while it moves. With x 0 and w 0.25 in a 960 wide image the left edge is clipped
        // to 0 and the right one lands on 384.
        const double edges[4] = {std::floor((r.x - ANCHOR_SEARCH) * w), std::ceil((r.x + r.w + ANCHOR_SEARCH) * w),
                                 std::floor((r.y - ANCHOR_SEARCH) * h), std::ceil((r.y + r.h + ANCHOR_SEARCH) * h)};
        // std::clamp passes NaN through and converting it to int is undefined, so such a region is
        // dropped; infinite edges are handled by the clipping.
        if (std::any_of(std::begin(edges), std::end(edges), [](double e) { return std::isnan(e); })) continue;
        const SearchBox box{clipped(edges[0], w), clipped(edges[1], w), clipped(edges[2], h), clipped(edges[3], h)};
        if (box.x1 - box.x0 >= 24 && box.y1 - box.y0 >= 24) boxes.push_back(box);
    }
    return boxes;
}

std::vector<RegionMatch> _weigh_matches(std::vector<RegionMatch> matches) {
    double best = 0;
    for (const RegionMatch& m : matches) best = std::max(best, m.weight);
    std::vector<RegionMatch> kept;
    for (RegionMatch m : matches) {
        // The best match must be above zero. With a best of 0.8, a weight of 0.6 has ratio 0.75
        // and ramp 0.5, leaving 0.3. A ramp instead of a hard cut lets a fading region lose
        // influence gradually, so the pose does not jump between frames.
        const double ramp = std::clamp((m.weight / best - ANCHOR_REGION_MIN) / (1.0 - ANCHOR_REGION_MIN), 0.0, 1.0);
        m.weight *= ramp;
        if (m.weight > 0) kept.push_back(m);
    }
    return kept;
}

// Weighted least-squares fit of shift, rotation and scale from box centres p to their moved
// positions q. The weights must sum to more than zero, because the centroids are divided by the
// total.
Pose _fit_pose(const std::vector<RegionMatch>& kept, int w, int h) {
    double total = 0, pcx = 0, pcy = 0, qcx = 0, qcy = 0;
    for (const RegionMatch& m : kept) {
        total += m.weight;
        pcx += m.weight * m.cx, pcy += m.weight * m.cy;
        qcx += m.weight * (m.cx + m.dx), qcy += m.weight * (m.cy + m.dy);
    }
    pcx /= total, pcy /= total, qcx /= total, qcy /= total;
    double var = 0, dot = 0, crs = 0;
    for (const RegionMatch& m : kept) {
        const double px = m.cx - pcx, py = m.cy - pcy, qx = m.cx + m.dx - qcx, qy = m.cy + m.dy - qcy;
        var += m.weight * (px * px + py * py);
        dot += m.weight * (px * qx + py * qy);
        crs += m.weight * (px * qy - py * qx);
    }
    double angle = 0, scale = 1;
    // A single region, or regions bunched together, cannot tell rotation and scale from matching
    // error, so only translation is fitted. At a width of 960 the weighted RMS distance from the
    // centroid must reach 38.4 pixels.
    if (kept.size() >= 2 && var > 0 && std::sqrt(var / total) >= ANCHOR_MIN_SPREAD * w) {
        angle = std::clamp(std::atan2(crs, dot), -ANCHOR_MAX_ROTATION, ANCHOR_MAX_ROTATION);
        scale = std::clamp(std::sqrt(dot * dot + crs * crs) / var, 1.0 - ANCHOR_MAX_SCALE, 1.0 + ANCHOR_MAX_SCALE);
    }
    // The fit turns about the centroid of p, while the pose states how far the frame centre moves,
    // so the centre's offset from the centroid is rotated and scaled as well. With angle 0 and
    // scale 1 the result is just the weighted mean shift.
    const double ox = w / 2.0 - pcx, oy = h / 2.0 - pcy, c = std::cos(angle), s = std::sin(angle);
    return {scale * (c * ox - s * oy) + qcx - w / 2.0, scale * (s * ox + c * oy) + qcy - h / 2.0, angle, scale};
}

}  // namespace timelapse::detail

namespace timelapse {

using namespace detail;

// Gives nullopt with fewer than two present frames, no region, no loadable reference, no usable
// box or an unfinished run. A frame that fails to match merely gets no entry in poses, and the
// derivation fills the gap by interpolation.
std::optional<AnchorAnalysis> measure_anchor_motion(const Sources& sources, const std::vector<AnchorRegion>& regions,
                                                    std::optional<int> workers, const ProgressCallback& progress,
                                                    const CancelCheck& cancel_check) {
    AnchorAnalysis analysis{static_cast<int>(sources.size()), present_positions(sources), 0, {}, {}, 1.0};
    if (analysis.valid.size() < 2 || regions.empty()) return std::nullopt;
    auto reference = load_reference(sources, analysis.valid);
    if (!reference) return std::nullopt;
    const AnalysisImage& gray = reference->second;
    AnchorReference ref{gray.width, gray.height, _anchor_boxes({gray.height, gray.width}, regions), {}};
    if (ref.boxes.empty()) return std::nullopt;
    const OrientationField field = _orient_field(gray);
    for (const SearchBox& box : ref.boxes) ref.windows.emplace_back(cut(field, box));

    analysis.reference = reference->first;
    // The reference is not matched against itself: it defines the zero pose and takes confidence
    // 1, which also counts in the median that trusted_positions uses.
    analysis.poses[analysis.reference] = Pose{};
    analysis.confidence[analysis.reference] = 1.0;
    analysis.aspect = static_cast<double>(ref.width) / ref.height;
    std::vector<int> others;
    for (int position : analysis.valid)
        if (position != analysis.reference) others.push_back(position);

    using Result = std::optional<FrameMatch>;
    // The pool counts through others, not through slots, so both callbacks translate i with
    // others[i] before touching sources or the analysis.
    const bool finished = run_reported<Result>(
        workers, others.size(), [&](std::size_t i) { return frame_offset(*sources[others[i]], ref); },
        [&](std::size_t i, Result match) {
            if (!match) return;
            analysis.poses[others[i]] = match->pose;
            analysis.confidence[others[i]] = match->confidence;
        },
        measuring_report(progress, cancel_check, "matching anchors"));
    if (!finished) return std::nullopt;
    return analysis;
}

}  // namespace timelapse
