// SPDX-License-Identifier: GPL-3.0-or-later
// gui_progress_trace DCIM OUT.json [--draft] [--width N] [--no-cache] [--cache DIR] [--deflicker] [--stabilize]
//                    [--crossfade] [--limit N] [--thumbs-made]
// Runs one real build (or draft) over DCIM as the window would, stamping every progress call, and writes the trace
// the time-left tests replay: the job's stages and size, its steps as [seconds, current, total, message] and the
// second it ended. Thumbnails go to a temporary cache folder, made again each run unless --thumbs-made (the preview
// has shown the card); --cache keeps the build's reduced frames there, so a second run reuses them. Photos come
// from make_photos.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "timelapse_app/draft.h"
#include "timelapse_app/gui/thumbs.h"
#include "timelapse_app/gui/time_left.h"
#include "timelapse_app/images.h"
#include "timelapse_app/jpeg.h"

namespace fs = std::filesystem;
using namespace timelapse;

namespace {

using Clock = std::chrono::steady_clock;

// One progress call as it came: seconds on the clock that main starts before planning the stages,
// both counts unchanged, and the text. main writes each one as a four-element array.
struct Step {
    double seconds;
    long long current, total;
    std::string message;
};

// Wraps the text in double quotes for JSON, escaping only the quote and the backslash. The text
// must hold no control characters such as a line break, which JSON does not allow unescaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // The backslash goes in before the character it escapes, so a"b comes out as "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: gui_progress_trace DCIM OUT.json [--draft] [--width N] [--no-cache] [--cache DIR] "
                     "[--deflicker] [--stabilize] [--crossfade] [--limit N] [--thumbs-made]\n";
        return 2;
    }
    const fs::path dcim = argv[1], out = argv[2];
    bool draft = false;
    bool thumbs_made = false;
    long long limit = 0;
    BuildOptions build{.dcim_dir = dcim,
                       .output_path = fs::temp_directory_path() / "progress_trace.mp4",
                       .encode_while_reducing = true};
    build.cache_dir = fs::temp_directory_path() / "progress_trace_cache";
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i onto it, so that the loop's own step passes over it.
        // An option at the very end gets an empty string, which std::stoi and std::stoll refuse by
        // throwing.
        const auto value = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
        if (arg == "--draft") draft = true;
        else if (arg == "--width") build.width = std::stoi(value());
        else if (arg == "--no-cache") build.use_cache = false;
        else if (arg == "--cache") build.cache_dir = value();
        else if (arg == "--deflicker") build.effects.deflicker = true;
        else if (arg == "--stabilize") build.effects.stabilize = true;
        else if (arg == "--crossfade") build.effects.blend = true, build.effects.blend_mode = "crossfade";
        else if (arg == "--limit") limit = std::stoll(value());
        else if (arg == "--thumbs-made") thumbs_made = true;
        else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    // The same limit goes to select_frames below, so the photo list and the build's own choice are
    // cut alike.
    build.frames.limit = limit;
    const fs::path thumbs_home = fs::temp_directory_path() / "progress_trace_home";
    if (!thumbs_made) fs::remove_all(thumbs_home);
    // Set before the calls that read photos or build, since setenv must not run while another
    // thread reads the environment.
    setenv("XDG_CACHE_HOME", thumbs_home.c_str(), 1);

    const std::vector<fs::path> photos = select_frames(collect_images(dcim), 1, 0, 1, limit);
    if (photos.empty()) {
        std::cerr << "no photos in " << dcim << "\n";
        return 1;
    }
    // The first photo stands for the whole card in the job size. The check above makes sure there
    // is one.
    const JpegSize photo = jpeg_size(read_file(photos.front()));
    // Millions of bytes, not mebibytes: a file of 8,400,000 bytes counts as 8.4.
    const double megabytes = static_cast<double>(fs::file_size(photos.front())) / 1e6;
    std::vector<Step> steps;
    std::mutex lock;
    // Planning the stages and working out the size fall after this point, so their time is part of
    // every stamp and of the end.
    const Clock::time_point start = Clock::now();
    // Takes the time before the lock, so that waiting for another caller does not delay the stamp.
    // It holds references to locals of main, so no call may come after main returns.
    const ProgressCallback progress = [&](long long current, long long total, const std::string& message) {
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        const std::scoped_lock guard(lock);
        steps.push_back({now, current, total, message});
    };
    std::vector<std::string> stages;
    gui::JobSize size;
    if (draft) {
        // The draft takes the photos and effects only. The width and cache options set on the
        // build do not reach it.
        const DraftOptions options{.frames = photos,
                                   .output_path = fs::temp_directory_path() / "progress_trace_draft.mp4",
                                   .thumb_for = gui::ensure_thumb,
                                   .effects = build.effects,
                                   .progress = progress};
        for (const StagePlan& stage : draft_stages(options)) stages.push_back(stage.name);
        size = gui::draft_job_size(photo.width, photo.height, megabytes, options.effects);
        build_draft(options);
    } else {
        build.progress = progress;
        // The stage plan depends on the finished options, so it is asked for after the argument
        // loop and before the build runs.
        for (const StagePlan& stage : build_stages(build, reduces_into_cache(build))) stages.push_back(stage.name);
        size = gui::build_job_size(photo.width, photo.height, megabytes, build);
        build_timelapse(build);
    }
    // From here on steps is read without the lock, which needs the job to have made its last
    // progress call before it returned.
    const double end = std::chrono::duration<double>(Clock::now() - start).count();

    std::ostringstream json;
    json << "{\n  \"name\": " << quoted(out.stem().string()) << ",\n  \"job\": " << (draft ? "\"draft\"" : "\"build\"")
         << ",\n  \"stages\": [";
    for (std::size_t i = 0; i < stages.size(); ++i) json << (i ? ", " : "") << quoted(stages[i]);
    json << "],\n  \"size\": {\"frame_megapixels\": " << size.frame_megapixels
         << ", \"frames_per_step\": " << size.frames_per_step << ", \"reads_photos\": " << (size.reads_photos ? "true" : "false")
         << ", \"photo_megabytes\": " << size.photo_megabytes
         << ", \"streams\": " << (size.streams ? "true" : "false") << "},\n  \"end\": " << end
         << ",\n  \"steps\": [\n";
    // Stamps get three fixed decimals. The stream's default of six significant digits would turn
    // 1234.5678 into 1234.57, where this gives 1234.568.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%.3f", steps[i].seconds);
        // The last step gets no comma, because JSON allows none before the closing bracket.
        json << "    [" << stamp << ", " << steps[i].current << ", " << steps[i].total << ", "
             << quoted(steps[i].message) << "]" << (i + 1 < steps.size() ? ",\n" : "\n");
    }
    json << "  ]\n}\n";
    std::ofstream(out) << json.str();
    std::printf("%s: %zu steps in %.1f s\n", out.string().c_str(), steps.size(), end);
    return 0;
}
