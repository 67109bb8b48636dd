// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/preview.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "tests/fixtures.h"
#include "tests/gui/waits.h"
#include "tests/gui/preview_fakes.h"
#include "timelapse_app/gui/brightness.h"
#include "timelapse_app/gui/theme.h"

using namespace timelapse;
using namespace timelapse::gui;

namespace {

// The colour of the shown picture at a point given in fractions of its size.
QColor shown_at(const ImageView* view, double fx = 0.5, double fy = 0.5) {
    // Reads the picture the view holds, not a grab of the widget, so margins around it do not
    // shift the point. Both fractions must stay below 1, since 1.0 would give a coordinate one
    // past the last pixel.
    const QImage image = view->pixmap().toImage();
    return image.pixelColor(static_cast<int>(fx * image.width()), static_cast<int>(fy * image.height()));
}

// The pictures from solid_image have equal channels (level 128 is shown as 128, 128, 128), so one
// channel is enough to tell their level.
int grey_of(const QColor& c) { return c.red(); }

// Gives each test a shown panel whose loader delivers a thumbnail only when the test calls it, and
// whose playback ticks can be made by hand with _advance. Order and timing are thus decided by the
// test instead of by threads and timers.
class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed size and a shown widget give the children real geometry, which the mouse and
        // visibility checks read.
        panel.resize(640, 520);
        panel.show();
    }
    void start(int n) { panel.set_frames(photos(n)); }
    void load(int index, int grey) { loader->deliver(index, solid_image(grey)); }
    // Position in the list is the frame index. Call start first, because a delivery beyond the
    // current sequence is not cached.
    void load_greys(const std::vector<int>& greys) {
        for (std::size_t i = 0; i < greys.size(); ++i) load(static_cast<int>(i), greys[i]);
    }
    int shown_grey() const { return grey_of(shown_at(panel.view())); }
    // The view's text where it shows no picture.
    QString shown_text() const { return panel.view()->pixmap().isNull() ? panel.view()->text() : QString(); }

    // Must stay declared before panel: members are built in declaration order, and the panel's
    // constructor takes this pointer.
    FakeLoader* loader = new FakeLoader;
    PreviewPanel panel{loader};
};

}  // namespace

// ---- geometry

TEST(WarpRoiPoints, MapsCornersPlainAndThroughTheWarp) {
    // On 200 x 100 pixels this region spans x 50 to 150 and y 50 to 75. The points come back as
    // top-left, top-right, bottom-right, bottom-left.
    const AnchorRegion roi{0.25, 0.5, 0.5, 0.25};
    const auto plain = _warp_roi_points(roi, std::nullopt, 200, 100);
    EXPECT_EQ(plain[0], QPointF(50, 50));
    EXPECT_EQ(plain[1], QPointF(150, 50));
    EXPECT_EQ(plain[2], QPointF(150, 75));
    EXPECT_EQ(plain[3], QPointF(50, 75));

    // The shifts are fractions of the picture's own width and height: 50 + 0.1 * 200 = 70 and 50 -
    // 0.2 * 100 = 30, so a negative dy moves up.
    const auto shifted = _warp_roi_points(roi, DisplayWarp{.dx = 0.1, .dy = -0.2}, 200, 100);
    EXPECT_NEAR(shifted[0].x(), 70, 1e-9);
    EXPECT_NEAR(shifted[0].y(), 30, 1e-9);

    // A crop of 10 % on each side zooms about the centre by 1 / 0.8.
    const auto cropped = _warp_roi_points(roi, DisplayWarp{.crop_x = 0.1, .crop_y = 0.1}, 200, 100);
    // Same as zooming about the centre: 100 + (50 - 100) / 0.8 = 37.5, and (50 - 20) / 0.8 = 37.5.
    EXPECT_NEAR(cropped[0].x(), (50 - 20) / 0.8, 1e-9);
    EXPECT_NEAR(cropped[2].y(), (75 - 10) / 0.8, 1e-9);
    // Unequal crops zoom both axes alike, by the larger one.
    const auto uneven = _warp_roi_points(roi, DisplayWarp{.crop_x = 0.02, .crop_y = 0.1}, 200, 100);
    // The result is 37.5 again, although x itself is cropped by only 0.02. Scaling x by its own
    // crop would give about 47.9 and distort the picture.
    EXPECT_NEAR(uneven[0].x(), 100 + (50 - 100) / 0.8, 1e-9);
    EXPECT_NEAR(uneven[2].y(), 50 + (75 - 50) / 0.8, 1e-9);

    // A quarter turn clockwise about the centre carries the top-left corner to the top-right side.
    const auto turned = _warp_roi_points({0, 0, 0, 0}, DisplayWarp{.angle = M_PI / 2}, 100, 100);
    // The empty region puts its corners at (0, 0), which is (-50, -50) from the centre. With y
    // pointing down, a clockwise quarter turn makes that (50, -50), hence (100, 0).
    EXPECT_NEAR(turned[0].x(), 100, 1e-9);
    EXPECT_NEAR(turned[0].y(), 0, 1e-9);
}

TEST(PatchBox, AddsAMarginAndStaysInsideThePicture) {
    // The margin works out as 0.35 of the region's longer side in pixels, on both axes. Here that
    // is 35: x 50 to 150 grows to 15 to 185, while y 25 to 75 would reach -10 to 110 and is cut to
    // 0 to 100.
    EXPECT_EQ(_patch_box({0.25, 0.25, 0.5, 0.5}, std::nullopt, 200, 100), QRect(15, 0, 170, 100));
    // The region is 20 x 10 pixels, so the margin is 7. Left and top are cut at 0, which leaves 20
    // + 7 wide and 10 + 7 high.
    EXPECT_EQ(_patch_box({0.0, 0.0, 0.1, 0.1}, std::nullopt, 200, 100), QRect(0, 0, 27, 17));
    // A region carried wholly out of the picture cuts out the whole picture.
    EXPECT_EQ(_patch_box({0.1, 0.1, 0.1, 0.1}, DisplayWarp{.dx = 3.0}, 200, 100), QRect(0, 0, 200, 100));
}

// ---- the view and its anchor editor

class View : public ::testing::Test {
protected:
    // The frame is twice as wide as high and the widget is not, so fitting leaves bands above and
    // below that the tests can aim at.
    void SetUp() override {
        view.resize(400, 300);
        view.set_frame(QPixmap::fromImage(solid_image(128, 200, 100)));
        view.show();
    }
    // Widget position of a point given in fractions of the frame.
    QPoint at(double fx, double fy) const {
        // The rectangle is asked for at each call, so the result stays right after a resize or a
        // new frame. A frame must be set, or there is no rectangle to dereference.
        const QRectF r = *view._frame_rect();
        return QPoint(static_cast<int>(std::lround(r.x() + fx * r.width())),
                      static_cast<int>(std::lround(r.y() + fy * r.height())));
    }
    // Takes widget pixels, not fractions, so a drag can start or end outside the frame. The move
    // goes straight to the end point.
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(&view, Qt::LeftButton, {}, from);
        QTest::mouseMove(&view, to);
        QTest::mouseRelease(&view, Qt::LeftButton, {}, to);
    }

    ImageView view;
};

