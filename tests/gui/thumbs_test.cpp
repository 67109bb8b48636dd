// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/thumbs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QTest>

#include <array>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fixtures.h"
#include "tests/gui/waits.h"
#include "timelapse_app/jpeg.h"

using namespace timelapse::gui;
using fixtures::TempDir;
namespace fs = std::filesystem;

namespace {

timelapse::Image read_image(const fs::path& path) { return timelapse::decode_rgb(timelapse::read_file(path)); }

// Calling thumbs_dir() creates the folder when it is gone, so the iterator has something to open.
// Tests expect an empty list here after failed, repeated or concurrent makes.
std::vector<fs::path> leftovers() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(thumbs_dir()))
        if (entry.path().extension() == ".tmp") found.push_back(entry.path());
    return found;
}

// Closes the writing end of a pipe when the test ends, so that a task reading from it always comes to an end.
struct PipeWriter {
    // -1 means there is nothing to close. A test that closes the pipe itself must put -1 back, or
    // the destructor would close the same number twice.
    int fd = -1;
    ~PipeWriter() {
        if (fd >= 0) ::close(fd);
    }
};

// Sets access and modification time alike. The value is split into whole seconds and the rest:
// 1'700'000'000'123'456'789 becomes 1700000000 s and 123456789 ns. It must not be negative, since
// the remainder would be negative too. The assertion leaves only this helper, so the calling test
// goes on after a failure.
void set_mtime_ns(const fs::path& path, long long ns) {
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Top half red, bottom half blue: shows which way the picture stands.
timelapse::Image halves(int width, int height) {
    // The picture starts all blue and its first height / 2 rows are then overwritten with red. One
    // flat copy is enough because both images have the same width and store their rows from the
    // top. With an odd height the blue half gets the extra row.
    timelapse::Image image = fixtures::solid(width, height, 0, 0, 255);
    const timelapse::Image top = fixtures::solid(width, height / 2, 255, 0, 0);
    std::copy(top.pixels.begin(), top.pixels.end(), image.pixels.begin());
    return image;
}

// Mean (r, g, b) of one pixel's 5 x 5 neighbourhood.
std::array<int, 3> colour_near(const timelapse::Image& image, int x, int y) {
    // Averaging 25 pixels evens out JPEG noise. Nothing is checked here: x and y must lie at least
    // 2 pixels inside every edge.
    std::array<int, 3> sum{};
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            for (int c = 0; c < 3; ++c) sum[c] += image.row(y + dy)[3 * (x + dx) + c];
    for (int& s : sum) s /= 25;
    return sum;
}

}  // namespace

TEST(ThumbsDir, LivesInThePerUserCacheAndComesBackAfterDeletion) {
    const fs::path dir = thumbs_dir();
    EXPECT_EQ(dir.filename(), "thumbs");
    EXPECT_EQ(dir.parent_path().filename(), "framewright");
    EXPECT_EQ(dir.parent_path(), cache_dir());
    // This deletes the thumbnails made so far, so no test may count on one that another test left
    // behind.
    fs::remove_all(dir);
    EXPECT_TRUE(fs::is_directory(thumbs_dir()));
}

TEST(WriteAtomically, ReplacesTheTargetOrLeavesNoTemporaryFile) {
    TempDir tmp;
    write_atomically(tmp / "file", tmp / "file.tmp", "first");
    write_atomically(tmp / "file", tmp / "file.tmp", "second");
    EXPECT_EQ(timelapse::read_file(tmp / "file"), (timelapse::Bytes{'s', 'e', 'c', 'o', 'n', 'd'}));
    fs::create_directories(tmp / "folder" / "inside");
    // A file cannot take the place of a folder, so the call has to throw and also clear away
    // folder.tmp.
    EXPECT_THROW(write_atomically(tmp / "folder", tmp / "folder.tmp", "data"), timelapse::Error);
    EXPECT_THROW(write_atomically(tmp / "file", tmp / "missing" / "file.tmp", "data"), timelapse::Error);
    // Just "file" and "folder" may remain; a forgotten folder.tmp would make it three.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
}

