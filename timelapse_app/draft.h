// SPDX-License-Identifier: GPL-3.0-or-later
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
    // Initialised explicitly: GCC 12 takes a left-out record in a designated initialiser for uninitialised.
    VideoSettings video = VideoSettings();
    std::optional<double> dark_threshold;
    EffectSettings effects = EffectSettings();
    std::optional<int> workers;
    ProgressCallback progress;
    CancelCheck cancel_check;
};

BuildResult build_draft(const DraftOptions& options);

// The stages of a draft in order: thumbnails, the darkness check when it has a threshold, the effects, encoding.
StagePlans draft_stages(const DraftOptions& options);

// The thumbnail of `photo`, or absent with the reason when `thumb_for` fails.
struct SafeThumb {
    std::optional<std::filesystem::path> path;
    std::string error;
};
SafeThumb _safe_thumb(const ThumbFor& thumb_for, const std::filesystem::path& photo);

}  // namespace timelapse
