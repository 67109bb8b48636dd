// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/sequences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "fixtures.h"
#include "timelapse_app/capture.h"
#include "timelapse_app/images.h"

using namespace timelapse;
using ::testing::ElementsAreArray;
using fixtures::HOUR;
using fixtures::Shoot;
using fixtures::Shot;
using fixtures::shots_of;
using fixtures::stray;
using fixtures::weekend;
using fixtures::write_card;

namespace {

// ---- The rule on times alone ------------------------------------------------------------------------------------



std::vector<std::optional<double>> times_of(const std::vector<Shot>& shots) {
    std::vector<std::optional<double>> times;
    for (const Shot& s : shots) times.push_back(s.time);
    return times;
}

// Views compared by their scene: the same view matches as well as neighbours do, another not at all.
FrameMatch scene_match(const std::vector<Shot>& shots) {
    // The lambda keeps its own copy of the shots, so the comparison stays usable after the
    // caller's vector is gone.
    return [shots](std::size_t a, std::size_t b) -> std::optional<double> {
        if (shots[a].scene != shots[b].scene) return std::nullopt;
        return 10.0;
    };
}

std::vector<std::size_t> sizes(const SequenceSplit& split) {
    std::vector<std::size_t> out;
    for (const Sequence& s : split.sequences) out.push_back(s.size());
    return out;
}

std::vector<std::size_t> pause_counts(const SequenceSplit& split) {
    std::vector<std::size_t> out;
    for (const Sequence& s : split.sequences) out.push_back(s.pauses.size());
    return out;
}

// What a split must come to: the sequences' sizes, the single shots, each sequence's pauses.
struct Expected {
    std::vector<std::size_t> sizes;
    std::size_t single_shots;
    std::vector<std::size_t> pauses;
};

// Bursts are not compared here; a test that expects some has to look at them itself.
void expect_split(const SequenceSplit& split, const Expected& expected) {
    EXPECT_THAT(sizes(split), ElementsAreArray(expected.sizes));
    EXPECT_EQ(split.single_shots.size(), expected.single_shots);
    EXPECT_THAT(pause_counts(split), ElementsAreArray(expected.pauses));
}

struct SplitCase {
    const char* name;
    std::vector<Shoot> shoots;
    Expected expected;
};

using fixtures::PrintTo;

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// The shoots are turned into single shots, whose times and scenes are all the split gets to see;
// no photo is written or read.
TEST_P(SplitTest, CutsWhereTheCameraStoppedOrTheViewChanged) {
    const SplitCase c = GetParam();
    const std::vector<Shot> shots = shots_of(c.shoots);
    const SequenceSplit split = split_sequences(times_of(shots), scene_match(shots));
    expect_split(split, c.expected);
    // Single shots and sequences together must add up to all shots. A photo lost, counted twice or
    // listed as a burst would break the sum.
    std::size_t covered = split.single_shots.size();
    for (const Sequence& s : split.sequences) covered += s.size();
    EXPECT_EQ(covered, shots.size());
}

// The cases come in pairs that differ in one thing. A gap of 610 seconds is a pause when both
// sides show scene 1, but a cut between scenes 1 and 2. Nine photos are single shots, ten are a
// sequence. Only split_sequences runs here, without the mending of sequence_times, so a clock that
// ran back cuts although the scene stays the same.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitTest,
    ::testing::Values(
        SplitCase{"one sequence", {{.photos = 30, .interval = 5, .scene = 1}}, {{30}, 0, {0}}},
        SplitCase{"several", {{.photos = 12, .interval = 2, .scene = 1}, {.photos = 15, .interval = 30, .scene = 2, .gap_before = HOUR},
                              {.photos = 20, .interval = 45, .scene = 3, .gap_before = 2 * HOUR}},
                  {{12, 15, 20}, 0, {0, 0, 0}}},
        // Slower than a minute from the start: the first gap is judged by the intervals after it.
        SplitCase{"a five-minute interval", {{.photos = 20, .interval = 300, .scene = 1}}, {{20}, 0, {0}}},
        SplitCase{"a battery change", {{.photos = 40, .interval = 10, .scene = 1, .pause_after = 20, .pause = 600}},
                  {{40}, 0, {1}}},
        SplitCase{"the same gap between two views",
                  {{.photos = 20, .interval = 10, .scene = 1}, {.photos = 20, .interval = 10, .scene = 2, .gap_before = 610}},
                  {{20, 20}, 0, {0, 0}}},
        SplitCase{"the interval changed without a stop",
                  {{.photos = 20, .interval = 5, .scene = 1}, {.photos = 20, .interval = 20, .scene = 1, .gap_before = 20}},
                  {{40}, 0, {0}}},
        SplitCase{"a slower pace", {{.photos = 12, .interval = 2, .scene = 1}, {.photos = 15, .interval = 120, .scene = 1, .gap_before = 120}},
                  {{27}, 0, {0}}},
        SplitCase{"strays between", {{.photos = 15, .interval = 4, .scene = 1}, stray(900), stray(400), stray(1200),
                                     {.photos = 15, .interval = 4, .scene = 2, .gap_before = 700}},
                  {{15, 15}, 3, {0, 0}}},
        SplitCase{"too short to be a time-lapse", {{.photos = 9, .interval = 5, .scene = 1}, {.photos = 10, .interval = 5, .scene = 2, .gap_before = HOUR}},
                  {{10}, 9, {0}}},
        SplitCase{"the clock ran back", {{.photos = 12, .interval = 5, .scene = 1}, {.photos = 12, .interval = 5, .scene = 1, .gap_before = -HOUR}},
                  {{12, 12}, 0, {0, 0}}}),
    fixtures::by_case_name);

