// SPDX-License-Identifier: GPL-3.0-or-later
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
#include <map>
#include <set>
#include <sstream>
#include <type_traits>

#include <boost/program_options.hpp>

#include "app.h"
#include "builder.h"
#include "card.h"
#include "darkness.h"
#include "encoder.h"
#include "images.h"
#include "pending_files.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace timelapse {
namespace {

// Turns command-line arguments into a CliArgs record, checks them, and runs one of four tasks: a
// darkness report, a listing of the card, one video, or one video per sequence. run_cli drives it:
// option_table binds options to the record's fields, parse_arguments rewrites, parses and checks
// the arguments, and the run functions hand the record to the card and builder code. A UsageError
// ends with status 2, another exception during a run with 1, an interrupt with 130. Two globals
// are shared: progress_line_open remembers an owed line break, and interrupted carries signals to
// the cancel checks, so handlers are installed before the work they guard.
constexpr const char* USAGE = "usage: timelapse [-h] [options] dcim";
constexpr const char* DESCRIPTION = "Build an MP4 timelapse from a DCIM folder of JPG images.";
// Width of the help in characters. Each group passes half of it as the minimum description width,
// so long option names cannot squeeze the text beside them.
constexpr unsigned LINE_LENGTH = 100;
constexpr int INTERRUPTED_STATUS = 130;  // 128 + SIGINT, as shells report an interrupted command
// Cache files of vanished photos the summary mentions from: a few deleted photos are not worth a line.
constexpr long long ORPHANS_WORTH_TELLING = 10;
// More than a card of ten million photos can hold in sequences: a range up to it is listed in a blink.
constexpr int MAX_SEQUENCE_NUMBER = 1'000'000;
// The smallest moving-average window the command line takes: the effects widen 1 and 2 to 3.
constexpr int SMALLEST_WINDOW = 1;

// A failure the parser reports: usage line, "timelapse: error: …", status 2.
struct UsageError {
    // The text after "timelapse: error: "; run_cli adds that prefix and the usage line. The struct
    // does not derive from Error, so a handler for Error lets it pass, which check_numbers relies
    // on.
    std::string message;
};

// The parsed command line, one field per option.
struct CliArgs {
    std::string dcim;
    // Empty means no -o was given: output_path then derives the path from the DCIM folder.
    std::string output;
    VideoSettings video;
    // Kept as text because "original" is a value too; parse_width turns it into a number or into
    // no width.
    std::string width = std::to_string(option::WIDTH);
    FrameRange frames;
    PhotoChoice choice;
    std::string sequence;  // "N", "N-M", "N,M" and their combinations
    bool each_sequence = false;
    bool list_sequences = false;
    bool prefer_raw = false;
    bool white_balance_per_frame = false;
    EffectSettings effects;
    bool no_cache = false;
    std::string cache_dir;
    bool prune_cache = false;
    // 0 becomes an absent count in build_options and read_whole_card, so the code called there
    // picks the number.
    int workers = 0;
    bool skip_dark = false;
    double dark_threshold = DEFAULT_DARK_THRESHOLD;
    bool diagnose_darkness = false;
    // 0 lifts the limit: run_report then passes no sample size.
    int darkness_sample = DEFAULT_ANALYZE_SAMPLE;
    bool help = false;
    bool version = false;
};

// Shortest form that reads back as the same number: 30.0 prints as 30, 27.5 as 27.5.
std::string shortest_number(double value) {
    // to_chars without a format writes the shortest text that reads back as the same double, which
    // fits well within 64 characters, so its error code is not looked at. It writes no terminating
    // zero, hence the string made from a pointer pair.
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// The help's "(default N)", N taken from the option's declaration.
std::string with_default(const std::string& text, const std::string& value) {
    return text + " (default " + value + ").";
}

std::string with_default(const std::string& text, const IntOption& option) {
    return with_default(text, std::to_string(option.fallback));
}

// "low-high" of the option's range.
std::string span_of(const IntOption& option) {
    return std::to_string(option.minimum) + "-" + std::to_string(option.maximum);
}

// A window's range as the command line takes it, and how the effects read a small or even one.
std::string window_span(const IntOption& option) {
    return std::to_string(SMALLEST_WINDOW) + "-" + std::to_string(option.maximum) + ", taken as " +
           std::to_string(option.minimum) + " when smaller and as the next odd number when even";
}

// The placeholder "{a,b}" of a choice option.
std::string choices_of(std::span<const Choice> choices) {
    std::string text;
    // The first value brings the opening brace and later ones a comma: values a and b give
    // "{a,b}".
    for (const Choice& choice : choices) text += (text.empty() ? "{" : ",") + std::string(choice.value);
    return text + "}";
}

template <class T>
po::typed_value<T>* valued(T* target, const std::string& placeholder) {
    // No Boost default is set. A field whose option is missing keeps its initial value from
    // CliArgs, and vm.count tells whether the user gave the option, even with an empty value.
    return po::value<T>(target)->value_name(placeholder);
}

// The table stores the addresses of the fields of `a`, and po::notify writes through them, so `a`
// must stay where it is for as long as the table is used for parsing. Parsing with a table built
// from another record would fill that other record.
po::options_description option_table(CliArgs& a) {
    using namespace option;
    po::options_description general("options", LINE_LENGTH, LINE_LENGTH / 2);
    general.add_options()("help,h", po::bool_switch(&a.help), "Show this help message and exit.")(
        "version", po::bool_switch(&a.version), "Show the program's name, version and licence and exit.")(
        "output,o", valued(&a.output, "OUTPUT"), "Output .mp4 path, .mov for ProRes (default: <DCIM>/../timelapse.mp4 or .mov).");
    po::options_description video_group("video", LINE_LENGTH, LINE_LENGTH / 2);
    // The c_str() pointers come from temporaries that live until the end of the statement. That is
    // long enough, because Boost copies each description into a string of its own.
    video_group.add_options()("fps", valued(&a.video.fps, "FPS"), with_default("Frames per second", FPS).c_str())(
        "width", valued(&a.width, "WIDTH"),
        with_default("Target width in px, or 'original' to keep full size", std::to_string(WIDTH)).c_str())(
        "quality", valued(&a.video.quality, "QUALITY"),
        with_default("Quality " + span_of(QUALITY) + ", higher is better; H.264 and H.265 turn it into a constant rate "
                     "factor, ProRes ignores it (its profile sets the data rate)",
                     QUALITY)
            .c_str())(
        "codec", valued(&a.video.codec, choices_of(option::CODECS)),
        "h264 = most compatible (default), h265 = smaller files; for editing: prores_hq = ProRes 422 HQ (10-bit "
        "4:2:2), prores_4444 = ProRes 4444 (10-bit 4:4:4), both written as .mov.")(
        "bit-depth", valued(&a.video.bit_depth, "{8,10}"),
        "Bits per sample: 8 (default), or 10 for grading with h265 (Main 10, 4:2:0); ProRes is always 10-bit.");
    po::options_description selection("frame selection", LINE_LENGTH, LINE_LENGTH / 2);
    selection.add_options()("start", valued(&a.frames.start, "START"),
                            with_default("First frame to use, 1-based", FIRST_FRAME).c_str())(
        "end", valued(&a.frames.end, "END"), "Last frame to use, 1-based inclusive (0 = last).")(
        "step", valued(&a.frames.step, "STEP"), "Use every Nth frame (default 1 = all).")(
        "limit", valued(&a.frames.limit, "LIMIT"),
        "Only use the first N selected images (0 = all). Handy for a quick test.")(
        "prefer-raw", po::bool_switch(&a.prefer_raw),
        "Where a photo was saved as RAW and JPEG, develop the RAW file (default: the JPEG).")(
        "white-balance-per-frame", po::bool_switch(&a.white_balance_per_frame),
        "Develop each RAW photo with its own as-shot white balance (default: one per sequence, the median of its "
        "photos').");
    po::options_description card("sequences on a card", LINE_LENGTH, LINE_LENGTH / 2);
    card.add_options()("list-sequences", po::bool_switch(&a.list_sequences),
                       "List the sequences shot on the card (photos, files, times, interval, pauses, video length at "
                       "--fps) and the single shots between them, then exit (no video).")(
        "sequence", valued(&a.sequence, "N"),
        "Build only these sequences, joined: N, N-M or N,M (numbers as --list-sequences shows them).")(
        "each-sequence", po::bool_switch(&a.each_sequence),
        "Build one video per sequence (or per --sequence), named <output stem>-<N>.mp4 (.mov for ProRes).")(
        "order", valued(&a.choice.order, choices_of(PHOTO_ORDERS)),
        "name = the camera's file names (default); time = capture time, ties by name (for a card whose numbers "
        "wrapped in one folder).")(
        "from", valued(&a.choice.from, "NAME"), "First photo to use: a file name or a path inside the DCIM folder.")(
        "to", valued(&a.choice.to, "NAME"), "Last photo to use (inclusive).")(
        "after", valued(&a.choice.after, "TIME"),
        "Only photos taken at or after TIME, as the camera's clock showed it: 'YYYY-MM-DD HH:MM[:SS]' (or with a T "
        "between date and time).")(
        "before", valued(&a.choice.before, "TIME"), "Only photos taken before TIME.");
    po::options_description enhancement("enhancement", LINE_LENGTH, LINE_LENGTH / 2);
    // stabilize-anchor is the one option here with no field behind it: composing() lets it be
    // repeated, and parse_arguments reads its texts from the variables map and parses each into a
    // region.
    enhancement.add_options()("deflicker", po::bool_switch(&a.effects.deflicker),
                              "Smooth frame-to-frame brightness jumps (exposure flicker).")(
        "deflicker-window", valued(&a.effects.deflicker_window, "DEFLICKER_WINDOW"),
        with_default("Deflicker moving-average window in frames " + window_span(DEFLICKER_WINDOW), DEFLICKER_WINDOW)
            .c_str())(
        "deflicker-passes", valued(&a.effects.deflicker_passes, "DEFLICKER_PASSES"),
        with_default("Deflicker smoothing passes " + span_of(DEFLICKER_PASSES) + ": 2 or 3 remove more flicker",
                     DEFLICKER_PASSES)
            .c_str())(
        "deflicker-exposure", po::bool_switch(&a.effects.deflicker_exposure),
        "With --deflicker: even out the steps of an exposure changed by hand (day to night), read from the photos' "
        "EXIF, instead of letting each step swell; where EXIF holds no exposure, steps are looked for in the "
        "brightness.")(
        "stabilize", po::bool_switch(&a.effects.stabilize),
        "Counteract camera shake/drift by shifting frames back into place (with a slight crop to hide the borders).")(
        "stabilize-mode", valued(&a.effects.stabilize_mode, choices_of(STABILIZE_MODES)),
        "lock = pin the picture in place (fixed camera, default); smooth = keep slow motion, remove jitter; anchor = "
        "align every frame to static reference regions (see --stabilize-anchor) \u2014 best when the scene itself "
        "changes over time, e.g. a construction site.")(
        "stabilize-window", valued(&a.effects.stabilize_window, "STABILIZE_WINDOW"),
        with_default("Trajectory moving-average window in frames for smooth mode " + window_span(STABILIZE_WINDOW),
                     STABILIZE_WINDOW)
            .c_str())(
        "stabilize-max-shift", valued(&a.effects.stabilize_max_shift, "STABILIZE_MAX_SHIFT"),
        with_default("Largest correction per axis in percent of the frame size; also caps the crop",
                     STABILIZE_MAX_SHIFT)
            .c_str())(
        "stabilize-anchor", po::value<std::vector<std::string>>()->composing()->value_name("X,Y,W,H"),
        "Anchor mode: a rectangle over a part of the scene that never changes (a neighbour's window, a chimney "
        "\u2026), as X,Y,W,H in percent of the frame, e.g. 70,10,12,8. Repeat for multiple regions.")(
        "blend", po::bool_switch(&a.effects.blend), "Cinematic blend: smooth fading between frames.")(
        "blend-mode", valued(&a.effects.blend_mode, choices_of(BLEND_MODES)),
        "crossfade = insert blended in-between frames and raise the fps accordingly, so playback speed stays the "
        "same but every transition dissolves (default); motionblur = average each frame with its predecessors for a "
        "fading long-exposure trail.")(
        "blend-frames", valued(&a.effects.blend_frames, "BLEND_FRAMES"),
        with_default("Crossfade: in-between frames per photo pair, at most " + std::to_string(MAX_CROSSFADE_FRAMES) +
                         "; motion blur: frames averaged together",
                     BLEND_FRAMES)
            .c_str());
    po::options_description caching("caching", LINE_LENGTH, LINE_LENGTH / 2);
    caching.add_options()("no-cache", po::bool_switch(&a.no_cache),
                          "Don't cache/reuse reduced frames (re-resize everything each run).")(
        "cache-dir", valued(&a.cache_dir, "CACHE_DIR"),
        "Folder for cached reduced frames (default: <output dir>/.timelapse_cache).")(
        "prune-cache", po::bool_switch(&a.prune_cache), "Remove cached frames whose photo no longer exists.")(
        "workers", valued(&a.workers, "WORKERS"), "Parallel workers for resizing (0 = all CPU cores).");
    po::options_description dark("dark-frame filter", LINE_LENGTH, LINE_LENGTH / 2);
    dark.add_options()("skip-dark", po::bool_switch(&a.skip_dark),
                       "Skip frames that are too dark to see anything (nights), by average image brightness. Needs no "
                       "location or EXIF.")(
        "dark-threshold", valued(&a.dark_threshold, "DARK_THRESHOLD"),
        with_default("Brightness threshold " + span_of(DARK_THRESHOLD) + ": frames with a mean below it are skipped",
                     DARK_THRESHOLD)
            .c_str())(
        "diagnose-darkness", po::bool_switch(&a.diagnose_darkness),
        "Show the brightness distribution and what --skip-dark would keep/skip, then exit (no video).")(
        "darkness-sample", valued(&a.darkness_sample, "DARKNESS_SAMPLE"),
        ("How many leading frames --diagnose-darkness measures (0 = all). A fixed camera repeats its day/night "
         "pattern, so a sample is representative (default " +
         shortest_number(DEFAULT_ANALYZE_SAMPLE) + ").")
            .c_str());
    po::options_description all(LINE_LENGTH, LINE_LENGTH / 2);
    // The order of these calls is the order of the groups in the help.
    all.add(general).add(video_group).add(selection).add(card).add(enhancement).add(caching).add(dark);
    return all;
}

// A value that looks like a negative number belongs to the option before it, not to a new option.
std::vector<std::string> attach_negative_values(const std::vector<std::string>& argv,
                                                const po::options_description& table) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        // An argument that already holds an equals sign has its value, and a bare "--" is no
        // option name, so neither takes the next argument.
        const bool long_option = arg.rfind("--", 0) == 0 && arg.size() > 2 && arg.find('=') == std::string::npos;
        // A minus followed by a digit or a point counts as a number: "-2" and "-.5" do, "-o" does
        // not.
        const bool negative_next = i + 1 < argv.size() && argv[i + 1].size() > 1 && argv[i + 1][0] == '-' &&
                                   (std::isdigit(static_cast<unsigned char>(argv[i + 1][1])) || argv[i + 1][1] == '.');
        // The second argument of find_nothrow allows abbreviated names, which the parser accepts
        // as well. The lookup can throw a po::error for an ambiguous one, so this function has to
        // run inside parse_arguments' try block.
        const po::option_description* option =
            long_option && negative_next ? table.find_nothrow(arg.substr(2), true) : nullptr;
        // Switches take no tokens and are left alone, so a number after one is not glued to it.
        if (option && option->semantic()->max_tokens() > 0) {
            // "--workers", "-2" becomes "--workers=-2", and check_range can then answer "must be 0
            // or more (got -2)" instead of the parser complaining of an unknown option. The
            // increment skips the argument just used.
            out.push_back(arg + "=" + argv[++i]);
            continue;
        }
        out.push_back(arg);
    }
    return out;
}

