/*
 * Measures how the picture moves from frame to frame and turns that into one shift, rotation and
 * scale per frame plus a common crop. compute_stabilization picks one of two routes: whole-frame
 * phase correlation between neighbouring frames, summed into a path, or orientation matching of
 * anchor regions against one reference frame. Both go through a windowed Fourier transform, a
 * low-passed cross spectrum and cross_peak, and both end in a Stabilization. apply_stabilization
 * then warps a frame with its correction and with the crop of the whole run, so measuring and
 * deriving must be finished first. Measuring tasks run on a pool and share two process-wide
 * caches, the FFTW plans and the low-pass filters, each behind its own mutex.
 */
#include "stabilize.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <tuple>

#include "jpeg.h"
#include "pool.h"
#include "resample.h"
#include "vector_clones.h"

namespace timelapse {
namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// ---- Fourier transforms -------------------------------------------------------------------------------------

template <class T>
struct Fftw;

// Single precision carries the whole-frame route; the double version below carries the anchor
// route. FftBuffer, PlanCache and cross_peak are written once against these static names.
template <>
struct Fftw<float> {
    using Plan = fftwf_plan;
    static void* allocate(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void* data) { fftwf_free(data); }
    // The same pointer is passed as input and output, which makes the plan in-place; execute must
    // keep it that way. FFTW_ESTIMATE does not touch the array while planning, so uninitialised
    // memory will do.
    static Plan plan(int h, int w, int sign, void* data) {
        auto* d = static_cast<fftwf_complex*>(data);
        return fftwf_plan_dft_2d(h, w, d, d, sign, FFTW_ESTIMATE);
    }
    static void execute(Plan plan, void* data) {
        // The new-array call requires the size, the in-place layout and the alignment the plan was
        // made with. FftBuffer supplies all three.
        auto* d = static_cast<fftwf_complex*>(data);
        fftwf_execute_dft(plan, d, d);
    }
    static void destroy(Plan plan) { fftwf_destroy_plan(plan); }
};

template <>
struct Fftw<double> {
    using Plan = fftw_plan;
    static void* allocate(std::size_t bytes) { return fftw_malloc(bytes); }
    static void release(void* data) { fftw_free(data); }
    static Plan plan(int h, int w, int sign, void* data) {
        auto* d = static_cast<fftw_complex*>(data);
        return fftw_plan_dft_2d(h, w, d, d, sign, FFTW_ESTIMATE);
    }
    static void execute(Plan plan, void* data) {
        auto* d = static_cast<fftw_complex*>(data);
        fftw_execute_dft(plan, d, d);
    }
    static void destroy(Plan plan) { fftw_destroy_plan(plan); }
};

// An h x w complex array with FFTW's alignment, so that one cached in-place plan serves every buffer of its size.
template <class T>
class FftBuffer {
public:
    // The size in the allocation comes from height_ and width_, so these members must stay
    // declared before data_. The memory is not initialised: a caller writes every element before
    // transforming.
    FftBuffer(int h, int w)
        : height_(h), width_(w), data_(static_cast<std::complex<T>*>(Fftw<T>::allocate(sizeof(std::complex<T>) * size()))) {
        if (!data_) throw std::bad_alloc();
    }
    std::size_t size() const { return static_cast<std::size_t>(height_) * width_; }
    std::complex<T>* data() { return data_.get(); }
    const std::complex<T>* data() const { return data_.get(); }
    // Works in place and leaves the result unscaled, as FFTW does: forward followed by backward
    // multiplies the data by h * w. The inverse users here divide by that themselves.
    void transform(int sign);

private:
    // Memory from FFTW's allocator must go back through FFTW's own free, so the default array
    // delete of unique_ptr cannot be used.
    struct Release {
        void operator()(std::complex<T>* data) const { Fftw<T>::release(data); }
    };
    int height_, width_;
    std::unique_ptr<std::complex<T>[], Release> data_;
};

// FFTW's planner is not thread-safe; executing an existing plan on new arrays is.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

// One plan per size and direction for the life of the process, shared by every thread.
template <class T>
class PlanCache {
public:
    PlanCache() = default;
    PlanCache(const PlanCache&) = delete;
    PlanCache& operator=(const PlanCache&) = delete;
    // An entry is null when its planning failed, and such entries have nothing to destroy.
    ~PlanCache() {
        for (const auto& [key, plan] : plans_)
            if (plan) Fftw<T>::destroy(plan);
    }

    // The lock covers lookup and planning together, so two threads asking for a new size make one
    // plan between them. A failed plan stays in the map as null, and later requests for that key
    // throw at once instead of planning again.
    typename Fftw<T>::Plan get(int h, int w, int sign) {
        std::lock_guard lock(planner_mutex());
        auto [it, inserted] = plans_.try_emplace({h, w, sign}, nullptr);
        if (inserted) {
            // The scratch array lends the planner a pointer with FFTW's alignment and is freed on
            // leaving this block. The plan outlives it because execution always names its own
            // array.
            FftBuffer<T> scratch(h, w);
            it->second = Fftw<T>::plan(h, w, sign, scratch.data());
        }
        if (!it->second) throw std::runtime_error("cannot plan a Fourier transform");
        return it->second;
    }

private:
    std::map<std::tuple<int, int, int>, typename Fftw<T>::Plan> plans_;
};

template <class T>
typename Fftw<T>::Plan cached_plan(int h, int w, int sign) {
    // One cache exists per precision, but both lock the same planner mutex.
    static PlanCache<T> cache;
    return cache.get(h, w, sign);
}

template <class T>
void FftBuffer<T>::transform(int sign) {
    // The planner lock is released when cached_plan returns, so the transforms themselves run in
    // parallel on the workers.
    Fftw<T>::execute(cached_plan<T>(height_, width_, sign), data());
}

// ---- Shared helpers ------------------------------------------------------------------------------------------

// Signed frequency of index k of an n-point transform, in cycles per sample.
double signed_frequency(int k, int n) { return (k < (n + 1) / 2 ? k : k - n) / static_cast<double>(n); }

// The window is symmetric and reaches zero at both ends: n = 5 gives 0, 0.5, 1, 0.5, 0. Fading the
// borders keeps the jump between opposite edges, which a Fourier transform treats as adjacent,
// from looking like structure. For n = 1 the weight stays 1 and the division by n - 1 is avoided.
std::vector<double> hann(int n) {
    std::vector<double> window(static_cast<std::size_t>(n), 1.0);
    if (n < 2) return window;
    for (int k = 0; k < n; ++k) window[k] = 0.5 - 0.5 * std::cos(kTwoPi * k / (n - 1));
    return window;
}

// The outer product of two Hann windows, kept as its two factors.
struct Window {
    std::vector<double> rows, cols;
    Window(int h, int w) : rows(hann(h)), cols(hann(w)) {}
};

// g holds one weight per frequency in the transform's own index order. mean is the correlation
// value two identical whitened frames reach at zero shift, since their cross spectrum is g itself
// and the inverse transform at the origin is its average. Dividing by it puts a perfect match at
// 1.
struct Lowpass {
    Matrix g;
    double mean = 0;
    double chance = 0;  // standard deviation of the normalised peak of unrelated whitened frames
};

// The low-pass weights depend only on the size, and every pair of a run has the same few sizes.
std::shared_ptr<const Lowpass> cached_lowpass(int h, int w) {
    // The lock is held while a filter is built, so workers starting together on one size wait for
    // a single computation.
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::shared_ptr<const Lowpass>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find({h, w}); it != cache.end()) return it->second;
    // The cache is emptied outright at 64 sizes to bound its memory. Callers that still use a
    // filter hold it by shared_ptr, so clearing does not pull it away from them.
    if (cache.size() >= 64) cache.clear();
    Matrix g = _lowpass_filter(h, w);
    double sum = 0, squares = 0;
    for (double v : g.values) sum += v, squares += v * v;
    const double mean = sum / static_cast<double>(g.values.size());
    // Random phases: each correlation value has the variance sum(g^2) / 2 / (h w)^2, the peak is scaled by 1 / mean.
    const double chance = std::sqrt(squares / 2.0) / sum;
    // g is moved into the result here, so the sums over it have to be taken beforehand.
    return cache[{h, w}] = std::make_shared<const Lowpass>(Lowpass{std::move(g), mean, chance});
}

