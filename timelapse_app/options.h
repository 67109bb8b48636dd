// The settings every caller shares: the video's and the effects'. Their defaults are written here and only here;
// the command line, the build, the draft and the window all fill these records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "types.h"

namespace timelapse {

struct VideoSettings {
    int fps = 24;
    int quality = 8;             // 0-10, higher is better
    std::string codec = "h264";  // "h264" or "h265"
    bool operator==(const VideoSettings&) const = default;
};

// The deflicker smooths the brightness curve at most this many times.
inline constexpr int MAX_DEFLICKER_PASSES = 3;

struct EffectSettings {
    bool deflicker = false;
    int deflicker_window = 15;
    int deflicker_passes = 1;  // 1-3 smoothings of the brightness curve with the same window
    bool stabilize = false;
    std::string stabilize_mode = "lock";  // "lock", "smooth" or "anchor"
    int stabilize_window = 30;
    double stabilize_max_shift = 10.0;  // percent
    std::optional<std::vector<AnchorRegion>> stabilize_anchors;
    bool blend = false;
    std::string blend_mode = "crossfade";  // "crossfade" or "motionblur"
    int blend_frames = 2;
    bool operator==(const EffectSettings&) const = default;
};

}  // namespace timelapse
