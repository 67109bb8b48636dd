// SPDX-License-Identifier: GPL-3.0-or-later
#include "deep.h"

#include <algorithm>
#include <cmath>

#include "cache.h"
#include "images.h"
#include "raw.h"
#include "resample.h"

namespace timelapse {

namespace {

// An image already at the requested size is copied unchanged, so its samples skip the filter.
DeepImage resized(const DeepImage& image, int width, int height) {
    if (image.width == width && image.height == height) return image;
    DeepImage out(width, height);
    resize_lanczos_rgb48(image.pixels.data(), image.width, image.height, out.pixels.data(), width, height);
    return out;
}

// Only ever shrinks: an absent, zero or negative target, or an image no wider than it, passes
// through. 6000 x 4000 with target 1920 becomes 1920 x 1280.
DeepImage reduced(DeepImage image, std::optional<int> target_width) {
    if (!target_width || *target_width <= 0 || image.width <= *target_width) return image;
    return resized(image, *target_width, scaled_height(image.width, image.height, *target_width));
}

}  // namespace

DeepImage widen(const Image& image) {
    DeepImage out(image.width, image.height);
    std::transform(image.pixels.begin(), image.pixels.end(), out.pixels.begin(),
                   [](std::uint8_t v) { return static_cast<std::uint16_t>(v * 257); });
    return out;
}

DeepImage fill_deep_frame(const DeepImage& image, int width, int height) {
    // Compares the two aspect ratios by cross-multiplying in 64 bits, which avoids both a rounded
    // division and int overflow.
    const bool wider = static_cast<long long>(image.width) * height > static_cast<long long>(image.height) * width;
    const int cut_width = wider ? static_cast<int>(round_half_even(static_cast<double>(image.height) * width / height))
                                : image.width;
    // 6000 x 4000 for 1920 x 1080 is not wider (6480000 against 7680000), so the full width stays
    // and the height becomes 6000 * 1080 / 1920 = 3375.
    const int cut_height =
        wider ? image.height : static_cast<int>(round_half_even(static_cast<double>(image.width) * height / width));
    // An extreme aspect can round a side to 0; one row or column is kept so that there is
    // something to resize.
    DeepImage cut(std::max(1, cut_width), std::max(1, cut_height));
    // An odd surplus leaves its extra pixel at the right or bottom: 4000 - 3375 = 625 gives 312
    // rows above and 313 below.
    const int left = (image.width - cut.width) / 2, top = (image.height - cut.height) / 2;
    const std::size_t row = 3 * static_cast<std::size_t>(cut.width);
    for (int y = 0; y < cut.height; ++y)
        std::copy_n(image.pixels.begin() + (static_cast<std::size_t>(top + y) * image.width + left) * 3, row,
                    cut.pixels.begin() + static_cast<std::size_t>(y) * row);
    return resized(cut, width, height);
}

DeepFrame apply_deep_gain(const DeepFrame& frame, double gain) {
    // NaN needs its own test because it fails the comparison, and std::clamp would let it through
    // to the integer conversion.
    if (std::abs(gain - 1.0) < 0.005 || std::isnan(gain)) return frame;
    const float g = static_cast<float>(std::clamp(gain, -1e6, 1e6));
    DeepImage out(frame->width, frame->height);
    // Rounds where apply_gain truncates; under the default rounding mode halves go to even, so
    // 1003 * 1.5 = 1504.5 gives 1504.
    std::transform(frame->pixels.begin(), frame->pixels.end(), out.pixels.begin(), [g](std::uint16_t v) {
        return static_cast<std::uint16_t>(std::clamp(std::nearbyint(static_cast<float>(v) * g), 0.0f, 65535.0f));
    });
    return std::make_shared<const DeepImage>(std::move(out));
}

LoadedDeepFrame prepare_deep_frame(const std::filesystem::path& path, std::optional<int> target_width,
                                   std::optional<int> orientation, const std::optional<WhiteBalance>& white_balance) {
    try {
        // `orientation` is not used on the RAW path, nor `white_balance` on the other.
        if (has_raw_extension(path))
            return {std::make_shared<const DeepImage>(reduced(decode_raw_deep(path, target_width.value_or(0), white_balance),
                                                               target_width)),
                    std::nullopt};
        // Loaded without a target width so that the reduction runs after widening, on 16-bit
        // samples.
        const LoadedFrame photo = prepare_frame(path, std::nullopt, orientation);
        if (!photo.frame) return {nullptr, photo.error};
        return {std::make_shared<const DeepImage>(reduced(widen(*photo.frame), target_width)), std::nullopt};
    } catch (const std::exception& e) {
        return {nullptr, e.what()};
    }
}

}  // namespace timelapse
