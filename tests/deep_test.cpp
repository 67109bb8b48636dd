// SPDX-License-Identifier: GPL-3.0-or-later
// The 16-bit path of the 10-bit videos: frames widened, lifted and reduced without 8-bit rounding between.
#include "timelapse_app/deep.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "timelapse_app/builder.h"

using namespace timelapse;
namespace fs = std::filesystem;


TEST(DeepFrames, WideningKeepsBlackAndWhite) {
    Image image(2, 1);
    image.pixels = {0, 1, 128, 200, 254, 255};
    EXPECT_EQ(widen(image).pixels, (std::vector<std::uint16_t>{0, 257, 32896, 51400, 65278, 65535}));
}

TEST(DeepFrames, AGainRoundsAndClipsInFloatingPoint) {
    DeepImage image(2, 1);
    image.pixels = {0, 3, 1000, 40000, 60000, 65535};
    const DeepFrame frame = std::make_shared<const DeepImage>(image);
    EXPECT_EQ(apply_deep_gain(frame, 1.5)->pixels, (std::vector<std::uint16_t>{0, 4, 1500, 60000, 65535, 65535}));
    EXPECT_EQ(apply_deep_gain(frame, 1.001), frame) << "nothing to do: the input itself";
}

TEST(DeepFrames, FillingCutsTheMiddleWithoutStretching) {
    DeepImage image(4, 2);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint16_t>(i * 1000);
    const DeepImage filled = fill_deep_frame(image, 2, 2);
    EXPECT_EQ(filled.pixels, (std::vector<std::uint16_t>{3000, 4000, 5000, 6000, 7000, 8000, 15000, 16000, 17000,
                                                         18000, 19000, 20000}));
}

// A smooth sky darkened in one frame and lifted back by deflicker: the 10-bit video keeps the fine steps the
// reduction made, the 8-bit one only the levels of its 8-bit frames.
TEST(DeepFrames, ALiftedGradientHoldsMoreLevelsAt10Bits) {
    fixtures::TempDir dir;
    for (int i = 1; i <= 7; ++i) {
        const bool dark = i == 4;
        fixtures::write_jpeg(dir / ("DCIM/IMG" + std::to_string(i) + ".JPG"),
                             fixtures::noisy_gradient(1024, 128, dark ? 20 : 32, dark ? 32 : 52, static_cast<unsigned>(i)), 98);
    }
    const auto build = [&](const VideoSettings& video, const std::string& name) {
        build_timelapse({.dcim_dir = dir / "DCIM", .output_path = dir / name, .video = video, .width = 128,
                         .effects = {.deflicker = true}});
        return fixtures::distinct_luma_codes(dir / name, 3);
    };
    const std::size_t eight = build({.quality = 10, .codec = "h264"}, "8.mp4");
    const std::size_t prores = build({.quality = 10, .codec = "prores_hq"}, "hq.mov");
    const std::size_t h265 = build({.quality = 10, .codec = "h265", .bit_depth = 10}, "10.mp4");
    std::printf("distinct luma codes of the lifted frame: 8-bit %zu, ProRes 422 HQ %zu, 10-bit H.265 %zu\n", eight,
                prores, h265);
    EXPECT_GE(prores, 3 * eight);
    EXPECT_GE(h265, 3 * eight);
}
