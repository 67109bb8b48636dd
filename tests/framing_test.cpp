// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/framing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "dng_fixture.h"
#include "fixtures.h"

using namespace timelapse;
using ::testing::ElementsAreArray;
using fixtures::HOUR;
using fixtures::CameraRun;

namespace {

constexpr double START = 1.7e9;

struct FramingCase {
    const char* name;
    std::vector<CameraRun> shoots;
    bool sequences;
    std::vector<std::size_t> starts;
    std::vector<std::string> refused;  // file names
    std::vector<std::size_t> turned;   // kept positions standing by their sequence's orientation
    std::optional<JpegSize> shape;
};

using fixtures::PrintTo;

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, SequencesShapesAndMistags) {
    const FramingCase c = GetParam();
    fixtures::TempDir dir;
    const std::vector<std::filesystem::path> photos = fixtures::write_shoots(dir / "DCIM", c.shoots);
    const Framing framing = *frame_photos(photos, {.sequences = c.sequences, .workers = 2});
    EXPECT_THAT(framing.sequence_starts, ElementsAreArray(c.starts));
    std::vector<std::string> refused;
    for (const auto& [photo, reason] : framing.refused) {
        refused.push_back(photo.filename().string());
        EXPECT_THAT(reason, ::testing::HasSubstr("never stretched"));
    }
    EXPECT_THAT(refused, ElementsAreArray(c.refused));
    ASSERT_EQ(framing.photos.size() + framing.refused.size(), photos.size());
    ASSERT_EQ(framing.orientations.size(), framing.photos.size());
    std::vector<std::size_t> turned;
    for (std::size_t i = 0; i < framing.orientations.size(); ++i)
        if (framing.orientations[i]) {
            turned.push_back(i);
            EXPECT_EQ(*framing.orientations[i], 1);
        }
    EXPECT_THAT(turned, ElementsAreArray(c.turned));
    ASSERT_EQ(framing.shape.has_value(), c.shape.has_value());
    if (c.shape) {
        EXPECT_EQ(framing.shape->width * c.shape->height, c.shape->width * framing.shape->height);
    }
}

const CameraRun NOON{.photos = 12, .scene = 1, .start = START};
const CameraRun EVENING{.photos = 12, .scene = 2, .start = START + 2 * HOUR};
const CameraRun PORTRAIT{.scene = 3, .start = START + HOUR, .width = 120, .height = 160};
const CameraRun NEAR{.scene = 3, .start = START + HOUR, .width = 150, .height = 120};

CameraRun without_exif(CameraRun shoot) {
    shoot.exif_time = false;
    return shoot;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FramingTest,
    ::testing::Values(
        FramingCase{"one sequence", {NOON}, true, {0}, {}, {}, std::nullopt},
        FramingCase{"two sequences", {NOON, EVENING}, true, {0, 12}, {}, {}, std::nullopt},
        FramingCase{"sequences not asked for", {NOON, EVENING}, false, {0}, {}, {}, std::nullopt},
        // Modification times say when a file was written (copied), not when it was shot: they never cut.
        FramingCase{"file times", {without_exif(NOON), without_exif(EVENING)}, true, {0}, {}, {}, std::nullopt},
        FramingCase{"a portrait stray", {NOON, PORTRAIT, EVENING}, true, {0, 12}, {"IMG_0013.JPG"}, {}, std::nullopt},
        FramingCase{"a near-aspect stray", {NOON, NEAR, EVENING}, true, {0, 12, 13}, {}, {}, JpegSize{160, 120}},
        FramingCase{"a portrait by its tag", {NOON, {.scene = 3, .start = START + HOUR, .orientation = 6}}, false, {0},
                    {"IMG_0013.JPG"}, {}, std::nullopt},
        FramingCase{"a mis-tagged frame", {{.photos = 20, .orientation = 1, .mistagged = 7}}, false, {0}, {}, {7},
                    std::nullopt},
        // Stored turned and tagged upright into the sequence's landscape shape: their tags are right.
        FramingCase{"tagged upright into the sequence's shape",
                    {NOON, {.photos = 2, .start = START + 60, .width = 120, .height = 160, .orientation = 6},
                     {.photos = 2, .start = START + 70, .width = 120, .height = 160, .orientation = 8}},
                    false, {0}, {}, {}, std::nullopt},
        // A half turn keeps the shape: the tag is trusted.
        FramingCase{"upside down by its tag", {NOON, {.start = START + 60, .orientation = 3}}, false, {0}, {}, {},
                    std::nullopt},
        // One landscape and one portrait photo: neither is a stray.
        FramingCase{"no shape shared", {{.start = START}, {.scene = 2, .start = START + HOUR, .width = 120, .height = 160}},
                    true, {0, 1}, {}, {}, std::nullopt}),
    fixtures::by_case_name);

