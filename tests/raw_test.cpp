// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "dng_fixture.h"
#include "fixtures.h"
#include "timelapse_app/builder.h"
#include "timelapse_app/cache.h"
#include "timelapse_app/images.h"

using namespace timelapse;
namespace fs = std::filesystem;

namespace {

// A warm, uneven scene: a horizontal ramp of orange over a darker blue band, so that colours, brightness and the
// picture's way up can all be checked after development.
Image scene(int width, int height, int scale = 100) {
    Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = image.row(y) + x * 3;
            const bool band = y < height / 4;
            const int ramp = 60 + 140 * x / width;
            p[0] = static_cast<std::uint8_t>((band ? 40 : ramp) * scale / 100);
            p[1] = static_cast<std::uint8_t>((band ? 60 : ramp * 2 / 3) * scale / 100);
            p[2] = static_cast<std::uint8_t>((band ? 160 : 40) * scale / 100);
        }
    return image;
}

double channel_mean(const Image& image, int channel) {
    double sum = 0;
    for (std::size_t i = static_cast<std::size_t>(channel); i < image.pixels.size(); i += 3) sum += image.pixels[i];
    return sum / static_cast<double>(image.width * image.height);
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const fs::path& p : paths) out.push_back(p.filename().string());
    return out;
}

}  // namespace

TEST(RawDiscovery, RawFilesArePhotosAndAPairCountsOnce) {
    for (const char* yes : {"a.dng", "a.CR2", "a.Cr3", "a.NEF", "a.nrw", "a.arw", "a.RAF", "a.orf", "a.rw2", "a.pef", "a.SRW"})
        EXPECT_TRUE(has_raw_extension(yes)) << yes;
    for (const char* no : {"a.jpg", "a.tif", ".dng", "a.dng.", "dng"}) EXPECT_FALSE(has_raw_extension(no)) << no;

    fixtures::TempDir dir;
    for (const char* name : {"IMG_1.JPG", "IMG_1.CR2", "IMG_2.cr2", "IMG_3.jpg", "IMG_10.NEF", "IMG_10.JPG", "notes.txt"})
        fixtures::write_bytes(dir / ("100CANON/" + std::string(name)), {0xFF});
    // The same name in another folder is another photo.
    fixtures::write_bytes(dir / "101CANON/IMG_1.CR2", {0xFF});
    EXPECT_EQ(names(collect_images(dir.path())),
              (std::vector<std::string>{"IMG_1.JPG", "IMG_2.cr2", "IMG_3.jpg", "IMG_10.JPG", "IMG_1.CR2"}));
    EXPECT_EQ(names(collect_images(dir.path(), {.prefer_raw = true})),
              (std::vector<std::string>{"IMG_1.CR2", "IMG_2.cr2", "IMG_3.jpg", "IMG_10.NEF", "IMG_1.CR2"}));
}

TEST(RawDecode, DevelopsUprightWithTheCamerasColoursAndNoBrightening) {
    fixtures::TempDir dir;
    const Image stored = scene(240, 160);
    struct Case {
        int orientation, target_width, width, height;
    };
    for (const Case c : {Case{1, 0, 240, 160}, Case{1, 120, 120, 80}, Case{1, 121, 240, 160}, Case{6, 80, 80, 120},
                         Case{8, 0, 160, 240}, Case{3, 0, 240, 160}}) {
        const fs::path dng = fixtures::write_dng(dir / "a.dng", stored, {.orientation = c.orientation});
        const Image image = decode_raw(dng, c.target_width);
        ASSERT_EQ(image.width, c.width) << "orientation " << c.orientation << ", target " << c.target_width;
        ASSERT_EQ(image.height, c.height);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(channel_mean(image, ch), channel_mean(stored, ch), 8) << "channel " << ch;
        EXPECT_EQ(raw_upright_size(dng).width, c.orientation >= 5 ? 160 : 240);
    }
    // A dark frame stays dark: automatic brightening would lift it to the bright frame's level.
    const Image dark = scene(240, 160, 30);
    const Image developed = decode_raw(fixtures::write_dng(dir / "dark.dng", dark), 0);
    EXPECT_NEAR(channel_mean(developed, 0), channel_mean(dark, 0), 5);
}