// An empty list gives 0, which typical_pair relies on when no pair could be measured. An even
// count averages the two middle values: 1, 2, 4, 9 gives 3.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size(), mid = n / 2;
    return n % 2 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

// Linear interpolation between the sorted values at 0.2 * (n - 1).
double percentile20(std::vector<float> values) {
    // The list must not be empty, or size() - 1 would wrap around; _orient_field returns before
    // this for an empty image. Four values give rank 0.6: the result lies 0.6 of the way from the
    // smallest to the second smallest.
    const double rank = 0.2 * static_cast<double>(values.size() - 1);
    const auto lo = static_cast<std::size_t>(rank);
    // After this, everything behind position lo is at least values[lo]. The next value in sorted
    // order is therefore the minimum of that tail, and no full sort is needed.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(lo), values.end());
    const double low = values[lo];
    if (lo + 1 >= values.size()) return low;
    const double high = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(lo) + 1, values.end());
    return low + (rank - static_cast<double>(lo)) * (high - low);
}

// e^(2 pi i f_k t) for every frequency index k of an n-point transform (rows) and every position t (columns).
void frequency_kernel(int n, const std::vector<double>& positions, std::vector<double>& re, std::vector<double>& im) {
    // The tables are laid out as frequency times m plus position, so the inner loops of
    // upsampled_corr walk them contiguously. Positions may be fractional, which is what allows the
    // correlation to be evaluated between pixels.
    const std::size_t m = positions.size();
    re.assign(static_cast<std::size_t>(n) * m, 0.0);
    im.assign(re.size(), 0.0);
    for (int k = 0; k < n; ++k) {
        const double f = signed_frequency(k, n);
        for (std::size_t l = 0; l < m; ++l) {
            const double phase = kTwoPi * positions[l] * f;
            re[k * m + l] = std::cos(phase);
            im[k * m + l] = std::sin(phase);
        }
    }
}

// Evaluates the inverse transform of the cross spectrum directly at the points ys x xs. Splitting
// it into a product over columns and then one over rows costs about h * w * nx + ny * h * nx
// operations, far less than enlarging the whole correlation by UPSAMPLE to look at one pixel's
// surroundings.
template <class T>
Matrix upsampled_corr(const Spectrum<T>& cross, const std::vector<double>& ys, const std::vector<double>& xs) {
    const int h = cross.height, w = cross.width;
    const std::size_t ny = ys.size(), nx = xs.size();
    std::vector<double> kx_re, kx_im, ky_re, ky_im;
    frequency_kernel(w, xs, kx_re, kx_im);
    frequency_kernel(h, ys, ky_re, ky_im);
    // cross x column kernel first: h x nx, the larger of the two products.
    std::vector<double> t_re(static_cast<std::size_t>(h) * nx, 0.0), t_im(t_re.size(), 0.0);
    for (int u = 0; u < h; ++u) {
        double* tr = &t_re[u * nx];
        double* ti = &t_im[u * nx];
        for (int v = 0; v < w; ++v) {
            const std::complex<T> c = cross.values[static_cast<std::size_t>(u) * w + v];
            const double cr = c.real(), ci = c.imag();
            const double* kr = &kx_re[v * nx];
            const double* ki = &kx_im[v * nx];
            for (std::size_t l = 0; l < nx; ++l) {
                tr[l] += cr * kr[l] - ci * ki[l];
                ti[l] += cr * ki[l] + ci * kr[l];
            }
        }
    }
    Matrix out{static_cast<int>(ny), static_cast<int>(nx), std::vector<double>(ny * nx, 0.0)};
    // This is the same 1 / (h * w) that cross_peak applies after FFTW's backward transform, so
    // both give values on one scale.
    const double norm = 1.0 / (static_cast<double>(h) * w);
    for (std::size_t j = 0; j < ny; ++j) {
        double* row = &out.values[j * nx];
        for (int u = 0; u < h; ++u) {
            const double er = ky_re[u * ny + j], ei = ky_im[u * ny + j];
            // Only the real part of the complex product is formed, because the correlation of real
            // images is real and the peak search looks at nothing else.
            for (std::size_t l = 0; l < nx; ++l) row[l] += er * t_re[u * nx + l] - ei * t_im[u * nx + l];
        }
        for (std::size_t l = 0; l < nx; ++l) row[l] *= norm;
    }
    return out;
}

// Refined offset of the maximum along one axis of the 17 x 17 grid.
double grid_offset(const std::vector<double>& steps, int index, double minus, double center, double plus) {
    const int last = static_cast<int>(steps.size()) - 1;
    // On the rim of the grid one neighbour is missing, so the grid step is returned unrefined; the
    // values cross_peak passes for such a neighbour are clamped copies and go unused. Inside, the
    // parabola's offset is in grid steps and is divided by UPSAMPLE to get pixels.
    if (index <= 0 || index >= last) return steps[index];
    return steps[index] + _parabolic(minus, center, plus) / UPSAMPLE;
}

// Finds the peak in two stages: a full inverse transform gives the best whole pixel, then
// upsampled_corr samples a fine grid of half a pixel around it and a parabola refines that. The
// returned peak height is the whole-pixel one times `scale`, so heights stay comparable with the
// chance level.
template <class T>
Peak cross_peak(const Spectrum<T>& cross, double scale) {
    const int h = cross.height, w = cross.width;
    FftBuffer<T> buffer(h, w);
    std::copy(cross.values.begin(), cross.values.end(), buffer.data());
    buffer.transform(FFTW_BACKWARD);
    const T norm = T(1) / (T(h) * T(w));
    std::size_t best = 0;
    T best_value = buffer.data()[0].real() * norm;
    for (std::size_t i = 1; i < buffer.size(); ++i) {
        const T value = buffer.data()[i].real() * norm;
        if (value > best_value) best_value = value, best = i;
    }
    const int py = static_cast<int>(best / w), px = static_cast<int>(best % w);
    // The correlation is periodic, so an index past the middle stands for a negative shift: px =
    // 478 of w = 480 becomes -2. An index exactly at the middle stays positive.
    const int sy = py > h / 2.0 ? py - h : py;
    const int sx = px > w / 2.0 ? px - w : px;
    std::vector<double> steps, ys, xs;
    for (int k = -UPSAMPLE / 2; k <= UPSAMPLE / 2; ++k) {
        steps.push_back(static_cast<double>(k) / UPSAMPLE);
        ys.push_back(sy + steps.back());
        xs.push_back(sx + steps.back());
    }
    const Matrix up = upsampled_corr(cross, ys, xs);
    const auto top = std::max_element(up.values.begin(), up.values.end()) - up.values.begin();
    const int uy = static_cast<int>(top / up.cols), ux = static_cast<int>(top % up.cols);
    const int last = up.rows - 1;
    // Neighbour indices are clamped to the grid so that a maximum on the rim does not read outside
    // the matrix.
    const double fy = grid_offset(steps, uy, up.at(std::max(uy - 1, 0), ux), up.at(uy, ux),
                                  up.at(std::min(uy + 1, last), ux));
    const double fx = grid_offset(steps, ux, up.at(uy, std::max(ux - 1, 0)), up.at(uy, ux),
                                  up.at(uy, std::min(ux + 1, last)));
    // The cross spectrum is the first frame times the conjugate of the second, which puts the peak
    // at minus the motion. Negating gives how far the content moved from the first to the second:
    // a picture moved 3 pixels right peaks at -3 and returns dx = 3.
    return {-(sx + fx), -(sy + fy), static_cast<double>(best_value) * scale};
}

