// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include "timelapse_app/jpeg.h"
#include "timelapse_app/resample.h"

#include "fixtures.h"

using namespace timelapse;
namespace fs = std::filesystem;

namespace {

// Checks the photo cache from its small helpers up to whole reductions. Path, rounding and
// size-text helpers are compared with fixed answers, and prepare_frame is compared with a full
// decode reduced afterwards. The ReduceTest cases run reduce_to_cache or reduce_and_load on JPEGs
// made in a temporary folder, often twice with one task: the first call has to write the cache
// file and the second has to report it as reused. A result carries cache_path on success, error
// when the photo does not read, and write_error when the cache file cannot be written.
TEST(Even, LargestEvenNotAbove) {
    EXPECT_EQ(even(1921), 1920);
    EXPECT_EQ(even(1920), 1920);
    EXPECT_EQ(even(1), 0);
}

TEST(CachePath, MirrorsTheSubFolderAndNamesTheWidth) {
    // The root /cards/DCIM is cut off, 100MEDIA/DSCF0001.JPG stays below w1920, and the extension
    // becomes a lower-case .jpg.
    EXPECT_EQ(cache_path_for("/out/.timelapse_cache", "/cards/DCIM", "/cards/DCIM/100MEDIA/DSCF0001.JPG", 1920),
              fs::path("/out/.timelapse_cache/w1920/100MEDIA/DSCF0001.jpg"));
    EXPECT_EQ(cache_path_for("c", "DCIM/", "DCIM/100MEDIA/a.jpeg", 640), fs::path("c/w640/100MEDIA/a.jpg"));
    // /cards/DC is a prefix of the text /cards/DCIM but not a parent folder of it, so roots must
    // be compared by whole path components. A photo outside the root keeps just its file name.
    EXPECT_EQ(cache_path_for("c", "/cards/DC", "/cards/DCIM/x.JPG", 640), fs::path("c/w640/x.jpg"));
    EXPECT_EQ(cache_path_for("c", "/a", "/b/x.JPG", std::nullopt), fs::path("c/orig/x.jpg"));
}

TEST(PrepareFrame, TurnsUprightBeforeComparingTheWidth) {
    fixtures::TempDir dir;
    // Orientation 6 means the stored 60 x 40 picture stands 40 x 60 once turned. At 20 wide it is
    // therefore 60 * 20 / 40 = 30 high; scaling the unturned picture to 20 would give about 13.
    const fs::path photo = fixtures::write_jpeg(dir / "p.jpg", fixtures::textured(60, 40), 92, 6);
    const Frame frame = prepare_frame(photo, 20).frame;
    EXPECT_EQ(frame->width, 20);
    EXPECT_EQ(frame->height, 30);
    // Without a width nothing is scaled, but the turn still applies.
    const Frame full = prepare_frame(photo, std::nullopt).frame;
    EXPECT_EQ(full->width, 40);
    EXPECT_EQ(full->height, 60);
}

TEST(PrepareFrame, NeverEnlargesAndRoundsTheHeightHalfToEven) {
    fixtures::TempDir dir;
    EXPECT_EQ(prepare_frame(fixtures::write_jpeg(dir / "small.jpg", fixtures::solid(16, 9, 80)), 32).frame->width, 16);
    // 3840 x 2161 at 1920 is 1080.5 high: the even neighbour 1080 wins; here 40 x 21 at 20 gives 10.5 → 10.
    const Frame f = prepare_frame(fixtures::write_jpeg(dir / "odd.jpg", fixtures::solid(40, 21, 80)), 20).frame;
    EXPECT_EQ(f->height, 10);
}

// Peak signal-to-noise ratio in decibels over all samples; higher means closer. A mean squared
// error of 1 gives about 48.1 dB, and the 45 dB asked for below allows a mean squared error of
// about 2. The loop runs over a's samples, so b must hold at least as many.
double psnr(const Image& a, const Image& b) {
    double squares = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = double(a.pixels[i]) - double(b.pixels[i]);
        squares += d * d;
    }
    // The floor of 1e-9 keeps two identical pictures from dividing by zero; they score very high
    // instead.
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.pixels.size()) / std::max(squares, 1e-9));
}

