// A day-to-night card shot with the exposure raised by hand in steps, and the check of a job's video of it: shared
// by the build's and the draft's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "day_to_night.h"
#include "fixtures.h"
#include "timelapse_app/capture.h"
#include "timelapse_app/deflicker.h"
#include "timelapse_app/deflicker_exposure.h"

namespace stepped_card {

// 240 frames of sunset, a third of a stop raised every 30 frames.
inline day_to_night::Frames frames() { return day_to_night::generate({}); }

// Checks that each frame of `video` is the frame of `measured` (the files the job measured, index-aligned with the
// card's `photos`) times the gain derived from their means and the photos' exposures with `effects`, within the
// rounding and the codec's error; returns the figures of the video's brightness.
inline day_to_night::Figures check_video(const day_to_night::Frames& f, const std::filesystem::path& video,
                                         const std::vector<std::filesystem::path>& measured,
                                         const std::vector<std::filesystem::path>& photos,
                                         const timelapse::EffectSettings& effects) {
    std::vector<std::optional<double>> means, exposures;
    for (const auto& file : measured) means.push_back(timelapse::mean_luma(file));
    for (const auto& info : *timelapse::read_photo_infos(photos))
        exposures.push_back(timelapse::exposure_stops(info.exposure));
    const std::vector<double> gains = timelapse::selection_deflicker_gains(means, exposures, effects);
    const std::vector<double> out = fixtures::video_frame_means(video);
    EXPECT_EQ(out.size(), f.means.size());
    for (std::size_t t = 0; t < std::min(out.size(), means.size()); ++t)
        EXPECT_NEAR(out[t], std::min(255.0, gains[t] * means[t].value_or(0)), 1.0) << t;
    return day_to_night::judge(f, out);
}

}  // namespace stepped_card
