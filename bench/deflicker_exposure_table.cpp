// SPDX-License-Identifier: GPL-3.0-or-later
// Day-to-night sequences through the deflicker: the brightness of each output frame (gain x mean) judged by the
// jump at each exposure step, the swell about a smooth fit, the frames that move against the scene's light and the
// overall change, for the plain deflicker settings, the exposure-step deflicker and the reference (the photos had
// the exposure changed evenly instead of in steps).
// Usage: deflicker_exposure_table

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/day_to_night.h"
#include "timelapse_app/deflicker.h"
#include "timelapse_app/deflicker_exposure.h"

using namespace timelapse;
using namespace day_to_night;

namespace {

struct Scenario {
    const char* name;
    Ramp ramp;
};

struct Build {
    const char* name;
    std::function<std::vector<double>(const Frames&)> output;
};

using Values = std::vector<std::optional<double>>;

Values exposures_of(const Frames& f) { return present(f.exposure); }

void print_table(const Scenario& scenario, const std::vector<Build>& builds) {
    const Frames f = generate(scenario.ramp);
    std::printf("\n%s: %zu frames, %zu steps\n", scenario.name, f.means.size(), f.steps.size());
    std::printf(
        "| build | jump at each step (0-255) | largest jump / median change around it | swell, peak to peak | "
        "frames against the scene | overall change |\n|---|---|---|---|---|---|\n");
    for (const Build& build : builds) {
        const Figures g = judge(f, build.output(f));
        std::printf("| %s | %+.2f | %.2f | %.2f | %d / %zu | %+.1f |\n", build.name, g.jump, g.jump_ratio, g.swell,
                    g.against, f.means.size() - 1, g.overall);
    }
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The derivations run on the window's thread at every change of a setting: their CPU time on a long sequence.
void print_costs() {
    const Frames f = generate({.frames = 10000, .scene_change_ev = -12.0, .min_spacing = 200, .max_spacing = 400});
    const auto cost = [](const std::function<void()>& derive) {
        constexpr int ROUNDS = 5;
        const double start = thread_cpu_ms();
        for (int i = 0; i < ROUNDS; ++i) derive();
        return (thread_cpu_ms() - start) / ROUNDS;
    };
    std::printf(
        "\n10,000 frames, CPU ms per derivation: plain %.2f, exposure steps %.2f, "
        "steps found in the brightness %.2f\n",
        cost([&] { derive_deflicker_gains(present(f.means)); }),
        cost([&] { derive_exposure_deflicker_gains(present(f.means), exposures_of(f)); }),
        cost([&] { derive_exposure_deflicker_gains(present(f.means), {}, {.find_steps_in_brightness = true}); }));
}

}  // namespace

int main() {
    // Each row derives its gains as a build given those options does.
    const auto with = [](EffectSettings effects, bool exif = true) {
        effects.deflicker = true;
        return [=](const Frames& f) {
            return output(f, selection_deflicker_gains(present(f.means), exif ? exposures_of(f) : Values{}, effects));
        };
    };
    const std::vector<Build> builds = {
        {"no deflicker", [](const Frames& f) { return f.means; }},
        {"--deflicker (window 15)", with({})},
        {"--deflicker --deflicker-passes 3", with({.deflicker_passes = 3})},
        {"--deflicker --deflicker-window 61", with({.deflicker_window = 61})},
        {"--deflicker --deflicker-exposure (window 15)", with({.deflicker_exposure = true})},
        {"--deflicker --deflicker-exposure, photos without exposure in EXIF",
         with({.deflicker_exposure = true}, false)},
        {"reference: exposure changed evenly", [](const Frames& f) { return f.reference; }},
    };
    const std::vector<Scenario> scenarios = {
        {"Sunset, +1/3 EV every 30 frames", {}},
        {"Dusk, +1/3 EV every 20-40 frames",
         {.frames = 600, .scene_change_ev = -11.0, .min_spacing = 20, .max_spacing = 40, .start_level = 150}},
        {"Sunrise, -1/3 EV every 20-40 frames",
         {.frames = 400,
          .scene_change_ev = 6.0,
          .step_ev = -1.0 / 3,
          .min_spacing = 20,
          .max_spacing = 40,
          .start_level = 60}},
        {"Night, +1 EV (ISO) every 40 frames",
         {.frames = 360,
          .scene_change_ev = -10.0,
          .step_ev = 1.0,
          .min_spacing = 40,
          .max_spacing = 40,
          .start_level = 160}},
    };
    for (const Scenario& scenario : scenarios) print_table(scenario, builds);
    print_costs();
}