TEST(Split, WithoutAComparisonEveryLongGapCuts) {
    const std::vector<Shot> shots = shots_of({{.photos = 40, .interval = 10, .scene = 1, .pause_after = 20, .pause = 600}});
    // The same shots as in the battery change of the table: with no way to compare the views, the
    // gap of 610 seconds splits the 40 photos into 20 and 20.
    EXPECT_THAT(sizes(split_sequences(times_of(shots))), ElementsAreArray({20u, 20u}));
}

TEST(Split, PhotosWithoutATimeStayInTheirRun) {
    std::vector<std::optional<double>> times;
    // Photo 5 has no time, so the times go from 40 straight to 60. That one wider step must
    // neither cut the run nor move the median off 10.
    for (int i = 0; i < 12; ++i) times.push_back(i == 5 ? std::nullopt : std::optional(10.0 * i));
    const SequenceSplit split = split_sequences(times);
    ASSERT_EQ(split.sequences.size(), 1u);
    EXPECT_EQ(split.sequences[0].size(), 12u);
    EXPECT_EQ(split.sequences[0].median_interval, 10.0);
    // No photos give no sequences, and one photo without a time is a single shot at position 0.
    EXPECT_TRUE(split_sequences({}).sequences.empty());
    EXPECT_THAT(split_sequences({std::nullopt}).single_shots, ElementsAreArray({0u}));
}

// The pause is named by the photos on its sides and its length, and its length is no interval of the sequence.
TEST(Split, ThePauseIsNamed) {
    const std::vector<Shot> shots = shots_of({{.photos = 40, .interval = 10, .scene = 1, .pause_after = 20, .pause = 600}});
    const SequenceSplit split = split_sequences(times_of(shots), scene_match(shots));
    ASSERT_EQ(split.sequences.size(), 1u);
    ASSERT_EQ(split.sequences[0].pauses.size(), 1u);
    const Pause& pause = split.sequences[0].pauses[0];
    // Positions count from zero, so the pause after the 20th photo lies between 19 and 20.
    EXPECT_EQ(pause.before, 19u);
    EXPECT_EQ(pause.after, 20u);
    // The 600 seconds of pause come on top of the usual interval of 10.
    EXPECT_DOUBLE_EQ(pause.seconds, 610.0);
    EXPECT_DOUBLE_EQ(split.sequences[0].median_interval, 10.0);
}

