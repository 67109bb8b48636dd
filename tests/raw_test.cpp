// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/raw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>

#include "dng_fixture.h"
#include "fixtures.h"
#include "stepped_card.h"
#include "timelapse_app/builder.h"
#include "timelapse_app/cache.h"
#include "timelapse_app/card.h"
#include "timelapse_app/deflicker_exposure.h"
#include "timelapse_app/images.h"
#include "timelapse_app/sequences.h"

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
    // head; the fixture's directories, which the white balance is read from, lie after the picture) are never
    // developed again.
    std::vector<double> means;
    for (int i = 0; i < 3; ++i) means.push_back(fixtures::mean_sample(fixtures::video_frame(dir / "out.mp4", i)));
    for (int i = 1; i <= 3; ++i) {
        const fs::path photo = dcim / ("100MEDIA/IMG_" + std::to_string(i) + ".DNG");
        const auto time = fs::last_write_time(photo);
        Bytes bytes = read_file(photo);
        std::fill(bytes.begin() + static_cast<long>(bytes.size() / 4), bytes.begin() + static_cast<long>(bytes.size() * 3 / 4), 0x42);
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

namespace {

// A grey picture with a bright patch at `patch` (0..255) over a quarter of it: the patch sets the frame's brightest
// raw value, the grey shows whether the frame was scaled.
Image patched_grey(int patch) {
    Image image = fixtures::solid(160, 120, 100);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x) std::fill_n(image.row(y) + x * 3, 3, static_cast<std::uint8_t>(patch));
    return image;
}

double grey_mean(const Image& image) {
    double sum = 0;
    int count = 0;
    for (int y = image.height / 2 + 4; y < image.height - 4; ++y)
        for (int x = 4; x < image.width - 4; ++x, ++count) sum += image.row(y)[x * 3 + 1];
    return sum / count;
}

}  // namespace

// Frames whose brightest raw values lie at 60 to 100% of the white level develop on one scale: the grey that all of
// them share comes out the same, and every patch as bright as its raw data.
TEST(RawDecode, EveryFrameDevelopsOnTheWhiteLevelsScale) {
    fixtures::TempDir dir;
    for (const int patch : {203, 220, 231, 243, 250, 255}) {
        const Image developed = decode_raw(fixtures::write_dng(dir / "a.dng", patched_grey(patch)), 0);
        EXPECT_NEAR(grey_mean(developed), 100, 1.5) << "patch " << patch;
        EXPECT_NEAR(developed.row(30)[40 * 3 + 1], patch, 2) << "patch " << patch;
    }
}

namespace {

const fs::file_time_type MODIFIED = fs::file_time_type::clock::from_sys(
    std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year{2019} / 3 / 4)));

fs::path raw_photo(const fs::path& path, const fixtures::DngOptions& options) {
    fixtures::write_dng(path, scene(64, 48), options);
    fs::last_write_time(path, MODIFIED);
    return path;
}

std::chrono::sys_time<std::chrono::microseconds> at(const char* clock, int microseconds = 0) {
    return *clock_reading(clock) + std::chrono::microseconds(microseconds);
}

}  // namespace