// Reducing the JPEG's planes before the colour conversion, and at the decoder's scale first, must give the
// picture of a full-size RGB decode reduced after. 600 x 400 at 100 wide is decoded at half size, either way up.
TEST(PrepareFrame, ReductionMatchesAFullDecodeReducedAfter) {
    fixtures::TempDir dir;
    for (int orientation : {1, 6}) {
        const fs::path photo = fixtures::write_jpeg(dir / "t.jpg", fixtures::textured(600, 400, 7), 95, orientation);
        const Image upright = apply_orientation(decode_rgb(read_file(photo)), orientation);
        // The reference is turned first and reduced second, so its height follows from the upright
        // size: 67 for the 600 x 400 picture, 150 for the same one turned to 400 x 600.
        const Image expected = resize_lanczos(upright, 100, scaled_height(upright.width, upright.height, 100));
        const Frame got = prepare_frame(photo, 100).frame;
        // Fatal checks, because psnr indexes both pictures with one counter and would read past
        // the end of a smaller one.
        ASSERT_EQ(got->width, expected.width);
        ASSERT_EQ(got->height, expected.height);
        EXPECT_GE(psnr(*got, expected), 45.0) << orientation;
    }
}

Bytes encoded_with_layout(const Image& image, int subsampling) {
    tjhandle handle = tjInitCompress();
    // With a null buffer and size 0 TurboJPEG allocates the output itself, so it must be released
    // with tjFree.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // A non-fatal check, since googletest's fatal ones can only be used in functions that return
    // void.
    EXPECT_EQ(tjCompress2(handle, image.pixels.data(), image.width, image.width * 3, image.height, TJPF_RGB, &buffer, &size,
                          subsampling, 95, 0),
              0);
    // The bytes are copied out before tjFree releases the library's buffer.
    Bytes jpeg(buffer, buffer + size);
    tjFree(buffer);
    tjDestroy(handle);
    return jpeg;
}

// Cameras write 4:2:2 or 4:2:0, editors 4:4:4 or greyscale: each layout's planes give the picture of a full
// decode reduced after.
TEST(PrepareFrame, EveryChromaLayoutMatchesAFullDecodeReducedAfter) {
    fixtures::TempDir dir;
    const Image source = fixtures::textured(600, 400, 11);
    for (const int subsampling : {TJSAMP_GRAY, TJSAMP_444, TJSAMP_422, TJSAMP_420, TJSAMP_440, TJSAMP_411}) {
        const fs::path photo = dir / ("layout" + std::to_string(subsampling) + ".jpg");
        fixtures::write_bytes(photo, encoded_with_layout(source, subsampling));
        const Frame got = prepare_frame(photo, 100).frame;
        // The reference takes the size of the frame under test, so this case compares the picture
        // content and leaves the dimensions to the other tests.
        const Image expected = resize_lanczos(decode_rgb(read_file(photo)), got->width, got->height);
        EXPECT_GE(psnr(*got, expected), 45.0) << "layout " << subsampling;
    }
}

// The caller tells the skip, once, with the reason it is given.
TEST(PrepareFrame, UnreadablePhotoIsAnErrorValueAndNoLine) {
    fixtures::TempDir dir;
    fixtures::write_bytes(dir / "bad.JPG", {'n', 'o', 'p', 'e'});
    // The capture has to surround the call: it starts here and ends when the captured text is
    // fetched, before any expectation can print.
    testing::internal::CaptureStderr();
    const LoadedFrame loaded = prepare_frame(dir / "bad.JPG", 20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(loaded.frame);
    // Fatal, because the next line dereferences the error.
    ASSERT_TRUE(loaded.error);
    EXPECT_THAT(*loaded.error, testing::HasSubstr("Not a JPEG file"));
}

// googletest builds a new fixture object for each test, so every test starts with its own folder
// and an empty cache.
class ReduceTest : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    // The cache folder is w20 whatever width is passed, so the folder name says nothing about the
    // size in these tests. The extension is replaced, which makes A.JPG and A.jpeg share the cache
    // name A.jpg. Tests that need a name or orientation in the task set it afterwards.
    ReduceTask task_for(const fs::path& photo, std::optional<int> width = 20) {
        return {photo.string(), (dir / "cache/w20" / photo.filename()).replace_extension(".jpg").string(), width, 92};
    }
    static Image decoded(const std::string& path) { return decode_rgb(read_file(path)); }
};

