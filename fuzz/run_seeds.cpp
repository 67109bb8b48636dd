// SPDX-License-Identifier: GPL-3.0-or-later
// Plain driver of a fuzz entry (photo, capture or RAW: linked with one of them), for any compiler:
//   <entry>_fuzz_seeds               runs the entry over the seed photos, JPEG and DNG (a test)
//   <entry>_fuzz_seeds --write DIR   writes the seed photos into DIR, the corpus to start libFuzzer from
//   <entry>_fuzz_seeds FILE...       runs the entry over the given files (reproducing a fuzzer's find)
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <turbojpeg.h>

#include "tests/dng_fixture.h"
#include "tests/fixtures.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

using timelapse::Bytes;
using timelapse::Image;

namespace {

// `pixels` (of `format`) compressed with TurboJPEG's own options: other subsamplings, greyscale, CMYK, progressive.
Bytes compressed(const std::vector<std::uint8_t>& pixels, int width, int height, int format, int subsampling, int flags) {
    tjhandle handle = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle, pixels.data(), width, width * tjPixelSize[format], height, format, &buffer,
                               &size, subsampling, 85, flags);
    Bytes jpeg = rc == 0 ? Bytes(buffer, buffer + size) : Bytes{};
    tjFree(buffer);
    tjDestroy(handle);
    return jpeg;
}

// A 48 KB file whose frame header claims 32760 x 32760 pixels: refused before a decode allocates gigabytes.
Bytes claiming_a_gigapixel(Bytes jpeg) {
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = jpeg[i + 7] = 0x7F;
            jpeg[i + 6] = jpeg[i + 8] = 0xF8;
            break;
        }
    jpeg.insert(jpeg.end() - 2, 48 * 1024 - jpeg.size(), 0x5A);
    return jpeg;
}

// A small DNG as written by the tests' fixture.
Bytes dng(const Image& stored, fixtures::DngOptions options) {
    const fixtures::TempDir dir;
    return timelapse::read_file(fixtures::write_dng(dir / "seed.dng", stored, options));
}

std::vector<std::pair<std::string, Bytes>> seeds() {
    const Image small = fixtures::textured(40, 30, 7), odd = fixtures::textured(17, 9, 8);
    std::vector<std::uint8_t> grey(24 * 20), cmyk(24 * 20 * 4);
    for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = static_cast<std::uint8_t>(255 - i % 97);
    Bytes padded_end = fixtures::jpeg_bytes(odd, 80);
    padded_end.insert(padded_end.end() - 2, 3, 0x00);
    return {{"plain.jpg", fixtures::jpeg_bytes(small, 90)},
            {"orientation6.jpg", fixtures::jpeg_bytes(small, 75, 6)},
            {"orientation3.jpg", fixtures::jpeg_bytes(odd, 60, 3)},
            {"tiny.jpg", fixtures::jpeg_bytes(fixtures::solid(1, 1, 40), 90)},
            {"s444_progressive.jpg", compressed(small.pixels, 40, 30, TJPF_RGB, TJSAMP_444, TJFLAG_PROGRESSIVE)},
            {"s422.jpg", compressed(odd.pixels, 17, 9, TJPF_RGB, TJSAMP_422, 0)},
            {"s411.jpg", compressed(small.pixels, 40, 30, TJPF_RGB, TJSAMP_411, 0)},
            {"s440.jpg", compressed(odd.pixels, 17, 9, TJPF_RGB, TJSAMP_440, 0)},
            {"grey.jpg", compressed(grey, 24, 20, TJPF_GRAY, TJSAMP_GRAY, 0)},
            {"cmyk.jpg", compressed(cmyk, 24, 20, TJPF_CMYK, TJSAMP_444, 0)},
            {"padded_end.jpg", padded_end},
            {"start_marker_only.jpg", {0xFF, 0xD8}},
            {"claims_32760_square.jpg", claiming_a_gigapixel(fixtures::jpeg_bytes(small, 90))},
            {"exif_camera.jpg", fixtures::jpeg_bytes(odd, 70, fixtures::CameraExif{.taken = "2026:05:02 14:30:15", .subsec = "25", .offset = "+02:00", .orientation = 8, .exposure_time = 0.01, .f_number = 8, .iso = 200})},
            {"bayer.dng", dng(odd, {})},
            {"bayer_turned_with_preview.dng", dng(small, {.orientation = 6, .preview_width = 20})}};
}

int run(const Bytes& input) { return LLVMFuzzerTestOneInput(input.data(), input.size()); }

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--write") {
        for (const auto& [name, jpeg] : seeds()) fixtures::write_bytes(std::filesystem::path(args[1]) / name, jpeg);
        return 0;
    }
    if (args.empty()) {
        const auto all = seeds();
        for (const auto& [name, jpeg] : all) {
            if (jpeg.empty()) return std::fprintf(stderr, "seed %s could not be made\n", name.c_str()), 1;
            run(jpeg);
        }
        std::printf("%zu seeds decoded\n", all.size());
        return 0;
    }
    for (const std::string& path : args) run(timelapse::read_file(path));
    return 0;
}
