// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/worker.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "tests/fixtures.h"
#include "tests/gui/waits.h"

using namespace timelapse;
using namespace timelapse::gui;
using fixtures::TempDir;

namespace {

// A folder of `count` small textured photos, each 96 x 64.
std::vector<std::filesystem::path> write_photos(const TempDir& dir, int count) {
    std::vector<std::filesystem::path> photos;
    for (int i = 0; i < count; ++i)
        photos.push_back(fixtures::write_jpeg(dir / ("DCIM/100MEDIA/IMG_" + std::to_string(1000 + i) + ".JPG"),
                                              fixtures::textured(96, 64, i + 1)));
    return photos;
}

// Runs the worker on its own thread until it reports an outcome; the spies see every signal, and each signal
// arrives on the GUI thread.
struct JobRun {
    // Members are initialised in the order they are declared, so the spies for progress and failed
    // are listening before thread_for is called. The worker's job waits for wait_for to start the
    // thread, which lets a test attach its own spies or cancel beforehand.
    explicit JobRun(JobWorker* worker)
        : worker(worker),
          progress(worker, &JobWorker::progress),
          failed(worker, &JobWorker::failed),
          thread(thread_for(worker)) {
        // With qApp as the context Qt runs the lambda in the thread qApp lives in, queued when
        // progress is emitted from another one. The lambda holds this, so a JobRun must stay where
        // it was built.
        QObject::connect(worker, &JobWorker::progress, qApp, [this] {
            on_gui_thread = on_gui_thread && QThread::currentThread() == qApp->thread();
        });
    }
    // Each test declares its JobRun after the folder, the spies and whatever a worker's callback
    // refers to. Locals die in reverse order, so the thread is ended while those still exist.
    ~JobRun() { end_thread(thread, worker); }
    template <class Spy>
    void wait_for(Spy& finished) {
        // Counting failed as well ends the wait as soon as an error arrives, instead of at the
        // suite's limit. A failed ASSERT_TRUE returns from this function alone, so the callers
        // check the counts again before they read a signal.
        thread->start();
        ASSERT_TRUE(waits::until([&] { return finished.count() + failed.count() > 0; }));
    }
    JobWorker* worker;
    QSignalSpy progress;
    QSignalSpy failed;
    QThread* thread;
    // Stays false after one delivery on another thread. With no progress at all it would stay
    // true, so the build test also demands at least one signal.
    bool on_gui_thread = true;
};

}  // namespace

TEST(BuildWorker, BuildsOnItsThreadAndReportsThroughQueuedSignals) {
    TempDir dir;
    const auto photos = write_photos(dir, 6);
    auto* worker =
        new BuildWorker({.dcim_dir = dir / "DCIM", .output_path = dir / "out.mp4", .width = 64}, photos.front());
    QSignalSpy finished(worker, &BuildWorker::finished);
    QSignalSpy sized(worker, &BuildWorker::photo_size);
    JobRun run(worker);
    run.wait_for(finished);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(run.failed.count(), 0);
    ASSERT_EQ(sized.count(), 1) << "the time left weighs the stages by the photos' size";
    EXPECT_EQ(sized.at(0).at(0).toInt(), 96);
    EXPECT_EQ(sized.at(0).at(1).toInt(), 64);
    EXPECT_DOUBLE_EQ(sized.at(0).at(2).toDouble(), static_cast<double>(std::filesystem::file_size(photos.front())) / 1e6)
        << "and by the photo file's size";
    const auto result = finished.at(0).at(0).value<BuildResult>();
    EXPECT_EQ(result.frames_written, 6);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.output_path, dir / "out.mp4");
    EXPECT_GT(run.progress.count(), 0);
    EXPECT_TRUE(run.on_gui_thread);
    // Counts the frames in the file itself, so a right number in the result cannot hide a short
    // video.
    EXPECT_EQ(fixtures::probe_video(dir / "out.mp4").frames, 6);
}