TEST_F(ReduceTest, WritesAnUprightEvenReductionThenReusesIt) {
    const fs::path photo = fixtures::write_jpeg(dir / "p.JPG", fixtures::textured(61, 41), 92, 3);
    const ReduceResult first = reduce_to_cache(task_for(photo));
    ASSERT_TRUE(first.cache_path) << first.error.value_or("");
    EXPECT_FALSE(first.reused);
    const Image image = decoded(*first.cache_path);
    EXPECT_EQ(image.width, 20);
    EXPECT_EQ(image.height, 12);  // 13.44 → 13 → even 12, a squeeze
    // The time is kept so that the second call can be shown to leave the file alone, not merely to
    // claim reuse.
    const auto written = fs::last_write_time(*first.cache_path);
    const ReduceResult second = reduce_to_cache(task_for(photo));
    EXPECT_TRUE(second.reused);
    EXPECT_EQ(fs::last_write_time(*first.cache_path), written);
}

TEST_F(ReduceTest, FreshnessFollowsTheModificationTimes) {
    const fs::path photo = fixtures::write_jpeg(dir / "p.jpg", fixtures::textured(30, 20));
    const std::string cached = *reduce_to_cache(task_for(photo)).cache_path;
    // Sets up the exact boundary: a cache file as old as its photo still counts as fresh.
    fs::last_write_time(cached, fs::last_write_time(photo));
    EXPECT_TRUE(reduce_to_cache(task_for(photo)).reused) << "equal times are fresh";
    fs::last_write_time(photo, fs::last_write_time(cached) + std::chrono::seconds(5));
    EXPECT_FALSE(reduce_to_cache(task_for(photo)).reused) << "a touched photo is reduced again";
}

// Another card's photo of the same name keeps its cache file, which a build of that card may be reading; this
// photo takes a name of its own beside it, for good.
TEST_F(ReduceTest, AFileReducedFromAnotherPhotoIsNeitherUsedNorReplaced) {
    const fs::path dark = fixtures::write_jpeg(dir / "cardA/P.JPG", fixtures::solid(40, 30, 20));
    const fs::path bright = fixtures::write_jpeg(dir / "cardB/P.JPG", fixtures::solid(40, 30, 230));
    // The bright photo is made a day older than the dark one, so the dark one's cache file is
    // newer than both. By times alone it would pass as fresh for the wrong photo.
    fs::last_write_time(bright, fs::last_write_time(dark) - std::chrono::hours(24));
    ReduceTask task = task_for(dark);
    ASSERT_FALSE(reduce_to_cache(task).reused);
    // Only the source changes; the task still asks for the cache name the dark photo already
    // holds.
    task.src = bright.string();
    const ReduceResult other = reduce_to_cache(task);
    EXPECT_FALSE(other.reused) << "older photo, same cache name, another source";
    ASSERT_TRUE(other.cache_path);
    EXPECT_NE(*other.cache_path, task.cache_path);
    EXPECT_EQ(fs::path(*other.cache_path).parent_path(), fs::path(task.cache_path).parent_path());
    // The grey levels tell whose picture each file holds: 230 for the bright photo, 20 for the
    // dark one.
    EXPECT_GT(fixtures::mean_sample(decoded(*other.cache_path)), 200);
    EXPECT_LT(fixtures::mean_sample(decoded(task.cache_path)), 40);
    // The second name must be found again on the next run, or each run would reduce the photo
    // anew.
    const ReduceResult again = reduce_to_cache(task);
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.cache_path, other.cache_path);

    fixtures::write_jpeg(bright, fixtures::solid(40, 30, 120));  // same path, new size
    // The old time is put back after the edit, so the modification time cannot give the change
    // away. The photo is still reduced again, into the name it already had and not a third one.
    fs::last_write_time(bright, fs::last_write_time(dark) - std::chrono::hours(24));
    const ReduceResult edited = reduce_to_cache(task);
    EXPECT_FALSE(edited.reused);
    EXPECT_EQ(edited.cache_path, other.cache_path);
    EXPECT_NEAR(fixtures::mean_sample(decoded(*edited.cache_path)), 120, 3);
}

