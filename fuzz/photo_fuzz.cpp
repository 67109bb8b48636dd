// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz entry for photo loading: arbitrary bytes through every step a photo passes on its way into a build or an
// analysis (header, EXIF orientation, scaled greyscale, full RGB decode, full and scaled YCbCr planes, the
// resamplers).
// Built as a libFuzzer program with clang (-DTIMELAPSE_FUZZ=ON), and with a plain driver over the seeds as a test.
#include <cstddef>
#include <cstdint>

#include <turbojpeg.h>

#include "fuzz/fuzz_support.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/resample.h"

using namespace timelapse;
using fuzz::tolerate_refusal;

namespace {

// Headers claiming more than this many pixels are skipped: decoding them tests the allocator, not the code.
constexpr long long MAX_FUZZ_PIXELS = 4'000'000;

bool small_enough(const Bytes& jpeg) {
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const bool read = handle && tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling,
                                                    &colorspace) == 0;
    if (handle) tjDestroy(handle);
    return !read || static_cast<long long>(width) * height <= MAX_FUZZ_PIXELS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes jpeg(data, data + size);
    const int orientation = exif_orientation(jpeg);
    tolerate_refusal([&] { jpeg_size(jpeg); });
    if (!small_enough(jpeg)) return 0;
    tolerate_refusal([&] {
        const GrayImage gray = apply_orientation(decode_gray_scaled(jpeg, 24), orientation);
        resize_gray(gray, 31, 17, GrayFilter::bilinear);
    });
    tolerate_refusal([&] {
        const Image upright = apply_orientation(decode_rgb(jpeg), orientation);
        resize_lanczos(upright, 23, scaled_height(upright.width, upright.height, 23));
    });
    tolerate_refusal([&] {
        YuvPlanes planes;
        if (decode_yuv_into(jpeg, planes)) resize_planes_lanczos(planes, 37, scaled_height(planes.width, planes.height, 37));
    });
    tolerate_refusal([&] {
        const JpegSize stored = jpeg_size(jpeg);
        const JpegSize target{11, scaled_height(stored.width, stored.height, 11)};
        YuvPlanes planes;
        if (decode_yuv_into(jpeg, planes, decode_reduction_for(stored, target)))
            resize_planes_lanczos(planes, target.width, target.height);
        resize_lanczos(decode_rgb_scaled(jpeg, 5), 7, 5);
    });
    return 0;
}
