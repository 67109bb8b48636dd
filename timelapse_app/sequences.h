// SPDX-License-Identifier: GPL-3.0-or-later
// A card's photos cut into the time-lapse sequences shot on it, by their cameras and capture times.
//
// Photos are given in an order (name order, or time_order's) as positions 0..n-1 with their capture times in seconds
// on one clock (absent where unknown). Results are positions in that order.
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
// A run shot faster than this (its median interval, seconds) or over less than BURST_SECONDS is a burst.
inline constexpr double BURST_INTERVAL = 1.0;
inline constexpr double BURST_SECONDS = 5.0;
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

// A camera's clock set back by whole hours (the end of summer time) while it went on with the same view at its
// interval, in photos that record no UTC offset.
struct ClockChange {
    std::size_t before = 0, after = 0;  // the photos on either side
    int hours = 0;
};

struct Sequence {
    std::size_t first = 0, last = 0;  // inclusive
    double median_interval = 0;       // seconds, pauses left out
    std::vector<Pause> pauses;
    std::vector<ClockChange> clock_changes;
    std::size_t untimed = 0;  // members without a camera time, each between two photos of the sequence
    std::size_t size() const { return last - first + 1; }
};

struct SequenceSplit {
    std::vector<Sequence> sequences;
    std::vector<Sequence> bursts;  // runs of MIN_SEQUENCE_PHOTOS or more shot as a burst: no time-lapse
    // Photos of runs shorter than MIN_SEQUENCE_PHOTOS, and photos without a camera time outside a run, ascending.
    std::vector<std::size_t> single_shots;
    // Where each run between two cuts begins, 0 first (empty without photos): every sequence, burst and single
    // shot is a run of its own.
    std::vector<std::size_t> run_starts;
};

// What sequences are cut by, per photo in a given order.
struct SequenceTimes {
    // Camera (EXIF) capture times in seconds, moved on by the hours of the clock changes before them; absent without
    // one. A modification time says when the file was last written (a copy, an editor's export), not when the photo
    // was taken: it never cuts.
    std::vector<std::optional<double>> times;
    // The camera body of each photo, numbered from 1 by first appearance; 0 where the photo names none.
    std::vector<std::size_t> cameras;
    std::vector<ClockChange> clock_changes;
};

// The times and cameras of photos from their heads, in their order. A step back in time between two photos of one
// camera is a clock change when it is about whole hours: less those hours it is the camera's interval, and `match`
// finds the same view on both sides. Without `match` there is none.
SequenceTimes sequence_times(const std::vector<PhotoInfo>& infos, const FrameMatch& match = {});

// Cuts where time runs backwards, where the camera changes, or where a gap is far longer than the sequence's own
// interval, unless `match` finds the same view on both sides: then the gap is a pause, or, when the intervals after
// it are as long, the camera's new pace. `match` is asked only about such gaps; without it every long gap cuts.
// A photo without a time never cuts: it is a member when the photos on either side of it belong to one run, else a
// single shot (a card without any time is one run). `cameras` (index-aligned, 0 for none) may be empty: one camera.
SequenceSplit split_sequences(const std::vector<std::optional<double>>& times, const FrameMatch& match = {},
                              const std::vector<std::size_t>& cameras = {});

// The split of photos by their heads: sequence_times, split_sequences, and the clock changes in their sequences.
SequenceSplit split_infos(const std::vector<PhotoInfo>& infos, const FrameMatch& match);

// split_infos of `photos` (with their read_photo_infos), the views told apart by photo_match.
SequenceSplit split_photos(const std::vector<std::filesystem::path>& photos, const std::vector<PhotoInfo>& infos);

// Positions by time, camera after camera (by number, photos naming none first) so that two cameras shooting at once
// never interleave; ties in the given order. A photo without a time keeps its place after the photo before it.
std::vector<std::size_t> time_order(const SequenceTimes& times);

// Positions whose time is earlier than the previous known one of the same camera: where the order runs backwards.
std::vector<std::size_t> backward_steps(const SequenceTimes& times);

// Each photo's orientation to use: inside a sequence the one most of its photos carry (a lone flip of the camera's
// orientation sensor is a mis-tag), elsewhere its own.
std::vector<int> sequence_orientations(const std::vector<int>& tags, const SequenceSplit& split);

// The end (one past the last position) of each of `count` positions' sequences that begin at `starts` (ascending):
// `count` alone for one sequence; starts outside 1 .. count - 1 add none.
std::vector<std::size_t> sequence_ends(const std::vector<std::size_t>& starts, std::size_t count);

// The run (an index into `starts`, ascending and 0 first) that the photo at `position` belongs to; 0 without starts.
std::size_t run_of(const std::vector<std::size_t>& starts, std::size_t position);

// FrameMatch of the photos at these paths: the motion measurement's phase-correlation peak over the peak unrelated
// frames reach by chance (so a match is at least 1). Each photo is loaded once.
FrameMatch photo_match(std::vector<std::filesystem::path> photos);

}  // namespace timelapse
