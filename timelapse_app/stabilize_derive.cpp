// SPDX-License-Identifier: GPL-3.0-or-later
// Corrections: measured motion turned into one correction per frame and one crop common to all frames.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "sequences.h"
#include "stabilize_detail.h"

namespace timelapse::detail {
namespace {

struct Point {
    double x = 0, y = 0;
};

// Adds up the shifts between successive valid slots, starting at zero on the first. A slot without
// a shift repeats the last position: shifts 0.01, none, 0.02 give 0, 0.01, 0.01, 0.03. Slots
// outside valid stay at zero and carry no motion.
std::vector<Point> camera_path(const MotionAnalysis& analysis) {
    std::vector<Point> path(static_cast<std::size_t>(analysis.n));
    Point sum;
    for (std::size_t i = 1; i < analysis.valid.size(); ++i) {
        const int position = analysis.valid[i];
        if (auto it = analysis.shifts.find(position); it != analysis.shifts.end()) {
            sum.x += it->second.first;
            sum.y += it->second.second;
        }
        path[position] = sum;
    }
    return path;
}

// The valid slots whose motion was measured; all valid slots when none was.
std::vector<int> measured_positions(const MotionAnalysis& analysis) {
    std::vector<int> measured;
    // set_difference needs both lists in ascending order; an unsorted unmeasured list would let
    // unmatched slots through.
    std::set_difference(analysis.valid.begin(), analysis.valid.end(), analysis.unmeasured.begin(),
                        analysis.unmeasured.end(), std::back_inserter(measured));
    return measured.empty() ? analysis.valid : measured;
}

std::vector<Point> lock_targets(const std::vector<int>& measured, const std::vector<Point>& path) {
    std::vector<double> xs, ys;
    for (int position : measured) xs.push_back(path[position].x), ys.push_back(path[position].y);
    // The median, taken per axis, keeps a few frames with a large excursion from dragging the
    // target away from where the camera mostly stood. Every slot shares this one target.
    return std::vector<Point>(path.size(), Point{median(xs), median(ys)});
}

// Centred moving average over the measured slots, the ends extended by copies of the first and last position.
std::vector<Point> smooth_targets(const std::vector<int>& measured, const std::vector<Point>& path, int window) {
    // The window is made odd and spans at least three frames: 5 and 4 both give half 2 and a
    // kernel of 5, while 1 gives half 1 and a kernel of 3.
    const long long half = std::max(1, window / 2);
    const long long count = static_cast<long long>(measured.size());
    const double kernel = static_cast<double>(2 * half + 1);
    std::vector<Point> targets(path.size());
    const auto at = [&](long long k) -> const Point& { return path[measured[static_cast<std::size_t>(k)]]; };
    for (long long i = 0; i < count; ++i) {
        // Neighbours are counted along the measured slots, so gaps are skipped instead of averaged
        // in. The ends divide by the full kernel because the copies fill it: for positions 0, 3, 6
        // and half 1 the first target is (0 + 0 + 3) / 3 = 1.
        const double x = extended_window_sum(count, i, half, [&](long long k) { return at(k).x; });
        const double y = extended_window_sum(count, i, half, [&](long long k) { return at(k).y; });
        targets[measured[static_cast<std::size_t>(i)]] = {x / kernel, y / kernel};
    }
    return targets;
}

// Linear interpolation of `values` at slot `s` between the sorted abscissae `at`, held constant beyond the ends.
double interpolate(const std::vector<int>& at, const std::vector<double>& values, int s) {
    // Both lists must be non-empty and of equal length. These two returns also guarantee that hi
    // has a neighbour on either side below. With slots 2 and 6 holding 0 and 0.4, slot 3 gets t
    // 0.25 and the value 0.1.
    if (s <= at.front()) return values.front();
    if (s >= at.back()) return values.back();
    const std::size_t hi = static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), s) - at.begin());
    const double t = static_cast<double>(s - at[hi - 1]) / (at[hi] - at[hi - 1]);
    return values[hi - 1] + t * (values[hi] - values[hi - 1]);
}

// Positions whose confidence is at least the trust threshold.
std::vector<int> trusted_positions(const AnchorAnalysis& analysis) {
    std::vector<double> conf;
    for (const auto& [position, pose] : analysis.poses) conf.push_back(analysis.confidence.at(position));
    if (conf.empty()) return {};
    // The threshold follows the sequence's own median: a median of 0.5 asks for 0.2. Below a
    // median of 0.075 the fixed 0.03 takes over, so a sequence that matches badly throughout does
    // not trust its own noise.
    const double threshold = std::max(0.03, ANCHOR_FRAME_MIN * median(conf));
    std::vector<int> good;
    for (const auto& [position, pose] : analysis.poses)
        if (analysis.confidence.at(position) >= threshold) good.push_back(position);
    return good;
}

// The four pose values of the trusted positions, each as its own sequence.
std::array<std::vector<double>, 4> pose_values(const AnchorAnalysis& analysis, const std::vector<int>& good) {
    std::array<std::vector<double>, 4> values;
    for (int position : good) {
        const Pose& p = analysis.poses.at(position);
        values[0].push_back(p.dx), values[1].push_back(p.dy), values[2].push_back(p.angle), values[3].push_back(p.scale);
    }
    return values;
}

