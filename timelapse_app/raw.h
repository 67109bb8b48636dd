// SPDX-License-Identifier: GPL-3.0-or-later
// RAW photos through LibRaw: their embedded preview, their size, and one fixed rendering to 8-bit sRGB.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "capture.h"
#include "deep.h"
#include "frame.h"
#include "jpeg.h"

namespace timelapse {

// The rendering every RAW frame of a build gets: sRGB and one fixed scale from the camera's white level (LibRaw's
// automatic brightening, and its stretch of a frame whose brightest values fall short of the white level, pick a
// scale for every frame: flicker made by the decoder). Part of the cache's identity of a RAW photo, so that a
// change of rendering reduces the photos again.
inline constexpr std::string_view RAW_RENDERING = "libraw srgb white-level-scale";

// The JPEG preview the file embeds, with the orientation that turns it upright; none when the file embeds no
// JPEG preview at least `min_side` long on its longer side. Reads only the file's metadata and the preview;
// throws std::runtime_error when LibRaw cannot read the file.
struct RawPreview {
    Bytes jpeg;
    int orientation = 1;
};
std::optional<RawPreview> raw_preview(const std::filesystem::path& path, int min_side = 0);

// The upright size of the developed picture at full size; throws like raw_preview.
JpegSize raw_upright_size(const std::filesystem::path& path);

// What LibRaw reads from the file's metadata, without its picture data: the camera's capture time, orientation,
// upright size, exposure and as-shot white balance; everything absent (orientation 1) when LibRaw cannot read it.
PhotoInfo raw_photo_info(const std::filesystem::path& path);

// Demosaiced, upright, 8-bit sRGB with the fixed rendering and `white_balance` (absent: the file's as-shot one): at
// half size when that is still at least `target_width` wide (0: always full size). Throws std::runtime_error on
// damaged or unreadable data.
Image decode_raw(const std::filesystem::path& path, int target_width,
                 const std::optional<WhiteBalance>& white_balance = {});
// The same at 16 bits a sample, for the 10-bit videos.
DeepImage decode_raw_deep(const std::filesystem::path& path, int target_width,
                          const std::optional<WhiteBalance>& white_balance = {});

// For any photo, JPEG or RAW: the JPEG that the quick paths (brightness, motion, thumbnails) decode, with the
// orientation that turns it upright. A JPEG photo is that itself; a RAW file gives its embedded preview when the
// preview is large enough for every quick path, else its half-size rendering. Throws std::runtime_error when the
// photo cannot be read.
struct PhotoJpeg {
    Bytes jpeg;
    int orientation = 1;
};
PhotoJpeg read_photo_jpeg(const std::filesystem::path& path);

}  // namespace timelapse