// A file the cache did not write (no mark: a photo, say) at a cache file's name is never written over, even when
// older than the photo: the photo takes a name of its own beside it.
TEST_F(ReduceTest, AFileWithoutTheCachesMarkIsNeverReplaced) {
    const fs::path photo = fixtures::write_jpeg(dir / "p.jpg", fixtures::textured(60, 40));
    const ReduceTask task = task_for(photo);
    const fs::path stranger = fixtures::write_jpeg(task.cache_path, fixtures::solid(60, 40, 30));
    // An hour older than the photo, the file would look like a stale reduction due for replacement
    // if times alone decided.
    fs::last_write_time(stranger, fs::last_write_time(photo) - std::chrono::hours(1));
    const Bytes before = read_file(stranger);
    const ReduceResult r = reduce_to_cache(task);
    ASSERT_TRUE(r.cache_path) << r.write_error.value_or("");
    EXPECT_NE(*r.cache_path, task.cache_path);
    EXPECT_EQ(read_file(stranger), before);
    // The primary name is still taken by the other file, so reuse here means the lookup goes on to
    // the photo's own name beside it.
    EXPECT_TRUE(reduce_to_cache(task).reused);
    EXPECT_EQ(read_file(stranger), before);
}

// The identity holds nothing of where the card is: a card renamed or mounted elsewhere keeps its cache files.
// Two cards' photos of one name, size and time still differ in their heads and never share a frame.
TEST_F(ReduceTest, AMovedCardKeepsItsCacheAndTwinPhotosOfAnotherCardDoNot) {
    const fs::path photo = fixtures::write_jpeg(dir / "CARD/DCIM/100MEDIA/P.JPG", fixtures::textured(60, 40, 1));
    ReduceTask task = task_for(photo);
    // The name is the path below the card's root, which stays the same when the card's folder is
    // renamed.
    task.name = "100MEDIA/P.JPG";
    ASSERT_FALSE(reduce_to_cache(task).reused);
    // Renaming the folder changes the photo's full path but leaves its content, size and
    // modification time as they were.
    fs::rename(dir / "CARD", dir / "CARD1");
    task.src = (dir / "CARD1/DCIM/100MEDIA/P.JPG").string();
    const ReduceResult moved = reduce_to_cache(task);
    EXPECT_TRUE(moved.reused);
    EXPECT_EQ(moved.cache_path, task.cache_path);

    const fs::path twin = fixtures::write_jpeg(dir / "OTHER/DCIM/100MEDIA/P.JPG", fixtures::textured(60, 40, 2));
    // Cutting or zero-padding at the end evens out the sizes and leaves the start of the file,
    // where the two pictures differ, as it was.
    fs::resize_file(twin, fs::file_size(task.src));
    fs::last_write_time(twin, fs::last_write_time(task.src));
    ReduceTask other = task;
    other.src = twin.string();
    const ReduceResult r = reduce_to_cache(other);
    EXPECT_FALSE(r.reused) << "same name, size and time, another picture";
    EXPECT_TRUE(reduce_to_cache(task).reused) << "the first card's file stays";
}

// A dark frame whose first segment is the comment `mark`, as cache files of earlier versions were marked.
Bytes marked_dark_frame(const std::string& mark) {
    Bytes jpeg = fixtures::jpeg_bytes(fixtures::solid(20, 14, 30), 92);
    // A JPEG comment segment is FF FE followed by a big-endian 16-bit length that counts its own
    // two bytes. A mark of 100 characters gives 102, written 00 66.
    const Bytes comment = {0xFF, 0xFE, static_cast<std::uint8_t>((mark.size() + 2) >> 8),
                           static_cast<std::uint8_t>((mark.size() + 2) & 0xFF)};
    // Offset 2 is just after the start-of-image marker. The text goes in first and the four header
    // bytes are then inserted at the same offset, which pushes the text behind them; the other
    // order would put the text before its header.
    jpeg.insert(jpeg.begin() + 2, mark.begin(), mark.end());
    jpeg.insert(jpeg.begin() + 2, comment.begin(), comment.end());
    return jpeg;
}

