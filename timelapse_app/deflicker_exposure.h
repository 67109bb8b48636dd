// SPDX-License-Identifier: GPL-3.0-or-later
// Deflicker that evens out the exposure steps of a manually ramped sequence (day to night, night to day).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "capture.h"
#include "options.h"

namespace timelapse {

struct ExposureDeflickerSettings {
    int window = EffectSettings{}.deflicker_window;
    int passes = EffectSettings{}.deflicker_passes;
    double min_gain = 0.6;
    double max_gain = 1.6;
    // Positions (in frames) where a new sequence begins: a change of exposure there is no step, and no step is
    // measured across one.
    std::vector<std::size_t> sequence_starts;
    // Where no frame has a known exposure, look for steps in the brightness curve itself: jumps that persist and
    // stand well clear of the flicker around them.
    bool find_steps_in_brightness = false;
    // Per entry of `means`: whether its photo records the camera's automatic exposure (Exposure::automatic), absent
    // where it records neither way; a frame without it takes its neighbours'. A change next to an automatic frame
    // is the camera's, never a step; empty where unknown.
    std::vector<std::optional<bool>> automatic;
};

// One gain per entry of `means`, like derive_deflicker_gains, for a sequence whose exposure was changed in steps.
// `means` are the frames' brightness (0..255, absent or <= 0.001 where unusable; those frames get 1.0).
// `exposures` are the frames' exposure in stops of light gathered, log2(exposure time x ISO / f-number^2) or any
// constant offset of it (one stop more doubles the light), absent where unknown; a frame of unknown exposure takes
// the last known one before it. Steps (changes between neighbours) are located from `exposures`, their size in the
// picture is measured from the brightness on both sides following the scene's trend, they are taken out of the
// curve, the rest is smoothed as by derive_deflicker_gains, and the exposure change is spread smoothly over the
// frames. Without a measurable step the result is derive_deflicker_gains(means, window, passes, min, max) itself.
std::vector<double> derive_exposure_deflicker_gains(const std::vector<std::optional<double>>& means,
                                                    const std::vector<std::optional<double>>& exposures,
                                                    const ExposureDeflickerSettings& settings = {});

// A photo's exposure in stops of light gathered (its exposure value negated), absent where EXIF does not tell it.
std::optional<double> exposure_stops(const Exposure& exposure);

// The deflicker gains of a selection: derive_exposure_deflicker_gains when `effects.deflicker_exposure` is on (steps
// looked for in the brightness where no frame's exposure is known), else derive_sequence_deflicker_gains(means,
// sequence_starts, deflicker_window, deflicker_passes), which never looks at `exposures` (they may then be left empty). The build,
// the draft and the window's preview all derive their gains here. `sequence_starts`: positions where a new sequence
// begins; no exposure step is measured across one. `automatic`: as ExposureDeflickerSettings::automatic.
std::vector<double> selection_deflicker_gains(const std::vector<std::optional<double>>& means,
                                              const std::vector<std::optional<double>>& exposures,
                                              const EffectSettings& effects,
                                              const std::vector<std::size_t>& sequence_starts = {0},
                                              const std::vector<std::optional<bool>>& automatic = {});

struct SelectionDeflicker {
    Sources measured;                            // the files whose brightness is measured, absent where missing
    // The original photos' exposures, index-aligned, as their heads record them (the measured files may be cache
    // files or thumbnails without EXIF); used only when the exposure option is on.
    std::vector<Exposure> exposures;
    EffectSettings effects = EffectSettings();
    std::vector<std::size_t> sequence_starts = {0};
    std::optional<int> workers;
    ProgressCallback progress;  // (done, measured.size(), "analyzing brightness")
    CancelCheck cancel_check;
};

// Measures the brightness like compute_deflicker_gains, then derives with selection_deflicker_gains (the exposures
// only when the exposure option is on). A cancel derives from what was measured.
std::vector<double> compute_selection_deflicker_gains(const SelectionDeflicker& job);

}  // namespace timelapse
