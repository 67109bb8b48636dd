// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "fixtures.h"
#include "stepped_card.h"
#include "timelapse_app/encoder.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/resample.h"

using namespace timelapse;
namespace fs = std::filesystem;
using testing::HasSubstr;
using fixtures::HOUR;

namespace {

// One progress call as the builder made it. The vector keeps the calls in the order they arrived,
// so tests can check a stage by index: with 5 photos and two stages, entries 0 to 4 belong to the
// first stage and 5 to 9 to the second.
struct Report {
    long long current, total;
    std::string message;
};

// Gives each test its own temporary folder with a card folder and an output path in it. The usual
// order is to write photos, take options(), change single fields and call build(). A test that
// moves dcim or output has to do so before it calls photos() or options(), because both read these
// members at the time of the call.
class BuildTest : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    fs::path dcim = dir / "DCIM";
    fs::path output = dir / "out/timelapse.mp4";
    std::vector<Report> reports;

    // Numbers the photos from 1 and uses the number as the seed of the texture, so the photos of
    // one call differ in content. Calling it again with the same folder writes the same names
    // anew, which some tests use to change the size or to bring back deleted photos. The folder is
    // joined to dcim, so "../CARD2/100MEDIA" lands in a card beside it.
    void photos(int count, const std::string& folder = "100MEDIA", int w = 64, int h = 48) {
        for (int i = 1; i <= count; ++i)
            fixtures::write_jpeg(dcim / folder / ("DSCF" + std::to_string(i) + ".JPG"),
                                 fixtures::textured(w, h, static_cast<unsigned>(i)));
    }

    // Copies dcim and output as they are now; later changes to the members need a new call. Width
    // 32 turns the default 64 x 48 photos into 32 x 24 frames. The progress callback holds a
    // pointer to the fixture, so the options must not outlive the test.
    BuildOptions options() {
        return BuildOptions{.dcim_dir = dcim,
                            .output_path = output,
                            .width = 32,
                            .progress = [this](long long c, long long t, const std::string& m) {
                                reports.push_back({c, t, m});
                            }};
    }

    // Runs one build with stderr captured into errors. GoogleTest allows one stderr capture at a
    // time, so a build started from inside a progress callback has to call build_timelapse
    // directly and not go through here.
    BuildResult build(const BuildOptions& o) {
        testing::internal::CaptureStderr();
        try {
            BuildResult r = build_timelapse(o);
            errors = testing::internal::GetCapturedStderr();
            return r;
        } catch (...) {
            // The capture has to end on the failure path too, otherwise the next CaptureStderr
            // would abort the test program. It also lets a test look at what a failed build
            // printed.
            errors = testing::internal::GetCapturedStderr();
            throw;
        }
    }

    // Goes through build(), so after a refused build both the exception's message and the stderr
    // lines in errors can be checked.
    std::string build_error(const BuildOptions& o) {
        return fixtures::error_message([&] { build(o); });
    }

    // Looks at the direct entries of the folder and not below it, and returns the names in
    // directory order, which is unspecified; sort them before comparing more than one. The folder
    // has to exist, since directory_iterator throws otherwise.
    std::vector<std::string> leftovers(const fs::path& folder) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder))
            if (e.path().extension() == ".tmp") out.push_back(e.path().filename().string());
        return out;
    }

    // The stderr text of the latest build() call alone. Each call replaces it, so check it before
    // building again.
    std::string errors;
};

TEST_F(BuildTest, WritesOneFramePerPhotoThroughTheCacheAndReusesItNextTime) {
    photos(5);
    // The first build has to create every cache file: five photos give five reduce steps and five
    // encode steps, hence the ten reports expected below.
    const BuildResult first = build(options());
    EXPECT_EQ(first.frames_written, 5);
    EXPECT_EQ(first.cache_created, 5);
    EXPECT_EQ(first.output_fps, 24);
    EXPECT_EQ(first.workers, processor_count());
    const fixtures::VideoInfo video = fixtures::probe_video(output);
    EXPECT_EQ(video.frames, 5);
    EXPECT_EQ(video.width, 32);
    EXPECT_EQ(video.height, 24);
    EXPECT_EQ(video.codec, "h264");
    EXPECT_DOUBLE_EQ(video.fps, 24);
    EXPECT_TRUE(fs::exists(dir / "out/.timelapse_cache/w32/100MEDIA/DSCF1.jpg"));

    // Reduce messages name the photo, encode messages the cache file; one count over both stages.
    ASSERT_EQ(reports.size(), 10u);
    // The pattern accepts the five photos in any order, as reducing may finish them in any order.
    // The encode messages do have a fixed order, so the sixth report must be DSCF1.
    for (int k = 0; k < 5; ++k) EXPECT_THAT(reports[k].message, testing::MatchesRegex("reduced DSCF[1-5]\\.JPG"));
    EXPECT_EQ(reports[5].message, "encoding DSCF1.jpg");
    for (std::size_t k = 0; k < reports.size(); ++k) {
        EXPECT_EQ(reports[k].current, static_cast<long long>(k) + 1);
        EXPECT_EQ(reports[k].total, 10);
    }

    // Cleared so that index 0 is the first report of the second build; otherwise it would still
    // show the "reduced" message of the first.
    reports.clear();
    const BuildResult second = build(options());
    EXPECT_EQ(second.cache_reused, 5);
    EXPECT_EQ(second.cache_created, 0);
    EXPECT_THAT(reports[0].message, testing::StartsWith("cached "));
    EXPECT_TRUE(leftovers(dir / "out").empty());
}

TEST_F(BuildTest, BrokenPhotosAreSkippedOnceWithOneLineEach) {
    photos(3);
    fixtures::write_bytes(dcim / "100MEDIA/DSCF2.JPG", {'t', 'e', 'x', 't'});
    // A file with a JPG suffix and a leading "._" is still taken as a photo, so the card has four:
    // DSCF1 and DSCF3 decode, DSCF2 and this one do not. That gives the two frames and two skips
    // below.
    fixtures::write_bytes(dcim / "100MEDIA/._DSCF3.JPG", {0, 5, 22});
    for (bool cache : {true, false}) {
        BuildOptions o = options();
        o.use_cache = cache;
        const BuildResult r = build(o);
        EXPECT_EQ(r.frames_written, 2) << cache;
        EXPECT_EQ(r.frames_skipped, 2) << cache;
        EXPECT_THAT(errors, HasSubstr("  ! skipping DSCF2.JPG: "));
        EXPECT_THAT(errors, HasSubstr("  ! skipping ._DSCF3.JPG: "));
        // Two line ends for two bad photos: with the cache on, a photo that failed in the reduce
        // stage must not be reported a second time when its turn to be encoded comes.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
        ASSERT_EQ(r.skipped_photos.size(), 2u) << cache;
        EXPECT_THAT(r.skipped_photos, testing::Contains(testing::StartsWith("DSCF2.JPG: ")));
        EXPECT_EQ(fixtures::probe_video(output).frames, 2);
    }
}

TEST_F(BuildTest, FullSizeBuildUsesNoCacheAndNormalisesTheFrameShape) {
    // The first photo sets the size of the video, with each side cut to an even number: 33 x 25
    // becomes 32 x 24. The other two have other stored sizes and still each give a frame of that
    // size.
    fixtures::write_jpeg(dcim / "a1.jpg", fixtures::textured(33, 25));
    fixtures::write_jpeg(dcim / "a2.jpg", fixtures::textured(25, 33), 92, 1);
    fixtures::write_jpeg(dcim / "a3.jpg", fixtures::textured(40, 30));
    BuildOptions o = options();
    // No width means full size: nothing is reduced, so there is no cache folder and no reduce
    // stage. The progress total is then 3, one encode step for each photo, and not 6.
    o.width = std::nullopt;
    const BuildResult r = build(o);
    EXPECT_EQ(r.workers, 1);
    EXPECT_EQ(r.cache_created + r.cache_reused, 0);
    EXPECT_FALSE(fs::exists(dir / "out/.timelapse_cache"));
    const fixtures::VideoInfo video = fixtures::probe_video(output);
    EXPECT_EQ(video.frames, 3);
    EXPECT_EQ(video.width, 32);
    EXPECT_EQ(video.height, 24);
    EXPECT_EQ(reports.back().total, 3);
}

TEST_F(BuildTest, DarkStageCountsAgainstItsOwnTotalBeforeTheBuildsCount) {
    // Odd numbers get level 10 and even ones 150, so N1 and N3 are dropped as dark while N2 and N4
    // stay.
    for (int i = 1; i <= 4; ++i)
        fixtures::write_jpeg(dcim / ("N" + std::to_string(i) + ".jpg"), fixtures::solid(64, 48, i % 2 ? 10 : 150));
    BuildOptions o = options();
    o.skip_dark = true;
    const BuildResult r = build(o);
    EXPECT_EQ(r.dark_removed, 2);
    EXPECT_EQ(r.frames_written, 2);
    // Four brightness checks come first, then two reduce and two encode steps for the photos that
    // are left. Both totals happen to be 4: four photos checked, then two photos times two stages.
    ASSERT_EQ(reports.size(), 4u + 2 + 2);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(reports[k].total, 4);
        EXPECT_THAT(reports[k].message, testing::MatchesRegex("checking brightness N[1-4]\\.jpg"));
    }
    // The count starts again at 1 here: the brightness check is not part of the build's own count.
    EXPECT_EQ(reports[4].current, 1);
    EXPECT_EQ(reports[4].total, 4);
    EXPECT_EQ(reports.back().current, 4);

    // A threshold of 200 lies above both levels, 10 and 150, so no photo is left and the build has
    // to fail with a message of its own.
    o.dark_threshold = 200;
    EXPECT_EQ(build_error(o), "Every photo was filtered out as too dark. Lower the darkness threshold.");
}

