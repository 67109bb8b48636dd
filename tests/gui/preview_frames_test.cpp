// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/preview_frames.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "tests/gui/preview_fakes.h"
#include "tests/gui/waits.h"
#include "timelapse_app/gui/theme.h"
#include "timelapse_app/gui/thumbs.h"

using namespace timelapse;
using namespace timelapse::gui;

namespace {

// The colour of a picture at a point given in fractions of its size.
QColor colour_at(const QPixmap& picture, double fx, double fy = 0.5) {
    const QImage image = picture.toImage();
    return image.pixelColor(static_cast<int>(fx * image.width()), static_cast<int>(fy * image.height()));
}

int grey_of(const QPixmap& picture) { return colour_at(picture, 0.5).red(); }

// Frames with a loader the test drives; no widget anywhere.
class Frames : public ::testing::Test {
protected:
    void start(int n) { frames.set_frames(photos(n)); }
    void load(int index, int grey) { loader->deliver(index, solid_image(grey)); }

    FakeLoader* loader = new FakeLoader;
    PreviewFrames frames{loader};
    QSignalSpy arrived{&frames, &PreviewFrames::arrived};
};

}  // namespace

TEST(PixmapConversion, RoundTripsAndOwnsItsPixels) {
    QImage image(3, 2, QImage::Format_RGB888);
    image.setPixelColor(0, 0, QColor(10, 20, 30));
    image.setPixelColor(2, 1, QColor(200, 100, 50));
    const Frame frame = _pixmap_to_array(QPixmap::fromImage(image));
    ASSERT_EQ(frame->width, 3);
    ASSERT_EQ(frame->pixels.size(), 18u);  // no row padding
    EXPECT_EQ(frame->pixels[0], 10);
    EXPECT_EQ(frame->pixels[17], 50);
    QPixmap back;
    {
        Frame copy = freeze(Image(*frame));
        back = _array_to_pixmap(copy);
    }
    EXPECT_EQ(back.toImage().pixelColor(2, 1), QColor(200, 100, 50));
}

TEST(PixmapLru, EvictsTheLeastRecentlyUsed) {
    PixmapLru lru(2);
    const QPixmap p = QPixmap::fromImage(solid_image(1, 2, 2));
    lru.put(1, p);
    lru.put(2, p);
    EXPECT_FALSE(lru.get(1).isNull());
    lru.put(3, p);
    EXPECT_TRUE(lru.contains(1));
    EXPECT_FALSE(lru.contains(2));
    EXPECT_EQ(lru.size(), 2u);
}

// The split thumbnail's red half shows both effects: its level is the gain (read at 0.4, red before and after the
// shift), and red at 0.6 means the frame moved right.
TEST_F(Frames, RendersGainThenStabilisationUnlessBypassedOrEditingAnchors) {
    struct Case {
        const char* name;
        std::optional<std::vector<double>> gains;
        std::optional<Stabilization> stab;
        bool bypass, anchor_edit;
        int red_at_04, red_at_06;
    };
    const std::vector<double> half{0.5, 0.5};
    const Stabilization shift = shift_right(2, 0.25);
    const std::vector<Case> cases{
        {"none", std::nullopt, std::nullopt, false, false, 255, 0},
        {"gain", half, std::nullopt, false, false, 127, 0},
        {"stabilisation", std::nullopt, shift, false, false, 255, 255},
        {"both", half, shift, false, false, 127, 127},
        {"bypassed", half, shift, true, false, 255, 0},
        {"editing anchors", half, shift, false, true, 127, 0},
    };
    start(2);
    loader->deliver(0, split_image());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frames.set_deflicker(c.gains);
        frames.set_stabilization(c.stab);
        frames.set_bypass(c.bypass);
        frames.set_anchor_edit(c.anchor_edit);
        EXPECT_EQ(frames.stabilising(), c.stab && !c.bypass && !c.anchor_edit);
        const QPixmap shown = frames.render(0);
        ASSERT_FALSE(shown.isNull());
        EXPECT_NEAR(colour_at(shown, 0.4).red(), c.red_at_04, 2);
        EXPECT_NEAR(colour_at(shown, 0.6).red(), c.red_at_06, 2);
    }
    // Effects that change nothing leave the thumbnail itself, not a copy.
    frames.set_bypass(false);
    frames.set_anchor_edit(false);
    frames.set_deflicker(std::nullopt);
    frames.set_stabilization(std::nullopt);
    const qint64 plain = frames.render(0).cacheKey();
    frames.set_deflicker(std::vector<double>{1.0, std::nan("")});
    frames.set_stabilization(shift_right(2, 0.0));
    EXPECT_EQ(frames.render(0).cacheKey(), plain);
    EXPECT_TRUE(frames.enhanced());
}