// Values attached with an equals sign, as conventional parsers read them and this parser would not: "--width="
// gives the option the empty text (its documented meaning), "-o=clip.mp4" gives -o "clip.mp4" (not "=clip.mp4").
std::vector<std::string> split_attached_values(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (const std::string& arg : argv) {
        // The first equals sign must also be the last character, so "--cache-dir=a=" keeps its
        // value "a=". The size test leaves out "--=", which has no name.
        const bool empty_long_value = arg.starts_with("--") && arg.size() > 3 && arg.find('=') == arg.size() - 1;
        const bool short_with_equals = arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=';
        if (empty_long_value) {
            out.push_back(arg.substr(0, arg.size() - 1));
            // The empty text goes in as an argument of its own, which the parser takes as the
            // option's value.
            out.emplace_back();
        } else if (short_with_equals) {
            out.push_back(arg.substr(0, 2));
            out.push_back(arg.substr(3));
        } else {
            out.push_back(arg);
        }
    }
    return out;
}

// A repeated single-value option keeps its last value; only the anchor regions accumulate.
po::parsed_options keep_last_values(po::parsed_options parsed) {
    std::vector<po::option> kept;
    std::set<std::string> seen;
    // Walking from the end makes the first occurrence met the last one given: of "--fps 24 --fps
    // 30", 30 is kept and 24 dropped. Without this, po::store would refuse the repeated option.
    for (auto it = parsed.options.rbegin(); it != parsed.options.rend(); ++it) {
        if (it->string_key == "stabilize-anchor" || seen.insert(it->string_key).second) kept.push_back(*it);
    }
    // `kept` was filled backwards, so it is reversed again; the anchor regions end up in the order
    // they were typed.
    parsed.options.assign(kept.rbegin(), kept.rend());
    return parsed;
}