// A card whose exposure was raised in steps: with exposure steps the video follows the scene with no swell at a
// step, the exposures read from the photos (the frames come from the cache, which carries no EXIF); without, the
// plain deflicker's gains as before.
TEST_F(BuildTest, DeflickerEvensOutExposureStepsFromThePhotos) {
    const day_to_night::Frames f = stepped_card::frames();
    const std::vector<fs::path> card = fixtures::write_stepped_card(dcim / "100MEDIA", f.means, f.exposure);
    // The paths at which the build will put the reduced photos: the folder is named after the
    // width, w40, the card's sub-folder is kept and the suffix becomes .jpg. They have to follow
    // the cache's naming, as the figures are taken from these files as well as from the video.
    std::vector<fs::path> cached;
    for (const fs::path& photo : card)
        cached.push_back(dir / "out/.timelapse_cache/w40/100MEDIA" / photo.filename().replace_extension(".jpg"));
    // The callback builds the same card once for each set of effects it is given. The output path
    // stays the same, so the figures must be read from the video before the next call replaces it.
    stepped_card::expect_steps_evened_out([&](const EffectSettings& effects) {
        BuildOptions o = options();
        o.width = 40;
        o.video.quality = 10;
        o.effects = effects;
        EXPECT_EQ(build(o).frames_written, 220);
        return stepped_card::video_figures(f, output, cached, card, effects);
    });
}

TEST_F(BuildTest, EffectsRunInTheirOrderAndReportTheirStages) {
    photos(4);
    BuildOptions o = options();
    o.effects.deflicker = true;
    o.effects.stabilize = true;
    o.effects.blend = true;
    o.effects.blend_frames = 2;
    const BuildResult r = build(o);
    // Four photos have three gaps, and each gap gets two in-betweens: 4 + 3 * 2 = 10 frames. The
    // frame rate rises by the same factor, 24 * (2 + 1) = 72, so the film keeps its pace.
    EXPECT_EQ(r.frames_written, 4 + 3 * 2);
    EXPECT_EQ(r.blend_frames_added, 6);
    EXPECT_EQ(r.output_fps, 72);
    EXPECT_EQ(fixtures::probe_video(output).frames, 10);
    std::vector<std::string> stages;
    for (const Report& report : reports) {
        // Four photos times four stages (reduce, brightness, motion, encode) make 16. The six
        // in-betweens are not counted as steps.
        EXPECT_EQ(report.total, 16);
        const std::string stage = report.message.substr(0, report.message.find(' '));
        // Keeps the first word of a message when it differs from the one before, so the brightness
        // and the motion analysis, which both start with "analyzing", merge into one entry. A
        // stage that came back later would show up as an extra entry.
        if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"reduced", "analyzing", "encoding"}));
    EXPECT_EQ(reports.back().current, 16);
}

// Every progress message of a build falls in the span of the stage named for it, the stages in the order the
// build names them (the window weighs its time left by these names).
TEST_F(BuildTest, ProgressFollowsTheNamedStages) {
    photos(3);
    struct Case {
        bool use_cache, deflicker, stabilize;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {true, false, false, {"reducing", "encoding"}},
        {true, true, true, {"reducing", "analyzing brightness", "analyzing motion", "encoding"}},
        {false, true, false, {"analyzing brightness", "encoding"}},
        {false, false, true, {"analyzing motion", "encoding"}},
    };
    for (const Case& c : cases) {
        BuildOptions o = options();
        o.use_cache = c.use_cache;
        o.effects.deflicker = c.deflicker;
        o.effects.stabilize = c.stabilize;
        // The plan comes from the options alone, before the build runs, and is then held against
        // what the build reports.
        const StagePlans stages = build_stages(o, reduces_into_cache(o));
        std::vector<std::string> names;
        for (const StagePlan& stage : stages) names.push_back(stage.name);
        EXPECT_EQ(names, c.names);
        reports.clear();
        build(o);
        for (const Report& report : reports) {
            EXPECT_EQ(report.total, 3 * static_cast<long long>(stages.size()));
            // With three photos a stage spans three counts: 1 to 3 give index 0, 4 to 6 give index
            // 1. Taking 1 off first keeps count 3 in the first stage.
            const std::string& stage = stages[static_cast<std::size_t>((report.current - 1) / 3)].name;
            // The reduce stage is named "reducing" while its messages begin with "reduced" or
            // "cached", so the prefix test used for the other stages cannot match it.
            const bool reduced = report.message.starts_with("reduced ") || report.message.starts_with("cached ");
            EXPECT_TRUE(report.message.starts_with(stage) || (stage == "reducing" && reduced)) << report.message;
        }
    }
}

TEST(BuildStages, ReduceIntoTheCacheOnlyAtASetWidthWithTheCacheOn) {
    struct Case {
        std::optional<int> width;
        bool use_cache, reduces;
    };
    // A width of 0 counts as full size, just like no width at all. Neither goes through the cache,
    // even with the cache switched on.
    for (const Case& c : {Case{1920, true, true}, Case{1920, false, false}, Case{0, true, false},
                          Case{std::nullopt, true, false}}) {
        const BuildOptions o{.width = c.width, .use_cache = c.use_cache};
        EXPECT_EQ(reduces_into_cache(o), c.reduces);
        EXPECT_EQ(build_stages(o, reduces_into_cache(o)).front().name, c.reduces ? "reducing" : "encoding");
    }
    // A list of anchors that is present but empty already selects the anchor stage here. The plan
    // does not check that there is a region to match; a build in anchor mode refuses that case
    // itself.
    const BuildOptions anchored{.effects = {.stabilize = true, .stabilize_anchors = std::vector<AnchorRegion>{}}};
    EXPECT_EQ(build_stages(anchored, false).front().name, "matching anchors");
    // Full-size photos are decoded on at most four threads; reduced ones on every processor.
    const BuildOptions full_size{.width = std::nullopt, .workers = 3};
    EXPECT_LE(stage_threads(build_stages(full_size, false), Stage::encoding), 4);
    // The workers setting governs the reduce stage. Encoding from reduced photos does not follow
    // it: with 3 workers on an 8-processor machine it is 3 threads for reducing and 8 for
    // encoding, and at least 2 on a single processor.
    EXPECT_EQ(stage_threads(build_stages(BuildOptions{.workers = 3}, true), Stage::reducing), 3);
    EXPECT_EQ(stage_threads(build_stages(BuildOptions{.workers = 3}, true), Stage::encoding),
              std::max(2, processor_count()));
}

// The window measures motion for its preview before it builds: the build must not depend on what that left in
// the heap. Freed and fresh memory are filled with other bytes for the second build.
TEST_F(BuildTest, TheSameSettingsWriteTheSameBytesWhateverTheProcessDidBefore) {
    photos(12, "100MEDIA", 320, 240);
    BuildOptions o = options();
    o.width = 320;
    o.effects.deflicker = true;
    o.effects.stabilize = true;
    // Changes only the output path in the shared options, builds, and returns the whole file as
    // bytes, so the two videos differ in nothing but their name and what the process did in
    // between.
    const auto video_bytes = [&](const fs::path& path) {
        o.output_path = path;
        build(o);
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string first = video_bytes(dir / "first.mp4");
    // Motion is measured on unrelated photos of another size between the two builds, so that the
    // heap holds freed blocks with foreign contents when the second build starts.
    Sources others;
    for (int i = 0; i < 4; ++i)
        others.emplace_back(fixtures::write_jpeg(dir / ("other/" + std::to_string(i) + ".jpg"),
                                                 fixtures::textured(200, 300, static_cast<unsigned>(i + 20))));
    EXPECT_TRUE(compute_stabilization(others));
    // With glibc this fills freed blocks with 0xA5 and newly allocated ones with its complement,
    // 0x5A. A value read before it was set would then change the second video. The setting holds
    // for the whole process, so it is put back to 0 afterwards.
    mallopt(M_PERTURB, 0xA5);
    const std::string second = video_bytes(dir / "second.mp4");
    mallopt(M_PERTURB, 0);
    // Two empty strings would be equal and prove nothing. The comparison below is a plain truth
    // check, so a mismatch does not print two whole videos.
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == second);
}

TEST_F(BuildTest, StabilisingOneDecodableFrameGoesOnWithout) {
    photos(1);
    // The second photo cannot be decoded, so one frame is left and there is no motion to measure.
    // The build has to go on with a crop of 0 and not fail.
    fixtures::write_bytes(dcim / "100MEDIA/DSCF2.JPG", {'x'});
    BuildOptions o = options();
    o.effects.stabilize = true;
    const BuildResult r = build(o);
    EXPECT_EQ(r.frames_written, 1);
    EXPECT_EQ(r.stab_crop_percent, 0.0);

    // Anchor mode without any region is an error in the settings, unlike a lack of frames, and so
    // it stops the build.
    o.effects.stabilize_mode = "anchor";
    EXPECT_EQ(build_error(o), "Anchor stabilization needs at least one anchor region.");
}

TEST_F(BuildTest, H265InCapitalsIsTaggedHvc1) {
    photos(2, "100MEDIA", 64, 64);
    BuildOptions o = options();
    // The codec name is accepted in any case. The hvc1 tag checked below is what Apple players
    // expect of HEVC in an MP4 file.
    o.video.codec = "H265";
    build(o);
    const fixtures::VideoInfo video = fixtures::probe_video(output);
    EXPECT_EQ(video.codec, "hevc");
    EXPECT_EQ(video.tag, "hvc1");
}

TEST_F(BuildTest, ColoursSurviveTheEncoder) {
    fixtures::write_jpeg(dcim / "red.jpg", fixtures::solid(64, 48, 200, 40, 60));
    BuildOptions o = options();
    o.video.quality = 10;
    build(o);
    const Image frame = fixtures::video_frame(output, 0);
    // The pixel in column 16 of row 12, the middle of the 32 x 24 frame, at three bytes a pixel.
    // The tolerance of 6 leaves room for the losses of the JPEG, the cache file and the video, but
    // not for swapped channels or a wrong colour range.
    const std::uint8_t* p = frame.row(12) + 3 * 16;
    EXPECT_NEAR(p[0], 200, 6);
    EXPECT_NEAR(p[1], 40, 6);
    EXPECT_NEAR(p[2], 60, 6);
}