TEST(RawDecode, TheBlueBandLandsWhereTheOrientationTurnsIt) {
    fixtures::TempDir dir;
    // Orientation 6: the stored top edge ends up on the right.
    const Image upright = decode_raw(fixtures::write_dng(dir / "a.dng", scene(240, 160), {.orientation = 6}), 0);
    const auto blue_at = [&](int x, int y) { return upright.row(y)[x * 3 + 2]; };
    EXPECT_GT(blue_at(upright.width - 5, upright.height / 2), 120);
    EXPECT_LT(blue_at(5, upright.height / 2), 80);
}

TEST(RawDecode, QuickPathsReadTheEmbeddedPreviewElseTheRendering) {
    fixtures::TempDir dir;
    const Image stored = scene(1200, 800);
    const PhotoJpeg with_preview =
        read_photo_jpeg(fixtures::write_dng(dir / "p.dng", stored, {.orientation = 6, .preview_width = 1100}));
    EXPECT_EQ(jpeg_size(with_preview.jpeg).width, 1100);
    EXPECT_EQ(with_preview.orientation, 6);

    // A small thumbnail does not serve the quick paths: the RAW file is developed instead, upright.
    const PhotoJpeg small_preview =
        read_photo_jpeg(fixtures::write_dng(dir / "s.dng", stored, {.orientation = 6, .preview_width = 160}));
    EXPECT_EQ(small_preview.orientation, 1);
    EXPECT_EQ(jpeg_size(small_preview.jpeg).width, 800);
    EXPECT_NEAR(channel_mean(decode_rgb(small_preview.jpeg), 2), channel_mean(stored, 2), 8);

    const PhotoJpeg jpeg = read_photo_jpeg(fixtures::write_jpeg(dir / "a.jpg", stored, 90, 3));
    EXPECT_EQ(jpeg.orientation, 3);
    EXPECT_EQ(jpeg.jpeg, read_file(dir / "a.jpg"));
}

TEST(RawDecode, ADamagedRawFileIsAnErrorValueNotAFrame) {
    fixtures::TempDir dir;
    const fs::path dng = fixtures::write_dng(dir / "a.dng", scene(240, 160));
    Bytes bytes = read_file(dng);
    bytes.resize(bytes.size() * 19 / 20);
    fixtures::write_bytes(dir / "cut.dng", bytes);
    fixtures::write_bytes(dir / "junk.nef", Bytes(5000, 0x42));
    for (const char* name : {"cut.dng", "junk.nef"}) {
        EXPECT_THROW(decode_raw(dir / name, 0), std::runtime_error) << name;
        const LoadedFrame frame = prepare_frame(dir / name, 120);
        EXPECT_FALSE(frame.frame) << name;
        EXPECT_TRUE(frame.error) << name;
    }
    // Cut inside its last directory, LibRaw reports an input/output error: the message says what happened.
    Bytes previewed = read_file(fixtures::write_dng(dir / "p.dng", scene(240, 160), {.preview_width = 120}));
    previewed.resize(previewed.size() - 16);
    fixtures::write_bytes(dir / "short.dng", previewed);
    EXPECT_EQ(prepare_frame(dir / "short.dng", 120).error, "RAW: the file is damaged or cut short");
}

// The raw image's size tags (a little-endian TIFF's ImageWidth and ImageLength entries of `width` x `height`) set to
// claim another size.
void claim_size(Bytes& dng, int width, int height, int claimed_width, int claimed_height) {
    const auto patch = [&](std::uint8_t tag, int value, int claimed) {
        for (std::size_t i = 0; i + 12 <= dng.size(); ++i) {
            const bool entry = dng[i] == tag && dng[i + 1] == 0x01 && (dng[i + 2] == 3 || dng[i + 2] == 4) &&
                               dng[i + 3] == 0 && dng[i + 4] == 1 && dng[i + 5] == 0 && dng[i + 8] == (value & 0xFF) &&
                               dng[i + 9] == (value >> 8);
            if (!entry) continue;
            dng[i + 8] = static_cast<std::uint8_t>(claimed & 0xFF);
            dng[i + 9] = static_cast<std::uint8_t>(claimed >> 8);
            return;
        }
        FAIL() << "no size tag " << value;
    };
    patch(0x00, width, claimed_width);
    patch(0x01, height, claimed_height);
}

