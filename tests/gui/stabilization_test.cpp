// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/stabilization.h"

#include <gtest/gtest.h>

#include <QList>
#include <QSignalSpy>
#include <QTest>

#include <array>
#include <chrono>
#include <memory>

#include "tests/fixtures.h"
#include "tests/gui/waits.h"
#include "timelapse_app/gui/panels.h"

using namespace timelapse::gui;
using timelapse::AnchorRegion;
using fixtures::TempDir;
namespace fs = std::filesystem;

namespace {

// The two regions differ, and the tests rebuild the same values in other containers, so a run must
// be recognised by the values and not by this object.
const std::vector<AnchorRegion> ANCHORS = {{0.1, 0.1, 0.4, 0.4}, {0.5, 0.5, 0.4, 0.4}};

// Crops of one textured scene, each moved `step` pixels right of the one before.
std::vector<fs::path> shifted_frames(const TempDir& dir, int count, int step = 3) {
    // The last crop starts at step * (count - 1), so this width leaves one step spare. With 4
    // frames of step 3 the scene is 332 wide and the last crop takes columns 9 to 328.
    const timelapse::Image scene = fixtures::textured(320 + step * count, 240, 7);
    std::vector<fs::path> frames;
    for (int i = 0; i < count; ++i) {
        timelapse::Image crop(320, 240);
        // Rows hold three values per pixel, which is the literal 3 here, not the default step.
        // With step 3, frame 2 starts 18 values in, which is 6 pixels.
        for (int y = 0; y < 240; ++y)
            std::copy_n(scene.row(y) + 3 * step * i, 320 * 3, crop.row(y));
        // Names depend on the index alone, so a second call with the same folder overwrites the
        // frames of the first.
        frames.push_back(fixtures::write_jpeg(dir / ("f" + std::to_string(i) + ".jpg"), crop, 95));
    }
    return frames;
}

}  // namespace

// Member order matters: the spies need the store and are destroyed before it, the frames need the
// folder, and the folder outlives the store. The spies are connected before a test can start a
// run, so they miss no signal.
class StabilizationTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::unique_ptr<StabilizationStore> store = std::make_unique<StabilizationStore>();
    QSignalSpy finished{store.get(), &StabilizationStore::finished};
    QSignalSpy progressed{store.get(), &StabilizationStore::progressed};
    std::vector<fs::path> frames = shifted_frames(tmp, 4);

    // Starts a run on other frames and waits for it: every result of earlier runs has arrived by then.
    void settle() {
        // A folder of its own keeps the shared frames from being overwritten and makes the inputs
        // new to the store. It is removed on return, after the wait.
        TempDir other;
        const auto before = finished.count();
        store->ensure(shifted_frames(other, 2));
        ASSERT_TRUE(waits::until([&] { return finished.count() > before; }));
    }
};

TEST_F(StabilizationTest, MeasuresInTheBackgroundAndDerivesOnDemand) {
    EXPECT_FALSE(store->stabilization("lock", 30, 0.1).has_value());
    store->ensure(frames);
    EXPECT_TRUE(store->pending());
    EXPECT_FALSE(store->ready());
    // Checked before any waiting: the run is pending, but its total is still 0 although four
    // frames were given.
    EXPECT_EQ(store->progress(), std::make_pair(0, 0));
    EXPECT_EQ(store->frames(), frames);
    ASSERT_TRUE(waits::next(finished));
    EXPECT_FALSE(store->pending());
    EXPECT_TRUE(store->ready());
    EXPECT_EQ(store->progress(), std::make_pair(3, 3));
    // Four frames make three neighbouring pairs, with one tick for each. Remembered pairs would be
    // merged into one tick, so three ticks also show that these were measured.
    ASSERT_EQ(progressed.count(), 3);
    EXPECT_EQ(progressed.last().at(1).toInt(), 3);
    const auto lock = store->stabilization("lock", 30, 0.1);
    ASSERT_TRUE(lock.has_value());
    ASSERT_EQ(lock->corrections.size(), 4u);
    // The scene moves 3 of 320 pixels left per frame: the lock pulls each frame back towards the first.
    EXPECT_NEAR(lock->corrections[3].dx - lock->corrections[0].dx, 9.0 / 320, 1.0 / 320);
    // A second mode is answered from the same measurement, with no further ensure or wait.
    EXPECT_EQ(store->stabilization("smooth", 2, 0.1)->corrections.size(), 4u);
}

TEST_F(StabilizationTest, SameInputsStartNothingWhileMeasuringOrAfter) {
    store->ensure(frames, ANCHORS);
    const auto generation = store->generation();
    // An array here and a QList below hold equal values at other addresses. An unchanged
    // generation shows that neither started a run, first while pending and then when ready.
    const std::array<AnchorRegion, 2> same_values = {ANCHORS[0], ANCHORS[1]};
    store->ensure(frames, same_values);
    EXPECT_EQ(store->generation(), generation);
    ASSERT_TRUE(waits::next(finished));
    EXPECT_TRUE(store->ready());
    const QList<AnchorRegion> as_list = {ANCHORS[0], ANCHORS[1]};
    store->ensure(frames, as_list);
    EXPECT_EQ(store->generation(), generation);
    // With anchors the mode text has no say: this unknown one still gives a result. Its reference
    // is frame 0, while a run without anchors has no reference.
    const auto anchored = store->stabilization("ignored", 30, 0.1);
    ASSERT_TRUE(anchored.has_value());
    EXPECT_EQ(anchored->reference, 0);
}

