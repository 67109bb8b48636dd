// JPEG decoding and encoding (TurboJPEG) and EXIF orientation (libexif).
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "frame.h"

namespace timelapse {

using Bytes = std::vector<std::uint8_t>;

// Whole file; throws std::runtime_error with the system's message.
Bytes read_file(const std::filesystem::path& path);
// The same into `data`, reusing its storage.
void read_file_into(const std::filesystem::path& path, Bytes& data);

// Full-size decode to 8-bit RGB whatever the JPEG's colour model; throws on any decoder error or warning.
Image decode_rgb(const Bytes& jpeg);
// The same into `out`, reusing its storage.
void decode_rgb_into(const Bytes& jpeg, Image& out);

// Greyscale (the luma plane) decoded at the strongest of the 1/8, 1/4, 1/2 scalings that keeps both
// sides at least `min_side` x the factor; full size when none does.
GrayImage decode_gray_scaled(const Bytes& jpeg, int min_side);

// Full-size decode to the JPEG's YCbCr planes, without colour conversion or chroma upsampling (both cheaper
// after a reduction). Returns false for colour models that have no such planes (CMYK); throws on decoder errors.
bool decode_yuv_into(const Bytes& jpeg, YuvPlanes& out);
// The same for a picture reduced to `width` x `height` (stored orientation) afterwards: decoded at the strongest
// of the 1/8, 1/4 and 1/2 DCT scalings whose sides stay at least 1.5 times those, else at full size. That halves
// the decoding and resampling of a large photo, at differences far below those the video encoder makes.
bool decode_yuv_into(const Bytes& jpeg, YuvPlanes& out, int width, int height);

// Stored width and height from the header; throws as the decoders do on a damaged or implausible header.
std::pair<int, int> jpeg_size(const Bytes& jpeg);

// EXIF Orientation tag 1..8; 1 when absent or unreadable.
int exif_orientation(const Bytes& jpeg);

// Mirrors and/or rotates so that an image tagged with `orientation` stands upright.
Image apply_orientation(Image image, int orientation);
// The upright image of `image` into `out` (orientation 2..8).
void orient_into(const Image& image, int orientation, Image& out);
GrayImage apply_orientation(GrayImage image, int orientation);

// Decoded, upright, 8-bit RGB photo.
Image load_upright_rgb(const std::filesystem::path& path);

// Reusable buffers for decoding photo after photo on one thread: on virtual machines, first-touching the pages
// of a fresh 72 MB buffer for every 24-megapixel photo costs more than decoding into it.
struct DecodeBuffers {
    Bytes file;
    Image decoded{0, 0};
    Image oriented{0, 0};
    YuvPlanes planes;
};


// Baseline 4:2:0 JPEG at `quality` (1-100).
Bytes encode_jpeg(const Image& image, int quality);

}  // namespace timelapse
