// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/deflicker_exposure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "day_to_night.h"
#include "timelapse_app/deflicker.h"

using namespace timelapse;
using namespace day_to_night;

namespace {

// A sunrise shot in 1/3-stop steps down every 20-40 frames.
const Ramp SUNRISE{.frames = 300,
                   .scene_change_ev = 5.0,
                   .step_ev = -1.0 / 3,
                   .min_spacing = 20,
                   .max_spacing = 40,
                   .start_level = 60,
                   .seed = 4};
// A night in whole-stop steps up every 40 frames.
const Ramp NIGHT{.frames = 360,
                 .scene_change_ev = -12.0,
                 .step_ev = 1.0,
                 .min_spacing = 40,
                 .max_spacing = 40,
                 .start_level = 160};

using Values = std::vector<std::optional<double>>;

Values flickering_means(std::size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jump(-0.2, 0.2);
    Values means;
    for (std::size_t i = 0; i < count; ++i) means.push_back(90.0 * (1.0 + jump(rng)) - 0.1 * static_cast<double>(i));
    return means;
}

}  // namespace

TEST(ExposureDeflicker, SteadyExposureGivesTheDeflickerGainsExactly) {
    Values means = flickering_means(120, 3);
    means[7] = std::nullopt, means[50] = 0.0005;
    const Values absent(means.size());
    Values one_exposure(means.size(), 4.25);
    one_exposure[20] = std::nullopt;
    Values new_sequence_only = one_exposure;  // changes only where a new sequence begins
    for (std::size_t i = 60; i < means.size(); ++i) new_sequence_only[i] = 5.0;
    struct Case {
        const char* name;
        Values exposures;
        std::vector<std::size_t> sequence_starts;
    };
    const std::vector<Case> cases = {
        {"no exposures", {}, {}},
        {"all unknown", absent, {}},
        {"one exposure", one_exposure, {}},
        {"change at a sequence start", new_sequence_only, {60}},
    };
    for (const Case& c : cases)
        for (const auto& [window, passes] : {std::pair{15, 1}, {3, 1}, {31, 3}, {61, 2}}) {
            const ExposureDeflickerSettings settings{
                .window = window, .passes = passes, .sequence_starts = c.sequence_starts};
            EXPECT_EQ(derive_exposure_deflicker_gains(means, c.exposures, settings),
                      derive_deflicker_gains(means, window, passes))
                << c.name << " window " << window << " passes " << passes;
        }
}

// The camera changes its exposure a little at every frame: no step stands between steady frames, so the result is
// the deflicker's own.
TEST(ExposureDeflicker, AutoExposureGivesTheDeflickerGains) {
    const Frames f = generate({.frames = 300, .auto_exposure = true});
    ASSERT_GT(f.steps.size(), 250u);
    EXPECT_EQ(derive_exposure_deflicker_gains(present(f.means), present(f.exposure)),
              derive_deflicker_gains(present(f.means)));
}

// Day to night and night to day at the default window, a third of a stop every 20-40 frames while the scene's
// light changes by several stops: no swell beyond the flicker's, no jump at a step, the scene's direction kept
// and the overall change of the photos kept. Half and whole stops (aperture, ISO) swell more, yet at most half
// as much as with the plain deflicker at window 61.
TEST(ExposureDeflicker, EvensOutExposureSteps) {
    struct Case {
        const char* name;
        Ramp ramp;
        double swell;  // the largest swell allowed; 0: half the plain deflicker's with window 61
    };
    const std::vector<Case> cases = {
        {"sunset, 1/3 stop up every 30", {}, 1.6},
        {"dusk, 1/3 stop up every 20-40",
         {.frames = 600, .scene_change_ev = -11.0, .min_spacing = 20, .max_spacing = 40, .start_level = 150},
         1.6},
        {"sunrise, 1/3 stop down every 20-40",
         SUNRISE,
         1.6},
        {"dusk, 1/2 stop up every 40",
         {.frames = 400, .scene_change_ev = -7.0, .step_ev = 0.5, .min_spacing = 40, .max_spacing = 40},
         0.0},
        {"night, 1 stop up every 40 frames",
         NIGHT,
         0.0},
    };
    for (const Case& c : cases) {
        const Frames f = generate(c.ramp);
        const Figures reference = judge(f, f.reference);
        const Figures evened =
            judge(f, output(f, derive_exposure_deflicker_gains(present(f.means), present(f.exposure))));
        const double swell =
            c.swell > 0 ? c.swell : judge(f, output(f, derive_deflicker_gains(present(f.means), 61))).swell / 2;
        EXPECT_LE(evened.swell, swell) << c.name;
        EXPECT_LE(evened.jump_ratio, 2.0) << c.name;
        EXPECT_LT(evened.against, 10) << c.name;
        EXPECT_NEAR(evened.overall / reference.overall, 1.0, 0.05) << c.name;
    }
}