// A cache file of the earlier format (quality 92, 4:2:0, marked with the path as typed and the time in
// nanoseconds) is reduced again in the current format, under its own name.
TEST_F(ReduceTest, ACacheFileOfTheEarlierFormatIsReducedAgainInPlace) {
    const fs::path photo = fixtures::write_jpeg(dir / "p.jpg", fixtures::textured(60, 40));
    const ReduceTask task = task_for(photo);
    struct stat status {};
    ASSERT_EQ(::stat(photo.c_str(), &status), 0);
    const std::string mark = "timelapse source " + photo.string() + "|" +
                             std::to_string(status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec) + "|" +
                             std::to_string(status.st_size);
    fixtures::write_bytes(task.cache_path, marked_dark_frame(mark));
    const ReduceResult r = reduce_to_cache(task);
    EXPECT_FALSE(r.reused);
    EXPECT_EQ(r.cache_path, task.cache_path);
    // The planted frame is a flat 30, so a mean above 60 can only come from a new reduction of the
    // photo.
    EXPECT_GT(fixtures::mean_sample(decoded(task.cache_path)), 60) << "the photo, not the earlier file";
}

// A file written by the previous layout (format, canonical path, time, size) for a card that has moved since is
// reduced again once, in place, and reused after that.
TEST_F(ReduceTest, ACacheFileOfThePreviousLayoutIsReducedAgainOnceAfterTheCardMoved) {
    const fs::path photo = fixtures::write_jpeg(dir / "CARD1/DCIM/100MEDIA/p.jpg", fixtures::textured(60, 40));
    ReduceTask task = task_for(photo);
    task.name = "100MEDIA/p.jpg";
    struct stat status {};
    ASSERT_EQ(::stat(photo.c_str(), &status), 0);
    char time[48];
    // The nanoseconds are padded to nine digits: 5 ns becomes .000000005, where an unpadded .5
    // would read as half a second.
    std::snprintf(time, sizeof time, "%lld.%09ld", static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec);
    // The mark names the folder CARD while the photo lies under CARD1, as after a move.
    const std::string mark = "timelapse source q92/95 4:4:4|/Volumes/CARD/DCIM/100MEDIA/p.jpg|" + std::string(time) +
                             "|" + std::to_string(status.st_size);
    fixtures::write_bytes(task.cache_path, marked_dark_frame(mark));
    const ReduceResult r = reduce_to_cache(task);
    EXPECT_FALSE(r.reused);
    EXPECT_EQ(r.cache_path, task.cache_path);
    EXPECT_TRUE(reduce_to_cache(task).reused);
    // One entry in the folder shows that the old file was replaced, with no second name and no
    // temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(task.cache_path).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ReduceTest, PhotoDatedInTheFutureIsReducedOnce) {
    const fs::path photo = fixtures::write_jpeg(dir / "f.jpg", fixtures::textured(30, 20));
    fs::last_write_time(photo, fs::file_time_type::clock::now() + std::chrono::hours(48));
    const ReduceResult first = reduce_to_cache(task_for(photo));
    ASSERT_FALSE(first.reused);
    // A cache file stamped with the present time would stay older than this photo for two days and
    // be reduced on every run, so its time must reach at least the photo's.
    EXPECT_GE(fs::last_write_time(*first.cache_path), fs::last_write_time(photo));
    EXPECT_TRUE(reduce_to_cache(task_for(photo)).reused);
}

// Beyond 2262 a count of nanoseconds since 1970 no longer fits 64 bits.
TEST_F(ReduceTest, PhotoDatedCenturiesAheadIsReducedOnce) {
    const fs::path photo = fixtures::write_jpeg(dir / "far.jpg", fixtures::textured(30, 20));
    // 10,413,792,000 seconds is the start of 2300 in UTC. In nanoseconds that is about 1.04e19,
    // above the signed 64-bit limit of about 9.22e18.
    const timespec year_2300{10'413'792'000, 5};
    const std::array<timespec, 2> times = {year_2300, year_2300};
    // utimensat takes seconds and nanoseconds apart, so the date is set without forming that
    // count. The two entries are the access and the modification time.
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times.data(), 0), 0) << std::strerror(errno);
    ASSERT_FALSE(reduce_to_cache(task_for(photo)).reused);
    EXPECT_TRUE(reduce_to_cache(task_for(photo)).reused);
}

