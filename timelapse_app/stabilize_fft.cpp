// SPDX-License-Identifier: GPL-3.0-or-later
// Fourier transforms through FFTW, the low-pass, and the correlation peak with its sub-pixel refinement.
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <numbers>
#include <stdexcept>
#include <tuple>

#include "stabilize_detail.h"

namespace timelapse::detail {
namespace {

// Finds the shift between two images from their weighted cross spectrum in two stages. An inverse
// FFT locates the best whole-pixel shift, then a direct matrix transform samples the correlation
// on a finer grid around it, and a parabola refines the result between grid steps. FFT buffers
// take their plans from a process-wide cache, which holds a lock while looking up or creating a
// plan but not while one runs. The Hann windows and Gaussian low-pass weights used to prepare such
// spectra are built here too.
constexpr double TWO_PI = 2.0 * std::numbers::pi;

// Maps a precision to its FFTW function family so the code below is written once. The primary
// template has no body, so any type but float and double fails to compile.
template <class T>
struct Fftw;

template <>
struct Fftw<float> {
    using Plan = fftwf_plan;
    static void* allocate(std::size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void* data) { fftwf_free(data); }
    static Plan plan(int h, int w, int sign, void* data) {
        auto* d = static_cast<fftwf_complex*>(data);
        // Passing d as both input and output makes this an in-place plan, and FFTW_ESTIMATE plans
        // without touching the array's contents.
        return fftwf_plan_dft_2d(h, w, d, d, sign, FFTW_ESTIMATE);
    }
    static void execute(Plan plan, void* data) {
        auto* d = static_cast<fftwf_complex*>(data);
        // The array must match the planned one in size, in-place layout and alignment; memory from
        // fftwf_malloc satisfies the alignment.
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

// FFTW's planner is not thread-safe; executing an existing plan on new arrays is.
std::mutex& planner_mutex() {
    // Not part of a template, so the float and double caches share this one lock.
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
    ~PlanCache() {
        for (const auto& [key, plan] : _plans)
            if (plan) Fftw<T>::destroy(plan);
    }

    typename Fftw<T>::Plan get(int h, int w, int sign) {
        std::lock_guard lock(planner_mutex());
        // A plan that FFTW refuses stays in the map as null, so later requests for that size throw
        // without planning again.
        auto [it, inserted] = _plans.try_emplace({h, w, sign}, nullptr);
        if (inserted) {
            // The planner only needs a suitably aligned array to look at; the scratch is freed at
            // once and the plan later runs on other buffers.
            FftBuffer<T> scratch(h, w);
            it->second = Fftw<T>::plan(h, w, sign, scratch.data());
        }
        if (!it->second) throw std::runtime_error("cannot plan a Fourier transform");
        return it->second;
    }

private:
    std::map<std::tuple<int, int, int>, typename Fftw<T>::Plan> _plans;
};

template <class T>
typename Fftw<T>::Plan cached_plan(int h, int w, int sign) {
    static PlanCache<T> cache;
    return cache.get(h, w, sign);
}

// Signed frequency of index k of an n-point transform, in cycles per sample.
double signed_frequency(int k, int n) { return (k < (n + 1) / 2 ? k : k - n) / static_cast<double>(n); }

// Symmetric window that reaches zero at both ends: n = 5 gives 0, 0.5, 1, 0.5, 0.
std::vector<double> hann(int n) {
    std::vector<double> window(static_cast<std::size_t>(n), 1.0);
    // A single sample would divide by n - 1 = 0, so it keeps the weight 1.
    if (n < 2) return window;
    for (int k = 0; k < n; ++k) window[k] = 0.5 - 0.5 * std::cos(TWO_PI * k / (n - 1));
    return window;
}

// e^(2 pi i f_k t) for every frequency index k of an n-point transform (rows) and every position t (columns).
void frequency_kernel(int n, const std::vector<double>& positions, std::vector<double>& re, std::vector<double>& im) {
    const std::size_t m = positions.size();
    re.assign(static_cast<std::size_t>(n) * m, 0.0);
    im.assign(re.size(), 0.0);
    for (int k = 0; k < n; ++k) {
        // The sign matters between pixels: k and k - n give the same phase only at whole
        // positions. For n = 4 the frequencies are 0, 0.25, -0.5, -0.25.
        const double f = signed_frequency(k, n);
        for (std::size_t l = 0; l < m; ++l) {
            const double phase = TWO_PI * positions[l] * f;
            re[k * m + l] = std::cos(phase);
            im[k * m + l] = std::sin(phase);
        }
    }
}

// Evaluates the inverse transform at arbitrary, also fractional, positions. Because the kernel
// separates into x and y, two matrix products suffice, and only the requested points are computed
// instead of a huge zero-padded transform.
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
    const double norm = 1.0 / (static_cast<double>(h) * w);
    for (std::size_t j = 0; j < ny; ++j) {
        double* row = &out.values[j * nx];
        for (int u = 0; u < h; ++u) {
            const double er = ky_re[u * ny + j], ei = ky_im[u * ny + j];
            // Only the real part is summed, the same part the whole-pixel search reads.
            for (std::size_t l = 0; l < nx; ++l) row[l] += er * t_re[u * nx + l] - ei * t_im[u * nx + l];
        }
        for (std::size_t l = 0; l < nx; ++l) row[l] *= norm;
    }
    return out;
}

// Refined offset of the maximum along one axis of the 17 x 17 grid.
double grid_offset(const std::vector<double>& steps, int index, double minus, double center, double plus) {
    const int last = static_cast<int>(steps.size()) - 1;
    // On the rim of the grid one neighbour is missing, so no parabola can be fitted and the plain
    // step is returned.
    if (index <= 0 || index >= last) return steps[index];
    return steps[index] + _parabolic(minus, center, plus) / UPSAMPLE;
}

template <class T>
Peak cross_peak(const Spectrum<T>& cross, double scale) {
    const int h = cross.height, w = cross.width;
    FftBuffer<T> buffer(h, w);
    // The transform overwrites its buffer, and the untouched cross spectrum is needed again for
    // the fine grid.
    std::copy(cross.values.begin(), cross.values.end(), buffer.data());
    buffer.transform(Direction::backward);
    // FFTW's backward transform is unscaled, hence the division by h x w.
    const T norm = T(1) / (T(h) * T(w));
    std::size_t best = 0;
    T best_value = buffer.data()[0].real() * norm;
    for (std::size_t i = 1; i < buffer.size(); ++i) {
        const T value = buffer.data()[i].real() * norm;
        if (value > best_value) best_value = value, best = i;
    }
    const int py = static_cast<int>(best / w), px = static_cast<int>(best % w);
    // Indices past the middle stand for negative shifts: with h = 8, row 6 becomes -2 while row 4
    // stays 4.
    const int sy = py > h / 2.0 ? py - h : py;
    const int sx = px > w / 2.0 ? px - w : px;
    std::vector<double> steps, ys, xs;
    // The grid covers half a pixel to either side of the whole-pixel peak, both ends included.
    for (int k = -UPSAMPLE / 2; k <= UPSAMPLE / 2; ++k) {
        steps.push_back(static_cast<double>(k) / UPSAMPLE);
        ys.push_back(sy + steps.back());
        xs.push_back(sx + steps.back());
    }
    const Matrix up = upsampled_corr(cross, ys, xs);
    const auto top = std::max_element(up.values.begin(), up.values.end()) - up.values.begin();
    const int uy = static_cast<int>(top / up.cols), ux = static_cast<int>(top % up.cols);
    const int last = up.rows - 1;
    // Neighbour indices are clamped only to keep the lookups in range; grid_offset ignores these
    // values on the rim.
    const double fy = grid_offset(steps, uy, up.at(std::max(uy - 1, 0), ux), up.at(uy, ux),
                                  up.at(std::min(uy + 1, last), ux));
    const double fx = grid_offset(steps, ux, up.at(uy, std::max(ux - 1, 0)), up.at(uy, ux),
                                  up.at(uy, std::min(ux + 1, last)));
    // For a cross spectrum a x conj(b), the peak lies at minus the displacement from a to b, so
    // the signs are flipped. The height returned is that of the whole-pixel peak, not the refined
    // one.
    return {-(sx + fx), -(sy + fy), static_cast<double>(best_value) * scale};
}

}  // namespace

// Memory from FFTW's allocator must go back through the matching FFTW free, not delete.
void FftFree::operator()(std::complex<float>* data) const { Fftw<float>::release(data); }

void FftFree::operator()(std::complex<double>* data) const { Fftw<double>::release(data); }

// The contents start uninitialised. size() runs inside the initialiser list, so the members it
// reads must be declared before _data.
template <class T>
FftBuffer<T>::FftBuffer(int h, int w)
    : _height(h), _width(w), _data(static_cast<std::complex<T>*>(Fftw<T>::allocate(sizeof(std::complex<T>) * size()))) {
    if (!_data) throw std::bad_alloc();
}

// Works in place and unscaled: forward then backward returns the input times h x w.
template <class T>
void FftBuffer<T>::transform(Direction direction) {
    const int sign = direction == Direction::forward ? FFTW_FORWARD : FFTW_BACKWARD;
    Fftw<T>::execute(cached_plan<T>(_height, _width, sign), data());
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations listed here.
template class FftBuffer<float>;
template class FftBuffer<double>;

Window::Window(int h, int w) : rows(hann(h)), cols(hann(w)) {}

// The low-pass weights depend only on the size, and every pair of a run has the same few sizes.
std::shared_ptr<const Lowpass> cached_lowpass(int h, int w) {
    static std::mutex mutex;
    static std::map<std::pair<int, int>, std::shared_ptr<const Lowpass>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find({h, w}); it != cache.end()) return it->second;
    // Clearing bounds the memory; weights still in use survive through their callers' shared
    // pointers.
    if (cache.size() >= 64) cache.clear();
    Matrix g = _lowpass_filter(h, w);
    double sum = 0, squares = 0;
    for (double v : g.values) sum += v, squares += v * v;
    // Two identical frames whiten to g itself, whose correlation at zero shift is this mean.
    // Scaling by 1 / mean therefore makes a perfect match peak at about 1.
    const double mean = sum / static_cast<double>(g.values.size());
    // Random phases: each correlation value has the variance sum(g^2) / 2 / (h w)^2, the peak is scaled by 1 / mean.
    const double chance = std::sqrt(squares / 2.0) / sum;
    return cache[{h, w}] = std::make_shared<const Lowpass>(Lowpass{std::move(g), mean, chance});
}

// Gaussian over signed frequency, 1 at zero and about 0.61 at LOWPASS_SIGMA. Without the sign,
// index h - 1 would count as a very high frequency instead of the lowest negative one and be
// suppressed.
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

// Vertex of the parabola through three equally spaced samples, as an offset from the middle one in
// sample steps. For 1, 3, 2: d = -3 and the offset is 0.5 * (1 - 2) / -3 = 0.17, towards the
// larger neighbour.
double _parabolic(double minus, double center, double plus) {
    const double d = minus - 2.0 * center + plus;
    // Three samples on a line, or all equal, have no vertex, so the middle one is kept.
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

}  // namespace timelapse::detail