// ---- Whole-frame motion --------------------------------------------------------------------------------------

FftBuffer<float> windowed_spectrum(const AnalysisImage& image, const Window& window) {
    // The mean is removed before windowing. Otherwise the window's own shape, scaled by the
    // brightness, would fill the lowest frequencies, which the low-pass weights most. The sum is
    // kept in double because a float would lose precision over a whole image.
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
    buffer.transform(FFTW_FORWARD);
    return buffer;
}

// Whitening gives every frequency of a flat or noise-only frame full weight, so such a frame correlates to a
// random peak. Below this contrast (grey levels, RMS of the windowed, low-passed frame) there is nothing to follow:
// noise of +-5 levels on a flat frame measures about 0.15, a faint scene spanning 10 levels about 0.5.
constexpr double kMinContrast = 0.25;

// `power`: the sum of |spectrum|^2 x low-pass^2 of an h x w windowed frame.
bool has_structure(double power, int h, int w) {
    // By Parseval's theorem the sum of |spectrum|^2 is h * w times the sum of squared pixels. The
    // root of the power over h * w is therefore the RMS of the filtered frame in grey levels,
    // directly comparable with kMinContrast.
    return std::sqrt(power) / (static_cast<double>(h) * w) >= kMinContrast;
}

// A pair's shift in fractions of the analysis size, its peak, and the peak unrelated frames would reach by chance.
struct PairMotion {
    double dx = 0, dy = 0, peak = 0, chance = 0;
    // Width and height fractions are combined as they are: dx = 0.03 and dy = 0.04 give 0.05.
    double distance() const { return std::hypot(dx, dy); }
};

// Absent when either photo cannot be loaded, the analysis sizes differ, a side is too short or a
// frame lacks contrast. Dividing by the analysis width and height makes the shift independent of
// the resolution measured at, so it can be applied to frames of another size.
std::optional<PairMotion> pair_motion(const std::filesystem::path& earlier, const std::filesystem::path& later) {
    const std::optional<AnalysisImage> a = _load_gray(earlier, ANALYSIS_WIDTH);
    const std::optional<AnalysisImage> b = _load_gray(later, ANALYSIS_WIDTH);
    const std::optional<Peak> peak = _phase_peak(a, b);
    if (!peak) return std::nullopt;
    // Both images are known to be present here, since _phase_peak yields nothing when one is
    // missing.
    const double chance = MOTION_CHANCE * cached_lowpass(a->height, a->width)->chance;
    return PairMotion{peak->dx / a->width, peak->dy / a->height, peak->peak, chance};
}

// What a run's pairs look like as a rule: the peak and shift of a typical pair.
struct TypicalPair {
    double peak = 0, distance = 0;
};

// Medians keep a few failed matches or jumps from shifting what counts as typical. Absent pairs
// are left out; with none measured both values are 0.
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

// A pair that moved much farther than usual is accepted only if its peak is at least the typical
// one. A real jolt of the camera correlates strongly, while a far shift with a weaker peak is more
// likely a chance maximum.
bool trusted(const std::optional<PairMotion>& pair, const TypicalPair& typical) {
    if (weak(pair, typical)) return false;
    const bool far = pair->distance() > std::max(MOTION_OUTLIER_FLOOR, MOTION_OUTLIER * typical.distance);
    return !far || pair->peak >= typical.peak;
}

// Frames (indices into the pairs' frames) that matched neither neighbour: a pair in doubt and none trusted.
std::vector<bool> doubtful_frames(const std::vector<std::optional<PairMotion>>& pairs, const TypicalPair& typical) {
    // Frame f takes part in pairs f - 1 and f; the first and last frame have one pair each. In
    // five frames with pairs 1 and 2 in doubt and pairs 0 and 3 trusted, frames 1 and 3 each keep
    // a trusted pair and frame 2 alone is doubtful. An absent pair counts as neither doubt nor
    // trust, so a frame without any measured pair is not marked.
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

// The positions come out ascending. The set difference in measured_positions and the lookups in
// interpolate depend on that order.
std::vector<int> present_positions(const Sources& sources) {
    std::vector<int> valid;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i]) valid.push_back(static_cast<int>(i));
    return valid;
}

// Runs one task per index on a pool, collecting on this thread; false when cancelled.
template <class R, class Task, class OnResult>
bool collect(std::optional<int> workers, std::size_t count, Task task, OnResult on_result, const CancelCheck& cancel_check,
             const ProgressCallback& progress, const std::string& message) {
    // Counts finished tasks rather than using the task index, so the reported progress rises
    // steadily even if results arrive out of order.
    long long done = 0;
    return run_collecting<R>(
        worker_count(workers), count, task,
        [&](std::size_t index, R result) {
            on_result(index, std::move(result));
            ++done;
            if (progress) progress(done, static_cast<long long>(count), message);
        },
        [&] { return cancel_check && cancel_check(); });
}

// ---- Anchor motion -------------------------------------------------------------------------------------------

// Gradients of row y of an h x w image: central differences inside, one-sided at the first and last sample.
void row_gradients(const float* image, int w, int h, int y, float* gx, float* gy) {
    const float* row = image + static_cast<std::size_t>(y) * w;
    if (w < 2) gx[0] = 0.0f;
    for (int x = 1; x < w - 1; ++x) gx[x] = (row[x + 1] - row[x - 1]) / 2.0f;
    if (w >= 2) gx[0] = row[1] - row[0], gx[w - 1] = row[w - 1] - row[w - 2];
    // In the first and last row the missing neighbour is replaced by the row itself, which turns
    // the difference into a one-sided one across a single pixel, hence the divisor 1 there instead
    // of 2. An image of one row gets a vertical gradient of 0.
    const float* up = y > 0 ? row - w : row;
    const float* down = y < h - 1 ? row + w : row;
    const float divisor = y > 0 && y < h - 1 ? 2.0f : 1.0f;
    for (int x = 0; x < w; ++x) gy[x] = (down[x] - up[x]) / divisor;
}

// The box is half-open, x1 and y1 being one past the end, and must lie inside the field.
// _anchor_boxes clips boxes to the reference, and frame_offset rejects frames of another size
// before cutting.
OrientationField cut(const OrientationField& field, const SearchBox& box) {
    OrientationField window{box.x1 - box.x0, box.y1 - box.y0, {}};
    window.values.reserve(static_cast<std::size_t>(window.width) * window.height);
    for (int y = box.y0; y < box.y1; ++y) {
        const auto* row = &field.values[static_cast<std::size_t>(y) * field.width];
        window.values.insert(window.values.end(), row + box.x0, row + box.x1);
    }
    return window;
}

// The mean removed here is a complex one, the dominant edge orientation of the region. Left in, it
// would match at any shift and flatten the peak.
FftBuffer<double> windowed_spectrum(const OrientationField& field, const Window& window) {
    std::complex<double> sum = 0;
    for (const auto& v : field.values) sum += std::complex<double>(v);
    const std::complex<double> mean = sum / static_cast<double>(field.values.size());
    FftBuffer<double> buffer(field.height, field.width);
    std::complex<double>* out = buffer.data();
    const std::complex<float>* in = field.values.data();
    for (int u = 0; u < field.height; ++u)
        for (int v = 0; v < field.width; ++v) *out++ = (std::complex<double>(*in++) - mean) * (window.rows[u] * window.cols[v]);
    buffer.transform(FFTW_FORWARD);
    return buffer;
}

// The pose holds dx and dy as fractions of width and height. The confidence is the peak of the
// best-matching region, not an average, so a hidden region does not lower it while another still
// matches well.
struct FrameMatch {
    Pose pose;
    double confidence = 0;
};