// `option` is the name without its dashes. The message quotes the allowed values in the order they
// are declared.
void check_choice(const std::string& option, const std::string& value, std::span<const Choice> choices) {
    if (is_choice(choices, value)) return;
    std::string list;
    for (const Choice& choice : choices) list += (list.empty() ? "'" : ", '") + std::string(choice.value) + "'";
    throw UsageError{"argument --" + option + ": invalid choice: '" + value + "' (choose from " + list + ")"};
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    // Text of nothing but white space has no first character to cut from and gives the empty text.
    if (first == std::string::npos) return "";
    // Both positions are inclusive, hence the + 1: in " 12 " the first is 1 and the last is 2,
    // which makes a length of 2.
    return text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
}

// "original", "0" and "" keep the full size; anything else must be a whole number.
std::optional<int> parse_width(const std::string& text) {
    // Lower case first, so that "Original" is accepted too; the error below still quotes the text
    // as typed.
    const std::string lowered = lower_ascii(text);
    if (lowered == "original" || lowered == "0" || lowered.empty()) return std::nullopt;
    const std::string digits = trim(lowered);
    int value = 0;
    // from_chars reads a minus sign but refuses a plus, so a leading plus is stepped over: "+1920"
    // gives 1920.
    const char* begin = digits.data() + (digits.rfind('+', 0) == 0 ? 1 : 0);
    const auto [end, ec] = std::from_chars(begin, digits.data() + digits.size(), value);
    // Reading must end at the last character, so "1920px" is refused; a number too large for an
    // int is refused through ec, and a text of spaces alone through the empty test.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        throw Error("Invalid --width '" + text + "': expected a whole number of pixels or 'original'.");
    // A negative number is returned as it is; check_numbers is what refuses it.
    return value;
}

// This pair of overloads lets the check_range template print whole numbers and fractions alike.
std::string number_text(int value) { return std::to_string(value); }
std::string number_text(double value) { return shortest_number(value); }

// "argument --NAME: must be LOW to HIGH (got VALUE)"; without a HIGH, "must be LOW or more".
template <class Number>
void check_range(const std::string& name, Number value, Number low,
                 std::optional<std::type_identity_t<Number>> high = {}) {
    // Without a HIGH the value is compared with itself, so the lower bound alone decides.
    if (value >= low && value <= high.value_or(value)) return;  // NaN fails
    const std::string span = number_text(low) + (high ? " to " + number_text(*high) : " or more");
    throw UsageError{"argument --" + name + ": must be " + span + " (got " + number_text(value) + ")"};
}

