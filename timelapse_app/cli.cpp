#include "cli.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

#include <boost/program_options.hpp>

#include "builder.h"
#include "darkness.h"
#include "images.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace timelapse {
namespace {

constexpr const char* kUsage = "usage: timelapse [-h] [options] dcim";
constexpr const char* kDescription = "Build an MP4 timelapse from a DCIM folder of JPG images.";
constexpr unsigned kLineLength = 100;
constexpr int kInterruptedStatus = 130;  // 128 + SIGINT, as shells report an interrupted command

// A failure the parser reports: usage line, "timelapse: error: …", status 2.
struct UsageError {
    std::string message;
};

// The parsed command line, one field per option.
struct CliArgs {
    std::string dcim;
    std::string output;
    int fps = 24;
    std::string width = "1920";
    int quality = 8;
    std::string codec = "h264";
    long long start = 1;
    long long end = 0;
    long long step = 1;
    long long limit = 0;
    bool deflicker = false;
    int deflicker_window = 15;
    bool stabilize = false;
    std::string stabilize_mode = "lock";
    int stabilize_window = 30;
    double stabilize_max_shift = 10.0;
    std::vector<AnchorRegion> stabilize_anchor;
    bool blend = false;
    std::string blend_mode = "crossfade";
    int blend_frames = 2;
    bool no_cache = false;
    std::string cache_dir;
    int workers = 0;
    bool skip_dark = false;
    double dark_threshold = DEFAULT_DARK_THRESHOLD;
    bool diagnose_darkness = false;
    int darkness_sample = DEFAULT_ANALYZE_SAMPLE;
    bool help = false;
};

// Shortest form that reads back as the same number: 30.0 prints as 30, 27.5 as 27.5.
std::string shortest_number(double value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

template <class T>
po::typed_value<T>* valued(T* target, const char* placeholder) {
    return po::value<T>(target)->value_name(placeholder);
}

po::options_description option_table(CliArgs& a) {
    po::options_description general("options", kLineLength, kLineLength / 2);
    general.add_options()("help,h", po::bool_switch(&a.help), "Show this help message and exit.")(
        "output,o", valued(&a.output, "OUTPUT"), "Output .mp4 path (default: <DCIM>/../timelapse.mp4).");
    po::options_description video("video", kLineLength, kLineLength / 2);
    video.add_options()("fps", valued(&a.fps, "FPS"), "Frames per second (default 24).")(
        "width", valued(&a.width, "WIDTH"), "Target width in px, or 'original' to keep full size (default 1920).")(
        "quality", valued(&a.quality, "QUALITY"), "Quality 0-10, higher is better (default 8).")(
        "codec", valued(&a.codec, "{h264,h265}"), "h264 = most compatible (default), h265 = smaller files.");
    po::options_description selection("frame selection", kLineLength, kLineLength / 2);
    selection.add_options()("start", valued(&a.start, "START"), "First frame to use, 1-based (default 1).")(
        "end", valued(&a.end, "END"), "Last frame to use, 1-based inclusive (0 = last).")(
        "step", valued(&a.step, "STEP"), "Use every Nth frame (default 1 = all).")(
        "limit", valued(&a.limit, "LIMIT"), "Only use the first N selected images (0 = all). Handy for a quick test.");
    po::options_description enhancement("enhancement", kLineLength, kLineLength / 2);
    enhancement.add_options()("deflicker", po::bool_switch(&a.deflicker),
                              "Smooth frame-to-frame brightness jumps (exposure flicker).")(
        "deflicker-window", valued(&a.deflicker_window, "DEFLICKER_WINDOW"),
        "Deflicker moving-average window in frames (default 15).")(
        "stabilize", po::bool_switch(&a.stabilize),
        "Counteract camera shake/drift by shifting frames back into place (with a slight crop to hide the borders).")(
        "stabilize-mode", valued(&a.stabilize_mode, "{lock,smooth,anchor}"),
        "lock = pin the picture in place (fixed camera, default); smooth = keep slow motion, remove jitter; anchor = "
        "align every frame to static reference regions (see --stabilize-anchor) \u2014 best when the scene itself "
        "changes over time, e.g. a construction site.")(
        "stabilize-window", valued(&a.stabilize_window, "STABILIZE_WINDOW"),
        "Trajectory moving-average window in frames for smooth mode (default 30).")(
        "stabilize-max-shift", valued(&a.stabilize_max_shift, "STABILIZE_MAX_SHIFT"),
        "Largest correction per axis in percent of the frame size; also caps the crop (default 10).")(
        "stabilize-anchor", po::value<std::vector<std::string>>()->composing()->value_name("X,Y,W,H"),
        "Anchor mode: a rectangle over a part of the scene that never changes (a neighbour's window, a chimney "
        "\u2026), as X,Y,W,H in percent of the frame, e.g. 70,10,12,8. Repeat for multiple regions.")(
        "blend", po::bool_switch(&a.blend), "Cinematic blend: smooth fading between frames.")(
        "blend-mode", valued(&a.blend_mode, "{crossfade,motionblur}"),
        "crossfade = insert blended in-between frames and raise the fps accordingly, so playback speed stays the "
        "same but every transition dissolves (default); motionblur = average each frame with its predecessors for a "
        "fading long-exposure trail.")(
        "blend-frames", valued(&a.blend_frames, "BLEND_FRAMES"),
        "Crossfade: in-between frames per photo pair; motion blur: frames averaged together (default 2).");
    po::options_description caching("caching", kLineLength, kLineLength / 2);
    caching.add_options()("no-cache", po::bool_switch(&a.no_cache),
                          "Don't cache/reuse reduced frames (re-resize everything each run).")(
        "cache-dir", valued(&a.cache_dir, "CACHE_DIR"),
        "Folder for cached reduced frames (default: <output dir>/.timelapse_cache).")(
        "workers", valued(&a.workers, "WORKERS"), "Parallel workers for resizing (0 = all CPU cores).");
    po::options_description dark("dark-frame filter", kLineLength, kLineLength / 2);
    dark.add_options()("skip-dark", po::bool_switch(&a.skip_dark),
                       "Skip frames that are too dark to see anything (nights), by average image brightness. Needs no "
                       "location or EXIF.")(
        "dark-threshold", valued(&a.dark_threshold, "DARK_THRESHOLD"),
        "Brightness threshold 0-255: frames with a mean below it are skipped (default 30).")(
        "diagnose-darkness", po::bool_switch(&a.diagnose_darkness),
        "Show the brightness distribution and what --skip-dark would keep/skip, then exit (no video).")(
        "darkness-sample", valued(&a.darkness_sample, "DARKNESS_SAMPLE"),
        ("How many leading frames --diagnose-darkness measures (0 = all). A fixed camera repeats its day/night "
         "pattern, so a sample is representative (default " +
         shortest_number(DEFAULT_ANALYZE_SAMPLE) + ").")
            .c_str());
    po::options_description all(kLineLength, kLineLength / 2);
    all.add(general).add(video).add(selection).add(enhancement).add(caching).add(dark);
    return all;
}

// A value that looks like a negative number belongs to the option before it, not to a new option.
std::vector<std::string> attach_negative_values(const std::vector<std::string>& argv,
                                                const po::options_description& table) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        const bool long_option = arg.rfind("--", 0) == 0 && arg.size() > 2 && arg.find('=') == std::string::npos;
        const bool negative_next = i + 1 < argv.size() && argv[i + 1].size() > 1 && argv[i + 1][0] == '-' &&
                                   (std::isdigit(static_cast<unsigned char>(argv[i + 1][1])) || argv[i + 1][1] == '.');
        const po::option_description* option =
            long_option && negative_next ? table.find_nothrow(arg.substr(2), true) : nullptr;
        if (option && option->semantic()->max_tokens() > 0) {
            out.push_back(arg + "=" + argv[++i]);
            continue;
        }
        out.push_back(arg);
    }
    return out;
}