TEST(ThumbPath, IsTheSha1OfPathStampSizeAndWidth) {
    TempDir tmp;
    const fs::path photo = fixtures::write_jpeg(tmp / "a" / ".." / "IMG 1.JPG", fixtures::solid(16, 16, 90));
    set_mtime_ns(photo, 1'700'000'000'123'456'789LL);
    // The key joins the path text as given, the modification time in nanoseconds, the file size
    // and the preview width with bars. The ".." stays in the text, which is why the canonical path
    // further down yields a different name.
    const std::string key = photo.string() + "|1700000000123456789|" + std::to_string(fs::file_size(photo)) + "|800";
    EXPECT_EQ(thumb_key(photo), key);
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha1).toHex();
    EXPECT_EQ(thumb_path(photo), thumbs_dir() / (digest.toStdString() + ".jpg"));
    // 40 hex digits of the SHA-1 and the 4 characters of ".jpg".
    EXPECT_EQ(thumb_path(photo).filename().string().size(), 44u);
    EXPECT_FALSE(fs::exists(thumb_path(photo)));
    // Another text for the same file is another thumbnail.
    EXPECT_NE(thumb_path(photo), thumb_path(fs::weakly_canonical(photo)));
    // The key needs the photo's time and size, so a missing photo has no path at all.
    EXPECT_THROW(thumb_path(tmp / "missing.jpg"), timelapse::Error);
}

TEST(ThumbSize, FitsThePreviewBoxWithoutEnlarging) {
    struct Case {
        int w, h, tw, th;
    };
    // The longer side becomes 800 and the other follows: 3000 x 2000 gives 2000 * 800 / 3000 =
    // 533. For 4000 x 1 the short side would come to 0.2 and is held at 1. 640 x 480 already fits
    // and stays as it is.
    for (const Case c : {Case{3000, 2000, 800, 533}, Case{2000, 3000, 533, 800}, Case{640, 480, 640, 480},
                         Case{800, 800, 800, 800}, Case{10000, 2000, 800, 160}, Case{4000, 1, 800, 1},
                         Case{801, 800, 800, 799}, Case{1600, 1000, 800, 500}})
        EXPECT_EQ(thumb_size(c.w, c.h), std::make_pair(c.tw, c.th)) << c.w << "x" << c.h;
}