// windows[i] is the reference field cut to boxes[i], so the two lists must stay index-aligned. The
// matching tasks share this and only read it.
struct AnchorReference {
    int width = 0, height = 0;
    std::vector<SearchBox> boxes;
    std::vector<std::optional<OrientationField>> windows;
};

std::optional<FrameMatch> frame_offset(const std::filesystem::path& path, const AnchorReference& ref) {
    const std::optional<AnalysisImage> gray = _load_gray(path, ANCHOR_ANALYSIS_WIDTH);
    // The boxes are pixel coordinates of the reference, so a frame of another analysis size cannot
    // be compared and gets no pose.
    if (!gray || gray->width != ref.width || gray->height != ref.height) return std::nullopt;
    const OrientationField field = _orient_field(*gray);
    std::vector<RegionMatch> matches;
    double best = 0;
    for (std::size_t i = 0; i < ref.boxes.size(); ++i) {
        const SearchBox& box = ref.boxes[i];
        const std::optional<Peak> r = _orient_peak(ref.windows[i], cut(field, box));
        if (!r) continue;
        best = matches.empty() ? r->peak : std::max(best, r->peak);
        // The region's match is placed at the centre of its search box, in reference pixels;
        // _fit_pose works out rotation and scale from how these centres move.
        matches.push_back({r->dx, r->dy, r->peak, (box.x0 + box.x1) / 2.0, (box.y0 + box.y1) / 2.0});
    }
    // _weigh_matches divides by the best peak, so it has to be positive. The best region then
    // keeps its full weight, which guarantees _fit_pose a total weight above 0.
    if (matches.empty() || best <= 0) return std::nullopt;
    const Pose fit = _fit_pose(_weigh_matches(std::move(matches)), ref.width, ref.height);
    return FrameMatch{{fit.dx / ref.width, fit.dy / ref.height, fit.angle, fit.scale}, best};
}

// The first present source that loads, as (position, image).
std::optional<std::pair<int, AnalysisImage>> load_reference(const Sources& sources, const std::vector<int>& valid) {
    // Sources are tried in order until one loads, so an unreadable first photo does not prevent
    // the analysis.
    for (int position : valid)
        if (auto gray = _load_gray(*sources[position], ANCHOR_ANALYSIS_WIDTH)) return std::pair{position, std::move(*gray)};
    return std::nullopt;
}

// ---- Corrections ---------------------------------------------------------------------------------------------

struct Point {
    double x = 0, y = 0;
};

// Adds the pairwise shifts up to a position per slot, with the first valid slot at (0, 0). A slot
// without a recorded shift repeats the sum so far: shifts of 0.01, none and 0.02 give 0, 0.01,
// 0.01, 0.03. Slots without a source stay at 0 and do not disturb the sum.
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
    // std::set_difference needs both lists ascending; measure_motion fills `unmeasured` in frame
    // order, which keeps it so.
    std::set_difference(analysis.valid.begin(), analysis.valid.end(), analysis.unmeasured.begin(),
                        analysis.unmeasured.end(), std::back_inserter(measured));
    return measured.empty() ? analysis.valid : measured;
}

// Every slot gets the same target, the median position per axis, so a short excursion of the
// camera does not drag the held position along. The list covers all slots because the result is
// indexed by slot.
std::vector<Point> lock_targets(const std::vector<int>& measured, const std::vector<Point>& path) {
    std::vector<double> xs, ys;
    for (int position : measured) xs.push_back(path[position].x), ys.push_back(path[position].y);
    return std::vector<Point>(path.size(), Point{median(xs), median(ys)});
}

// Centred moving average over the measured slots, the ends extended by copies of the first and last position.
std::vector<Point> smooth_targets(const std::vector<int>& measured, const std::vector<Point>& path, int window) {
    // An even window is widened to the next odd one so that it has a centre: windows of 4 and 5
    // both give half = 2 and five terms. A window of 1 or less still averages three.
    const long long half = std::max(1, window / 2);
    const long long count = static_cast<long long>(measured.size());
    const double kernel = static_cast<double>(2 * half + 1);
    // Slots outside `measured` keep the target (0, 0); derive_stabilization afterwards replaces
    // the corrections of the unmeasured ones.
    std::vector<Point> targets(path.size());
    const auto at = [&](long long k) -> const Point& { return path[measured[static_cast<std::size_t>(k)]]; };
    for (long long i = 0; i < count; ++i) {
        const double x = extended_window_sum(count, i, half, [&](long long k) { return at(k).x; });
        const double y = extended_window_sum(count, i, half, [&](long long k) { return at(k).y; });
        targets[measured[static_cast<std::size_t>(i)]] = {x / kernel, y / kernel};
    }
    return targets;
}

// Linear interpolation of `values` at slot `s` between the sorted abscissae `at`, held constant beyond the ends.
double interpolate(const std::vector<int>& at, const std::vector<double>& values, int s) {
    // `at` must be non-empty and ascending. With at = {2, 6} and values {0, 0.4}, slot 3 has t =
    // 1/4 and gets 0.1. The two end checks leave slots strictly inside, so hi - 1 and hi both
    // exist below.
    if (s <= at.front()) return values.front();
    if (s >= at.back()) return values.back();
    const std::size_t hi = static_cast<std::size_t>(std::upper_bound(at.begin(), at.end(), s) - at.begin());
    const double t = static_cast<double>(s - at[hi - 1]) / (at[hi] - at[hi - 1]);
    return values[hi - 1] + t * (values[hi] - values[hi - 1]);
}

// Unmeasured slots take the corrections interpolated between their measured neighbours.
void interpolate_unmeasured(const MotionAnalysis& analysis, const std::vector<int>& measured,
                            std::vector<Correction>& corrections) {
    // The corrections read here are already clamped to max_shift. An interpolated value lies
    // between two of them, so it stays within that limit and within the crop computed from the
    // measured slots.
    std::vector<double> xs, ys;
    for (int position : measured) xs.push_back(corrections[position].dx), ys.push_back(corrections[position].dy);
    for (int position : analysis.unmeasured)
        corrections[position] = {interpolate(measured, xs, position), interpolate(measured, ys, position), 0.0, 1.0};
}

// Positions whose confidence is at least the trust threshold.
std::vector<int> trusted_positions(const AnchorAnalysis& analysis) {
    std::vector<double> conf;
    for (const auto& [position, pose] : analysis.poses) conf.push_back(analysis.confidence.at(position));
    if (conf.empty()) return {};
    // The threshold follows the run's own median, so a scene that matches poorly throughout is not
    // thrown away as a whole. The fixed 0.03 stops it from sinking to nothing when most matches
    // are meaningless.
    const double threshold = std::max(0.03, ANCHOR_FRAME_MIN * median(conf));
    std::vector<int> good;
    // The result keeps the order in which the poses are walked; interpolate needs it ascending.
    for (const auto& [position, pose] : analysis.poses)
        if (analysis.confidence.at(position) >= threshold) good.push_back(position);
    return good;
}

// The four pose values of the trusted positions, each as its own sequence.
std::array<std::vector<double>, 4> pose_values(const AnchorAnalysis& analysis, const std::vector<int>& good) {
    // The order dx, dy, angle, scale is shared with pose_path and _derive_anchor_stabilization,
    // which index the lists by number.
    std::array<std::vector<double>, 4> values;
    for (int position : good) {
        const Pose& p = analysis.poses.at(position);
        values[0].push_back(p.dx), values[1].push_back(p.dy), values[2].push_back(p.angle), values[3].push_back(p.scale);
    }
    return values;
}