// The pose path over all slots, interpolated between trusted positions, value by value.
std::vector<Pose> pose_path(const std::array<std::vector<double>, 4>& values, const std::vector<int>& good, int n) {
    // Slots without a trusted pose take their values from the neighbours on either side, so a
    // missing frame or a wild match does not cause a jump.
    std::vector<Pose> path(static_cast<std::size_t>(n));
    for (int s = 0; s < n; ++s)
        path[s] = {interpolate(good, values[0], s), interpolate(good, values[1], s), interpolate(good, values[2], s),
                   interpolate(good, values[3], s)};
    return path;
}

// Carries a frame at pose `p` to the target pose; translation measured in frame heights so rotation mixes axes right.
Correction to_target(const Pose& p, const Pose& target, double aspect, double max_shift) {
    // Undoes the pose and applies the target: scales divide and angles subtract. dx is a fraction
    // of the width, so it is multiplied by width over height before rotating; at aspect 1.5 a dx
    // of 0.02 is 0.03 frame heights.
    const double ds = target.scale / p.scale, da = target.angle - p.angle;
    const double x = p.dx * aspect, y = p.dy;
    // The rotated and scaled shift of the frame is taken from the target's, then turned back into
    // a fraction of the width. Without rotation or scaling this is just target.dx - p.dx.
    const double dx = (target.dx * aspect - ds * (std::cos(da) * x - std::sin(da) * y)) / aspect;
    const double dy = target.dy - ds * (std::sin(da) * x + std::cos(da) * y);
    return {std::clamp(dx, -max_shift, max_shift), std::clamp(dy, -max_shift, max_shift), da, ds};
}

}  // namespace

Stabilization _derive_anchor_stabilization(const AnchorAnalysis& analysis, double max_shift) {
    Stabilization result;
    result.reference = analysis.reference;
    result.corrections.resize(static_cast<std::size_t>(analysis.n));
    const std::vector<int> good = trusted_positions(analysis);
    // Fewer than two trusted poses leave nothing to compare, so all corrections stay at their
    // defaults and no crop is added.
    if (good.size() < 2) return result;
    const auto values = pose_values(analysis, good);
    // Each value has its own median, so the target need not be the pose of a real frame.
    const Pose target{median(values[0]), median(values[1]), median(values[2]), median(values[3])};
    const std::vector<Pose> path = pose_path(values, good, analysis.n);
    const double aspect = analysis.aspect;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Correction c = to_target(path[i], target, aspect, max_shift);
        result.corrections[i] = c;
        // The margin must cover the scaling and its inverse, so the larger deviation counts. Scale
        // 1.02 without rotation gives 0.02, and as an edge lies half a frame from the centre, 0.01
        // is added on each side.
        const double diag = std::max(std::abs(c.scale * std::cos(c.angle) - 1.0), std::abs(std::cos(c.angle) / c.scale - 1.0));
        const double swing = std::abs(std::sin(c.angle)) * std::max(c.scale, 1.0 / c.scale);
        // Rotation carries height into width and the reverse, hence the aspect: at 1.5 a swing of
        // 0.01 adds about 0.0033 to crop_x but 0.0075 to crop_y. Taking the maximum over all slots
        // yields one crop that suits every frame.
        result.crop_x = std::max(result.crop_x, std::abs(c.dx) + diag / 2.0 + swing / (2.0 * aspect));
        result.crop_y = std::max(result.crop_y, std::abs(c.dy) + diag / 2.0 + swing * aspect / 2.0);
    }
    return result;
}

}  // namespace timelapse::detail