TEST_F(BuildTest, PathsWithBlanksAndNonAsciiLetters) {
    dcim = dir / "Caf\xc3\xa9 card" / "DCIM";
    // The literal is split after \xad because a hex escape takes in every hex digit that follows,
    // and the "d" and "e" of "deo" are hex digits.
    output = dir / "v\xc3\xad" "deo out" / "my film.mp4";
    photos(2);
    EXPECT_EQ(build(options()).frames_written, 2);
    EXPECT_EQ(fixtures::probe_video(output).frames, 2);
}

TEST_F(BuildTest, PhotosSharingACacheNameKeepTheirOwnPictures) {
    // Both photos would be cached as A.jpg. If they shared one file, the two frames would show the
    // same picture; with levels 20 and 230 they must differ by more than 150.
    fixtures::write_jpeg(dcim / "A.JPG", fixtures::solid(64, 48, 20));
    fixtures::write_jpeg(dcim / "A.jpeg", fixtures::solid(64, 48, 230));
    EXPECT_EQ(build(options()).cache_created, 2);
    const double first = fixtures::mean_sample(fixtures::video_frame(output, 0));
    const double second = fixtures::mean_sample(fixtures::video_frame(output, 1));
    EXPECT_GT(std::abs(first - second), 150);
}

TEST_F(BuildTest, TwoCardsBuiltIntoOneFolderEachShowTheirOwnPhotos) {
    // The cards have the same folder and file names and the same photo size; only the grey level,
    // 30 or 220, tells which card a frame came from.
    const std::vector<std::pair<std::string, std::uint8_t>> cards = {{"cardA", 30}, {"cardB", 220}};
    for (const auto& [card, level] : cards)
        for (int i = 1; i <= 2; ++i)
            fixtures::write_jpeg(dir / card / "DCIM/100MEDIA" / ("DSCF000" + std::to_string(i) + ".JPG"),
                                 fixtures::solid(64, 48, level));
    // The second card's photos are older than the first card's cache files.
    for (int i = 1; i <= 2; ++i) {
        const fs::path photo = dir / "cardB/DCIM/100MEDIA" / ("DSCF000" + std::to_string(i) + ".JPG");
        // One year older than before. A cache that only asked whether its file is newer than the
        // photo would take card A's frames for card B's.
        fs::last_write_time(photo, fs::last_write_time(photo) - std::chrono::hours(24 * 365));
    }
    for (const auto& [card, level] : cards) {
        dcim = dir / card / "DCIM";
        const BuildResult r = build(options());
        // The second card finds files under its own photos' names in the cache and must not take
        // them for its own.
        EXPECT_EQ(r.cache_reused, 0) << card;
        EXPECT_EQ(r.cache_created, 2) << card;
        for (int frame = 0; frame < 2; ++frame)
            EXPECT_NEAR(fixtures::mean_sample(fixtures::video_frame(output, frame)), level, 4) << card;
    }
}

// A 256 x 192 crop of one scene moved by (dx, dy): a camera that shook. Large enough for its neighbours to match
// with confidence, far beyond unrelated frames.
Image shifted_scene(int dx, int dy) {
    const Image scene = fixtures::textured(384, 288, 5);
    Image crop(256, 192);
    // Copies one row of the crop from the shifted place in the scene, three bytes a pixel. The
    // scene is 128 pixels wider and 96 higher than the crop, so dx must stay within 0 to 128 and
    // dy within 0 to 96; the largest shift used in these tests is 64 by 48.
    for (int y = 0; y < 192; ++y) std::copy_n(scene.row(y + dy) + 3 * dx, 256 * 3, crop.row(y));
    return crop;
}

// Card B is built into the same cache while card A's build is between its reduce stage and its measuring and
// encoding: A must measure and show its own photos, and so must B.
TEST_F(BuildTest, TwoCardsBuiltAtOnceIntoOneCacheEachShowTheirOwnPhotos) {
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "DSCF000" + std::to_string(i) + ".JPG";
        // Card A's photos move by 16 and 12 pixels from one to the next, while card B's are plain
        // grey of level 235. A build that took B's frames would thus find no movement and show too
        // bright a picture.
        fixtures::write_jpeg(dir / "cardA/DCIM/100MEDIA" / name, shifted_scene(16 * i, 12 * i));
        fixtures::write_jpeg(dir / "cardB/DCIM/100MEDIA" / name, fixtures::solid(64, 48, 235));
    }
    BuildOptions b = options();
    b.dcim_dir = dir / "cardB/DCIM";
    b.output_path = dir / "out/b.mp4";
    b.progress = nullptr;
    b.width = 256;
    BuildOptions a = options();
    a.width = 256;
    a.dcim_dir = dir / "cardA/DCIM";
    a.output_path = dir / "out/a.mp4";
    a.effects.stabilize = true;
    bool overtaken = false;
    // Count 4 with a "reduced" message is the last step of A's reduce stage. Card B is built to
    // its end inside this call, while A waits, so A's measuring and encoding start with B's files
    // already written. It calls build_timelapse directly, as stderr is being captured for A.
    a.progress = [&](long long current, long long, const std::string& message) {
        if (overtaken || current != 4 || !message.starts_with("reduced")) return;
        overtaken = true;
        EXPECT_EQ(build_timelapse(b).frames_written, 4);
    };
    const BuildResult built = build(a);
    // Without this check the test would pass even if the callback had never met its condition and
    // card B had not been built in between.
    ASSERT_TRUE(overtaken);
    EXPECT_GT(built.stab_crop_percent, 5.0) << "measured on card A's shaken photos";
    for (int frame = 0; frame < 4; ++frame) {
        EXPECT_LT(fixtures::mean_sample(fixtures::video_frame(a.output_path, frame)), 200) << frame;
        EXPECT_NEAR(fixtures::mean_sample(fixtures::video_frame(b.output_path, frame)), 235, 4) << frame;
    }
    EXPECT_EQ(build(b).cache_reused, 4) << "each card keeps its own cache files";
    EXPECT_EQ(build(a).cache_reused, 4);
}

// A photo that reads is never lost to its cache: a cache folder that cannot be made, or a full disk.
TEST_F(BuildTest, ACacheThatCannotBeWrittenLosesNoFrame) {
    photos(3);
    // A plain file stands where a parent folder of the cache would have to be, so creating the
    // folder fails with ENOTDIR whatever the user's rights are.
    fixtures::write_bytes(dir / "file", {1});
    BuildOptions o = options();
    o.cache_dir = dir / "file/cache";
    BuildResult r = build(o);
    EXPECT_EQ(r.frames_written, 3);
    EXPECT_EQ(r.frames_skipped, 0);
    EXPECT_EQ(r.cache_unwritten, 3);
    EXPECT_THAT(r.cache_warning.value_or(""), HasSubstr((dir / "file/cache").string()));
    EXPECT_THAT(errors, HasSubstr(std::strerror(ENOTDIR)));
    // Three cache files could not be written but one line is printed: the cause is told once for
    // the build, and the number is in cache_unwritten.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;

    // Files of 4 KB at most until the video starts: every cache file fails as on a full disk.
    photos(3, "100MEDIA", 640, 480);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. While it
    // is ignored, the write fails with EFBIG, which the cache can treat like any other write
    // error.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = previous;
    // Only the soft limit is lowered, so the process may raise it again up to the unchanged hard
    // limit without special rights.
    tiny.rlim_cur = 4096;
    o = options();
    o.width = 320;
    o.progress = [&](long long, long long, const std::string& message) {
        // The video itself is larger than 4096 bytes, so the limit has to be lifted at the first
        // encode message. By then the reduce stage is over and its writes have failed.
        if (message.starts_with("encoding")) setrlimit(RLIMIT_FSIZE, &previous);
    };
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    r = build(o);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r.frames_written, 3);
    EXPECT_EQ(r.cache_unwritten, 3);
    EXPECT_EQ(r.cache_created, 0);
    EXPECT_THAT(errors, HasSubstr(std::strerror(EFBIG)));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(fixtures::probe_video(output).frames, 3);
}

// The frame header of a JPEG turned into one of a process no decoder supports: the end stays intact.
void damage_frame_header(const fs::path& jpeg) {
    Bytes bytes = read_file(jpeg);
    const std::array<std::uint8_t, 2> marker = {0xFF, 0xC0};
    // Finds the first baseline frame marker, FF C0, and below changes only its second byte. The
    // file keeps its length and its end marker, so a check for a cut file does not notice the
    // damage; decoding does. If there is no marker, the assertion leaves this helper but not the
    // test that called it.
    const auto sof = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    ASSERT_NE(sof, bytes.end());
    sof[1] = 0xC7;
    // The time is read before the rewrite and put back after it, so the file looks unchanged to a
    // check of its date.
    const auto time = fs::last_write_time(jpeg);
    fixtures::write_bytes(jpeg, bytes);
    fs::last_write_time(jpeg, time);
}

// Photos in a folder where the cache would write (its root, or a width folder below it) are refused before any
// work: reducing them would put 32-pixel frames where the photos were.
TEST_F(BuildTest, ACacheFolderHoldingThePhotosIsRefusedAndThePhotosStay) {
    // At width 32 and with cache folder n, the frames would go to n/w32. The first case has the
    // photos exactly there, the second in the cache's root.
    for (const fs::path& photo_folder : {dir / "n/w32", dir / "n"}) {
        std::vector<Bytes> before;
        for (int i = 1; i <= 3; ++i)
            before.push_back(read_file(fixtures::write_jpeg(photo_folder / ("IMG_000" + std::to_string(i) + ".jpg"),
                                                            fixtures::textured(64, 48, static_cast<unsigned>(i)))));
        BuildOptions o = options();
        o.dcim_dir = photo_folder;
        o.cache_dir = dir / "n";
        EXPECT_THAT(build_error(o), HasSubstr("holds photos of this build")) << photo_folder;
        // Compared byte by byte with what was read before the build, so a photo replaced by a
        // valid but smaller JPEG is noticed too.
        for (int i = 1; i <= 3; ++i)
            EXPECT_EQ(read_file(photo_folder / ("IMG_000" + std::to_string(i) + ".jpg")), before[i - 1]);
        EXPECT_FALSE(fs::exists(output));
        fs::remove_all(dir / "n");
    }
}