// Frames without a usable brightness keep 1.0 and are stepped over; frames of unknown exposure take the exposure
// before them, so a step after a gap in the EXIF is still found.
TEST(ExposureDeflicker, UnusableFramesAndUnknownExposures) {
    const Frames f = generate({});
    Values means = present(f.means), exposures = present(f.exposure);
    means[40] = std::nullopt, means[61] = 0.0;
    for (std::size_t i = 95; i < 120; ++i) exposures[i] = std::nullopt;  // the step at 120 follows the gap
    ASSERT_NE(std::find(f.steps.begin(), f.steps.end(), 120u), f.steps.end());
    const std::vector<double> gains = derive_exposure_deflicker_gains(means, exposures);
    EXPECT_EQ(gains[40], 1.0);
    EXPECT_EQ(gains[61], 1.0);
    std::vector<double> complete = output(f, gains);
    complete[40] = complete[39], complete[61] = complete[60];
    const Figures figures = judge(f, complete);
    EXPECT_LE(figures.jump_ratio, 2.0);
    EXPECT_LE(figures.swell, 1.6);
}

// A step too near the end to be measured takes the response of the nearest measured step: the last frames keep
// darkening with the scene instead of lifting.
TEST(ExposureDeflicker, StepAtTheEndTakesItsNeighboursResponse) {
    const Frames f = generate({});
    Values means = present(f.means), exposures = present(f.exposure);
    const std::size_t n = means.size();
    for (std::size_t i = n - 2; i < n; ++i) means[i] = *means[i] * 1.2, exposures[i] = *exposures[i] + 1.0 / 3;
    const std::vector<double> gains = derive_exposure_deflicker_gains(means, exposures);
    for (std::size_t i = n - 10; i < n; ++i) EXPECT_LT(gains[i] * *means[i], gains[i - 1] * *means[i - 1]) << i;
}

// Without exposures, single frames that jump 10-20% up or down at random (some, many or all frames) are flicker,
// never a step: the result is the deflicker's own.
TEST(ExposureDeflicker, FlickerIsNoStep) {
    for (const double share : {0.1, 0.3, 0.6, 1.0})
        for (unsigned seed = 1; seed <= 25; ++seed) {
            const Frames f = generate({.frames = 400, .scene_change_ev = -5.0, .max_spacing = 0, .seed = seed});
            std::mt19937 rng(seed);
            std::uniform_real_distribution<double> unit(0.0, 1.0);
            Values means;
            for (const double mean : f.means) {
                const double jump = (unit(rng) < 0.5 ? -1 : 1) * (0.1 + 0.1 * unit(rng));
                means.push_back(unit(rng) < share ? mean * (1.0 + jump) : mean);
            }
            EXPECT_EQ(derive_exposure_deflicker_gains(means, {}, {.find_steps_in_brightness = true}),
                      derive_deflicker_gains(means))
                << share << " " << seed;
        }
}

// Without exposures, steps of a third of a stop stand far clear of a little flicker: found at their frames and
// evened out as with the exposures.
TEST(ExposureDeflicker, StepsFoundInTheBrightness) {
    struct Case {
        const char* name;
        Ramp ramp;
    };
    const std::vector<Case> cases = {
        {"sunset, 1/3 stop up every 30", {}},
        {"sunrise, 1/3 stop down every 20-40",
         SUNRISE},
        {"night, 1 stop up every 40 frames",
         NIGHT},
    };
    for (const Case& c : cases) {
        const Frames f = generate(c.ramp);
        ASSERT_GE(f.steps.front(), 15u) << c.name;
        ASSERT_LE(f.steps.back(), f.means.size() - 15) << c.name;
        const std::vector<double> found =
            derive_exposure_deflicker_gains(present(f.means), {}, {.find_steps_in_brightness = true});
        const std::vector<double> known = derive_exposure_deflicker_gains(present(f.means), present(f.exposure));
        for (std::size_t i = 0; i < found.size(); ++i) EXPECT_NEAR(found[i], known[i], 1e-12) << c.name << " " << i;
    }
}