namespace timelapse {

using namespace detail;

// The crops are fractions taken off each side, so both sides together count double: 0.03 is 6
// percent.
double Stabilization::crop_percent() const { return 200.0 * std::max(crop_x, crop_y); }

// The per-slot list is filled only when several sequences are merged; otherwise it is empty and
// each position gets the common crop.
Crop Stabilization::crop_at(std::size_t position) const {
    return position < crops.size() ? crops[position] : Crop{crop_x, crop_y};
}

Stabilization derive_stabilization(const MotionAnalysis& analysis, const std::string& mode, int window,
                                   double max_shift) {
    const std::vector<Point> path = camera_path(analysis);
    const std::vector<int> measured = measured_positions(analysis);
    // Any mode other than "lock" smooths; window has no effect on a locked target.
    const std::vector<Point> targets =
        mode == "lock" ? lock_targets(measured, path) : smooth_targets(measured, path, window);
    Stabilization result;
    result.corrections.resize(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // max_shift must not be negative. A frame further off is corrected only part of the way:
        // 0.08 needed with a limit of 0.05 moves it by 0.05, which also bounds the crop below.
        result.corrections[i].dx = std::clamp(targets[i].x - path[i].x, -max_shift, max_shift);
        result.corrections[i].dy = std::clamp(targets[i].y - path[i].y, -max_shift, max_shift);
    }
    // Frames that match none of the others are left as they are: a guessed correction could only shake them.
    for (int position : analysis.unmeasured) result.corrections[position] = Correction{};
    result.unmatched = static_cast<long long>(analysis.unmeasured.size());
    // Only measured slots set the crop. An absent slot has path zero, so in lock mode its
    // correction is the whole median position, and counting it would cut away picture for no
    // frame.
    for (int position : measured) {
        result.crop_x = std::max(result.crop_x, std::abs(result.corrections[position].dx));
        result.crop_y = std::max(result.crop_y, std::abs(result.corrections[position].dy));
    }
    return result;
}

// Takes the same arguments as the motion overload so that stabilize_one can call both alike; mode
// and window do not affect an anchor result.
Stabilization derive_stabilization(const AnchorAnalysis& analysis, const std::string&, int, double max_shift) {
    return _derive_anchor_stabilization(analysis, max_shift);
}

namespace {

std::optional<Stabilization> stabilize_one(const Sources& sources, const std::string& mode, int window,
                                           double max_shift, const std::optional<std::vector<AnchorRegion>>& anchors,
                                           std::optional<int> workers, const ProgressCallback& progress,
                                           const CancelCheck& cancel_check) {
    // anchors is dereferenced here without a test; compute_stabilization has already thrown when
    // this mode comes without regions.
    if (mode == "anchor") {
        const auto analysis = measure_anchor_motion(sources, *anchors, workers, progress, cancel_check);
        if (!analysis) return std::nullopt;
        return derive_stabilization(*analysis, mode, window, max_shift);
    }
    const auto analysis = measure_motion(sources, workers, progress, cancel_check);
    if (!analysis) return std::nullopt;
    return derive_stabilization(*analysis, mode, window, max_shift);
}

// Each sequence stabilised on its own, merged: corrections and crops in place, the largest crop, the unmatched frames
// summed.
std::optional<Stabilization> stabilize_each(const Sources& sources, const std::vector<std::size_t>& ends,
                                            const std::string& mode, int window, double max_shift,
                                            const std::optional<std::vector<AnchorRegion>>& anchors,
                                            std::optional<int> workers, const ProgressCallback& progress,
                                            const CancelCheck& cancel_check) {
    // A sequence that cannot be measured keeps these defaults: untouched frames and no crop.
    Stabilization merged;
    merged.corrections.resize(sources.size());
    merged.crops.resize(sources.size());
    bool measured = false;
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        // The sequence is measured as if it stood alone, with positions from 0, so whatever comes
        // back has to be moved up by begin.
        const Sources own(sources.begin() + static_cast<std::ptrdiff_t>(begin),
                          sources.begin() + static_cast<std::ptrdiff_t>(end));
        ProgressCallback shifted;
        if (progress)
            shifted = [&progress, begin](long long done, long long total, const std::string& message) {
                progress(static_cast<long long>(begin) + done, total, message);
            };
        const std::optional<Stabilization> part =
            stabilize_one(own, mode, window, max_shift, anchors, workers, shifted, cancel_check);
        // A missing part can mean either a cancelled run or a sequence that could not be measured.
        // Asking here, before part is looked at, keeps a cancelled run from being merged as
        // unmatched frames.
        if (cancel_check && cancel_check()) return std::nullopt;
        if (part) {
            measured = true;
            std::copy(part->corrections.begin(), part->corrections.end(),
                      merged.corrections.begin() + static_cast<std::ptrdiff_t>(begin));
            std::fill(merged.crops.begin() + static_cast<std::ptrdiff_t>(begin),
                      merged.crops.begin() + static_cast<std::ptrdiff_t>(end), Crop{part->crop_x, part->crop_y});
            merged.crop_x = std::max(merged.crop_x, part->crop_x);
            merged.crop_y = std::max(merged.crop_y, part->crop_y);
            merged.unmatched += part->unmatched;
            // The first sequence with a reference supplies the merged one, converted to a position
            // in the full list: reference 4 in a sequence that begins at 100 becomes 104.
            if (!merged.reference && part->reference) merged.reference = static_cast<int>(begin) + *part->reference;
        } else {
            merged.unmatched += static_cast<long long>(present_positions(own).size());
        }
        begin = end;
    }
    // One measured sequence is enough for a result; nullopt means that none could be measured.
    if (!measured) return std::nullopt;
    return merged;
}

}  // namespace

std::optional<Stabilization> compute_stabilization(const Sources& sources, const std::string& mode, int window,
                                                   double max_shift,
                                                   const std::optional<std::vector<AnchorRegion>>& anchors,
                                                   std::optional<int> workers, const ProgressCallback& progress,
                                                   const CancelCheck& cancel_check,
                                                   const std::vector<std::size_t>& sequence_starts) {
    if (mode == "anchor" && (!anchors || anchors->empty()))
        throw Error("Anchor stabilization needs at least one anchor region.");
    const std::vector<std::size_t> ends = sequence_ends(sequence_starts, sources.size());
    if (ends.size() == 1)
        return stabilize_one(sources, mode, window, max_shift, anchors, workers, progress, cancel_check);
    return stabilize_each(sources, ends, mode, window, max_shift, anchors, workers, progress, cancel_check);
}

}  // namespace timelapse
