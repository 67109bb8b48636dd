#include "timelapse_app/gui/worker.h"
#include "timelapse_app/gui/time_left.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "tests/fixtures.h"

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
    explicit JobRun(JobWorker* worker)
        : worker(worker),
          progress(worker, &JobWorker::progress),
          failed(worker, &JobWorker::failed),
          thread(thread_for(worker)) {
        QObject::connect(worker, &JobWorker::progress, qApp, [this] {
            on_gui_thread = on_gui_thread && QThread::currentThread() == qApp->thread();
        });
    }
    ~JobRun() { end_thread(thread, worker); }
    template <class Spy>
    void wait_for(Spy& finished) {
        thread->start();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() + failed.count() > 0; }, 60000));
    }
    JobWorker* worker;
    QSignalSpy progress;
    QSignalSpy failed;
    QThread* thread;
    bool on_gui_thread = true;
};

}  // namespace

TEST(BuildWorker, BuildsOnItsThreadAndReportsThroughQueuedSignals) {
    TempDir dir;
    write_photos(dir, 6);
    auto* worker = new BuildWorker({.dcim_dir = dir / "DCIM", .output_path = dir / "out.mp4", .width = 64});
    QSignalSpy finished(worker, &BuildWorker::finished);
    JobRun run(worker);
    run.wait_for(finished);
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(run.failed.count(), 0);
    const auto result = finished.at(0).at(0).value<BuildResult>();
    EXPECT_EQ(result.frames_written, 6);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.output_path, dir / "out.mp4");
    EXPECT_GT(run.progress.count(), 0);
    EXPECT_TRUE(run.on_gui_thread);
    EXPECT_EQ(fixtures::probe_video(dir / "out.mp4").frames, 6);
}

TEST(BuildWorker, ACancelledBuildFinishesWithItsFlagAndNoVideo) {
    TempDir dir;
    write_photos(dir, 4);
    auto* worker = new BuildWorker({.dcim_dir = dir / "DCIM", .output_path = dir / "out.mp4", .width = 64});
    worker->cancel();
    QSignalSpy finished(worker, &BuildWorker::finished);
    JobRun run(worker);
    run.wait_for(finished);
    ASSERT_EQ(finished.count(), 1);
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
    std::atomic<int> lookups = 0;
    auto* worker = new DraftWorker({.frames = photos,
                                    .output_path = dir / "draft.mp4",
                                    .thumb_for = [&](const std::filesystem::path& p) {
                                        ++lookups;
                                        return p;
                                    }});
    QSignalSpy finished(worker, &DraftWorker::finished);
    JobRun run(worker);
    run.wait_for(finished);
    ASSERT_EQ(finished.count(), 1);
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

// ---- time left

TEST(StageOf, NamesTheStageByTheMessagesVerb) {
    const std::vector<std::pair<QString, QString>> cases{
        {"cached IMG 1.JPG", "reducing"},      {"reduced IMG_1.JPG", "reducing"},
        {"encoding IMG_1.JPG", "encoding"},    {"analyzing motion", "analyzing motion"},
        {"preparing a.jpg", "preparing"},      {"checking brightness a.jpg", "checking brightness"},
        {"something else", "something else"},
    };
    for (const auto& [message, stage] : cases) EXPECT_EQ(stage_of(message), stage) << message.toStdString();
}

// Steps of very different cost: each stage's steps are weighed by their own measured cost, a stage not reached yet
// by its cost in an earlier job at this job's pace, or else by the current stage's.
TEST(TimeLeft, WeighsEachStageByItsMeasuredCost) {
    const std::vector<QString> stages{"reducing", "encoding"};
    TimeLeft first;
    first.start(stages, 0.0);
    // 100 photos: 40 reduced at 0.5 s each, so far nothing known of the encoding.
    EXPECT_FALSE(first.update(0, 200, "reduced a.jpg", 0.0).has_value());
    EXPECT_DOUBLE_EQ(*first.update(40, 200, "reduced b.jpg", 20.0), 60 * 0.5 + 100 * 0.5);
    EXPECT_DOUBLE_EQ(*first.update(100, 200, "cached c.jpg", 50.0), 100 * 0.5);
    EXPECT_DOUBLE_EQ(*first.update(110, 200, "encoding c.jpg", 51.0), 90 * 0.1);
    EXPECT_FALSE(first.update(200, 200, "encoding z.jpg", 60.0).has_value());

    TimeLeft next;
    next.set_costs(first.costs());
    next.start(stages, 100.0);
    EXPECT_NEAR(*next.update(40, 200, "reduced b.jpg", 120.0), 60 * 0.5 + 100 * 0.1, 1e-9);
    // Twice as fast as the earlier job so far: the encoding is expected twice as fast too.
    TimeLeft faster;
    faster.set_costs(first.costs());
    faster.start(stages, 0.0);
    EXPECT_NEAR(*faster.update(40, 200, "reduced b.jpg", 10.0), 60 * 0.25 + 100 * 0.05, 1e-9);

    // Every photo found in the cache: the cheap first stage says nothing about the encoding that follows.
    TimeLeft cached;
    cached.start(stages, 0.0);
    cached.update(100, 200, "cached z.jpg", 0.1);
    EXPECT_NEAR(*cached.update(110, 200, "encoding a.jpg", 10.1), 90 * 1.0, 1e-9);
    // A count of its own (the dark-frame check) is estimated on its own.
    EXPECT_NEAR(*cached.update(5, 10, "checking brightness a.jpg", 11.1), 5 * 0.2, 1e-9);
}