// The output (or the cache) in a new sub-folder of a flat photo folder: the folder a build makes never hides the
// loose photos from the next build, and a build that writes no video makes no folder.
TEST_F(BuildTest, AnOutputFolderInsideAFlatPhotoFolderNeverChangesWhatIsScanned) {
    for (int i = 1; i <= 3; ++i) fixtures::write_jpeg(dcim / ("P" + std::to_string(i) + ".JPG"), fixtures::textured(64, 48, i));
    BuildOptions o = options();
    o.output_path = dcim / "videos/x.mp4";
    // The card has three photos, so starting at 9 selects none and the build fails. It must not
    // have made the videos folder by then.
    o.frames.start = 9;
    EXPECT_THAT(build_error(o), HasSubstr("matches no images"));
    EXPECT_FALSE(fs::exists(dcim / "videos")) << "made before the video";
    o.frames.start = 1;
    // The first round uses the default cache folder beside the output, the second a folder named
    // cache among the photos. Both put JPEG files below the folder that is scanned, yet each run
    // has to find exactly the three photos.
    for (const std::optional<fs::path>& cache : {std::optional<fs::path>(), std::optional(dcim / "cache")}) {
        o.cache_dir = cache;
        for (int run = 0; run < 2; ++run) {
            const BuildResult r = build(o);
            EXPECT_EQ(r.frames_written, 3) << run;
            // The second round begins with a new, empty cache folder, so its first run reuses
            // nothing again.
            EXPECT_EQ(r.cache_reused, run == 0 ? 0 : 3) << run;
        }
    }
}

// The size limit of H.264 is known from the first photo: refused before any photo is reduced.
TEST_F(BuildTest, AVideoTooWideForH264IsRefusedBeforeAnyWork) {
    fixtures::write_jpeg(dcim / "wide.jpg", fixtures::solid(16400, 16, 90), 50);
    BuildOptions o = options();
    // Just two pixels over the limit of 16384 and still below the photo's own width of 16400.
    o.width = 16386;
    EXPECT_THAT(build_error(o), HasSubstr("H.264 takes at most 16384"));
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(reports.empty()) << reports.front().message;
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// A second build of the same video while the first runs is refused; the first one's video stays whole.
TEST_F(BuildTest, ASecondBuildOfTheSameVideoIsRefusedWhileTheFirstRuns) {
    photos(3);
    BuildOptions o = options();
    std::string second;
    o.progress = [&](long long, long long, const std::string& message) {
        // Tries the second build once, at the first encode message: after that, second holds the
        // error text and the condition returns early.
        if (!second.empty() || !message.starts_with("encoding")) return;
        BuildOptions other = options();
        // The same file under another spelling, with ".." in the path. The lock has to recognise
        // it as the same video, so comparing the paths as typed is not enough.
        other.output_path = dir / "out/../out/timelapse.mp4";
        second = fixtures::error_message([&] { build_timelapse(other); });
    };
    const BuildResult r = build(o);
    EXPECT_THAT(second, HasSubstr("Another build is writing"));
    EXPECT_EQ(r.frames_written, 3);
    EXPECT_EQ(fixtures::probe_video(output).frames, 3);
    // Builds once more after the first has finished; a lock still held would refuse this one as
    // well.
    EXPECT_EQ(build(options()).frames_written, 3) << "the lock ends with the build";
}

// The lock file goes with its build, whether the build succeeds or fails: none pile up in the temporary folder.
TEST_F(BuildTest, TheLockFileIsRemovedWhenTheBuildEnds) {
    photos(2);
    const fs::path temp = dir / "tmp";
    fs::create_directories(temp);
    const char* set = std::getenv("TMPDIR");
    // The value is copied because a later setenv may make the pointer from getenv invalid.
    const std::string before = set ? set : "";
    ::setenv("TMPDIR", temp.c_str(), 1);
    const BuildResult r = build(options());
    BuildOptions failing = options();
    failing.frames.start = 9;
    const std::string error = build_error(failing);
    // A variable that was not set is removed again and not set to an empty string, which programs
    // may treat differently. It is restored before the checks, so the rest of the test program
    // sees its old value.
    if (set) ::setenv("TMPDIR", before.c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_EQ(r.frames_written, 2);
    EXPECT_THAT(error, HasSubstr("matches no images"));
    EXPECT_TRUE(fs::is_empty(temp));
}

// A named pipe at a cache file's name is passed over, not waited on for a writer.
TEST_F(BuildTest, ANamedPipeInTheCacheIsNotOpenedForReading) {
    photos(2);
    ASSERT_EQ(build(options()).cache_created, 2);
    const fs::path cached = dir / "out/.timelapse_cache/w32/100MEDIA/DSCF1.jpg";
    fs::remove(cached);
    // Opening a pipe for reading blocks until someone opens it for writing, so a build that opened
    // it as a cache file would hang. It takes the frame from the photo instead and leaves the pipe
    // where it is, even with pruning on.
    ASSERT_EQ(::mkfifo(cached.c_str(), 0600), 0);
    BuildOptions o = options();
    o.prune_cache = true;
    const BuildResult r = build(o);
    EXPECT_EQ(r.frames_written, 2);
    EXPECT_TRUE(fs::is_fifo(cached));
}

// A renamed card reuses every cache file and leaves none behind; files of photos that are gone are counted, and
// removed on request, while files the cache did not write stay.
TEST_F(BuildTest, ARenamedCardKeepsItsCacheAndFilesOfVanishedPhotosCanBePruned) {
    photos(4);
    ASSERT_EQ(build(options()).cache_created, 4);
    const fs::path cache = dir / "out/.timelapse_cache/w32/100MEDIA";
    const auto count_files = [&] {
        return std::ranges::count_if(fs::directory_iterator(cache), [](const auto& e) { return e.path().extension() == ".jpg"; });
    };
    // Only the card's folder changes its name; the photos and their sub-folder stay as they are.
    // The cache must therefore not tie its files to the card's full path.
    fs::rename(dcim, dir / "CARD1");
    dcim = dir / "CARD1";
    BuildResult r = build(options());
    EXPECT_EQ(r.cache_reused, 4);
    EXPECT_EQ(r.cache_created, 0);
    EXPECT_EQ(r.cache_orphans, 0);
    EXPECT_EQ(count_files(), 4);

    fs::remove(dcim / "100MEDIA/DSCF4.JPG");
    fixtures::write_jpeg(cache / "mine.jpg", fixtures::solid(8, 8, 1));
    BuildOptions o = options();
    // With DSCF4 deleted, three photos are left and DSCF1 is not selected. Its cache file is
    // unused in this build but still belongs to a photo on the card, so the orphan count is 1 and
    // not 2.
    o.frames.start = 2;
    r = build(o);
    EXPECT_EQ(r.cache_orphans, 1) << "DSCF4 is gone; DSCF1 is only not selected";
    EXPECT_EQ(r.cache_pruned, 0);
    // The same build with pruning on. The file counted before is now removed, so it appears in
    // cache_pruned and no longer in cache_orphans.
    o.prune_cache = true;
    r = build(o);
    EXPECT_EQ(r.cache_pruned, 1);
    EXPECT_EQ(r.cache_orphans, 0);
    EXPECT_FALSE(fs::exists(cache / "DSCF4.jpg"));
    EXPECT_TRUE(fs::exists(cache / "DSCF1.jpg"));
    EXPECT_TRUE(fs::exists(cache / "mine.jpg")) << "not written by the cache";
}

// The cache writes only into folders of its own: a width folder that links to a card, or that holds another card's
// photos, is refused (the frames are read from the photos) and nothing is written into it.
TEST_F(BuildTest, TheCacheNeverWritesIntoAPhotoFolder) {
    photos(3);
    const fs::path card = dir / "CARD2";
    for (int i = 1; i <= 2; ++i) fixtures::write_jpeg(card / "100MEDIA" / ("IMG_" + std::to_string(i) + ".JPG"), fixtures::textured(64, 48));
    // Collects every path below a folder, relative to it, so that a card and its copy or link can
    // be compared as sets and any added file or folder shows up.
    const auto names = [](const fs::path& folder) {
        std::set<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(e.path().lexically_relative(folder).string());
        return out;
    };
    const std::set<std::string> before = names(card);
    BuildOptions o = options();
    o.cache_dir = dir / "cache";
    for (const bool link : {true, false}) {
        // remove_all deletes a symbolic link and not what it points to, so clearing the cache
        // after the first round leaves the linked card as it was.
        fs::remove_all(dir / "cache");
        fs::create_directories(dir / "cache");
        if (link) fs::create_directory_symlink(card, dir / "cache/w32");
        else fs::copy(card, dir / "cache/w32", fs::copy_options::recursive);
        // Builds twice, as the first run must not leave anything that would make the second accept
        // the folder as the cache's own.
        for (int run = 0; run < 2; ++run) {
            const BuildResult r = build(o);
            EXPECT_EQ(r.frames_written, 3) << link;
            EXPECT_EQ(r.cache_unwritten, 3) << link;
            EXPECT_THAT(errors, HasSubstr("frames are read from the photos")) << link;
            EXPECT_EQ(names(card), before) << link;
            EXPECT_EQ(names(dir / "cache/w32"), before) << link;
        }
    }
}

// Pruning lists only the cache's own width folders and removes only files of photos of this card that are gone:
// marked copies the user keeps elsewhere below the cache folder, and the frames of a card that moved, stay.
TEST_F(BuildTest, PruningRemovesOnlyTheCachesFilesOfThisCardsVanishedPhotos) {
    photos(3);
    // The second card has the same sub-folder and the same first two file names as the first, and
    // both use one cache folder, so a file name alone does not tell whose frame it is.
    photos(2, "../CARD2/100MEDIA");
    BuildOptions o = options();
    o.cache_dir = dir / "Pictures";
    BuildOptions other = o;
    other.dcim_dir = dir / "CARD2";
    other.output_path = dir / "out/other.mp4";
    ASSERT_EQ(build(o).cache_created, 3);
    ASSERT_EQ(build(other).cache_created, 2);
    // The other card's photos are now missing from the place they were cached from. That must not
    // make its frames orphans of this card: the counts below are one file pruned and none left
    // over.
    fs::rename(dir / "CARD2", dir / "MOVED");
    fs::create_directories(dir / "Pictures/keep");
    // An exact copy of a cache file, in a folder that is not one of the width folders. Its photo
    // is deleted next, so only the place of the copy keeps it from being pruned.
    fs::copy_file(dir / "Pictures/w32/100MEDIA/DSCF1.jpg", dir / "Pictures/keep/DSCF1.jpg");
    fs::remove(dcim / "100MEDIA/DSCF1.JPG");
    o.prune_cache = true;
    const BuildResult r = build(o);
    EXPECT_EQ(r.cache_pruned, 1);
    EXPECT_EQ(r.cache_orphans, 0);
    EXPECT_FALSE(fs::exists(dir / "Pictures/w32/100MEDIA/DSCF1.jpg"));
    EXPECT_TRUE(fs::exists(dir / "Pictures/keep/DSCF1.jpg"));
    EXPECT_TRUE(fs::exists(dir / "Pictures/w32/100MEDIA/DSCF2.jpg"));
}

TEST_F(BuildTest, ADamagedCacheFileIsReducedAgainAndSkipLinesNameThePhoto) {
    photos(3);
    build(options());
    const fs::path cached = dir / "out/.timelapse_cache/w32/100MEDIA/DSCF2.jpg";
    const auto time = fs::last_write_time(cached);
    const Bytes whole = read_file(cached);
    fixtures::write_bytes(cached, Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)));
    // The old time is put back, so the date does not give the shortened file away; the cache has
    // to notice the cut itself and reduce that one photo again.
    fs::last_write_time(cached, time);
    BuildResult r = build(options());
    EXPECT_EQ(r.frames_written, 3) << "cut short";
    EXPECT_EQ(r.cache_created, 1);
    EXPECT_EQ(errors, "");

    damage_frame_header(cached);
    r = build(options());
    EXPECT_EQ(r.frames_written, 3) << "damaged inside";
    EXPECT_EQ(errors, "");
    // Shows that the damaged file was replaced and not merely passed over for this one build.
    EXPECT_NO_THROW(decode_rgb(read_file(cached))) << "written again";

    // Damaged after the reduce stage, with the photo gone bad meanwhile: the skip line names the photo.
    BuildOptions o = options();
    o.progress = [&](long long current, long long, const std::string&) {
        // Count 3 ends the reduce stage of three photos. Now both the cache file and the photo are
        // damaged, so encoding can get the frame from neither, and the photo becomes a skip.
        if (current != 3) return;
        damage_frame_header(cached);
        fixtures::write_bytes(dcim / "100MEDIA/DSCF2.JPG", {'x'});
    };
    r = build(o);
    EXPECT_EQ(r.frames_written, 2);
    EXPECT_EQ(r.frames_skipped, 1);
    // The message has to name DSCF2.JPG, the photo, and not DSCF2.jpg, the cache file that failed
    // first.
    EXPECT_THAT(errors, testing::StartsWith("  ! skipping DSCF2.JPG: "));
}

