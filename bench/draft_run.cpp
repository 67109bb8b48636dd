// SPDX-License-Identifier: GPL-3.0-or-later
// draft_run [N]: times build_draft over N 800-pixel thumbnails (default 300), plain and with every effect.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "timelapse_app/draft.h"
#include "timelapse_app/jpeg.h"

namespace fs = std::filesystem;
using namespace timelapse;

namespace {

// A textured scene, shaken by a pixel or two and brightening slowly, like a preview thumbnail sequence.
fs::path make_thumbnail(const fs::path& folder, int index) {
    const fs::path path = folder / ("T" + std::to_string(index) + ".jpg");
    // Files from an earlier run in the same temporary folder are reused on the strength of their
    // name alone, so a change to the scene below shows only once that folder is emptied.
    if (fs::exists(path)) return path;
    // Seeding with the index gives a frame the same shake on every run, whichever of its
    // neighbours already exist.
    std::mt19937 rng(static_cast<unsigned>(index));
    std::uniform_int_distribution<int> shake(-2, 2);
    const int sx = shake(rng), sy = shake(rng);
    // The sine swings the light between 0.6 and 1.0 over about 126 frames, and every seventh frame
    // gets 0.1 more as flicker: index 0 gives 0.8 + 0 + 0.1 = 0.9.
    const double light = 0.8 + 0.2 * std::sin(index * 0.05) + (index % 7 == 0 ? 0.1 : 0.0);
    Image image(800, 533);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const double u = x + sx, v = y + sy;
            // The base stays within 120 ± 90, so at the strongest light, 1.1, the brightest
            // channel reaches 210 * 1.1 + 20 = 251 and the clamp does not flatten the texture.
            const double base = 120 + 60 * std::sin(u * 0.031) * std::cos(v * 0.027) + 30 * std::sin((u + 2 * v) * 0.11);
            for (int c = 0; c < 3; ++c)
                image.row(y)[3 * x + c] = static_cast<std::uint8_t>(std::clamp(base * light + 10 * c, 0.0, 255.0));
        }
    const Bytes jpeg = encode_jpeg(image, 85);
    // The temporary stream closes at the end of this statement, so the file is flushed before its
    // path is handed out.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), static_cast<long>(jpeg.size()));
    return path;
}

using Clock = std::chrono::steady_clock;

// Milliseconds per step of each stage, named by the progress message's first words: the proportions the window's
// time left weighs the stages by.
struct StageTimes {
    // Seconds and steps by stage name; a new name starts at zero for both. The map sorts by name,
    // so print() lists the stages alphabetically and not in running order.
    std::map<std::string, std::pair<double, long long>> stages;
    Clock::time_point last = Clock::now();
    long long last_step = 0, last_total = 0;

    void step(long long current, long long total, const std::string& message) {
        // A different total is taken as a new count starting from zero; otherwise the steps of the
        // previous count would be subtracted from it.
        if (total != last_total) last_total = total, last_step = 0;
        const bool two_words = message.rfind("analyzing", 0) == 0 || message.rfind("checking", 0) == 0 ||
                               message.rfind("matching", 0) == 0;
        // Searching from just past the first space finds the second one, so "checking a b" is
        // filed under "checking a", while other messages keep their first word. Without a space to
        // stop at, the whole message is the key.
        auto& [seconds, steps] = stages[message.substr(0, message.find(' ', two_words ? message.find(' ') + 1 : 0))];
        const Clock::time_point now = Clock::now();
        // The time since the previous call goes to the stage named in this message, together with
        // the steps gained: going from 2 to 5 adds 3. The first call is also charged with the time
        // since construction.
        seconds += std::chrono::duration<double>(now - last).count();
        steps += current - last_step;
        last = now, last_step = current;
    }
    void print() const {
        for (const auto& [stage, cost] : stages)
            std::printf("    %-22s %6.1f ms/step\n", stage.c_str(), cost.first * 1000.0 / static_cast<double>(cost.second));
    }
};

// Takes the options by value, so that the progress callback, which refers to the local times, is
// set on a copy and does not outlive them in the caller's options.
double seconds_for(DraftOptions options) {
    StageTimes times;
    options.progress = [&times](long long current, long long total, const std::string& message) {
        times.step(current, total, message);
    };
    const auto start = Clock::now();
    const BuildResult result = build_draft(options);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  %lld frames written at %d fps\n", result.frames_written, result.output_fps);
    times.print();
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::stoi(argv[1]) : 300;
    const fs::path folder = fs::temp_directory_path() / "timelapse-draft-bench";
    fs::create_directories(folder);
    std::vector<fs::path> frames;
    for (int i = 0; i < n; ++i) frames.push_back(make_thumbnail(folder, i));
    const DraftOptions plain{.frames = frames,
                             .output_path = folder / "draft.mp4",
                             .thumb_for = [](const fs::path& p) { return p; }};
    // The settings build up from here: the last run keeps the dark filter and the deflicker and
    // changes only the blend and the stabilisation.
    DraftOptions effects = plain;
    effects.dark_threshold = 20;
    effects.effects.deflicker = true;
    effects.effects.stabilize = true;
    effects.effects.blend = true;
    std::printf("draft of %d thumbnails 800x533, plain:\n", n);
    // The argument is evaluated before printf runs, so the frame count and the stage lines appear
    // above the total.
    std::printf("  %.2f s\n", seconds_for(plain));
    std::printf("with dark filter, deflicker, lock stabilisation and crossfade:\n");
    std::printf("  %.2f s\n", seconds_for(effects));
    effects.effects.blend = false;
    effects.effects.stabilize_mode = "anchor";
    effects.effects.stabilize_anchors = std::vector<AnchorRegion>{{0.1, 0.1, 0.2, 0.2}, {0.6, 0.5, 0.2, 0.2}};
    std::printf("with anchor stabilisation (two regions), no blend:\n");
    std::printf("  %.2f s\n", seconds_for(effects));
    return 0;
}
