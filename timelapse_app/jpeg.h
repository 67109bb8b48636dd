// SPDX-License-Identifier: GPL-3.0-or-later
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
// The same into `data`, reusing its storage.
void read_file_into(const std::filesystem::path& path, Bytes& data);

// Width and height as stored, before EXIF orientation; throws on a damaged header.
struct JpegSize {
    int width = 0;
    int height = 0;
};
JpegSize jpeg_size(const Bytes& jpeg);

// Refuses (std::runtime_error) a picture whose header claims more than 500 megapixels, or more than
// `pixels_per_byte` pixels per byte of its file (a damaged header), before a decode allocates what the data cannot
// fill.
void check_claimed_size(int width, int height, std::uintmax_t file_bytes, long long pixels_per_byte);

// The decoder's reduction (8, 4 or 2; 1 for none) that decodes straight to a picture still at least
// 1.5 x `target` on both sides, so that the Lanczos reduction after it keeps its full quality at a quarter of
// the work or less.
int decode_reduction_for(JpegSize stored, JpegSize target);

// Decode to 8-bit RGB whatever the JPEG's colour model, at full size or reduced by `reduction` (1, 2, 4, 8);
// throws on any decoder error or warning.
Image decode_rgb(const Bytes& jpeg);
// The same into `out`, reusing its storage.
void decode_rgb_into(const Bytes& jpeg, Image& out, int reduction = 1);

// Greyscale (the luma plane) decoded at the strongest of the 1/8, 1/4, 1/2 scalings that keeps both
// sides at least `min_side` x the factor; full size when none does.
GrayImage decode_gray_scaled(const Bytes& jpeg, int min_side);

// 8-bit RGB decoded at the strongest of the 1/8, 1/4, 1/2 scalings that keeps both sides at least `min_side` x
// the factor (full size when none does); throws like decode_rgb.
Image decode_rgb_scaled(const Bytes& jpeg, int min_side);

// Decode to the JPEG's YCbCr planes, without colour conversion or chroma upsampling (both cheaper after a
// reduction), at full size or reduced by `reduction` (1, 2, 4, 8). Returns false for colour models that have
// no such planes (CMYK); throws on decoder errors.
bool decode_yuv_into(const Bytes& jpeg, YuvPlanes& out, int reduction = 1);

// Full-range YCbCr planes that all hold the whole picture (4:4:4; only luma when `gray`) to RGB at out's size.
// The converter's vector code may read past a row's end: leave 64 bytes after each plane's rows.
void ycbcr_to_rgb(const std::uint8_t* const planes[3], const int strides[3], bool gray, Image& out);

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

// Baseline 4:4:4 JPEG with a quality (1-100) for the luma and one for the chroma, and Huffman tables made for
// the picture (smaller, no slower to decode) unless `own_huffman_tables` is false (the standard ones: the same
// pixels, written in far less time).
Bytes encode_jpeg_full_chroma(const Image& image, int luma_quality, int chroma_quality, bool own_huffman_tables = true);

}  // namespace timelapse
