// SPDX-License-Identifier: GPL-3.0-or-later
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
#include "timelapse_app/jpeg.h"

namespace stepped_card {

// 220 frames of sunset, a third of a stop raised every 30 frames: the last step 10 frames from the end, too close
// to be found in the brightness, so that only the photos' EXIF tells it.
inline day_to_night::Frames frames() { return day_to_night::generate({.frames = 220}); }

// Checks that each frame of `video` is the frame of `measured` (the files the job measured, index-aligned with the
// card's `photos`) with the gain derived from their means and the photos' exposures with `effects` applied, within
// the codec's error; returns the figures of the frames' brightness with those gains.
inline day_to_night::Figures video_figures(const day_to_night::Frames& f, const std::filesystem::path& video,
                                         const std::vector<std::filesystem::path>& measured,
                                         const std::vector<std::filesystem::path>& photos,
                                         const timelapse::EffectSettings& effects) {
    std::vector<std::optional<double>> means, exposures;
    for (const auto& file : measured) means.push_back(timelapse::mean_luma(file));
    const std::vector<timelapse::PhotoInfo> infos = timelapse::read_photo_infos(photos).value();
    for (const auto& info : infos)
        exposures.push_back(timelapse::exposure_stops(info.exposure));
    const std::vector<double> gains = timelapse::selection_deflicker_gains(means, exposures, effects);
    const std::vector<double> out = fixtures::video_frame_means(video);
    EXPECT_EQ(out.size(), measured.size());
    std::vector<double> brightness;
    for (std::size_t t = 0; t < std::min(out.size(), measured.size()); ++t) {
        const timelapse::Frame frame = timelapse::freeze(timelapse::decode_rgb(timelapse::read_file(measured[t])));
        EXPECT_NEAR(out[t], fixtures::mean_sample(*timelapse::apply_gain(frame, gains[t])), 1.5) << t;
        brightness.push_back(std::min(255.0, gains[t] * means[t].value_or(0)));
    }
    return day_to_night::judge(f, brightness);
}

// Runs a job on the card without and with exposure steps: without, the plain deflicker's swell at every step; with,
// none, no jump and no frame brightening while the scene darkens.
template <class RunJob>
void expect_steps_evened_out(RunJob&& run_job) {
    for (const bool steps : {false, true}) {
        SCOPED_TRACE(steps ? "exposure steps" : "plain deflicker");
        const day_to_night::Figures figures =
            run_job(timelapse::EffectSettings{.deflicker = true, .deflicker_exposure = steps});
        if (steps) {
            EXPECT_LT(figures.swell, 1.6);
            EXPECT_LE(figures.jump_ratio, 2.0);
            EXPECT_LT(figures.against, 10);
        } else {
            EXPECT_GT(figures.swell, 4.0);
            EXPECT_GT(figures.against, 50);
        }
    }
}

}  // namespace stepped_card