TEST(EnsureThumb, MakesAnUprightFittedJpegOnce) {
    TempDir tmp;
    struct Case {
        int w, h, orientation, tw, th;
    };
    // 3400 x 1700 decodes at full size (m = 1); 3400 x 3300 at half size (m = 2).
    for (const Case c : {Case{320, 240, 0, 320, 240}, Case{1600, 1200, 6, 600, 800}, Case{1200, 1600, 1, 600, 800},
                         Case{3400, 1700, 3, 800, 400}, Case{3400, 3300, 8, 776, 800}}) {
        // Orientation and width together give each case its own file name. Orientations 6 and 8
        // swap the sides before fitting, so 1600 x 1200 stands as 1200 x 1600 and comes out as 600
        // x 800.
        const fs::path photo = fixtures::write_jpeg(tmp / ("p" + std::to_string(c.orientation) + "_" +
                                                           std::to_string(c.w) + ".jpg"),
                                                    halves(c.w, c.h), 90, c.orientation);
        const fs::path thumb = ensure_thumb(photo);
        EXPECT_EQ(thumb, thumb_path(photo));
        const timelapse::Image image = read_image(thumb);
        EXPECT_EQ(image.width, c.tw) << photo;
        EXPECT_EQ(image.height, c.th) << photo;
        // Upright: the colours stand where the orientation puts them on a tiny reference.
        const auto reference = timelapse::apply_orientation(halves(8, 8), std::max(c.orientation, 1));
        for (const double at : {0.25, 0.75}) {
            // The two samples lie on the diagonal, at (2, 2) and (6, 6) of the 8 x 8 reference.
            // One always falls in the red half and one in the blue, whichever way the picture is
            // turned.
            const bool red = reference.row(static_cast<int>(8 * at))[3 * static_cast<int>(8 * at)] == 255;
            const auto seen = colour_near(image, static_cast<int>(image.width * at), static_cast<int>(image.height * at));
            EXPECT_EQ(seen[0] > 200, red) << photo << " at " << at;
            EXPECT_EQ(seen[2] > 200, !red) << photo << " at " << at;
        }
        // The pixels are already turned, so a tag other than 1 would make a reader turn them a
        // second time.
        EXPECT_EQ(timelapse::exif_orientation(timelapse::read_file(thumb)), 1);
        // An existing thumbnail is returned as it is.
        const auto written = fs::last_write_time(thumb);
        EXPECT_EQ(ensure_thumb(photo), thumb);
        // An unchanged file time shows that the second call did not write the thumbnail again.
        EXPECT_EQ(fs::last_write_time(thumb), written);
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST(EnsureThumb, TouchedPhotoGetsANewThumbnailAndTheOldOneStays) {
    TempDir tmp;
    const fs::path photo = fixtures::write_jpeg(tmp / "a.jpg", fixtures::solid(64, 48, 120));
    set_mtime_ns(photo, 1'600'000'000'000'000'001LL);
    const fs::path first = ensure_thumb(photo);
    // One nanosecond later is enough for a new key. The test therefore needs a file system that
    // keeps times that finely.
    set_mtime_ns(photo, 1'600'000'000'000'000'002LL);
    const fs::path second = ensure_thumb(photo);
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
}

TEST(EnsureThumb, FailuresWriteNothingAndTheNextCallWorks) {
    TempDir tmp;
    const fs::path good = fixtures::write_jpeg(tmp / "good.jpg", fixtures::textured(400, 300));
    timelapse::Bytes truncated = timelapse::read_file(good);
    truncated.resize(truncated.size() / 2);
    fixtures::write_bytes(tmp / "truncated.jpg", truncated);
    fixtures::write_bytes(tmp / "text.jpg", timelapse::Bytes{'h', 'e', 'l', 'l', 'o'});
    fixtures::write_bytes(tmp / "empty.jpg", {});
    for (const char* name : {"truncated.jpg", "text.jpg", "empty.jpg", "missing.jpg"}) {
        EXPECT_ANY_THROW(ensure_thumb(tmp / name)) << name;
        // thumb_path throws for a photo that does not exist, so missing.jpg has to skip this
        // check.
        if (fs::exists(tmp / name)) {
            EXPECT_FALSE(fs::exists(thumb_path(tmp / name))) << name;
        }
    }
    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(fs::exists(ensure_thumb(good)));
}

TEST(EnsureThumb, UnwritableThumbnailFolderFailsCleanly) {
    TempDir tmp;
    const fs::path photo = fixtures::write_jpeg(tmp / "a.jpg", fixtures::solid(64, 48, 120));
    // A file where the folder should be: nothing can be created below it, whoever runs the test.
    fs::remove_all(thumbs_dir());
    // The path is put together by hand because thumbs_dir() would create the folder again.
    fixtures::write_bytes(cache_dir() / "thumbs", {'x'});
    EXPECT_THROW(ensure_thumb(photo), timelapse::Error);
    // With the file out of the way the next call can make the folder anew, and later tests find a
    // usable cache.
    fs::remove(cache_dir() / "thumbs");
    EXPECT_TRUE(fs::exists(ensure_thumb(photo)));
    EXPECT_TRUE(leftovers().empty());
}

TEST(EnsureThumb, ConcurrentMakersOfOneThumbnailAllSucceed) {
    TempDir tmp;
    const fs::path photo = fixtures::write_jpeg(tmp / "a.jpg", fixtures::textured(1700, 1700));
    // Sized before the threads start: each one writes to its own element through a reference, so
    // the vector must not grow while they run.
    std::vector<fs::path> results(8);
    std::vector<std::thread> threads;
    for (auto& result : results) threads.emplace_back([&] { result = ensure_thumb(photo); });
    for (auto& t : threads) t.join();
    for (const auto& result : results) EXPECT_EQ(result, thumb_path(photo));
    EXPECT_EQ(read_image(thumb_path(photo)).width, 800);
    EXPECT_TRUE(leftovers().empty());
}

// Members are destroyed in reverse order, the spy first, then the loader, then the temporary
// folder, so the order of declaration matters.
class LoaderTest : public ::testing::Test {
protected:
    TempDir tmp;
    ThumbnailLoader loader;
    QSignalSpy spy{&loader, &ThumbnailLoader::loaded};

    fs::path photo(const std::string& name, int width, int height) {
        return fixtures::write_jpeg(tmp / name, fixtures::solid(width, height, 100, 150, 200));
    }
    // Waits until `count` results have arrived in all; a timeout fails the test.
    void wait_for_results(qsizetype count) {
        // The count covers everything since the test began, not just what is new. A timeout leaves
        // only this helper, and the test itself continues.
        ASSERT_TRUE(waits::until([&] { return spy.count() >= count; })) << count << " results expected";
    }
    // A last request whose answer comes after every result already on its way.
    void settle() {
        // The sentinel's own result stays in the spy, so a test that calls this expects one more
        // than it asked for.
        const auto before = spy.count();
        loader.request(-1, photo("sentinel.jpg", 8, 8));
        wait_for_results(before + 1);
    }
    // `call` is the position in order of arrival, which need not be the order of the requests.
    int index_of(int call) const { return spy.at(call).at(0).toInt(); }
    QImage image_of(int call) const { return spy.at(call).at(1).value<QImage>(); }
};

TEST_F(LoaderTest, UsesItsShareOfTheBackgroundThreads) {
    EXPECT_EQ(loader.thread_count(), timelapse::background_threads(timelapse::BackgroundWork::thumbnails));
}

TEST_F(LoaderTest, DeliversEachRequestOnceWithItsImage) {
    loader.request(1, photo("a.jpg", 120, 90));
    // Index 1 is still pending, so this request is ignored although it names another photo: the
    // answer for 1 has the 120 x 90 of a.jpg.
    loader.request(1, photo("b.jpg", 60, 40));
    loader.request(2, photo("c.jpg", 50, 70));
    wait_for_results(2);
    EXPECT_EQ(loader.pending_count(), 0);
    for (int call = 0; call < 2; ++call) {
        const QSize expected = index_of(call) == 1 ? QSize(120, 90) : QSize(50, 70);
        EXPECT_EQ(image_of(call).size(), expected);
        EXPECT_NEAR(image_of(call).pixelColor(10, 10).blue(), 200, 3);
    }
    settle();
    // Two results and the sentinel; a fourth would mean that b.jpg was delivered as well.
    EXPECT_EQ(spy.count(), 3);
}

TEST_F(LoaderTest, ResetDropsEarlierResultsEvenFromRunningTasks) {
    // A photo that is a pipe keeps its task running, reading, until the test has written the picture into it.
    const fs::path held = tmp / "held.jpg";
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    loader.request(5, held);
    PipeWriter writer;
    // A non-blocking open for writing fails until someone has the pipe open for reading, so
    // success proves that the task is already running.
    ASSERT_TRUE(waits::until([&] { return (writer.fd = ::open(held.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
    // Taken before the write, which changes the pipe's modification time and with it the key.
    const fs::path held_thumb = thumb_path(held);
    loader.reset();
    // The same index as the held request, so only the size tells them apart: 30 x 20 here, 64 x 48
    // for the held one.
    loader.request(5, photo("small.jpg", 30, 20));
    wait_for_results(1);
    const timelapse::Bytes jpeg = fixtures::jpeg_bytes(fixtures::solid(64, 48, 90));
    // The whole picture has to go in with one write. Closing the pipe afterwards gives the reading
    // task its end of file.
    ASSERT_EQ(::write(writer.fd, jpeg.data(), jpeg.size()), static_cast<ssize_t>(jpeg.size()));
    ::close(std::exchange(writer.fd, -1));
    // Let the held one finish too: its result must not arrive.
    ASSERT_TRUE(waits::until([&] { return fs::exists(held_thumb); }));
    settle();
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(index_of(0), 5);
    EXPECT_EQ(image_of(0).size(), QSize(30, 20));
}

TEST_F(LoaderTest, ResetWithHundredsQueuedDeliversOnlyTheNewRequests) {
    const fs::path old = photo("old.jpg", 1700, 1200);
    for (int i = 0; i < 300; ++i) loader.request(i, old);
    loader.reset();
    // Nothing counts as pending right after the reset, even if some of the old tasks are still
    // running.
    EXPECT_EQ(loader.pending_count(), 0);
    const fs::path fresh = photo("fresh.jpg", 30, 20);
    // These indices were all requested before the reset. Had they stayed pending, the new requests
    // would be ignored as repeats.
    for (int i = 0; i < 5; ++i) loader.request(i, fresh);
    wait_for_results(5);
    settle();
    ASSERT_EQ(spy.count(), 6);
    // An old result would be 800 pixels wide. The sentinel is the sixth call and is left out.
    for (int call = 0; call < 5; ++call) EXPECT_EQ(image_of(call).size(), QSize(30, 20));
}

TEST_F(LoaderTest, FailureGivesANullImageAndTheNextRequestTriesAgain) {
    loader.request(3, tmp / "later.jpg");
    wait_for_results(1);
    // A failure counts as a result too, which frees the index for another try.
    EXPECT_TRUE(image_of(0).isNull());
    photo("later.jpg", 40, 30);
    loader.request(3, tmp / "later.jpg");
    wait_for_results(2);
    EXPECT_EQ(image_of(1).size(), QSize(40, 30));
}

// A thumbnail on disk that does not decode (cut short, overwritten) is made again rather than failing the frame
// for ever.
TEST_F(LoaderTest, ADamagedThumbnailFileIsMadeAgain) {
    const fs::path src = photo("a.jpg", 40, 30);
    // The bytes go exactly where the loader will look, so it finds a thumbnail that exists but
    // cannot be decoded.
    fixtures::write_bytes(thumb_path(src), {0xFF, 0xD8, 0xFF});
    loader.request(0, src);
    wait_for_results(1);
    EXPECT_EQ(image_of(0).size(), QSize(40, 30));
    EXPECT_EQ(read_image(thumb_path(src)).width, 40) << "replaced on disk";
}

TEST_F(LoaderTest, AListenerMayAskAgainFromItsHandler) {
    const fs::path src = photo("a.jpg", 40, 30);
    int asked = 0;
    QObject::connect(&loader, &ThumbnailLoader::loaded, [&](int index, const QImage&) {
        // Only the first result asks again, or the handler would go on for ever. The index must be
        // free before the signal is emitted; otherwise this request would be dropped as a repeat
        // and the second result would never come.
        if (asked++ == 0) loader.request(index, src);
    });
    loader.request(7, src);
    wait_for_results(2);
}

TEST(ThumbnailLoader, GoesAwayWithHundredsQueuedAndDeliversNothingAfter) {
    TempDir tmp;
    const fs::path src = fixtures::write_jpeg(tmp / "a.jpg", fixtures::textured(1700, 1200));
    auto loader = std::make_unique<ThumbnailLoader>();
    QSignalSpy spy(loader.get(), &ThumbnailLoader::loaded);
    for (int i = 0; i < 400; ++i) loader->request(i, src);
    // This is the reset of the unique_ptr: it destroys the loader with its queue still full, and
    // does not call the loader's own reset().
    loader.reset();
    const auto delivered = spy.count();
    // Gives any delivery still waiting in the event queue its chance to arrive, which it must not.
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), delivered);
    EXPECT_TRUE(leftovers().empty());
}

// The queue in front of a pool: paused it starts nothing; a task put in front runs first; a task taken out never
// runs.
TEST(PoolFeed, PausesPutsFirstAndTakesOut) {
    struct Task {
        int id;
        std::vector<int>* ran;
        // Appends without a lock. That holds because the pool has a single thread and the test
        // reads the vector only after waitForDone().
        void run() const { ran->push_back(id); }
    };
    std::vector<int> ran;
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    PoolFeed<Task> feed(pool);
    // Paused before the first push, or task 1 could start before task 3 is put in front.
    feed.set_paused(true);
    feed.push(Task{1, &ran});
    feed.push(Task{2, &ran});
    feed.push_front(Task{3, &ran});
    pool.waitForDone();
    EXPECT_TRUE(ran.empty());
    // The queue stands at 3, 1, 2; taking out 2 leaves 3 and 1, the order in which they run below.
    const std::vector<Task> taken = feed.take_queued_if([](const Task& task) { return task.id == 2; });
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, 2);
    feed.set_paused(false);
    pool.waitForDone();
    EXPECT_EQ(ran, (std::vector<int>{3, 1}));
}

// A photo that cannot be read comes back as a null image after `failed` with the reason.
TEST_F(LoaderTest, AFailureSaysWhy) {
    QSignalSpy failures(&loader, &ThumbnailLoader::failed);
    fixtures::write_bytes(tmp / "bad.jpg", {'n', 'o', 't'});
    loader.request(2, tmp / "bad.jpg");
    wait_for_results(1);
    EXPECT_TRUE(image_of(0).isNull());
    // No further wait is needed, because `failed` comes before the null image that was just waited
    // for.
    ASSERT_EQ(failures.count(), 1);
    EXPECT_EQ(failures.at(0).at(0).toInt(), 2);
    EXPECT_FALSE(failures.at(0).at(1).toString().isEmpty());
}