// "--width=" gives the option the empty text (its documented meaning), which the parser would refuse.
std::vector<std::string> split_empty_values(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (const std::string& arg : argv) {
        const bool empty_value = arg.starts_with("--") && arg.size() > 3 && arg.find('=') == arg.size() - 1;
        out.push_back(empty_value ? arg.substr(0, arg.size() - 1) : arg);
        if (empty_value) out.emplace_back();
    }
    return out;
}

// A repeated single-value option keeps its last value; only the anchor regions accumulate.
po::parsed_options keep_last_values(po::parsed_options parsed) {
    std::vector<po::option> kept;
    std::set<std::string> seen;
    for (auto it = parsed.options.rbegin(); it != parsed.options.rend(); ++it) {
        if (it->string_key == "stabilize-anchor" || seen.insert(it->string_key).second) kept.push_back(*it);
    }
    parsed.options.assign(kept.rbegin(), kept.rend());
    return parsed;
}

void check_choice(const std::string& option, const std::string& value, std::initializer_list<const char*> choices) {
    for (const char* choice : choices)
        if (value == choice) return;
    std::string list;
    for (const char* choice : choices) list += (list.empty() ? "'" : ", '") + std::string(choice) + "'";
    throw UsageError{"argument --" + option + ": invalid choice: '" + value + "' (choose from " + list + ")"};
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// "original", "0" and "" keep the full size; anything else must be a whole number.
std::optional<int> parse_width(const std::string& text) {
    const std::string lowered = lower_ascii(text);
    if (lowered == "original" || lowered == "0" || lowered.empty()) return std::nullopt;
    const std::string digits = trim(lowered);
    int value = 0;
    const char* begin = digits.data() + (digits.rfind('+', 0) == 0 ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw Error("Invalid --width '" + text + "': expected a whole number of pixels or 'original'.");
    return value;
}

// Values that can only fail are refused before any photo is read; the lenient ones (step 0, limit 0, window 0,
// workers 0, quality out of range) keep their meaning.
void check_numbers(const CliArgs& a) {
    if (a.fps < 1) throw UsageError{"argument --fps: must be at least 1 (got " + std::to_string(a.fps) + ")"};
    const long long in_betweens = a.blend && lower_ascii(a.blend_mode) == "crossfade" ? std::max(1, a.blend_frames) : 0;
    if (a.fps * (in_betweens + 1) > std::numeric_limits<int>::max())
        throw UsageError{"argument --blend-frames: " + std::to_string(a.blend_frames) +
                         " in-between frames raise the video's frame rate beyond " +
                         std::to_string(std::numeric_limits<int>::max()) + " fps"};
    try {
        if (const std::optional<int> width = parse_width(a.width); width && *width < 0)
            throw UsageError{"argument --width: must be a positive number of pixels, 0 or 'original' (got " +
                             trim(a.width) + ")"};
    } catch (const Error&) {
        // not a number: refused with the conversion's own message when the run starts
    }
    if (!std::isfinite(a.stabilize_max_shift) || a.stabilize_max_shift < 0)
        throw UsageError{"argument --stabilize-max-shift: must be a percentage of 0 or more (got " +
                         shortest_number(a.stabilize_max_shift) + ")"};
}

CliArgs parse_arguments(const std::vector<std::string>& argv, po::options_description& table, CliArgs& a) {
    po::options_description hidden;
    hidden.add_options()("dcim", po::value<std::string>(&a.dcim));
    po::options_description everything;
    everything.add(table).add(hidden);
    po::positional_options_description positional;
    positional.add("dcim", 1);
    po::variables_map vm;
    try {
        po::parsed_options parsed = po::command_line_parser(attach_negative_values(split_empty_values(argv), everything))
                                        .options(everything)
                                        .positional(positional)
                                        .run();
        po::store(keep_last_values(std::move(parsed)), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        throw UsageError{e.what()};
    }
    if (a.help) return a;
    if (!vm.count("dcim")) throw UsageError{"the following arguments are required: dcim"};
    check_choice("codec", a.codec, {"h264", "h265"});
    check_choice("stabilize-mode", a.stabilize_mode, {"lock", "smooth", "anchor"});
    check_choice("blend-mode", a.blend_mode, {"crossfade", "motionblur"});
    if (vm.count("stabilize-anchor")) {
        for (const std::string& text : vm["stabilize-anchor"].as<std::vector<std::string>>()) {
            try {
                a.stabilize_anchor.push_back(_parse_anchor(text));
            } catch (const Error& e) {
                throw UsageError{"argument --stabilize-anchor: " + std::string(e.what())};
            }
        }
    }
    if (a.stabilize && a.stabilize_mode == "anchor" && a.stabilize_anchor.empty())
        throw UsageError{"--stabilize-mode anchor needs at least one --stabilize-anchor region."};
    check_numbers(a);
    return a;
}

// Beside the photo folder: "DCIM", "DCIM/" and "DCIM/." all write next to DCIM.
fs::path default_output(const std::string& dcim) {
    std::string folder = dcim;
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        if (folder.size() > 1 && folder.back() == '/') folder.pop_back(), trimmed = true;
        if (folder.size() > 2 && folder.ends_with("/.")) folder.resize(folder.size() - 2), trimmed = true;
    }
    return fs::path(folder).parent_path() / "timelapse.mp4";
}

// Cuts or pads to exactly `width` characters (not bytes), so multi-byte file names stay whole.
std::string fit(const std::string& text, std::size_t width) {
    std::size_t chars = 0;
    std::size_t i = 0;
    for (; i < text.size() && chars < width; ++chars) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i) + std::string(width - chars, ' ');
}

std::string bar(long long current, long long total) {
    const int filled =
        total > 0 ? std::clamp(static_cast<int>(static_cast<double>(current) * 30 / static_cast<double>(total)), 0, 30)
                  : 0;
    return std::string(filled, '#') + std::string(30 - filled, '-');
}

void redraw(const std::string& line) {
    std::cout << line << std::flush;
}

void print_build_progress(long long current, long long total, const std::string& message) {
    redraw("\r[" + bar(current, total) + "] " + std::to_string(current) + "/" + std::to_string(total) + " " +
           fit(message, 28));
}

void print_measuring_progress(long long current, long long total, const std::string&) {
    redraw("\r[" + bar(current, total) + "] " + std::to_string(current) + "/" + std::to_string(total) +
           " measuring\u2026");
}

int run_report(const CliArgs& a) {
    const std::vector<fs::path> images = select_frames(collect_images(a.dcim), a.start, a.end, a.step, a.limit);
    const std::optional<int> sample = a.darkness_sample > 0 ? std::optional<int>(a.darkness_sample) : std::nullopt;
    const std::string report =
        darkness_report(images, a.dark_threshold, std::nullopt, sample, print_measuring_progress, {});
    std::cout << "\n" << report << "\n";
    return 0;
}

BuildOptions build_options(const CliArgs& a, std::optional<int> width) {
    return BuildOptions{
        .dcim_dir = a.dcim,
        .output_path = a.output.empty() ? default_output(a.dcim) : fs::path(a.output),
        .fps = a.fps,
        .width = width,
        .quality = a.quality,
        .codec = a.codec,
        .limit = a.limit,
        .start = a.start,
        .end = a.end,
        .step = a.step,
        .deflicker = a.deflicker,
        .deflicker_window = a.deflicker_window,
        .stabilize = a.stabilize,
        .stabilize_mode = a.stabilize_mode,
        .stabilize_window = a.stabilize_window,
        .stabilize_max_shift = a.stabilize_max_shift,
        .stabilize_anchors = a.stabilize_anchor.empty() ? std::nullopt : std::optional(a.stabilize_anchor),
        .blend = a.blend,
        .blend_mode = a.blend_mode,
        .blend_frames = a.blend_frames,
        .use_cache = !a.no_cache,
        .cache_dir = a.cache_dir.empty() ? std::nullopt : std::optional<fs::path>(a.cache_dir),
        .workers = a.workers == 0 ? std::nullopt : std::optional(a.workers),
        .skip_dark = a.skip_dark,
        .dark_threshold = a.dark_threshold,
        .progress = print_build_progress,
    };
}

void print_summary(const CliArgs& a, const BuildResult& r) {
    std::cout << "\nDone. Wrote " << r.frames_written << " frame(s), skipped " << r.frames_skipped << ".\n"
              << "Cache: " << r.cache_reused << " reused, " << r.cache_created << " created";
    if (r.cache_unwritten != 0) std::cout << ", " << r.cache_unwritten << " read from the photos (not written)";
    std::cout << " (using " << r.workers << " worker(s)).\n";
    if (a.stabilize) {
        char crop[32];
        std::snprintf(crop, sizeof crop, "%.1f", r.stab_crop_percent);
        std::cout << "Stabilized: frames cropped " << crop << "% to hide the shift correction.\n";
    }
    if (a.blend && a.blend_mode == "crossfade")
        std::cout << "Blend: inserted " << r.blend_frames_added << " crossfade frame(s), output at " << r.output_fps
                  << " fps (same speed, smoother).\n";
    if (a.blend && a.blend_mode == "motionblur")
        std::cout << "Blend: motion-blur trail over " << a.blend_frames << " frame(s).\n";
    if (a.skip_dark)
        std::cout << "Dark filter: skipped " << r.dark_removed << " frame(s) below brightness "
                  << shortest_number(a.dark_threshold) << ".\n";
    std::cout << "Output: " << r.output_path.string() << "\n";
}

// Set by SIGINT and SIGTERM and read by the build's cancel check; a second signal ends the program at once.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
    if (interrupted.exchange(true)) ::_exit(kInterruptedStatus);
}