TEST_F(Frames, RendersOnceUntilTheEffectsChange) {
    start(3);
    load(0, 100);
    load(1, 60);
    EXPECT_TRUE(frames.set_deflicker(std::vector<double>{1.5, 1.5, std::nan("")}));
    const QPixmap first = frames.render(0);
    EXPECT_EQ(grey_of(first), 150);
    EXPECT_EQ(frames.render(0).cacheKey(), first.cacheKey());
    frames.render(1);
    ASSERT_EQ(frames.prepared_cached(), 2u);

    // Equal settings, NaN included, and blending keep the rendered frames.
    EXPECT_FALSE(frames.set_deflicker(std::vector<double>{1.5, 1.5, std::nan("")}));
    EXPECT_FALSE(frames.set_stabilization(std::nullopt));
    EXPECT_FALSE(frames.set_bypass(false));
    EXPECT_TRUE(frames.set_blend("crossfade", 2));
    EXPECT_EQ(frames.prepared_cached(), 2u);
    EXPECT_EQ(frames.render(0).cacheKey(), first.cacheKey());

    // Any change of the effects renders again; the thumbnails stay.
    struct Change {
        const char* name;
        std::function<bool()> apply;
        int grey;
    };
    frames.set_blend("", 2);
    const std::vector<Change> changes{
        {"gains", [&] { return frames.set_deflicker(std::vector<double>{1.2, 1.2, 1.2}); }, 120},
        {"stabilisation", [&] { return frames.set_stabilization(shift_right(3, 0.0)); }, 120},
        {"bypass", [&] { return frames.set_bypass(true); }, 100},
        {"anchor edit", [&] { return frames.set_anchor_edit(true); }, 100},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        frames.render(0);
        ASSERT_GT(frames.prepared_cached(), 0u);
        EXPECT_TRUE(change.apply());
        EXPECT_EQ(frames.prepared_cached(), 0u);
        EXPECT_EQ(grey_of(frames.render(0)), change.grey);
        EXPECT_EQ(frames.raw_cached(), 2u);
    }

    // A new sequence keeps the thumbnails of the photos it keeps, under their new places.
    const auto old = photos(3);
    frames.set_frames({old[1], old[2], old[0]});
    EXPECT_EQ(frames.raw_cached(), 2u);
    EXPECT_EQ(frames.ready_count(), 2);
    EXPECT_EQ(frames.prepared_cached(), 0u);
    EXPECT_EQ(grey_of(frames.render(0)), 60);
    EXPECT_EQ(grey_of(frames.render(2)), 100);
    EXPECT_TRUE(frames.render(1).isNull());
    // Clearing forgets them all and asks again.
    frames.clear();
    EXPECT_EQ(frames.raw_cached(), 0u);
    EXPECT_EQ(frames.ready_count(), 0);
    const auto asked = loader->firsts.size();
    EXPECT_TRUE(frames.render(0).isNull());
    ASSERT_EQ(loader->firsts.size(), asked + 1);
    EXPECT_EQ(loader->firsts.back(), 0);
}

TEST_F(Frames, BlendsTheNeighboursItHas) {
    start(3);
    load(0, 0);
    load(1, 200);
    frames.set_blend("crossfade", 2);
    EXPECT_EQ(frames.blend(), Blend::crossfade);
    EXPECT_EQ(frames.reach(), 2);
    EXPECT_NEAR(grey_of(frames.render(0, 0.5)), 100, 2);
    // The next frame still on its way: this one alone, and the next asked for.
    EXPECT_EQ(grey_of(frames.render(1, 0.5)), 200);
    EXPECT_TRUE(loader->pending.contains(2));
    load(2, 100);
    EXPECT_NEAR(grey_of(frames.render(1, 0.5)), 150, 2);
    EXPECT_EQ(grey_of(frames.render(2, 0.5)), 100) << "the last frame does not fade into the first";
    frames.set_blend("motionblur", 3);
    EXPECT_NEAR(grey_of(frames.render(2)), (0 + 2 * 200 + 3 * 100) / 6.0, 2);
    frames.set_blend("sideways", 0);
    EXPECT_EQ(frames.blend(), Blend::none);
    EXPECT_EQ(frames.blend_frames(), 1);
    EXPECT_EQ(frames.reach(), 0);
}

