// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/time_left.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace timelapse::gui;

namespace {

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

// Milliseconds per step of each stage, timed on builds of a quiet 2-core machine (the recorded runs below).
const SimulatedJob PHOTOS_24MP{"24 MP to 1920 px", {.frame_megapixels = 2.46, .photo_megabytes = 5.3},
                               {{"reducing", 58.7}, {"analyzing brightness", 6.8}, {"analyzing motion", 20.1},
                                {"encoding", 79.7}}};

TEST(TimeLeft, AFirstJobIsWithinAThirdAfterAFifthOfItsSteps) {
    const std::vector<SimulatedJob> jobs{
        PHOTOS_24MP,
        {"24 MP to 1280 px", {.frame_megapixels = 1.09, .photo_megabytes = 5.3},
         {{"reducing", 62.8}, {"encoding", 39.8}}},
        {"3.8 MP to 1280 px", {.frame_megapixels = 1.09, .photo_megabytes = 0.83},
         {{"reducing", 24.9}, {"analyzing brightness", 3.4}, {"analyzing motion", 12.7}, {"encoding", 38.3}}},
        {"24 MP to 1920 px without the cache", {.frame_megapixels = 2.46, .reads_photos = true, .photo_megabytes = 5.3},
         {{"analyzing brightness", 36.4}, {"analyzing motion", 63.6}, {"encoding", 127.0}}},
        {"12 MP to 1920 px without the cache", {.frame_megapixels = 2.76, .reads_photos = true, .photo_megabytes = 5.4},
         {{"analyzing motion", 66.2}, {"encoding", 119.0}}},
        {"crossfade, 3.8 MP to 1280 px", {.frame_megapixels = 1.09, .frames_per_step = 3, .photo_megabytes = 0.83},
         {{"reducing", 24.9}, {"encoding", 94.5}}},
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

// ---- recorded runs

// A real build or draft as bench/gui_progress_trace recorded it: every progress call with its second, and the
// second the job ended.
struct Trace {
    std::string name;
    std::string job;  // "build" or "draft"
    std::vector<QString> stages;
    JobSize size;
    double end = 0.0;
    struct Step {
        double seconds;
        long long current, total;
        QString message;
    };
    std::vector<Step> steps;
};

Trace load_trace(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    Trace trace{.name = root["name"].toString().toStdString(), .job = root["job"].toString().toStdString()};
    for (const auto& stage : root["stages"].toArray()) trace.stages.push_back(stage.toString());
    const QJsonObject size = root["size"].toObject();
    trace.size = {.frame_megapixels = size["frame_megapixels"].toDouble(),
                  .frames_per_step = size["frames_per_step"].toInt(1),
                  .reads_photos = size["reads_photos"].toBool(),
                  .photo_megabytes = size["photo_megabytes"].toDouble(),
                  .streams = size["streams"].toBool()};
    trace.end = root["end"].toDouble();
    for (const auto& step : root["steps"].toArray()) {
        const QJsonArray s = step.toArray();
        trace.steps.push_back({s[0].toDouble(), s[1].toInteger(), s[2].toInteger(), s[3].toString()});
    }
    return trace;
}

// The traces of one role: those the stage proportions were fitted to, and those kept apart to test them.
std::vector<Trace> traces(const char* role) {
    const QDir dir(QStringLiteral(TIMELAPSE_TRACES) + QLatin1Char('/') + QLatin1String(role));
    std::vector<Trace> found;
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name))
        found.push_back(load_trace(dir.filePath(name)));
    return found;
}

// The window says nothing in a job's first seconds; after them every estimate counts.
constexpr double WARM_UP_SECONDS = 3.0;
constexpr double WARM_UP_SHARE = 0.1;  // of the job's time
// A few seconds before the end a second either way is as good as exact.
constexpr double CLOSE_ENOUGH_SECONDS = 1.0;

struct Replay {
    double worst_low = 1e9, worst_high = 0.0;  // the extreme ratios of estimate to real time left
    int estimates = 0, misses = 0, silent = 0;
};

// Replays the trace as the window sees it: the job starts with its stages, learns its size at once, and is shown
// each progress call.
Replay replay(const Trace& trace, const QVariantMap& earlier_speeds, QVariantMap* speeds_after = nullptr) {
    TimeLeft time_left;
    time_left.set_speeds(earlier_speeds);
    time_left.start(trace.stages, 0.0);
    time_left.set_size(trace.size);
    Replay result;
    for (const Trace::Step& step : trace.steps) {
        const auto left = time_left.update(step.current, step.total, step.message, step.seconds);
        // At the last step the window says nothing either.
        if (step.seconds < std::max(WARM_UP_SECONDS, WARM_UP_SHARE * trace.end) || step.current >= step.total)
            continue;
        const double real = trace.end - step.seconds;
        if (!left) {
            ++result.silent;
            continue;
        }
        ++result.estimates;
        result.worst_low = std::min(result.worst_low, *left / real);
        result.worst_high = std::max(result.worst_high, *left / real);
        if (std::abs(*left - real) > std::max(0.3 * real, CLOSE_ENOUGH_SECONDS)) ++result.misses;
    }
    time_left.finish(trace.end);
    if (speeds_after) *speeds_after = time_left.speeds();
    return result;
}

// How close the estimates of a replay must come: most within 30 % of the time really left, none far off.
struct Bound {
    double share_within_a_third;
    double lowest, highest;  // ratios of estimate to time left
};

void expect_close(const Trace& trace, const QVariantMap& earlier, const char* when, Bound bound) {
    SCOPED_TRACE(trace.name + " " + when);
    const Replay r = replay(trace, earlier);
    const double within = 1.0 - static_cast<double>(r.misses) / std::max(1, r.estimates);
    std::printf("  %-36s %-12s %4d estimates, %+4.0f%% .. %+4.0f%%, %3.0f%% within 30%%\n", trace.name.c_str(), when,
                r.estimates, (r.worst_low - 1) * 100, (r.worst_high - 1) * 100, within * 100);
    EXPECT_GT(r.estimates, 0);
    EXPECT_EQ(r.silent, 0) << "after the warm-up the estimate is always shown";
    EXPECT_GE(within, bound.share_within_a_third);
    EXPECT_GE(r.worst_low, bound.lowest);
    EXPECT_LE(r.worst_high, bound.highest);
}

// The usual case: the window keeps each stage's speed from the last job of its kind, so a job is weighed at this
// machine's speeds from its first step.
constexpr Bound AFTER_A_JOB{.share_within_a_third = 0.95, .lowest = 0.6, .highest = 1.5};
// A first job knows only the stages' proportions, which the kind of photo shifts.
constexpr Bound FIRST_JOB{.share_within_a_third = 0.9, .lowest = 0.6, .highest = 1.5};

// The runs the model was not fitted to, each as a first job (no speeds measured before) and as a later one after a
// fitted run of its kind, replayed from the end of the warm-up on.
TEST(TimeLeft, RecordedRunsItWasNotFittedToStayClose) {
    const std::vector<Trace> fitted = traces("fitted");
    const std::vector<Trace> held_out = traces("held_out");
    ASSERT_GE(fitted.size(), 3u);
    ASSERT_GE(held_out.size(), 6u);
    for (const Trace& trace : held_out) {
        expect_close(trace, {}, "first job", FIRST_JOB);
        // The fitted run of its kind with the most stages (a streamed build keeps no stage's speed).
        const Trace* earlier = nullptr;
        for (const Trace& t : fitted)
            if (t.job == trace.job && (!earlier || t.stages.size() > earlier->stages.size())) earlier = &t;
        ASSERT_TRUE(earlier);
        QVariantMap speeds;
        replay(*earlier, {}, &speeds);
        expect_close(trace, speeds, "after a job", AFTER_A_JOB);
    }
}

// A streamed build's steps carry a reduction and an encoding at once: it leaves the stage speeds it was given as
// they were, so the next build in stages is not priced at its pace.
TEST(TimeLeft, AStreamedBuildLeavesTheStageSpeedsAsTheyWere) {
    const std::vector<Trace> fitted = traces("fitted"), held_out = traces("held_out");
    const auto staged = std::find_if(fitted.begin(), fitted.end(), [](const Trace& t) { return t.stages.size() > 2; });
    ASSERT_NE(staged, fitted.end());
    QVariantMap before, after;
    replay(*staged, {}, &before);
    ASSERT_TRUE(before.contains("encoding"));
    int streamed = 0;
    for (const Trace& trace : held_out) {
        if (!trace.size.streams) continue;
        ++streamed;
        replay(trace, before, &after);
        EXPECT_EQ(after, before) << trace.name;
    }
    EXPECT_GE(streamed, 2) << "a first build and a rebuild";
}

// The fitted runs hold to the first job's bound too, so a change to the model shows on both.
TEST(TimeLeft, RecordedRunsItWasFittedToStayClose) {
    for (const Trace& trace : traces("fitted")) expect_close(trace, {}, "first job", FIRST_JOB);
}

}  // namespace