// Values that can only fail are refused before any photo is read; the lenient ones (step 0, limit 0, workers 0,
// quality out of range, windows below 3) keep their meaning.
void check_numbers(const CliArgs& a) {
    const VideoSettings& v = a.video;
    const EffectSettings& e = a.effects;
    if (v.fps < option::FPS.minimum)
        throw UsageError{"argument --fps: must be at least " + std::to_string(option::FPS.minimum) + " (got " +
                         std::to_string(v.fps) + ")"};
    // The blend settings are part of this check because a crossfade raises the output frame rate.
    // The message names --blend-frames when a crossfade is on and --fps otherwise.
    try {
        check_frame_rate(v.fps, blend_settings(e));
    } catch (const Error& error) {
        throw UsageError{(e.blend && e.blend_mode == "crossfade" ? "argument --blend-frames: " : "argument --fps: ") +
                         std::string(error.what())};
    }
    try {
        // The UsageError thrown inside this try block is not an Error, so the handler below does
        // not swallow it. Text that is no number passes here and fails in run_cli's own call of
        // parse_width, with status 1 rather than 2.
        if (const std::optional<int> width = parse_width(a.width); width && *width < 0)
            throw UsageError{"argument --width: must be a positive number of pixels, 0 or 'original' (got " +
                             trim(a.width) + ")"};
    } catch (const Error&) {
        // not a number: refused with the conversion's own message when the run starts
    }
    // The lower bound is SMALLEST_WINDOW and not the option's declared minimum, because smaller
    // windows are accepted and widened later.
    check_range("deflicker-window", e.deflicker_window, SMALLEST_WINDOW, option::DEFLICKER_WINDOW.maximum);
    check_range("deflicker-passes", e.deflicker_passes, option::DEFLICKER_PASSES.minimum,
                option::DEFLICKER_PASSES.maximum);
    check_range("stabilize-window", e.stabilize_window, SMALLEST_WINDOW, option::STABILIZE_WINDOW.maximum);
    // isfinite refuses both infinity and NaN; a plain comparison with 0 would let either through.
    if (!std::isfinite(e.stabilize_max_shift) || e.stabilize_max_shift < 0)
        throw UsageError{"argument --stabilize-max-shift: must be a percentage of 0 or more (got " +
                         shortest_number(e.stabilize_max_shift) + ")"};
    check_range("workers", a.workers, 0);
    // The type is spelled out because the threshold is a double and the declared limits are whole
    // numbers; the compiler could not deduce one Number from both.
    check_range<double>("dark-threshold", a.dark_threshold, option::DARK_THRESHOLD.minimum,
                        option::DARK_THRESHOLD.maximum);
    check_range("darkness-sample", a.darkness_sample, 0);
}

// "2", "2-4", "1,3" and their combinations, in the order given, each number once; a piece with letters names a
// sequence by its first photo.
void parse_sequences(const std::string& text, PhotoChoice& choice) {
    // Built once and thrown from several places below, so each malformed list gets the same
    // message with the whole text in it.
    const UsageError refused{"argument --sequence: expected N, N-M or N,M of sequence numbers from 1 (got '" + text +
                             "')"};
    const auto number = [&](const std::string& piece) {
        const std::string digits = trim(piece);
        int value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // An empty piece fails here, which covers "1,,2", "-3" and "2-". So does a number too
        // large for an int, which gets the general message and not the one about the limit.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 1) throw refused;
        // The limit is checked before a range is expanded, so a range can add at most a million
        // numbers to the list.
        if (value > MAX_SEQUENCE_NUMBER)
            throw UsageError{"argument --sequence: sequence numbers go up to " + std::to_string(MAX_SEQUENCE_NUMBER) +
                             " (got " + digits + ")"};
        return value;
    };
    std::set<int> taken;
    std::stringstream pieces(text);
    std::string piece;
    while (std::getline(pieces, piece, ',')) {
        // A letter, a point or a slash marks a name. This comes before the search for a dash, so a
        // file name with a dash in it is not taken for a range.
        if (std::ranges::any_of(piece, [](unsigned char c) { return std::isalpha(c) || c == '.' || c == '/'; })) {
            // The name stays text here, since finding its number needs the card, which has not
            // been read yet.
            choice.sequence_names.push_back(trim(piece));
            continue;
        }
        const std::size_t dash = piece.find('-');
        // Without a dash the position is npos, and substr then returns the whole piece. With
        // "1-2-3" the part after the first dash is "2-3", which `number` refuses at the second
        // dash.
        const int first = number(piece.substr(0, dash));
        const int last = dash == std::string::npos ? first : number(piece.substr(dash + 1));
        if (last < first) throw refused;
        for (int n = first; n <= last; ++n)
            if (taken.insert(n).second) choice.sequences.push_back(n);
    }
    // getline gives no empty piece after a final comma, so "1," has to be caught by its last
    // character. Empty text leaves both lists empty and is refused by the first half, before
    // back() could be called on it.
    if ((choice.sequences.empty() && choice.sequence_names.empty()) || text.back() == ',') throw refused;
}

// A photo named by a path from here, as a shell completes it ("DCIM/100MEDIA/IMG_0001.JPG"), by its path inside
// the DCIM folder; any other name as given.
std::string name_on_card(const std::string& name, const std::string& dcim) {
    std::error_code ec;
    // A name that is no file seen from the current folder is passed on unchanged; choose_photos
    // looks it up on the card later.
    if (name.empty() || !fs::is_regular_file(name, ec)) return name;
    // Both paths are made canonical first, so links, ".." and a relative DCIM path do not hide
    // that the photo lies inside. With dcim "DCIM", "DCIM/100MEDIA/IMG_0001.JPG" becomes
    // "100MEDIA/IMG_0001.JPG".
    const fs::path inside = fs::weakly_canonical(name, ec).lexically_relative(fs::weakly_canonical(dcim, ec));
    // A relative path that begins with ".." leads out of the DCIM folder; the name is then kept as
    // typed.
    return ec || inside.empty() || *inside.begin() == ".." ? name : inside.generic_string();
}

