// The draft: a fast low-resolution video from thumbnails of a ready frame sequence, with the build's effects.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "builder.h"

namespace timelapse {

// Makes (if needed) and returns a photo's thumbnail; may throw. Called on several threads at once.
using ThumbFor = std::function<std::filesystem::path(const std::filesystem::path&)>;

struct DraftOptions {
    std::vector<std::filesystem::path> frames;  // in output order
    std::filesystem::path output_path;
    ThumbFor thumb_for;
    int fps = 24;
    int quality = 8;
    std::string codec = "h264";
    std::optional<double> dark_threshold;
    bool deflicker = false;
    int deflicker_window = 15;
    bool stabilize = false;
    std::string stabilize_mode = "lock";
    int stabilize_window = 30;
    double stabilize_max_shift = 10.0;  // percent
    std::optional<std::vector<AnchorRegion>> stabilize_anchors;
    bool blend = false;
    std::string blend_mode = "crossfade";
    int blend_frames = 2;
    std::optional<int> workers;
    ProgressCallback progress;
    CancelCheck cancel_check;
};

BuildResult build_draft(const DraftOptions& options);

// The thumbnail of `photo`, or absent when `thumb_for` fails.
std::optional<std::filesystem::path> _safe_thumb(const ThumbFor& thumb_for, const std::filesystem::path& photo);

}  // namespace timelapse