// Every stretch between cuts is a run, strays each their own; positions map to their run.
TEST(Split, RunsBeginAtEveryCut) {
    // 15 photos, two strays and 12 photos, 29 in all: the runs start at 0, 15, 16 and 17.
    const std::vector<Shot> shots = shots_of({{.photos = 15, .interval = 4, .scene = 1}, stray(900), stray(400),
                                              {.photos = 12, .interval = 4, .scene = 2, .gap_before = 700}});
    const SequenceSplit split = split_sequences(times_of(shots), scene_match(shots));
    EXPECT_THAT(split.run_starts, ElementsAreArray({0u, 15u, 16u, 17u}));
    // A photo without a time before the first with one stands alone.
    EXPECT_THAT(split_sequences({std::nullopt, 1.0, 2.0}).run_starts, ElementsAreArray({0u, 1u}));
    EXPECT_TRUE(split_sequences({}).run_starts.empty());
    // run_of gives the index of the run that holds a position: 14 is the last photo of run 0, 16
    // is the second stray and so run 2, and 28 is the last photo of run 3. Without any runs the
    // answer is 0.
    EXPECT_EQ(run_of(split.run_starts, 14), 0u);
    EXPECT_EQ(run_of(split.run_starts, 16), 2u);
    EXPECT_EQ(run_of(split.run_starts, 28), 3u);
    EXPECT_EQ(run_of({}, 5), 0u);
    // Each run ends where the next one starts, and the last ends at the number of photos.
    EXPECT_THAT(sequence_ends(split.run_starts, 29), ElementsAreArray({15u, 16u, 17u, 29u}));
    // Starts that repeat or lie beyond the 29 photos add no end: the second 5 and the 40 drop out.
    EXPECT_THAT(sequence_ends({0, 5, 5, 40}, 29), ElementsAreArray({5u, 29u}));
}

// An info holding only what the split looks at. The time is stored in whole microseconds, and an
// empty `camera` stands for a photo that names none.
PhotoInfo info_at(double seconds, TimeSource source = TimeSource::exif, const std::string& camera = "") {
    PhotoInfo info;
    info.time = CaptureTime{.instant = CaptureInstant(std::chrono::microseconds(static_cast<long long>(seconds * 1e6))),
                            .source = source};
    info.camera = camera;
    return info;
}

// Only the camera's own times cut: a modification time counts as none.
TEST(Split, OnlyCameraTimesCut) {
    // One photo with a camera time, one with only a modification time, one with no time at all.
    std::vector<PhotoInfo> infos = {info_at(100), info_at(9000, TimeSource::file), PhotoInfo()};
    const SequenceTimes times = sequence_times(infos);
    // The list keeps one entry per photo, also for those without a usable time, so that positions
    // in it remain positions among the photos.
    ASSERT_EQ(times.times.size(), 3u);
    EXPECT_EQ(times.times[0], 100.0);
    EXPECT_FALSE(times.times[1]);
    EXPECT_FALSE(times.times[2]);
}

// A photo without a camera time joins the run it sits inside; at a cut, or outside every run, it is a single shot.
TEST(Split, PhotosWithoutATimeNeverCut) {
    // The order of the insertions matters, since the one at 7 moves everything behind it up by
    // one. In the end 0 to 15 are the first run with its untimed photo at 7, 16 and 17 are
    // untimed, 18 to 32 are the second run, and 33 is untimed.
    std::vector<std::optional<double>> times;
    for (int i = 0; i < 15; ++i) times.push_back(10.0 * i);
    times.insert(times.begin() + 15, {std::nullopt, std::nullopt});  // after the first run's last photo
    for (int i = 0; i < 15; ++i) times.push_back(5000.0 + 10.0 * i);
    times.insert(times.begin() + 7, std::nullopt);  // inside the first run
    times.push_back(std::nullopt);                  // after the last
    const SequenceSplit split = split_sequences(times);
    ASSERT_EQ(split.sequences.size(), 2u);
    EXPECT_EQ(split.sequences[0].first, 0u);
    EXPECT_EQ(split.sequences[0].last, 15u);
    EXPECT_EQ(split.sequences[0].untimed, 1u);
    EXPECT_EQ(split.sequences[1].first, 18u);
    EXPECT_EQ(split.sequences[1].last, 32u);
    EXPECT_EQ(split.sequences[1].untimed, 0u);
    EXPECT_THAT(split.single_shots, ElementsAreArray({16u, 17u, 33u}));
    // Every untimed photo outside the sequences begins a run of its own, and the one at 7 begins
    // none.
    EXPECT_THAT(split.run_starts, ElementsAreArray({0u, 16u, 17u, 18u, 33u}));
    // Nothing cuts a card without camera times: one run.
    EXPECT_EQ(split_sequences(std::vector<std::optional<double>>(12)).sequences.size(), 1u);
}

