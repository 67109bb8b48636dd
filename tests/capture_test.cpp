// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <tuple>

#include "fixtures.h"

using namespace timelapse;
using namespace std::chrono;

namespace {

// Writes small JPEGs with chosen EXIF values into a temporary folder, reads their heads back and
// compares the capture time, its source, orientation, size, exposure and camera name with what was
// put in. A table drives the single reads; separate tests then cover metadata far into the file,
// cut or missing files, and a batch read with progress and cancelling. The last two tests need no
// file and check how an instant is turned into clock fields. Width and height differ, so a missed
// or needless quarter turn shows up in the sizes.
constexpr int WIDTH = 64, HEIGHT = 48;

// The last argument counts microseconds, so a quarter of a second is 250'000. The date must exist
// in the calendar, while hours, minutes and seconds are simply added to its midnight.
CaptureInstant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
    return CaptureInstant(sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us));
}

// A modification time far from any EXIF time of the table, so that a fallback cannot pass for a reading.
const auto MODIFIED = utc(2019, 3, 4, 5, 6, 7);

struct InfoCase {
    const char* name;
    fixtures::CameraExif exif;
    // When false, the photo is written without an EXIF block and the exif field is not used.
    bool has_exif;
    CaptureInstant instant;
    TimeSource source;
    // Signed minutes, so -05:30 is -330; empty means that the reader must report no offset at all,
    // which differs from an offset of 0.
    std::optional<int> offset_minutes;
    int orientation;
    // The size after the orientation is applied: 6 and 8 swap 64x48 into 48x64, 1 and 3 keep it.
    int upright_width, upright_height;
    std::optional<double> exposure_value;
};

using fixtures::PrintTo;

class PhotoInfoTest : public ::testing::TestWithParam<InfoCase> {};

TEST_P(PhotoInfoTest, HeadGivesTimeOrientationSizeAndExposure) {
    const InfoCase c = GetParam();
    fixtures::TempDir dir;
    const auto image = fixtures::textured(WIDTH, HEIGHT);
    const auto path = c.has_exif ? fixtures::write_jpeg(dir / "IMG_0001.JPG", image, c.exif)
                                 : fixtures::write_jpeg(dir / "IMG_0001.JPG", image);
    // Must follow the write, which would stamp the file with the present moment. The conversion is
    // needed because files are dated on a clock of their own.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(MODIFIED));

    const PhotoInfo info = read_photo_info(path);
    EXPECT_EQ(info.error, "");
    // The lines below dereference the time, so the test has to stop here when there is none.
    ASSERT_TRUE(info.time);
    EXPECT_EQ(info.time->instant, c.instant);
    EXPECT_EQ(info.time->source, c.source);
    EXPECT_EQ(info.time->utc_offset.has_value(), c.offset_minutes.has_value());
    if (c.offset_minutes) {
        EXPECT_EQ(info.time->utc_offset->count(), *c.offset_minutes);
    }
    EXPECT_EQ(info.orientation, c.orientation);
    EXPECT_EQ(info.upright_width, c.upright_width);
    EXPECT_EQ(info.upright_height, c.upright_height);
    // Asserted on both sides before either value is dereferenced; an exposure found where none is
    // expected fails as well.
    ASSERT_EQ(info.exposure.value().has_value(), c.exposure_value.has_value());
    if (c.exposure_value) {
        EXPECT_NEAR(*info.exposure.value(), *c.exposure_value, 1e-9);
    }
}