// Names up to the file system's 255 bytes: the cache's file and temporary names fit, and stay the same.
TEST_F(BuildTest, LongPhotoNamesAreCachedUnderNamesThatFit) {
    // With its suffix the longest name has 251 + 4 = 255 bytes. The twins have 254 and 255 and
    // would both become the same .jpg name, so one of them needs another name that still fits.
    const std::string longest(251, 'p'), twin(250, 't');
    for (const std::string& name : {std::string(243, 'a') + ".JPG", longest + ".JPG", twin + ".JPG", twin + ".jpeg"})
        fixtures::write_jpeg(dcim / name, fixtures::textured(64, 48));
    BuildResult r = build(options());
    EXPECT_EQ(r.frames_written, 4) << errors;
    EXPECT_EQ(r.cache_created, 4);
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(fs::exists(dir / "out/.timelapse_cache/w32" / (longest + ".jpg"))) << "a name that fits is kept";
    // The second build must work out the same names again, or it would not find the files of the
    // first.
    r = build(options());
    EXPECT_EQ(r.cache_reused, 4);
    for (const auto& entry : fs::directory_iterator(dir / "out/.timelapse_cache/w32"))
        EXPECT_LE(entry.path().filename().string().size(), 255u);
}

TEST_F(BuildTest, TheCacheServesTheFolderHoweverItIsTyped) {
    photos(2);
    ASSERT_EQ(build(options()).cache_created, 2);
    // The folder has to exist, as the system resolves ".." through it.
    fs::create_directories(dir / "elsewhere");
    for (const fs::path& typed : {dir / "DCIM/.", dir / "elsewhere/../DCIM/", dir / "elsewhere/../DCIM/100MEDIA/.."}) {
        BuildOptions o = options();
        o.dcim_dir = typed;
        const BuildResult r = build(o);
        EXPECT_EQ(r.cache_reused, 2) << typed;
        EXPECT_EQ(r.cache_created, 0) << typed;
    }
}

TEST_F(BuildTest, SuffixTwinsKeepTheirCacheFilesWhateverTheSelection) {
    fixtures::write_jpeg(dcim / "A.JPG", fixtures::solid(64, 48, 20));
    fixtures::write_jpeg(dcim / "A.jpeg", fixtures::solid(64, 48, 230));  // sorts first
    BuildOptions only_jpg = options();
    // A.jpeg sorts before A.JPG, so starting at 2 selects A.JPG alone. Its twin is then not part
    // of the build, yet A.JPG must keep the cache file it has when both are selected.
    only_jpg.frames.start = 2;
    // Switches between both selections twice. If a cache name depended on which photos are
    // selected, one of the later builds would show level 230 where 20 belongs, or the other way
    // round.
    for (const BuildOptions& o : {options(), only_jpg, options(), only_jpg}) {
        const BuildResult r = build(o);
        const std::vector<int> levels = o.frames.start == 2 ? std::vector<int>{20} : std::vector<int>{230, 20};
        ASSERT_EQ(r.frames_written, static_cast<long long>(levels.size()));
        for (std::size_t i = 0; i < levels.size(); ++i)
            EXPECT_NEAR(fixtures::mean_sample(fixtures::video_frame(output, static_cast<long long>(i))), levels[i], 4)
                << "start " << o.frames.start << ", frame " << i;
    }
    EXPECT_EQ(build(options()).cache_reused, 2);
}

TEST_F(BuildTest, CancelDuringTheReduceStageWritesNoVideo) {
    photos(6);
    BuildOptions o = options();
    int calls = 0;
    // Answers no twice and yes from the third call on, which falls in the reduce stage of six
    // photos, before there is anything to encode.
    o.cancel_check = [&] { return ++calls > 2; };
    const BuildResult r = build(o);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.frames_written, 0);
    EXPECT_FALSE(fs::exists(output));
}

// Cancelled while encoding: a shorter playable video where there was none; an existing video is never replaced.
TEST_F(BuildTest, CancelDuringEncoding) {
    photos(6);
    struct Case {
        bool discard;
        bool existing;
        bool keeps_partial;
    };
    // A partial video is kept in one case only: nothing was there before and discarding was not
    // asked for. With an old video in place the result is the same for both values of discard.
    for (const Case c : {Case{false, false, true}, Case{false, true, false}, Case{true, false, false},
                         Case{true, true, false}}) {
        fs::remove(output);
        if (c.existing) fixtures::write_bytes(output, {'o', 'l', 'd'});
        BuildOptions o = options();
        bool stop = false;
        // Stops at the message for the third encoded frame. That frame counts as written, so three
        // of six are expected. The flag stays set, as later messages must not take the cancel
        // back.
        o.progress = [&](long long, long long, const std::string& m) { stop = stop || m == "encoding DSCF3.jpg"; };
        o.cancel_check = [&] { return stop; };
        o.discard_cancelled_video = c.discard;
        const BuildResult r = build(o);
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(r.frames_written, 3);
        if (c.keeps_partial)
            EXPECT_EQ(fixtures::probe_video(output).frames, 3);
        else if (c.existing)
            EXPECT_EQ(fs::file_size(output), 3u) << "discard " << c.discard;
        else
            EXPECT_FALSE(fs::exists(output));
        EXPECT_TRUE(leftovers(dir / "out").empty());
    }
}

