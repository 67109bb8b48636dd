// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/draft.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fixtures.h"
#include "stepped_card.h"

using namespace timelapse;
namespace fs = std::filesystem;

namespace {

// Runs build_draft, mostly on photos that exist only as paths, and checks its counts, skipped
// photos, progress, errors and the video read back from disk. The fixture's parts share state:
// frames() enters each photo's grey in level, make_thumb() looks it up to make or refuse a
// thumbnail, and options() ties both callbacks to the fixture, so that progress collects in
// reports. A test adjusts level or the options after calling frames() and before build_draft. The
// stepped-card and shoot tests write real photos and supply their own thumb_for.
struct Report {
    long long current, total;
    std::string message;
};

// Photos are names only; their thumbnails are small JPEGs made on demand, brightness chosen per photo.
class DraftTest : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    std::vector<Report> reports;
    std::map<std::string, int> level;  // photo name → grey level of its thumbnail; absent = thumb_for fails
    // Keeps two calls of make_thumb from both finding a thumbnail missing and writing it at once.
    std::mutex made_mutex;

    // frames(3) names P1.JPG to P3.JPG and writes none of them. It sets the level of each, so a
    // test's own levels have to be set after the call.
    std::vector<fs::path> frames(int count, int grey = 120) {
        std::vector<fs::path> out;
        for (int i = 1; i <= count; ++i) {
            out.push_back(dir / "photos" / ("P" + std::to_string(i) + ".JPG"));
            level[out.back().filename().string()] = grey;
        }
        return out;
    }

    fs::path make_thumb(const fs::path& photo) {
        // find() rather than [], which would enter an unknown name with grey 0 and so turn a
        // refused photo into a black one.
        const auto found = level.find(photo.filename().string());
        if (found == level.end()) throw std::runtime_error("no thumbnail");
        // A name starting with "tall" gets a 24 x 40 thumbnail, any other 40 x 24.
        const bool portrait = photo.filename().string().rfind("tall", 0) == 0;
        const fs::path thumb = dir / "thumbs" / (photo.stem().string() + ".jpg");
        std::lock_guard lock(made_mutex);
        // A file already there is kept, which lets a test plant a broken thumbnail. It also means
        // that a level changed after the first call has no effect.
        if (!fs::exists(thumb))
            fixtures::write_jpeg(thumb, fixtures::solid(portrait ? 24 : 40, portrait ? 40 : 24,
                                                        static_cast<std::uint8_t>(found->second)));
        return thumb;
    }

    // The callbacks hold `this`, so the options must not outlive the fixture. The test may still
    // replace any field before the build.
    DraftOptions options(std::vector<fs::path> photos) {
        return DraftOptions{.frames = std::move(photos),
                            .output_path = dir / "out/draft.mp4",
                            .thumb_for = [this](const fs::path& p) { return make_thumb(p); },
                            .progress = [this](long long c, long long t, const std::string& m) {
                                reports.push_back({c, t, m});
                            }};
    }

    std::string draft_error(const DraftOptions& o) {
        return fixtures::error_message([&] { build_draft(o); });
    }
};

TEST_F(DraftTest, RendersEveryThumbnailAtItsSize) {
    const BuildResult r = build_draft(options(frames(4)));
    EXPECT_EQ(r.frames_written, 4);
    EXPECT_EQ(r.workers, 1);
    EXPECT_EQ(r.cache_created + r.cache_reused, 0);
    const fixtures::VideoInfo video = fixtures::probe_video(dir / "out/draft.mp4");
    EXPECT_EQ(video.frames, 4);
    EXPECT_EQ(video.width, 40);
    EXPECT_EQ(video.height, 24);
    // Two stages of four reports: 0 to 3 for the thumbnails, 4 to 7 for the encoded frames. The
    // first check leaves open which thumbnail is reported first.
    ASSERT_EQ(reports.size(), 8u);
    EXPECT_THAT(reports[0].message, testing::StartsWith("preparing P"));
    EXPECT_EQ(reports[4].message, "encoding P1.JPG");
    EXPECT_EQ(reports.back().current, 8);
    EXPECT_EQ(reports.back().total, 8);
}

