// SPDX-License-Identifier: GPL-3.0-or-later
// The settings every caller shares: the frame selection's, the video's and the effects'. Each option is declared
// here once, with its default, the range the window offers and its choices; the records take their defaults from
// these declarations, and the command line's help and checks and the window's controls read them.
#pragma once

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types.h"

namespace timelapse {

// A whole-number option: its default and the range the window's control offers.
struct IntOption {
    int fallback;
    int minimum;
    int maximum;
};

// One value of a choice option and the name the window shows for it.
struct Choice {
    std::string_view value;
    std::string_view label;
};

namespace option {

inline constexpr IntOption FIRST_FRAME{.fallback = 1, .minimum = 1, .maximum = 1000000};
inline constexpr IntOption LAST_FRAME{.fallback = 0, .minimum = 0, .maximum = 1000000};  // 0 = the last
inline constexpr IntOption FRAME_STEP{.fallback = 1, .minimum = 1, .maximum = 1000};
inline constexpr IntOption FRAME_LIMIT{.fallback = 0, .minimum = 0, .maximum = 1000000};  // 0 = all

inline constexpr IntOption FPS{.fallback = 24, .minimum = 1, .maximum = 120};
// Pixels; absent or 0 keeps the photos' size. The window offers these widths and "original".
inline constexpr int WIDTH = 1920;
inline constexpr std::array<int, 4> WIDTH_PRESETS{1280, 1920, 2560, 3840};
inline constexpr IntOption QUALITY{.fallback = 8, .minimum = 0, .maximum = 10};  // higher is better
inline constexpr std::array<Choice, 4> CODECS{{{"h264", "H.264 (most compatible)"},
                                              {"h265", "H.265 / HEVC (smaller)"},
                                              {"prores_hq", "ProRes 422 HQ (.mov)"},
                                              {"prores_4444", "ProRes 4444 (.mov)"}}};
// Bits per sample of the video: 10 for grading (H.265 Main 10; ProRes is always 10-bit).
inline constexpr std::array<int, 2> BIT_DEPTHS{8, 10};

inline constexpr IntOption DEFLICKER_WINDOW{.fallback = 15, .minimum = 3, .maximum = 99};
// Smoothings of the brightness curve with the same window.
inline constexpr IntOption DEFLICKER_PASSES{.fallback = 1, .minimum = 1, .maximum = 3};
inline constexpr std::array<Choice, 3> STABILIZE_MODES{
    {{"lock", "Lock position"}, {"smooth", "Smooth motion"}, {"anchor", "Anchor to regions"}}};
inline constexpr IntOption STABILIZE_WINDOW{.fallback = 30, .minimum = 3, .maximum = 999};
inline constexpr IntOption STABILIZE_MAX_SHIFT{.fallback = 10, .minimum = 1, .maximum = 30};  // percent
inline constexpr std::array<Choice, 2> BLEND_MODES{{{"crossfade", "Crossfade"}, {"motionblur", "Motion blur"}}};
inline constexpr IntOption BLEND_FRAMES{.fallback = 2, .minimum = 1, .maximum = 8};
// A trail needs two frames to average.
inline constexpr int MOTION_BLUR_MIN_FRAMES = 2;

inline constexpr IntOption DARK_THRESHOLD{.fallback = 30, .minimum = 0, .maximum = 255};  // mean brightness

// The order photos are taken in: by name (the camera's numbers), or by capture time with ties by name.
inline constexpr std::array<Choice, 2> PHOTO_ORDERS{{{"name", "File name"}, {"time", "Capture time"}}};

}  // namespace option

// The first choice is the default.
inline std::string default_choice(std::span<const Choice> choices) { return std::string(choices.front().value); }

inline bool is_choice(std::span<const Choice> choices, std::string_view value) {
    return std::any_of(choices.begin(), choices.end(), [value](const Choice& c) { return c.value == value; });
}

struct FrameRange {
    long long start = option::FIRST_FRAME.fallback;  // 1-based
    long long end = option::LAST_FRAME.fallback;
    long long step = option::FRAME_STEP.fallback;
    long long limit = option::FRAME_LIMIT.fallback;
    bool operator==(const FrameRange&) const = default;
};

// Which of a card's photos a build takes, before the frame range applies inside them. The default takes every
// photo in name order without reading any photo's head.
struct PhotoChoice {
    std::string order = default_choice(option::PHOTO_ORDERS);
    std::vector<int> sequences;  // 1-based numbers of sequences in `order`, joined; empty: every photo
    std::vector<std::string> sequence_names;  // sequences (or bursts) named by their first photo, joined with those
    // A file name or a path relative to the DCIM folder; empty: from the first, to the last photo (inclusive).
    std::string from, to;
    // Capture times "YYYY-MM-DD HH:MM[:SS]" (or with a T between date and time) as the camera's clock showed them;
    // `after` keeps photos taken at or after it, `before` those taken before it. Empty: no bound.
    std::string after, before;
    bool operator==(const PhotoChoice&) const = default;
};

struct VideoSettings {
    int fps = option::FPS.fallback;
    int quality = option::QUALITY.fallback;
    std::string codec = default_choice(option::CODECS);
    int bit_depth = option::BIT_DEPTHS.front();
    bool operator==(const VideoSettings&) const = default;
};

struct EffectSettings {
    bool deflicker = false;
    int deflicker_window = option::DEFLICKER_WINDOW.fallback;
    int deflicker_passes = option::DEFLICKER_PASSES.fallback;
    // Even out the steps of a manually ramped exposure, read from the photos' EXIF (with deflicker only).
    bool deflicker_exposure = false;
    bool stabilize = false;
    std::string stabilize_mode = default_choice(option::STABILIZE_MODES);
    int stabilize_window = option::STABILIZE_WINDOW.fallback;
    double stabilize_max_shift = option::STABILIZE_MAX_SHIFT.fallback;  // percent
    std::optional<std::vector<AnchorRegion>> stabilize_anchors;
    bool blend = false;
    std::string blend_mode = default_choice(option::BLEND_MODES);
    int blend_frames = option::BLEND_FRAMES.fallback;
    bool operator==(const EffectSettings&) const = default;
};

}  // namespace timelapse