// Frames handed to the encoder as they are reduced: the first build encodes the reductions themselves (the video
// of a build without the cache), a rebuild the cache files (the video of the staged build), byte for byte; the
// reduce stage's steps in photo order, then the encode stage's, on one count.
TEST_F(BuildTest, EncodingWhileReducingWritesTheReductionsThenTheCacheFiles) {
    for (int i = 1; i <= 6; ++i)
        fixtures::write_jpeg(dcim / "100MEDIA" / ("DSCF" + std::to_string(i) + ".JPG"), shifted_scene(8 * i, 6 * i));
    BuildOptions o = options();
    o.width = 96;
    o.use_cache = false;
    build(o);
    const Bytes uncached_video = read_file(output);
    o.use_cache = true;
    const BuildResult staged = build(o);
    const Bytes staged_video = read_file(output);
    // The cache files are JPEGs and lose a little, so the two videos must differ. If they were
    // equal, the comparisons below could not tell which source the frames came from.
    ASSERT_NE(staged_video, uncached_video) << "the cache's rounding shows in the video";
    // Removes the cache along with the video, so the first round has to reduce all six photos
    // again.
    fs::remove_all(dir / "out");
    o.encode_while_reducing = true;
    for (const bool rebuild : {false, true}) {
        reports.clear();
        const BuildResult r = build(o);
        EXPECT_EQ(r.frames_written, 6);
        EXPECT_EQ(r.cache_created, rebuild ? 0 : 6);
        EXPECT_EQ(r.workers, staged.workers);
        // The first round must match the build without a cache, the rebuild the one whose frames
        // came from cache files.
        EXPECT_EQ(read_file(output), rebuild ? staged_video : uncached_video) << "rebuild " << rebuild;
        ASSERT_EQ(reports.size(), 12u);
        for (std::size_t k = 0; k < reports.size(); ++k) {
            // Steps 0 to 5 are the photos in the reduce stage and 6 to 11 the same photos in the
            // encode stage: step 7 gives 7 % 6 + 1 = 2, so "encoding DSCF2.jpg" with count 8 of
            // 12.
            const std::string photo = "DSCF" + std::to_string(k % 6 + 1);
            const std::string expected = k >= 6 ? "encoding " + photo + ".jpg" : (rebuild ? "cached " : "reduced ") + photo + ".JPG";
            EXPECT_EQ(reports[k].message, expected);
            EXPECT_EQ(reports[k].current, static_cast<long long>(k) + 1);
            EXPECT_EQ(reports[k].total, 12);
        }
    }
    EXPECT_TRUE(leftovers(dir / "out").empty());
}

// Only where no stage needs every frame first: with an analysis or a blend the stages run one after the other.
TEST_F(BuildTest, EncodingWhileReducingWaitsForAnalysesAndBlends) {
    photos(3);
    for (const int effect : {0, 1, 2}) {
        BuildOptions o = options();
        o.encode_while_reducing = true;
        o.effects.deflicker = effect == 0;
        o.effects.stabilize = effect == 1;
        o.effects.blend = effect == 2;
        reports.clear();
        build(o);
        // Finds the first message that is not from the reduce stage. Index 3 means all three
        // photos were reduced before anything else was reported, even though encoding while
        // reducing was asked for.
        const auto first_other = std::find_if(reports.begin(), reports.end(),
                                              [](const Report& r) { return !r.message.starts_with("reduced ") && !r.message.starts_with("cached "); });
        EXPECT_EQ(first_other - reports.begin(), 3) << effect;
        EXPECT_EQ(reports.back().message, "encoding DSCF3.jpg") << effect;
    }
}

// A photo that fails while frames are being handed on is skipped once and named; the others keep their places.
TEST_F(BuildTest, EncodingWhileReducingSkipsABrokenPhotoOnce) {
    photos(4);
    fixtures::write_bytes(dcim / "100MEDIA/DSCF2.JPG", {'t', 'e', 'x', 't'});
    BuildOptions o = options();
    o.encode_while_reducing = true;
    const BuildResult r = build(o);
    EXPECT_EQ(r.frames_written, 3);
    EXPECT_EQ(r.frames_skipped, 1);
    EXPECT_THAT(errors, testing::StartsWith("  ! skipping DSCF2.JPG: "));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    ASSERT_EQ(r.skipped_photos.size(), 1u);
    EXPECT_EQ(fixtures::probe_video(output).frames, 3);
    std::vector<long long> encoded;
    for (const Report& report : reports)
        if (report.message.starts_with("encoding")) encoded.push_back(report.current);
    // Four photos take counts 1 to 4 for reducing and 5 to 8 for encoding. The second photo is
    // broken, so its count 6 is left out.
    EXPECT_EQ(encoded, (std::vector<long long>{5, 7, 8})) << "the count jumps over the skipped photo";
}

// Cancelled while frames are handed on: those handed over make a shorter playable video where there was none, an
// existing video is never replaced; a cancel before the first frame writes none.
TEST_F(BuildTest, CancelWhileEncodingWhileReducing) {
    photos(6);
    struct Case {
        std::string stop_at;
        bool discard;
        bool existing;
        long long frames;  // in a new video; 0: none written
    };
    const Case cases[] = {
        {"reduced DSCF3.JPG", false, false, 3},
        {"reduced DSCF3.JPG", false, true, 0},
        {"reduced DSCF3.JPG", true, false, 0},
        {"", false, false, 0},
    };
    for (const Case& c : cases) {
        // Clears the cache as well as the video. With cache files left from the round before, the
        // message would be "cached DSCF3.JPG" and the stop would not be reached.
        fs::remove_all(dir / "out");
        if (c.existing) fixtures::write_bytes(output, {'o', 'l', 'd'});
        BuildOptions o = options();
        o.encode_while_reducing = true;
        o.discard_cancelled_video = c.discard;
        // An empty stop_at means cancelled from the start, before any photo is read.
        bool stop = c.stop_at.empty();
        o.progress = [&](long long, long long, const std::string& m) { stop = stop || m == c.stop_at; };
        o.cancel_check = [&] { return stop; };
        const BuildResult r = build(o);
        EXPECT_TRUE(r.cancelled) << c.stop_at;
        // Counts the frames handed to the encoder, so it is 3 even in the cases where the partial
        // video is then thrown away.
        EXPECT_EQ(r.frames_written, c.stop_at.empty() ? 0 : 3);
        if (c.frames > 0)
            EXPECT_EQ(fixtures::probe_video(output).frames, c.frames);
        else if (c.existing)
            EXPECT_EQ(fs::file_size(output), 3u);
        else
            EXPECT_FALSE(fs::exists(output));
        EXPECT_TRUE(leftovers(dir / "out").empty());
    }
}

TEST_F(BuildTest, CancelAfterTheLastFrameLeavesACompleteVideo) {
    photos(3);
    BuildOptions o = options();
    bool stop = false;
    // The stop is requested with the message of the last frame. Nothing is left to cut off by
    // then, so the build counts as complete and not as cancelled.
    o.progress = [&](long long, long long, const std::string& m) { stop = stop || m == "encoding DSCF3.jpg"; };
    o.cancel_check = [&] { return stop; };
    const BuildResult r = build(o);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(fixtures::probe_video(output).frames, 3);
}

TEST_F(BuildTest, TemporaryVideosOfEndedProcessesAreRemoved) {
    photos(1);
    // A child that exits at once gives the id of a process that has ended. _exit leaves without
    // running the test program's clean-up in the child. Waiting for it matters, as an ended child
    // still counts as existing until its parent has collected it.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    const std::string dead = "timelapse.mp4." + std::to_string(child) + "-4.tmp";
    const std::string alive = "timelapse.mp4." + std::to_string(getppid()) + "-0.tmp";
    // Belongs to the same ended process but to another video. A build only clears up after its own
    // output name, so this file stays, as does the one of the parent process, which is still
    // running.
    const std::string foreign = "other.mp4." + std::to_string(child) + "-0.tmp";
    for (const std::string& name : {dead, alive, foreign}) fixtures::write_bytes(dir / "out" / name, {1});
    build(options());
    std::vector<std::string> left = leftovers(dir / "out");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{foreign, alive}));
}

TEST_F(BuildTest, LongOutputNames) {
    photos(1);
    // 251 + 4 = 255 bytes, the longest name the file system takes. The temporary video cannot
    // simply append its suffix to that.
    output = dir / "out" / (std::string(251, 'v') + ".mp4");
    EXPECT_EQ(build(options()).frames_written, 1);
    EXPECT_EQ(fixtures::probe_video(output).frames, 1);
    EXPECT_TRUE(leftovers(dir / "out").empty());

    // One byte more, 256, is a name the file system refuses. The build has to find that out before
    // it reduces a photo or makes a cache folder.
    output = dir / "long" / (std::string(252, 'v') + ".mp4");
    reports.clear();
    EXPECT_THAT(build_error(options()), HasSubstr("File name too long"));
    EXPECT_TRUE(reports.empty()) << "refused before any work";
    EXPECT_FALSE(fs::exists(dir / "long/.timelapse_cache"));
}

TEST_F(BuildTest, FirstFrameOnePixelHighOrWide) {
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{9, 1}, {1, 7}}) {
        fs::remove_all(dcim);
        fixtures::write_jpeg(dcim / "a.jpg", fixtures::solid(w, h, 90));
        fixtures::write_jpeg(dcim / "b.jpg", fixtures::solid(8, 6, 90));
        BuildOptions o = options();
        o.width = std::nullopt;
        ASSERT_EQ(build(o).frames_written, 2) << w << "x" << h;
        const fixtures::VideoInfo video = fixtures::probe_video(output);
        // Odd sides are cut to even ones and none goes below 2: 9 x 1 becomes 8 x 2, and 1 x 7
        // becomes 2 x 6. Without the lower bound a side of 1 would turn into 0.
        EXPECT_EQ(video.width, std::max(2, w - w % 2));
        EXPECT_EQ(video.height, std::max(2, h - h % 2));
    }
}

TEST_F(BuildTest, ManyInBetweensAreStreamed) {
    photos(2);
    BuildOptions o = options();
    o.effects.blend = true;
    o.effects.blend_frames = 300;
    const BuildResult r = build(o);
    EXPECT_EQ(r.blend_frames_added, 300);
    // 300 in-betweens turn one frame step into 301, so 24 becomes 7224 frames per second. The
    // video holds both photos and the in-betweens, 302 frames.
    EXPECT_EQ(r.output_fps, 24 * 301);
    EXPECT_EQ(fixtures::probe_video(output).frames, 302);
}