void check_photo_choice_arguments(CliArgs& a, const po::variables_map& vm) {
    check_choice("order", a.choice.order, option::PHOTO_ORDERS);
    a.choice.from = name_on_card(a.choice.from, a.dcim);
    a.choice.to = name_on_card(a.choice.to, a.dcim);
    // Asks whether the option was given, not whether its text is empty: an empty --sequence is
    // thereby refused instead of meaning the whole card.
    if (vm.count("sequence")) parse_sequences(a.sequence, a.choice);
    for (const auto& [name, text] : {std::pair{"after", &a.choice.after}, std::pair{"before", &a.choice.before}}) {
        if (!vm.count(name)) continue;
        try {
            // The result is dropped. The call is made for its exception, which gets the name of
            // the option here; check_photo_choice below checks both times without knowing which
            // option they came from.
            parse_clock_reading(*text);
        } catch (const Error& e) {
            throw UsageError{"argument --" + std::string(name) + ": " + e.what()};
        }
    }
    try {
        check_photo_choice(a.choice);
    } catch (const Error& e) {
        throw UsageError{e.what()};
    }
    if (a.each_sequence && a.list_sequences)
        throw UsageError{"--each-sequence builds videos and --list-sequences only lists: give one of them."};
}

// The video's folder is made when missing, but only inside an existing one: a mistyped -o makes no tree of folders.
void check_output_folder(const fs::path& output) {
    const fs::path folder = output.parent_path(), above = folder.parent_path();
    std::error_code ec;
    // With "clip.mp4" or "out/clip.mp4" there is nothing named above the folder, so nothing is
    // refused. With "a/b/clip.mp4", either "a/b" or "a" has to exist.
    if (above.empty() || fs::exists(folder, ec) || fs::exists(above, ec)) return;
    throw UsageError{"The output's folder " + folder.string() + " cannot be made: " + above.string() + " does not exist."};
}

// Beside the photo folder: "DCIM", "DCIM/" and "DCIM/." all write next to DCIM.
fs::path default_output(const std::string& dcim, const std::string& codec) {
    std::string folder = dcim;
    // Repeats until neither ending is found: "DCIM/./" loses its slash, then its "/.", and the
    // next round changes nothing. Without this, parent_path of "DCIM/" would be DCIM itself and
    // the video would land among the photos. The size tests keep "/" and "/." from being cut down
    // to nothing.
    for (bool trimmed = true; trimmed;) {
        trimmed = false;
        if (folder.size() > 1 && folder.back() == '/') folder.pop_back(), trimmed = true;
        if (folder.size() > 2 && folder.ends_with("/.")) folder.resize(folder.size() - 2), trimmed = true;
    }
    return with_container_suffix(fs::path(folder).parent_path() / "timelapse.mp4", codec);
}

// The checks and the builds both get their path here, so what was checked is what gets written. A
// path given with -o is used with the suffix the user typed.
fs::path output_path(const CliArgs& a) { return a.output.empty() ? default_output(a.dcim, a.video.codec) : fs::path(a.output); }

// The video of sequence `number` with --each-sequence: <output stem>-<N>.mp4 (.mov for ProRes).
fs::path sequence_output(const CliArgs& a, int number) {
    // The number is added to the stem, so the suffix of -o is dropped and with_container_suffix
    // supplies the one that goes with the codec.
    const fs::path output = output_path(a);
    return with_container_suffix(output.parent_path() / (output.stem().string() + "-" + std::to_string(number)),
                                 a.video.codec);
}

// A video named by --each-sequence, not by the user, never replaces a file that is there.
void check_sequence_output(const fs::path& video) {
    check_output_path(video);
    std::error_code ec;
    // symlink_status looks at the link and not at its target, so a link whose target is gone also
    // counts as a file that is there.
    if (fs::exists(fs::symlink_status(video, ec)))
        throw Error("--each-sequence would replace " + video.string() +
                    ", a file it did not name; move it away or choose another -o.");
}

// Fills `a` in place through the bindings of `table`, which must have been built from this same
// record. The order matters: nothing is checked until po::notify has written the values, and the
// checks of the output come last because they use the codec and the sequence numbers.
CliArgs parse_arguments(const std::vector<std::string>& argv, po::options_description& table, CliArgs& a) {
    // The positional dcim must be declared for the parser to accept it, but it is kept out of
    // `table` so that the help does not list it as an option.
    po::options_description hidden;
    hidden.add_options()("dcim", po::value<std::string>(&a.dcim));
    po::options_description everything;
    everything.add(table).add(hidden);
    po::positional_options_description positional;
    positional.add("dcim", 1);
    po::variables_map vm;
    try {
        const std::vector<std::string> arguments = attach_negative_values(split_attached_values(argv), everything);
        po::parsed_options parsed =
            po::command_line_parser(arguments).options(everything).positional(positional).run();
        po::store(keep_last_values(std::move(parsed)), vm);
        // The values reach the fields of `a` at this call; until then they are held in `vm`.
        po::notify(vm);
    } catch (const po::error& e) {
        throw UsageError{e.what()};
    }
    // Comes before the test for dcim, so that -h and --version work without a folder.
    if (a.help || a.version) return a;
    if (!vm.count("dcim")) throw UsageError{"the following arguments are required: dcim"};
    check_choice("codec", a.video.codec, option::CODECS);
    if (std::ranges::find(option::BIT_DEPTHS, a.video.bit_depth) == option::BIT_DEPTHS.end())
        throw UsageError{"argument --bit-depth: invalid choice: '" + std::to_string(a.video.bit_depth) +
                         "' (choose from '8', '10')"};
    check_choice("stabilize-mode", a.effects.stabilize_mode, option::STABILIZE_MODES);
    check_choice("blend-mode", a.effects.blend_mode, option::BLEND_MODES);
    if (vm.count("stabilize-anchor")) {
        // emplace makes the optional present, which the anchor mode test below takes as proof that
        // a region was given: the option needs a value, and a text that fails to parse ends in an
        // error.
        std::vector<AnchorRegion>& anchors = a.effects.stabilize_anchors.emplace();
        for (const std::string& text : vm["stabilize-anchor"].as<std::vector<std::string>>()) {
            try {
                anchors.push_back(_parse_anchor(text));
            } catch (const Error& e) {
                throw UsageError{"argument --stabilize-anchor: " + std::string(e.what())};
            }
        }
    }
    if (a.effects.stabilize && a.effects.stabilize_mode == "anchor" && !a.effects.stabilize_anchors)
        throw UsageError{"--stabilize-mode anchor needs at least one --stabilize-anchor region."};
    if (a.effects.deflicker_exposure && !a.effects.deflicker)
        throw UsageError{"--deflicker-exposure evens out exposure steps as part of deflicker; add --deflicker."};
    check_numbers(a);
    check_photo_choice_arguments(a, vm);
    // The darkness report and the listing write no video, so an output that cannot be written does
    // not stop them.
    if (!a.diagnose_darkness && !a.list_sequences) {
        try {
            // Which sequences will be built may not be known before the card is read, so one
            // number stands for the others in this early check. run_each_sequence checks each
            // output again once it has them all.
            const int first = a.choice.sequences.empty() ? 1 : a.choice.sequences.front();
            if (a.each_sequence) check_sequence_output(sequence_output(a, first));
            else check_output_path(output_path(a));
            check_output_suffix(output_path(a), a.video);
        } catch (const Error& e) {
            throw UsageError{e.what()};
        }
        // The default output lies beside the DCIM folder, so this test concerns just a path the
        // user typed.
        if (!a.output.empty()) check_output_folder(a.output);
    }
    return a;
}

