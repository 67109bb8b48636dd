// SPDX-License-Identifier: GPL-3.0-or-later
// A card's photos cut into the time-lapse sequences shot on it, by their capture times.
//
// Photos are given in an order (name order, or time_order's) as positions 0..n-1 with their capture times in seconds
// on one clock (absent where unknown: such a photo stays in the run it falls in). Results are positions in that order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "capture.h"

namespace timelapse {

// A gap is a cut when longer than both of these: a minute, and GAP_FACTOR x the median of the sequence's last
// INTERVAL_HISTORY intervals (for a run of one photo, of the next INTERVAL_HISTORY intervals).
inline constexpr double MIN_CUT_SECONDS = 60.0;
inline constexpr double GAP_FACTOR = 5.0;
inline constexpr std::size_t INTERVAL_HISTORY = 20;
// Runs with fewer photos are single shots, not a time-lapse.
inline constexpr std::size_t MIN_SEQUENCE_PHOTOS = 10;
// A long gap is a pause inside one scene when the frames on both sides match at least this share of how well
// the frames on either side match their own neighbours (the better of the two).
inline constexpr double PAUSE_MATCH_SHARE = 0.5;

// How well two photos (by position) show the same view: larger is better, absent when no better than chance.
using FrameMatch = std::function<std::optional<double>(std::size_t earlier, std::size_t later)>;

// A gap inside a sequence where the camera stopped and went on with the same view (a battery change).
struct Pause {
    std::size_t before = 0, after = 0;  // the photos on either side
    double seconds = 0;
};

struct Sequence {
    std::size_t first = 0, last = 0;  // inclusive
    double median_interval = 0;       // seconds, pauses left out
    std::vector<Pause> pauses;
    std::size_t size() const { return last - first + 1; }
};

struct SequenceSplit {
    std::vector<Sequence> sequences;
    std::vector<std::size_t> single_shots;  // photos of runs shorter than MIN_SEQUENCE_PHOTOS, ascending
    // Where each run between two cuts begins, 0 first (empty without photos): every sequence, and every stray
    // the camera's stops set apart, is a run of its own.
    std::vector<std::size_t> run_starts;
};

// Cuts where time runs backwards or a gap is far longer than the sequence's own interval, unless `match` finds
// the same view on both sides: then the gap is a pause, or, when the intervals after it are as long, the camera's
// new pace. `match` is asked only about such gaps; without it every long gap cuts.
SequenceSplit split_sequences(const std::vector<std::optional<double>>& times, const FrameMatch& match = {});

// Positions by capture time, ties (and photos without a time, placed last) in the given order.
std::vector<std::size_t> time_order(const std::vector<std::optional<double>>& times);

// Positions whose capture time is earlier than the previous known one: where the given order runs backwards.
std::vector<std::size_t> backward_steps(const std::vector<std::optional<double>>& times);

// Each photo's orientation to use: inside a sequence the one most of its photos carry (a lone flip of the camera's
// orientation sensor is a mis-tag), elsewhere its own.
std::vector<int> sequence_orientations(const std::vector<int>& tags, const SequenceSplit& split);

// The end (one past the last position) of each of `count` positions' sequences that begin at `starts` (ascending):
// `count` alone for one sequence; starts outside 1 .. count - 1 add none.
std::vector<std::size_t> sequence_ends(const std::vector<std::size_t>& starts, std::size_t count);

// The run (an index into `starts`, ascending and 0 first) that the photo at `position` belongs to; 0 without starts.
std::size_t run_of(const std::vector<std::size_t>& starts, std::size_t position);

// The times that may cut a card's photos for its effects: the camera's (EXIF) capture times only. A modification
// time says when the file was last written, and a card copied without its times, or in parallel, gives copy order
// and copy pauses: such a photo counts as one without a time and stays in the run it falls in.
std::vector<std::optional<double>> camera_times(const std::vector<PhotoInfo>& infos);

// split_sequences of `photos` (with their read_photo_infos) by camera_times, pauses told apart by photo_match.
SequenceSplit split_photos(const std::vector<std::filesystem::path>& photos, const std::vector<PhotoInfo>& infos);

// FrameMatch of the photos at these paths: the motion measurement's phase-correlation peak over the peak unrelated
// frames reach by chance (so a match is at least 1). Each photo is loaded once.
FrameMatch photo_match(std::vector<std::filesystem::path> photos);

}  // namespace timelapse