TEST_F(ReduceTest, FailedWriteKeepsTheSystemsReason) {
    const fs::path photo = fixtures::write_jpeg(dir / "big.jpg", fixtures::textured(300, 200));
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with EFBIG instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = previous;
    // Only the soft limit is lowered; the hard one stays, so the old value can be restored without
    // privileges.
    tiny.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    const ReduceResult r = reduce_to_cache(task_for(photo, 200));
    // Limit and signal handler belong to the whole process, so both are put back before the
    // checks, which may end the test early or write output of their own.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(r.cache_path);
    EXPECT_FALSE(r.error) << "the photo itself reads";
    EXPECT_THAT(r.write_error.value_or(""), testing::HasSubstr(std::strerror(EFBIG))) << "the system's own reason";
    EXPECT_THAT(r.write_error.value_or(""), testing::HasSubstr(task_for(photo, 200).cache_path)) << "the cache file";
    EXPECT_THAT(r.write_error.value_or(""), testing::Not(testing::HasSubstr(".tmp"))) << "not the temporary one";
    for (const auto& e : fs::directory_iterator(dir / "cache/w20")) ADD_FAILURE() << "left behind " << e.path();
}

// The frame handed on with a reduction just written is the reduction itself, not the file's rounding of it; one
// found in the cache is the file's picture; one whose file cannot be written is read from the photo; a photo that
// does not read gives none.
TEST_F(ReduceTest, TheFrameOfAReductionIsTheReducedPhotoOrTheCacheFile) {
    const fs::path photo = fixtures::write_jpeg(dir / "p.JPG", fixtures::textured(300, 200, 5), 92, 6);
    // Upright the photo is 200 x 300, so 40 wide gives 60 high. Both are even already, so the
    // cached reduction needs no further squeeze and can be compared sample by sample.
    const std::vector<std::uint8_t> reduced_photo = prepare_frame(photo, 40).frame->pixels;
    // The order matters: the first pass writes the cache file and the second finds it.
    for (const bool reused : {false, true}) {
        const ReducedFrame reduced = reduce_and_load(task_for(photo, 40));
        ASSERT_TRUE(reduced.result.cache_path) << reduced.result.error.value_or("");
        EXPECT_EQ(reduced.result.reused, reused);
        ASSERT_TRUE(reduced.frame.frame);
        const std::vector<std::uint8_t> file_picture = decoded(*reduced.result.cache_path).pixels;
        // If the file held exactly the reduced samples, the next check could not tell which of the
        // two sources the frame came from.
        ASSERT_NE(file_picture, reduced_photo) << "the file rounds the reduction";
        EXPECT_EQ(reduced.frame.frame->pixels, reused ? file_picture : reduced_photo) << reused;
    }

    fixtures::write_bytes(dir / "bad.jpg", {'n', 'o'});
    const ReducedFrame bad = reduce_and_load(task_for(dir / "bad.jpg"));
    EXPECT_TRUE(bad.result.error);
    EXPECT_FALSE(bad.frame.frame);

    fs::remove_all(dir / "cache");
    fixtures::write_bytes(dir / "cache", {1});  // no folder can be made there
    const ReducedFrame unwritten = reduce_and_load(task_for(photo, 40));
    EXPECT_TRUE(unwritten.result.write_error);
    ASSERT_TRUE(unwritten.frame.frame);
    EXPECT_EQ(unwritten.frame.frame->pixels, prepare_frame(photo, 40).frame->pixels);
    // A mis-tagged photo stands by its sequence's orientation there too.
    ReduceTask turned = task_for(photo, 40);
    // Orientation 1 overrides the photo's own tag of 6, so the picture stays lying: 40 wide and
    // about 27 high instead of 60. The width is 40 either way, so the comparison of pixels below
    // is what shows the override.
    turned.orientation = 1;
    const ReducedFrame unwritten_turned = reduce_and_load(turned);
    ASSERT_TRUE(unwritten_turned.frame.frame);
    EXPECT_EQ(unwritten_turned.frame.frame->width, 40);
    EXPECT_EQ(unwritten_turned.frame.frame->pixels, prepare_frame(photo, 40, 1).frame->pixels);
}

TEST_F(ReduceTest, NarrowerPhotoKeepsItsOwnWidthMadeEven) {
    // 13 is below the 20 asked for, so the photo is not enlarged; its width drops to the even 12
    // and its height to 8.
    const fs::path photo = fixtures::write_jpeg(dir / "n.jpg", fixtures::textured(13, 9));
    const Image image = decoded(*reduce_to_cache(task_for(photo)).cache_path);
    EXPECT_EQ(image.width, 12);
    EXPECT_EQ(image.height, 8);
}

