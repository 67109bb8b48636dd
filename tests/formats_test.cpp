// SPDX-License-Identifier: GPL-3.0-or-later
// Every video format a build writes, decoded with FFmpeg's libraries: frames, size, samples, profile and colour.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "fixtures.h"
#include "timelapse_app/builder.h"
#include "timelapse_app/formats.h"

using namespace timelapse;
namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

constexpr int PHOTOS = 5;
constexpr int WIDTH = 320;

struct FormatCase {
    std::string name;
    VideoSettings video;
    std::string file;
    std::string decoder;       // FFmpeg's codec name
    std::string tag;           // the sample entry
    std::string pixel_format;  // as decoded (FFmpeg decodes every ProRes 4444 to 12 bits)
    std::string profile;
    std::string matrix;        // the 8-bit formats keep BT.601 below HD, as they always did
};

const std::vector<FormatCase> CASES = {
    {"h264", {.codec = "h264"}, "out.mp4", "h264", "avc1", "yuv420p", "High", "smpte170m"},
    {"h265", {.codec = "h265"}, "out.mp4", "hevc", "hvc1", "yuv420p", "Main", "smpte170m"},
    {"h265 10 bits", {.codec = "h265", .bit_depth = 10}, "out.mp4", "hevc", "hvc1", "yuv420p10le", "Main 10",
     "bt709"},
    {"prores_hq", {.codec = "prores_hq"}, "out.mov", "prores", "apch", "yuv422p10le", "HQ", "bt709"},
    {"prores_4444 at 10 bits", {.codec = "prores_4444", .bit_depth = 10}, "out.mov", "prores", "ap4h",
     "yuv444p12le", "4444", "bt709"},
};

class Formats : public testing::TestWithParam<FormatCase> {
protected:
    static void SetUpTestSuite() {
        card = std::make_unique<fixtures::TempDir>();
        for (int i = 1; i <= PHOTOS; ++i)
            fixtures::write_jpeg(*card / ("DCIM/100MEDIA/IMG" + std::to_string(i) + ".JPG"),
                                 fixtures::solid(480, 360, static_cast<std::uint8_t>(40 * i),
                                                 static_cast<std::uint8_t>(230 - 35 * i), 70));
    }
    static void TearDownTestSuite() { card.reset(); }

    static fs::path build(const VideoSettings& video, const std::string& file) {
        const fs::path output = *card / (video.codec + std::to_string(video.bit_depth)) / file;
        if (!fs::exists(output))
            build_timelapse({.dcim_dir = *card / "DCIM", .output_path = output, .video = video, .width = WIDTH});
        return output;
    }

    static inline std::unique_ptr<fixtures::TempDir> card;
};

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The largest difference of one channel's mean over the whole frame, in 8-bit levels.
double largest_channel_difference(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    double sums[3] = {0, 0, 0};
    for (std::size_t i = 0; i < a.size(); ++i) sums[i % 3] += (static_cast<double>(a[i]) - b[i]) / 257.0;
    const double pixels = static_cast<double>(a.size() / 3);
    return std::max({std::abs(sums[0]), std::abs(sums[1]), std::abs(sums[2])}) / pixels;
}

}  // namespace

TEST_P(Formats, DecodeFrameAccuratelyWithTheirSamplesProfileAndColourTags) {
    const FormatCase& c = GetParam();
    const fs::path video = build(c.video, c.file);
    const fixtures::VideoInfo info = fixtures::probe_video(video);
    EXPECT_EQ(info.frames, PHOTOS);
    EXPECT_EQ(info.width, WIDTH);
    EXPECT_EQ(info.height, 240);
    EXPECT_EQ(info.codec, c.decoder);
    EXPECT_EQ(info.tag, c.tag);
    EXPECT_EQ(info.pixel_format, c.pixel_format);
    EXPECT_EQ(info.profile, c.profile);
    EXPECT_EQ(info.colorspace, c.matrix);
    EXPECT_EQ(info.primaries, c.matrix == "bt709" ? "bt709" : "smpte170m");
    EXPECT_EQ(info.transfer, c.matrix == "bt709" ? "bt709" : "smpte170m");
    EXPECT_EQ(info.range, "tv");
    long long decoded = 0;
    fixtures::for_each_video_frame(video, [&](const AVFrame&) { return ++decoded, true; });
    EXPECT_EQ(decoded, PHOTOS);
    // The container states the colour too: QuickTime's 'colr' atom, which editors read rather than the stream.
    EXPECT_THAT(file_bytes(video), HasSubstr(c.file.ends_with(".mov") ? "colrnclc" : "colrnclx"));
}