TEST_F(View, ShowsTheFrameFittedAndCentred) {
    const QRectF r = *view._frame_rect();
    // A margin of 8 leaves 384 x 284. The 2 : 1 frame is limited by the width, giving 384 x 192,
    // and (300 - 192) / 2 = 54 centres it.
    EXPECT_EQ(r, QRectF(8, 54, 384, 192));
    // The corners are cut round.
    const QImage shown = view.pixmap().toImage();
    // Coordinates here are those of the fitted pixmap, so (192, 96) below is its middle and not a
    // point of the 200 x 100 source.
    EXPECT_EQ(shown.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(shown.pixelColor(192, 96), QColor(128, 128, 128));
}

TEST_F(View, LeftDragAddsAClippedRegion) {
    view.set_anchor_edit(true);
    QSignalSpy spy(&view, &ImageView::roisChanged);
    // From the margin left of the frame to beyond its bottom edge: clamped to the frame.
    drag(QPoint(2, static_cast<int>(54 + 0.25 * 192)), QPoint(at(0.5, 0).x(), 299));
    // Must be an ASSERT: the next line reads the first emission, which would not exist if the
    // count were 0.
    ASSERT_EQ(spy.count(), 1);
    const auto rois = spy.at(0).at(0).value<AnchorRegions>();
    ASSERT_EQ(rois.size(), 1u);
    EXPECT_DOUBLE_EQ(rois[0].x, 0.0);
    // Mouse positions are whole pixels, and one pixel is about 0.005 of the frame's height, so the
    // drawn edges need a tolerance. Edges clamped to the frame are exact and get a much tighter
    // one.
    EXPECT_NEAR(rois[0].y, 0.25, 0.01);
    EXPECT_NEAR(rois[0].w, 0.5, 0.01);
    EXPECT_NEAR(rois[0].y + rois[0].h, 1.0, 1e-9);
    // The signal carries the whole new list, the same one the view now holds, and not just the
    // added region.
    EXPECT_EQ(view.rois(), rois);
}

TEST_F(View, TinyDragsAndClicksAddNothing) {
    view.set_anchor_edit(true);
    // One spy watches the three gestures below, so the single count at the end covers the click,
    // the narrow drag and the flat one.
    QSignalSpy spy(&view, &ImageView::roisChanged);
    QTest::mouseClick(&view, Qt::LeftButton, {}, at(0.5, 0.5));
    drag(at(0.2, 0.2), at(0.2 + 0.009, 0.5));  // 0.009 of the width: too narrow
    drag(at(0.2, 0.2), at(0.8, 0.2));          // no height
    EXPECT_EQ(spy.count(), 0);
    EXPECT_TRUE(view.rois().empty());
}

TEST_F(View, OutsideEditModeTheMouseEditsNothing) {
    QSignalSpy spy(&view, &ImageView::roisChanged);
    drag(at(0.1, 0.1), at(0.6, 0.6));
    view.set_anchor_rois({{0.1, 0.1, 0.5, 0.5}});
    QTest::mouseClick(&view, Qt::RightButton, {}, at(0.3, 0.3));
    // The count also covers set_anchor_rois: regions set from code are not echoed as a change,
    // only edits by mouse are. The right click landed inside the region, which still survives it.
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(view.rois().size(), 1u);
}

TEST_F(View, RightClickRemovesOnlyTheLastAddedRegionUnderThePointer) {
    view.set_anchor_edit(true);
    // The third region is the last in the list but lies away from the click, so removing simply
    // the last entry would fail this test.
    view.set_anchor_rois({{0.1, 0.1, 0.5, 0.5}, {0.3, 0.3, 0.5, 0.5}, {0.8, 0.0, 0.1, 0.1}});
    QSignalSpy spy(&view, &ImageView::roisChanged);
    QTest::mouseClick(&view, Qt::RightButton, {}, at(0.02, 0.95));  // empty space
    EXPECT_EQ(spy.count(), 0);
    // The point is inside 0.1 to 0.6 and inside 0.3 to 0.8. The second region was added later, so
    // it goes and the first stays.
    QTest::mouseClick(&view, Qt::RightButton, {}, at(0.4, 0.4));  // both of the first two
    ASSERT_EQ(spy.count(), 1);
    const AnchorRegions left{{0.1, 0.1, 0.5, 0.5}, {0.8, 0.0, 0.1, 0.1}};
    EXPECT_EQ(spy.at(0).at(0).value<AnchorRegions>(), left);
}

TEST_F(View, LeavingEditModeCancelsTheDrag) {
    view.set_anchor_edit(true);
    QSignalSpy spy(&view, &ImageView::roisChanged);
    QTest::mousePress(&view, Qt::LeftButton, {}, at(0.1, 0.1));
    QTest::mouseMove(&view, at(0.6, 0.6));
    // Edit mode is switched back on before the release, so the release alone cannot be refused for
    // the mode. The drag passes only if leaving the mode dropped the started region, which would
    // otherwise be 0.5 x 0.5.
    view.set_anchor_edit(false);
    view.set_anchor_edit(true);
    QTest::mouseRelease(&view, Qt::LeftButton, {}, at(0.6, 0.6));
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(View, RegionsFollowTheWarpOutsideEditModeOnly) {
    // Spans 0.25 to 0.75 as drawn, and 0.35 to 0.85 once the warp of 0.1 is applied. The sample
    // points are chosen to tell the two apart.
    view.set_anchor_rois({{0.25, 0.25, 0.5, 0.5}});
    view.set_anchor_warp(DisplayWarp{.dx = 0.1});
    view.set_anchor_display(true);
    // The faint fill marks the inside of the region: shifted by a tenth of the frame width.
    const auto tinted = [&](double fx) {
        const QPoint p = at(fx, 0.6);
        // The bare frame is grey 128, so a blue value under 124 can only come from something
        // painted over it.
        return view.grab().toImage().pixelColor(p).blue() < 124;
    };
    // 0.30 is inside the region as drawn but left of the shifted one, 0.40 is in both, and 0.80 is
    // only in the shifted one.
    EXPECT_FALSE(tinted(0.30));
    EXPECT_TRUE(tinted(0.40));
    EXPECT_TRUE(tinted(0.80));
    view.set_anchor_edit(true);
    // While editing, regions are shown where they were drawn, without the warp, so the two outer
    // samples swap.
    EXPECT_TRUE(tinted(0.30));
    EXPECT_FALSE(tinted(0.80));
}

TEST_F(View, BadgeOfARegionAtTheTopSitsInsideIt) {
    view.resize(400, 240);  // frame 373 x 224 at y = 8: no room above
    // The frame's shape has to change along with the widget: at 5 : 3 the height becomes the
    // limit, and only then does the picture reach up to the 8 pixel margin.
    view.set_frame(QPixmap::fromImage(solid_image(128, 200, 120)));
    view.set_anchor_edit(true);
    view.set_anchor_rois({{0.5, 0.0, 0.3, 0.3}});
    const QImage shot = view.grab().toImage();
    const QPoint corner = at(0.5, 0.0);
    // The region is about 112 x 67 pixels, so this offset from its corner lies well inside.
    // Finding the badge colour there proves the badge moved below the region's top edge.
    EXPECT_EQ(shot.pixelColor(corner + QPoint(15, 9)), QColor(SUN));
}

TEST_F(View, StatusChipTextsAndProgress) {
    view.set_anchor_display(true);
    view.set_anchor_rois({{0.5, 0.5, 0.2, 0.2}});
    // A total of 0 means the amount is not known yet and gives an ellipsis in place of a count. An
    // empty status gives no text at all.
    const std::vector<std::tuple<QString, int, int, QString>> cases{
        {"measuring", 3, 10, QStringLiteral("matching anchors  3/10")},
        {"measuring", 0, 0, QStringLiteral("matching anchors…")},
        {"ready", 0, 0, QStringLiteral("✓ anchors matched — stabilized")},
        {"failed", 0, 0, QStringLiteral("⚠ anchors couldn't be matched")},
        {"", 0, 0, QString()},
    };
    for (const auto& [status, done, total, text] : cases) {
        view.set_anchor_status(status, done, total);
        EXPECT_EQ(view.status_text(), text) << status.toStdString();
    }

    view.set_anchor_status("measuring", 3, 10);
    // The chip's width depends on its text, so the test measures with the same size and weight the
    // chip is painted in. The 20 added is 10 pixels of padding on each side.
    QFont font = view.font();
    font.setPixelSize(11);
    font.setBold(true);
    const double chip_w = QFontMetricsF(font).horizontalAdvance(QStringLiteral("matching anchors  3/10")) + 20;
    // The picture leaves room above it: the chip sits there, on none of the photo.
    const QRectF chip = status_chip_rect(QRectF(view.rect()), *view._frame_rect(), QSizeF(chip_w, 22), {});
    EXPECT_LE(chip.bottom(), view._frame_rect()->top());
    // The progress bar runs between the paddings, and 3 of 10 fills 0.3 of it.
    const double bar_x = chip.x() + 10, bar_end = bar_x + 0.3 * (chip_w - 20);
    const int bar_y = static_cast<int>(chip.bottom() - 3);
    const QImage shot = view.grab().toImage();
    // Samples a little to each side of the computed end, so rounding or a softened edge does not
    // decide the result: bright in the filled part, dark behind it.
    EXPECT_GT(shot.pixelColor(static_cast<int>(bar_end) - 2, bar_y).red(), 200);
    EXPECT_LT(shot.pixelColor(static_cast<int>(bar_end) + 3, bar_y).red(), 60);
}

TEST_F(View, PulsesOnlyWhileMeasuringAndShown) {
    // The status alone does not start the pulse. Regions must also be visible, and either display
    // mode or edit mode is enough for that.
    view.set_anchor_status("measuring", 1, 4);
    EXPECT_FALSE(view.pulsing());
    view.set_anchor_display(true);
    EXPECT_TRUE(view.pulsing());
    view.set_anchor_status("ready");
    EXPECT_FALSE(view.pulsing());
    view.set_anchor_display(false);
    view.set_anchor_status("measuring");
    view.set_anchor_edit(true);
    // Display is off here, so this shows edit mode alone keeping the pulse going.
    EXPECT_TRUE(view.pulsing());
}

// ---- strip and measure bar

TEST(AnchorStripTest, ShowsOnFirstPatchesAndClipsCellsAtItsEdge) {
    QWidget host;
    auto* strip = new AnchorStrip(&host);
    host.resize(300, 100);
    host.show();
    // The host is shown after the strip was added, and Qt shows children along with their parent.
    // The strip is invisible here only because it hid itself.
    EXPECT_FALSE(strip->isVisible());
    QImage redimage(40, 40, QImage::Format_RGB888);
    redimage.fill(Qt::red);
    const QPixmap patch = QPixmap::fromImage(redimage);
    // Four cells at a pitch of 140 need far more than the 300 pixels given, so the third is cut
    // off. The null second pixmap means there is no reference picture to blend in.
    strip->set_patches(AnchorStrip::Patches(4, {patch, QPixmap()}));
    strip->setFixedWidth(300);
    EXPECT_TRUE(strip->isVisible());
    EXPECT_EQ(strip->height(), AnchorStrip::CELL_H);
    const QImage shot = strip->grab().toImage();
    // Cells repeat every 140 pixels. The third begins at 280, so x = 285 is 5 pixels into it, on
    // the cell's ground and before its patch.
    EXPECT_EQ(shot.pixelColor(66, 44), QColor(Qt::red));        // cell 1
    EXPECT_EQ(shot.pixelColor(140 + 66, 44), QColor(Qt::red));  // cell 2
    EXPECT_EQ(shot.pixelColor(285, 60), QColor(12, 20, 31));    // cell 3, clipped, outside its patch
    // An empty list hides the strip again, the reverse of the first set_patches.
    strip->set_patches({});
    EXPECT_FALSE(strip->isVisible());
}

TEST(MeasureBarTest, YellowRunsUnderTheMeasuredFramesSlots) {
    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    auto* scrubber = new Scrubber;
    // The bar gets the scrubber so that it can line its slots up with the handle's positions,
    // which lie inside the scrubber and not at its edges.
    auto* bar = new MeasureBar(scrubber);
    layout->addWidget(bar);
    layout->addWidget(scrubber);
    scrubber->setRange(0, 2);
    host.resize(420, 60);
    host.show();
    bar->show();
    const auto yellow = [&](const QImage& shot, int x) {
        // Strong red with little blue tells yellow from the bar's ground without tying the test to
        // an exact shade.
        const QColor c = shot.pixelColor(x, 1);
        return c.red() > 150 && c.blue() < 100;
    };
    bar->set_states({true, false, false});
    QImage shot = bar->grab().toImage();
    const auto [x0, x1] = scrubber->handle_span();
    // Three frames put the handle at x0, the middle and x1. Frame 0's slot ends halfway to frame
    // 1, which is a quarter of the whole span.
    const double quarter = x0 + (x1 - x0) / 4;
    // The first slot also takes in the part left of x0, so no unmarked stub is left at the bar's
    // edge.
    EXPECT_TRUE(yellow(shot, 0));
    EXPECT_TRUE(yellow(shot, static_cast<int>(quarter) - 2));
    EXPECT_FALSE(yellow(shot, static_cast<int>(quarter) + 2));
    EXPECT_FALSE(yellow(shot, bar->width() - 1));

    bar->set_states({true, true, true});
    shot = bar->grab().toImage();
    // Looks for gaps between neighbouring slots and at both ends. ASSERT stops at the first bad
    // column, so one gap does not print hundreds of failures.
    for (int x = 0; x < bar->width(); ++x) ASSERT_TRUE(yellow(shot, x)) << x;
}

// ---- the panel

TEST_F(Panel, AsksForTheShownFrameAndTheNextTwelve) {
    start(20);
    ASSERT_FALSE(loader->requests.empty());
    // The shown frame has to be asked for first, before the frames that are only fetched ahead.
    EXPECT_EQ(loader->requests.front(), std::pair(0, photos(20)[0]));
    // Exactly one request each: setting the frames must not ask twice for the same thumbnail.
    for (int i = 0; i <= 12; ++i) EXPECT_EQ(loader->requests_of(i), 1) << i;
    EXPECT_EQ(loader->requests_of(13), 0);
    load(0, 90);
    EXPECT_EQ(shown_grey(), 90);
    // Indexes count from 0, but the text counts from 1.
    EXPECT_EQ(panel.info_text(), QStringLiteral("Frame 1 / 20 — f0.jpg"));
    EXPECT_EQ(panel.time_text(), QStringLiteral("  0.0s / 0.8s @ 24 fps"));
}

TEST_F(Panel, AThumbnailThatArrivesLateOrOutOfRangeIsHandled) {
    start(3);
    load(1, 50);  // not shown: cached only
    EXPECT_EQ(panel.raw_cached(), 1u);
    loader->deliver(7, solid_image(10));  // beyond the sequence
    EXPECT_EQ(panel.raw_cached(), 1u);
    // The cached thumbnail is shown at once, with no new delivery needed.
    panel.show_frame(1);
    EXPECT_EQ(shown_grey(), 50);
}

TEST_F(Panel, ReplacingTheFramesKeepsTheShownPhotoAndPlayback) {
    start(5);
    load_greys({10, 20, 30, 40, 50});
    panel.show_frame(3);
    panel.play_button()->click();
    ASSERT_TRUE(panel.playing());
    const int resets = loader->resets;
    const auto old = photos(5);
    loader->requests.clear();
    // The shown photo, old index 3, sits at index 1 of the new list. The panel has to find it by
    // its path, since keeping the number 3 would point beyond the end.
    panel.set_frames({old[1], old[3], old[4]});
    EXPECT_EQ(panel.index(), 1);
    EXPECT_TRUE(panel.playing());
    // Requests carry positions in the list, which mean other photos after a replacement, so the
    // loader is reset once for it.
    EXPECT_EQ(loader->resets, resets + 1);
    EXPECT_EQ(loader->requests_of(1), 0);  // its thumbnail is reused
    EXPECT_EQ(shown_grey(), 40);
    // The thumbnails of old frames 1, 3 and 4 moved to their new positions, and those of the
    // dropped photos are gone.
    EXPECT_EQ(panel.raw_cached(), 3u);
    EXPECT_TRUE(panel.info_text().startsWith(QStringLiteral("Frame 2 / 3 — f3.jpg")));

    // Without the shown photo: the old index, clamped.
    panel.set_frames({old[0], old[1]});
    EXPECT_EQ(panel.index(), 1);
}

TEST_F(Panel, AnEmptySequenceDisablesEverything) {
    start(3);
    load(0, 70);
    // With an effect set, the compare button has a reason to be enabled, so its disabled state
    // below must come from the empty sequence.
    panel.set_deflicker(std::vector<double>{1.2, 1.2, 1.2});
    panel.set_frames({});
    EXPECT_EQ(panel.view()->text(), QStringLiteral("No frames selected."));
    for (QWidget* w : std::initializer_list<QWidget*>{panel.scrubber(), panel.play_button(), panel.previous_button(),
                                                      panel.next_button(), panel.compare_button()})
        EXPECT_FALSE(w->isEnabled());
    EXPECT_TRUE(panel.info_text().isEmpty());
    EXPECT_TRUE(panel.time_text().isEmpty());
    // A tick, a jump and the End key each lead to a frame index, and an empty sequence has none.
    // They must do nothing, not even start playback.
    panel._advance();
    panel.show_frame(2);
    QTest::keyClick(&panel, Qt::Key_End);
    EXPECT_FALSE(panel.playing());
}

TEST_F(Panel, PlaybackIntervalFollowsTheRateAndTheCap) {
    // 1000 / 24 gives 41 ms, and 60 fps would give 16 but is held at 33. Crossfade multiplies the
    // rate by its frames plus one, so 5 fps with 1 runs at 10 fps, or 100 ms, and 24 with 2 hits
    // the cap. Motion blur leaves the rate alone, and a rate of 0 counts as 1 fps.
    const std::vector<std::tuple<int, QString, int, int>> cases{
        {24, "", 2, 41},          {60, "", 2, 33},           {24, "crossfade", 2, 33},
        {5, "crossfade", 1, 100}, {5, "motionblur", 4, 200}, {0, "", 2, 1000},
    };
    for (const auto& [fps, mode, frames, interval] : cases) {
        panel.set_fps(fps);
        panel.set_blend(mode, frames);
        EXPECT_EQ(panel._interval_ms(), interval) << fps << " " << mode.toStdString();
    }
    start(3);
    panel.set_fps(24);
    panel.set_blend("", 2);
    panel.play_button()->click();
    EXPECT_EQ(panel.timer_interval(), 41);
    EXPECT_EQ(panel.play_button()->text(), QStringLiteral("⏸ Pause"));
    // A new rate has to reach the timer that is already running, not just the next start of
    // playback.
    panel.set_fps(60);
    EXPECT_EQ(panel.timer_interval(), 33);
    panel.stop();
    EXPECT_FALSE(panel.playing());
    EXPECT_EQ(panel.play_button()->text(), QStringLiteral("▶ Play"));
}

TEST_F(Panel, TicksStepAndWrapWithoutCrossfade) {
    start(3);
    load_greys({10, 20, 30});
    panel.play_button()->click();
    // The third tick wraps from the last frame to the first.
    for (int expected : {1, 2, 0}) {
        panel._advance();
        EXPECT_EQ(panel.index(), expected);
    }
    EXPECT_EQ(shown_grey(), 10);
    // Previous and next do not stop playback; the scrubber does.
    panel.next_button()->click();
    EXPECT_TRUE(panel.playing());
    panel.scrubber()->setValue(2);
    EXPECT_FALSE(panel.playing());
    EXPECT_EQ(panel.index(), 2);
}

// Thumbnails made slower than playback: the counter waits for the picture, says what it waits for, asks for the
// awaited frame ahead of the others and drops the requests the playhead has passed.
TEST_F(Panel, PlaybackWaitsForThumbnailsAndNeverShowsAnotherFrame) {
    start(40);
    load(0, 10);
    panel.play_button()->click();
    // Frame 1 has no thumbnail, so neither the counter nor the picture moves, however many ticks
    // pass.
    for (int tick = 0; tick < 3; ++tick) {
        panel._advance();
        EXPECT_EQ(panel.index(), 0);
        EXPECT_EQ(panel.shown_index(), 0);
    }
    EXPECT_TRUE(panel.buffering());
    EXPECT_TRUE(panel.info_text().endsWith(QStringLiteral("preparing previews 1/40"))) << panel.info_text().toStdString();
    // The awaited frame goes to the front of the loader's queue. Behind frames needed later, it
    // would hold playback up longer.
    EXPECT_EQ(loader->firsts.back(), 1);
    load(1, 20);
    panel._advance();
    EXPECT_EQ(panel.index(), 1);
    EXPECT_EQ(panel.shown_index(), 1);
    EXPECT_EQ(shown_grey(), 20);
    EXPECT_FALSE(panel.buffering());
    EXPECT_FALSE(panel.info_text().contains(QStringLiteral("preparing")));

    panel.show_frame(30);
    EXPECT_EQ(loader->firsts.back(), 30);
    // -1 means that no picture is shown. The old one is removed at the jump, not when the new
    // thumbnail arrives.
    EXPECT_EQ(panel.shown_index(), -1) << "frame 2's picture stays not under frame 31's counter";
    EXPECT_EQ(shown_text(), QStringLiteral("Loading frame 31\u2026"));
    // These are the frames fetched ahead from frame 1. After the jump they would only delay the
    // ones now needed.
    for (int passed = 2; passed <= 13; ++passed) EXPECT_FALSE(loader->pending.contains(passed)) << passed;
    // The window ahead of frame 30 runs past the last index, 39, and indexes from 40 on are
    // excused because no such frames exist.
    for (int ahead = 30; ahead <= 30 + PREFETCH; ahead += 1) EXPECT_TRUE(loader->pending.contains(ahead) || ahead >= 40);
    load(30, 200);
    EXPECT_EQ(panel.shown_index(), 30);
    EXPECT_EQ(shown_grey(), 200);
    panel.stop();
    EXPECT_FALSE(panel.info_text().contains(QStringLiteral("preparing")));
}

TEST_F(Panel, CrossfadeMovesAtTheOutputRateAndDissolves) {
    start(3);
    load_greys({0, 200, 100});
    panel.set_blend("crossfade", 2);
    panel.play_button()->click();
    ASSERT_EQ(panel.timer_interval(), 33);
    panel._advance();
    // Two blended frames between each pair ask for 72 fps, but the timer is capped at 33 ms. The
    // playhead therefore moves by elapsed time, 24 * 0.033 = 0.792 source frames a tick, and keeps
    // the real speed.
    const double step = 24 * 33 / 1000.0;
    EXPECT_NEAR(panel.position(), step, 1e-9);
    EXPECT_EQ(panel.index(), 0);
    // 0.792 of the way from 0 to 200 is about 158. The tolerance absorbs rounding in the blend.
    EXPECT_NEAR(shown_grey(), 200 * step, 3);
    EXPECT_TRUE(panel.time_text().endsWith(QStringLiteral("24→72 fps")));
    // At the last frame the dissolve does not wrap to the first.
    for (int i = 0; i < 2; ++i) panel._advance();
    // Two more ticks bring the playhead to 2.376. Dissolving into frame 0 there would darken the
    // picture to about 62 instead of 100.
    ASSERT_EQ(panel.index(), 2);
    EXPECT_EQ(shown_grey(), 100);
    // The position would be 3.168, past the end of three frames.
    panel._advance();  // wraps the playhead itself
    EXPECT_EQ(panel.index(), 0);
}

TEST_F(Panel, OneFrameWithCrossfadeReshowsItEachTick) {
    start(1);
    load(0, 60);
    panel.set_blend("crossfade", 2);
    panel.play_button()->click();
    for (int i = 0; i < 3; ++i) panel._advance();
    EXPECT_EQ(panel.index(), 0);
    // With one frame there is nothing to move towards, so the position must stay exactly 0 and not
    // drift by a fraction at each tick.
    EXPECT_EQ(panel.position(), 0.0);
    EXPECT_EQ(shown_grey(), 60);
}

TEST_F(Panel, MotionBlurWeightsTheNewestStrongest) {
    start(8);
    load_greys({0, 0, 0, 30, 60, 240, 0, 0});
    panel.set_blend("motionblur", 3);
    panel.show_frame(5);
    // Frames 3, 4 and 5 weigh 1 : 2 : 3, which gives 145. Weights in the opposite order would give
    // 75, so the check tells the direction too.
    EXPECT_NEAR(shown_grey(), (30 + 2 * 60 + 3 * 240) / 6.0, 2);
    // The first frame has no earlier ones to mix in and is shown by itself.
    panel.show_frame(0);
    EXPECT_EQ(shown_grey(), 0);

    // Frame 4 missing: 3 and 5 weigh 1 : 2, and 4 is asked for.
    panel.clear_caches();
    load(3, 30);
    load(5, 240);
    panel.show_frame(5);
    // Weights follow the rank among the frames at hand, not the distance from the shown one. This
    // gives (30 + 480) / 3 = 170.
    EXPECT_NEAR(shown_grey(), (30 + 2 * 240) / 3.0, 2);
    EXPECT_TRUE(loader->pending.contains(4));
}

TEST_F(Panel, AFailingThumbnailIsNotAskedForAgainAndAgain) {
    start(6);
    load_greys({10, 20});
    // Blending 4 frames makes frame 3 depend on 0 to 3, so each time it is shown the panel has a
    // reason to want the failing frame 2.
    panel.set_blend("motionblur", 4);
    panel.show_frame(3);
    loader->deliver(3, solid_image(40));
    const int before = loader->requests_of(2);
    // A null image is how the loader reports a failure. Several in a row must not each set off a
    // new request.
    for (int i = 0; i < 5; ++i) loader->deliver(2, QImage());
    panel.show_frame(3);
    // Frame 1 is included because fetching ahead from it would also reach frame 2.
    panel.show_frame(1);
    EXPECT_EQ(loader->requests_of(2), before);
    // Without frame 2 the others still show: 10, 20, 40 weighted 1 : 2 : 3.
    panel.show_frame(3);
    EXPECT_NEAR(shown_grey(), (10 + 2 * 20 + 3 * 40) / 6.0, 2);
    // A fresh start of the thumbnails tries again.
    panel.clear_caches();
    loader->deliver(3, solid_image(40));
    EXPECT_GT(loader->requests_of(2), before);
}

// A frame that cannot be shown never shows its neighbour's picture under its own counter: the view shows a marked
// empty frame and the info line says why, alike when stepping onto it and when its failure arrives while shown.
TEST_F(Panel, AFrameThatCannotBeShownIsShownMissingWithTheReason) {
    start(3);
    load_greys({90, 90});
    panel.show_frame(1);
    ASSERT_EQ(shown_grey(), 90);
    panel.show_frame(2);
    loader->fail(2, "f2.jpg: not a JPEG");
    const QColor empty(current().preview_bg);
    // Step 0 checks the failure arriving while the frame is shown. Step 1 leaves and comes back,
    // so the failure and its reason must have been kept.
    for (const int step : {0, 1}) {
        if (step == 1) {
            panel.show_frame(0);
            panel.show_frame(2);
        }
        // The marked empty frame counts as showing frame 2, unlike the -1 of a frame still
        // loading.
        EXPECT_EQ(panel.shown_index(), 2) << step;
        // Sampled near the top, away from the mark on the empty frame, so that the plain
        // background is read.
        EXPECT_EQ(shown_at(panel.view(), 0.5, 0.1), empty) << step;
        EXPECT_NE(shown_grey(), 90) << step;
        EXPECT_TRUE(panel.info_text().contains(QStringLiteral("can't be shown: f2.jpg: not a JPEG")))
            << panel.info_text().toStdString();
    }
    panel.show_frame(1);
    EXPECT_EQ(shown_grey(), 90);
    EXPECT_FALSE(panel.info_text().contains("can't be shown"));
}

TEST_F(Panel, GainThenStabilisationWithCompareShowingTheRawFrame) {
    panel.set_frames(photos(2));
    loader->deliver(0, split_image());
    // In the raw picture 0.2 is red and 0.6 is not. A shift right by 0.25 carries red to 0.6, so
    // that one point tells whether stabilisation was applied.
    const auto red_at = [&](double fx) { return shown_at(panel.view(), fx).red() > 150; };
    ASSERT_FALSE(red_at(0.6));
    EXPECT_FALSE(panel.compare_button()->isEnabled());

    panel.set_stabilization(shift_right(2, 0.25));
    EXPECT_TRUE(red_at(0.6));
    panel.set_deflicker(std::vector<double>{0.5, 0.5});
    // A gain of 0.5 turns 255 into about 127, read at a point that is red only after the shift.
    // Both effects are therefore in the same picture.
    EXPECT_NEAR(shown_at(panel.view(), 0.6).red(), 127, 2);
    EXPECT_TRUE(panel.info_text().endsWith(QStringLiteral("  ·  deflicker  ·  stabilized")));

    ASSERT_TRUE(panel.compare_button()->isEnabled());
    panel.compare_button()->click();
    EXPECT_FALSE(red_at(0.6));
    // Full 255 shows the gain is bypassed as well as the shift.
    EXPECT_EQ(shown_at(panel.view(), 0.2).red(), 255);
    EXPECT_TRUE(panel.info_text().endsWith(QStringLiteral("  ·  ORIGINAL — enhancements bypassed")));

    // Switching the last enhancement off turns compare mode off by itself.
    panel.set_deflicker(std::nullopt);
    panel.set_stabilization(std::nullopt);
    EXPECT_FALSE(panel.compare_button()->isChecked());
    EXPECT_FALSE(panel.compare_mode());
    EXPECT_FALSE(panel.compare_button()->isEnabled());
}

TEST_F(Panel, EffectsOfTheWrongLengthOrOddValuesNeverFail) {
    start(4);
    load_greys({100, 100, 100, 100});
    // Shorter than the sequence: frames past the end are shown unprocessed.
    panel.set_deflicker(std::vector<double>{2.0});
    // The level is doubled without another show_frame call, so a new setting renders the current
    // frame again by itself.
    EXPECT_EQ(shown_grey(), 200);
    panel.show_frame(3);
    EXPECT_EQ(shown_grey(), 100);
    // NaN leaves the frame as it is; 0 is applied as given.
    panel.set_deflicker(std::vector<double>{1, 1, 1, std::nan("")});
    EXPECT_EQ(shown_grey(), 100);
    panel.set_deflicker(std::vector<double>{1, 1, 1, 0.0});
    EXPECT_EQ(shown_grey(), 0);
    // Stabilisation of an older, longer sequence with its reference beyond this one.
    panel.set_stabilization(shift_right(40, 0.0, 30));
    panel.set_anchor_display(true);
    panel.set_anchor_rois({{0.1, 0.1, 0.2, 0.2}});
    panel.show_frame(2);
    // A correction of zero still gives a warp, one that moves nothing. It is not the same as
    // having no warp at all.
    EXPECT_EQ(panel.view()->anchor_warp(), (DisplayWarp{}));
    panel.set_stabilization(Stabilization{{}, 0, 0, 0});
    // Without any corrections there is nothing for this frame, so the view gets no warp and draws
    // the regions as they are.
    EXPECT_EQ(panel.view()->anchor_warp(), std::nullopt);
    EXPECT_EQ(shown_grey(), 100);
}

TEST_F(Panel, EqualSettingsDoNotRenderAgain) {
    start(2);
    load_greys({100, 100});
    // NaN never equals itself, so a plain comparison of the two lists would call the same setting
    // a change. The equal setting below must be recognised despite it.
    panel.set_deflicker(std::vector<double>{1.5, std::nan("")});
    panel.set_stabilization(shift_right(2, 0.1, 0));
    // Only the shown frame has been prepared. The other waits until it is shown.
    ASSERT_EQ(panel.prepared_cached(), 1u);
    panel.show_frame(1);
    ASSERT_EQ(panel.prepared_cached(), 2u);
    panel.set_deflicker(std::vector<double>{1.5, std::nan("")});
    panel.set_stabilization(shift_right(2, 0.1, 0));
    panel.set_blend("", 2);
    EXPECT_EQ(panel.prepared_cached(), 2u);
    panel.set_deflicker(std::vector<double>{1.4, 1.0});
    // A real change drops both prepared pictures, and rendering the shown frame again puts one
    // back.
    EXPECT_EQ(panel.prepared_cached(), 1u);
}

TEST_F(Panel, AnchorEditDuringPlaybackShowsTheReferenceUnstabilised) {
    start(3);
    for (int i = 0; i < 3; ++i) loader->deliver(i, split_image());
    panel.set_stabilization(shift_right(3, 0.25, 0));
    panel.show_frame(2);
    panel.play_button()->click();
    const auto red_at = [&](double fx) { return shown_at(panel.view(), fx).red() > 150; };
    ASSERT_TRUE(red_at(0.6));
    ASSERT_TRUE(panel.view()->anchor_warp().has_value());

    // Regions belong to the reference frame, here index 0, and are drawn on the unshifted photo.
    // Entering the mode therefore stops playback, jumps there and takes the stabilisation off the
    // picture.
    panel.set_anchor_edit(true);
    EXPECT_FALSE(panel.playing());
    EXPECT_EQ(panel.index(), 0);
    EXPECT_FALSE(red_at(0.6));
    EXPECT_FALSE(panel.view()->anchor_warp().has_value());

    panel.show_frame(1);
    panel.set_anchor_edit(false);
    // Leaving the mode stays on the frame reached during editing instead of going back to frame 2.
    EXPECT_EQ(panel.index(), 1);
    EXPECT_TRUE(red_at(0.6));
    EXPECT_EQ(panel.view()->anchor_warp(), (DisplayWarp{.dx = 0.25}));
}

TEST_F(Panel, RegionsDrawnInTheViewReachTheWindowAndTheCloseUps) {
    start(3);
    load_greys({100, 120, 140});
    panel.set_anchor_edit(true);
    QSignalSpy spy(&panel, &PreviewPanel::anchor_rois_changed);
    ImageView* view = panel.view();
    const QRectF r = *view->_frame_rect();
    const auto at = [&](double fx, double fy) {
        return QPoint(static_cast<int>(r.x() + fx * r.width()), static_cast<int>(r.y() + fy * r.height()));
    };
    QTest::mousePress(view, Qt::LeftButton, {}, at(0.2, 0.2));
    QTest::mouseMove(view, at(0.4, 0.5));
    QTest::mouseRelease(view, Qt::LeftButton, {}, at(0.4, 0.5));
    // The region drawn in the child view comes out once as the panel's own signal, so a window
    // needs to listen only to the panel.
    ASSERT_EQ(spy.count(), 1);
    ASSERT_EQ(panel.strip()->patches().size(), 1u);
    EXPECT_TRUE(panel.strip()->patches()[0].second.isNull());  // on the reference frame: no ghost

    panel.set_anchor_edit(false);
    panel.set_anchor_display(true);
    panel.show_frame(2);
    ASSERT_EQ(panel.strip()->patches().size(), 1u);
    // The second picture of a pair is cut from the reference, frame 0 with grey 100, and the first
    // from the shown frame 2 with grey 140.
    EXPECT_EQ(panel.strip()->patches()[0].second.toImage().pixelColor(0, 0).red(), 100);
    EXPECT_EQ(panel.strip()->patches()[0].first.toImage().pixelColor(0, 0).red(), 140);
    panel.set_anchor_display(false);
    EXPECT_TRUE(panel.strip()->patches().empty());
}

// Drawing regions: the strip's room is there from the start, so the first region does not move the picture; and
// Escape ends the drawing even when the click that started it left the focus on a button outside the panel.
TEST(PanelInAWindow, DrawingKeepsThePictureInPlaceAndEscapeEndsIt) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* outside = new QPushButton(QStringLiteral("Draw regions"), &window);
    auto* loader = new FakeLoader;
    auto* panel = new PreviewPanel(loader);
    layout->addWidget(outside);
    layout->addWidget(panel);
    window.resize(640, 560);
    window.show();
    QApplication::setActiveWindow(&window);
    // Keyboard focus needs an active window. Without it focusWidget below could be null and the
    // key press would have no target.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    panel->set_frames(photos(3));
    loader->deliver(0, solid_image(90));
    outside->setFocus();
    panel->set_anchor_edit(true);
    // Layout changes are carried out through posted events, so they have to run before the
    // geometry is read, here and again after the region is set.
    QApplication::processEvents();
    const QRect before = panel->view()->geometry();
    panel->set_anchor_rois({{0.2, 0.2, 0.3, 0.3}});
    QApplication::processEvents();
    ASSERT_EQ(panel->strip()->patches().size(), 1u);
    EXPECT_EQ(panel->view()->geometry(), before);
    QSignalSpy left(panel, &PreviewPanel::anchor_edit_left);
    // Sent to the widget that has the focus, not to the panel, so the test follows the way a real
    // key press would take.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(left.count(), 1);
    EXPECT_FALSE(panel->view()->anchor_edit());
}

TEST_F(Panel, AClickOnTheScrubberJumpsToThatFrame) {
    start(101);
    Scrubber* scrubber = panel.scrubber();
    const auto [left, right] = scrubber->handle_span();
    // Jumps forward, back and to the last frame. A plain slider would move by a page towards the
    // click instead of landing on the exact frame.
    for (const int frame : {80, 37, 100}) {
        // 101 frames have indexes 0 to 100, so frame / 100 is the handle's fraction of the way
        // between its end positions.
        const int x = static_cast<int>(std::lround(left + (right - left) * frame / 100.0));
        QTest::mouseClick(scrubber, Qt::LeftButton, {}, QPoint(x, scrubber->height() / 2));
        EXPECT_EQ(panel.index(), frame);
    }
}

TEST_F(Panel, KeyboardPlaysStepsJumpsAndLeavesEditMode) {
    start(5);
    QTest::keyClick(&panel, Qt::Key_Right);
    QTest::keyClick(&panel, Qt::Key_Right);
    EXPECT_EQ(panel.index(), 2);
    QTest::keyClick(&panel, Qt::Key_Left);
    EXPECT_EQ(panel.index(), 1);
    QTest::keyClick(&panel, Qt::Key_End);
    EXPECT_EQ(panel.index(), 4);
    QTest::keyClick(&panel, Qt::Key_Right);  // no wrap
    EXPECT_EQ(panel.index(), 4);
    QTest::keyClick(&panel, Qt::Key_Home);
    EXPECT_EQ(panel.index(), 0);
    QTest::keyClick(&panel, Qt::Key_Space);
    EXPECT_TRUE(panel.playing());
    QTest::keyClick(&panel, Qt::Key_Space);
    EXPECT_FALSE(panel.playing());

    // Keys reach the panel from the picture and from its buttons too.
    for (QWidget* child : std::initializer_list<QWidget*>{panel.view(), panel.play_button(), panel.next_button(), panel.scrubber()}) {
        const int before = panel.index();
        QTest::keyClick(child, Qt::Key_Right);
        // Exactly one step: a scrubber that moved itself and also passed the key on would end up
        // two frames further.
        EXPECT_EQ(panel.index(), before + 1) << child->metaObject()->className();
    }
    panel.show_frame(0);

    QSignalSpy left(&panel, &PreviewPanel::anchor_edit_left);
    // Outside edit mode there is nothing to leave, so Escape must not emit the signal.
    QTest::keyClick(&panel, Qt::Key_Escape);
    EXPECT_EQ(left.count(), 0);
    panel.set_anchor_edit(true);
    QTest::keyClick(&panel, Qt::Key_Escape);
    EXPECT_EQ(left.count(), 1);
    EXPECT_FALSE(panel.view()->anchor_edit());
}

// Brightness values as a store would give them.
struct FakeBrightness {
    std::optional<double> get(const std::filesystem::path& path) const {
        const auto found = values.find(path);
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
    // Tells a photo still waiting to be measured from one that failed: both have no value, but
    // only the first is pending.
    bool is_pending(const std::filesystem::path& path) const { return pending.count(path) != 0; }
    std::map<std::filesystem::path, double> values;
    std::set<std::filesystem::path> pending;
};

TEST_F(Panel, BrightnessInTheInfoLineAndTheMeasureBar) {
    const auto frames = photos(4);
    FakeBrightness store;
    store.values = {{frames[0], 30.5}, {frames[1], 31.5}};
    store.pending = {frames[2]};
    panel.set_frames(frames);
    panel.set_brightness_store(&store);
    EXPECT_TRUE(panel.measure_bar()->isVisible());
    // 30.5 shows as 30 and 31.5 below as 32, so halves round to the even number. Processed is 3
    // because the fourth photo, with neither a value nor a pending mark, counts as finished. Only
    // the third is still waiting.
    EXPECT_EQ(panel.info_text(), QStringLiteral("Frame 1 / 4 — f0.jpg  ·  brightness 30  ·  processed 3/4"));
    panel.show_frame(1);
    EXPECT_TRUE(panel.info_text().contains(QStringLiteral("brightness 32")));
    panel.show_frame(2);
    EXPECT_TRUE(panel.info_text().contains(QStringLiteral("brightness …")));
    panel.show_frame(3);  // unreadable: no value, not pending
    EXPECT_EQ(panel.info_text(), QStringLiteral("Frame 4 / 4 — f3.jpg  ·  processed 3/4"));

    store.pending.clear();
    store.values[frames[2]] = 12;
    // The fake store sends no notice of its change, so the panel has to look again by itself until
    // nothing is pending.
    EXPECT_TRUE(waits::until([&] { return !panel.measure_bar()->isVisible(); }));
    EXPECT_EQ(panel.info_text(), QStringLiteral("Frame 4 / 4 — f3.jpg"));
    // The store is local to this test and ends before the fixture's panel does, so the panel must
    // let go of it first.
    panel.set_brightness_store(nullptr);
    panel.show_frame(0);
    EXPECT_EQ(panel.info_text(), QStringLiteral("Frame 1 / 4 — f0.jpg"));
}

TEST(PanelWithItsLoader, ShowsThumbnailsMadeFromThePhotos) {
    const fixtures::TempDir dir;
    const std::vector<std::filesystem::path> frames{
        fixtures::write_jpeg(dir / "DCIM/100/a.jpg", fixtures::solid(64, 48, 200, 40, 40)),
        fixtures::write_jpeg(dir / "DCIM/100/b.jpg", fixtures::solid(64, 48, 40, 40, 200)),
        dir / "DCIM/100/missing.jpg"};
    PreviewPanel panel;
    panel.resize(640, 520);
    panel.show();
    BrightnessStore store;
    store.ensure(frames);
    panel.set_frames(frames);
    panel.set_brightness_store(&store);
    // Two, not three: the missing file never gives a thumbnail to cache.
    EXPECT_TRUE(waits::until([&] { return panel.raw_cached() == 2; }));
    // The missing photo has to count as processed, or the bar would stay for good.
    EXPECT_TRUE(waits::until([&] { return !panel.measure_bar()->isVisible(); }));
    EXPECT_TRUE(panel.info_text().contains(QStringLiteral("  ·  brightness "))) << panel.info_text().toStdString();
    EXPECT_GT(shown_at(panel.view()).red(), 150);
    panel.show_frame(1);
    EXPECT_GT(shown_at(panel.view()).blue(), 150);
    // The photo without a thumbnail shows as missing, never as the last picture, while the info line names it.
    panel.show_frame(2);
    EXPECT_TRUE(panel.info_text().startsWith(QStringLiteral("Frame 3 / 3 — missing.jpg")));
    ASSERT_TRUE(waits::until([&] { return panel.info_text().contains("can't be shown: "); }));
    EXPECT_EQ(shown_at(panel.view(), 0.5, 0.1), QColor(current().preview_bg));
    EXPECT_LT(shown_at(panel.view()).blue(), 150);
    // The panel reads from the store, so it is shut down first. Both stop while the folder,
    // declared before them, still exists.
    panel.shutdown();
    store.shutdown();
}

TEST(PanelWithItsLoader, ASequenceReplacedWhileLoadingShowsOnlyTheNewPhotos) {
    const fixtures::TempDir dir;
    const auto [reds, blues] = red_and_blue_photos(dir);
    PreviewPanel panel;
    panel.resize(640, 520);
    panel.show();
    panel.set_frames(reds);
    // Replaces the list while the first photos may still be loading. A red thumbnail finishing
    // late has the same index as a blue one and must not be filed under it.
    panel.set_frames(blues);
    EXPECT_TRUE(waits::until([&] { return panel.raw_cached() == 6; }));
    for (int i = 0; i < 6; ++i) {
        panel.show_frame(i);
        EXPECT_GT(shown_at(panel.view()).blue(), 150) << i;
    }
    panel.shutdown();
}

// Writes the panel in both scenes, in display and in edit mode, to the build folder, to be looked at by eye.
TEST(PanelRender, RendersBothScenesForReview) {
    const QDir out(QCoreApplication::applicationDirPath() + "/renders");
    ASSERT_TRUE(out.mkpath("."));
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    const auto frames = photos(40);
    FakeBrightness store;
    // The first 26 frames get values from 90 to 115 and the rest are marked pending, so the
    // renders show a measure bar that is partly filled.
    for (std::size_t i = 0; i < frames.size(); ++i) (i < 26 ? store.values[frames[i]] = 90.0 + static_cast<double>(i) : 0);
    for (std::size_t i = 26; i < frames.size(); ++i) store.pending.insert(frames[i]);
    const QImage thumb = _array_to_pixmap(freeze(fixtures::textured(800, 533, 3))).toImage();
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*app, mode);
        for (const bool edit : {false, true}) {
            // A new loader and panel for each combination, so no mode or cached picture carries
            // over from the render before.
            auto* loader = new FakeLoader;
            PreviewPanel panel(loader);
            panel.resize(900, 700);
            panel.show();
            panel.set_frames(frames);
            // Frames 0 to 12 cover both frames shown below, 0 in edit mode and 7 in display mode.
            for (int i = 0; i < 13; ++i) loader->deliver(i, thumb);
            panel.set_brightness_store(&store);
            panel.set_deflicker(std::vector<double>(frames.size(), 1.1));
            panel.set_stabilization(Stabilization{std::vector<Correction>(frames.size(), {.dx = 0.03, .dy = -0.02}),
                                                  0.04, 0.04, 0});
            panel.set_anchor_rois({{0.08, 0.1, 0.22, 0.18}, {0.6, 0.55, 0.25, 0.3}, {0.4, 0.02, 0.12, 0.1}});
            panel.set_anchor_display(true);
            panel.set_anchor_status(edit ? "ready" : "measuring", 3, 10);
            panel.set_anchor_edit(edit);
            panel.show_frame(edit ? 0 : 7);
            const QString name = QStringLiteral("preview_%1_%2.png").arg(mode, edit ? "edit" : "display");
            EXPECT_TRUE(panel.grab().save(out.filePath(name))) << name.toStdString();
        }
    }
    // The theme belongs to the whole application, so tests run after this one in the same process
    // would otherwise get the light one.
    apply_theme(*app, "dark");
}