// Fast or short runs are bursts, listed apart from the sequences; a steady second-by-second run is no burst.
TEST(Split, BurstsAreNoSequence) {
    // Twelve photos at 0.1 seconds are a burst by their pace, ten at half a second are one too,
    // while twelve at a full second are a sequence.
    const std::vector<Shot> shots = shots_of({{.photos = 12, .interval = 10, .scene = 1},
                                              {.photos = 12, .interval = 0.1, .scene = 2, .gap_before = HOUR},
                                              {.photos = 10, .interval = 0.5, .scene = 3, .gap_before = HOUR},
                                              {.photos = 12, .interval = 1, .scene = 4, .gap_before = HOUR}});
    const SequenceSplit split = split_sequences(times_of(shots), scene_match(shots));
    EXPECT_THAT(sizes(split), ElementsAreArray({12u, 12u}));
    ASSERT_EQ(split.bursts.size(), 2u);
    EXPECT_EQ(split.bursts[0].first, 12u);
    EXPECT_EQ(split.bursts[1].size(), 10u);
    // Bursts count as runs as well, so the starts cover all 46 photos and not just the sequences.
    EXPECT_THAT(split.run_starts, ElementsAreArray({0u, 12u, 24u, 34u}));
}

// Two bodies shooting at once: each its own sequence in name order and in time order, never interleaved.
TEST(Split, ASequenceIsOneCamera) {
    std::vector<PhotoInfo> infos;
    // In name order all photos of the first camera come before those of the second. By the clock
    // the two alternate: 1000, 1005, 1010 and so on, as the second camera is five seconds behind.
    for (const char* camera : {"Canon EOS R6 #1", "Nikon Z6 #2"})
        for (int i = 0; i < 20; ++i) infos.push_back(info_at(1000.0 + 10 * i + (camera[0] == 'N' ? 5 : 0), TimeSource::exif, camera));
    const SequenceTimes times = sequence_times(infos);
    EXPECT_THAT(sizes(split_sequences(times.times, {}, times.cameras)), ElementsAreArray({20u, 20u}));
    // From the first camera's last photo at 1190 to the second's first at 1005 the time drops, but
    // that is a change of camera and no backward step.
    EXPECT_TRUE(backward_steps(times).empty()) << "each camera's own times run forward";
    const std::vector<std::size_t> order = time_order(times);
    std::vector<PhotoInfo> in_time;
    for (const std::size_t i : order) in_time.push_back(infos[i]);
    // The time order does not mix the cameras: positions 0 to 19 still hold the first camera's
    // photos, and the second camera's first photo follows at 20.
    EXPECT_EQ(order[19], 19u);
    EXPECT_EQ(order[20], 20u);
    const SequenceTimes timed = sequence_times(in_time);
    EXPECT_THAT(sizes(split_sequences(timed.times, {}, timed.cameras)), ElementsAreArray({20u, 20u}));
    // A photo naming no camera (its tags stripped) cuts nobody's run.
    infos[5].camera.clear();
    const SequenceTimes stripped = sequence_times(infos);
    EXPECT_THAT(sizes(split_sequences(stripped.times, {}, stripped.cameras)), ElementsAreArray({20u, 20u}));
}