// A RAW header is held to the bounds of a JPEG's before LibRaw allocates for it: at most 500 megapixels, and no more
// pixels than the file's bits.
TEST(RawDecode, AHeaderClaimingTooManyPixelsIsRefusedBeforeDecoding) {
    fixtures::TempDir dir;
    const Bytes made = read_file(fixtures::write_dng(dir / "a.dng", scene(240, 160)));
    const std::vector<std::tuple<int, int, std::string>> claims = {
        {30000, 30000, "image too large: 30000 x 30000 pixels, more than 500 megapixels"},
        {8000, 6000, "damaged header: 8000 x 6000 pixels cannot fit in a file of "}};
    for (const auto& [width, height, message] : claims) {
        Bytes dng = made;
        claim_size(dng, 240, 160, width, height);
        fixtures::write_bytes(dir / "claims.dng", dng);
        std::string refusal = "(no error)";
        try {
            decode_raw(dir / "claims.dng", 0);
        } catch (const std::runtime_error& e) {
            refusal = e.what();
        }
        EXPECT_THAT(refusal, testing::HasSubstr(message));
    }
}

// A preview whose directory entries lie (here its Compression tag claims 2.9 million values) is not a JPEG to LibRaw:
// it is never unpacked, since LibRaw's loaders of other previews write past their buffers (seen under the sanitizer).
TEST(RawDecode, APreviewThatIsNoJpegIsNeverUnpacked) {
    fixtures::TempDir dir;
    Bytes dng = read_file(fixtures::write_dng(dir / "a.dng", scene(40, 30), {.orientation = 6, .preview_width = 20}));
    const Bytes compression_entry = {0x03, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00};
    const auto entry = std::search(dng.begin(), dng.end(), compression_entry.begin(), compression_entry.end());
    ASSERT_NE(entry, dng.end());
    entry[6] = 0x2C;
    fixtures::write_bytes(dir / "lying.dng", dng);
    EXPECT_FALSE(raw_preview(dir / "lying.dng"));
    EXPECT_EQ(read_photo_jpeg(dir / "lying.dng").orientation, 1) << "the rendering stands in for the preview";
}

TEST(RawBuild, ARawCardBuildsAndARebuildReadsNoRawFile) {
    fixtures::TempDir dir;
    const fs::path dcim = dir / "DCIM";
    for (int i = 1; i <= 3; ++i) fixtures::write_dng(dcim / ("100MEDIA/IMG_" + std::to_string(i) + ".DNG"), scene(240, 160, 60 + 10 * i));
    // A pair: the JPEG is used unless the RAW file is preferred.
    fixtures::write_jpeg(dcim / "100MEDIA/IMG_3.JPG", fixtures::solid(240, 160, 250));
    BuildOptions options{.dcim_dir = dcim, .output_path = dir / "out.mp4", .width = 120};
    testing::internal::CaptureStderr();
    const BuildResult first = build_timelapse(options);
    EXPECT_EQ(first.frames_written, 3);
    EXPECT_EQ(first.cache_created, 3);
    EXPECT_NEAR(fixtures::mean_sample(fixtures::video_frame(dir / "out.mp4", 2)), 250, 4);

    options.prefer_raw = true;
    const BuildResult raw = build_timelapse(options);
    EXPECT_EQ(raw.cache_reused, 2);
    EXPECT_EQ(raw.cache_created, 1);
    EXPECT_LT(fixtures::mean_sample(fixtures::video_frame(dir / "out.mp4", 2)), 200);

    // The cache holds the developed frames: RAW files whose picture data turned to junk (same size, time and
    // head) are never developed again.
    std::vector<double> means;
    for (int i = 0; i < 3; ++i) means.push_back(fixtures::mean_sample(fixtures::video_frame(dir / "out.mp4", i)));
    for (int i = 1; i <= 3; ++i) {
        const fs::path photo = dcim / ("100MEDIA/IMG_" + std::to_string(i) + ".DNG");
        const auto time = fs::last_write_time(photo);
        Bytes bytes = read_file(photo);
        std::fill(bytes.begin() + static_cast<long>(bytes.size() / 2), bytes.end(), 0x42);
        fixtures::write_bytes(photo, bytes);
        fs::last_write_time(photo, time);
    }
    const BuildResult again = build_timelapse(options);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.cache_reused, 3);
    EXPECT_EQ(again.frames_written, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(fixtures::mean_sample(fixtures::video_frame(dir / "out.mp4", i)), means[static_cast<std::size_t>(i)], 0.5);
}