// The pose path over all slots, interpolated between trusted positions, value by value.
std::vector<Pose> pose_path(const std::array<std::vector<double>, 4>& values, const std::vector<int>& good, int n) {
    std::vector<Pose> path(static_cast<std::size_t>(n));
    for (int s = 0; s < n; ++s)
        path[s] = {interpolate(good, values[0], s), interpolate(good, values[1], s), interpolate(good, values[2], s),
                   interpolate(good, values[3], s)};
    return path;
}

// Carries a frame at pose `p` to the target pose; translation measured in frame heights so rotation mixes axes right.
Correction to_target(const Pose& p, const Pose& target, double aspect, double max_shift) {
    // The correction turns and scales about the frame centre by the difference between the poses,
    // and that also moves the frame's own offset. The shift is therefore the target offset minus
    // the turned and scaled offset; without rotation or scale it is just target minus pose. With
    // aspect 1.5, dx = 0.02 of the width becomes 0.03 frame heights for the rotation and is
    // divided back afterwards.
    const double ds = target.scale / p.scale, da = target.angle - p.angle;
    const double x = p.dx * aspect, y = p.dy;
    const double dx = (target.dx * aspect - ds * (std::cos(da) * x - std::sin(da) * y)) / aspect;
    const double dy = target.dy - ds * (std::sin(da) * x + std::cos(da) * y);
    // max_shift limits the translation alone; angle and scale were already limited when the pose
    // was fitted.
    return {std::clamp(dx, -max_shift, max_shift), std::clamp(dy, -max_shift, max_shift), da, ds};
}

// ---- Applying a correction -----------------------------------------------------------------------------------

using v4f = float __attribute__((vector_size(16)));

constexpr int kFractions = 1024;  // sub-pixel steps of the precomputed cubic weights
constexpr int kPad = 2;           // replicated pixels on either side of a cached row: taps reach two beyond

// Catmull-Rom (Keys a = -0.5) weights of the taps at -1, 0, +1, +2 for the fraction q / kFractions.
const std::array<v4f, kFractions + 1>& cubic_weights() {
    static const auto table = [] {
        std::array<v4f, kFractions + 1> t{};
        // The table includes q = kFractions because weight_index rounds up to it for fractions
        // close to 1. Its weights there are 0, 0, 1, 0, the pixel to the right. At one half they
        // are -0.0625, 0.5625, 0.5625, -0.0625, and each set sums to 1, so flat areas keep their
        // brightness.
        for (int q = 0; q <= kFractions; ++q) {
            const double f = static_cast<double>(q) / kFractions;
            t[q] = v4f{static_cast<float>(((-0.5 * f + 1.0) * f - 0.5) * f),
                       static_cast<float>((1.5 * f - 2.5) * f * f + 1.0),
                       static_cast<float>(((-1.5 * f + 2.0) * f + 0.5) * f), static_cast<float>((0.5 * f - 0.5) * f * f)};
        }
        return t;
    }();
    return table;
}

// The warp runs on every frame of a stabilised build; its AVX2 build folds the unaligned tap loads into the
// arithmetic (about twice as fast).

// One RGB row as float RGBx, widened by kPad replicated pixels on either side.
TIMELAPSE_VECTOR_CLONES void expand_row(const std::uint8_t* in, int w, float* out) {
    const auto put = [](const std::uint8_t* p, float* o) { o[0] = p[0], o[1] = p[1], o[2] = p[2], o[3] = 0.0f; };
    for (int x = 0; x < kPad; ++x) put(in, out + 4 * x);
    // From here `out` points at pixel 0, with the left padding at negative offsets. RowCache::row
    // returns the same address, which lets warp_row use columns -2 and -1 without a test.
    out += 4 * kPad;
    for (int x = 0; x < w; ++x) put(in + 3 * x, out + 4 * x);
    for (int x = w; x < w + kPad; ++x) put(in + 3 * (w - 1), out + 4 * x);
}

// Source rows as float RGBx with replicated borders, each converted once while the output rows sweep down.
// Clamped taps make samples near the border repeat it instead of fading to black.
class RowCache {
public:
    // Row r lives in slot r % capacity, so rows needed at the same time must span fewer than
    // `capacity` rows or they overwrite each other. The tag -1 marks an empty slot. The image is
    // held by reference and must outlive the cache.
    RowCache(const Image& src, int capacity)
        : src_(src), capacity_(capacity), stride_(4 * (static_cast<std::size_t>(src.width) + 2 * kPad)),
          data_(static_cast<std::size_t>(capacity) * stride_), tags_(static_cast<std::size_t>(capacity), -1) {}

    // Row r (clamped to the image), pointing at its pixel 0.
    const float* row(int r) {
        // Rows outside the image resolve to the nearest border row and share its slot, so row(-2),
        // row(-1) and row(0) return the same pointer.
        r = std::clamp(r, 0, src_.height - 1);
        float* slot = &data_[static_cast<std::size_t>(r % capacity_) * stride_];
        if (tags_[r % capacity_] != r) expand_row(src_.row(r), src_.width, slot), tags_[r % capacity_] = r;
        return slot + 4 * kPad;
    }

private:
    const Image& src_;
    int capacity_;
    std::size_t stride_;
    std::vector<float> data_;
    std::vector<int> tags_;
};