TEST_F(StabilizationTest, AFailedRunStaysFailedForItsInputs) {
    // These files are not created, so the run fails. It must still emit finished, or the wait
    // below would time out.
    const std::vector<fs::path> missing = {tmp / "gone1.jpg", tmp / "gone2.jpg", tmp / "gone3.jpg"};
    store->ensure(missing, ANCHORS);
    ASSERT_TRUE(waits::next(finished));
    EXPECT_FALSE(store->pending());
    EXPECT_FALSE(store->ready());
    EXPECT_FALSE(store->stabilization("lock", 30, 0.1).has_value());
    const auto generation = store->generation();
    // Asking again with the failed inputs starts nothing, so a caller that repeats ensure does not
    // loop on missing photos.
    store->ensure(missing, ANCHORS);
    EXPECT_EQ(store->generation(), generation);
    EXPECT_FALSE(store->pending());
}

TEST_F(StabilizationTest, ChangingTheAnchorsDropsTheOldRunsResult) {
    store->ensure(frames, ANCHORS);
    // Replaces the anchored run while it is pending. The missing reference below shows that the
    // result comes from this second request.
    store->ensure(frames);
    EXPECT_TRUE(store->pending());
    ASSERT_TRUE(waits::next(finished));
    EXPECT_EQ(finished.count(), 1);
    const auto pairwise = store->stabilization("lock", 30, 0.1);
    ASSERT_TRUE(pairwise.has_value());
    EXPECT_FALSE(pairwise->reference.has_value());
    settle();
    // One finished signal belongs to the replacement and one to settle. A late signal from the
    // dropped run would make three.
    EXPECT_EQ(finished.count(), 2);
}

TEST_F(StabilizationTest, FewerThanTwoFramesRunNothing) {
    // One frame and no frames both leave no pair to measure, yet the store still takes over the
    // list.
    for (const auto& few : {std::vector<fs::path>{frames[0]}, std::vector<fs::path>{}}) {
        store->ensure(few);
        EXPECT_FALSE(store->pending());
        EXPECT_FALSE(store->ready());
        EXPECT_EQ(store->frames(), few);
    }
    // Delivers signals that may be waiting in the queue, so the zero counts below mean that none
    // were sent.
    QCoreApplication::processEvents();
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(progressed.count(), 0);
}

TEST_F(StabilizationTest, CancelStopsAtOnceAndTheSameInputsRunAgain) {
    // Forty frames give 39 pairs, enough work for the cancel to arrive before the end. The call
    // also overwrites the first four frames in this folder.
    const auto many = shifted_frames(tmp, 40, 1);
    store->ensure(many);
    store->cancel();
    EXPECT_FALSE(store->pending());
    EXPECT_FALSE(store->ready());
    // Read after the cancel, so the increase below must come from the new ensure.
    const auto generation = store->generation();
    store->ensure(many);
    EXPECT_GT(store->generation(), generation);
    EXPECT_TRUE(store->pending());
    EXPECT_EQ(store->progress(), std::make_pair(0, 0));
    ASSERT_TRUE(waits::next(finished));
    EXPECT_TRUE(store->ready());
    settle();
    EXPECT_EQ(finished.count(), 2);
    // Progress never ran backwards into a cancelled run's counts.
    for (qsizetype i = 1; i < progressed.count(); ++i) {
        // Only neighbouring ticks with equal totals are compared. The run from settle has one
        // pair, so its count may start lower than the 39 before it.
        if (progressed.at(i).at(1) != progressed.at(i - 1).at(1)) continue;
        EXPECT_GE(progressed.at(i).at(0).toInt(), progressed.at(i - 1).at(0).toInt());
    }
}