// A long crossfade keeps the progress moving and stops between two in-betweens when cancelled.
TEST_F(BuildTest, ALongCrossfadeReportsItsProgressAndStopsBetweenInBetweens) {
    photos(3);
    BuildOptions o = options();
    o.effects.blend = true;
    o.effects.blend_frames = 1000;
    std::vector<Report> blending;
    o.progress = [&](long long c, long long t, const std::string& m) {
        if (m.starts_with("blending ")) blending.push_back({c, t, m});
    };
    // Asks to stop after the third message. These come every 50 in-betweens, so the crossfade ends
    // at 150 of 1000.
    o.cancel_check = [&] { return blending.size() >= 3; };
    const BuildResult r = build(o);
    EXPECT_TRUE(r.cancelled);
    ASSERT_EQ(blending.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(blending[k].message, "blending " + std::to_string(50 * (k + 1)) + "/1000");
        // Three reduce steps and then the second photo's encode step make 5. The count stands
        // still during the crossfade; only the message moves on.
        EXPECT_EQ(blending[k].current, 3 + 2) << "the count of the photo the crossfade leads to";
        EXPECT_EQ(blending[k].total, 6);
    }
    // The first photo and 150 in-betweens; the second photo is not reached. The shortened video is
    // still playable.
    EXPECT_EQ(r.frames_written, 1 + 150);
    EXPECT_EQ(r.blend_frames_added, 150);
    EXPECT_EQ(fixtures::probe_video(output).frames, 151);
}

TEST_F(BuildTest, FailedBuildKeepsTheExistingVideo) {
    photos(2);
    fixtures::write_bytes(output, {'o', 'l', 'd'});
    BuildOptions o = options();
    // No photo can be brought to a negative width, so each of the two fails with a line of its own
    // and the build ends without a frame.
    o.width = -5;
    EXPECT_EQ(build_error(o), "No frames could be written (all images failed to load).");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 2);
    EXPECT_EQ(fs::file_size(output), 3u);
    EXPECT_TRUE(leftovers(dir / "out").empty());

    o.width = 32;
    // Here the photos load and the encoder is what fails. The old video must survive this as well,
    // and no temporary file may stay behind.
    o.video.codec = "no-such-encoder";
    EXPECT_THAT(build_error(o), HasSubstr("no-such-encoder"));
    EXPECT_EQ(fs::file_size(output), 3u);
    EXPECT_TRUE(leftovers(dir / "out").empty());
}

// Photos that go away during the build (the card pulled out) fail it, whichever way it reads them, and the video
// that was there stays; a damaged photo that stays on the card is a skip (above).
TEST_F(BuildTest, PhotosThatVanishDuringTheBuildFailItAndKeepThePreviousVideo) {
    struct Case {
        const char* name;
        std::optional<int> width;
        bool streams;
    };
    for (const Case& c : {Case{"streamed", 32, true}, Case{"through the cache", 32, false}, Case{"full size", 0, false}}) {
        SCOPED_TRACE(c.name);
        // Writes all 30 photos again, as the round before has deleted 20 of them.
        photos(30);
        fixtures::write_bytes(output, {'o', 'l', 'd'});
        BuildOptions o = options();
        o.width = c.width;
        o.encode_while_reducing = c.streams;
        bool pulled = false;
        o.progress = [&](long long, long long, const std::string&) {
            // exchange sets the flag and returns its old value, so photos 11 to 30 are removed at
            // the first progress call and later calls do nothing.
            if (std::exchange(pulled, true)) return;
            for (int i = 11; i <= 30; ++i) fs::remove(dcim / ("100MEDIA/DSCF" + std::to_string(i) + ".JPG"));
        };
        const std::string error = build_error(o);
        // The number is left open, since some of the removed photos may already have been read
        // when they went away.
        EXPECT_THAT(error, testing::MatchesRegex("[0-9]+ photo\\(s\\) went missing during the build .*"));
        EXPECT_THAT(error, HasSubstr("the card may have been removed"));
        EXPECT_EQ(fs::file_size(output), 3u);
        EXPECT_TRUE(leftovers(dir / "out").empty());
    }
}

TEST_F(BuildTest, AnOutputThatWouldReplaceAPhotoIsRefusedBeforeAnyWork) {
    photos(2);
    const fs::path photo = dcim / "100MEDIA/DSCF2.JPG";
    const Bytes before = read_file(photo);
    BuildOptions o = options();
    o.output_path = photo;
    EXPECT_EQ(build_error(o), "The output " + photo.string() +
                                  " is a photo and would be replaced; choose a file name ending in .mp4.");
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(read_file(photo), before);

    // Paths that have to be accepted: folders that do not exist yet with the suffix in capitals, a
    // name without a suffix, and a video that is already there.
    for (const fs::path& fine : {dir / "new/deeper/film.MP4", dir / "plain", output}) {
        fixtures::write_bytes(output, {'o', 'l', 'd'});
        EXPECT_NO_THROW(check_output_path(fine)) << fine;
        EXPECT_FALSE(fs::exists(dir / "new")) << "checking creates nothing";
    }
    for (const auto& e : fs::directory_iterator(dir.path() / "out")) EXPECT_EQ(e.path(), output) << "no probe left";
}

// Any quality, however far outside 0-10, maps onto the encoder's rate factor 0..51 without ever getting worse
// as the quality rises.
TEST(EncoderQuality, AHigherQualityIsNeverWorse) {
    const int lowest = std::numeric_limits<int>::min();
    const int highest = std::numeric_limits<int>::max();
    for (const std::string encoder : {"libx264", "libx265"}) {
        // Starts at the worst rate factor. Each result must be no larger than the one before and
        // not below 0, which checks the range and the direction together. This needs the qualities
        // listed in rising order.
        int previous = 51;
        // The ends of the int range are included because arithmetic on them overflows unless the
        // quality is limited first.
        for (const int quality : {lowest, lowest + 1, -1000, -1, 0, 1, 8, 10, 17, 18, 20, 1000, highest - 1, highest}) {
            const int crf = crf_for_quality(encoder, quality);
            EXPECT_GE(crf, 0) << encoder << " " << quality;
            EXPECT_LE(crf, previous) << encoder << " " << quality;
            previous = crf;
        }
        EXPECT_EQ(crf_for_quality(encoder, lowest), 51) << encoder;
        EXPECT_EQ(crf_for_quality(encoder, highest), 0) << encoder;
    }
}

TEST_F(BuildTest, SetUpErrors) {
    EXPECT_EQ(build_error(options()), "Not a folder: " + dcim.string());
    fs::create_directories(dcim / "100MEDIA");
    EXPECT_EQ(build_error(options()), "No JPG images found under " + dcim.string());
    photos(2);
    BuildOptions o = options();
    o.frames.start = 5;
    EXPECT_EQ(build_error(o), "The frame selection (start/end/step/limit) matches no images.");

    o = options();
    // Both the folder and the blend mode are wrong here. The message about the mode shows that the
    // settings are checked before the disk is looked at. It quotes the mode in lower case, as it
    // is compared.
    o.dcim_dir = dir / "missing";
    o.effects.blend = true;
    o.effects.blend_mode = "Wipe";
    EXPECT_EQ(build_error(o), "Unknown blend mode 'wipe' (use 'crossfade' or 'motionblur').");

    o = options();
    o.video.fps = 0;
    EXPECT_EQ(build_error(o), "The frame rate must be at least 1 frame per second (got 0).");
    o = options();
    o.video.fps = 1000;
    o.effects.blend = true;
    // 1000 * 100,000,001 is far beyond a 32-bit int, so the resulting frame rate has to be worked
    // out in a wider type to be refused correctly.
    o.effects.blend_frames = 100'000'000;
    EXPECT_THAT(build_error(o), HasSubstr("too high for a video"));
    o.video.fps = 24;
    // At 24 fps this gives 24 * 1002 = 24048 fps, which is under the limit of 100000. It is
    // therefore the limit on in-betweens that refuses it.
    o.effects.blend_frames = 1001;
    EXPECT_EQ(build_error(o), "A crossfade takes at most 1000 in-between frames per photo pair (got 1001).");
    // With blending off, the 1001 in-betweens still in the options do not count, and only the
    // frame rate is judged.
    o.effects.blend = false;
    o.video.fps = 100'001;
    EXPECT_EQ(build_error(o), "A frame rate of 100001 fps is too high for a video (at most 100000 fps).");
    EXPECT_TRUE(reports.empty()) << "refused before any work";

    fixtures::write_bytes(dir / "file", {1});
    o = options();
    o.output_path = dir / "file/sub/out.mp4";
    EXPECT_THAT(build_error(o), testing::StartsWith("Cannot create the folder " + (dir / "file/sub").string()));
}

// ---- Cards of several sequences -----------------------------------------------------------------------------------

const fixtures::CameraRun MORNING{.photos = 12, .scene = 1, .shake = 1, .light = 1.1, .flicker = 0.08};
// Differs from the morning in scene, light and shake and starts hours later, so the two form
// separate sequences. Built together they give 24 frames: 0 to 11 are the morning, 12 to 23 the
// evening, and the cut lies between 11 and 12.
const fixtures::CameraRun EVENING{.photos = 12, .scene = 2, .start = 1.7e9 + 5 * HOUR, .shake = 4, .light = 0.5, .flicker = 0.08};

// A card holding `shoots`, and beside it one card per shoot holding the same photos alone.
class CardBuildTest : public BuildTest {
protected:
    std::vector<fs::path> card(const std::vector<fixtures::CameraRun>& shoots) {
        int number = 1;
        for (std::size_t k = 0; k < shoots.size(); ++k) {
            // The numbering goes on from shoot to shoot, so a photo has the same file name on its
            // own card as on the joint one: the second shoot of 12 starts at 13 in both.
            fixtures::write_shoots(dir / ("alone" + std::to_string(k)) / "100CANON", {shoots[k]}, number);
            number += shoots[k].photos;
        }
        return fixtures::write_shoots(dcim / "100CANON", shoots);
    }

    // All outputs go into one folder under their own names, so a test can build several cards and
    // compare the videos afterwards.
    BuildOptions card_options(const fs::path& folder, const std::string& name) {
        BuildOptions o = options();
        o.dcim_dir = folder;
        o.output_path = dir / "out" / name;
        o.width = 160;
        return o;
    }