// Cuts or pads to exactly `width` characters (not bytes), so multi-byte file names stay whole.
std::string fit(const std::string& text, std::size_t width) {
    std::size_t chars = 0;
    std::size_t i = 0;
    for (; i < text.size() && chars < width; ++chars) {
        // Takes one lead byte, then its continuation bytes, which in UTF-8 have the form 10xxxxxx.
        // For "né" and a width of 4, i ends at 3 bytes and chars at 2, so two spaces are added.
        // The loop stops at `width`, so the padding count cannot go below zero.
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i) + std::string(width - chars, ' ');
}

std::string bar(long long current, long long total) {
    // Thirty cells: 50 of 200 gives 7.5, cut to 7. A total of 0 draws an empty bar instead of
    // dividing by it, and the clamp holds the bar at 30 if `current` runs past `total`.
    const int filled =
        total > 0 ? std::clamp(static_cast<int>(static_cast<double>(current) * 30 / static_cast<double>(total)), 0, 30)
                  : 0;
    return std::string(filled, '#') + std::string(30 - filled, '-');
}

// True while the progress line is drawn without its line break.
bool progress_line_open = false;

void redraw(const std::string& line) {
    // There is no line break to push the text out, so it is flushed by hand.
    std::cout << line << std::flush;
    progress_line_open = true;
}

// Ends a drawn progress line, so that what follows starts on a line of its own.
void end_progress_line() {
    if (progress_line_open) std::cout << std::endl;
    progress_line_open = false;
}

std::string progress_text(long long current, long long total, const std::string& message) {
    // The carriage return moves back to the start of the line, and padding the message to 28
    // characters wipes what a longer one before it left behind.
    return "\r[" + bar(current, total) + "] " + std::to_string(current) + "/" + std::to_string(total) + " " +
           fit(message, 28);
}

void print_build_progress(long long current, long long total, const std::string& message) {
    redraw(progress_text(current, total, message));
}

// Reading a card's heads, drawn on standard error and only on a terminal: a listing sent to a file holds its
// lines alone.
class CardReadProgress {
public:
    CardReadProgress() = default;
    CardReadProgress(const CardReadProgress&) = delete;
    CardReadProgress& operator=(const CardReadProgress&) = delete;
    ~CardReadProgress() {
        // The owed line break is written in the destructor, so it also comes when the reading
        // throws. It is tracked apart from progress_line_open, which stands for standard output.
        if (_drawn) std::cerr << std::endl;
    }

    ProgressCallback callback() {
        // An empty callback stands for no progress at all.
        if (!::isatty(STDERR_FILENO)) return {};
        // The lambda keeps `this`, so the object must outlive the reading; copying is deleted
        // because a copy's destructor would not know what the callback drew.
        return [this](long long current, long long total, const std::string& message) {
            std::cerr << progress_text(current, total, message) << std::flush;
            _drawn = true;
        };
    }

private:
    bool _drawn = false;
};

void print_measuring_progress(long long current, long long total, const std::string&) {
    redraw("\r[" + bar(current, total) + "] " + std::to_string(current) + "/" + std::to_string(total) +
           " measuring\u2026");
}

int run_report(const CliArgs& a) {
    const FrameRange& r = a.frames;
    const std::vector<fs::path> chosen =
        choose_photos(collect_images(a.dcim, {.prefer_raw = a.prefer_raw}), {.dcim_dir = a.dcim, .choice = a.choice});
    // The frame range counts within the chosen photos, not within the whole card: --start 1 is the
    // first photo that --sequence, --from and the other choices left.
    const std::vector<fs::path> images = select_frames(chosen, r.start, r.end, r.step, r.limit);
    const std::optional<int> sample = a.darkness_sample > 0 ? std::optional<int>(a.darkness_sample) : std::nullopt;
    const std::string report =
        darkness_report(images, a.dark_threshold, std::nullopt, sample, print_measuring_progress, {});
    // The progress line is still open at this point, and without this call the report would begin
    // on it.
    end_progress_line();
    std::cout << report << "\n";
    return 0;
}

BuildOptions build_options(const CliArgs& a, std::optional<int> width) {
    // Designated initializers must follow the order in which BuildOptions declares its members, so
    // a new one goes in its declared place. An empty cache folder and 0 workers are turned into
    // absent values.
    return BuildOptions{
        .dcim_dir = a.dcim,
        .output_path = output_path(a),
        .video = a.video,
        .width = width,
        .choice = a.choice,
        .frames = a.frames,
        .prefer_raw = a.prefer_raw,
        .white_balance_per_frame = a.white_balance_per_frame,
        .effects = a.effects,
        .use_cache = !a.no_cache,
        .cache_dir = a.cache_dir.empty() ? std::nullopt : std::optional<fs::path>(a.cache_dir),
        .prune_cache = a.prune_cache,
        .workers = a.workers == 0 ? std::nullopt : std::optional(a.workers),
        .skip_dark = a.skip_dark,
        .dark_threshold = a.dark_threshold,
        .progress = print_build_progress,
        .encode_while_reducing = true,
    };
}

std::string one_decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// What stabilisation did, for a sequence's line of --each-sequence.
std::string stabilization_note(const EffectSettings& e, const BuildResult& r) {
    // The text starts with a comma because it is appended to a line already begun; without
    // --stabilize nothing is added.
    if (!e.stabilize) return "";
    std::string note = ", cropped " + one_decimal(r.stab_crop_percent) + "% by stabilization";
    if (r.stab_unmatched != 0) note += ", " + std::to_string(r.stab_unmatched) + " frame(s) not stabilized";
    return note;
}