// Handles SIGINT and SIGTERM for one build and restores the previous handlers after it.
class InterruptHandlers {
public:
    InterruptHandlers() {
        interrupted = false;
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &previous_int_);
        ::sigaction(SIGTERM, &action, &previous_term_);
    }
    ~InterruptHandlers() {
        ::sigaction(SIGINT, &previous_int_, nullptr);
        ::sigaction(SIGTERM, &previous_term_, nullptr);
    }
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;

private:
    struct sigaction previous_int_ {};
    struct sigaction previous_term_ {};
};

int run_build(const CliArgs& a, std::optional<int> width) {
    std::cout << "Scanning " << a.dcim << " \u2026" << std::endl;
    BuildOptions options = build_options(a, width);
    options.cancel_check = [] { return interrupted.load(); };
    options.discard_cancelled_video = true;
    const InterruptHandlers handlers;
    const BuildResult result = build_timelapse(options);
    if (result.cancelled) {
        std::cout << std::endl;
        std::cerr << "Interrupted.\n";
        return kInterruptedStatus;
    }
    print_summary(a, result);
    return 0;
}

void print_help(const po::options_description& table) {
    std::cout << kUsage << "\n\n" << kDescription << "\n\npositional arguments:\n  dcim  Path to the DCIM folder.\n"
              << table;
}

}  // namespace