// A thumbnail that cannot be made stands as the missing-frame picture with its reason, the size of the thumbnails
// seen, and is not asked for again until the caches start over; alike when the loader says why and when it hands
// back a damaged (null) picture alone.
TEST_F(Frames, AFrameWhoseThumbnailCannotBeMadeShowsMissingWithTheReason) {
    struct Case {
        const char* name;
        std::function<void(FakeLoader&)> fail;
        QString reason;
    };
    const std::vector<Case> cases{
        {"reported", [](FakeLoader& l) { l.fail(2, "f2.jpg: not a JPEG"); }, "f2.jpg: not a JPEG"},
        {"damaged", [](FakeLoader& l) { l.deliver(2, QImage()); }, "the photo could not be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(3);
        load(0, 90);
        arrived.clear();
        EXPECT_TRUE(frames.render(2).isNull()) << "still on its way";
        EXPECT_EQ(loader->firsts.back(), 2);
        EXPECT_FALSE(frames.settled(2));
        c.fail(*loader);
        ASSERT_EQ(arrived.count(), 1);
        EXPECT_EQ(arrived.last(), (QList<QVariant>{2, true}));
        EXPECT_TRUE(frames.settled(2));
        EXPECT_EQ(frames.failure(2), c.reason);
        EXPECT_TRUE(frames.failure(0).isNull());
        EXPECT_EQ(frames.ready_count(), 2);
        const QPixmap missing = frames.render(2);
        EXPECT_EQ(missing.size(), QSize(PREVIEW_WIDTH, 500));
        EXPECT_EQ(colour_at(missing, 0.5, 0.1), QColor(current().preview_bg));
        const int asked = loader->requests_of(2);
        frames.request(2, true);
        frames.prefetch(0);
        EXPECT_EQ(loader->requests_of(2), asked);
        frames.clear();
        EXPECT_TRUE(frames.failure(2).isNull());
        frames.request(2);
        EXPECT_EQ(loader->requests_of(2), asked + 1);
    }
}

TEST_F(Frames, AsksAheadAndDropsWhatThePlayheadLeftBehind) {
    start(40);
    frames.set_stabilization(shift_right(40, 0.0, 30));
    for (const int queued : {1, 2, 25, 30}) frames.request(queued);
    frames.prefetch(5);
    for (int i = 6; i <= 5 + PREFETCH; ++i) EXPECT_TRUE(loader->pending.contains(i)) << i;
    EXPECT_FALSE(loader->pending.contains(5 + PREFETCH + 1));
    EXPECT_FALSE(loader->pending.contains(2));
    EXPECT_FALSE(loader->pending.contains(25));
    EXPECT_TRUE(loader->pending.contains(30)) << "the reference stays";
    // Motion blur keeps the frames it blends with.
    frames.set_blend("motionblur", 4);
    for (const int queued : {1, 2}) frames.request(queued);
    frames.prefetch(5);
    EXPECT_FALSE(loader->pending.contains(1));
    EXPECT_TRUE(loader->pending.contains(2));
    // Thumbnails for places outside the sequence are dropped.
    arrived.clear();
    loader->deliver(40, solid_image(10));
    loader->deliver(-1, solid_image(10));
    EXPECT_EQ(arrived.count(), 0);
    EXPECT_EQ(frames.raw_cached(), 0u);
}

// With its own loader: thumbnails asked for before the sequence changed never arrive, so a place of the new sequence
// never holds an old photo's picture.
TEST(FramesWithTheirLoader, ResultsAskedForBeforeTheSequenceChangedNeverArrive) {
    const fixtures::TempDir dir;
    const auto [reds, blues] = red_and_blue_photos(dir);
    PreviewFrames frames;
    QSignalSpy arrived(&frames, &PreviewFrames::arrived);
    for (const auto* sequence : {&reds, &blues}) {
        frames.set_frames(*sequence);
        for (int i = 0; i < 6; ++i) frames.request(i);
    }
    ASSERT_TRUE(waits::until([&] { return frames.ready_count() == 6; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(arrived.count(), 6);
    for (int i = 0; i < 6; ++i) {
        const QColor shown = colour_at(frames.render(i), 0.5);
        EXPECT_GT(shown.blue(), 150) << i;
        EXPECT_LT(shown.red(), 100) << i;
    }
    frames.stop_loading();
}

#include "moc_preview_fakes.cpp"