inline v4f load4(const float* p) {
    // Tap addresses step by pixels from an arbitrary column of a plain vector, so 16-byte
    // alignment cannot be assumed; the copy allows any address.
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Weighs four neighbouring pixels, one RGBx vector each, so the three colours are interpolated at
// once.
inline v4f horizontal(const float* p, v4f wx) {
    return load4(p) * wx[0] + load4(p + 4) * wx[1] + load4(p + 8) * wx[2] + load4(p + 12) * wx[3];
}

using v4i = std::int32_t __attribute__((vector_size(16)));

// Rounds and clips the RGB lanes to 8 bits.
inline void store_rgb(v4f v, std::uint8_t* dst) {
    // Adding 0.5 before the truncating conversion rounds to nearest: 99.6 becomes 100.1 and is
    // stored as 100. The clipping has to come before the conversion, because cubic weights
    // overshoot at hard edges and a value such as -3 or 260 would wrap around in 8 bits.
    v += 0.5f;
    v = v < 0.0f ? 0.0f : v;
    v = v > 255.0f ? 255.0f : v;
    const v4i bytes = __builtin_convertvector(v, v4i);
    dst[0] = static_cast<std::uint8_t>(bytes[0]);
    dst[1] = static_cast<std::uint8_t>(bytes[1]);
    dst[2] = static_cast<std::uint8_t>(bytes[2]);
}

// Fixed-point positions with 32 fractional bits step along a row without drift.
constexpr int kFixedBits = 32;

std::int64_t to_fixed(double v) { return std::llround(std::ldexp(v, kFixedBits)); }

// Index of the cubic weights for the fraction of a fixed-point position, rounded to the nearest step.
inline int weight_index(std::int64_t position) {
    // The shift of 22 keeps the top ten fractional bits, and adding half a step first rounds them.
    // A fraction of 0.25 gives 256, and one just below 1 gives 1024, the extra last entry of the
    // table. The assertion ties the ten bits to the table size.
    constexpr int shift = kFixedBits - 10;
    static_assert(kFractions == 1 << 10);
    return static_cast<int>(((position & 0xFFFFFFFFLL) + (1LL << (shift - 1))) >> shift);
}

// Source positions along one output row, shifted by +0.5 so that truncation gives the tap right of the sample
// (pixel centres at +0.5 in both spaces); inside the source the shifted position lies in [0.5, side + 0.5).
struct RowTrace {
    // x0 and y0 already include the shift of 0.5. The i + 0.5 in the accessors is a separate
    // matter, the centre of output pixel i.
    double x0, y0, step_x, step_y;
    double x(int i) const { return x0 + step_x * (i + 0.5); }
    double y(int i) const { return y0 + step_y * (i + 0.5); }
};

// Fills one output row by stepping along its straight line through the source and weighing 4 x 4
// pixels at each point. Pixels whose source point falls outside the image are skipped, so `dst`
// keeps what it held there.
TIMELAPSE_VECTOR_CLONES void warp_row(RowCache& cache, const RowTrace& trace, std::uint8_t* dst, int w, int h) {
    const auto& weights = cubic_weights();
    // Rows any inside sample of this output row can reach, from the two ends of its straight trace.
    const double top = std::min(trace.y(0), trace.y(w - 1)), bottom = std::max(trace.y(0), trace.y(w - 1));
    // One row of slack on either side covers the fixed-point trace rounding differently from this estimate.
    const int lowest = std::max(-kPad, static_cast<int>(std::floor(top)) - 3);
    // Taps run from two rows above the truncated position to one below it, plus one row of slack.
    // A position inside truncates to at most h, so no tap lies beyond h + 1.
    const int highest = std::min(h + 1, static_cast<int>(std::floor(bottom)) + 2);
    // The trace passes entirely above or below the image, so no pixel of this row has a source.
    if (lowest > highest) return;
    std::vector<const float*> rows;
    // All pointers are held together for the whole output row, so the cache must have room for the
    // full span; apply_stabilization sizes it from the vertical slope of the map.
    for (int r = lowest; r <= highest; ++r) rows.push_back(cache.row(r));
    const std::int64_t low = to_fixed(0.5), right = to_fixed(w + 0.5), bottom_edge = to_fixed(h + 0.5);
    const std::int64_t step_x = to_fixed(trace.step_x), step_y = to_fixed(trace.step_y);
    std::int64_t px = to_fixed(trace.x(0)), py = to_fixed(trace.y(0));
    // Both positions advance by integer addition. A rounded step is off by at most 2^-33 pixel, so
    // even after 4000 pixels the error stays below a millionth of a pixel.
    for (int x = 0; x < w; ++x, px += step_x, py += step_y) {
        if (px < low || px >= right || py < low || py >= bottom_edge) continue;
        const v4f wx = weights[weight_index(px)], wy = weights[weight_index(py)];
        // A shifted position of 10.75 is the source point 10.25, between the centres of rows 9 and
        // 10. Truncation gives 10, the taps are rows 8 to 11, and the fraction 0.75 is the
        // distance from the centre of row 9. Subtracting `lowest` turns the first tap into an
        // index of `rows`.
        const float* const* r = &rows[static_cast<std::size_t>((py >> kFixedBits) - 2 - lowest)];
        // Four floats make a pixel. The first column can be as low as -2 and the last tap as high
        // as w + 1, which is exactly the padding of a cached row.
        const std::ptrdiff_t column = 4 * ((px >> kFixedBits) - 2);
        store_rgb(horizontal(r[0] + column, wx) * wy[0] + horizontal(r[1] + column, wx) * wy[1] +
                      horizontal(r[2] + column, wx) * wy[2] + horizontal(r[3] + column, wx) * wy[3],
                  dst + 3 * x);
    }
}

// Rounded up so that the border covers the whole shift: 0.01 of 1920 is 19.2 and gives 20 pixels.
// A crop of 0 gives 0, which apply_stabilization tests for.
int margin(double crop, int side) { return static_cast<int>(std::ceil(crop * side)); }

}  // namespace

// ---- Whole-frame motion ----------------------------------------------------------------------------------------

std::optional<AnalysisImage> _load_gray(const std::filesystem::path& path, int width) {
    // A photo that cannot be read or decoded yields no image instead of an error, so one bad file
    // costs its own measurement and not the whole run.
    try {
        const Bytes jpeg = read_file(path);
        // The orientation is applied before the width is tested, since a quarter turn swaps the
        // sides. Photos narrower than the requested width are kept at their size, not enlarged.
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

// A Gaussian over the distance from frequency zero, with weight 1 at index (0, 0). Indices past
// the middle count as negative frequencies, so the matrix multiplies an unshifted FFTW spectrum
// element by element.
Matrix _lowpass_filter(int h, int w) {
    Matrix g{h, w, std::vector<double>(static_cast<std::size_t>(h) * w)};
    const double denominator = 2.0 * LOWPASS_SIGMA * LOWPASS_SIGMA;
    for (int u = 0; u < h; ++u) {
        const double fu = signed_frequency(u, h);
        for (int v = 0; v < w; ++v) {
            const double fv = signed_frequency(v, w);
            g.values[static_cast<std::size_t>(u) * w + v] = std::exp(-(fu * fu + fv * fv) / denominator);
        }
    }
    return g;
}

double _parabolic(double minus, double center, double plus) {
    // Offset of the vertex of the parabola through three equally spaced values, in steps from the
    // middle one. For 1, 4, 3 the curvature d is -4 and the result 0.5 * (1 - 3) / -4 = 0.25,
    // towards the larger neighbour. Values on a straight line have no vertex and give 0; the clamp
    // keeps the result nearer to the middle sample than to its neighbours.
    const double d = minus - 2.0 * center + plus;
    if (std::abs(d) < 1e-12) return 0.0;
    return std::clamp(0.5 * (minus - plus) / d, -0.5, 0.5);
}

Matrix _upsampled_corr(const Spectrum<float>& cross, const std::vector<double>& ys, const std::vector<double>& xs) {
    return upsampled_corr(cross, ys, xs);
}

Matrix _upsampled_corr(const Spectrum<double>& cross, const std::vector<double>& ys, const std::vector<double>& xs) {
    return upsampled_corr(cross, ys, xs);
}

Peak _cross_peak(const Spectrum<float>& cross, double scale) { return cross_peak(cross, scale); }

Peak _cross_peak(const Spectrum<double>& cross, double scale) { return cross_peak(cross, scale); }

// Phase correlation: each frequency of the cross spectrum is reduced to its phase and then
// weighted by the low-pass. Strong and weak frequencies so have equal say, which makes the peak
// sharp and insensitive to exposure changes between frames.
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
        // The low-pass is squared because power goes with the square of the amplitude;
        // has_structure needs the power of the filtered frame.
        const double weight = g[i] * g[i];
        power_a += weight * std::norm(p);
        power_b += weight * std::norm(q);
        const float re = p.real() * q.real() + p.imag() * q.imag();
        const float im = p.imag() * q.real() - p.real() * q.imag();
        // The floor turns a frequency that is zero in either frame into a contribution of zero
        // instead of a division by zero.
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

std::optional<MotionAnalysis> measure_motion(const Sources& sources, std::optional<int> workers,
                                             const ProgressCallback& progress, const CancelCheck& cancel_check) {
    MotionAnalysis analysis{static_cast<int>(sources.size()), present_positions(sources), {}, {}};
    if (analysis.valid.size() < 2) return std::nullopt;
    const std::vector<int>& valid = analysis.valid;
    using Result = std::optional<PairMotion>;
    // The arguments index `valid`, not the slots, so missing photos are skipped and the photos
    // around them become neighbours.
    const auto measure = [&](std::size_t from, std::size_t to) { return pair_motion(*sources[valid[from]], *sources[valid[to]]); };
    std::vector<Result> pairs(valid.size() - 1);
    if (!collect<Result>(
            workers, pairs.size(), [&](std::size_t i) { return measure(i, i + 1); },
            [&](std::size_t i, Result pair) { pairs[i] = pair; }, cancel_check, progress, "analyzing motion"))
        return std::nullopt;

    // Doubt is judged against the whole run, so this has to wait until the first pass has
    // delivered every pair.
    const TypicalPair typical = typical_pair(pairs);
    const std::vector<bool> doubtful = doubtful_frames(pairs, typical);
    // Each measured frame follows the previous measured one; over doubtful frames between them the two are
    // compared directly.
    std::vector<std::pair<std::size_t, std::size_t>> bridges;
    std::optional<std::size_t> previous;
    // With five valid frames and frame 2 doubtful, frame 1 takes pair 0, frame 2 becomes
    // unmeasured, frame 3 is queued for a direct comparison with frame 1, and frame 4 takes pair
    // 3. A frame that is not doubtful but whose pair is weak gets no shift, and camera_path then
    // treats it as not having moved.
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
    // The second pass needs the finished list of bridges. It reports no progress, since the first
    // pass has already counted up to its total.
    if (!collect<Result>(
            workers, bridges.size(), [&](std::size_t i) { return measure(bridges[i].first, bridges[i].second); },
            [&](std::size_t i, Result pair) {
                // A bridge must pass the same test as a neighbouring pair. If it fails, the frame
                // stays measured but without a shift.
                if (!weak(pair, typical)) analysis.shifts[valid[bridges[i].second]] = {pair->dx, pair->dy};
            },
            cancel_check, {}, ""))
        return std::nullopt;
    return analysis;
}

// ---- Anchor motion ---------------------------------------------------------------------------------------------

OrientationField _orient_field(const AnalysisImage& gray) {
    const int h = gray.height, w = gray.width;
    const std::size_t n = gray.values.size();
    if (n == 0) return {w, h, {}};
    std::vector<float> logs(n), magnitude(n), gx(static_cast<std::size_t>(w)), gy(gx.size());
    // The logarithm turns a change of exposure, a factor on the brightness, into a nearly constant
    // offset that the gradients drop. Adding 1 keeps black pixels finite.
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
    // The weakest fifth of the gradients is mostly noise, whose direction means nothing. The lower
    // bound of 1e-6 takes over in flat images, where the percentile itself can be 0.
    const double floor = std::max(1e-6, percentile20(std::move(magnitude)));
    OrientationField field{w, h, std::vector<std::complex<float>>(n)};
    row_pass([&](std::size_t i, float dx, float dy, float m) {
        // Pixels at or below the floor keep the value 0 and so carry no orientation; written this
        // way the test also drops a magnitude that is not a number.
        if (!(m > floor)) return;
        const float ux = dx / m, uy = dy / m;
        // Squaring the unit gradient as a complex number doubles its angle, so opposite directions
        // coincide: (1, 0) and (-1, 0) both give (1, 0). An edge therefore still matches when its
        // bright and dark sides trade places, as between day and night.
        field.values[i] = {ux * ux - uy * uy, 2.0f * ux * uy};
    });
    return field;
}

// Unlike _phase_peak this does not whiten: the orientations already have unit length, and strong
// frequencies may dominate. The peak is normalised by the energy of both regions instead, so
// identical regions score 1 and other pairs at most that.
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
        const double re = p.real() * q.real() + p.imag() * q.imag();
        const double im = p.imag() * q.real() - p.real() * q.imag();
        cross.values[i] = {re * g[i], im * g[i]};
        // The energies are weighted by g once, as the cross spectrum is; with another power of g
        // the score would no longer be bounded by 1.
        energy_a += g[i] * std::norm(p);
        energy_b += g[i] * std::norm(q);
    }
    const double energy = std::sqrt(energy_a * energy_b);
    if (energy < 1e-9) return std::nullopt;
    // The factor h * w cancels the scaling inside cross_peak, leaving the correlation sum over the
    // energy.
    return _cross_peak(cross, static_cast<double>(h) * w / energy);
}