// An offset is subtracted to reach UTC: 20:00 at -05:30 becomes 01:30 of the next day, here in the
// next year. Without an offset the clock reading is kept as if it were UTC. The zeroed date falls
// back to the file's time but keeps its exposure: log2(2.8^2 / 2) - log2(1600 / 100), about -2.03.
// With the shutter alone, 1/8 s gives log2(8) = 3.
INSTANTIATE_TEST_SUITE_P(
    Table, PhotoInfoTest,
    ::testing::Values(
        // 12:04:31.25 at UTC+2, turned a quarter: 10:04:31.25 UTC, portrait; EV = log2(8^2 * 250) - log2(2).
        InfoCase{"everything", {.taken = "2026:05:02 12:04:31", .subsec = "25", .offset = "+02:00", .orientation = 6,
                                .exposure_time = 1.0 / 250, .f_number = 8, .iso = 200},
                 true, utc(2026, 5, 2, 10, 4, 31, 250'000), TimeSource::exif, 120, 6, HEIGHT, WIDTH,
                 std::log2(64.0 * 250) - 1},
        InfoCase{"no offset: the camera's clock", {.taken = "2026:05:02 23:59:59", .subsec = "007"}, true,
                 utc(2026, 5, 2, 23, 59, 59, 7'000), TimeSource::exif, std::nullopt, 1, WIDTH, HEIGHT, std::nullopt},
        InfoCase{"west of Greenwich", {.taken = "2026:12:31 20:00:00", .offset = "-05:30"}, true,
                 utc(2027, 1, 1, 1, 30, 0), TimeSource::exif, -330, 1, WIDTH, HEIGHT, std::nullopt},
        InfoCase{"no EXIF", {}, false, MODIFIED, TimeSource::file, std::nullopt, 1, WIDTH, HEIGHT, std::nullopt},
        InfoCase{"orientation only", {.orientation = 8}, true, MODIFIED, TimeSource::file, std::nullopt, 8, HEIGHT,
                 WIDTH, std::nullopt},
        InfoCase{"zeroed date", {.taken = "0000:00:00 00:00:00", .exposure_time = 2, .f_number = 2.8, .iso = 1600},
                 true, MODIFIED, TimeSource::file, std::nullopt, 1, WIDTH, HEIGHT,
                 std::log2(2.8 * 2.8 / 2) - 4},
        InfoCase{"shutter only: a lens without contacts", {.taken = "2026:05:02 12:00:00", .exposure_time = 1.0 / 8},
                 true, utc(2026, 5, 2, 12, 0, 0), TimeSource::exif, std::nullopt, 1, WIDTH, HEIGHT, 3.0},
        InfoCase{"camera-sized block", {.taken = "2026:05:03 06:00:00", .orientation = 3, .camera_sized = true},
                 true, utc(2026, 5, 3, 6, 0, 0), TimeSource::exif, std::nullopt, 3, WIDTH, HEIGHT, std::nullopt}),
    fixtures::by_case_name);

// An XMP block (APP1 too) and 60 KB comment segments before the EXIF block: the EXIF block and the frame header
// lie beyond the first read.
// The body is named once: a model that repeats its make keeps the make out; the serial number follows.
TEST(PhotoInfo, TheCameraBody) {
    fixtures::TempDir dir;
    // Each row holds make, model, serial number and the expected name. NIKON Z 6 does not repeat
    // the whole of NIKON CORPORATION, so both stay; empty parts leave no stray blank or #.
    const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
        {"Canon", "Canon EOS R6", "032021001234", "Canon EOS R6 #032021001234"},
        {"NIKON CORPORATION", "NIKON Z 6", "", "NIKON CORPORATION NIKON Z 6"},
        {"FUJIFILM", "X-T4", "", "FUJIFILM X-T4"},
        {"", "", "1234", "#1234"},
        {"GoPro", "", "", "GoPro"},
        {"", "", "", ""},
    };
    for (const auto& [make, model, serial, named] : cases) {
        const std::filesystem::path photo = fixtures::write_jpeg(dir / "a.jpg", fixtures::textured(32, 24),
                                                    {.taken = "2026:05:02 14:30:00", .make = make, .model = model, .serial = serial});
        EXPECT_EQ(read_photo_info(photo).camera, named) << make << "/" << model;
    }
}

TEST(PhotoInfo, SegmentsBeyondTheHeadAreFollowed) {
    fixtures::TempDir dir;
    Bytes jpeg = fixtures::jpeg_bytes(fixtures::textured(WIDTH, HEIGHT), 90,
                                      {.taken = "2026:05:02 12:00:00", .orientation = 6, .camera_sized = true});
    const std::string xmp = "http://ns.adobe.com/xap/1.0/";
    // A JPEG segment's length is big-endian and counts its own two bytes. Adding the zero after
    // the identifier gives size + 3, here 28 + 3 = 31, which fits the low byte.
    Bytes comments = {0xFF, 0xE1, 0, static_cast<std::uint8_t>(xmp.size() + 3)};
    comments.insert(comments.end(), xmp.begin(), xmp.end());
    comments.push_back(0);
    for (int i = 0; i < 4; ++i) {
        const std::size_t length = 60000;
        // 60000 is 0xEA60, written as EA 60, and stays below the 65535 a segment can hold.
        comments.insert(comments.end(), {0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length & 0xFF)});
        // The two length bytes are already written, so 59998 bytes of filling remain. A wrong
        // count would put the next marker where the reader does not look for it.
        comments.resize(comments.size() + length - 2, 'x');
    }
    // The first two bytes are the start-of-image marker, which has to stay in front.
    jpeg.insert(jpeg.begin() + 2, comments.begin(), comments.end());
    fixtures::write_bytes(dir / "far.jpg", jpeg);
    const PhotoInfo info = read_photo_info(dir / "far.jpg");
    ASSERT_TRUE(info.time);
    EXPECT_EQ(info.time->source, TimeSource::exif);
    EXPECT_EQ(info.orientation, 6);
    // Needs both finds: the frame header for the size and orientation 6 for the swap.
    EXPECT_EQ(info.upright_width, HEIGHT);
}

// Damage is a value: whatever is left of the file, the answer is a time (its own or the file's) and never a throw.
TEST(PhotoInfo, DamagedAndMissingFilesAreValues) {
    fixtures::TempDir dir;
    const Bytes whole = fixtures::jpeg_bytes(fixtures::textured(WIDTH, HEIGHT), 90,
                                             {.taken = "2026:05:02 12:00:00", .camera_sized = true});
    // The cuts run from an empty file through a broken marker to half the file. The time's source
    // is left unchecked, since it may depend on how much of the EXIF block survived.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{40}, std::size_t{5000},
                            whole.size() / 2}) {
        fixtures::write_bytes(dir / "cut.jpg", Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        const PhotoInfo info = read_photo_info(dir / "cut.jpg");
        EXPECT_EQ(info.error, "") << cut;
        ASSERT_TRUE(info.time) << cut;
        EXPECT_FALSE(info.upright_width) << cut;
    }
    fixtures::write_bytes(dir / "notes.jpg", Bytes{'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(read_photo_info(dir / "notes.jpg").time->source, TimeSource::file);

    // A file that is gone has no modification time to fall back on, so here the time is absent and
    // the error is filled.
    const PhotoInfo missing = read_photo_info(dir / "gone.jpg");
    EXPECT_FALSE(missing.time);
    EXPECT_NE(missing.error, "");
}

TEST(PhotoInfo, ManyAreReadInOrderAndACancelledReadIsAbsent) {
    fixtures::TempDir dir;
    std::vector<std::filesystem::path> photos;
    const auto image = fixtures::textured(WIDTH, HEIGHT);
    for (int i = 0; i < 40; ++i) {
        char taken[32];
        // The index becomes the second and, below, the ISO value, so results handed back in the
        // wrong order cannot match: photo 39 is 12:00:39 at ISO 139.
        std::snprintf(taken, sizeof taken, "2026:05:02 12:%02d:%02d", i / 60, i % 60);
        photos.push_back(fixtures::write_jpeg(dir / ("IMG_" + std::to_string(1000 + i) + ".JPG"), image,
                                              {.taken = taken, .iso = 100 + i}));
    }
    long long last_progress = 0;
    const auto infos = read_photo_infos(photos, 3, [&](long long done, long long total, const std::string&) {
        EXPECT_EQ(total, 40);
        last_progress = done;
    });
    ASSERT_TRUE(infos);
    ASSERT_EQ(infos->size(), photos.size());
    EXPECT_EQ(last_progress, 40);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ((*infos)[i].time->instant, utc(2026, 5, 2, 12, i / 60, i % 60)) << i;
        EXPECT_EQ((*infos)[i].exposure.iso, 100 + i);
    }

    std::atomic<int> asked{0};
    // The answer turns true at the sixth question, well before 40 photos are done; the whole
    // result is then absent rather than a shorter list.
    EXPECT_FALSE(read_photo_infos(photos, 2, {}, [&] { return ++asked > 5; }));
}

TEST(CaptureTime, ShownAsTheCameraShowedIt) {
    const CaptureTime noon{.instant = utc(2026, 5, 2, 10, 4, 31), .utc_offset = hours(2)};
    const std::tm shown = shown_time(noon);
    EXPECT_EQ(shown.tm_hour, 12);
    EXPECT_EQ(shown.tm_min, 4);
    EXPECT_EQ(shown.tm_wday, 6);  // a Saturday
    // The second instant minus the first, so an earlier second one is negative. The missing offset
    // plays no part, as instants are compared.
    EXPECT_DOUBLE_EQ(seconds_between(noon, {.instant = utc(2026, 5, 2, 10, 4, 21)}), -10.0);
}

// Camera clocks set to the year 0 or 9999, and files dated centuries ahead, are shown as they are.
TEST(CaptureTime, ShownOutsideTheSystemClocksYears) {
    // A 64-bit count of nanoseconds since 1970 reaches from about 1677 to 2262, and these years
    // all lie outside it.
    for (const int year : {0, 1, 1600, 2300, 9999}) {
        // 23:00 less 14 hours is 09:00 of the same day, so the year must not change.
        const std::tm exif = shown_time({.instant = utc(year, 12, 31, 23, 0, 0), .utc_offset = hours(-14)});
        EXPECT_EQ(exif.tm_year, year - 1900) << year;
        EXPECT_EQ(exif.tm_hour, 9) << year;
        // Noon in mid-June stays in its year under whatever time zone is applied, so the year can
        // be checked on every machine.
        const std::tm file = shown_time({.instant = utc(year, 6, 15, 12, 0, 0), .source = TimeSource::file});
        EXPECT_EQ(file.tm_year, year - 1900) << year;
    }
}

}  // namespace