// The one derivation the build, the draft and the window share: with the option off the plain deflicker's gains
// bit for bit whatever the exposures; with it on the exposure-step gains, steps looked for in the brightness where
// no exposure is known, and the steps of two mornings joined at a cut looked for in each on its own.
TEST(SelectionDeflicker, TheOptionChoosesTheDerivation) {
    const Frames f = generate(SUNRISE);
    const Values means = present(f.means);
    const Values exposures = present(f.exposure);
    Values mornings = means;
    mornings.insert(mornings.end(), means.begin(), means.end());
    const std::vector<std::size_t> cut = {0, means.size()};
    for (const auto& [window, passes] : {std::pair{15, 1}, std::pair{61, 1}, std::pair{15, 3}}) {
        EffectSettings effects{.deflicker = true, .deflicker_window = window, .deflicker_passes = passes};
        const std::vector<double> plain = derive_deflicker_gains(means, window, passes);
        EXPECT_EQ(selection_deflicker_gains(means, exposures, effects), plain);
        EXPECT_EQ(selection_deflicker_gains(means, {}, effects), plain);

        effects.deflicker_exposure = true;
        const std::vector<double> stepped = selection_deflicker_gains(means, exposures, effects);
        EXPECT_EQ(stepped, derive_exposure_deflicker_gains(means, exposures, {.window = window, .passes = passes}));
        EXPECT_NE(stepped, plain);
        const ExposureDeflickerSettings blind{.window = window, .passes = passes, .find_steps_in_brightness = true};
        EXPECT_EQ(selection_deflicker_gains(means, {}, effects), derive_exposure_deflicker_gains(means, {}, blind));
        const std::vector<double> apart = selection_deflicker_gains(mornings, {}, effects, cut);
        EXPECT_EQ(apart, derive_exposure_deflicker_gains(mornings, {},
                                                         {.window = window,
                                                          .passes = passes,
                                                          .sequence_starts = cut,
                                                          .find_steps_in_brightness = true}));
        EXPECT_NE(apart, selection_deflicker_gains(mornings, {}, effects));
    }
}

// Third-stop changes held for 20-40 frames look like steps a person made; where the photos record the camera's
// automatic exposure (a frame recording neither way taking its neighbours') they are the camera's and the gains are
// the plain deflicker's; recorded manual, they are steps.
TEST(SelectionDeflicker, PhotosRecordingAutomaticExposureHaveNoSteps) {
    const Frames f = generate(SUNRISE);
    const Values means = present(f.means), exposures = present(f.exposure);
    const EffectSettings effects{.deflicker = true, .deflicker_exposure = true};
    const std::vector<double> plain = derive_deflicker_gains(means);
    const std::vector<double> stepped = selection_deflicker_gains(means, exposures, effects);
    ASSERT_NE(stepped, plain);
    using Recorded = std::vector<std::optional<bool>>;
    Recorded first_only(means.size());
    first_only[0] = true;
    Recorded gaps(means.size(), true);
    for (const std::size_t step : f.steps) gaps[step] = gaps[step - 1] = std::nullopt;
    struct Case {
        const char* name;
        Recorded automatic;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"automatic", Recorded(means.size(), true), plain},
        {"recorded on the first photo only", first_only, plain},
        {"photos without EXIF at each change", gaps, plain},
        {"manual", Recorded(means.size(), false), stepped},
        {"not recorded", Recorded(means.size()), stepped},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selection_deflicker_gains(means, exposures, effects, {0}, c.automatic), c.expected) << c.name;

    // A photo takes its neighbours' within its sequence only: a sequence recording neither way keeps its steps.
    Recorded first_sequence(means.size()), then_manual(means.size(), false);
    for (std::size_t t = 0; t < 150; ++t) first_sequence[t] = then_manual[t] = true;
    const std::vector<double> split = selection_deflicker_gains(means, exposures, effects, {0, 150}, first_sequence);
    EXPECT_EQ(split, selection_deflicker_gains(means, exposures, effects, {0, 150}, then_manual));
    EXPECT_NE(split, selection_deflicker_gains(means, exposures, effects, {0, 150}, Recorded(means.size(), true)));
}

TEST(SelectionDeflicker, ExposureStopsAreTheNegatedExposureValue) {
    EXPECT_EQ(exposure_stops({}), std::nullopt);
    EXPECT_EQ(exposure_stops({.f_number = 8, .iso = 100}), std::nullopt);
    const Exposure darker{.seconds = 1.0 / 250, .f_number = 8, .iso = 100};
    const Exposure brighter{.seconds = 1.0 / 125, .f_number = 8, .iso = 200};
    EXPECT_NEAR(*exposure_stops(brighter) - *exposure_stops(darker), 2.0, 1e-12);
    EXPECT_DOUBLE_EQ(*exposure_stops(darker), -*darker.value());
}

