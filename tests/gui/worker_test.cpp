#include "timelapse_app/gui/worker.h"
#include "timelapse_app/gui/time_left.h"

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
        ASSERT_TRUE(waits::until([&] { return finished.count() + failed.count() > 0; }));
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
    // A sample photo that cannot be read leaves the size unknown and is no reason to stop.
    auto* worker = new BuildWorker({.dcim_dir = dir / "DCIM", .output_path = dir / "out.mp4", .width = 64},
                                   dir / "missing.jpg");
    worker->cancel();
    QSignalSpy finished(worker, &BuildWorker::finished);
    QSignalSpy sized(worker, &BuildWorker::photo_size);
    JobRun run(worker);
    run.wait_for(finished);
    EXPECT_EQ(sized.count(), 0);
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

// A job simulated step by step with stage costs per step measured on real builds (milliseconds): the estimate
// once a fifth of the steps are done, against the time really left.
struct SimulatedJob {
    std::string name;
    JobSize size;
    std::vector<std::pair<QString, double>> stage_ms;
    bool cached = false;  // photos found in the cache instead of reduced

    double estimate_at_a_fifth(TimeLeft& time_left) const {
        const long long per_stage = 100, total = per_stage * static_cast<long long>(stage_ms.size());
        std::vector<QString> stages;
        double whole = 0.0;
        for (const auto& [stage, ms] : stage_ms) stages.push_back(stage), whole += ms / 1000.0 * per_stage;
        time_left.start(stages, 0.0, size);
        double now = 0.0, ratio = -1.0;
        long long cur = 0;
        for (const auto& [stage, ms] : stage_ms) {
            const QString verb = stage == "reducing" ? (cached ? "cached" : "reduced") : stage;
            for (long long i = 0; i < per_stage; ++i) {
                now += ms / 1000.0;
                const auto left = time_left.update(++cur, total, verb + " IMG.JPG", now);
                if (cur * 5 == total) ratio = left.value_or(-1.0) / (whole - now);
            }
        }
        return ratio;
    }
};

// Milliseconds per step of each stage, timed on builds of a quiet 2-core machine.
const SimulatedJob PHOTOS_24MP{"24 MP to 1920 px", {24.0, 2.46},
                               {{"reducing", 110}, {"analyzing brightness", 8.3}, {"analyzing motion", 22.9},
                                {"encoding", 80}}};

TEST(TimeLeft, AFirstJobIsWithinAThirdAfterAFifthOfItsSteps) {
    const std::vector<SimulatedJob> jobs{
        PHOTOS_24MP,
        {"24 MP to 1280 px", {24.0, 1.09},
         {{"reducing", 97}, {"analyzing brightness", 4.3}, {"analyzing motion", 12.3}, {"encoding", 35.8}}},
        {"3.8 MP to 1920 px", {3.84, 2.46},
         {{"reducing", 47}, {"analyzing brightness", 7.9}, {"analyzing motion", 22.5}, {"encoding", 83.8}}},
        {"24 MP to 1920 px without the cache", {24.0, 2.46, 1, true},
         {{"analyzing brightness", 91.5}, {"analyzing motion", 105.7}, {"encoding", 124.9}}},
        {"3.8 MP to 1920 px without the cache", {3.84, 2.46, 1, true},
         {{"analyzing brightness", 13.8}, {"analyzing motion", 28.1}, {"encoding", 90.9}}},
        {"crossfade, 24 MP to 1280 px", {24.0, 1.09, 3}, {{"reducing", 97}, {"encoding", 36 * 1.7}}},
    };
    for (const SimulatedJob& job : jobs) {
        TimeLeft time_left;
        const double ratio = job.estimate_at_a_fifth(time_left);
        EXPECT_GT(ratio, 0.7) << job.name;
        EXPECT_LT(ratio, 1.3) << job.name;
    }
}

// What an earlier job measured is kept as each stage's own speed: a first stage slowed by a cold disk, or one that
// only found its photos in the cache, says nothing of how fast the encoder runs.
TEST(TimeLeft, LaterJobsWeighStagesAtTheSpeedsMeasuredBefore) {
    TimeLeft time_left;
    PHOTOS_24MP.estimate_at_a_fifth(time_left);
    const QVariantMap speeds = time_left.speeds();
    EXPECT_FALSE(speeds.contains("cached"));

    SimulatedJob cold_disk = PHOTOS_24MP;
    cold_disk.stage_ms[0].second *= 2;
    SimulatedJob rebuild = PHOTOS_24MP;
    rebuild.stage_ms[0].second = 10;
    rebuild.cached = true;
    for (const SimulatedJob& job : {cold_disk, rebuild}) {
        TimeLeft next;
        next.set_speeds(speeds);
        EXPECT_NEAR(job.estimate_at_a_fifth(next), 1.0, 0.05) << (job.cached ? "rebuild" : "cold disk");
    }
}

TEST(TimeLeft, ACountOfItsOwnIsEstimatedAlone) {
    TimeLeft time_left;
    time_left.start({"reducing", "encoding"}, 0.0);
    EXPECT_FALSE(time_left.update(0, 10, "checking brightness a.jpg", 0.0).has_value());
    EXPECT_NEAR(*time_left.update(5, 10, "checking brightness a.jpg", 1.0), 5 * 0.2, 1e-9);
    EXPECT_FALSE(time_left.update(10, 10, "checking brightness z.jpg", 2.0).has_value());
}
