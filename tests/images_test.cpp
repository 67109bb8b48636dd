// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/images.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "timelapse_app/types.h"

using namespace timelapse;
namespace fs = std::filesystem;

namespace {

TEST(NaturalKey, OrdersByTextCaseBlindAndDigitRunsByValue) {
    // DSCF2 comes before DSCF10 because 2 < 10, though as text the 1 would sort first. 100MEDIA
    // comes before .thumbnails because a leading number sorts before text, although the dot has
    // the lower character code. The last pair has numbers too long for a 64-bit integer, so digit
    // runs cannot be compared by parsing them into one.
    const std::vector<std::pair<std::string, std::string>> ascending = {
        {"DSCF2.JPG", "DSCF10.JPG"}, {"DSCF9.JPG", "DSCF10.JPG"},   {"DSCF10.JPG", "DSCF100.JPG"},
        {"img_9.jpg", "IMG_10.JPG"}, {"99MEDIA", "100MEDIA"},        {"IMG_0002.JPG", "img_0010.jpeg"},
        {"100MEDIA", ".thumbnails"}, {".thumbnails", "MISC"},        {"a", "a1"},
        {"x99999999999999999999999", "x100000000000000000000000"}};
    for (const auto& [a, b] : ascending) {
        EXPECT_LT(natural_key(a), natural_key(b)) << a << " < " << b;
        // The reverse is checked too, since a sort needs a strict order: a comparison that held
        // both ways would pass the line above.
        EXPECT_FALSE(natural_key(b) < natural_key(a)) << b << " !< " << a;
    }
    // Leading zeros and letter case leave the keys equal, so such names tie in a sort by key
    // alone.
    EXPECT_EQ(natural_key("DSCF01.JPG"), natural_key("DSCF1.JPG"));
    EXPECT_EQ(natural_key("img1.jpg"), natural_key("IMG1.JPG"));
}

TEST(ImageExtension, OnlyTheLastSuffixCounts) {
    for (const char* yes : {"a.JPG", "a.Jpeg", "a.jpeg", "._DSCF0001.JPG", "x.tar.jpg"}) EXPECT_TRUE(has_image_extension(yes)) << yes;
    for (const char* no : {".jpg", "a.jpe", "a.png", "a.heic", "a.jpg.", "jpg"}) EXPECT_FALSE(has_image_extension(no)) << no;
}

std::vector<std::string> names(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> out;
    // Worked out from the text of the paths alone, so a link keeps its own name instead of its
    // target's.
    for (const fs::path& p : paths) out.push_back(p.lexically_relative(root).string());
    return out;
}

// One byte is enough because collect_images goes by names and folders, not by picture content.
void touch(const fs::path& p) { fixtures::write_bytes(p, {1}); }

TEST(CollectImages, SubFoldersInNaturalOrderAndLooseFilesIgnored) {
    fixtures::TempDir dir;
    for (const char* f : {"101MEDIA/DSCF0001.JPG", "100MEDIA/DSCF10.JPG", "100MEDIA/DSCF9.JPG", "100MEDIA/notes.txt",
                          "loose.JPG", ".thumbnails/t1.jpg", "MISC/m.jpg", "100MEDIA/._DSCF9.JPG"})
        touch(dir / f);
    fs::create_directories(dir / "100MEDIA/nested");
    touch(dir / "100MEDIA/nested/deep.jpg");
    // The search goes one folder deep, so nested/deep.jpg is left out, and loose.JPG is ignored
    // because sub-folders exist. A leading dot excludes a folder but not a file: ._DSCF9.JPG
    // stays, ahead of DSCF9.JPG.
    EXPECT_EQ(names(collect_images(dir.path()), dir.path()),
              (std::vector<std::string>{"100MEDIA/._DSCF9.JPG", "100MEDIA/DSCF9.JPG", "100MEDIA/DSCF10.JPG",
                                        "101MEDIA/DSCF0001.JPG", "MISC/m.jpg"}));
}

TEST(CollectImages, HiddenFoldersAreNeitherSearchedNorCounted) {
    fixtures::TempDir dir;
    for (const char* f : {"a.jpg", ".thumbnails/t1.jpg", ".timelapse_cache/w1920/a.jpg"}) touch(dir / f);
    EXPECT_EQ(names(collect_images(dir.path()), dir.path()), (std::vector<std::string>{"a.jpg"}));
}

TEST(CollectImages, FolderWithoutSubFoldersYieldsItsOwnPhotos) {
    fixtures::TempDir dir;
    for (const char* f : {"b 2.jpeg", "b 10.JPG", "\xc3\xa9t\xc3\xa9 1.jpg"}) touch(dir / f);
    EXPECT_EQ(names(collect_images(dir.path()), dir.path()),
              (std::vector<std::string>{"b 2.jpeg", "b 10.JPG", "\xc3\xa9t\xc3\xa9 1.jpg"}));
}

TEST(CollectImages, EmptySubFolderHidesLoosePhotos) {
    fixtures::TempDir dir;
    touch(dir / "a.jpg");
    fs::create_directories(dir / "100MEDIA");
    // An ordinary sub-folder switches the search away from the root even when it holds nothing.
    EXPECT_TRUE(collect_images(dir.path()).empty());
}

// A folder holding a video or a reduced-frame cache (and no photo) was made by a build: whatever the options of
// the next build, the loose photos beside it stay the photos.
TEST(CollectImages, AnOutputOrCacheFolderNeverHidesLoosePhotos) {
    for (const char* written : {"videos/x.mp4", "videos/.timelapse_cache/w1920/a.jpg", "cache/w1920/a.jpg",
                                "cache/orig/sub/a.jpg", "videos/X.MP4"}) {
        fixtures::TempDir dir;
        for (const char* f : {"a.jpg", "b.jpg"}) touch(dir / f);
        touch(dir / written);
        EXPECT_EQ(names(collect_images(dir.path()), dir.path()), (std::vector<std::string>{"a.jpg", "b.jpg"})) << written;
        // Once a folder with a photo directly in it appears, the loose photos give way to it; the
        // output folder still adds nothing.
        touch(dir / "100MEDIA/c.jpg");
        EXPECT_EQ(names(collect_images(dir.path()), dir.path()), (std::vector<std::string>{"100MEDIA/c.jpg"})) << written;
    }
}

TEST(CollectImages, SymbolicLinksAreFollowed) {
    fixtures::TempDir dir;
    touch(dir / "real/x.jpg");
    fs::create_directories(dir / "card");
    fs::create_directory_symlink(dir / "real", dir / "card/100MEDIA");
    fs::create_symlink(dir / "real/x.jpg", dir / "real/y.jpg");
    // y.jpg leads to the same file as x.jpg and is still listed: links are not merged with their
    // targets.
    EXPECT_EQ(names(collect_images(dir / "card"), dir / "card"),
              (std::vector<std::string>{"100MEDIA/x.jpg", "100MEDIA/y.jpg"}));
}

TEST(CollectImages, NotAFolderIsAnError) {
    fixtures::TempDir dir;
    touch(dir / "file.jpg");
    for (const fs::path& p : {dir / "missing", dir / "file.jpg"}) {
        try {
            collect_images(p);
            FAIL() << p;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Not a folder: " + p.string());
        }
    }
}

struct SelectCase {
    long long start, end, step, limit;
    std::vector<int> expected;  // 1-based photo numbers
};

TEST(SelectFrames, RangeThenStepThenLimit) {
    std::vector<fs::path> photos;
    for (int i = 1; i <= 30; ++i) photos.emplace_back(std::to_string(i));
    // 3 to 9 by 2 gives 3, 5, 7, 9, and limit 2 keeps 3, 5. A start below 1 means 1, an end of 0
    // or past the last photo means the last, a step below 1 means 1, and a limit of 0 or less
    // means no limit. A range that is reversed or starts past the last photo yields nothing.
    const std::vector<SelectCase> cases = {
        {3, 9, 2, 2, {3, 5}},        {0, 3, 1, 0, {1, 2, 3}},   {-5, 2, 0, -1, {1, 2}},  {29, 0, 1, 0, {29, 30}},
        {28, 99, -3, 0, {28, 29, 30}}, {9, 3, 1, 0, {}},        {1, 0, 10, 3, {1, 11, 21}}, {31, 0, 1, 0, {}}};
    for (const SelectCase& c : cases) {
        std::vector<int> got;
        for (const fs::path& p : select_frames(photos, c.start, c.end, c.step, c.limit)) got.push_back(std::stoi(p.string()));
        EXPECT_EQ(got, c.expected) << c.start << " " << c.end << " " << c.step << " " << c.limit;
    }
    EXPECT_EQ(photos.size(), 30u);
}

}  // namespace
