// SPDX-License-Identifier: GPL-3.0-or-later
// Stabilisation: how the picture moved from frame to frame, and the corrections that hold it still.
//
// Measuring reads the photos and is expensive; deriving corrections from a measurement is cheap and depends only
// on the settings, so a caller can measure once and derive again whenever a setting changes. Shared rules:
// - Sources hold one file path or an absent entry per frame slot; every result is index-aligned with them.
// - Workers: a measurement runs on a pool of its own with `workers` threads (absent or 0: one per processor),
//   joined before it returns.
// - Progress (done, total, message) and cancel_check are optional and run on the calling thread, once per finished
//   pair or frame. A cancelled measurement returns absent and never raises.
// - Absent values: a frame that cannot be read or matched gets no shift or pose; deriving counts it as no motion
//   or interpolates it from its neighbours. Too few usable frames make the whole measurement absent.
// - Geometry is in fractions of the frame size (angles in radians, scale unitless), so one result serves full
//   frames, cached frames and thumbnails alike.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"
#include "types.h"

namespace timelapse {

struct MotionAnalysis {
    int n = 0;
    std::vector<int> valid;
    // Fractions of the analysis width and height, relative to the previous measured position in `valid`.
    std::map<int, std::pair<double, double>> shifts;
    // Frames outside the largest group of frames that match one another (a test shot, another scene): no entry,
    // left uncorrected and out of the crop.
    std::vector<int> unmeasured;
};

// Carries a reference point p to q = scale * R(angle) * (p - c) + c + (dx * w, dy * h).
struct Pose {
    double dx = 0, dy = 0, angle = 0, scale = 1;
};

struct AnchorAnalysis {
    int n = 0;
    std::vector<int> valid;
    int reference = 0;
    std::map<int, Pose> poses;
    std::map<int, double> confidence;
    double aspect = 1.0;
};

// Moves content at p to c + scale * R(angle) * (p - c) + (dx * W, dy * H); angle positive clockwise on screen.
struct Correction {
    double dx = 0, dy = 0, angle = 0, scale = 1;
};

struct Crop {
    double x = 0, y = 0;
};

struct Stabilization {
    std::vector<Correction> corrections;
    double crop_x = 0, crop_y = 0;  // the largest crop of any frame
    std::optional<int> reference;
    long long unmatched = 0;  // frames left uncorrected: they match none of the frames that belong together
    // Per frame slot, the crop of its own sequence when sequences were stabilised each for itself (a shaken one
    // crops only itself); empty: crop_x, crop_y for every frame.
    std::vector<Crop> crops;
    Crop crop_at(std::size_t position) const;
    double crop_percent() const;
};

// Whole-frame shift of every present frame against the previous one ("analyzing motion"); absent with fewer than
// two present sources.
std::optional<MotionAnalysis> measure_motion(const Sources& sources, std::optional<int> workers = {},
                                             const ProgressCallback& progress = {},
                                             const CancelCheck& cancel_check = {});

// Pose of every frame against the first loadable one, matched only inside `regions` ("matching anchors"); absent
// with fewer than two present sources, no region, no loadable reference or no usable search box.
std::optional<AnchorAnalysis> measure_anchor_motion(const Sources& sources, const std::vector<AnchorRegion>& regions,
                                                    std::optional<int> workers = {},
                                                    const ProgressCallback& progress = {},
                                                    const CancelCheck& cancel_check = {});

// Corrections and the crop common to all frames: "lock" pins the picture, "smooth" keeps its slow motion; an
// anchor analysis always pins every frame to one pose. Corrections are clipped to +-max_shift.
Stabilization derive_stabilization(const MotionAnalysis& analysis, const std::string& mode = "lock", int window = 30,
                                   double max_shift = 0.1);
Stabilization derive_stabilization(const AnchorAnalysis& analysis, const std::string& mode = "lock", int window = 30,
                                   double max_shift = 0.1);

// Measures and derives in one call; absent when the measurement is. Throws
// Error("Anchor stabilization needs at least one anchor region.") in anchor mode without regions.
// Sequences beginning at `sequence_starts` (ascending positions; empty or {0}: one) are measured and corrected each
// on its own, as if built alone: no shift is measured across a cut. The frames of
// a sequence that cannot be measured (a single shot) are left as they are and counted as unmatched. Each sequence
// is cropped for itself (`crops`); crop_x, crop_y are the largest.
std::optional<Stabilization> compute_stabilization(const Sources& sources, const std::string& mode = "lock",
                                                   int window = 30, double max_shift = 0.1,
                                                   const std::optional<std::vector<AnchorRegion>>& anchors = {},
                                                   std::optional<int> workers = {},
                                                   const ProgressCallback& progress = {},
                                                   const CancelCheck& cancel_check = {},
                                                   const std::vector<std::size_t>& sequence_starts = {});

// A photo reduced once for `view_match`, as the whole-frame motion measurement reduces it.
struct ViewSample;
// Holds nothing when the photo cannot be read.
std::shared_ptr<const ViewSample> sample_view(const std::filesystem::path& photo);
// How well two photos show the same view: the whole-frame match's peak in units of the peak unrelated frames reach
// by chance (1 or more); absent when either holds nothing, they differ in size or match no better than chance.
std::optional<double> view_match(const ViewSample& a, const ViewSample& b);

// The frame carried by `correction`, cropped and zoomed back to its size in one bicubic pass; the input itself
// when there is nothing to do.
Frame apply_stabilization(const Frame& frame, const Correction& correction, double crop_x, double crop_y);

}  // namespace timelapse
