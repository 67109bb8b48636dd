// SPDX-License-Identifier: GPL-3.0-or-later
#include "deflicker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "jpeg.h"
#include "pool.h"
#include "raw.h"
#include "resample.h"
#include "sequences.h"
#include "vector_clones.h"

namespace timelapse {
namespace {

constexpr int LUMA_SIDE = 160;

// Fits `gray` into LUMA_SIDE x LUMA_SIDE keeping its aspect (longer side LUMA_SIDE, shorter side rounded half to
// even, at least 1) with the antialiased bicubic resize; an image that already fits is returned as it is.
GrayImage fit_for_luma(GrayImage gray) {
    if (gray.width <= LUMA_SIDE && gray.height <= LUMA_SIDE) return gray;
    int width = LUMA_SIDE;
    int height = LUMA_SIDE;
    if (gray.width >= gray.height)
        height = scaled_height(gray.width, gray.height, LUMA_SIDE);
    else
        width = scaled_height(gray.height, gray.width, LUMA_SIDE);
    return resize_gray(gray, width, height, GrayFilter::bicubic);
}

// Mean of the samples in single precision. At most 160 x 160 samples reach here, so the integer sum stays below
// 2^24 and is exact as a float whatever the order of summation; the division is then a single float rounding.
float mean_of(const GrayImage& gray) {
    std::uint64_t sum = 0;
    for (const std::uint8_t v : gray.pixels) sum += v;
    return static_cast<float>(sum) / static_cast<float>(gray.pixels.size());
}

// x * gain in single precision, clipped to 0..255, truncated: a branch-free loop that the compiler vectorises.
TIMELAPSE_VECTOR_CLONES
void scale_samples(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, std::size_t count, float gain) {
    for (std::size_t i = 0; i < count; ++i) {
        const float x = std::min(std::max(static_cast<float>(src[i]) * gain, 0.0f), 255.0f);
        dst[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(x));
    }
}

// The centred moving average of `values` over 2 * half + 1 of them, the ends extended by copies of the first and
// last value, summed as deviations from each value itself: a constant run then averages to exactly that value.
std::vector<double> moving_average(const std::vector<double>& values, long long half) {
    const long long count = static_cast<long long>(values.size());
    const double kernel = static_cast<double>(2 * half + 1);
    std::vector<double> smoothed(values.size());
    for (long long p = 0; p < count; ++p) {
        const double v = values[static_cast<std::size_t>(p)];
        const double deviation =
            extended_window_sum(count, p, half, [&](long long j) { return values[static_cast<std::size_t>(j)] - v; });
        smoothed[static_cast<std::size_t>(p)] = v + deviation / kernel;
    }
    return smoothed;
}

}  // namespace

std::optional<double> mean_luma(const std::filesystem::path& path) {
    try {
        const GrayImage gray = fit_for_luma(decode_gray_scaled(read_photo_jpeg(path).jpeg, LUMA_SIDE));
        if (gray.pixels.empty()) return std::nullopt;
        return static_cast<double>(mean_of(gray));
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<double> smooth_curve(const std::vector<double>& values, int window, int passes) {
    if (values.empty()) return {};
    const long long half = std::max(1, window / 2);
    std::vector<double> smoothed = moving_average(values, half);
    for (int pass = 1; pass < passes; ++pass) smoothed = moving_average(smoothed, half);
    return smoothed;
}

std::vector<double> derive_deflicker_gains(const std::vector<std::optional<double>>& means, int window, int passes,
                                           double min_gain, double max_gain) {
    std::vector<double> gains(means.size(), 1.0);
    std::vector<std::size_t> positions;
    std::vector<double> values;
    for (std::size_t i = 0; i < means.size(); ++i) {
        if (means[i] && *means[i] > 0.001) {
            positions.push_back(i);
            values.push_back(*means[i]);
        }
    }
    if (values.size() < 3) return gains;

    const std::vector<double> smoothed = smooth_curve(values, window, passes);
    for (std::size_t p = 0; p < values.size(); ++p)
        gains[positions[p]] = std::min(max_gain, std::max(min_gain, smoothed[p] / values[p]));
    return gains;
}

std::vector<double> derive_sequence_deflicker_gains(const std::vector<std::optional<double>>& means,
                                                    const std::vector<std::size_t>& sequence_starts, int window,
                                                    int passes, double min_gain, double max_gain) {
    std::vector<double> gains;
    gains.reserve(means.size());
    for (const std::size_t end : sequence_ends(sequence_starts, means.size())) {
        const std::vector<double> own =
            derive_deflicker_gains({means.begin() + static_cast<std::ptrdiff_t>(gains.size()),
                                    means.begin() + static_cast<std::ptrdiff_t>(end)},
                                   window, passes, min_gain, max_gain);
        gains.insert(gains.end(), own.begin(), own.end());
    }
    return gains;
}

std::vector<std::optional<double>> measure_means(const Sources& sources, std::optional<int> workers,
                                                 const ProgressCallback& progress, const CancelCheck& cancel_check) {
    const long long n = static_cast<long long>(sources.size());
    std::vector<std::optional<double>> means(sources.size());
    std::vector<std::size_t> present;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (sources[i]) present.push_back(i);

    run_reported<std::optional<double>>(
        workers, present.size(), [&](std::size_t k) { return mean_luma(*sources[present[k]]); },
        [&](std::size_t k, std::optional<double> value) { means[present[k]] = value; },
        {.progress = progress,
         .cancel_check = cancel_check,
         .message = [](std::size_t) { return std::string("analyzing brightness"); },
         .total = n});
    return means;
}

std::vector<double> compute_deflicker_gains(const Sources& sources, int window, int passes, double min_gain,
                                            double max_gain, std::optional<int> workers,
                                            const ProgressCallback& progress, const CancelCheck& cancel_check,
                                            const std::vector<std::size_t>& sequence_starts) {
    return derive_sequence_deflicker_gains(measure_means(sources, workers, progress, cancel_check), sequence_starts,
                                           window, passes, min_gain, max_gain);
}

Frame apply_gain(const Frame& frame, double gain) {
    if (std::abs(gain - 1.0) < 0.005 || std::isnan(gain)) return frame;
    // Beyond +-1e6 every non-zero sample saturates anyway; the bound keeps 0 x inf (NaN) out of the conversion.
    const float g = static_cast<float>(std::clamp(gain, -1e6, 1e6));
    Image out(frame->width, frame->height);
    scale_samples(frame->pixels.data(), out.pixels.data(), out.pixels.size(), g);
    return freeze(std::move(out));
}

}  // namespace timelapse
