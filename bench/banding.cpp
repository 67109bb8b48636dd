// SPDX-License-Identifier: GPL-3.0-or-later
// banding [DIR]: a RAW dusk sky (a smooth gradient over about 20 8-bit levels, with sensor noise, one frame
// darkened and lifted back by deflicker) built as an 8-bit H.264, a ProRes 422 HQ and a 10-bit H.265 video, side by
// side in one run. Prints, for the lifted frame's middle row, the distinct luma codes and the largest step between
// neighbouring columns in 8-bit levels, and each against the 8-bit build.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "tests/dng_fixture.h"
#include "tests/fixtures.h"
#include "timelapse_app/builder.h"

namespace {

namespace fs = std::filesystem;
using timelapse::VideoSettings;

constexpr int PHOTOS = 9;
constexpr int LIFTED = 4;  // the darkened frame, 0-based

struct Banding {
    std::size_t levels;
    double largest_step;  // in 8-bit levels
};

Banding banding_of(const fs::path& video) {
    const fixtures::LumaRow row = fixtures::middle_luma_row(video, LIFTED);
    const double to_8_bit = 1.0 / (1 << (row.depth - 8));
    double largest = 0;
    for (std::size_t x = 1; x < row.codes.size(); ++x)
        largest = std::max(largest, std::abs(row.codes[x] - row.codes[x - 1]) * to_8_bit);
    return {std::set<int>(row.codes.begin(), row.codes.end()).size(), largest};
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "banding";
    fs::remove_all(dir);
    for (int i = 0; i < PHOTOS; ++i) {
        const bool dark = i == LIFTED;
        fixtures::write_dng(dir / "DCIM" / ("IMG_" + std::to_string(1000 + i) + ".dng"),
                            fixtures::noisy_gradient(2048, 256, dark ? 24 : 36, dark ? 36 : 56, i + 1u));
    }
    const struct {
        const char* name;
        VideoSettings video;
        const char* file;
    } builds[] = {{"8-bit H.264", {.quality = 10, .codec = "h264"}, "8.mp4"},
                  {"ProRes 422 HQ", {.quality = 10, .codec = "prores_hq"}, "hq.mov"},
                  {"10-bit H.265", {.quality = 10, .codec = "h265", .bit_depth = 10}, "10.mp4"}};
    std::optional<Banding> eight;
    std::printf("%-14s %16s %24s %12s %12s\n", "build", "distinct codes", "largest step (8-bit lv)", "levels x",
                "step x");
    for (const auto& b : builds) {
        timelapse::build_timelapse({.dcim_dir = dir / "DCIM", .output_path = dir / b.file, .video = b.video,
                                    .width = 512, .effects = {.deflicker = true}});
        const Banding found = banding_of(dir / b.file);
        if (!eight) eight = found;
        std::printf("%-14s %16zu %24.2f %12.2f %12.2f\n", b.name, found.levels, found.largest_step,
                    static_cast<double>(found.levels) / eight->levels, found.largest_step / eight->largest_step);
    }
    fs::remove_all(dir);
    return EXIT_SUCCESS;
}