TEST_F(ReduceTest, FailureLeavesNeitherCacheFileNorTemporaryFile) {
    fixtures::write_bytes(dir / "t.JPG", {});
    const fs::path good = fixtures::write_jpeg(dir / "g.jpg", fixtures::textured(40, 30));
    const Bytes bytes = read_file(good);
    // Half the bytes keep a valid JPEG start but lose image data, so the failure comes during
    // decoding and not at the first look at the file.
    fixtures::write_bytes(dir / "cut.jpg", Bytes(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)));
    for (const char* name : {"t.JPG", "cut.jpg", "missing.jpg"}) {
        const ReduceResult r = reduce_to_cache(task_for(dir / name));
        EXPECT_FALSE(r.cache_path) << name;
        EXPECT_TRUE(r.error && !r.error->empty()) << name;
    }
    const ReduceResult negative = reduce_to_cache(task_for(good, -5));
    EXPECT_FALSE(negative.cache_path);
    // The folder may never have been made, and iterating over a missing one would throw.
    if (fs::exists(dir / "cache/w20"))
        for (const auto& e : fs::directory_iterator(dir / "cache/w20")) ADD_FAILURE() << "left behind " << e.path();
}

TEST_F(ReduceTest, TwoWritersOfOneCacheFileNeverLeaveAPartialFile) {
    const fs::path a = fixtures::write_jpeg(dir / "A.JPG", fixtures::textured(400, 300, 1));
    const fs::path b = fixtures::write_jpeg(dir / "A.jpeg", fixtures::textured(400, 300, 2));
    ReduceTask ta = task_for(a, 200);
    ReduceTask tb = task_for(b, 200);
    // The race needs both photos to aim at one name, which A.JPG and A.jpeg do once their
    // extension is replaced.
    ASSERT_EQ(ta.cache_path, tb.cache_path);
    for (int round = 0; round < 5; ++round) {
        // Removing the file makes both writers find the name free at the start of each round.
        fs::remove(ta.cache_path);
        std::thread other([&] { reduce_to_cache(tb); });
        reduce_to_cache(ta);
        // The join comes before the decode, so the file is read with both writers finished. Either
        // picture may have won, so only the width, equal for both, is checked.
        other.join();
        EXPECT_EQ(decoded(ta.cache_path).width, 200);
    }
    for (const auto& e : fs::directory_iterator(fs::path(ta.cache_path).parent_path()))
        EXPECT_EQ(e.path().extension(), ".jpg") << e.path();
}

TEST(CacheUtilities, SizeAndClearing) {
    fixtures::TempDir dir;
    EXPECT_EQ(cache_size_bytes(dir / "missing"), 0u);
    // Clearing a folder that does not exist must pass quietly; an exception here would fail the
    // test.
    clear_cache(dir / "missing");
    fixtures::write_bytes(dir / "c/w1/a.jpg", Bytes(1000));
    fixtures::write_bytes(dir / "c/w2/x/b.jpg", Bytes(24));
    // 1000 + 24 bytes from files at different depths, so the sum has to go down into subfolders.
    EXPECT_EQ(cache_size_bytes(dir / "c"), 1024u);
    // A path to a plain file counts as 0, not as the file's own 1000 bytes.
    EXPECT_EQ(cache_size_bytes(dir / "c/w1/a.jpg"), 0u);
    clear_cache(dir / "c");
    EXPECT_FALSE(fs::exists(dir / "c"));
}

TEST(FormatBytes, UnitsAndOneDecimalHalfToEven) {
    // The unit is chosen before rounding: one byte short of 1 MB stays in KB and prints as 1024.0
    // KB. 1280 bytes are exactly 1.25 KB and round to the even 1.2. TB is the largest unit, so 5 *
    // 1024^5 bytes print as 5120.0 TB.
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0 B"},
        {1000, "1000 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},
        {1536, "1.5 KB"},
        {1024.0 * 1024 - 1, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {std::floor(1.4 * 1024 * 1024 * 1024), "1.4 GB"},
        {5 * std::pow(1024.0, 5), "5120.0 TB"}};
    for (const auto& [size, text] : cases) EXPECT_EQ(format_bytes(size), text) << size;
}

}  // namespace