// The capture time as the camera's clock and offset tell it, whatever this machine's time zone; orientation,
// upright size, exposure and white balance from the file's metadata; the file's time where it records none.
TEST(RawInfo, MetadataGivesTimeOrientationSizeExposureAndWhiteBalance) {
    fixtures::TempDir dir;
    const char* zone = std::getenv("TZ");
    const std::string kept = zone ? zone : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    const PhotoInfo full = read_photo_info(raw_photo(
        dir / "full.dng", {.orientation = 6,
                           .exif = {.taken = "2026:05:02 12:04:31", .subsec = "25", .offset = "+02:00",
                                    .exposure_time = 1.0 / 250, .f_number = 8, .iso = 200},
                           .as_shot_neutral = {0.5f, 1.0f, 0.8f}}));
    const PhotoInfo clock = read_photo_info(raw_photo(dir / "clock.dng", {.exif = {.taken = "2026:03:08 02:30:00"}}));
    const PhotoInfo none = read_photo_info(raw_photo(dir / "none.dng", {}));
    zone ? ::setenv("TZ", kept.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();

    ASSERT_TRUE(full.time);
    EXPECT_EQ(full.time->instant, at("2026:05:02 10:04:31", 250'000));
    EXPECT_EQ(full.time->source, TimeSource::exif);
    EXPECT_EQ(full.time->utc_offset, std::chrono::minutes(120));
    EXPECT_EQ(full.orientation, 6);
    EXPECT_EQ(full.upright_width, 48);
    EXPECT_EQ(full.upright_height, 64);
    // The fixture's writer keeps the rationals in single precision.
    EXPECT_NEAR(*full.exposure.seconds, 1.0 / 250, 1e-9);
    EXPECT_NEAR(*full.exposure.f_number, 8, 1e-6);
    EXPECT_DOUBLE_EQ(*full.exposure.iso, 200);
    ASSERT_TRUE(full.white_balance);
    EXPECT_NEAR(full.white_balance->red, 2.0, 1e-4);
    EXPECT_NEAR(full.white_balance->blue, 1.25, 1e-4);

    // A clock reading that New York's clocks skip (the change to summer time) is still the camera's.
    ASSERT_TRUE(clock.time);
    EXPECT_EQ(clock.time->instant, at("2026:03:08 02:30:00"));
    EXPECT_FALSE(clock.time->utc_offset);
    EXPECT_EQ(clock.orientation, 1);
    EXPECT_EQ(clock.upright_width, 64);
    EXPECT_FALSE(clock.exposure.seconds);

    ASSERT_TRUE(none.time);
    EXPECT_EQ(none.time->source, TimeSource::file);
    EXPECT_EQ(none.time->instant, std::chrono::time_point_cast<std::chrono::microseconds>(fs::file_time_type::clock::to_sys(MODIFIED)));
    EXPECT_EQ(none.error, "");

    // A file LibRaw cannot read has its file's time and nothing else, as a damaged JPEG.
    fixtures::write_bytes(dir / "junk.nef", Bytes(5000, 0x42));
    const PhotoInfo junk = read_photo_info(dir / "junk.nef");
    ASSERT_TRUE(junk.time);
    EXPECT_EQ(junk.time->source, TimeSource::file);
    EXPECT_FALSE(junk.upright_width);
    EXPECT_FALSE(junk.white_balance);
}

// The exposure program and mode are read alike from a JPEG's and a RAW file's EXIF; the program decides whether the
// camera chose the exposure, the mode where no program is recorded (0, "not defined", is none).
TEST(RawInfo, ExposureProgramAndModeTellAutomaticExposure) {
    fixtures::TempDir dir;
    struct Case {
        std::optional<int> program, mode;
        std::optional<int> read_program;
        std::optional<bool> automatic;
    };
    const std::vector<Case> cases = {
        {1, 1, 1, false}, {3, 0, 3, true},   {2, 1, 2, true},   {0, 1, std::nullopt, false}, {{}, 0, {}, true},
        {{}, 2, {}, true}, {4, {}, 4, true}, {{}, {}, {}, {}}, {9, {}, std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fixtures::CameraExif exif{.taken = "2026:05:02 12:00:00", .program = c.program, .mode = c.mode};
        const std::string name = "p" + std::to_string(n++);
        for (const PhotoInfo& info :
             {read_photo_info(fixtures::write_jpeg(dir / (name + ".jpg"), scene(64, 48), exif)),
              read_photo_info(raw_photo(dir / (name + ".dng"), {.exif = exif}))}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(info.exposure.program, c.read_program);
            EXPECT_EQ(info.exposure.mode, c.mode);
            EXPECT_EQ(info.exposure.automatic(), c.automatic);
        }
    }
}

namespace {

// Two shoots of `count` RAW photos an hour apart on a card copied without its file times (every file the same
// modification time), the first a view of scene 1, the second of scene 2, as DNGs named in shooting order.
std::vector<fs::path> write_raw_shoots(const fs::path& folder, int count) {
    std::vector<fs::path> photos;
    for (int shoot = 0; shoot < 2; ++shoot)
        for (int i = 0; i < count; ++i) {
            std::mt19937 rng(static_cast<unsigned>(shoot * 100 + i));
            const Image view = fixtures::scene_photo(fixtures::scene_view(1 + shoot, 160, 120, 4), 4, 0, 0, 1.0, rng);
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.DNG", static_cast<int>(photos.size()) + 1);
            const double taken = 1.7e9 + shoot * 3600 + i * 5;
            photos.push_back(fixtures::write_dng(folder / name, view, {.exif = fixtures::taken_at(taken)}));
            fs::last_write_time(photos.back(), MODIFIED);
        }
    return photos;
}

}  // namespace

// A RAW-only card copied without its file times is cut where its JPEGs would be: by the camera's clock.
TEST(RawInfo, ARawOnlyCardIsCutIntoItsSequencesByTheCamerasClock) {
    fixtures::TempDir dir;
    const std::vector<fs::path> photos = write_raw_shoots(dir / "DCIM/100MEDIA", 12);
    const std::vector<PhotoInfo> infos = read_photo_infos(photos).value();
    const SequenceSplit split = split_photos(photos, infos);
    ASSERT_EQ(split.sequences.size(), 2u);
    EXPECT_EQ(split.sequences[0].size(), 12u);
    EXPECT_EQ(split.sequences[1].first, 12u);
    EXPECT_DOUBLE_EQ(split.sequences[1].median_interval, 5);
    const std::vector<fs::path> second =
        choose_photos(collect_images(dir / "DCIM"), {.dcim_dir = dir / "DCIM", .choice = {.sequences = {2}}});
    EXPECT_EQ(second, std::vector<fs::path>(photos.begin() + 12, photos.end()));
}

namespace {

// The frame-to-frame standard deviations of the video's red and blue means against its green ones.
std::pair<double, double> colour_spread(const fs::path& video, int frames) {
    std::vector<double> red, blue;
    for (int i = 0; i < frames; ++i) {
        const Image frame = fixtures::video_frame(video, i);
        red.push_back(channel_mean(frame, 0) / channel_mean(frame, 1));
        blue.push_back(channel_mean(frame, 2) / channel_mean(frame, 1));
    }
    const auto deviation = [](const std::vector<double>& v) {
        double mean = 0, square = 0;
        for (double x : v) mean += x / static_cast<double>(v.size());
        for (double x : v) square += (x - mean) * (x - mean) / static_cast<double>(v.size());
        return std::sqrt(square);
    };
    return {deviation(red), deviation(blue)};
}

}  // namespace

// A sequence shot with automatic white balance (its as-shot multipliers jitter by up to 5% in red and blue) holds
// one balance; each frame's own stays an option, and a frame developed with another balance is another cache entry
// (reduced again, then found again).
TEST(RawBuild, ASequenceDevelopsWithOneWhiteBalance) {
    fixtures::TempDir dir;
    constexpr int FRAMES = 12;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> jitter(-0.05f, 0.05f);
    for (int i = 0; i < FRAMES; ++i) {
        const float red = 1.0f + jitter(rng), blue = 1.0f + jitter(rng);
        raw_photo(dir / ("DCIM/100MEDIA/IMG_" + std::to_string(10 + i) + ".DNG"),
                  {.exif = fixtures::taken_at(1.7e9 + 5 * i), .as_shot_neutral = {1.0f / red, 1.0f, 1.0f / blue}});
    }
    BuildOptions options{.dcim_dir = dir / "DCIM", .output_path = dir / "out.mp4", .width = 64};
    options.video.quality = 10;
    const BuildResult held = build_timelapse(options);
    EXPECT_EQ(held.cache_created, FRAMES);
    const auto [held_red, held_blue] = colour_spread(options.output_path, FRAMES);

    options.white_balance_per_frame = true;
    const BuildResult own = build_timelapse(options);
    EXPECT_EQ(own.cache_created, FRAMES);
    EXPECT_EQ(own.cache_reused, 0);
    const auto [own_red, own_blue] = colour_spread(options.output_path, FRAMES);
    RecordProperty("red_per_frame_per_sequence", std::to_string(own_red) + " " + std::to_string(held_red));
    RecordProperty("blue_per_frame_per_sequence", std::to_string(own_blue) + " " + std::to_string(held_blue));
    EXPECT_GT(own_red, 0.005);
    EXPECT_GT(own_blue, 0.005);
    EXPECT_LT(held_red * 5, own_red);
    EXPECT_LT(held_blue * 5, own_blue);
    EXPECT_EQ(build_timelapse(options).cache_reused, FRAMES);
}

// The exposure a RAW file records gives the deflicker's exposure steps the gains its JPEG gives.
TEST(RawInfo, ExposureStepsFromRawFilesAreThoseOfTheirJpegs) {
    fixtures::TempDir dir;
    const day_to_night::Frames f = day_to_night::generate({.frames = 90});
    const std::vector<fs::path> jpegs = fixtures::write_stepped_card(dir / "100MEDIA", f.means, f.exposure);
    std::vector<fs::path> raws;
    for (std::size_t t = 0; t < jpegs.size(); ++t) {
        const fixtures::CameraExif exif{.exposure_time = std::exp2(f.exposure[t]) / 250, .f_number = 8, .iso = 100};
        raws.push_back(fixtures::write_dng(fs::path(jpegs[t]).replace_extension(".DNG"),
                                           decode_rgb(read_file(jpegs[t])), {.exif = exif}));
    }
    std::vector<std::optional<double>> means, from_jpegs, from_raws;
    for (const fs::path& jpeg : jpegs) means.push_back(mean_luma(jpeg));
    const std::vector<PhotoInfo> jpeg_infos = read_photo_infos(jpegs).value(), raw_infos = read_photo_infos(raws).value();
    for (const PhotoInfo& info : jpeg_infos) from_jpegs.push_back(exposure_stops(info.exposure));
    for (const PhotoInfo& info : raw_infos) from_raws.push_back(exposure_stops(info.exposure));
    ASSERT_EQ(from_raws.size(), from_jpegs.size());
    for (std::size_t t = 0; t < from_raws.size(); ++t) {
        ASSERT_TRUE(from_raws[t]) << t;
        EXPECT_NEAR(*from_raws[t], *from_jpegs[t], 1e-6) << t;
    }
    const EffectSettings effects{.deflicker = true, .deflicker_exposure = true};
    const std::vector<double> jpeg_gains = selection_deflicker_gains(means, from_jpegs, effects);
    const std::vector<double> raw_gains = selection_deflicker_gains(means, from_raws, effects);
    for (std::size_t t = 0; t < jpeg_gains.size(); ++t) EXPECT_NEAR(raw_gains[t], jpeg_gains[t], 1e-6) << t;
}

// Photos, JPEG or RAW, that record a program other than manual have the plain deflicker's gains with exposure steps
// on: their changes are the camera's. Recorded manual, the same changes are steps.
TEST(RawInfo, PhotosRecordingAutomaticExposureGetThePlainGains) {
    fixtures::TempDir dir;
    const day_to_night::Frames f = day_to_night::generate({.frames = 90});
    const EffectSettings effects{.deflicker = true, .deflicker_exposure = true};
    for (const int program : {1, 3}) {
        const fs::path folder = dir / std::to_string(program);
        const std::vector<fs::path> jpegs = fixtures::write_stepped_card(folder, f.means, f.exposure, program);
        std::vector<fs::path> raws;
        Sources measured;
        std::vector<std::optional<double>> means;
        for (std::size_t t = 0; t < jpegs.size(); ++t) {
            const fixtures::CameraExif exif{
                .exposure_time = std::exp2(f.exposure[t]) / 250, .f_number = 8, .iso = 100, .program = program};
            raws.push_back(fixtures::write_dng(fs::path(jpegs[t]).replace_extension(".DNG"),
                                               decode_rgb(read_file(jpegs[t])), {.exif = exif}));
            measured.emplace_back(jpegs[t]);
            means.push_back(mean_luma(jpegs[t]));
        }
        const std::vector<double> plain = derive_deflicker_gains(means);
        for (const auto& photos : {jpegs, raws}) {
            std::vector<Exposure> exposures;
            const std::vector<PhotoInfo> infos = read_photo_infos(photos).value();
            for (const PhotoInfo& info : infos) exposures.push_back(info.exposure);
            const std::vector<double> gains =
                compute_selection_deflicker_gains({.measured = measured, .exposures = exposures, .effects = effects});
            if (program == 1)
                EXPECT_NE(gains, plain) << photos[0];
            else
                EXPECT_EQ(gains, plain) << photos[0];
        }
    }
}
