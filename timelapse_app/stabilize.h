// Stabilisation: whole-frame motion by phase correlation, anchor-region motion by orientation correlation,
// the corrections derived from either, and their application to frames.
#pragma once

#include <complex>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"
#include "types.h"

namespace timelapse {

inline constexpr int ANALYSIS_WIDTH = 480;
inline constexpr int ANCHOR_ANALYSIS_WIDTH = 960;
inline constexpr double ANCHOR_SEARCH = 0.15;
inline constexpr int UPSAMPLE = 16;
inline constexpr double LOWPASS_SIGMA = 0.1;
inline constexpr double ANCHOR_REGION_MIN = 0.5;
inline constexpr double ANCHOR_FRAME_MIN = 0.4;
inline constexpr double ANCHOR_MAX_ROTATION = 0.035;
inline constexpr double ANCHOR_MAX_SCALE = 0.03;
inline constexpr double ANCHOR_MIN_SPREAD = 0.04;
// A pair of frames is matched no better than chance when its peak stays below this many standard deviations of
// the peak of unrelated frames, or below MOTION_PEAK_MIN of the run's median peak.
inline constexpr double MOTION_CHANCE = 6.0;
inline constexpr double MOTION_PEAK_MIN = 0.25;
// A shift beyond MOTION_OUTLIER times the run's median shift (and beyond MOTION_OUTLIER_FLOOR of the frame) with a
// peak below the median peak is not trusted either.
inline constexpr double MOTION_OUTLIER = 10.0;
inline constexpr double MOTION_OUTLIER_FLOOR = 0.03;

// Grey values 0..255, rows top to bottom.
struct AnalysisImage {
    int width = 0, height = 0;
    std::vector<float> values;
};

// Doubled-angle unit gradient directions (or 0), rows top to bottom.
struct OrientationField {
    int width = 0, height = 0;
    std::vector<std::complex<float>> values;
};

// A two-dimensional spectrum in the precision its correlation is computed in.
template <class T>
struct Spectrum {
    int height = 0, width = 0;
    std::vector<std::complex<T>> values;
};

struct Matrix {
    int rows = 0, cols = 0;
    std::vector<double> values;
    double at(int r, int c) const { return values[static_cast<std::size_t>(r) * cols + c]; }
};

// Content shift in pixels of the second image relative to the first, and the normalised peak height.
struct Peak {
    double dx = 0, dy = 0, peak = 0;
};

// Columns x0 .. x1 - 1 and rows y0 .. y1 - 1 of the analysis image.
struct SearchBox {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool operator==(const SearchBox&) const = default;
};

// One region's shift, its weight in the pose fit and its box centre.
struct RegionMatch {
    double dx = 0, dy = 0, weight = 0, cx = 0, cy = 0;
};

struct MotionAnalysis {
    int n = 0;
    std::vector<int> valid;
    // Fractions of the analysis width and height, relative to the previous measured position in `valid`.
    std::map<int, std::pair<double, double>> shifts;
    // Frames that matched neither neighbour better than chance (a foreign shot): no entry, corrections interpolated.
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

struct Stabilization {
    std::vector<Correction> corrections;
    double crop_x = 0, crop_y = 0;
    std::optional<int> reference;
    double crop_percent() const;
};

// Output pixel centre (X, Y) samples the source at (c1 X + c2 Y + c3, c4 X + c5 Y + c6).
struct AffineMap {
    double c1 = 1, c2 = 0, c3 = 0, c4 = 0, c5 = 1, c6 = 0;
};

std::optional<AnalysisImage> _load_gray(const std::filesystem::path& path, int width = ANALYSIS_WIDTH);
Matrix _lowpass_filter(int h, int w);
double _parabolic(double minus, double center, double plus);
Matrix _upsampled_corr(const Spectrum<float>& cross, const std::vector<double>& ys, const std::vector<double>& xs);
Matrix _upsampled_corr(const Spectrum<double>& cross, const std::vector<double>& ys, const std::vector<double>& xs);
Peak _cross_peak(const Spectrum<float>& cross, double scale);
Peak _cross_peak(const Spectrum<double>& cross, double scale);
std::optional<Peak> _phase_peak(const std::optional<AnalysisImage>& a, const std::optional<AnalysisImage>& b);
std::optional<std::pair<double, double>> _phase_shift(const std::optional<AnalysisImage>& a,
                                                      const std::optional<AnalysisImage>& b);

OrientationField _orient_field(const AnalysisImage& gray);
std::optional<Peak> _orient_peak(const std::optional<OrientationField>& a, const std::optional<OrientationField>& b);
// `shape` is (height, width).
std::vector<SearchBox> _anchor_boxes(std::pair<int, int> shape, const std::vector<AnchorRegion>& regions);
// Matches carrying their peak as weight in, ramped weights out; regions at most ANCHOR_REGION_MIN of the best drop.
std::vector<RegionMatch> _weigh_matches(std::vector<RegionMatch> matches);
// Translation in analysis pixels.
Pose _fit_pose(const std::vector<RegionMatch>& kept, int w, int h);

std::optional<MotionAnalysis> measure_motion(const Sources& sources, std::optional<int> workers = {},
                                             const ProgressCallback& progress = {},
                                             const CancelCheck& cancel_check = {});
std::optional<AnchorAnalysis> measure_anchor_motion(const Sources& sources, const std::vector<AnchorRegion>& regions,
                                                    std::optional<int> workers = {},
                                                    const ProgressCallback& progress = {},
                                                    const CancelCheck& cancel_check = {});

Stabilization derive_stabilization(const MotionAnalysis& analysis, const std::string& mode = "lock", int window = 30,
                                   double max_shift = 0.1);
Stabilization derive_stabilization(const AnchorAnalysis& analysis, const std::string& mode = "lock", int window = 30,
                                   double max_shift = 0.1);
Stabilization _derive_anchor_stabilization(const AnchorAnalysis& analysis, double max_shift);

// Throws Error("Anchor stabilization needs at least one anchor region.") in anchor mode without regions.
std::optional<Stabilization> compute_stabilization(const Sources& sources, const std::string& mode = "lock",
                                                   int window = 30, double max_shift = 0.1,
                                                   const std::optional<std::vector<AnchorRegion>>& anchors = {},
                                                   std::optional<int> workers = {},
                                                   const ProgressCallback& progress = {},
                                                   const CancelCheck& cancel_check = {});

// The single map of warp, crop and zoom; pixel centres at +0.5, source pixel i covering i .. i + 1.
AffineMap _stabilization_map(int width, int height, const Correction& correction, double crop_x, double crop_y);
Frame apply_stabilization(const Frame& frame, const Correction& correction, double crop_x, double crop_y);

}  // namespace timelapse