// Set back an hour (and by two) at the interval, with the same view: one sequence in name order, its times mended,
// nothing to suggest. Without the same view, or a step back of another length, it is no clock change.
TEST(Split, AClockSetBackIsNoCut) {
    struct Case {
        double step;  // from one photo to the next at the change
        bool same_view;
        int hours;
    };
    // At an interval of 1200 seconds a clock set back one hour shows as a step of -2400. The
    // second case is ten seconds off the interval and still counts as two hours. The third lacks
    // the same view, and the fourth goes back 0.6 hours, which is no whole number of hours.
    for (const Case c : {Case{1200 - HOUR, true, 1}, Case{1190 - 2 * HOUR, true, 2}, Case{1200 - HOUR, false, 0},
                         Case{1200 - 0.6 * HOUR, true, 0}}) {
        std::vector<PhotoInfo> infos;
        double t = 1.7e9;
        // `i` is already incremented when `t` is advanced, so the special step is the one from
        // photo 17 to photo 18.
        for (int i = 0; i < 30; ++i, t += i == 18 ? c.step : 1200) infos.push_back(info_at(t));
        // Without the same view, photos still match within their own side of the change; only a
        // comparison across it fails.
        const FrameMatch match = [&](std::size_t a, std::size_t b) -> std::optional<double> {
            return c.same_view || (a < 18) == (b < 18) ? std::optional(10.0) : std::nullopt;
        };
        const SequenceTimes times = sequence_times(infos, match);
        ASSERT_EQ(times.clock_changes.size(), c.hours > 0 ? 1u : 0u) << c.step;
        // Mended times run forward throughout. Where no clock change was recognised the step back
        // remains and is reported.
        EXPECT_EQ(backward_steps(times).empty(), c.hours > 0) << c.step;
        const SequenceSplit split = split_infos(infos, match);
        // The checks below look at the recorded change, which the last two cases do not have.
        if (c.hours == 0) continue;
        EXPECT_EQ(times.clock_changes[0].before, 17u);
        EXPECT_EQ(times.clock_changes[0].hours, c.hours);
        EXPECT_THAT(sizes(split), ElementsAreArray({30u}));
        ASSERT_EQ(split.sequences[0].clock_changes.size(), 1u);
        EXPECT_EQ(split.sequences[0].clock_changes[0].after, 18u);
        const std::vector<std::size_t> order = time_order(times);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "time order keeps the name order";
    }
}

// A photo without a time keeps its place after the photo before it.
TEST(Order, ByTimeWithTiesAndUnknownTimesInTheGivenOrder) {
    const SequenceTimes times{.times = {30.0, std::nullopt, 10.0, 30.0, 20.0, 10.0}, .cameras = std::vector<std::size_t>(6)};
    // The untimed photo 1 follows photo 0, which has time 30, and so comes before photo 3 with the
    // same time. The two photos at 10 keep their order, 2 before 5.
    EXPECT_THAT(time_order(times), ElementsAreArray({2u, 5u, 4u, 0u, 1u, 3u}));
    // An untimed photo at the very start has no photo before it and stays first.
    EXPECT_THAT(time_order({.times = {std::nullopt, 5.0, 1.0}, .cameras = {0, 0, 0}}), ElementsAreArray({0u, 2u, 1u}));
    // Each photo is compared with the last one that has a time: position 2 falls from 30 to 10,
    // position 4 from 30 to 20, and position 5 from 20 to 10.
    EXPECT_THAT(backward_steps(times), ElementsAreArray({2u, 4u, 5u}));
    // Equal times are not a step back, and a missing time in between does not count as one.
    EXPECT_TRUE(backward_steps({.times = {1.0, std::nullopt, 2.0, 2.0}, .cameras = std::vector<std::size_t>(4)}).empty());
}

