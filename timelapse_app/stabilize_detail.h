// SPDX-License-Identifier: GPL-3.0-or-later
// Inside the stabilisation unit: its constants, analysis images and the steps its entry points are made of.
// Included by the unit's own sources, its tests and its benchmarks only.
#pragma once

#include <complex>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pool.h"
#include "stabilize.h"

namespace timelapse::detail {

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
// the peak of unrelated frames.
inline constexpr double MOTION_CHANCE = 6.0;
// Frames belong together when their peak passes this many times the chance threshold: unrelated frames from 160
// to 480 wide reach up to 2.7 times it (the highest of many chance peaks), a shaking camera's neighbours 8 to 25
// times. Frames under about 100 wide cannot tell the two apart.
inline constexpr double MOTION_CONFIDENT = 4.0;
// Groups a frame that failed to match its neighbour is compared with, largest first.
inline constexpr int MOTION_BRIDGES = 2;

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

// Output pixel centre (X, Y) samples the source at (c1 X + c2 Y + c3, c4 X + c5 Y + c6).
struct AffineMap {
    double c1 = 1, c2 = 0, c3 = 0, c4 = 0, c5 = 1, c6 = 0;
};

// ---- Correlation (stabilize_fft.cpp) --------------------------------------------------------------------------

enum class Direction { forward, backward };

// Gives an FftBuffer's memory back to FFTW.
struct FftFree {
    void operator()(std::complex<float>* data) const;
    void operator()(std::complex<double>* data) const;
};

// An h x w complex array with FFTW's alignment, so that one cached in-place plan serves every buffer of its size.
// Made for float and double.
template <class T>
class FftBuffer {
public:
    FftBuffer(int h, int w);
    std::size_t size() const { return static_cast<std::size_t>(_height) * _width; }
    std::complex<T>* data() { return _data.get(); }
    const std::complex<T>* data() const { return _data.get(); }
    // Unnormalised transform in place.
    void transform(Direction direction);

private:
    int _height, _width;
    std::unique_ptr<std::complex<T>[], FftFree> _data;
};

// The outer product of two Hann windows, kept as its two factors.
struct Window {
    std::vector<double> rows, cols;
    Window(int h, int w);
};

// The low-pass weights of one size with the figures the correlations normalise by.
struct Lowpass {
    Matrix g;
    double mean = 0;
    double chance = 0;  // standard deviation of the normalised peak of unrelated whitened frames
};

// Kept per size: every pair of a run has the same few sizes.
std::shared_ptr<const Lowpass> cached_lowpass(int h, int w);

Matrix _lowpass_filter(int h, int w);
double _parabolic(double minus, double center, double plus);
Matrix _upsampled_corr(const Spectrum<float>& cross, const std::vector<double>& ys, const std::vector<double>& xs);
Matrix _upsampled_corr(const Spectrum<double>& cross, const std::vector<double>& ys, const std::vector<double>& xs);
Peak _cross_peak(const Spectrum<float>& cross, double scale);
Peak _cross_peak(const Spectrum<double>& cross, double scale);

// ---- Whole-frame motion (stabilize_motion.cpp) ----------------------------------------------------------------

std::optional<AnalysisImage> _load_gray(const std::filesystem::path& path, int width = ANALYSIS_WIDTH);
std::optional<Peak> _phase_peak(const std::optional<AnalysisImage>& a, const std::optional<AnalysisImage>& b);
std::optional<std::pair<double, double>> _phase_shift(const std::optional<AnalysisImage>& a,
                                                      const std::optional<AnalysisImage>& b);

std::vector<int> present_positions(const Sources& sources);

// The progress report of a measurement on a pool: `message` after each result.
inline PoolReport measuring_report(const ProgressCallback& progress, const CancelCheck& cancel_check,
                                   const std::string& message) {
    return {.progress = progress, .cancel_check = cancel_check, .message = [message](std::size_t) { return message; }};
}

// ---- Anchor motion (stabilize_anchor.cpp) ---------------------------------------------------------------------

OrientationField _orient_field(const AnalysisImage& gray);
std::optional<Peak> _orient_peak(const std::optional<OrientationField>& a, const std::optional<OrientationField>& b);
// `shape` is (height, width).
std::vector<SearchBox> _anchor_boxes(std::pair<int, int> shape, const std::vector<AnchorRegion>& regions);
// Matches carrying their peak as weight in, ramped weights out; regions at most ANCHOR_REGION_MIN of the best drop.
std::vector<RegionMatch> _weigh_matches(std::vector<RegionMatch> matches);
// Translation in analysis pixels.
Pose _fit_pose(const std::vector<RegionMatch>& kept, int w, int h);

// ---- Corrections (stabilize_derive.cpp) -----------------------------------------------------------------------

Stabilization _derive_anchor_stabilization(const AnchorAnalysis& analysis, double max_shift);

// ---- Applying a correction (stabilize_warp.cpp) ---------------------------------------------------------------

// The single map of warp, crop and zoom; pixel centres at +0.5, source pixel i covering i .. i + 1.
AffineMap _stabilization_map(int width, int height, const Correction& correction, double crop_x, double crop_y);

}  // namespace timelapse::detail