TEST(BuildWorker, ACancelledBuildFinishesWithItsFlagAndNoVideo) {
    TempDir dir;
    write_photos(dir, 4);
    // A sample photo that cannot be read leaves the size unknown and is no reason to stop.
    auto* worker = new BuildWorker({.dcim_dir = dir / "DCIM", .output_path = dir / "out.mp4", .width = 64},
                                   dir / "missing.jpg");
    // Cancelled before the thread starts, so the outcome does not depend on how fast the build
    // runs.
    worker->cancel();
    QSignalSpy finished(worker, &BuildWorker::finished);
    QSignalSpy sized(worker, &BuildWorker::photo_size);
    JobRun run(worker);
    run.wait_for(finished);
    EXPECT_EQ(sized.count(), 0);
    ASSERT_EQ(finished.count(), 1);
    // A cancelled build comes through finished with a flag, whereas the darkness analysis below
    // reports its cancel through failed.
    EXPECT_TRUE(finished.at(0).at(0).value<BuildResult>().cancelled);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
}

TEST(BuildWorker, AnErrorArrivesAsItsMessage) {
    TempDir dir;
    std::filesystem::create_directories(dir / "empty");
    auto* worker = new BuildWorker({.dcim_dir = dir / "empty", .output_path = dir / "out.mp4"});
    QSignalSpy finished(worker, &BuildWorker::finished);
    JobRun run(worker);
    run.wait_for(finished);
    ASSERT_EQ(run.failed.count(), 1);
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(run.failed.at(0).at(0).toString().toStdString(),
              "No JPG images found under " + (dir / "empty").string());
}

TEST(DraftWorker, RendersTheGivenFramesThroughTheThumbnailLookup) {
    TempDir dir;
    const auto photos = write_photos(dir, 5);
    // The lookup runs on the worker's side while this thread owns the counter, so it is atomic. It
    // is captured by reference and has to outlive the worker's thread.
    std::atomic<int> lookups = 0;
    auto* worker = new DraftWorker({.frames = photos,
                                    .output_path = dir / "draft.mp4",
                                    .thumb_for = [&](const std::filesystem::path& p) {
                                        ++lookups;
                                        // Each photo serves as its own thumbnail, so the width
                                        // reported below is the photo's 96.
                                        return p;
                                    }},
                                   photos.front());
    QSignalSpy finished(worker, &DraftWorker::finished);
    QSignalSpy sized(worker, &DraftWorker::photo_size);
    JobRun run(worker);
    run.wait_for(finished);
    ASSERT_EQ(finished.count(), 1);
    ASSERT_EQ(sized.count(), 1) << "the draft's time left weighs its stages by the thumbnails' size";
    EXPECT_EQ(sized.at(0).at(0).toInt(), 96);
    EXPECT_EQ(finished.at(0).at(0).value<BuildResult>().frames_written, 5);
    EXPECT_EQ(lookups, 5);
    const auto info = fixtures::probe_video(dir / "draft.mp4");
    EXPECT_EQ(info.frames, 5);
    EXPECT_EQ(info.codec, "h264");
}

TEST(DarknessAnalyzeWorker, ReportsOrSaysCancelled) {
    TempDir dir;
    const auto photos = write_photos(dir, 3);
    for (bool cancelled : {false, true}) {
        // A worker is used for one run: each round makes a new one, and its JobRun ends the thread
        // before the next round begins.
        auto* worker = new DarknessAnalyzeWorker(photos, 30.0);
        if (cancelled) worker->cancel();
        QSignalSpy finished(worker, &DarknessAnalyzeWorker::finished);
        JobRun run(worker);
        run.wait_for(finished);
        if (cancelled) {
            ASSERT_EQ(run.failed.count(), 1);
            EXPECT_EQ(run.failed.at(0).at(0).toString(), "Cancelled.");
            EXPECT_EQ(finished.count(), 0);
        } else {
            ASSERT_EQ(finished.count(), 1);
            EXPECT_TRUE(finished.at(0).at(0).toString().startsWith("Analyzed 3 frame(s)."));
            EXPECT_EQ(run.progress.count(), 3);
        }
    }
}