// A photo without a thumbnail and one whose thumbnail does not decode are both skipped with a line naming them.
TEST_F(DraftTest, MissingAndUndecodableThumbnailsAreSkippedAndNamed) {
    std::vector<fs::path> photos = frames(3);
    // Without a level make_thumb throws, and the text of that exception is what the skip line
    // shows after the name.
    level.erase("P2.JPG");
    photos.push_back(dir / "photos/P4.JPG");
    level["P4.JPG"] = 90;
    // Planted before the build, so make_thumb hands back this single byte as P4's thumbnail and
    // the failure comes at decoding instead.
    fixtures::write_bytes(dir / "thumbs/P4.jpg", {'x'});
    testing::internal::CaptureStderr();
    const BuildResult r = build_draft(options(photos));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.frames_written, 2);
    EXPECT_EQ(r.frames_skipped, 2);
    ASSERT_EQ(r.skipped_photos.size(), 2u);
    EXPECT_EQ(r.skipped_photos[0], "P2.JPG: no thumbnail");
    EXPECT_THAT(r.skipped_photos[1], testing::StartsWith("P4.JPG: "));
    // The lines on stderr are the result's own entries, in the order of the photos and with
    // nothing else between them.
    EXPECT_EQ("  ! skipping " + r.skipped_photos[0] + "\n  ! skipping " + r.skipped_photos[1] + "\n", err);
}

TEST_F(DraftTest, DarkFramesAreDroppedAndTheTotalShrinks) {
    std::vector<fs::path> photos = frames(6, 150);
    for (const char* dark : {"P2.JPG", "P3.JPG", "P5.JPG"}) level[dark] = 10;
    level["P6.JPG"] = 50;  // exactly the threshold: kept
    DraftOptions o = options(photos);
    o.dark_threshold = 50;
    const BuildResult r = build_draft(o);
    EXPECT_EQ(r.dark_removed, 3);
    EXPECT_EQ(r.frames_written, 3);
    // Six photos through three stages: thumbnails, brightness, encoding. Reports 0 to 5 belong to
    // the first, so number 6 opens the brightness check.
    EXPECT_EQ(reports.front().total, 18);
    EXPECT_THAT(reports[6].message, testing::StartsWith("checking brightness P"));
    EXPECT_EQ(reports[11].current, 12);
    EXPECT_EQ(reports.back().current, 15);
    // The 12 steps already done stay counted and only the three kept frames are still to encode,
    // so the total falls from 18 to 15.
    EXPECT_EQ(reports.back().total, 15);
}

// With no frame dropped, every progress message falls in the span of the stage named for it.
TEST_F(DraftTest, ProgressFollowsTheNamedStages) {
    DraftOptions o = options(frames(3));
    o.dark_threshold = 30;
    o.effects.stabilize = true;
    const StagePlans stages = draft_stages(o);
    std::vector<std::string> names;
    for (const StagePlan& stage : stages) names.push_back(stage.name);
    EXPECT_EQ(names, (std::vector<std::string>{"preparing", "checking brightness", "analyzing motion", "encoding"}));
    build_draft(o);
    ASSERT_FALSE(reports.empty());
    for (const Report& report : reports) {
        EXPECT_EQ(report.total, 12);
        // Steps count from 1 and each stage has three: step 3 gives (3 - 1) / 3 = 0, preparing,
        // and step 4 gives 1, checking brightness.
        EXPECT_THAT(report.message, testing::StartsWith(stages[static_cast<std::size_t>((report.current - 1) / 3)].name));
    }
}

TEST_F(DraftTest, EveryFrameDarkIsAnError) {
    DraftOptions o = options(frames(3, 5));
    o.dark_threshold = 30;
    EXPECT_EQ(draft_error(o), "Every frame is darker than the threshold \u2014 nothing to render.");
}

