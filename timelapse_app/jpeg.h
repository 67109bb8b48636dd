// JPEG decoding and encoding (TurboJPEG) and EXIF orientation (libexif).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "frame.h"

namespace timelapse {

using Bytes = std::vector<std::uint8_t>;

// Whole file; throws std::runtime_error with the system's message.
Bytes read_file(const std::filesystem::path& path);

// Full-size decode to 8-bit RGB whatever the JPEG's colour model; throws on any decoder error or warning.
Image decode_rgb(const Bytes& jpeg);

// Greyscale (the luma plane) decoded at the strongest of the 1/8, 1/4, 1/2 scalings that keeps both
// sides at least `min_side` x the factor; full size when none does.
GrayImage decode_gray_scaled(const Bytes& jpeg, int min_side);

// EXIF Orientation tag 1..8; 1 when absent or unreadable.
int exif_orientation(const Bytes& jpeg);

// Mirrors and/or rotates so that an image tagged with `orientation` stands upright.
Image apply_orientation(Image image, int orientation);

// Decoded, upright, 8-bit RGB photo.
Image load_upright_rgb(const std::filesystem::path& path);

// Baseline 4:2:0 JPEG at `quality` (1-100).
Bytes encode_jpeg(const Image& image, int quality);

}  // namespace timelapse