// One conversion from the photos' sRGB for every format: decoded by the matrix each is tagged with, the editing
// formats show the H.264 video's colours (saturated ones, which another matrix would move by several levels).
TEST_P(Formats, ShowTheColoursOfTheH264Video) {
    const FormatCase& c = GetParam();
    const std::vector<std::uint16_t> reference = fixtures::video_frame_rgb48(build({}, "out.mp4"), 2);
    const double difference = largest_channel_difference(fixtures::video_frame_rgb48(build(c.video, c.file), 2),
                                                         reference);
    RecordProperty("largest_channel_mean_difference", std::to_string(difference));
    std::printf("%s: largest per-channel mean difference to H.264 %.3f of 255\n", c.name.c_str(), difference);
    // The encoders' own loss stays within 1.5 levels; the other matrix would move these colours by about ten.
    EXPECT_LT(difference, 2.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(EveryCodec, Formats, testing::ValuesIn(CASES), fixtures::by_case_name);

// The output's suffix names its container; a mismatch is refused with the right name, before any photo is read.
// H.264 has no 10-bit format.
TEST(OutputSuffix, MatchesTheContainerOfTheCodec) {
    struct Case {
        VideoSettings video;
        std::string output;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {{.codec = "h264"}, "a/clip.mp4", std::nullopt},
        {{.codec = "h265", .bit_depth = 10}, "a/clip.MP4", std::nullopt},
        {{.codec = "prores_hq"}, "a/clip.mov", std::nullopt},
        {{.codec = "prores_4444"}, "a/clip.MOV", std::nullopt},
        {{.codec = "prores_hq"}, "a/clip.mp4",
         "The output a/clip.mp4 does not end in .mov, but ProRes 422 HQ is written as .mov: name it a/clip.mov."},
        {{.codec = "h265", .bit_depth = 10}, "a/clip.mov",
         "The output a/clip.mov does not end in .mp4, but 10-bit H.265 is written as .mp4: name it a/clip.mp4."},
        {{.codec = "h264"}, "a/clip",
         "The output a/clip does not end in .mp4, but H.264 is written as .mp4: name it a/clip.mp4."},
        {{.codec = "h264", .bit_depth = 10}, "a/clip.mp4",
         "H.264 is made at 8 bits only; for 10-bit video choose H.265 or ProRes."},
    };
    for (const Case& c : cases) {
        if (c.error)
            EXPECT_EQ(fixtures::error_message([&] { check_output_suffix(c.output, c.video); }), *c.error) << c.output;
        else
            EXPECT_NO_THROW(check_output_suffix(c.output, c.video)) << c.output;
    }
}

TEST(OutputSuffix, AMismatchStopsTheBuildBeforeAnyWork) {
    fixtures::TempDir dir;
    fixtures::write_jpeg(dir / "DCIM/IMG1.JPG", fixtures::textured(64, 48));
    const std::string message = fixtures::error_message([&] {
        build_timelapse({.dcim_dir = dir / "DCIM", .output_path = dir / "clip.mp4",
                         .video = {.codec = "prores_4444"}, .width = 32});
    });
    EXPECT_THAT(message, HasSubstr("but ProRes 4444 is written as .mov"));
    EXPECT_FALSE(fs::exists(dir / ".timelapse_cache"));
}

TEST(OutputSuffix, FollowsTheContainerInPlaceOfAVideoSuffix) {
    EXPECT_EQ(with_container_suffix("v/clip.mp4", "prores_hq"), "v/clip.mov");
    EXPECT_EQ(with_container_suffix("v/clip.MOV", "h264"), "v/clip.mp4");
    EXPECT_EQ(with_container_suffix("v/clip-2", "prores_4444"), "v/clip-2.mov");
    EXPECT_EQ(with_container_suffix("v/a.b", "h265"), "v/a.b.mp4");
}

TEST(DraftVideo, AQuickCheckOfAProResBuildIsAn8BitH264Mp4) {
    EXPECT_EQ(draft_video({.codec = "prores_hq", .bit_depth = 10}), (VideoSettings{.codec = "h264"}));
    EXPECT_EQ(draft_video({.fps = 30, .codec = "prores_4444"}), (VideoSettings{.fps = 30, .codec = "h264"}));
    const VideoSettings ten_bit{.codec = "h265", .bit_depth = 10};
    EXPECT_EQ(draft_video(ten_bit), ten_bit);
}