TEST(Framing, PlainChangesNothingAndACancelReadsNothing) {
    const std::vector<std::filesystem::path> photos = {"a.jpg", "b.jpg"};
    const Framing plain = plain_framing(photos);
    EXPECT_EQ(plain.photos, photos);
    EXPECT_THAT(plain.sequence_starts, ElementsAreArray({0u}));
    EXPECT_EQ(plain.orientations, (std::vector<std::optional<int>>(2)));
    EXPECT_FALSE(frame_photos(photos, {.cancel_check = [] { return true; }}));
}

// Turning an upright image from one orientation to another moves its pixels as turning the stored image would.
TEST(Framing, ReorientedMovesPixelsAsTheTagsDo) {
    const Image stored = fixtures::textured(6, 4);
    for (int from = 1; from <= 8; ++from)
        for (int to = 1; to <= 8; ++to) {
            const Image turned = reoriented(apply_orientation(stored, from), from, to);
            const Image expected = apply_orientation(stored, to);
            EXPECT_EQ(turned.pixels, expected.pixels) << from << " to " << to;
            EXPECT_EQ(turned.width, expected.width);
        }
}

// A photo of another aspect among the card's is refused by one rule, whether a camera's JPEG or its RAW file.
TEST(Framing, ARawFileOfAnotherAspectIsRefusedAsItsJpegIs) {
    for (const char* name : {"IMG_0013.JPG", "IMG_0013.DNG"}) {
        SCOPED_TRACE(name);
        fixtures::TempDir dir;
        std::vector<std::filesystem::path> photos = fixtures::write_shoots(dir / "DCIM", {NOON});
        const Image wide = fixtures::solid(180, 120, 90);  // 3:2 among 4:3
        const fixtures::CameraExif taken{.taken = "2023:11:14 22:14:20"};
        photos.push_back(std::string(name).ends_with(".DNG")
                             ? fixtures::write_dng(dir / "DCIM" / name, wide, {.exif = taken})
                             : fixtures::write_jpeg(dir / "DCIM" / name, wide, taken));
        const Framing framing = *frame_photos(photos, {.sequences = true, .workers = 2});
        ASSERT_EQ(framing.refused.size(), 1u);
        EXPECT_EQ(framing.refused.front().first.filename(), name);
        EXPECT_EQ(framing.photos.size(), 12u);
    }
}

}  // namespace

// Each run's RAW photos share the median of their as-shot balances, red and blue apart; a JPEG's run takes it too
// (a JPEG never develops), a run without RAW photos has none.
TEST(Framing, EachRunHoldsTheMedianOfItsWhiteBalances) {
    const auto raw = [](double red, double blue) { return PhotoInfo{.white_balance = WhiteBalance{red, blue}}; };
    const std::vector<PhotoInfo> infos = {raw(2.0, 1.5), raw(2.2, 1.4), PhotoInfo{}, raw(1.9, 1.6),
                                          PhotoInfo{},   raw(1.0, 1.0), PhotoInfo{}};
    const std::vector<std::optional<WhiteBalance>> held = sequence_white_balances(infos, {0, 5, 6});
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(held[i], (WhiteBalance{2.0, 1.5})) << i;
    EXPECT_EQ(held[5], (WhiteBalance{1.0, 1.0}));
    EXPECT_FALSE(held[6]);
    // One run: the even count's middle pair.
    const WhiteBalance all = *sequence_white_balances(infos, {}).front();
    EXPECT_NEAR(all.red, 1.95, 1e-12);
    EXPECT_NEAR(all.blue, 1.45, 1e-12);
}