std::vector<SearchBox> _anchor_boxes(std::pair<int, int> shape, const std::vector<AnchorRegion>& regions) {
    const auto [h, w] = shape;
    // Edges are clipped to the frame while still real numbers: regions come from users and stored settings.
    const auto clipped = [](double edge, int side) { return static_cast<int>(std::clamp(edge, 0.0, static_cast<double>(side))); };
    std::vector<SearchBox> boxes;
    for (const AnchorRegion& r : regions) {
        // The region is widened by ANCHOR_SEARCH on each side to leave room for the anchor to move
        // within its window. Rounding outwards keeps partly covered pixels.
        const double edges[4] = {std::floor((r.x - ANCHOR_SEARCH) * w), std::ceil((r.x + r.w + ANCHOR_SEARCH) * w),
                                 std::floor((r.y - ANCHOR_SEARCH) * h), std::ceil((r.y + r.h + ANCHOR_SEARCH) * h)};
        // Clamping lets a value that is not a number through, and converting it to int is
        // undefined, so such a region is dropped first.
        if (std::any_of(std::begin(edges), std::end(edges), [](double e) { return std::isnan(e); })) continue;
        const SearchBox box{clipped(edges[0], w), clipped(edges[1], w), clipped(edges[2], h), clipped(edges[3], h)};
        // Regions clipped to less than 24 pixels on a side hold too little to match. The limit
        // also keeps every accepted box above the minimum of 16 in _orient_peak.
        if (box.x1 - box.x0 >= 24 && box.y1 - box.y0 >= 24) boxes.push_back(box);
    }
    return boxes;
}

std::vector<RegionMatch> _weigh_matches(std::vector<RegionMatch> matches) {
    double best = 0;
    for (const RegionMatch& m : matches) best = std::max(best, m.weight);
    std::vector<RegionMatch> kept;
    for (RegionMatch m : matches) {
        // Weights fall off relative to the best region: one at ANCHOR_REGION_MIN of the best or
        // below drops out, one halfway between that and the best is halved, and the best is
        // unchanged. The ramp avoids a sudden jump in the pose when a region drifts across the
        // limit. At least one weight must be positive.
        const double ramp = std::clamp((m.weight / best - ANCHOR_REGION_MIN) / (1.0 - ANCHOR_REGION_MIN), 0.0, 1.0);
        m.weight *= ramp;
        if (m.weight > 0) kept.push_back(m);
    }
    return kept;
}

// Weighted least-squares fit of one shift, rotation and scale that carries the box centres to
// where they were found. It needs a positive total weight, which the region kept in full by
// _weigh_matches provides.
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
    // Rotation and scale need at least two regions that lie far enough apart, since over a short
    // distance small matching errors would turn into large angles. Otherwise the fit is a pure
    // shift, the weighted mean of the matches.
    if (kept.size() >= 2 && var > 0 && std::sqrt(var / total) >= ANCHOR_MIN_SPREAD * w) {
        // Two equally weighted centres 200 pixels apart that move by -2 and +2 vertically give dot
        // = 20000 and crs = 400, an angle of about 0.02 radians. The length of (dot, crs) over var
        // is the scale, here 1.0002.
        angle = std::clamp(std::atan2(crs, dot), -ANCHOR_MAX_ROTATION, ANCHOR_MAX_ROTATION);
        scale = std::clamp(std::sqrt(dot * dot + crs * crs) / var, 1.0 - ANCHOR_MAX_SCALE, 1.0 + ANCHOR_MAX_SCALE);
    }
    const double ox = w / 2.0 - pcx, oy = h / 2.0 - pcy, c = std::cos(angle), s = std::sin(angle);
    // The shift is restated as the movement of the frame centre, because to_target and
    // _stabilization_map rotate about the centre. A single region moved by (3, -2) gives exactly
    // that shift wherever it lies.
    return {scale * (c * ox - s * oy) + qcx - w / 2.0, scale * (s * ox + c * oy) + qcy - h / 2.0, angle, scale};
}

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
    // The reference is the origin of the other poses, so it gets the identity and full confidence
    // without being matched.
    analysis.poses[analysis.reference] = Pose{};
    analysis.confidence[analysis.reference] = 1.0;
    analysis.aspect = static_cast<double>(ref.width) / ref.height;
    std::vector<int> others;
    for (int position : analysis.valid)
        if (position != analysis.reference) others.push_back(position);

    using Result = std::optional<FrameMatch>;
    const bool finished = collect<Result>(
        workers, others.size(), [&](std::size_t i) { return frame_offset(*sources[others[i]], ref); },
        [&](std::size_t i, Result match) {
            // A frame that does not match gets no entry at all; pose_path later interpolates its
            // slot from trusted neighbours.
            if (!match) return;
            analysis.poses[others[i]] = match->pose;
            analysis.confidence[others[i]] = match->confidence;
        },
        cancel_check, progress, "matching anchors");
    if (!finished) return std::nullopt;
    return analysis;
}