TEST(Orientation, ALoneFlipInsideASequenceIsAMistag) {
    // Twelve photos of which one carries a deviating tag, a stray tagged 6, and twelve photos all
    // tagged 8. Only the lone deviation is corrected: a stray has no neighbours to go by, and a
    // tag shared by the whole sequence is taken as right.
    const std::vector<Shot> shots =
        shots_of({{.photos = 12, .interval = 5, .scene = 1, .mistagged = 4}, stray(HOUR, 6),
                  {.photos = 12, .interval = 5, .scene = 2, .gap_before = HOUR, .orientation = 8}});
    std::vector<int> tags;
    for (const Shot& s : shots) tags.push_back(s.orientation);
    const std::vector<int> chosen = sequence_orientations(tags, split_sequences(times_of(shots), scene_match(shots)));
    // Twelve upright photos, the stray's 6, then resize fills positions 13 to 24 with 8.
    std::vector<int> expected(12, 1);
    expected.push_back(6);
    expected.resize(25, 8);
    EXPECT_THAT(chosen, ElementsAreArray(expected));
}

// ---- Cards of generated photos ------------------------------------------------------------------------------------


// What the core makes of a card: its photos in name order, or in time order where name order runs backwards.
struct Reading {
    std::vector<std::filesystem::path> photos;
    std::vector<PhotoInfo> infos;
    bool backwards_in_name_order = false;
    SequenceSplit split;
};

// Measures the times first, sorts only if they step backwards in name order, and splits last. The
// split works on positions, so the list must have its final order by then.
Reading read_card(const std::filesystem::path& dcim) {
    Reading r;
    r.photos = collect_images(dcim);
    r.infos = *read_photo_infos(r.photos, 2);
    const SequenceTimes times = sequence_times(r.infos, photo_match(r.photos));
    r.backwards_in_name_order = !backward_steps(times).empty();
    if (r.backwards_in_name_order) {
        // Photos and infos are rearranged together, since position i must mean the same photo in
        // both lists.
        std::vector<std::filesystem::path> photos;
        std::vector<PhotoInfo> infos;
        for (std::size_t i : time_order(times)) photos.push_back(r.photos[i]), infos.push_back(r.infos[i]);
        r.photos = std::move(photos);
        r.infos = std::move(infos);
    }
    // The comparison is built anew from the rearranged list, because it is asked by position.
    r.split = split_infos(r.infos, photo_match(r.photos));
    return r;
}

struct CardCase {
    const char* name;
    std::vector<Shoot> shoots;
    fixtures::CardLayout layout;
    bool backwards_in_name_order;
    Expected expected;
};

class CardTest : public ::testing::TestWithParam<CardCase> {};

// The same expectations as for the bare times, but through real files: the card is written to
// disk, collected, read and only then split.
TEST_P(CardTest, SequencesSingleShotsAndOrientations) {
    const CardCase c = GetParam();
    fixtures::TempDir dir;
    const std::vector<Shot> shots = write_card(dir / "DCIM", c.shoots, c.layout);
    const Reading r = read_card(dir / "DCIM");
    ASSERT_EQ(r.photos.size(), shots.size());
    EXPECT_EQ(r.backwards_in_name_order, c.backwards_in_name_order);
    // The source shows which time was used. Without EXIF only the file's modification time is
    // left, which cuts nothing.
    for (const PhotoInfo& info : r.infos) EXPECT_EQ(info.time->source, c.layout.exif ? TimeSource::exif : TimeSource::file);
    expect_split(r.split, c.expected);

    // Every sequence stands one way; single shots stand as tagged, a portrait one upright as portrait.
    std::vector<int> tags;
    for (const PhotoInfo& info : r.infos) tags.push_back(info.orientation);
    const std::vector<int> chosen = sequence_orientations(tags, r.split);
    // The expected orientation is 1 even for the frame whose own tag says something else.
    for (const Sequence& s : r.split.sequences)
        for (std::size_t i = s.first; i <= s.last; ++i) EXPECT_EQ(chosen[i], 1) << r.photos[i];
    for (std::size_t i : r.split.single_shots) {
        EXPECT_EQ(chosen[i], tags[i]);
        // The upright size has the tag applied already, so a picture tagged 6, a quarter turn,
        // must come out taller than wide and any other single shot must not.
        EXPECT_EQ(*r.infos[i].upright_height > *r.infos[i].upright_width, tags[i] == 6) << r.photos[i];
    }
}