// Lines about an effect or the cache appear when the option was on or the count is worth a
// mention, so a plain build prints little more than its frames, its cache use and its output.
void print_summary(const CliArgs& a, const BuildResult& r) {
    end_progress_line();
    std::cout << "Done. Wrote " << r.frames_written << " frame(s), skipped " << r.frames_skipped << ".\n"
              << "Cache: " << r.cache_reused << " reused, " << r.cache_created << " created";
    if (r.cache_unwritten != 0) std::cout << ", " << r.cache_unwritten << " read from the photos (not written)";
    std::cout << " (using " << r.workers << " worker(s)).\n";
    if (r.cache_pruned != 0) std::cout << "Cache: removed " << r.cache_pruned << " file(s) of photos that no longer exist.\n";
    if (r.cache_orphans >= ORPHANS_WORTH_TELLING)
        std::cout << "Cache: " << r.cache_orphans
                  << " file(s) of photos that no longer exist \u2014 --prune-cache removes them.\n";
    const EffectSettings& e = a.effects;
    if (e.stabilize) {
        const std::string crop = one_decimal(r.stab_crop_percent);
        if (r.stab_unmatched != 0)
            std::cout << "Not stabilized: " << r.stab_unmatched
                      << " frame(s) matching none of the frames that belong together (another scene?), left as they "
                         "were.\n";
        std::cout << "Stabilized: frames cropped " << crop << "% to hide the shift correction.\n";
    }
    // A crossfade raises the frame rate by the frames it inserts, so the rate of the result is
    // printed here and not the one given with --fps.
    if (e.blend && e.blend_mode == "crossfade")
        std::cout << "Blend: inserted " << r.blend_frames_added << " crossfade frame(s), output at " << r.output_fps
                  << " fps (same speed, smoother).\n";
    if (e.blend && e.blend_mode == "motionblur")
        std::cout << "Blend: motion-blur trail over " << e.blend_frames << " frame(s).\n";
    if (a.skip_dark)
        std::cout << "Dark filter: skipped " << r.dark_removed << " frame(s) below brightness "
                  << shortest_number(a.dark_threshold) << ".\n";
    std::cout << "Output: " << r.output_path.string() << "\n";
}

// Set by the signals that end a build and read by its cancel check; a second SIGINT, SIGTERM or SIGHUP ends the
// program at once, removing the temporary video.
std::atomic<bool> interrupted{false};
// A signal handler may touch an atomic safely when it takes no lock: a signal that arrived while
// the main code held such a lock would wait for it forever.
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) {
    // exchange returns the old value: the first signal finds false, sets the flag and leaves the
    // stopping to the cancel check, and the next one goes on to the exit. A flag already set by
    // SIGPIPE counts as the first.
    if (!interrupted.exchange(true)) return;
    // _exit runs no destructors, so the temporary video has to be removed by hand. This runs
    // inside a signal handler, so remove_pending_files may do nothing that is forbidden there,
    // such as allocating memory or taking a lock.
    remove_pending_files();
    ::_exit(INTERRUPTED_STATUS);
}

// A closed pipe or terminal raises SIGPIPE again at every write that follows, so it only asks the build to stop.
extern "C" void on_broken_pipe(int) { interrupted = true; }

// For one build: Ctrl-C, kill, a closed terminal or a dropped connection (SIGHUP) and a closed pipe (SIGPIPE) stop
// it the same way, removing the temporary video; the previous handlers come back after it.
class InterruptHandlers {
public:
    InterruptHandlers() {
        // Cleared before the handlers go in; the other way round, a signal arriving in between
        // would be forgotten.
        interrupted = false;
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) handle(signal, on_interrupt);
        handle(SIGPIPE, on_broken_pipe);
    }
    ~InterruptHandlers() {
        // Each signal gets back the action saved by handle, so a caller's own handling works again
        // after the run, also when the run ends in an exception.
        for (const auto& [signal, action] : _previous) ::sigaction(signal, &action, nullptr);
    }
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;

private:
    void handle(int signal, void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        // System calls that a signal breaks off are resumed where the system allows it, instead of
        // failing with EINTR in code that does not expect it. The build stops through its cancel
        // check and not through a failed read or write.
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, &_previous[signal]);
    }

    // The action each signal had before, by signal number; handle fills it and the destructor puts
    // the actions back.
    std::map<int, struct sigaction> _previous;
};

int report_interrupted() {
    // Ends the line on standard output first, so that the message on standard error does not run
    // on from the progress bar in a terminal.
    end_progress_line();
    std::cerr << "Interrupted.\n";
    return INTERRUPTED_STATUS;
}

BuildOptions cancellable_build_options(const CliArgs& a, std::optional<int> width) {
    BuildOptions options = build_options(a, width);
    // Needs no capture, since the flag is global. It is meant for use under a living
    // InterruptHandlers, because without one no signal sets the flag.
    options.cancel_check = [] { return interrupted.load(); };
    options.discard_cancelled_video = true;
    return options;
}

int run_build(const CliArgs& a, std::optional<int> width) {
    // Declared first and so destroyed last: the handlers cover the scan, the build and the
    // summary.
    const InterruptHandlers handlers;
    std::cout << "Scanning " << a.dcim << " \u2026" << std::endl;
    const BuildResult result = build_timelapse(cancellable_build_options(a, width));
    // A cancelled build returns normally instead of throwing, so this must be asked before the
    // result is summed up.
    if (result.cancelled) return report_interrupted();
    print_summary(a, result);
    return 0;
}

// The card's photos with their capture times, cut into sequences, in the chosen order; absent when interrupted.
std::shared_ptr<const Card> read_whole_card(const CliArgs& a) {
    std::vector<fs::path> written = {output_path(a).parent_path()};
    if (!a.cache_dir.empty()) written.push_back(a.cache_dir);
    const std::vector<fs::path> photos = collect_images(a.dcim, {.prefer_raw = a.prefer_raw, .written = written});
    if (photos.empty()) throw Error("No JPG images found under " + a.dcim);
    // Destroyed when this function returns, so the line break after the progress is written before
    // the caller prints anything.
    CardReadProgress progress;
    // `sequences` is not set and keeps its default of true, so the card comes with its cut;
    // run_each_sequence reads card->split without asking whether it is there.
    std::optional<Card> card = read_card(photos, {.dcim_dir = a.dcim,
                                                  .order = a.choice.order,
                                                  .workers = a.workers == 0 ? std::nullopt : std::optional(a.workers),
                                                  .progress = progress.callback(),
                                                  .cancel_check = [] { return interrupted.load(); }});
    // A null pointer stands for an interrupted reading. The card is shared as const, so the builds
    // of run_each_sequence can all use it without changing it for each other.
    return card ? std::make_shared<const Card>(std::move(*card)) : nullptr;
}

int run_list(const CliArgs& a) {
    const InterruptHandlers handlers;
    const std::shared_ptr<const Card> card = read_whole_card(a);
    if (!card) return report_interrupted();
    // The frame rate goes to both calls because the listing gives the length of the video each
    // sequence would make.
    for (const std::string& line : listing_lines(list_card(*card, a.video.fps), a.video.fps)) std::cout << line << "\n";
    return 0;
}