// ---- Corrections -----------------------------------------------------------------------------------------------

double Stabilization::crop_percent() const { return 200.0 * std::max(crop_x, crop_y); }

// A correction is the target position minus the measured one, limited to max_shift. Any mode other
// than "lock" smooths the path.
Stabilization derive_stabilization(const MotionAnalysis& analysis, const std::string& mode, int window,
                                   double max_shift) {
    const std::vector<Point> path = camera_path(analysis);
    const std::vector<int> measured = measured_positions(analysis);
    const std::vector<Point> targets =
        mode == "lock" ? lock_targets(measured, path) : smooth_targets(measured, path, window);
    Stabilization result;
    result.corrections.resize(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        result.corrections[i].dx = std::clamp(targets[i].x - path[i].x, -max_shift, max_shift);
        result.corrections[i].dy = std::clamp(targets[i].y - path[i].y, -max_shift, max_shift);
    }
    // Comes after the clamping, so the interpolation starts from corrections that are really
    // applied.
    if (measured != analysis.valid) interpolate_unmeasured(analysis, measured, result.corrections);
    // The crop is the largest correction of the run per axis, so one frame size covers the empty
    // border of every measured frame. Interpolated slots lie between measured ones and cannot need
    // more.
    for (int position : measured) {
        result.crop_x = std::max(result.crop_x, std::abs(result.corrections[position].dx));
        result.crop_y = std::max(result.crop_y, std::abs(result.corrections[position].dy));
    }
    return result;
}

// Takes the mode and window so that both kinds of analysis are called alike, but ignores them:
// anchors always hold the median pose.
Stabilization derive_stabilization(const AnchorAnalysis& analysis, const std::string&, int, double max_shift) {
    return _derive_anchor_stabilization(analysis, max_shift);
}

Stabilization _derive_anchor_stabilization(const AnchorAnalysis& analysis, double max_shift) {
    Stabilization result;
    result.reference = analysis.reference;
    result.corrections.resize(static_cast<std::size_t>(analysis.n));
    const std::vector<int> good = trusted_positions(analysis);
    // With fewer than two trusted poses there is nothing to interpolate or compare, so the
    // corrections stay at their defaults and no crop is asked for.
    if (good.size() < 2) return result;
    const auto values = pose_values(analysis, good);
    const Pose target{median(values[0]), median(values[1]), median(values[2]), median(values[3])};
    const std::vector<Pose> path = pose_path(values, good, analysis.n);
    const double aspect = analysis.aspect;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const Correction c = to_target(path[i], target, aspect, max_shift);
        result.corrections[i] = c;
        // Besides the shift, scaling and turning expose borders. `diag` is the change of an axis
        // along itself, taken for the scale and for its inverse, and half of it falls on each
        // side. `swing` is what the other axis adds, converted by the aspect. An angle of 0.02 at
        // scale 1 and aspect 1.5 needs about 0.0068 of the width and 0.0151 of the height.
        const double diag = std::max(std::abs(c.scale * std::cos(c.angle) - 1.0), std::abs(std::cos(c.angle) / c.scale - 1.0));
        const double swing = std::abs(std::sin(c.angle)) * std::max(c.scale, 1.0 / c.scale);
        result.crop_x = std::max(result.crop_x, std::abs(c.dx) + diag / 2.0 + swing / (2.0 * aspect));
        result.crop_y = std::max(result.crop_y, std::abs(c.dy) + diag / 2.0 + swing * aspect / 2.0);
    }
    return result;
}

std::optional<Stabilization> compute_stabilization(const Sources& sources, const std::string& mode, int window,
                                                   double max_shift,
                                                   const std::optional<std::vector<AnchorRegion>>& anchors,
                                                   std::optional<int> workers, const ProgressCallback& progress,
                                                   const CancelCheck& cancel_check) {
    // No result means a cancelled run or nothing measurable, whereas a missing anchor region is a
    // wrong request and throws.
    if (mode == "anchor") {
        if (!anchors || anchors->empty()) throw Error("Anchor stabilization needs at least one anchor region.");
        const auto analysis = measure_anchor_motion(sources, *anchors, workers, progress, cancel_check);
        if (!analysis) return std::nullopt;
        return derive_stabilization(*analysis, mode, window, max_shift);
    }
    const auto analysis = measure_motion(sources, workers, progress, cancel_check);
    if (!analysis) return std::nullopt;
    return derive_stabilization(*analysis, mode, window, max_shift);
}

// ---- Applying a correction -------------------------------------------------------------------------------------

AffineMap _stabilization_map(int width, int height, const Correction& correction, double crop_x, double crop_y) {
    // One zoom for both axes, from the more cropped one: the other axis loses a little more than its own crop
    // asks, and the picture keeps its proportions.
    const int mx = margin(crop_x, width), my = margin(crop_y, height);
    // With a width of 1920 and 20 pixels cut on each side the factor is 1880 / 1920, about 0.98.
    // The smaller of the two factors satisfies both axes.
    const double zoom = std::min(static_cast<double>(width - 2 * mx) / width, static_cast<double>(height - 2 * my) / height);
    // The map runs from output to source pixels, so it inverts the correction: the scale is
    // divided out, the rotation is transposed and the shift is subtracted.
    const double k = 1.0 / correction.scale, c = std::cos(correction.angle), s = std::sin(correction.angle);
    // The kept middle, zoom x the frame, starts at (1 - zoom) / 2 of each side.
    const double ox = -zoom * width / 2.0 - correction.dx * width, oy = -zoom * height / 2.0 - correction.dy * height;
    // The halves of width and height bring the result back from centre-based to pixel coordinates.
    // With no correction the centre of the output maps to the centre of the source at any zoom.
    return {k * c * zoom, k * s * zoom, k * (c * ox + s * oy) + width / 2.0,
            -k * s * zoom, k * c * zoom, k * (-s * ox + c * oy) + height / 2.0};
}

Frame apply_stabilization(const Frame& frame, const Correction& correction, double crop_x, double crop_y) {
    const int w = frame->width, h = frame->height;
    // A shift below a twentieth of a pixel would only soften the picture, so the frame itself is
    // returned. Both margins must be 0 as well: when the run is cropped, an unmoved frame still
    // has to be zoomed like the others.
    const bool still = std::abs(correction.dx * w) < 0.05 && std::abs(correction.dy * h) < 0.05 &&
                       margin(crop_x, w) == 0 && margin(crop_y, h) == 0 && std::abs(correction.angle) < 1e-6 &&
                       std::abs(correction.scale - 1.0) < 1e-6;
    if (still || w == 0 || h == 0) return frame;
    const AffineMap m = _stabilization_map(w, h, correction, crop_x, crop_y);
    // One output row spans |c4| * w source rows, plus the four taps and the slack at both ends.
    RowCache cache(*frame, static_cast<int>(std::ceil(std::abs(m.c4) * w)) + 10);
    Image out(w, h);
    for (int y = 0; y < h; ++y) {
        // The terms that depend on y are constant along a row and go into the start. The added 0.5
        // is the shift RowTrace expects, and c1 and c4 are the source steps per output pixel.
        const RowTrace trace{m.c2 * (y + 0.5) + m.c3 + 0.5, m.c5 * (y + 0.5) + m.c6 + 0.5, m.c1, m.c4};
        warp_row(cache, trace, out.row(y), w, h);
    }
    return freeze(std::move(out));
}

}  // namespace timelapse