TEST_F(DraftTest, CrossfadeMatchesTheBuildCountsWithAPortraitThumbnail) {
    std::vector<fs::path> photos = frames(3);
    // Placed second, so that the portrait has a landscape neighbour on both sides and takes part
    // in two crossfades.
    photos.insert(photos.begin() + 1, dir / "photos/tall.JPG");
    level["tall.JPG"] = 60;
    DraftOptions o = options(photos);
    o.effects.blend = true;
    o.effects.blend_frames = 2;
    const BuildResult r = build_draft(o);
    // Four photos have three gaps, each filled with two in-between frames, which makes 10.
    EXPECT_EQ(r.frames_written, 4 + 3 * 2);
    EXPECT_EQ(r.blend_frames_added, 6);
    // Each photo now stands for three frames, so the rate goes from 24 to 72 and the video keeps
    // its pace.
    EXPECT_EQ(r.output_fps, 72);
    const fixtures::VideoInfo video = fixtures::probe_video(dir / "out/draft.mp4");
    EXPECT_EQ(video.frames, 10);
    EXPECT_EQ(video.width, 40);
}

TEST_F(DraftTest, EffectsRunOnThumbnails) {
    std::vector<fs::path> photos = frames(6);
    level["P3.JPG"] = 200;
    DraftOptions o = options(photos);
    o.effects.deflicker = true;
    o.effects.stabilize = true;
    const BuildResult r = build_draft(o);
    EXPECT_EQ(r.frames_written, 6);
    // Deflicker and stabilization each add a pass over the six frames to preparing and encoding.
    EXPECT_EQ(reports.back().total, 6 * 4);
    // Frame 2, counted from zero, is P3: its grey of 200 among neighbours of 120 has to come out
    // visibly lowered.
    EXPECT_LT(fixtures::mean_sample(fixtures::video_frame(dir / "out/draft.mp4", 2)), 190);
}

// The draft evens out exposure steps as the build does, the exposures read from the photos (the thumbnails carry
// no EXIF); without the option its gains are the plain deflicker's.
TEST_F(DraftTest, DeflickerEvensOutExposureStepsFromThePhotos) {
    const day_to_night::Frames f = stepped_card::frames();
    const std::vector<fs::path> card = fixtures::write_stepped_card(dir / "photos", f.means, f.exposure);
    std::vector<fs::path> thumbs;
    // Decoding and encoding again leaves the EXIF behind, so exposures can come from the card's
    // photos alone. Quality 100 keeps the brightness close to theirs.
    for (const fs::path& photo : card)
        thumbs.push_back(fixtures::write_jpeg(dir / "thumbs" / photo.filename(), decode_rgb(read_file(photo)), 100));
    stepped_card::expect_steps_evened_out([&](const EffectSettings& effects) {
        DraftOptions o = options(card);
        o.thumb_for = [&](const fs::path& photo) { return dir / "thumbs" / photo.filename(); };
        o.video.quality = 10;
        o.effects = effects;
        // One frame for each photo of the card, so frame numbers and photo numbers agree when the
        // figures are taken.
        EXPECT_EQ(build_draft(o).frames_written, 220);
        return stepped_card::video_figures(f, o.output_path, thumbs, card, effects);
    });
}

TEST_F(DraftTest, CancelWhileMakingThumbnailsWritesNothing) {
    DraftOptions o = options(frames(5));
    o.cancel_check = [] { return true; };
    const BuildResult r = build_draft(o);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.frames_written, 0);
    EXPECT_EQ(r.frames_skipped, 0);
    // The rate is filled in even though nothing was rendered.
    EXPECT_EQ(r.output_fps, 24);
    EXPECT_FALSE(fs::exists(dir / "out/draft.mp4"));
}

