// SPDX-License-Identifier: GPL-3.0-or-later
// Small Bayer-mosaic DNG files for the RAW tests, written with libtiff: the camera's colours are linear sRGB, so
// that LibRaw develops them back to about the picture they were made from.
#pragma once

#include <array>
#include <filesystem>

#include "fixtures.h"
#include "timelapse_app/frame.h"

namespace fixtures {

struct DngOptions {
    int orientation = 1;     // the TIFF Orientation tag
    int preview_width = 0;   // the width of an embedded JPEG preview; 0 for none
    // The EXIF block's time and exposure (its orientation aside: a DNG's is the TIFF tag above); none written when
    // it records neither.
    CameraExif exif;
    // The camera's neutral as shot (AsShotNeutral, the reciprocal of its white balance's multipliers).
    std::array<float, 3> as_shot_neutral{1.0f, 1.0f, 1.0f};
};

// An RGGB mosaic of `stored` (the picture as the sensor holds it, before orientation) with 16-bit samples;
// parents are created. Returns the path.
std::filesystem::path write_dng(const std::filesystem::path& path, const timelapse::Image& stored,
                                DngOptions options = {});

}  // namespace fixtures