// One video per sequence, one after the other, sharing the card and the cache; an interrupt keeps the videos
// finished before it.
int run_each_sequence(const CliArgs& a, std::optional<int> width) {
    const InterruptHandlers handlers;
    std::cout << "Scanning " << a.dcim << " \u2026" << std::endl;
    const std::shared_ptr<const Card> card = read_whole_card(a);
    if (!card) return report_interrupted();
    // Numbers given as such come first, then the sequences named by their first photo, in the
    // order typed. A name that begins no sequence throws here, before anything is built.
    std::vector<int> numbers = a.choice.sequences;
    for (const std::string& name : a.choice.sequence_names) numbers.push_back(sequence_number(*card, name));
    // Stored before the loop because the loop fills `numbers`: no --sequence means the whole card,
    // so three sequences give 1, 2, 3. Bursts are not included.
    const bool every = numbers.empty();
    for (std::size_t n = 1; every && n <= card->split->sequences.size(); ++n)
        numbers.push_back(static_cast<int>(n));
    if (numbers.empty())
        throw Error("The card holds no sequence of " + std::to_string(MIN_SEQUENCE_PHOTOS) +
                    " photos or more, only single shots.");
    // Every error of the choice, and every output that cannot be written, before any work.
    PhotoChoice all = a.choice;
    all.sequences = numbers;
    all.sequence_names.clear();
    // Called for its exceptions and not for the photos: a number the card does not hold, or a
    // choice that leaves nothing at all, ends the run here.
    choose_photos(*card, all);
    // A file in the way of the last video is thus reported before the first one is built, not
    // hours into the work.
    for (const int n : numbers) check_sequence_output(sequence_output(a, n));
    int failed = 0;
    for (const int n : numbers) {
        const std::string name = "Sequence " + std::to_string(n) + ": ";
        BuildOptions options = cancellable_build_options(a, width);
        options.output_path = sequence_output(a, n);
        // The options begin with the whole choice of the command line, so it is narrowed to this
        // one sequence; names left in would bring further sequences into the same video.
        options.choice.sequences = {n};
        options.choice.sequence_names.clear();
        // The card was read in the order of this choice and with its cut, which lets each build
        // use it instead of reading the photos' heads again.
        options.card = card;
        try {
            // The joint check above can succeed while one sequence is left empty, for example when
            // --after falls behind its last photo. That is reported and passed over, and does not
            // count as a failure.
            choose_photos(*card, options.choice);
        } catch (const Error&) {
            std::cout << name << "none of its photos is chosen, no video.\n";
            continue;
        }
        BuildResult r;
        try {
            // An exception costs only this video: it is counted, the remaining sequences are still
            // built, and the status at the end is 1.
            r = build_timelapse(options);
        } catch (const std::exception& e) {
            end_progress_line();
            std::cerr << name << e.what() << "\n";
            ++failed;
            continue;
        }
        // Ends the whole run and not just this video; the sequences not yet started are left out.
        if (r.cancelled) return report_interrupted();
        end_progress_line();
        std::cout << name << r.frames_written << " frame(s), skipped " << r.frames_skipped << ", cache "
                  << r.cache_reused << " reused, " << r.cache_created << " created" << stabilization_note(a.effects, r)
                  << " \u2192 " << r.output_path.string()
                  << std::endl;
    }
    return failed == 0 ? 0 : 1;
}

void print_version() {
    std::cout << "timelapse (Framewright) " << VERSION << "\nLicence: " << LICENSE_NAME << " (" << LICENSE << ").\n"
              << "This is free software: you are free to change and redistribute it.\n"
              << "There is NO WARRANTY, to the extent permitted by law.\n";
}

void print_help(const po::options_description& table) {
    // The positional argument is written out by hand because `table` does not hold it.
    std::cout << USAGE << "\n\n" << DESCRIPTION << "\n\npositional arguments:\n  dcim  Path to the DCIM folder.\n"
              << table;
}

}  // namespace

void print_usage(std::ostream& out) { out << USAGE << "\n"; }

HelpDeclaration help_declaration() {
    static CliArgs never_parsed;  // the table binds its values to a record; this one only lends the addresses
    // Both are static because the table points into the record: they are built once, at the first
    // call, and stay valid after the return.
    static const po::options_description table = option_table(never_parsed);
    return {USAGE, DESCRIPTION, table};
}

AnchorRegion _parse_anchor(const std::string& text) {
    std::vector<double> values;
    std::stringstream pieces(text);
    std::string piece;
    bool numeric = true;
    // Stops at the first piece that is no number, since the whole text is refused anyway.
    while (numeric && std::getline(pieces, piece, ',')) {
        const std::string number = trim(piece);
        double value = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // from_chars also reads "inf" and "nan", so isfinite is needed. The end test refuses
        // trailing text such as "10%".
        numeric = !number.empty() && ec == std::errc() && end == number.data() + number.size() && std::isfinite(value);
        // Percent become fractions of the frame: "70,10,12,8" gives 0.7, 0.1, 0.12 and 0.08.
        values.push_back(value / 100.0);
    }
    if (!text.empty() && text.back() == ',') numeric = false;  // getline drops an empty last piece
    // Emptying the list sends a bad number to the same message as a wrong count of numbers.
    if (!numeric) values.clear();
    if (values.size() != 4)
        throw Error("expected X,Y,W,H in percent of the frame, got '" + text + "'");
    const AnchorRegion r{values[0], values[1], values[2], values[3]};
    // A corner at 1 would leave no room for the rectangle, so x and y must stay below it, while a
    // width or height of 1 is the full frame. "70,10,120,8" fails because its width comes to 1.2.
    if (!(r.x >= 0 && r.x < 1 && r.y >= 0 && r.y < 1 && r.w > 0 && r.w <= 1 && r.h > 0 && r.h <= 1))
        throw Error("anchor '" + text + "' is outside the frame (values are percent, 0-100)");
    return r;
}

int run_cli(const std::vector<std::string>& argv) {
    // The flag is global and would otherwise carry over from an earlier call in the same process.
    progress_line_open = false;
    // Declared before the table, which holds pointers into it, so it is also destroyed after it.
    CliArgs args;
    po::options_description table = option_table(args);
    try {
        parse_arguments(argv, table, args);
    } catch (const UsageError& e) {
        std::cerr << USAGE << "\ntimelapse: error: " << e.message << "\n";
        return 2;
    }
    if (args.help) {
        print_help(table);
        return 0;
    }
    if (args.version) {
        print_version();
        return 0;
    }
    try {
        // Converted before the task is chosen, so a --width that is no number ends any of them
        // with status 1, even those that make no video.
        const std::optional<int> width = parse_width(args.width);
        // The order decides when several are given: the darkness report goes before the listing,
        // and the listing before the builds.
        if (args.diagnose_darkness) return run_report(args);
        if (args.list_sequences) return run_list(args);
        return args.each_sequence ? run_each_sequence(args, width) : run_build(args, width);
    } catch (const std::exception& e) {
        // An exception can arrive in the middle of a drawn progress line, and the message should
        // start on a line of its own.
        end_progress_line();
        std::cerr << e.what() << "\n";
        return 1;
    }
}

}  // namespace timelapse