namespace {

// The camera's automatic exposure as cameras run it: held for 3 to 7 frames, then moved by a third of a stop toward
// 90% of the scene's change as its metering reads it (which wanders with the scene's content).
Frames auto_exposure_holds(unsigned seed) {
    Frames f = generate({.frames = 300, .scene_change_ev = -4.0, .max_spacing = 0, .seed = seed});
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> hold(3, 7);
    std::normal_distribution<double> metering(0.0, 0.2);
    double exposure = 0.0;
    int next = hold(rng);
    f.steps.clear();
    for (std::size_t t = 0; t < f.means.size(); ++t) {
        const double wanted = -0.9 * (f.scene[t] - f.scene[0]) + metering(rng);
        if (static_cast<int>(t) == next) {
            if (std::abs(wanted - exposure) >= 1.0 / 6) exposure += wanted > exposure ? 1.0 / 3 : -1.0 / 3;
            next += hold(rng);
        }
        const double error = std::log(f.means[t] / tone(f.scene[t] + f.exposure[t])) ;
        f.exposure[t] = exposure;
        f.means[t] = tone(f.scene[t] + exposure) * std::exp(error);
    }
    return f;
}

std::vector<double> brightness(const std::vector<double>& gains, const Values& means) {
    std::vector<double> out;
    for (std::size_t t = 0; t < means.size(); ++t) out.push_back(std::min(255.0, gains[t] * *means[t]));
    return out;
}

}  // namespace

// An auto-exposure series (the camera holds a few frames, then moves a third of a stop) has no step a person made:
// its gains are the plain deflicker's.
TEST(ExposureDeflicker, AutoExposureThatHoldsAFewFramesIsNoStep) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const Frames f = auto_exposure_holds(seed);
        const Values means = present(f.means);
        EXPECT_EQ(derive_exposure_deflicker_gains(means, present(f.exposure)), derive_deflicker_gains(means)) << seed;
    }
}

// ISO raised in third stops every 20 frames, then a bulb ramp lengthening the shutter a little every frame: the
// ramp is part of the scene's curve, so the sequence comes out as its two parts built apart.
TEST(ExposureDeflicker, ARampAfterStepsIsNoStep) {
    constexpr std::size_t STEPPED = 120, RAMPED = 120;
    Frames f = generate({.frames = STEPPED + RAMPED, .scene_change_ev = -7.0, .step_ev = 1.0 / 3, .min_spacing = 20,
                         .max_spacing = 20, .start_level = 140});
    for (std::size_t t = STEPPED; t < f.means.size(); ++t) {
        const double ramp = 0.04 * static_cast<double>(t - STEPPED + 1);
        const double exposure = f.exposure[STEPPED - 1] + ramp;
        f.means[t] *= tone(f.scene[t] + exposure) / tone(f.scene[t] + f.exposure[t]);
        f.exposure[t] = exposure;
    }
    const Values means = present(f.means), exposures = present(f.exposure);
    const std::vector<double> together = brightness(derive_exposure_deflicker_gains(means, exposures), means);
    const auto part = [&](std::size_t first, std::size_t end) {
        const Values m(means.begin() + static_cast<long>(first), means.begin() + static_cast<long>(end));
        const Values e(exposures.begin() + static_cast<long>(first), exposures.begin() + static_cast<long>(end));
        return brightness(derive_exposure_deflicker_gains(m, e), m);
    };
    std::vector<double> apart = part(0, STEPPED);
    const std::vector<double> ramped = part(STEPPED, STEPPED + RAMPED);
    apart.insert(apart.end(), ramped.begin(), ramped.end());
    double worst = 0.0;
    for (std::size_t t = 0; t < together.size(); ++t) worst = std::max(worst, std::abs(together[t] - apart[t]));
    RecordProperty("largest_difference", std::to_string(worst));
    EXPECT_LE(worst, 3.0);
}

// Two frames without EXIF right at a step take the exposure their brightness shows: no one-frame drop.
TEST(ExposureDeflicker, FramesWithoutExposureOnAStepInheritTheSideTheyShow) {
    const Frames f = generate({});
    const std::size_t step = f.steps[2];
    const Values means = present(f.means);
    Values exposures = present(f.exposure);
    exposures[step] = exposures[step + 1] = std::nullopt;
    const std::vector<double> known = brightness(derive_exposure_deflicker_gains(means, present(f.exposure)), means);
    const std::vector<double> inherited = brightness(derive_exposure_deflicker_gains(means, exposures), means);
    for (std::size_t t = 0; t < known.size(); ++t) EXPECT_NEAR(inherited[t], known[t], 0.25) << t;
}