TEST(StatusChip, TakesTheFirstCornerThatCoversNoRegion) {
    const QRectF picture(0, 0, 400, 300);
    const QSizeF chip(120, 22);
    // The picture fills the view and leaves no room beside it, so the chip goes inside, 10 pixels
    // from the edges.
    EXPECT_EQ(status_chip_rect(picture, picture, chip, {}), QRectF(10, 10, 120, 22));
    const QRectF near_top_left(20, 20, 60, 40);
    // The first place covers x 10 to 130 and y 10 to 32 and meets the region. The next is the top
    // right, at 400 - 10 - 120 = 270.
    EXPECT_EQ(status_chip_rect(picture, picture, chip, {near_top_left}), QRectF(270, 10, 120, 22));
    const QRectF across_the_top(0, 0, 400, 60);
    // Both top corners are covered, so the bottom left follows, at 300 - 10 - 22 = 268.
    EXPECT_EQ(status_chip_rect(picture, picture, chip, {across_the_top}), QRectF(10, 268, 120, 22));
    const QRectF everywhere(0, 0, 400, 300);
    EXPECT_EQ(status_chip_rect(picture, picture, chip, {everywhere}), QRectF(10, 10, 120, 22)) << "all covered: the first";
}

// A view with room above or below the picture (a wide pane, a tall one) takes the chip there: it hides no photo.
TEST(StatusChip, SitsBesideThePictureWhereTheViewLeavesRoom) {
    const QSizeF chip(120, 22);
    const QRectF tall_view(0, 0, 400, 400), picture(0, 50, 400, 300);
    // There are 50 pixels free above and below, and above is preferred. The chip ends 5 pixels
    // over the picture: 50 - 5 - 22 = 23.
    EXPECT_EQ(status_chip_rect(tall_view, picture, chip, {}), QRectF(10, 23, 120, 22));
    const QRectF room_below(0, 10, 400, 400);
    // The 10 pixels above are too few for a chip 22 high, so it goes below, 5 pixels under the
    // picture's end at 410.
    EXPECT_EQ(status_chip_rect(QRectF(0, 0, 400, 460), room_below, chip, {}), QRectF(10, 415, 120, 22));
    EXPECT_FALSE(status_chip_rect(tall_view, picture, chip, {}).intersects(picture));
}

#include "moc_preview_fakes.cpp"