TEST(StabilizationStore, FramesAreKeptAndComparedAsExactTexts) {
    const std::vector<std::vector<fs::path>> sequences = {
        {"a.jpg", "b.jpg"},
        {"/x/DCIM/100A/IMG_1.JPG", "/x/DCIM/100A/IMG_2.JPG", "/x/DCIM/101A/IMG_3.JPG", "/x/DCIM/101A/IMG_3.JPG"},
        {"d/a/1.jpg", "d/ab/1.jpg", "d/a/1.jpg", "d/a/", "d/a/"},
        {"/p/1.jpg", "1.jpg", "/p/1.jpg", "/p/q/1.jpg", "/p//1.jpg"},
    };
    // Native texts are compared because path equality works by elements and would treat
    // "/p//1.jpg" and "/p/1.jpg" as the same.
    const auto texts = [](const std::vector<fs::path>& paths) {
        std::vector<std::string> out;
        for (const auto& path : paths) out.push_back(path.native());
        return out;
    };
    StabilizationStore store;
    for (const auto& frames : sequences) {
        store.ensure(frames);
        EXPECT_EQ(texts(store.frames()), texts(frames));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const std::string& text = frames[i].native();
            // Alters the end and then the start of one entry: "a.jpg" becomes "a.jpgx" and
            // "~.jpg". A comparison that skips either end would miss a change.
            for (const std::string& other : {text + "x", "~" + text.substr(1)}) {
                auto changed = frames;
                changed[i] = other;
                const auto generation = store.generation();
                store.ensure(frames);
                EXPECT_EQ(store.generation(), generation) << text;
                store.ensure(changed);
                EXPECT_NE(store.generation(), generation) << other;
                EXPECT_EQ(texts(store.frames()), texts(changed));
                // Puts the original list back, as the next round expects its first ensure to
                // change nothing.
                store.ensure(frames);
            }
        }
    }
}

TEST(StabilizationStore, GoesAwayDuringARunWithinItsBound) {
    TempDir tmp;
    const auto many = shifted_frames(tmp, 60, 1);
    auto store = std::make_unique<StabilizationStore>();
    store->ensure(many);
    // Waits for a counted pair, so the store is destroyed while the run is really under way.
    ASSERT_TRUE(waits::until([&] { return store->progress().first > 0; }));
    const auto started = std::chrono::steady_clock::now();
    store.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(StabilizationStore::SHUTDOWN_WAIT_MS));
    // Events left in the queue are handled with the store already gone, and must not reach it.
    QCoreApplication::processEvents();
}

// Measured motion outlives the store: a new store for the same photos measures nothing and derives the same
// corrections; a longer sequence measures only its new pairs; a changed photo is measured again.
TEST(StabilizationStore, RemembersMeasuredMotionAcrossStores) {
    TempDir tmp;
    auto frames = shifted_frames(tmp, 6, 2);
    const std::vector<fs::path> first(frames.begin(), frames.begin() + 4);
    // Ticks of one store's run for `sequence` (or `anchors`), and the lock corrections it gives.
    const auto run = [](const std::vector<fs::path>& sequence, const std::vector<AnchorRegion>& anchors = {}) {
        StabilizationStore store;
        QSignalSpy finished(&store, &StabilizationStore::finished);
        QSignalSpy progressed(&store, &StabilizationStore::progressed);
        store.ensure(sequence, anchors);
        EXPECT_TRUE(waits::next(finished));
        std::vector<int> ticks;
        for (const auto& tick : progressed) ticks.push_back(tick.at(0).toInt());
        return std::make_pair(ticks, store.stabilization("lock", 30, 0.1));
    };
    const auto [measured_ticks, measured] = run(first);
    EXPECT_EQ(measured_ticks, (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(fs::exists(motion_file()));
    const auto [again_ticks, again] = run(first);
    // The three remembered pairs are reported together, as a single tick at 3.
    EXPECT_EQ(again_ticks, std::vector<int>{3}) << "every pair was remembered";
    ASSERT_TRUE(measured && again);
    ASSERT_EQ(again->corrections.size(), measured->corrections.size());
    // Equality is exact, so saving and reading back must not round the motion.
    for (std::size_t i = 0; i < measured->corrections.size(); ++i)
        EXPECT_EQ(again->corrections[i].dx, measured->corrections[i].dx) << i;
    EXPECT_EQ(run(frames).first, (std::vector<int>{3, 4, 5})) << "only the two new pairs are measured";
    // The last photo belongs to one pair only. Four pairs stay remembered and give the tick 4,
    // then the fifth is measured.
    fs::last_write_time(frames[5], fs::last_write_time(frames[5]) + std::chrono::seconds(5));
    EXPECT_EQ(run(frames).first, (std::vector<int>{4, 5})) << "the touched photo's pair is measured again";

    // Pairwise motion for the same photos does not serve an anchored run, so this one has to
    // measure. Its repeat finishes without a single tick, unlike a remembered pairwise run.
    const auto [anchor_ticks, anchored] = run(first, ANCHORS);
    EXPECT_FALSE(anchor_ticks.empty());
    const auto [anchor_again_ticks, anchored_again] = run(first, ANCHORS);
    EXPECT_TRUE(anchor_again_ticks.empty());
    ASSERT_TRUE(anchored && anchored_again);
    EXPECT_EQ(anchored_again->reference, anchored->reference);
    EXPECT_EQ(anchored_again->corrections[2].dx, anchored->corrections[2].dx);

    // Regions drawn finely are kept to four decimals in the settings: after a relaunch they still match.
    const std::vector<AnchorRegion> drawn{{0.1234567, 0.2000049, 0.3, 0.25}};
    EXPECT_FALSE(run(first, drawn).first.empty());
    // The round trip through text turns 0.2000049 into 0.2, yet the lack of ticks shows that the
    // result for the finer regions is found.
    EXPECT_TRUE(run(first, parse_anchors(format_anchors(drawn))).first.empty());
}