// Numbering from 9986 leaves 14 photos up to 9999, and the other 16 start again from the low
// numbers. In one flat folder those sort to the front, so name order runs backwards; spread over
// folders, the folder names keep the order. Without EXIF the gap of two hours does not cut, and
// both shoots form one sequence of 30.
INSTANTIATE_TEST_SUITE_P(
    Table, CardTest,
    ::testing::Values(
        CardCase{"one sequence", {{.photos = 25, .interval = 5, .scene = 1}}, {}, false, {{25}, 0, {0}}},
        CardCase{"several", {{.photos = 12, .interval = 2, .scene = 1}, {.photos = 14, .interval = 120, .scene = 2, .gap_before = HOUR},
                             {.photos = 16, .interval = 8, .scene = 3, .gap_before = 3 * HOUR}},
                 {}, false, {{12, 14, 16}, 0, {0, 0, 0}}},
        CardCase{"a pause", {{.photos = 30, .interval = 10, .scene = 1, .pause_after = 15, .pause = 600},
                             {.photos = 20, .interval = 10, .scene = 2, .gap_before = 610}},
                 {}, false, {{30, 20}, 0, {1, 0}}},
        CardCase{"a wrap in a flat folder", {{.photos = 30, .interval = 15, .scene = 1}}, {.first_number = 9986, .flat = true},
                 true, {{30}, 0, {0}}},
        CardCase{"a wrap across folders", {{.photos = 30, .interval = 15, .scene = 1}}, {.first_number = 9986}, false, {{30}, 0, {0}}},
        CardCase{"strays and a portrait stray",
                 {{.photos = 12, .interval = 5, .scene = 1}, stray(500), stray(700, 6), {.photos = 12, .interval = 5, .scene = 2, .gap_before = 900}},
                 {}, false, {{12, 12}, 2, {0, 0}}},
        // Modification times never cut: they tell when the files were written.
        CardCase{"no EXIF", {{.photos = 15, .interval = 10, .scene = 1}, {.photos = 15, .interval = 10, .scene = 2, .gap_before = 2 * HOUR}},
                 {.exif = false}, false, {{30}, 0, {0}}},
        CardCase{"a mis-tagged frame", {{.photos = 20, .interval = 5, .scene = 1, .mistagged = 7}}, {}, false, {{20}, 0, {0}}}),
    fixtures::by_case_name);


// Both layouts of the weekend must lead to the same split, so the checks are shared: 600 photos in
// four sequences and nine single shots.
void expect_weekend(const Reading& r) {
    expect_split(r.split, {{120, 150, 240, 90}, 9, {0, 1, 0, 0}});
    ASSERT_EQ(r.split.sequences.size(), 4u);
    const Sequence& noon = r.split.sequences[1];
    ASSERT_EQ(noon.pauses.size(), 1u);
    EXPECT_DOUBLE_EQ(noon.pauses[0].seconds, 610.0);
    // The pause comes after the 70th photo of its sequence, which is 69 positions past the first.
    EXPECT_EQ(noon.pauses[0].before, noon.first + 69);
    EXPECT_DOUBLE_EQ(noon.median_interval, 10.0);
}

TEST(Card, AWeekendInFolders) {
    fixtures::TempDir dir;
    // From 9624 to 9999 there are 376 numbers, so the count starts over within the third sequence,
    // whose last photo is IMG_0140. The folders keep the photos in order across that point.
    write_card(dir / "DCIM", weekend(), {.first_number = 9624});
    const Reading r = read_card(dir / "DCIM");
    ASSERT_EQ(r.photos.size(), 609u);
    EXPECT_FALSE(r.backwards_in_name_order);
    expect_weekend(r);
    EXPECT_EQ(r.photos[r.split.sequences[2].last].filename(), "IMG_0140.JPG");
}

// Copied into one folder, the evening's IMG_0001... sort first: name order runs backwards and time order mends it.
TEST(Card, AWeekendCopiedIntoOneFolder) {
    fixtures::TempDir dir;
    write_card(dir / "DCIM", weekend(), {.first_number = 9624, .flat = true});
    const Reading r = read_card(dir / "DCIM");
    EXPECT_TRUE(r.backwards_in_name_order);
    expect_weekend(r);
}

}  // namespace
