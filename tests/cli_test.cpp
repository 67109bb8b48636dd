// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <limits>
#include <span>
#include <thread>
#include <tuple>

#include "fixtures.h"
#include "timelapse_app/app.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/options.h"

using namespace timelapse;
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// What one command line left behind. The two streams are kept apart because the tests check not
// only the wording but also which stream it went to.
struct CliRun {
    int status;
    std::string out, err;
};

// Every run of spaces and line breaks as one space, undoing the help's wrapping.
std::string one_line(const std::string& text) {
    // Leading white space is dropped, because a space is added only when the line already holds
    // something; a trailing run still leaves one space. "--fps FPS\n     frames" becomes "--fps
    // FPS frames".
    std::string line;
    for (const char c : text) {
        // The cast keeps isspace defined for bytes above 127, which a plain char may hold as
        // negative values.
        if (!std::isspace(static_cast<unsigned char>(c)))
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    return line;
}

// Runs the command line inside the test process, with both streams captured. GoogleTest allows one
// capture per stream at a time, so calls must not be nested, and both captures have to be fetched
// before the next run. The arguments leave out the program name: the first element is already the
// folder or an option.
CliRun run(const std::vector<std::string>& argv) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_cli(argv);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

TEST(ParseAnchor, AcceptsPercentRectangles) {
    // Percentages come back as fractions of the frame: 70 becomes 0.70.
    const AnchorRegion r = _parse_anchor("70,10,12,8");
    EXPECT_DOUBLE_EQ(r.x, 0.70);
    EXPECT_DOUBLE_EQ(r.y, 0.10);
    EXPECT_DOUBLE_EQ(r.w, 0.12);
    EXPECT_DOUBLE_EQ(r.h, 0.08);
    // Spaces around the numbers are ignored. The region may also reach past the right edge: 95 +
    // 12 is 107 percent and is still accepted, because only its corner has to lie inside the
    // frame.
    EXPECT_DOUBLE_EQ(_parse_anchor(" 95 , 10,12 ,8").x, 0.95);
}

TEST(ParseAnchor, RejectsWithTheUsersMessage) {
    // The first three rows have four readable numbers but an impossible region: a left edge at 100
    // leaves nothing inside the frame, a width of 0 is empty, and -1 starts outside. The others
    // fail on form, including the trailing comma, which counts as a fifth, empty value. The text
    // is quoted back unchanged in both messages.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"100,10,12,8", "anchor '100,10,12,8' is outside the frame (values are percent, 0-100)"},
        {"10,10,0,8", "anchor '10,10,0,8' is outside the frame (values are percent, 0-100)"},
        {"-1,10,5,8", "anchor '-1,10,5,8' is outside the frame (values are percent, 0-100)"},
        {"10,10,12", "expected X,Y,W,H in percent of the frame, got '10,10,12'"},
        {"70,10", "expected X,Y,W,H in percent of the frame, got '70,10'"},
        {"a,b,c,d", "expected X,Y,W,H in percent of the frame, got 'a,b,c,d'"},
        {"1,2,3,4,", "expected X,Y,W,H in percent of the frame, got '1,2,3,4,'"}};
    for (const auto& [text, message] : cases) {
        try {
            _parse_anchor(text);
            // Reached only when nothing was thrown. It records the failure without ending the
            // test, so the remaining rows still run.
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
    // "D" only fills the place of the folder. It need not exist, since these mistakes are found
    // from the arguments alone. Some rows hold one bad value; others hold values that are fine
    // alone but not together, such as 10 bits with the default codec, or --deflicker-exposure
    // without --deflicker.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--fps", "24"}, "the following arguments are required: dcim"},
        {{"D", "--fps", "fast"}, "fps"},
        {{"D", "--codec", "vp9"},
         "argument --codec: invalid choice: 'vp9' (choose from 'h264', 'h265', 'prores_hq', 'prores_4444')"},
        {{"D", "--bit-depth", "12"}, "argument --bit-depth: invalid choice: '12' (choose from '8', '10')"},
        {{"D", "--bit-depth", "10"}, "H.264 is made at 8 bits only; for 10-bit video choose H.265 or ProRes."},
        {{"D", "--bogus"}, "bogus"},
        {{"D", "--stabilize-anchor", "10,10,12"},
         "argument --stabilize-anchor: expected X,Y,W,H in percent of the frame, got '10,10,12'"},
        {{"D", "--stabilize", "--stabilize-mode", "anchor"},
         "--stabilize-mode anchor needs at least one --stabilize-anchor region."},
        {{"D", "--deflicker-exposure"},
         "--deflicker-exposure evens out exposure steps as part of deflicker; add --deflicker."}};
    for (const auto& [argv, message] : cases) {
        const CliRun r = run(argv);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_THAT(r.err, StartsWith("usage: timelapse"));
        // The leading line break checks that the usage text is closed before the error begins on
        // its own line.
        EXPECT_THAT(r.err, HasSubstr("\ntimelapse: error: "));
        EXPECT_THAT(r.err, HasSubstr(message));
    }
}

// Every numeric option: values that can only fail are refused in the usage form before anything is read (the
// folder does not exist, so an accepted value ends with status 1 at the scan); lenient values keep their meaning.
TEST(CommandLine, NumericOptions) {
    // One row: the options put after the folder, the expected exit status, and a piece of text
    // that standard error must contain.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    // The largest int still parses as a number, so it reaches the check of the upper limit.
    // 99999999999 does not fit an int and fails earlier, in parsing, with a different message.
    const std::string max_int = std::to_string(std::numeric_limits<int>::max());
    // Limits are tested from both sides, for instance 1000 and 1001 blend frames. A crossfade also
    // multiplies the frame rate by the in-between frames plus one: 1000 fps with 100 frames gives
    // 101000, above 100000. For 89478484 frames at 24 fps the product is 2147483640, just inside a
    // 32-bit int, and the rate is reported rather than the count. With 1001 frames the rate is
    // only 24048, so the count limit answers. The motionblur row accepts a huge count because
    // these limits belong to the crossfade.
    const std::vector<Case> cases = {
        {{"--fps", "0"}, 2, "argument --fps: must be at least 1 (got 0)"},
        {{"--fps", "-24"}, 2, "argument --fps: must be at least 1 (got -24)"},
        {{"--fps", "100000"}, 1, "Not a folder"},
        {{"--fps", max_int}, 2, "argument --fps: A frame rate of " + max_int + " fps is too high for a video (at most "
                                "100000 fps)."},
        {{"--fps", "99999999999"}, 2, "'--fps' is invalid"},
        {{"--width", "-5"}, 2, "argument --width: must be a positive number of pixels, 0 or 'original' (got -5)"},
        {{"--width", "0"}, 1, "Not a folder"},
        {{"--width", "wide"}, 1, "Invalid --width 'wide'"},
        {{"--quality", "-3"}, 1, "Not a folder"},
        {{"--quality", "99"}, 1, "Not a folder"},
        {{"--start", "-5", "--end", "-1", "--step", "0", "--limit", "0"}, 1, "Not a folder"},
        {{"--deflicker-window", "1"}, 1, "Not a folder"},
        {{"--deflicker-window", "99", "--stabilize-window", "999"}, 1, "Not a folder"},
        {{"--deflicker-window", "0"}, 2, "argument --deflicker-window: must be 1 to 99 (got 0)"},
        {{"--deflicker-window", "-3"}, 2, "argument --deflicker-window: must be 1 to 99 (got -3)"},
        {{"--deflicker-window", "100000000"}, 2, "argument --deflicker-window: must be 1 to 99 (got 100000000)"},
        {{"--stabilize-window", "-1"}, 2, "argument --stabilize-window: must be 1 to 999 (got -1)"},
        {{"--workers", "-2"}, 2, "argument --workers: must be 0 or more (got -2)"},
        {{"--darkness-sample", "-1"}, 2, "argument --darkness-sample: must be 0 or more (got -1)"},
        {{"--darkness-sample", "0", "--dark-threshold", "0"}, 1, "Not a folder"},
        {{"--dark-threshold", "255"}, 1, "Not a folder"},
        {{"--dark-threshold", "-5"}, 2, "argument --dark-threshold: must be 0 to 255 (got -5)"},
        {{"--dark-threshold", "300"}, 2, "argument --dark-threshold: must be 0 to 255 (got 300)"},
        {{"--dark-threshold", "nan"}, 2, "argument --dark-threshold: must be 0 to 255 (got nan)"},
        {{"--sequence", "2147483647"}, 2, "argument --sequence: sequence numbers go up to 1000000 (got 2147483647)"},
        {{"--sequence", "1-1000000"}, 1, "Not a folder"},
        {{"--deflicker-passes", "0"}, 2, "argument --deflicker-passes: must be 1 to 3 (got 0)"},
        {{"--deflicker-passes", "4"}, 2, "argument --deflicker-passes: must be 1 to 3 (got 4)"},
        {{"--deflicker", "--deflicker-passes", "3"}, 1, "Not a folder"},
        {{"--deflicker", "--deflicker-exposure", "--deflicker-passes", "3"}, 1, "Not a folder"},
        {{"--stabilize-max-shift", "0"}, 1, "Not a folder"},
        {{"--stabilize-max-shift", "-1"}, 2, "argument --stabilize-max-shift: must be a percentage of 0 or more (got -1)"},
        {{"--stabilize-max-shift", "nan"}, 2, "argument --stabilize-max-shift"},
        {{"--blend", "--blend-frames", "0"}, 1, "Not a folder"},
        {{"--blend", "--blend-frames", "1000"}, 1, "Not a folder"},
        {{"--blend", "--blend-frames", "1001"}, 2, "argument --blend-frames: A crossfade takes at most 1000 "
                                                   "in-between frames per photo pair (got 1001)."},
        {{"--blend", "--blend-frames", "89478484"}, 2, "argument --blend-frames: A crossfade of 89478484 in-between "
                                                       "frames at 24 fps gives a frame rate too high for a video"},
        {{"--fps", "1000", "--blend", "--blend-frames", "100"}, 2, "(at most 100000 fps)."},
        {{"--blend", "--blend-mode", "motionblur", "--blend-frames", "100000000"}, 1, "Not a folder"},
        {{"--workers", "0"}, 1, "Not a folder"},
        {{"--workers", "40000"}, 1, "Not a folder"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"/no/such/DCIM"};
        // The options follow the folder, so a value such as -5 has to be read as the value of the
        // option before it and not as an option of its own.
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CliRun r = run(argv);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_THAT(r.err, HasSubstr(c.message)) << testing::PrintToString(c.args);
        // Only the usage form promises an empty standard output. The rows with status 1 got past
        // the arguments, so nothing is asserted about what they printed.
        if (c.status == 2) {
            EXPECT_THAT(r.err, StartsWith("usage: timelapse"));
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(CommandLine, HelpListsTheGroupsAndPlaceholders) {
    const CliRun r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    // These texts are looked up in the help as printed, line breaks included, so each of them has
    // to stay unbroken by the wrapping. A longer description or a narrower layout can fail this
    // test without any option having changed.
    for (const char* text : {"Build an MP4 timelapse from a DCIM folder of JPG images.", "--fps FPS", "--cache-dir CACHE_DIR",
                             "--stabilize-anchor X,Y,W,H", "--codec {h264,h265,prores_hq,prores_4444}", "--bit-depth {8,10}",
                             "--deflicker-passes DEFLICKER_PASSES", "--deflicker-exposure", "frame selection", "dark-frame filter",
                             "(default 2000)."})
        EXPECT_THAT(r.out, HasSubstr(text));
}

// Before any check of the other arguments: even without a DCIM folder.
TEST(CommandLine, VersionNamesTheProgramItsVersionAndLicence) {
    // The second list names a folder that does not exist. On its own that would end with status 1,
    // so status 0 shows that the version is answered first.
    for (const std::vector<std::string>& argv : {std::vector<std::string>{"--version"}, {"/no/such/DCIM", "--version"}}) {
        const CliRun r = run(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The line break directly after VERSION makes sure that nothing else follows the version
        // on the first line.
        EXPECT_THAT(r.out, StartsWith(std::string("timelapse (Framewright) ") + VERSION + "\n"));
        EXPECT_THAT(r.out, HasSubstr("GNU General Public License, version 3 or later (GPL-3.0-or-later)"));
    }
}

// Each default the help states is the option's declared one, and the choices are the declared ones.
TEST(CommandLine, HelpStatesTheDeclaredDefaultsAndChoices) {
    // The wrapping has to be undone here, because an option and its default can stand on different
    // lines of the help.
    const std::string help = one_line(run({"--help"}).out);
    // The key includes the placeholder, so that --width WIDTH is not confused with a mere mention
    // of --width in another description. The pair stores an int, so the defaults are compared as
    // whole numbers.
    const std::pair<const char*, int> cases[] = {
        {"--fps FPS", option::FPS.fallback},
        {"--width WIDTH", option::WIDTH},
        {"--quality QUALITY", option::QUALITY.fallback},
        {"--start START", option::FIRST_FRAME.fallback},
        {"--step STEP", option::FRAME_STEP.fallback},
        {"--deflicker-window DEFLICKER_WINDOW", option::DEFLICKER_WINDOW.fallback},
        {"--deflicker-passes DEFLICKER_PASSES", option::DEFLICKER_PASSES.fallback},
        {"--stabilize-window STABILIZE_WINDOW", option::STABILIZE_WINDOW.fallback},
        {"--stabilize-max-shift STABILIZE_MAX_SHIFT", option::STABILIZE_MAX_SHIFT.fallback},
        {"--blend-frames BLEND_FRAMES", option::BLEND_FRAMES.fallback},
        {"--dark-threshold DARK_THRESHOLD", option::DARK_THRESHOLD.fallback},
    };
    for (const auto& [flag, fallback] : cases) {
        // Takes the first place where the flag appears with its placeholder, and below it the
        // first default after that place. This works only while that place is the option's own
        // entry and the entry states a default; otherwise the default of a later option would be
        // read.
        const std::size_t at = help.find(flag);
        ASSERT_NE(at, std::string::npos) << flag;
        const std::size_t stated = help.find("(default ", at);
        ASSERT_NE(stated, std::string::npos) << flag;
        // "(default " is 9 characters long, so the search starts at the number itself. A full stop
        // also ends the number: "(default 2000)." yields "(default 2000", but a default of 2.5
        // would be cut to 2.
        const std::size_t number_end = help.find_first_of(" ).", stated + 9);
        EXPECT_EQ(help.substr(stated, number_end - stated), "(default " + std::to_string(fallback)) << flag;
    }
    using Choices = std::span<const Choice>;
    // A span gives the option tables one common type whatever their lengths, which the list in
    // this loop needs, since its elements must share a type.
    for (const auto& [flag, choices] : {std::pair{"--codec ", Choices(option::CODECS)},
                                        std::pair{"--stabilize-mode ", Choices(option::STABILIZE_MODES)},
                                        std::pair{"--blend-mode ", Choices(option::BLEND_MODES)},
                                        std::pair{"--order ", Choices(option::PHOTO_ORDERS)}}) {
        std::string listed;
        // Rebuilds the list the way the help prints it, with the brace before the first value and
        // commas before the others: "{h264,h265,prores_hq,prores_4444}". The order of the table
        // therefore matters as well as its values.
        for (const Choice& choice : choices) listed += (listed.empty() ? "{" : ",") + std::string(choice.value);
        EXPECT_THAT(help, HasSubstr(flag + listed + "}"));
    }
}

TEST(CommandLine, BadWidthOrFolderEndsWithStatusOne) {
    fixtures::TempDir dir;
    const CliRun width = run({dir.path().string(), "--width", "wide"});
    EXPECT_EQ(width.status, 1);
    EXPECT_THAT(width.err, HasSubstr("wide"));
    // A build opens with its "Scanning" line on standard output, so an empty one shows that the
    // width was refused before that point.
    EXPECT_EQ(width.out, "");
    const CliRun folder = run({(dir / "nope").string()});
    EXPECT_EQ(folder.status, 1);
    // Compared in full: a missing folder is reported as one plain line, without the usage text
    // that status 2 brings.
    EXPECT_EQ(folder.err, "Not a folder: " + (dir / "nope").string() + "\n");
}

// GoogleTest makes a new fixture object for each test, so each starts with its own temporary
// folder and no video or cache from another. The photos lie in DCIM/100MEDIA, which puts the
// default video and cache directly in the temporary folder, beside DCIM.
class CliBuildTest : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    void SetUp() override {
        // The loop number is also the seed of the picture, so the three photos differ in content.
        // The stabilization test below depends on that.
        for (int i = 1; i <= 3; ++i)
            fixtures::write_jpeg(dir / "DCIM/100MEDIA" / ("IMG" + std::to_string(i) + ".JPG"),
                                 fixtures::textured(48, 32, static_cast<unsigned>(i)));
    }
};

TEST_F(CliBuildTest, BuildsBesideTheFolderWithProgressAndSummary) {
    // Covers lenient parsing too: --wid is completed to --width, the last of two --fps values
    // wins, and a start of -3 still takes the photos from the first one on.
    const CliRun r = run({(dir / "DCIM").string(), "--wid", "24", "--fps", "10", "--fps", "12", "--start", "-3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Scanning " + (dir / "DCIM").string() + " \u2026\n"));
    // Three photos are first reduced and then encoded, which makes 6 steps. The bar has 30 cells,
    // so 2 of 6 fills 10. The text stops at "IMG", so the test does not depend on which photo is
    // the second to be reduced.
    EXPECT_THAT(r.out, HasSubstr("\r[##########--------------------] 2/6 reduced IMG"));
    // "encoding IMG3.jpg" has 17 characters; the 11 spaces fill the message up to 28. As the line
    // is redrawn after a carriage return, the padding wipes what a longer message left there.
    EXPECT_THAT(r.out, HasSubstr("\r[##############################] 6/6 encoding IMG3.jpg" + std::string(11, ' ')));
    EXPECT_THAT(r.out, HasSubstr("\nDone. Wrote 3 frame(s), skipped 0.\nCache: 0 reused, 3 created (using "));
    EXPECT_THAT(r.out, HasSubstr(" worker(s)).\nOutput: " + (dir / "timelapse.mp4").string() + "\n"));
    // The cache has one folder per width, here w24, and repeats the layout of DCIM inside it. The
    // reduced copy takes the suffix .jpg even though the photo is named .JPG.
    EXPECT_TRUE(fs::exists(dir / ".timelapse_cache/w24/100MEDIA/IMG1.jpg"));
    const fixtures::VideoInfo video = fixtures::probe_video(dir / "timelapse.mp4");
    EXPECT_DOUBLE_EQ(video.fps, 12);
    EXPECT_EQ(video.width, 24);
}

// A ProRes video goes into a .mov: the default output takes that suffix, and an .mp4 name is a usage error.
TEST_F(CliBuildTest, ProResIsWrittenAsMov) {
    const CliRun built = run({(dir / "DCIM").string(), "--width", "24", "--codec", "prores_hq"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_THAT(built.out, HasSubstr("\nOutput: " + (dir / "timelapse.mov").string() + "\n"));
    EXPECT_EQ(fixtures::probe_video(dir / "timelapse.mov").codec, "prores");
    // The explicit name is not changed silently to fit the codec. The run is refused, and the
    // message offers the same path with the fitting suffix.
    const CliRun refused = run({(dir / "DCIM").string(), "--codec", "prores_4444", "-o", (dir / "x.mp4").string()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, HasSubstr("timelapse: error: The output " + (dir / "x.mp4").string() +
                                       " does not end in .mov, but ProRes 4444 is written as .mov: name it " +
                                       (dir / "x.mov").string() + ".\n"));
    EXPECT_FALSE(fs::exists(dir / "x.mp4"));
}

// Many cache files of photos that are gone are told in the summary, with the option that removes them.
TEST_F(CliBuildTest, TheSummaryTellsOfCacheFilesOfVanishedPhotos) {
    for (int i = 4; i <= 13; ++i)
        fixtures::write_jpeg(dir / "DCIM/100MEDIA" / ("IMG" + std::to_string(i) + ".JPG"), fixtures::textured(48, 32, i));
    // Puts 13 reduced photos into the cache; deleting ten of the photos next leaves ten cached
    // copies without a source. The runs below keep the same width because the cache is divided by
    // width.
    ASSERT_EQ(run({(dir / "DCIM").string(), "--width", "24"}).status, 0);
    for (int i = 4; i <= 13; ++i) fs::remove(dir / "DCIM/100MEDIA" / ("IMG" + std::to_string(i) + ".JPG"));
    // The order of the next three runs matters: this one only reports the leftovers and keeps
    // them, the second removes them, and the third must have nothing left to report.
    const CliRun told = run({(dir / "DCIM").string(), "--width", "24"});
    EXPECT_THAT(told.out, HasSubstr("\nCache: 10 file(s) of photos that no longer exist \u2014 --prune-cache removes them.\n"));
    const CliRun pruned = run({(dir / "DCIM").string(), "--width", "24", "--prune-cache"});
    EXPECT_THAT(pruned.out, HasSubstr("\nCache: removed 10 file(s) of photos that no longer exist.\n"));
    EXPECT_THAT(run({(dir / "DCIM").string(), "--width", "24"}).out, testing::Not(HasSubstr("no longer exist")));
}

TEST_F(CliBuildTest, ProgressMessagesAreCutToTwentyEightCharacters) {
    // This name sorts after IMG1 to IMG3, so its message is the last one drawn and stands directly
    // before "Done.".
    fixtures::write_jpeg(dir / "DCIM/100MEDIA/IMG9_a_rather_long_name_for_a_photo.JPG", fixtures::textured(48, 32, 9));
    const CliRun r = run({(dir / "DCIM").string(), "--no-cache", "-o", (dir / "x.mp4").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without a cache there is no reducing step, so four photos make 4 steps instead of 8.
    // "encoding " is 9 characters and leaves 19 of the 28 for the name, which is cut after
    // "IMG9_a_rather_long_".
    EXPECT_THAT(r.out, HasSubstr("] 4/4 encoding IMG9_a_rather_long_\nDone."));
}

TEST_F(CliBuildTest, EnhancementSummaryLines) {
    const fs::path out = dir / "o.mp4";
    // At the original width no reduced copies are made, hence 0 reused and 0 created. A trail of 0
    // frames and a threshold of 27.5 check that the summary repeats the values as given, without
    // raising the zero or rounding the fraction.
    const CliRun r = run({(dir / "DCIM").string(), "-o", out.string(), "--width", "original", "--blend", "--blend-mode",
                       "motionblur", "--blend-frames", "0", "--skip-dark", "--dark-threshold", "27.5", "--stabilize",
                       "--deflicker"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Cache: 0 reused, 0 created (using 1 worker(s)).\n"));
    EXPECT_THAT(r.out, HasSubstr("\nStabilized: frames cropped "));
    // Matched as one piece, so the order of the summary is checked too: stabilization, blend, dark
    // filter, output.
    EXPECT_THAT(r.out, HasSubstr("% to hide the shift correction.\nBlend: motion-blur trail over 0 frame(s).\n"
                                 "Dark filter: skipped 0 frame(s) below brightness 27.5.\nOutput: " + out.string()));
    // Writes over the video of the first run, which is allowed for an existing .mp4. Three photos
    // make 2 pairs, and the default of 2 in-between frames per pair gives the 4 inserted ones.
    // Each photo now stands for three frames, so 24 fps becomes 72 and the speed stays the same.
    const CliRun crossfade = run({(dir / "DCIM").string(), "-o", out.string(), "--blend"});
    EXPECT_THAT(crossfade.out, HasSubstr("Blend: inserted 4 crossfade frame(s), output at 72 fps (same speed, smoother).\n"));
}

// Three unrelated photos: none is moved, and the summary says why.
TEST_F(CliBuildTest, TheSummaryCountsFramesLeftUnstabilised) {
    const CliRun r = run({(dir / "DCIM").string(), "--width", "original", "--stabilize"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Cropping hides the edges that shifting uncovers. No frame is shifted here, so the crop is
    // 0.0%.
    EXPECT_THAT(r.out, HasSubstr("\nNot stabilized: 2 frame(s) matching none of the frames that belong together "
                                 "(another scene?), left as they were.\nStabilized: frames cropped 0.0% "));
}

TEST_F(CliBuildTest, EmptyValuesAfterTheEqualsSignKeepTheirMeaning) {
    // An empty value counts as the option not being narrowed down: the width stays that of the
    // photos, and the video goes to its usual place beside the folder. The limit of 1 keeps the
    // build down to a single photo.
    const CliRun r = run({(dir / "DCIM").string(), "--width=", "--output=", "--cache-dir=", "--limit", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Cache: 0 reused, 0 created (using 1 worker(s)).\nOutput: " +
                                 (dir / "timelapse.mp4").string()));
    EXPECT_EQ(fixtures::probe_video(dir / "timelapse.mp4").width, 48);
}

TEST_F(CliBuildTest, AShortOptionTakesTheValueAfterItsEqualsSign) {
    // The current folder belongs to the whole process, so it has to be put back before the first
    // ASSERT. A failed ASSERT leaves the test at once, and the tests after it would then run
    // inside a temporary folder that has been deleted.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const CliRun r = run({"DCIM", "-o=clip.mp4", "--width", "24"});
    fs::current_path(previous);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "clip.mp4"));
    // Guards against the other reading of "-o=clip.mp4", in which everything after the letter is
    // the value and the equals sign becomes part of the file name.
    EXPECT_FALSE(fs::exists(dir / "=clip.mp4"));
}

// A failure after the progress line was drawn ends that line first, so the message stands on a line of its own;
// a panorama too wide for H.264 says which limit it hit and what to do, before any work.
TEST_F(CliBuildTest, ErrorsStandOnALineOfTheirOwn) {
    fixtures::TempDir other;
    // The picture is 2 pixels wider than the 16384 that H.264 takes, and only 16 high to keep the
    // file small.
    fixtures::write_jpeg(other / "DCIM/wide.jpg", fixtures::textured(16386, 16));
    const CliRun wide = run({(other / "DCIM").string(), "--width", "original"});
    EXPECT_EQ(wide.status, 1);
    EXPECT_EQ(wide.err, "The video would be 16386 x 16 pixels, but H.264 takes at most 16384 on either side: choose a "
                        "smaller width (at most 16384) or the H.265 codec.\n");
    EXPECT_THAT(wide.out, testing::Not(testing::HasSubstr("wide.jpg"))) << "refused before any photo is read";
    // The error goes to the other stream. On a terminal the two share the screen, so standard
    // output has to end with a line break for the message to start at the left edge.
    EXPECT_THAT(wide.out, testing::EndsWith("\n"));
    EXPECT_FALSE(fs::exists(other / "timelapse.mp4"));

    // A single byte is not a JPEG, but the file names remain. The photos are therefore still found
    // and counted, and fail only when they are loaded, after the progress has begun.
    fixtures::write_bytes(dir / "DCIM/100MEDIA/IMG1.JPG", {'x'});
    fixtures::write_bytes(dir / "DCIM/100MEDIA/IMG2.JPG", {'x'});
    fixtures::write_bytes(dir / "DCIM/100MEDIA/IMG3.JPG", {'x'});
    const CliRun broken = run({(dir / "DCIM").string(), "--width", "24"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_THAT(broken.err, testing::EndsWith("\nNo frames could be written (all images failed to load).\n"));
    EXPECT_THAT(broken.out, testing::EndsWith("\n"));
}

TEST_F(CliBuildTest, AFolderGivenWithATrailingDotWritesBesideIt) {
    // For a path ending in "/.", the standard library gives DCIM itself as the parent. Taking the
    // parent without normalizing the path first would put the video inside the photo folder.
    const CliRun r = run({(dir / "DCIM/.").string(), "--width", "24"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / "timelapse.mp4"));
    EXPECT_TRUE(fs::exists(dir / ".timelapse_cache"));
    EXPECT_FALSE(fs::exists(dir / "DCIM/timelapse.mp4"));
}

TEST_F(CliBuildTest, BuildingTheCurrentFolderTwice) {
    const fs::path previous = fs::current_path();
    // The default output and the cache now belong in DCIM, one level above the current folder,
    // although "." itself names no parent.
    fs::current_path(dir / "DCIM/100MEDIA");
    const CliRun first = run({".", "--width", "24"});
    const CliRun second = run({".", "--width", "24"});
    fs::current_path(previous);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    // The second run still finds exactly three photos, so neither the first video nor the cached
    // copies were taken for photos, and the existing video did not stop it.
    EXPECT_THAT(second.out, HasSubstr("Done. Wrote 3 frame(s), skipped 0.\nCache: 3 reused, 0 created"));
}

// An output that would replace a photo, a folder, a device or a file that is not a video, or that cannot be
// written, is refused in the usage form before the folder is scanned, and whatever is there stays.
TEST_F(CliBuildTest, OutputsThatWouldDestroySomethingAreRefused) {
    const fs::path photo = dir / "DCIM/100MEDIA/IMG3.JPG";
    const Bytes photo_bytes = read_file(photo);
    // A folder with a video's name: the suffix is right, so only a look at what stands there can
    // refuse it.
    fs::create_directories(dir / "film.mp4");
    // Opening a pipe for writing waits until someone reads from it. The check has to recognize it
    // without opening it that way, or this test would hang.
    ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
    fixtures::write_bytes(dir / "notes.txt", {'n', 'o', 't', 'e'});
    // The rows also fix which reason is told when several apply. The photo and notes.txt have the
    // wrong suffix too, but the threatened file is named first; film.mov does not exist, so there
    // the suffix is the reason. /sys takes no ordinary files, even from root. For a folder that is
    // still to be made, the message names the existing folder above it, as with /sys/new.
    // missing/deeper lacks two levels and is refused because of the upper one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {photo.string(), "The output " + photo.string() + " is a photo and would be replaced"},
        {(dir / "film.mp4").string(), "The output " + (dir / "film.mp4").string() + " is a folder"},
        {(dir / "new") .string() + "/", "names a folder"},
        {(dir / "pipe.mp4").string(), "is not a regular file"},
        {(dir / "notes.txt").string(), "is not an .mp4 video and would be replaced"},
        {"/sys/timelapse.mp4", "Cannot write the video into the folder /sys: "},
        {"/sys/new/timelapse.mp4", "Cannot write the video into the folder /sys: "},
        {(dir / "missing/deeper/timelapse.mp4").string(),
         "The output's folder " + (dir / "missing/deeper").string() + " cannot be made: " + (dir / "missing").string() +
             " does not exist."},
        {(dir / "film.mov").string(), "The output " + (dir / "film.mov").string() +
                                          " does not end in .mp4, but H.264 is written as .mp4: name it " +
                                          (dir / "film.mp4").string() + "."},
        {(dir / "film").string(), "does not end in .mp4"},
    };
    for (const auto& [output, message] : cases) {
        const CliRun r = run({(dir / "DCIM").string(), "--width", "24", "-o", output});
        EXPECT_EQ(r.status, 2) << output;
        EXPECT_EQ(r.out, "") << output;
        EXPECT_THAT(r.err, StartsWith("usage: timelapse")) << output;
        EXPECT_THAT(r.err, HasSubstr("\ntimelapse: error: ")) << output;
        EXPECT_THAT(r.err, HasSubstr(message)) << output;
        // Exactly two line breaks: one line of usage and one line of error, whatever the message.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
    // Checked once after the whole list, so damage done by an earlier row shows here too. The last
    // three checks make sure that a refused run does not leave behind a folder it had started to
    // prepare.
    EXPECT_EQ(read_file(photo), photo_bytes);
    EXPECT_TRUE(fs::is_directory(dir / "film.mp4"));
    EXPECT_TRUE(fs::is_fifo(dir / "pipe.mp4"));
    EXPECT_EQ(fs::file_size(dir / "notes.txt"), 4u);
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_FALSE(fs::exists(dir / ".timelapse_cache"));
}

TEST_F(CliBuildTest, DarknessReportPrintsInsteadOfBuilding) {
    // Measuring is the only work here, so three photos make 3 steps and the first fills 10 of the
    // 30 cells. Adding --skip-dark does not turn the report into a build.
    const CliRun r = run({(dir / "DCIM").string(), "--diagnose-darkness", "--skip-dark"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("\r[##########--------------------] 1/3 measuring\u2026"));
    EXPECT_THAT(r.out, HasSubstr("\nAnalyzed 3 frame(s).\n"));
    EXPECT_FALSE(fs::exists(dir / "timelapse.mp4"));
}

// ---- Sequences on a card -------------------------------------------------------------------------------------------

// Three shoots an hour and more apart, and a single shot after them.
class CliCardTest : public ::testing::Test {
protected:
    // Must stay above dcim: members are initialized in the order they are declared, and dcim is
    // built from this one.
    fixtures::TempDir dir;
    fs::path dcim = dir / "DCIM";
    void SetUp() override {
        // The photos are numbered on through the whole card, in 100CANON: 1 to 12, 13 to 22, 23 to
        // 33, and the single shot is 34. The names, counts and times expected below follow from
        // these figures, so a change here has to be carried through the tests of this class.
        fixtures::write_card(dcim, {{.photos = 12, .interval = 5, .scene = 1},
                                    {.photos = 10, .interval = 20, .scene = 2, .gap_before = fixtures::HOUR},
                                    {.photos = 11, .interval = 8, .scene = 3, .gap_before = 3 * fixtures::HOUR},
                                    fixtures::stray(fixtures::HOUR)});
    }
};

TEST_F(CliCardTest, ListSequencesPrintsOneLineEachAndBuildsNothing) {
    // The frame rate matters even though nothing is built: 12 photos at 10 fps are the 1.2 s of
    // video in the first line. Twelve photos 5 s apart span 55 s, from 22:13:20 to 22:14:15.
    const CliRun r = run({dcim.string(), "--list-sequences", "--fps", "10"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines alone: the reading's progress is drawn on a terminal only, and never on standard output.
    EXPECT_THAT(r.out, testing::StartsWith("Sequence 1: 12 photos, 100CANON/IMG_0001.JPG \u2013 100CANON/IMG_0012.JPG, 2023-11-14 "
                                           "22:13:20 \u2013 22:14:15, every 5 s, no pause, 1.2 s of video at 10 fps\n"));
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, HasSubstr("\nSequence 2: 10 photos, 100CANON/IMG_0013.JPG \u2013 100CANON/IMG_0022.JPG, "));
    EXPECT_THAT(r.out, HasSubstr("\nSequence 3: 11 photos, "));
    EXPECT_THAT(r.out, testing::EndsWith("\nSingle shots: 1 (100CANON/IMG_0034.JPG)\n"));
    EXPECT_FALSE(fs::exists(dir / "timelapse.mp4"));
    EXPECT_FALSE(fs::exists(dir / ".timelapse_cache"));
}

// Sequences, names and times choose the photos; the range then applies inside them.
TEST_F(CliCardTest, ChoosingOptionsBuildTheChosenPhotos) {
    // The counts follow from shoots of 12, 10 and 11 photos: "1,3" gives 23, "2-3" gives 21. Step
    // 2 leaves 6 of the 11 photos and the limit cuts them to 4. Photos 5 to 14 are 10, since both
    // ends count and the range may cross from one sequence into the next. Names work without
    // suffix and in lower case. A sequence can be named by its first photo, so IMG_0013.JPG means
    // the second. From 22:14:00 on, that moment included, the first shoot has photos 9 to 12, and
    // the next begins after 23:14.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"--sequence", "2"}, 10},
        {{"--sequence", "1,3"}, 23},
        {{"--sequence", "2-3"}, 21},
        {{"--sequence", "3", "--step", "2", "--limit", "4"}, 4},
        {{"--from", "IMG_0005.JPG", "--to", "100CANON/IMG_0014.JPG"}, 10},
        // As a shell completes a path: taken inside the DCIM folder.
        {{"--from", (dcim / "100CANON/IMG_0005.JPG").string(), "--to", (dcim / "100CANON/../100CANON/IMG_0014.JPG").string()}, 10},
        {{"--from", "IMG_0005", "--to", "100CANON/img_0014"}, 10},
        {{"--sequence", "IMG_0013.JPG"}, 10},
        {{"--sequence", "1,IMG_0023"}, 23},
        {{"--after", "2023-11-14T22:14:00", "--before", "2023-11-14 23:14"}, 4},
        {{"--order", "time", "--sequence", "1"}, 12},
    };
    for (const auto& [args, frames] : cases) {
        // The rows share one output name, so each run after the first also replaces the video of
        // the row before it.
        std::vector<std::string> argv = {dcim.string(), "--width", "24", "-o", (dir / "v.mp4").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const CliRun r = run(argv);
        ASSERT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
        EXPECT_THAT(r.out, HasSubstr("\nDone. Wrote " + std::to_string(frames) + " frame(s), skipped 0.\n"))
            << testing::PrintToString(args);
    }
}

TEST_F(CliCardTest, ChoosingErrorsSayWhatWasWrongBeforeAnyWork) {
    // Status 2 marks what can be judged from the arguments alone; status 1 needs the card to be
    // read first, such as how many sequences it holds. One bad number refuses the whole choice: in
    // "2,5" the existing sequence 2 is not built either. IMG_0014.JPG is on the card but is the
    // second photo of its sequence, so it cannot name one.
    const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases = {
        {{"--sequence", "4"}, 1, "There is no sequence 4: the card holds 3 sequences.\n"},
        {{"--each-sequence", "--sequence", "2,5"}, 1, "There is no sequence 5: the card holds 3 sequences.\n"},
        {{"--from", "IMG_0999.JPG"}, 1, "The first photo IMG_0999.JPG is not on the card.\n"},
        {{"--after", "2030-01-01 00:00"}, 1, "The choice of sequences, names and times leaves no photo.\n"},
        {{"--sequence", "2-1"}, 2, "argument --sequence: expected N, N-M or N,M of sequence numbers from 1 (got '2-1')"},
        {{"--sequence", "0"}, 2, "argument --sequence: expected N, N-M or N,M"},
        {{"--sequence", "IMG_0014.JPG"}, 1, "The photo IMG_0014.JPG begins no sequence: --list-sequences names each by its first photo.\n"},
        {{"--after", "noon"}, 2,
         "argument --after: The time 'noon' is not a date and time like 2026-05-02 14:30 or 2026-05-02T14:30:15."},
        {{"--order", "random"}, 2, "argument --order: invalid choice: 'random' (choose from 'name', 'time')"},
        {{"--each-sequence", "--list-sequences"}, 2, "give one of them"},
        {{"--each-sequence", "-o", (dcim / "100CANON/IMG_0001.JPG").string()}, 2, "does not end in .mp4"},
    };
    for (const auto& [args, status, message] : cases) {
        std::vector<std::string> argv = {dcim.string(), "--width", "24"};
        argv.insert(argv.end(), args.begin(), args.end());
        const CliRun r = run(argv);
        EXPECT_EQ(r.status, status) << message;
        EXPECT_THAT(r.err, HasSubstr(message));
        // "reduc" is the start of the message shown while photos are made smaller, so its absence
        // means that this work had not begun.
        EXPECT_THAT(r.out, testing::Not(HasSubstr("reduc"))) << message;
    }
    EXPECT_FALSE(fs::exists(dir / ".timelapse_cache"));
    EXPECT_FALSE(fs::exists(dir / "timelapse.mp4"));
}

// One video per sequence beside the output, one summary line each; a second run reuses the cache.
TEST_F(CliCardTest, EachSequenceBuildsOneVideoPerSequence) {
    // The output name serves as a pattern here: weekend.mp4 becomes weekend-1.mp4, weekend-2.mp4
    // and so on, and no file gets the plain name.
    const CliRun r = run({dcim.string(), "--each-sequence", "--width", "24", "-o", (dir / "weekend.mp4").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const int sizes[] = {12, 10, 11};
    for (int n = 1; n <= 3; ++n) {
        const fs::path video = dir / ("weekend-" + std::to_string(n) + ".mp4");
        EXPECT_THAT(r.out, HasSubstr("\nSequence " + std::to_string(n) + ": " + std::to_string(sizes[n - 1]) +
                                     " frame(s), skipped 0, cache 0 reused, " + std::to_string(sizes[n - 1]) +
                                     " created \u2192 " + video.string() + "\n"));
        EXPECT_EQ(fixtures::probe_video(video).frames, sizes[n - 1]);
    }
    EXPECT_FALSE(fs::exists(dir / "weekend.mp4"));
    // A video it would name is never replaced: refused before any work, the video as it was.
    const std::uintmax_t size = fs::file_size(dir / "weekend-2.mp4");
    // The number in the file name is the sequence's number on the card, not its place in the
    // choice. Choosing only sequence 2 therefore still leads to weekend-2.mp4 and meets the file
    // from the first run.
    const CliRun refused = run({dcim.string(), "--each-sequence", "--sequence", "2", "--width", "24", "-o",
                                (dir / "weekend.mp4").string()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_THAT(refused.err, HasSubstr("--each-sequence would replace " + (dir / "weekend-2.mp4").string() +
                                       ", a file it did not name; move it away or choose another -o.\n"));
    EXPECT_EQ(fs::file_size(dir / "weekend-2.mp4"), size);
    // A new name avoids the clash, while the same folder and width let the cache serve all 10
    // photos.
    const CliRun again = run({dcim.string(), "--each-sequence", "--sequence", "2", "--width", "24", "-o",
                              (dir / "again.mp4").string(), "--stabilize"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.out, HasSubstr("\nSequence 2: 10 frame(s), skipped 0, cache 10 reused, 0 created, cropped "));
    // Frames 24 pixels wide cannot tell a match from chance: the line says they were left as they were.
    EXPECT_THAT(again.out, HasSubstr("% by stabilization, 9 frame(s) not stabilized \u2192 " +
                                     (dir / "again-2.mp4").string() + "\n"));
    EXPECT_THAT(again.out, testing::Not(HasSubstr("Sequence 1:")));
}

// A sequence that fails does not stop the others, and the status tells of it. Its photos keep their heads (and so
// their times) but lose their picture data.
TEST_F(CliCardTest, EachSequenceGoesOnAfterAFailureAndSaysSo) {
    // These are the ten photos of the second shoot. The numbers have two digits throughout, so
    // "IMG_00" in front gives the four-digit names.
    for (int n = 13; n <= 22; ++n) {
        const fs::path photo = dcim / "100CANON" / ("IMG_00" + std::to_string(n) + ".JPG");
        Bytes bytes = read_file(photo);
        const Bytes scan_start = {0xFF, 0xDA};
        // FF DA marks the start of the picture data in a JPEG. Cutting from there on keeps the
        // header with the time, so the card still divides into the same three sequences and only
        // the decoding fails.
        bytes.erase(std::search(bytes.begin(), bytes.end(), scan_start.begin(), scan_start.end()), bytes.end());
        fixtures::write_bytes(photo, bytes);
    }
    const CliRun r = run({dcim.string(), "--each-sequence", "--width", "24"});
    // One failed sequence is enough for status 1, although the other two videos were finished.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("\nSequence 2: No frames could be written (all images failed to load).\n"));
    EXPECT_EQ(fixtures::probe_video(dir / "timelapse-1.mp4").frames, 12);
    EXPECT_FALSE(fs::exists(dir / "timelapse-2.mp4"));
    // The third video keeps its number; the gap left by the failed one is not closed.
    EXPECT_EQ(fixtures::probe_video(dir / "timelapse-3.mp4").frames, 11);
}

TEST(Program, WithoutArgumentsItOpensTheWindowAndWithThemRunsTheCommandLine) {
    // Counts the calls instead of opening a real window. The count must be 1 after the run without
    // arguments and still 1 after --help.
    int windows = 0;
    const auto open_window = [&] { ++windows; };
    EXPECT_EQ(app_main({}, open_window), 0);
    EXPECT_EQ(windows, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(app_main({"--help"}, open_window), 0);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), StartsWith("usage: timelapse"));
    EXPECT_EQ(windows, 1);
}

// Gives an empty string when the file cannot be opened. The waiting loops below depend on this, as
// they may look before the started program has created its output file.
std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The program, started on `argv` with its output in files of `dir`; returns its process id.
pid_t start_program(const std::vector<std::string>& argv, const fixtures::TempDir& dir) {
    // A separate process is needed because the tests send it real signals and read its exit
    // status; run() would put the test program itself at risk.
    const pid_t pid = fork();
    if (pid == 0) {
        // Opened in the child, so the streams of the test process stay as they are. The parent
        // follows the progress by reading the file while it grows.
        const int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // execv takes pointers to non-const characters but does not change the text, hence the
        // casts. The first entry is the program's own name, by convention.
        std::vector<char*> args = {const_cast<char*>(TIMELAPSE_BINARY)};
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the list by this null pointer. It returns only on failure; _exit
        // then ends the child without running the exit handlers copied from the test process.
        args.push_back(nullptr);
        ::execv(TIMELAPSE_BINARY, args.data());
        ::_exit(127);
    }
    // Only the parent gets here. The caller has to collect the child with waitpid, or it stays
    // behind as a zombie.
    return pid;
}

// Ctrl-C, kill, a closed terminal (SIGHUP) or a closed pipe (SIGPIPE) while encoding: the build stops, its
// temporary video goes, the previous video stays, and the status is 130; a second signal ends the program at once
// with the same status, and the temporary video goes too.
TEST(Program, InterruptedBuildLeavesNoDebrisAndKeepsTheVideo) {
    // Lists with one signal test the orderly stop; those with two test the immediate end, also
    // when the second signal differs from the first.
    const std::vector<std::vector<int>> cases = {{SIGINT}, {SIGTERM, SIGTERM}, {SIGHUP}, {SIGPIPE}, {SIGHUP, SIGINT}};
    for (const std::vector<int>& signals : cases) {
        fixtures::TempDir dir;
        // Encoded once and written twenty times, since the content of the photos does not matter
        // here.
        const Bytes photo = fixtures::jpeg_bytes(fixtures::textured(320, 240));
        for (int i = 1; i <= 20; ++i) fixtures::write_bytes(dir / "DCIM" / ("P" + std::to_string(i) + ".jpg"), photo);
        fixtures::write_bytes(dir / "timelapse.mp4", {'o', 'l', 'd'});
        // Twenty photos have 19 pairs, so 500 in-between frames each give 9520 frames. That makes
        // the encoding long enough for the signal to arrive in the middle of it.
        const pid_t pid = start_program({(dir / "DCIM").string(), "--blend", "--blend-frames", "500"}, dir);
        // Waits until the progress shows that encoding has begun, up to 6000 times 5 ms, or about
        // 30 seconds. After that it goes on regardless, so a program that hangs at the start
        // cannot hold this loop forever.
        for (int tries = 0; tries < 6000 && file_text(dir / "stdout").find("encoding") == std::string::npos; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (const int signal : signals) ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A process killed by the signal itself has no exit status. This tells the program's own
        // exit with 130 apart from the system's default action.
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 130);
        // With two signals the program may end before or after the message is written, so its text
        // is checked only for a single one.
        if (signals.size() == 1) {
            EXPECT_EQ(file_text(dir / "stderr"), "Interrupted.\n");
        }
        // The old content can survive only if the new video is written under another name and
        // takes this one when complete.
        EXPECT_EQ(file_text(dir / "timelapse.mp4"), "old");
        for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    }
}

// Ctrl-C while the second sequence's video is encoded: the first video stays, the second leaves nothing behind.
TEST(Program, AnInterruptKeepsTheSequencesFinishedBeforeIt) {
    fixtures::TempDir dir;
    // The first shoot is short so that it finishes quickly. The second makes 60 + 59 * 200 = 11860
    // frames, which leaves time to interrupt it.
    fixtures::write_card(dir / "DCIM", {{.photos = 10, .interval = 5, .scene = 1},
                                        {.photos = 60, .interval = 5, .scene = 2, .gap_before = fixtures::HOUR}});
    const pid_t pid = start_program({(dir / "DCIM").string(), "--each-sequence", "--blend", "--blend-frames", "200"}, dir);
    // Looks for "encoding" only after the summary line of the first sequence, because the first
    // sequence's own progress contains the same word. Without that, the signal could arrive during
    // the first video.
    const auto second_encoding = [&] {
        const std::string out = file_text(dir / "stdout");
        const std::size_t first_done = out.find("Sequence 1: ");
        return first_done != std::string::npos && out.find("encoding", first_done) != std::string::npos;
    };
    for (int tries = 0; tries < 6000 && !second_encoding(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(file_text(dir / "stderr"), "Interrupted.\n");
    // Ten photos and 200 in-between frames for each of the 9 pairs make 1810 frames: the first
    // video is complete, not cut off by the interrupt.
    EXPECT_EQ(fixtures::probe_video(dir / "timelapse-1.mp4").frames, 10 + 9 * 200);
    EXPECT_FALSE(fs::exists(dir / "timelapse-2.mp4"));
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