    // Each frame's mean, of the video `o` builds.
    std::vector<double> frame_means(const BuildOptions& o) {
        build(o);
        std::vector<double> means;
        for (long long k = 0; k < fixtures::probe_video(o.output_path).frames; ++k)
            means.push_back(fixtures::mean_sample(fixtures::video_frame(o.output_path, k)));
        return means;
    }
};

// Each sequence's brightness is smoothed as if it were built alone: nothing of the other leaks across the cut.
TEST_F(CardBuildTest, DeflickerKeepsToEachSequence) {
    card({MORNING, EVENING});
    const auto deflickered = [&](const fs::path& folder, const std::string& name) {
        BuildOptions o = card_options(folder, name);
        o.effects.deflicker = true;
        return frame_means(o);
    };
    const std::vector<double> both = deflickered(dcim, "both.mp4");
    std::vector<double> alone = deflickered(dir / "alone0", "morning.mp4");
    const std::vector<double> evening = deflickered(dir / "alone1", "evening.mp4");
    // Puts the two separate results one after the other, so index k means the same photo in both
    // lists.
    alone.insert(alone.end(), evening.begin(), evening.end());
    ASSERT_EQ(both.size(), 24u);
    for (std::size_t k = 0; k < both.size(); ++k) EXPECT_NEAR(both[k], alone[k], 1.0) << "frame " << k;
    // Smoothing across the cut would pull the last morning frames and the first evening ones
    // towards each other and shrink this step.
    EXPECT_GT(both[11] - both[12], 40) << "the cut stays a cut";
}

// Lock stabilisation measures each sequence on its own: the crop is the larger of theirs, and no frame is left out.
// Each sequence is stabilised and cropped as if built alone: the steady morning is not cropped for the shaken evening.
// The summary tells the larger crop.
TEST_F(CardBuildTest, StabilisationCropsEachSequenceForItself) {
    card({MORNING, EVENING});
    const auto crop = [&](const fs::path& folder, const std::string& name) {
        BuildOptions o = card_options(folder, name);
        o.effects.stabilize = true;
        const BuildResult r = build(o);
        EXPECT_EQ(r.stab_unmatched, 0) << name;
        return r.stab_crop_percent;
    };
    const double morning = crop(dir / "alone0", "morning.mp4"), evening = crop(dir / "alone1", "evening.mp4");
    // The two crops must clearly differ. Otherwise the checks below could not tell a crop for each
    // sequence from one common crop.
    EXPECT_GT(evening, morning + 1.0);
    EXPECT_EQ(crop(dcim, "both.mp4"), std::max(morning, evening));
    const auto difference = [](const Image& a, const Image& b) {
        double sum = 0;
        // The samples are widened to int before the subtraction, so a negative difference does not
        // wrap round.
        for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
        return sum / static_cast<double>(a.pixels.size());
    };
    const Image joined = fixtures::video_frame(dir / "out/both.mp4", 0);
    EXPECT_LT(difference(joined, fixtures::video_frame(dir / "out/morning.mp4", 0)), 1.5);
    // Frame 12 of the joint video is the first evening frame, and so it is compared with frame 0
    // of the evening built alone.
    EXPECT_LT(difference(fixtures::video_frame(dir / "out/both.mp4", 12), fixtures::video_frame(dir / "out/evening.mp4", 0)), 1.5);
}

// A crossfade adds its in-betweens inside each sequence only; a motion-blur trail starts again after the cut.
TEST_F(CardBuildTest, BlendingNeverDissolvesAcrossTheCut) {
    card({MORNING, EVENING});
    BuildOptions o = card_options(dcim, "crossfade.mp4");
    o.effects.blend = true;
    o.effects.blend_frames = 2;
    const BuildResult r = build(o);
    // Each sequence of 12 photos has 11 gaps. Blending across the cut would add a 23rd gap and
    // give 46 in-betweens where 44 are expected.
    EXPECT_EQ(r.blend_frames_added, 2 * (11 + 11));
    EXPECT_EQ(r.frames_written, 24 + 2 * 22);

    o = card_options(dcim, "trail.mp4");
    o.effects.blend = true;
    o.effects.blend_mode = "motionblur";
    o.effects.blend_frames = 3;
    const std::vector<double> trail = frame_means(o);
    BuildOptions alone = card_options(dir / "alone1", "evening.mp4");
    alone.effects = o.effects;
    // The first evening frame must look as it does when built alone; a trail that ran on would mix
    // in the brighter morning frames.
    EXPECT_NEAR(trail[12], frame_means(alone)[0], 1.0);
}

// A frame the camera tagged as turned while nothing moved stands as its sequence does; its cache file says so, and
// the photo built alone (no sequence to follow) stands by its own tag again.
TEST_F(CardBuildTest, AMistaggedFrameComesOutUpright) {
    const std::vector<fs::path> photos = card({{.photos = 12, .orientation = 1, .mistagged = 5}});
    const BuildOptions o = card_options(dcim, "upright.mp4");
    const BuildResult r = build(o);
    EXPECT_EQ(r.frames_written, 12);
    EXPECT_TRUE(r.skipped_photos.empty());
    // The mistagged photo is number 5 counted from 0. Nothing moved between it and its neighbour,
    // so once it stands upright the two frames are nearly alike.
    const Image turned = fixtures::video_frame(o.output_path, 5), neighbour = fixtures::video_frame(o.output_path, 4);
    ASSERT_EQ(turned.width, neighbour.width);
    double difference = 0;
    for (std::size_t i = 0; i < turned.pixels.size(); ++i) difference += std::abs(turned.pixels[i] - neighbour.pixels[i]);
    EXPECT_LT(difference / static_cast<double>(turned.pixels.size()), 12.0);

    BuildOptions single = card_options(dcim, "single.mp4");
    // The selection counts from 1, so 6 is the photo with index 5, the mistagged one.
    single.frames = {.start = 6, .end = 6};
    const BuildResult own = build(single);
    EXPECT_EQ(own.cache_created, 1) << "the sequence's frame is not the photo's own";
    const fixtures::VideoInfo video = fixtures::probe_video(single.output_path);
    EXPECT_EQ(video.width, 120);
    EXPECT_EQ(video.height, 160);
    // The single build has replaced the sixth photo's cache file with one turned by its own tag.
    // The joint build must not take that one, so it reuses 11 of 12.
    EXPECT_EQ(build(o).cache_reused, 11);
}

// A portrait photo among landscape ones is skipped with the usual line; one of a close aspect is cropped to fill.
TEST_F(CardBuildTest, APhotoIsNeverStretched) {
    // The second and third shoots hold one photo each, IMG_0013 and IMG_0014. The portrait one is
    // skipped, so 12 + 1 = 13 frames are written and IMG_0014 becomes frame 12.
    card({MORNING, {.scene = 3, .start = 1.7e9 + HOUR, .width = 120, .height = 160},
          {.scene = 4, .start = 1.7e9 + 2 * HOUR, .width = 150, .height = 120}});
    const BuildOptions o = card_options(dcim, "shapes.mp4");
    const BuildResult r = build(o);
    EXPECT_EQ(r.frames_written, 13);
    EXPECT_EQ(r.frames_skipped, 1);
    ASSERT_EQ(r.skipped_photos.size(), 1u);
    EXPECT_THAT(r.skipped_photos[0], testing::StartsWith("IMG_0013.JPG: its shape 120 x 160 is not the video's 160 x 120"));
    EXPECT_THAT(errors, HasSubstr("  ! skipping IMG_0013.JPG: "));
    const fixtures::VideoInfo video = fixtures::probe_video(o.output_path);
    EXPECT_EQ(video.width, 160);
    EXPECT_EQ(video.height, 120);

    const Image near = load_upright_rgb(dcim / "100CANON/IMG_0014.JPG");
    const Image written = fixtures::video_frame(o.output_path, 12);
    const auto distance = [&](const Image& expected) {
        double sum = 0;
        for (std::size_t i = 0; i < written.pixels.size(); ++i) sum += std::abs(written.pixels[i] - expected.pixels[i]);
        return sum / static_cast<double>(written.pixels.size());
    };
    // 150 x 120 scaled to fill a width of 160 is 128 high, and 8 rows are cut off. The written
    // frame must be close to that and at least twice as far from a version stretched to 160 x 120.
    EXPECT_LT(distance(fill_frame(near, 160, 120)), 4.0);
    EXPECT_GT(distance(resize_lanczos(near, 160, 120)), 2 * distance(fill_frame(near, 160, 120)));
}

// A second camera's photos of another shape are told in one line; a cache folder among the photos is refused before
// any of them is judged.
TEST_F(CardBuildTest, PhotosSkippedForOneReasonShareALine) {
    card({MORNING, {.photos = 4, .scene = 3, .start = 1.7e9 + HOUR, .width = 120, .height = 160}});
    BuildOptions o = card_options(dcim, "shapes.mp4");
    const BuildResult r = build(o);
    EXPECT_EQ(r.frames_skipped, 4);
    ASSERT_EQ(r.skipped_photos.size(), 4u);
    EXPECT_THAT(r.skipped_photos[3], testing::StartsWith("IMG_0016.JPG: its shape 120 x 160 "));
    // Four photos share one line, which names the first three and ends the list with an ellipsis.
    // The result's skipped_photos still has an entry for each.
    EXPECT_EQ(errors, "  ! skipping 4 photos (IMG_0013.JPG, IMG_0014.JPG, IMG_0015.JPG, \u2026): its shape 120 x 160 is "
                      "not the video's 160 x 120 (a photo is never stretched)\n");

    // The photos lie in a sub-folder of this cache folder, which is enough for a refusal. stderr
    // stays empty, so the shape of the photos was not judged before that.
    o.cache_dir = dcim;
    EXPECT_THAT(build_error(o), HasSubstr("holds photos of this build"));
    EXPECT_EQ(errors, "");
}

}  // namespace
