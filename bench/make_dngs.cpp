// SPDX-License-Identifier: GPL-3.0-or-later
// make_dngs DIR N [WIDTH HEIGHT]: a RAW-only card for the whole-run RAW benchmark: N Bayer-mosaic DNGs of a
// drifting, slowly darkening scene (default 6000 x 4000, 16-bit samples), each with a quarter-size JPEG
// preview embedded as cameras do, in DIR/DCIM/100MEDIA.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/dng_fixture.h"

namespace {

timelapse::Image scene(int width, int height, int index) {
    timelapse::Image image(width, height);
    const double light = 1.0 - 0.004 * index;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* out = image.row(y);
        for (int x = 0; x < width; ++x) {
            const double u = (x + 3 * index) * 0.004, v = y * 0.005;
            const double base = 110 + 50 * std::sin(u) * std::cos(v) + 20 * std::sin(u * 7.3 + v * 5.1);
            for (int c = 0; c < 3; ++c) {
                const double value = (base + (c - 1) * 18 + ((x * 31 + y * 17 + c * 7 + index) % 9) - 4) * light;
                *out++ = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_dngs DIR N [WIDTH HEIGHT]\n");
        return 2;
    }
    const std::filesystem::path folder = std::filesystem::path(argv[1]) / "DCIM" / "100MEDIA";
    const int count = std::stoi(argv[2]);
    const int width = argc > 4 ? std::stoi(argv[3]) : 6000;
    const int height = argc > 4 ? std::stoi(argv[4]) : 4000;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.DNG", i + 1);
        fixtures::write_dng(folder / name, scene(width, height, i), {.preview_width = width / 4});
    }
    return 0;
}
