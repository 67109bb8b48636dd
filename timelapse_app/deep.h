// SPDX-License-Identifier: GPL-3.0-or-later
// Frames of 16 bits a sample for the 10-bit videos: a darkening sky lifted by deflicker keeps its fine steps
// instead of the 8-bit frame's bands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "frame.h"

namespace timelapse {

struct DeepImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint16_t> pixels;  // height rows of width RGB triples, top to bottom, 0..65535

    DeepImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 3) {}
};

using DeepFrame = std::shared_ptr<const DeepImage>;

// Each 8-bit sample v as v * 257: 255 stays the top.
DeepImage widen(const Image& image);

// The frame scaled to cover width x height and cut to it in the middle, as fill_frame does at 8 bits.
DeepImage fill_deep_frame(const DeepImage& image, int width, int height);

// Every sample times `gain` in floating point, rounded and clipped; the input itself when the gain is about 1.
DeepFrame apply_deep_gain(const DeepFrame& frame, double gain);

struct LoadedDeepFrame {
    DeepFrame frame;  // null when the photo could not be read
    std::optional<std::string> error;
};

// The photo's frame at 16 bits: a RAW file developed at 16 bits, a JPEG decoded and widened, upright (by
// `orientation` where given), reduced to `target_width` (absent or 0: full size) with Lanczos at 16 bits.
LoadedDeepFrame prepare_deep_frame(const std::filesystem::path& path, std::optional<int> target_width,
                                   std::optional<int> orientation,
                                   const std::optional<WhiteBalance>& white_balance = std::nullopt);

}  // namespace timelapse
