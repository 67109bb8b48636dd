// SPDX-License-Identifier: GPL-3.0-or-later
// Antialiased resampling through libswscale (its filters widen on reduction).
#pragma once

#include <cstdint>

#include "frame.h"

struct SwsContext;

namespace timelapse {

// sws_scale over a whole source picture of `source_format` (an AVPixelFormat) that may end exactly where its
// memory ends: swscale's vector readers load whole blocks past the end of a row, so the last rows are read from
// a padded copy (the whole picture for a reduction swscale takes only in one call). Rows of each plane are exactly `strides` bytes apart.
void scale_from_unpadded(SwsContext* scaler, int source_format, const std::uint8_t* const src[4], const int strides[4],
                         int height, std::uint8_t* const dst[4], const int dst_strides[4]);

// Three-lobe Lanczos resample of an RGB frame to exactly width x height.
Image resize_lanczos(const Image& image, int width, int height);
// The same of 16-bit RGB samples in the machine's byte order, rows exactly 3 samples a pixel long.
void resize_lanczos_rgb48(const std::uint16_t* src, int sw, int sh, std::uint16_t* dst, int dw, int dh);

// `image` at exactly width x height without distorting it: its largest centred part of that aspect, Lanczos
// resampled. A difference of at most a pixel on either side (sizes rounded to even or to a reduced width) is
// resampled away whole, as resize_lanczos does.
Image fill_frame(const Image& image, int width, int height);

// Three-lobe Lanczos from a JPEG's YCbCr planes to RGB at width x height: the same picture as
// converting to RGB first and reducing after, at a fraction of the work on large photos.
Image resize_planes_lanczos(const YuvPlanes& planes, int width, int height);

// Antialiased bicubic resample of an RGB frame to exactly width x height.
Image resize_bicubic(const Image& image, int width, int height);

enum class GrayFilter { bicubic, bilinear };
GrayImage resize_gray(const GrayImage& image, int width, int height, GrayFilter filter);

// Rounds half to even, as every "rounded" size of the system does.
long long round_half_even(double value);

// Height for `width` keeping the aspect of w x h: max(1, h * width / w rounded half to even).
int scaled_height(int w, int h, int width);

}  // namespace timelapse