// A draft cancelled while encoding keeps its shorter video only where no video was; an earlier one stays as it was.
TEST_F(DraftTest, CancelWhileEncodingNeverReplacesAVideo) {
    for (const bool previous : {true, false}) {
        SCOPED_TRACE(previous ? "previous video" : "no video");
        // Both rounds share one directory, so the first round's video must go before the second
        // can stand for "no video".
        fs::remove(dir / "out/draft.mp4");
        if (previous) fixtures::write_bytes(dir / "out/draft.mp4", {'o', 'l', 'd'});
        DraftOptions o = options(frames(6));
        bool encoding = false;
        // Steps 1 to 6 are the thumbnails, so step 9 is the third frame encoded. The flag stays
        // set from then on, and every later cancel check says stop.
        o.progress = [&](long long current, long long, const std::string& message) {
            encoding = encoding || (message.starts_with("encoding") && current >= 9);
        };
        o.cancel_check = [&] { return encoding; };
        const BuildResult r = build_draft(o);
        EXPECT_TRUE(r.cancelled);
        ASSERT_GT(r.frames_written, 0);
        // The three bytes of "old" must survive; where there was no video, the file holds just the
        // frames that were counted.
        if (previous)
            EXPECT_EQ(fs::file_size(dir / "out/draft.mp4"), 3u);
        else
            EXPECT_EQ(fixtures::probe_video(dir / "out/draft.mp4").frames, r.frames_written);
    }
}

TEST_F(DraftTest, ErrorsKeepAnExistingVideo) {
    fixtures::write_bytes(dir / "out/draft.mp4", {'o', 'l', 'd'});
    EXPECT_EQ(draft_error(options({})), "No frames to render.");
    DraftOptions o = options(frames(2));
    o.effects.blend = true;
    o.effects.blend_mode = "Zoom";
    // The mode given as "Zoom" is named in lower case, so the message shows the normalized form.
    EXPECT_EQ(draft_error(o), "Unknown blend mode 'zoom' (use 'crossfade' or 'motionblur').");
    o = options(frames(2));
    o.effects.stabilize = true;
    o.effects.stabilize_mode = "anchor";
    EXPECT_EQ(draft_error(o), "Anchor stabilization needs at least one anchor region.");
    o = options(frames(2));
    // Emptied after frames() filled it, so each thumbnail fails. One failure is a skip, but with
    // no photo left the build is an error.
    level.clear();
    EXPECT_EQ(draft_error(o), "No frames could be rendered for the draft.");
    EXPECT_EQ(fs::file_size(dir / "out/draft.mp4"), 3u);
}

// The draft frames its photos as the build does: no in-between across a cut, a portrait stray skipped and named, a
// mis-tagged frame upright. The photos are their own thumbnails here.
TEST_F(DraftTest, SequencesAndShapesAsInTheBuild) {
    // Files are numbered through all the shoots: the first takes 1 to 10, the lone 120 x 160 photo
    // is IMG_0011, and the third shoot follows it.
    std::vector<fs::path> photos = fixtures::write_shoots(
        dir / "card", {{.photos = 10, .orientation = 1, .mistagged = 3},
                       {.scene = 2, .start = 1.7e9 + 3600, .width = 120, .height = 160},
                       {.photos = 10, .scene = 3, .start = 1.7e9 + 7200}});
    DraftOptions o = options(photos);
    o.thumb_for = [](const fs::path& photo) { return photo; };
    o.effects.blend = true;
    o.effects.blend_frames = 1;
    testing::internal::CaptureStderr();
    const BuildResult r = build_draft(o);
    const std::string err = testing::internal::GetCapturedStderr();
    // Ten photos have nine gaps. Two shoots give 18 in-betweens, where a single run of 20 photos
    // would give 19.
    EXPECT_EQ(r.blend_frames_added, 9 + 9);
    EXPECT_EQ(r.frames_written, 20 + 18);
    ASSERT_EQ(r.skipped_photos.size(), 1u);
    EXPECT_THAT(r.skipped_photos[0], testing::StartsWith("IMG_0011.JPG: its shape 120 x 160"));
    EXPECT_EQ(err, "  ! skipping " + r.skipped_photos[0] + "\n");
    const fixtures::VideoInfo video = fixtures::probe_video(dir / "out/draft.mp4");
    EXPECT_EQ(video.width, 160);
    EXPECT_EQ(video.height, 120);
    EXPECT_EQ(reports.back().current, 21 + 20) << "the thumbnails of all, the frames of those kept";
    EXPECT_EQ(reports.back().total, 21 + 20);
}

}  // namespace