void print_usage(std::ostream& out) { out << kUsage << "\n"; }

AnchorRegion _parse_anchor(const std::string& text) {
    std::vector<double> values;
    std::stringstream pieces(text);
    std::string piece;
    bool numeric = true;
    while (numeric && std::getline(pieces, piece, ',')) {
        const std::string number = trim(piece);
        double value = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        numeric = !number.empty() && ec == std::errc() && end == number.data() + number.size() && std::isfinite(value);
        values.push_back(value / 100.0);
    }
    if (!text.empty() && text.back() == ',') numeric = false;  // getline drops an empty last piece
    if (!numeric) values.clear();
    if (values.size() != 4)
        throw Error("expected X,Y,W,H in percent of the frame, got '" + text + "'");
    const AnchorRegion r{values[0], values[1], values[2], values[3]};
    if (!(r.x >= 0 && r.x < 1 && r.y >= 0 && r.y < 1 && r.w > 0 && r.w <= 1 && r.h > 0 && r.h <= 1))
        throw Error("anchor '" + text + "' is outside the frame (values are percent, 0-100)");
    return r;
}

int run_cli(const std::vector<std::string>& argv) {
    CliArgs args;
    po::options_description table = option_table(args);
    try {
        parse_arguments(argv, table, args);
    } catch (const UsageError& e) {
        std::cerr << kUsage << "\ntimelapse: error: " << e.message << "\n";
        return 2;
    }
    if (args.help) {
        print_help(table);
        return 0;
    }
    try {
        const std::optional<int> width = parse_width(args.width);
        return args.diagnose_darkness ? run_report(args) : run_build(args, width);
    } catch (const std::exception& e) {
        std::cout << std::flush;
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace timelapse
