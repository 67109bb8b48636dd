// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/main_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTest>
#include <QTextDocument>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>
#include <QUrl>

#include "tests/day_to_night.h"
#include "tests/fixtures.h"
#include "tests/gui/waits.h"
#include "timelapse_app/gui/brightness.h"
#include "timelapse_app/gui/panels.h"
#include "timelapse_app/gui/preview.h"
#include "timelapse_app/gui/preview_view.h"
#include "timelapse_app/gui/stabilization.h"
#include "timelapse_app/gui/theme.h"
#include "timelapse_app/gui/worker.h"
#include "timelapse_app/deflicker.h"
#include "timelapse_app/deflicker_exposure.h"
#include "timelapse_app/jpeg.h"

using namespace timelapse;
using namespace timelapse::gui;
using fixtures::TempDir;
namespace fs = std::filesystem;

// Drives the main window much as a user does: finds controls by object name, clicks or sets them,
// and checks labels, settings, written videos and drawn pixels. The fixture empties the settings
// store before each test, answers message boxes from one field and records them, so several
// windows made in one test act as relaunches over the same store. Jobs and background measurements
// report later, so tests wait for a condition before they read a result. The look belongs to the
// whole application, so tests that draw in both looks return to the dark one at their end.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace timelapse::gui {

// The window's job bookkeeping, which no control shows directly.
struct MainWindowProbe {
    // Sets the job's start and restarts the time-left estimate at the same instant with encoding
    // as its one stage, so that the two agree on the time gone by. The seconds are counted on the
    // steady clock, as the progress test does.
    static void set_job_started(MainWindow& w, double seconds) {
        w._job_started = seconds;
        w._time_left.start({"encoding"}, seconds);
    }
    static JobWorker* job_worker(const MainWindow& w) { return w._worker; }
    static void set_last_output(MainWindow& w, const fs::path& video) { w._last_output = video; }
    // The timer that delays filtering after brightness results or slider moves. A test can start
    // it by hand to cause a late refresh at a chosen moment.
    static QTimer* measure_refilter(const MainWindow& w) { return w._measure_refilter; }
    static StabilizationStore* stab_store(const MainWindow& w) { return w._stab_store; }
    static void stab_progress(MainWindow& w, int done, int total) { w._on_stab_progress(done, total); }
    static void progress(MainWindow& w, int cur, int total, const QString& name) { w._on_progress(cur, total, name); }
    static fs::path draft_output_path(const MainWindow& w) { return w._draft_output_path(); }
    static QThread* job_thread(const MainWindow& w) { return w._thread; }
};

}  // namespace timelapse::gui

namespace {

// A control or panel of the window by its object name; a missing one ends the test.
template <class Widget = QWidget>
Widget* find(const QObject& parent, const char* name) {
    // The search goes through all descendants and matches class and name together, so a control of
    // the right name but another class counts as missing. An exception is used because the result
    // is needed inside expressions, where the ASSERT macros cannot stand.
    auto* widget = parent.findChild<Widget*>(QString::fromLatin1(name));
    if (!widget) throw std::runtime_error(std::string("no widget named ") + name);
    return widget;
}

template <class Panel>
Panel* panel(const MainWindow& w) {
    // Finds a panel by its class alone and gives the first match, so it suits classes of which the
    // window holds one.
    auto* found = w.findChild<Panel*>();
    if (!found) throw std::runtime_error("no such panel");
    return found;
}

// Reads what the user sees: for a spin box that is the shown text with its suffix or special word,
// such as "10 %" or "last", and not the number. Other kinds of widget throw, so a wrong name does
// not pass as an empty text.
QString text_of(const MainWindow& w, const char* name) {
    const QWidget* widget = find(w, name);
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return label->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(widget)) return edit->text();
    if (const auto* spin = qobject_cast<const QSpinBox*>(widget)) return spin->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) return button->text();
    throw std::runtime_error(std::string("no text on ") + name);
}

bool enabled(const MainWindow& w, const char* name) { return find(w, name)->isEnabled(); }

// Sends a mouse press and release to the control, so a disabled button ignores it as it would for
// the user.
void click(const MainWindow& w, const char* name) { QTest::mouseClick(find<QAbstractButton>(w, name), Qt::LeftButton); }

struct Message {
    MessageKind kind;
    QString title;
    QString text;
};

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Writes `count` textured photos of `width` x `height` into DCIM/100MEDIA and returns the DCIM folder.
fs::path write_card(const TempDir& dir, int count, int width = 160, int height = 120) {
    // Each photo gets its own seed and so its own picture. The numbers start at 1000 and keep one
    // width, so name order is shooting order. Calling this again with a larger count writes the
    // same names again and adds the new ones.
    for (int i = 0; i < count; ++i)
        fixtures::write_jpeg(dir / ("DCIM/100MEDIA/IMG_" + std::to_string(1000 + i) + ".JPG"),
                             fixtures::textured(width, height, static_cast<unsigned>(i + 1)));
    return dir / "DCIM";
}

// Where the tests leave pictures of the window to look at.
QDir renders() {
    QDir out(QCoreApplication::applicationDirPath() + "/renders");
    out.mkpath(".");
    return out;
}

// Every test starts from an empty settings store and answers message boxes without showing them.
class MainWindowTest : public testing::Test {
protected:
    // The store outlives each window, so without this a test would start with whatever the test
    // before it saved on closing.
    void SetUp() override { MainWindow::_settings()->clear(); }

    // The handler refers to the fixture and reads the answer at the moment a box would open. A
    // test can therefore change the answer between two clicks, and the window must not outlive the
    // fixture.
    std::unique_ptr<MainWindow> make_window() {
        auto window = std::make_unique<MainWindow>();
        window->set_message_handler([this](MessageKind kind, const QString& title, const QString& text) {
            messages.push_back({kind, title, text});
            return answer;
        });
        return window;
    }

    // A window of `size` on screen, showing a card of three photos.
    std::unique_ptr<MainWindow> shown_window(const TempDir& dir, QSize size) {
        auto window = make_window();
        window->resize(size);
        window->show();
        // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal
        // form.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        panel<SourcePanel>(*window)->choose_folder(q(write_card(dir, 3)));
        return window;
    }

    // True as soon as any recorded message has this title. A test that runs several jobs has to
    // clear the messages before each, or the box of an earlier job ends the wait at once.
    bool wait_for_message(const QString& title) {
        return waits::until([&] {
            return std::any_of(messages.begin(), messages.end(), [&](const Message& m) { return m.title == title; });
        });
    }

    std::vector<Message> messages;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
};

}  // namespace

TEST(FormatEta, RoundsHalvesToEvenAndPicksTheUnit) {
    const std::pair<double, const char*> cases[] = {{42.4, "42 s"},        {59.5, "1:00 min"},   {60.5, "1:00 min"},
                                                    {125, "2:05 min"},     {3599.6, "1 h 00 min"}, {3725, "1 h 02 min"},
                                                    {0.5, "0 s"},          {2.5, "2 s"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(_format_eta(seconds), text) << seconds;
}

// No value stands for full resolution, which blanks, a zero and the word in any letter case all
// mean. Anything else must be a whole number once the spaces around it are removed; 12.5 is
// refused and not cut to 12.
TEST(ParseWidth, FullResolutionWordsNumbersAndRefusals) {
    for (const char* full : {"original", "ORIGINAL", "0", "", "  "}) EXPECT_EQ(parse_width(full), std::nullopt) << full;
    EXPECT_EQ(parse_width(" 1600 "), 1600);
    for (const char* bad : {"1600px", "wide", "12.5"})
        EXPECT_EQ(fixtures::error_message([&] { parse_width(bad); }), "Width must be a number or 'original'.") << bad;
}

// Only a last folder named DCIM, in any letter case, moves the file one level up; a deeper folder
// keeps it inside. A suffix is added and does not replace another, so clip.mov becomes
// clip.mov.mp4, while one already there in capitals is left alone.
TEST(Paths, DefaultOutputBesideDcimAndMp4Suffix) {
    EXPECT_EQ(beside_dcim("/media/card/DCIM", "timelapse.mp4"), "/media/card/timelapse.mp4");
    EXPECT_EQ(beside_dcim("/media/card/dcim/", "timelapse.mp4"), "/media/card/timelapse.mp4");
    EXPECT_EQ(beside_dcim("/media/card/DCIM/100MEDIA", "timelapse.mp4"), "/media/card/DCIM/100MEDIA/timelapse.mp4");
    EXPECT_EQ(with_suffix("/x/clip", ".mp4"), "/x/clip.mp4");
    EXPECT_EQ(with_suffix("/x/clip.MP4", ".mp4"), "/x/clip.MP4");
    EXPECT_EQ(with_suffix("/x/clip.mov", ".mp4"), "/x/clip.mov.mp4");
    EXPECT_EQ(with_suffix("/x/clip.MOV", ".mov"), "/x/clip.MOV");
}

TEST(Anchors, ParseKeepsOnlyFourNumbersInRangeAndFormatRoundsToFourDecimals) {
    // Of the five parts only the first survives: the others are empty, not a number, above 1, and
    // five numbers long. A bad region is dropped by itself and does not spoil its neighbours.
    EXPECT_EQ(MainWindow::_parse_anchors("0.1,0.2,0.3,0.4;;x,0,0,0;0.5,0.5,0.2,1.2;0.2,0.2,0.1,0.1,0.1"),
              (std::vector<AnchorRegion>{{0.1, 0.2, 0.3, 0.4}}));
    EXPECT_EQ(MainWindow::_parse_anchors(" 1e-1 , 0 ,1, 0.5"), (std::vector<AnchorRegion>{{0.1, 0, 1, 0.5}}));
    EXPECT_TRUE(MainWindow::_parse_anchors("").empty());
    // The texts nan and inf can be read as floating-point numbers, so rejecting words is not
    // enough; the range has to exclude them as well.
    EXPECT_TRUE(MainWindow::_parse_anchors("nan,0,0,0;inf,0,0,0").empty());
    EXPECT_EQ(format_anchors({{0.1, 0.2, 0.25, 0.3}, {0.5, 0.05, 0.1, 0.125}}),
              "0.1000,0.2000,0.2500,0.3000;0.5000,0.0500,0.1000,0.1250");
    EXPECT_EQ(format_anchors({}), "");
}

TEST_F(MainWindowTest, FirstLaunchShowsTheDefaults) {
    auto w = make_window();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Velkora \u2014 Framewright"));
    EXPECT_EQ(text_of(*w, "ThemeToggle"), QStringLiteral("\u2600"));
    EXPECT_EQ(panel<VideoPanel>(*w)->settings(), VideoSettings{});
    EXPECT_EQ(panel<VideoPanel>(*w)->width_text(), "1920");
    EXPECT_EQ(panel<SelectionPanel>(*w)->range(), FrameRange{});
    EXPECT_EQ(panel<EnhancementPanel>(*w)->settings(), EffectSettings{});
    // The threshold has no value while the filter is off, although the slider already stands at
    // 30. The two must not be confused: the first says what is filtered, the second what would be.
    EXPECT_EQ(panel<DarknessPanel>(*w)->threshold(), std::nullopt);
    EXPECT_EQ(panel<DarknessPanel>(*w)->slider_threshold(), 30);
    EXPECT_TRUE(panel<CachePanel>(*w)->reuse());
    // A zero in these two boxes means no bound and is shown as a word.
    EXPECT_EQ(text_of(*w, "end_spin"), "last");
    EXPECT_EQ(text_of(*w, "limit_spin"), "all");
    EXPECT_EQ(text_of(*w, "stabilize_shift_spin"), "10 %");
    // Controls that depend on a checkbox, a mode or a finished video start disabled.
    for (const char* off : {"deflicker_passes_spin", "deflicker_exposure_check", "stabilize_mode_combo", "stabilize_window_spin",
                            "stabilize_shift_spin", "anchor_edit_btn", "anchor_clear_btn", "blend_mode_combo",
                            "blend_frames_spin", "open_btn", "cancel_btn"})
        EXPECT_FALSE(enabled(*w, off)) << off;
    EXPECT_EQ(text_of(*w, "anchor_label"), QStringLiteral("none yet \u2014 draw on the preview"));
    EXPECT_EQ(text_of(*w, "blend_fps_label"), "");
    EXPECT_EQ(text_of(*w, "status"), "Select your DCIM folder to begin.");
    EXPECT_EQ(text_of(*w, "selection_label"), "No images.");
    // Build can be clicked even without a folder; the click is then refused with a message, which
    // tells more than a grey button.
    EXPECT_TRUE(enabled(*w, "build_btn"));
    EXPECT_EQ(find<QSplitter>(*w, "splitter")->sizes().size(), 2);
}

TEST_F(MainWindowTest, SettingsRoundTripThroughTheStore) {
    // The values chosen here differ from the defaults, so a setting that is not stored shows up as
    // a difference after the relaunch.
    const VideoSettings video{.fps = 30, .quality = 5, .codec = "h265"};
    const EffectSettings effects{.deflicker = true,
                                 .deflicker_window = 21,
                                 .deflicker_passes = 3,
                                 .deflicker_exposure = true,
                                 .stabilize = true,
                                 .stabilize_mode = "anchor",
                                 .stabilize_window = 45,
                                 .stabilize_max_shift = 12,
                                 .stabilize_anchors = std::vector<AnchorRegion>{{0.123456, 0.2, 0.3, 0.4}},
                                 .blend = true,
                                 .blend_mode = "motionblur",
                                 .blend_frames = 4};
    QList<int> saved_sizes;
    {
        auto w = make_window();
        panel<SourcePanel>(*w)->set_output("  /videos/clip.mp4");
        panel<VideoPanel>(*w)->set_settings(video);
        panel<VideoPanel>(*w)->set_width_text("wide");
        panel<SelectionPanel>(*w)->set_range({.start = 7, .end = 0, .step = 3, .limit = 0});
        panel<EnhancementPanel>(*w)->set_settings(effects);
        panel<DarknessPanel>(*w)->set_threshold(44);
        panel<CachePanel>(*w)->set_reuse(false);
        w->resize(1300, 900);
        w->show();
        find<QSplitter>(*w, "splitter")->setSizes({420, 860});
        // The splitter may adjust the requested sizes to the width it has, so the sizes it really
        // took are the ones to compare with later.
        saved_sizes = find<QSplitter>(*w, "splitter")->sizes();
        // Closing is what writes the settings; the block then destroys the window, so the next one
        // has only the store to go by.
        w->close();
    }
    // Regions are stored with four decimals, so 0.123456 comes back as 0.1235. The expected
    // effects below are adjusted to this.
    EXPECT_EQ(MainWindow::_settings()->value("stabilize_anchors").toString(), "0.1235,0.2000,0.3000,0.4000");
    EXPECT_EQ(MainWindow::_settings()->value("deflicker_passes").toInt(), 3);
    auto w = make_window();
    EXPECT_EQ(text_of(*w, "output_edit"), "  /videos/clip.mp4");
    EXPECT_EQ(panel<VideoPanel>(*w)->settings(), video);
    EXPECT_EQ(panel<VideoPanel>(*w)->width_text(), "wide");
    // Start goes back to 1 while the step of 3 is kept: start, end and limit fit one card, a step
    // suits the next one too.
    EXPECT_EQ(panel<SelectionPanel>(*w)->range(), (FrameRange{.start = 1, .end = 0, .step = 3, .limit = 0}))
        << "the range is not remembered";
    EffectSettings rounded = effects;
    rounded.stabilize_anchors = std::vector<AnchorRegion>{{0.1235, 0.2, 0.3, 0.4}};
    EXPECT_EQ(panel<EnhancementPanel>(*w)->settings(), rounded);
    EXPECT_TRUE(enabled(*w, "anchor_clear_btn"));
    EXPECT_EQ(panel<DarknessPanel>(*w)->threshold(), 44);
    EXPECT_FALSE(panel<CachePanel>(*w)->reuse());
    w->show();
    EXPECT_EQ(w->size(), QSize(1300, 900));
    EXPECT_EQ(find<QSplitter>(*w, "splitter")->sizes(), saved_sizes);
}

// A number out of range is moved to the nearest bound: 500 fps becomes 120, nine passes become 3,
// a step of -4 becomes 1. A word or type the window does not know falls back to the default, so
// "high" gives quality 8 and "vp9" gives h264. Among the anchors only the broken parts are lost.
TEST_F(MainWindowTest, BadStoredValuesFallBack) {
    {
        const auto s = MainWindow::_settings();
        s->setValue("fps", 500);
        s->setValue("codec", "vp9");
        s->setValue("stabilize_mode", "wobble");
        s->setValue("blend_mode", 3);
        s->setValue("quality", "high");
        s->setValue("step", -4);
        s->setValue("deflicker", "true");
        s->setValue("deflicker_passes", 9);
        s->setValue("stabilize_anchors", "0.1,0.2,0.3,0.4;garbage;0.5,0.5,0.2,1.2");
        s->setValue("geometry", QByteArray("not a geometry"));
    }
    auto w = make_window();
    EXPECT_EQ(panel<VideoPanel>(*w)->settings(), (VideoSettings{.fps = 120, .quality = 8, .codec = "h264"}));
    const EffectSettings effects = panel<EnhancementPanel>(*w)->settings();
    EXPECT_EQ(effects.stabilize_mode, "lock");
    EXPECT_EQ(effects.blend_mode, "crossfade");
    EXPECT_TRUE(effects.deflicker);
    EXPECT_EQ(effects.deflicker_passes, 3);
    EXPECT_EQ(panel<SelectionPanel>(*w)->range().step, 1);
    EXPECT_EQ(panel<EnhancementPanel>(*w)->anchors(), (std::vector<AnchorRegion>{{0.1, 0.2, 0.3, 0.4}}));
    EXPECT_GE(w->width(), 1080);
    // QSettings reads an unquoted value with commas as a list of strings. Joined with commas
    // again, these seven entries give two regions, because the semicolon sits inside the fourth
    // entry.
    MainWindow::_settings()->setValue("stabilize_anchors", QStringList{"0.1", "0.2", "0.3", "0.4;0.5", "0.5", "0.1", "0.1"});
    EXPECT_EQ(panel<EnhancementPanel>(*make_window())->anchors(),
              (std::vector<AnchorRegion>{{0.1, 0.2, 0.3, 0.4}, {0.5, 0.5, 0.1, 0.1}}))
        << "a hand-written, unquoted list of regions";
}

// The rate shown is the frame rate times one more than the inserted frames: 30 x 4 = 120, then 25
// x 4 = 100. Motion blur needs at least two frames, so choosing it lifts the 1 to 2, and it adds
// no frames, so the label empties. Going back to crossfade lowers the minimum to 1 again but keeps
// the 2.
TEST_F(MainWindowTest, BlendStabiliseAndDeflickerControlsFollowTheirRules) {
    auto w = make_window();
    find<QCheckBox>(*w, "blend_check")->setChecked(true);
    find<QSpinBox>(*w, "fps_spin")->setValue(30);
    find<QSpinBox>(*w, "blend_frames_spin")->setValue(3);
    EXPECT_EQ(text_of(*w, "blend_fps_label"), QStringLiteral("\u2192 output 120 fps"));
    find<QSpinBox>(*w, "fps_spin")->setValue(25);
    EXPECT_EQ(text_of(*w, "blend_fps_label"), QStringLiteral("\u2192 output 100 fps"));
    find<QSpinBox>(*w, "blend_frames_spin")->setValue(1);
    find<QComboBox>(*w, "blend_mode_combo")->setCurrentIndex(1);
    EXPECT_EQ(panel<EnhancementPanel>(*w)->settings().blend_frames, 2);
    EXPECT_EQ(text_of(*w, "blend_fps_label"), "");
    find<QComboBox>(*w, "blend_mode_combo")->setCurrentIndex(0);
    EXPECT_EQ(panel<EnhancementPanel>(*w)->settings().blend_frames, 2);
    EXPECT_EQ(find<QSpinBox>(*w, "blend_frames_spin")->minimum(), 1);

    find<QCheckBox>(*w, "stabilize_check")->setChecked(true);
    // The first mode has no use for a smoothing window, so ticking stabilisation alone does not
    // enable that box.
    EXPECT_FALSE(enabled(*w, "stabilize_window_spin"));
    find<QComboBox>(*w, "stabilize_mode_combo")->setCurrentIndex(1);
    EXPECT_TRUE(enabled(*w, "stabilize_window_spin"));
    find<QComboBox>(*w, "stabilize_mode_combo")->setCurrentIndex(2);
    EXPECT_TRUE(enabled(*w, "anchor_edit_btn"));
    EXPECT_FALSE(enabled(*w, "anchor_clear_btn"));
    click(*w, "anchor_edit_btn");
    EXPECT_EQ(text_of(*w, "anchor_edit_btn"), "Done drawing");
    auto* preview = find<PreviewPanel>(*w, "preview");
    // Emitting the preview's signal by hand stands in for drawing a region with the mouse.
    emit preview->anchor_rois_changed({{0.1, 0.1, 0.2, 0.2}});
    EXPECT_TRUE(enabled(*w, "anchor_clear_btn"));
    EXPECT_EQ(text_of(*w, "anchor_label"), "1 region(s)");
    find<QComboBox>(*w, "stabilize_mode_combo")->setCurrentIndex(0);
    // Leaving anchor mode ends the drawing as well: the button is released, gets its first text
    // back and is disabled. A region remains, yet Clear is disabled too, because both belong to
    // anchor mode.
    EXPECT_FALSE(find<QPushButton>(*w, "anchor_edit_btn")->isChecked());
    EXPECT_EQ(text_of(*w, "anchor_edit_btn"), "Draw regions");
    EXPECT_FALSE(enabled(*w, "anchor_edit_btn"));
    EXPECT_FALSE(enabled(*w, "anchor_clear_btn"));

    find<QCheckBox>(*w, "deflicker_check")->setChecked(true);
    EXPECT_TRUE(enabled(*w, "deflicker_passes_spin"));
    find<QSpinBox>(*w, "deflicker_passes_spin")->setValue(2);
    EXPECT_EQ(panel<EnhancementPanel>(*w)->settings().deflicker_passes, 2);
    EXPECT_EQ(find<QSpinBox>(*w, "deflicker_passes_spin")->maximum(), 3);
}

TEST_F(MainWindowTest, SelectionLabelCountsFramesAndSeconds) {
    TempDir dir;
    // Empty files are enough, because the label counts the photos found by name and does not need
    // their pictures.
    for (int i = 0; i < 480; ++i) fixtures::write_bytes(dir / ("IMG_" + std::to_string(1000 + i) + ".JPG"), {});
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(dir.path()));
    find<QSpinBox>(*w, "step_spin")->setValue(2);
    // A step of 2 takes 240 of 480 frames: 10.0 s at 24 fps, and 8.0 s once the rate is 30. A
    // start of 500 lies past the last photo and selects nothing, which is a valid result and not
    // an error.
    EXPECT_EQ(text_of(*w, "selection_label"), QStringLiteral("240 of 480 frames selected \u2192 ~10.0s of video at 24 fps."));
    find<QSpinBox>(*w, "fps_spin")->setValue(30);
    EXPECT_EQ(text_of(*w, "selection_label"), QStringLiteral("240 of 480 frames selected \u2192 ~8.0s of video at 30 fps."));
    find<QSpinBox>(*w, "start_spin")->setValue(500);
    EXPECT_EQ(text_of(*w, "selection_label"), QStringLiteral("0 of 480 frames selected \u2192 ~0.0s of video at 30 fps."));
    find<QCheckBox>(*w, "stabilize_check")->setChecked(true);
    find<QComboBox>(*w, "stabilize_mode_combo")->setCurrentIndex(2);
    find<QSpinBox>(*w, "start_spin")->setValue(1);
    // In anchor mode without regions the label carries a hint in front of the arrow, so the user
    // sees what is still to be done before a build.
    EXPECT_TRUE(text_of(*w, "selection_label").contains(" (draw anchor regions on the preview) \u2192"));
}

TEST_F(MainWindowTest, PickingAFolderFillsTheOutputAndScans) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 3);
    auto w = make_window();
    auto* source = panel<SourcePanel>(*w);
    source->choose_folder(q(dcim));
    EXPECT_EQ(text_of(*w, "output_edit"), q(dir / "timelapse.mp4"));
    EXPECT_EQ(text_of(*w, "status"), "Found 3 image(s).");
    // Three frames at 24 fps last 0.125 s, shown with one decimal.
    EXPECT_EQ(text_of(*w, "selection_label"), QStringLiteral("3 of 3 frames selected \u2192 ~0.1s of video at 24 fps."));
    // A single blank is not empty. The test makes sure that the next folder does not put its
    // default path over it.
    source->set_output(" ");
    source->choose_folder(q(dcim / "100MEDIA"));
    EXPECT_EQ(text_of(*w, "output_edit"), " ") << "blanks are an output of the user's";
    source->choose_output("/x/clip");
    EXPECT_EQ(source->output(), "/x/clip.mp4");
}

// A ProRes video is a .mov: the output's video suffix follows the codec, and so do the default and a bare name.
TEST_F(MainWindowTest, TheOutputsSuffixFollowsTheCodec) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 1);
    auto w = make_window();
    auto* source = panel<SourcePanel>(*w);
    auto* codec = w->findChild<QComboBox*>(QStringLiteral("codec_combo"));
    source->choose_folder(q(dcim));
    // The entry is looked up by the codec's key stored with it, so the test does not depend on the
    // order or wording of the list.
    codec->setCurrentIndex(codec->findData(QStringLiteral("prores_4444")));
    EXPECT_EQ(text_of(*w, "output_edit"), q(dir / "timelapse.mov"));
    source->choose_output("/x/clip");
    EXPECT_EQ(source->output(), "/x/clip.mov");
    codec->setCurrentIndex(codec->findData(QStringLiteral("h265")));
    // The codec change swaps .mov for .mp4 even on a path the user chose; only the suffix changes,
    // not the name. The .mkv below is not one of the suffixes that are swapped.
    EXPECT_EQ(source->output(), "/x/clip.mp4");
    source->set_output("/x/clip.mkv");
    codec->setCurrentIndex(codec->findData(QStringLiteral("prores_hq")));
    EXPECT_EQ(source->output(), "/x/clip.mkv") << "a name of the user's own is left alone";
}

TEST_F(MainWindowTest, OutputFollowsTheFolderUntilTheUserSetsOne) {
    TempDir dir;
    auto w = make_window();
    auto* source = panel<SourcePanel>(*w);
    auto* folder_edit = find<QLineEdit>(*w, "dcim_edit");
    auto* output_edit = find<QLineEdit>(*w, "output_edit");
    // setText alone does not emit editingFinished. Emitting it here acts like leaving the field or
    // pressing Return, which is when the window takes the text over.
    const auto type_into = [](QLineEdit* edit, const QString& text) {
        edit->setText(text);
        emit edit->editingFinished();
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        QString output;
    };
    // The steps build on one another and have to stay in this order. The default output follows
    // the folder until the user types one; a relative path is then resolved beside the DCIM
    // folder, so clips/day under c becomes c/clips/day.mp4. Emptying the field gives the output
    // back to the default, which returns with the next folder. None of these folders exist: the
    // paths alone decide.
    const Step steps[] = {
        {"picked first", [&] { source->choose_folder(q(dir / "a/DCIM")); }, q(dir / "a/timelapse.mp4")},
        {"typed another", [&] { type_into(folder_edit, q(dir / "b/DCIM")); }, q(dir / "b/timelapse.mp4")},
        {"picked a third", [&] { source->choose_folder(q(dir / "c/DCIM")); }, q(dir / "c/timelapse.mp4")},
        {"relative output", [&] { type_into(output_edit, "clips/day"); }, q(dir / "c/clips/day.mp4")},
        {"a user's output stays", [&] { source->choose_folder(q(dir / "d/DCIM")); }, q(dir / "c/clips/day.mp4")},
        {"another suffix stays", [&] { type_into(output_edit, q(dir / "x.mov")); }, q(dir / "x.mov")},
        {"emptied", [&] { type_into(output_edit, ""); }, ""},
        {"empty follows", [&] { type_into(folder_edit, q(dir / "e/DCIM")); }, q(dir / "e/timelapse.mp4")},
    };
    for (const auto& step : steps) {
        step.act();
        EXPECT_EQ(output_edit->text(), step.output) << step.what;
    }
}

TEST_F(MainWindowTest, BrowseStartsAtTheNearestExistingFolder) {
    TempDir dir;
    fs::create_directories(dir / "card/DCIM");
    EXPECT_EQ(browse_start(q(dir / "card/DCIM")), q(dir / "card/DCIM"));
    // The missing folders are stripped one by one until one exists, here two levels up. An empty
    // field stays empty instead of becoming a folder.
    EXPECT_EQ(browse_start(q(dir / "card/DCIM/gone/deeper")), q(dir / "card/DCIM"));
    EXPECT_EQ(browse_start(""), "");
}

// The tooltip is checked in both directions, because the sentence about dark frames has to go away
// again when the filter is switched off.
TEST_F(MainWindowTest, DraftTooltipTellsOfSkippedDarkFramesOnlyWhenTheyAre) {
    auto w = make_window();
    const auto tip = [&] { return find(*w, "draft_btn")->toolTip(); };
    EXPECT_FALSE(tip().contains("dark frames")) << tip().toStdString();
    find<QGroupBox>(*w, "darkness_group")->setChecked(true);
    EXPECT_TRUE(tip().contains("dark frames are skipped")) << tip().toStdString();
    find<QGroupBox>(*w, "darkness_group")->setChecked(false);
    EXPECT_FALSE(tip().contains("dark frames"));
}

TEST_F(MainWindowTest, KeyboardFocusStartsInTheFolderField) {
    auto w = make_window();
    w->show();
    // A widget has the focus only while its window is active, so being shown is not enough here.
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "dcim_edit");
    // In a text field Space types a blank. Had the focus started on a button, the same key would
    // press it and could open a dialog.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "Space at launch opens nothing";
}

TEST_F(MainWindowTest, TheWheelScrollsTheColumnAndChangesOnlyAFocusedControl) {
    auto w = make_window();
    w->resize(1080, 680);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    auto* bar = find<QScrollArea>(*w, "OptionsScroll")->verticalScrollBar();
    // Without something to scroll, the checks on the bar below would prove nothing.
    ASSERT_GT(bar->maximum(), 0) << "the column scrolls at the minimum size";
    // Spontaneous as from the platform, so that an ignored wheel goes on to the parents.
    const auto wheel_over = [](QWidget* control) {
        const QPointF at = QRectF(control->rect()).center();
        // An angle of -120 is one notch of a common mouse wheel towards the user, which scrolls
        // down.
        QWheelEvent event(at, control->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QSpontaneKeyEvent::setSpontaneous(&event);
        qApp->notify(control, &event);
    };
    for (const char* name : {"fps_spin", "quality_slider", "codec_combo"}) {
        auto* control = find(*w, name);
        bar->setValue(0);
        // The focus is moved to another control first, so the first wheel turn meets the control
        // unfocused. The bar was set to 0 just before, so any value above that comes from this
        // turn.
        find(*w, "dcim_edit")->setFocus();
        const QString before = text_of(*w, "selection_label");
        const VideoSettings video = panel<VideoPanel>(*w)->settings();
        wheel_over(control);
        EXPECT_EQ(panel<VideoPanel>(*w)->settings(), video) << name;
        EXPECT_GT(bar->value(), 0) << name << ": the column scrolled";
        control->setFocus();
        wheel_over(control);
        EXPECT_NE(panel<VideoPanel>(*w)->settings(), video) << name << " takes the wheel with focus";
        // Puts the video settings back so that the next control starts from the same values.
        panel<VideoPanel>(*w)->set_settings(video);
    }
}

TEST_F(MainWindowTest, DroppingAPhotoPicksItsFolder) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 2);
    auto w = make_window();
    QMimeData mime;
    // The dropped item is a file; the window has to take the folder that holds it.
    mime.setUrls({QUrl::fromLocalFile(q(dcim / "100MEDIA/IMG_1000.JPG"))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &drop);
    EXPECT_EQ(text_of(*w, "dcim_edit"), q(dcim / "100MEDIA"));
    EXPECT_EQ(w->photo_count(), 2u);
    // The photo lies in 100MEDIA, which is not named DCIM, so the default output goes into that
    // folder and not beside the card.
    EXPECT_EQ(text_of(*w, "output_edit"), q(dcim / "100MEDIA/timelapse.mp4"));
}

TEST_F(MainWindowTest, BadInputIsRefusedWithAWarningAndNoJob) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 2);
    auto w = make_window();
    struct Case {
        QString folder, width;
        bool anchor_mode;
        QString title;
    };
    // Each case satisfies the checks before its own: the invalid width comes with a valid folder,
    // the missing regions with a valid folder and width. So the single message expected can come
    // only from the check the case is about.
    const Case cases[] = {{"", "1920", false, "Missing folder"},
                          {q(dir / "gone"), "1920", false, "Invalid folder"},
                          {q(dcim), "1600px", false, "Invalid width"},
                          {q(dcim), "1920", true, "No anchor regions"}};
    for (const auto& c : cases) {
        messages.clear();
        // The text is set without finishing the edit, so the click on Build has to look at the
        // field as it stands.
        find<QLineEdit>(*w, "dcim_edit")->setText(c.folder);
        panel<VideoPanel>(*w)->set_width_text(c.width);
        find<QCheckBox>(*w, "stabilize_check")->setChecked(c.anchor_mode);
        find<QComboBox>(*w, "stabilize_mode_combo")->setCurrentIndex(c.anchor_mode ? 2 : 0);
        click(*w, "build_btn");
        ASSERT_EQ(messages.size(), 1u) << c.title.toStdString();
        EXPECT_EQ(messages[0].title, c.title);
        EXPECT_EQ(messages[0].kind, MessageKind::warning);
        EXPECT_FALSE(w->job_running());
    }
    EXPECT_EQ(text_of(*w, "output_edit"), q(dir / "timelapse.mp4")) << "the default output stays filled in";
    messages.clear();
    // An empty folder gives each button its own message: the draft says there is nothing to
    // render, the brightness analysis asks for a folder.
    panel<SourcePanel>(*w)->choose_folder("");
    click(*w, "draft_btn");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Nothing to render");
    find<QGroupBox>(*w, "darkness_group")->setChecked(true);
    click(*w, "dark_analyze_btn");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].title, "Pick a folder");
}

TEST_F(MainWindowTest, DraftPathFollowsTheOutputOrTheFolder) {
    auto w = make_window();
    // The mark goes before the last suffix only, so a.b.mp4 becomes a.b_draft.mp4, and a name
    // without a suffix gets .mp4. Without an output the draft is named after the default beside
    // the folder, and without either it goes into the current folder.
    const std::tuple<const char*, const char*, fs::path> cases[] = {
        {"/v/clip.mp4", "", "/v/clip_draft.mp4"},
        {"/v/clip", "", "/v/clip_draft.mp4"},
        {"/v/a.b.mp4", "", "/v/a.b_draft.mp4"},
        {"", "/media/card/DCIM", "/media/card/timelapse_draft.mp4"},
        {"", "", "./timelapse_draft.mp4"}};
    for (const auto& [output, folder, expected] : cases) {
        find<QLineEdit>(*w, "output_edit")->setText(output);
        find<QLineEdit>(*w, "dcim_edit")->setText(folder);
        EXPECT_EQ(MainWindowProbe::draft_output_path(*w), expected) << output << " " << folder;
    }
}

TEST_F(MainWindowTest, ProgressShowsTimeLeftAfterThreeSecondsAndLogsSomeTicks) {
    auto w = make_window();
    EXPECT_TRUE(find(*w, "log")->isHidden()) << "an empty log takes no room";
    // With a start of 0.0 the status line shows the count and the name but no time left.
    MainWindowProbe::set_job_started(*w, 0.0);
    MainWindowProbe::progress(*w, 10, 110, "encoding a.jpg");
    EXPECT_EQ(text_of(*w, "status"), "[10/110] encoding a.jpg");
    using namespace std::chrono;
    MainWindowProbe::set_job_started(*w, duration<double>(steady_clock::now().time_since_epoch()).count() - 4.0);
    MainWindowProbe::progress(*w, 10, 110, "encoding a.jpg");
    // Ten frames in 4 s still fill the encoder's look-ahead, which takes frames 2.5 times as fast as it encodes them:
    // 100 steps to come and the 12 frames it holds at the end, at 1 s each.
    EXPECT_EQ(text_of(*w, "status"), QStringLiteral("[10/110] encoding a.jpg \u2014 about 1:52 min left"));
    // At the last step there is nothing left to wait for, so the estimate is dropped from the
    // text.
    MainWindowProbe::progress(*w, 110, 110, "encoding z.jpg");
    EXPECT_EQ(text_of(*w, "status"), "[110/110] encoding z.jpg");
    auto* log = find<QPlainTextEdit>(*w, "log");
    EXPECT_FALSE(find(*w, "log_toggle")->isHidden()) << "a log with lines can be opened";
    log->clear();
    // The log takes the first tick, each 25th and the last one, so a card of thousands of photos
    // does not flood it: of 60 ticks, 1, 25, 50 and 60 remain. It is cleared first because the
    // calls above have written to it as well.
    for (int i = 1; i <= 60; ++i) MainWindowProbe::progress(*w, i, 60, "x");
    EXPECT_EQ(log->toPlainText(), "[1/60] x\n[25/60] x\n[50/60] x\n[60/60] x");
}

// What the command line writes to standard error reaches the window's log: which photos were left out and why,
// and that frames were read from the photos because the cache could not be written.
TEST_F(MainWindowTest, TheLogNamesSkippedPhotosAndAnUnwritableCache) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 3);
    // Ten bytes of plain text under a photo's name: the scan finds the file by name and only
    // reading it fails, so it counts as skipped.
    fixtures::write_bytes(dcim / "100MEDIA/IMG_1001.JPG", {'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});
    // A plain file stands where the cache folder would have to be, so the folder cannot be made.
    // The build must go on from the photos and only warn.
    fixtures::write_bytes(dir / ".timelapse_cache", {'x'});
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(dcim));
    click(*w, "build_btn");
    ASSERT_TRUE(wait_for_message("Timelapse complete"));
    EXPECT_EQ(messages.back().text, "Done! Wrote 2 frame(s) (1 skipped).\n\n" + q(dir / "timelapse.mp4"));
    const QString log = find<QPlainTextEdit>(*w, "log")->toPlainText();
    EXPECT_TRUE(log.contains(QRegularExpression("\nSkipped IMG_1001.JPG: .+\n"))) << log.toStdString();
    EXPECT_TRUE(log.contains("Cache: 0 reused, 0 created, 2 read from the photos (not written)")) << log.toStdString();
    EXPECT_TRUE(log.contains("Warning: cannot write the cache in " + q(dir / ".timelapse_cache"))) << log.toStdString();
}

TEST_F(MainWindowTest, ClearCachesAsksFirstAndNoDeletesNothing) {
    TempDir dir;
    auto w = make_window();
    // The refusal comes first. The question then lists the thumbnails alone, since no reduced
    // frames exist beside an output yet.
    answer = QMessageBox::No;
    click(*w, "clear_caches_btn");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Clear caches");
    EXPECT_TRUE(messages[0].text.startsWith("Delete these caches?\n\nPreview thumbnails: "));
    EXPECT_FALSE(messages[0].text.contains("Reduced frames"));
    // The reduced frames live in a hidden folder beside the output, so setting the output to this
    // directory is what makes the window find and offer them. Its removal below shows that Yes
    // really deletes.
    fixtures::write_jpeg(dir / ".timelapse_cache/1920/a.jpg", fixtures::solid(8, 8, 1));
    panel<SourcePanel>(*w)->set_output(q(dir / "out.mp4"));
    answer = QMessageBox::Yes;
    click(*w, "clear_caches_btn");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].text.contains("Reduced frames (" + q(dir / ".timelapse_cache") + "): "));
    EXPECT_FALSE(fs::exists(dir / ".timelapse_cache"));
    EXPECT_EQ(text_of(*w, "status"), "Caches cleared.");
}

// A stored thumbnail damaged on disk is made again from its good photo: the draft keeps the frame and names no photo.
TEST_F(MainWindowTest, TheDraftRemakesADamagedThumbnailAndBlamesNoPhoto) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 4, 320, 240);
    const fs::path photo = dcim / "100MEDIA/IMG_1001.JPG";
    // Makes the thumbnail before the window exists, so the draft finds a stored one and not an
    // empty cache.
    const fs::path thumb = ensure_thumb(photo);
    const timelapse::Bytes whole = timelapse::read_file(thumb);
    // Two hundred bytes keep the beginning of the file and lose the picture. The file exists and
    // is not empty, so a check for its presence alone would accept it.
    fixtures::write_bytes(thumb, timelapse::Bytes(whole.begin(), whole.begin() + 200));
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(dcim));
    click(*w, "draft_btn");
    ASSERT_TRUE(wait_for_message("Timelapse complete"));
    const QString log = find<QPlainTextEdit>(*w, "log")->toPlainText();
    EXPECT_FALSE(log.contains(QStringLiteral("Skipped"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Wrote 4 frame(s) (0 skipped)"))) << log.toStdString();
}

// Runs a draft and then a build in one window, because the two share the log, the message box and
// the buttons but must keep their remembered speeds and output files apart.
TEST_F(MainWindowTest, DraftAndBuildThroughTheButtons) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 8, 320, 240);
    auto w = make_window();
    w->show();
    panel<SourcePanel>(*w)->choose_folder(q(dcim));
    panel<VideoPanel>(*w)->set_width_text("160");
    panel<VideoPanel>(*w)->set_settings({.fps = 12, .quality = 8, .codec = "h265"});
    click(*w, "blend_check");
    ASSERT_TRUE(panel<EnhancementPanel>(*w)->settings().blend);
    find<QCheckBox>(*w, "stabilize_check")->setChecked(true);

    click(*w, "draft_btn");
    auto* log = find<QPlainTextEdit>(*w, "log");
    EXPECT_TRUE(log->toPlainText().startsWith(
        QStringLiteral("Quick draft \u2192 timelapse_draft.mp4 (preview quality, all 8 selected frame(s))\u2026")));
    ASSERT_TRUE(wait_for_message("Timelapse complete"));
    EXPECT_TRUE(fs::exists(dir / "timelapse_draft.mp4"));
    EXPECT_FALSE(w->job_running());
    // A draft's speeds, on thumbnails, would mislead the time left of a build.
    EXPECT_TRUE(MainWindow::_settings()->value("draft_stage_speeds").toMap().contains("encoding"));
    EXPECT_FALSE(MainWindow::_settings()->contains("stage_speeds"));

    // The draft's box has the same title as the build's. Without this the next wait would end at
    // once, before the build has written anything.
    messages.clear();
    click(*w, "build_btn");
    EXPECT_TRUE(w->job_running());
    // Every panel is locked for the length of the job, so its settings cannot change while it
    // runs.
    for (auto* option : w->findChildren<OptionPanel*>()) EXPECT_FALSE(option->isEnabled()) << option->title().toStdString();
    EXPECT_FALSE(enabled(*w, "fps_spin"));
    EXPECT_TRUE(enabled(*w, "cancel_btn"));
    ASSERT_TRUE(wait_for_message("Timelapse complete"));
    const auto info = fixtures::probe_video(dir / "timelapse.mp4");
    EXPECT_EQ(info.codec, "hevc");
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.frames, 8 + 7 * 2) << "crossfade adds two frames between each pair";
    EXPECT_TRUE(MainWindow::_settings()->value("stage_speeds").toMap().contains("encoding"));
    // Two frames added between each pair triple the rate: 12 x 3 = 36. With 8 photos there are 7
    // gaps, hence 22 frames in all, and the video keeps its speed.
    EXPECT_DOUBLE_EQ(info.fps, 36.0);
    EXPECT_EQ(messages.back().kind, MessageKind::information);
    EXPECT_EQ(messages.back().text,
              "Done! Wrote 22 frame(s) (0 skipped).\n\n" + q(dir / "timelapse.mp4"));
    const QString text = log->toPlainText();
    EXPECT_TRUE(text.contains("Blend: inserted 14 crossfade frame(s), output at 36 fps (same speed, smoother)."));
    EXPECT_TRUE(text.contains("Saved to " + q(dir / "timelapse.mp4")));
    EXPECT_TRUE(enabled(*w, "open_btn"));
    EXPECT_TRUE(enabled(*w, "reveal_btn"));
    EXPECT_TRUE(enabled(*w, "fps_spin"));
    // Unlocking the panels must not simply enable everything in them: the smoothing window has no
    // use in the default mode and stays off.
    EXPECT_FALSE(enabled(*w, "stabilize_window_spin")) << "a control's own rule holds after the job";
    EXPECT_FALSE(enabled(*w, "cancel_btn"));
}

// A cancel or a close once encoding has started never replaces a video: the previous one stays byte for byte, and
// where there was none the shorter video is kept. The status line and the log say which.
TEST_F(MainWindowTest, CancelOrCloseWhileEncodingKeepsThePreviousVideo) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 120, 640, 480);
    const fs::path output = dir / "clip.mp4";
    enum class End { cancel, close };
    for (const End end : {End::cancel, End::close}) {
        for (const bool previous : {true, false}) {
            SCOPED_TRACE(std::string(end == End::cancel ? "cancel" : "close") + (previous ? ", previous" : ", none"));
            // Each of the four rounds starts without an output, so a video left by the round
            // before does not pass for the previous one.
            fs::remove(output);
            messages.clear();
            auto w = make_window();
            panel<SourcePanel>(*w)->choose_folder(q(dcim));
            panel<SourcePanel>(*w)->set_output(q(output));
            panel<VideoPanel>(*w)->set_width_text("original");
            find<QComboBox>(*w, "codec_combo")->setCurrentIndex(1);
            auto* limit = find<QSpinBox>(*w, "limit_spin");
            // The previous video is made by this same window from this same card, so the second
            // build replaces it without asking. That matters because the messages are expected to
            // be empty at the end of the round.
            if (previous) {
                limit->setValue(4);
                click(*w, "build_btn");
                ASSERT_TRUE(wait_for_message("Timelapse complete"));
                // Zero lifts the limit, so the second build takes all 120 photos and is still far
                // from done when it is stopped.
                limit->setValue(0);
                messages.clear();
            }
            const auto old_bytes = previous ? timelapse::read_file(output) : timelapse::Bytes{};
            click(*w, "build_btn");
            // The job waits in its progress report far enough into the encoding that the encoder has given out
            // frames, so the cancel or the close comes there however fast or slow the machine runs.
            JobWorker* worker = MainWindowProbe::job_worker(*w);
            std::promise<void> release;
            std::atomic<bool> holding = false;
            // With a direct connection the lambda runs inside the emit, in the job's own thread,
            // so waiting there holds the job itself while the window stays responsive. The shared
            // future can be copied with the lambda. The flag lets the job stop here only once.
            QObject::connect(
                worker, &JobWorker::progress, worker,
                [&holding, held = release.get_future().share()](int current, int, const QString& message) {
                    if (holding || current < 30 || !message.contains("encoding")) return;
                    holding = true;
                    held.wait();
                },
                Qt::DirectConnection);
            ASSERT_TRUE(waits::until([&] { return holding.load(); }));
            auto* progress = find<QProgressBar>(*w, "progress");
            // The window receives the reports later than they are sent, so the test also waits
            // until its own status line and bar have reached the encoding. Otherwise the cancel
            // could come while the window still shows an earlier stage.
            ASSERT_TRUE(waits::until(
                [&] { return text_of(*w, "status").contains("encoding") && progress->value() >= 30; }));
            QString status_after, log_after;
            if (end == End::close) {
                w->close();
                EXPECT_FALSE(w->isVisible());
                // The job is let go before the window is destroyed, so the destruction does not
                // meet a job that this test is still holding.
                release.set_value();
                w.reset();
            } else {
                click(*w, "cancel_btn");
                // The job is still held, so this text shows that the click is answered at once and
                // not when the job stops.
                EXPECT_EQ(text_of(*w, "status"), QStringLiteral("Cancelling\u2026"));
                release.set_value();
                // After a cancel the window stays, so its buttons, status line and log can be
                // read, but only once the job has really ended.
                ASSERT_TRUE(waits::until([&] { return !w->job_running(); }));
                // The shorter video kept is there to be opened; an unchanged previous one is not this job's.
                EXPECT_EQ(enabled(*w, "open_btn"), !previous);
                EXPECT_EQ(enabled(*w, "reveal_btn"), !previous);
                status_after = text_of(*w, "status");
                log_after = find<QPlainTextEdit>(*w, "log")->toPlainText();
            }
            // Delivers reports that are still queued, so a box that comes late would be caught by
            // the next check.
            QCoreApplication::processEvents();
            EXPECT_TRUE(messages.empty());
            std::vector<std::string> beside;
            // Only files directly in the folder count; the card and the cache are folders and are
            // passed over.
            for (const auto& entry : fs::directory_iterator(dir.path()))
                if (entry.is_regular_file()) beside.push_back(entry.path().filename().string());
            EXPECT_EQ(beside, std::vector<std::string>{"clip.mp4"}) << "no temporary file stays beside the output";
            QString kept;
            if (previous) {
                EXPECT_EQ(timelapse::read_file(output), old_bytes);
                kept = QStringLiteral("the previous video at %1 is unchanged.").arg(q(output));
            } else {
                const long long frames = fixtures::probe_video(output).frames;
                // The hold came after 30 frames had been reported, so some had been written and
                // the rest had not: the kept video must have more than none and fewer than 120.
                EXPECT_GT(frames, 0);
                EXPECT_LT(frames, 120);
                kept = QStringLiteral("kept the shorter video of %1 frame(s) at %2.").arg(frames).arg(q(output));
            }
            if (end == End::cancel) {
                EXPECT_EQ(status_after, QStringLiteral("Cancelled \u2014 ") + kept);
                // The log ends with the same sentence as the status line, so the outcome can still
                // be read after the status has moved on.
                EXPECT_TRUE(log_after.endsWith(QStringLiteral("Cancelled \u2014 ") + kept));
                continue;
            }
            // The next launch says what the close kept, once.
            const QString told = QStringLiteral("The window was closed during the last job \u2014 ") + kept;
            auto next = make_window();
            EXPECT_EQ(text_of(*next, "status"), told);
            EXPECT_TRUE(find<QPlainTextEdit>(*next, "log")->toPlainText().endsWith(told));
            next.reset();
            // The message belongs to one launch. The window before this one has already shown it,
            // so a further launch must start with another status.
            EXPECT_NE(text_of(*make_window(), "status"), told);
        }
    }
}

TEST_F(MainWindowTest, ClosingDuringABuildLeavesThePreviousVideoAndSavesSettings) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 60, 640, 480);
    const fs::path output = dir / "out/clip.mp4";
    // The three bytes stand for a video from elsewhere. The window has not written them, so it has
    // to ask once, and the fixture's answer of Yes lets the build start.
    fixtures::write_bytes(output, {'o', 'l', 'd'});
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(dcim));
    panel<SourcePanel>(*w)->set_output(q(output));
    panel<VideoPanel>(*w)->set_width_text("original");
    // A rate that is not the default, so its presence in the store after the close shows that
    // closing during a job still saves the settings.
    find<QSpinBox>(*w, "fps_spin")->setValue(17);
    find<QCheckBox>(*w, "stabilize_check")->setChecked(true);
    click(*w, "build_btn");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, MessageKind::replace) << "a file this window did not write";
    messages.clear();
    auto* progress = find<QProgressBar>(*w, "progress");
    // Waits for the first progress, so that the close meets a job at work and not one that has yet
    // to begin.
    ASSERT_TRUE(waits::until([&] { return progress->value() > 0; }));
    // A QPointer becomes null when its object is deleted, so it can show later that the job's
    // thread went with the window and was not left behind.
    QPointer<QThread> thread = MainWindowProbe::job_thread(*w);
    w->close();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(MainWindow::_settings()->value("fps").toInt(), 17);
    QCoreApplication::processEvents();
    EXPECT_TRUE(messages.empty()) << "an outcome of the ended job is dropped";
    w.reset();
    EXPECT_TRUE(thread.isNull());
    std::vector<std::string> beside;
    // The cache folder beside the output is expected and left out; anything else next to the video
    // would be a leftover of the interrupted job.
    for (const auto& entry : fs::directory_iterator(output.parent_path()))
        if (entry.path().filename() != ".timelapse_cache") beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"clip.mp4"}) << "no temporary file stays beside the output";
    // Still the three bytes written above: the file is replaced only by a finished job.
    EXPECT_EQ(fs::file_size(output), 3u);
}

// The window goes at once even while the job cannot stop yet (here: held by the test in a progress report); the
// job's thread is released when its outcome arrives, and no dialog shows for a closed window.
TEST_F(MainWindowTest, ClosingDoesNotWaitForAJobThatCannotStopYet) {
    TempDir dir;
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(write_card(dir, 40)));
    panel<SourcePanel>(*w)->set_output(q(dir / "clip.mp4"));
    click(*w, "build_btn");
    JobWorker* worker = MainWindowProbe::job_worker(*w);
    std::promise<void> release;
    std::atomic<bool> holding = false;
    // Holds the job in its first report by running directly in the job's thread. Until the promise
    // is fulfilled the job cannot react to being stopped.
    QObject::connect(
        worker, &JobWorker::progress, worker,
        [&holding, held = release.get_future().share()](int, int, const QString&) {
            holding = true;
            held.wait();
        },
        Qt::DirectConnection);
    ASSERT_TRUE(waits::until([&] { return holding.load(); }));
    w->close();
    EXPECT_FALSE(w->isVisible());
    // The job is still held at this point, so a close that waited for it would never have returned
    // to this line.
    EXPECT_TRUE(w->job_running()) << "the close did not wait for the job";
    release.set_value();
    // The window object lives on although it is closed, and it has to notice the end of its job;
    // only then may the test let it be destroyed.
    ASSERT_TRUE(waits::until([&] { return !w->job_running(); }));
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainWindowTest, DarkFilterHidesMeasuredDarkFramesOnceMeasured) {
    TempDir dir;
    const fs::path folder = dir / "DCIM/100MEDIA";
    // The threshold starts at 30 and only values below it count as dark. The third photo has nine
    // blocks of 30 and one of 29, an average of 29.9, and is hidden; the fourth is exactly 30 and
    // stays. With the photo of all 10s that makes two hidden.
    const std::vector<std::vector<std::uint8_t>> photos = {
        std::vector<std::uint8_t>(10, 10), std::vector<std::uint8_t>(10, 50), {30, 30, 30, 30, 30, 30, 30, 30, 30, 29},
        std::vector<std::uint8_t>(10, 30)};
    for (std::size_t i = 0; i < photos.size(); ++i)
        fixtures::write_jpeg(folder / ("IMG_" + std::to_string(i) + ".JPG"), fixtures::blocks(photos[i]), 100);
    // This photo cannot be measured. It stays in the selection: what has no brightness is not
    // taken for dark.
    fixtures::write_bytes(folder / "IMG_9.JPG", {'n', 'o', 't'});
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(dir / "DCIM"));
    find<QGroupBox>(*w, "darkness_group")->setChecked(true);
    ASSERT_TRUE(waits::until([&] { return w->brightness_pending() == 0; }));
    const QString kept = QStringLiteral("3 of 5 frames selected (2 dark hidden) \u2192 ~0.1s of video at 24 fps.");
    // The measurement can be finished before the selection is filtered again, so the label is
    // waited for separately.
    ASSERT_TRUE(waits::until([&] { return text_of(*w, "selection_label") == kept; }))
        << text_of(*w, "selection_label").toStdString();
    EXPECT_EQ(w->preview_frames(), (std::vector<fs::path>{folder / "IMG_1.JPG", folder / "IMG_3.JPG", folder / "IMG_9.JPG"}));
    find<QSlider>(*w, "dark_slider")->setValue(0);
    EXPECT_EQ(w->preview_frames().size(), 3u) << "the slider re-filters only after it rests";
    // At a threshold of 0 nothing is below it, so all five photos return once the delay has
    // passed.
    ASSERT_TRUE(waits::until([&] { return w->preview_frames().size() == 5; }));
}

// The exposure-steps box works with deflicker only; the preview's gains follow it at once, derived from the
// brightness and the exposures the stores read in the background, and it is remembered.
TEST_F(MainWindowTest, ExposureStepsBoxChangesThePreviewsGainsAtOnce) {
    TempDir dir;
    const day_to_night::Frames f = day_to_night::generate({.frames = 90, .min_spacing = 20, .max_spacing = 20});
    const std::vector<fs::path> card = fixtures::write_stepped_card(dir / "DCIM/100MEDIA", f.means, f.exposure);
    // The expected gains are worked out from the written photos with the program's own functions,
    // because saving as JPEG shifts the generated values a little.
    std::vector<std::optional<double>> means, exposures;
    for (const fs::path& photo : card) {
        means.push_back(mean_luma(photo));
        exposures.push_back(exposure_stops(read_photo_info(photo).exposure));
    }
    auto w = make_window();
    auto* steps = find<QCheckBox>(*w, "deflicker_exposure_check");
    panel<SourcePanel>(*w)->choose_folder(q(dir / "DCIM"));
    find<QCheckBox>(*w, "deflicker_check")->setChecked(true);
    EXPECT_TRUE(steps->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->preview_deflicker().has_value(); }, 30000));
    EffectSettings effects{.deflicker = true};
    // The empty list of exposures is what asks for the plain deflicker.
    const std::vector<double> plain = selection_deflicker_gains(means, {}, effects);
    EXPECT_EQ(*w->preview_deflicker(), plain);

    steps->setChecked(true);
    // Exposures are read only when the box is first ticked. Until they are there the gains have no
    // value, so the preview does not show the plain ones as if they took the steps into account.
    EXPECT_FALSE(w->preview_deflicker()) << "the exposures are read first";
    EXPECT_TRUE(text_of(*w, "selection_label").contains(QStringLiteral("(reading exposures\u2026)")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->preview_deflicker().has_value(); }, 30000));
    effects.deflicker_exposure = true;
    const std::vector<double> stepped = selection_deflicker_gains(means, exposures, effects);
    EXPECT_EQ(*w->preview_deflicker(), stepped);
    // Makes sure that the two ways differ on these photos; if they were equal, the comparisons
    // below could not tell which one is in use.
    EXPECT_NE(stepped, plain);
    // Both inputs are known now, so each change must show at once, without another wait.
    for (const bool on : {false, true, false}) {
        steps->setChecked(on);
        ASSERT_TRUE(w->preview_deflicker());
        EXPECT_EQ(*w->preview_deflicker(), on ? stepped : plain);
    }
    // The box is left ticked while deflicker itself is switched off. It is disabled and gives no
    // gains, but its state is kept and saved, so it comes back with deflicker.
    steps->setChecked(true);
    find<QCheckBox>(*w, "deflicker_check")->setChecked(false);
    EXPECT_FALSE(steps->isEnabled());
    EXPECT_FALSE(w->preview_deflicker());
    w->close();
    EXPECT_TRUE(MainWindow::_settings()->value("deflicker_exposure").toBool());
    EXPECT_TRUE(panel<EnhancementPanel>(*make_window())->settings().deflicker_exposure);
}

// Photos that record the camera's automatic exposure (aperture priority) preview the plain deflicker's gains with
// the exposure-steps box on, once the card's heads are read, as the build derives them.
TEST_F(MainWindowTest, AutomaticExposurePreviewsThePlainGains) {
    TempDir dir;
    const day_to_night::Frames f = day_to_night::generate({.frames = 90, .min_spacing = 20, .max_spacing = 20});
    const std::vector<fs::path> card = fixtures::write_stepped_card(dir / "DCIM/100MEDIA", f.means, f.exposure, 3);
    std::vector<std::optional<double>> means;
    for (const fs::path& photo : card) means.push_back(mean_luma(photo));
    const std::vector<double> plain = selection_deflicker_gains(means, {}, {.deflicker = true});
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(dir / "DCIM"));
    find<QCheckBox>(*w, "deflicker_check")->setChecked(true);
    find<QCheckBox>(*w, "deflicker_exposure_check")->setChecked(true);
    // While the heads are being read the preview has no gains, and an empty value does not equal
    // the expected ones, so this one condition waits for both the reading and the right result.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->preview_deflicker() == plain; }, 30000));
}

// At 1366 x 768 a maximised window has about 700 pixels below its title bar; a 2560 x 1440 screen at twice the
// scale leaves about 690 of 720.
TEST_F(MainWindowTest, ALaptopScreenShowsEveryGroupUpToEnhancementWithoutScrolling) {
    const QDir out(QCoreApplication::applicationDirPath() + "/renders");
    ASSERT_TRUE(out.mkpath("."));
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        auto w = make_window();
        for (const QSize size : {QSize(1280, 690), QSize(1366, 700)}) {
            w->resize(size);
            w->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
            QApplication::processEvents();
            const QWidget* viewport = find<QScrollArea>(*w, "OptionsScroll")->viewport();
            for (const char* group : {"source_group", "video_group", "selection_group", "enhancement_group"}) {
                const QWidget* card = find(*w, group);
                // The lower edge of the card in the coordinates of the visible area. As the column
                // stands at its top, a value within the height means that the card is fully in
                // view.
                const int bottom = card->mapTo(viewport, QPoint(0, card->height())).y();
                EXPECT_LE(bottom, viewport->height()) << mode << " " << group << " at " << size.height();
            }
        }
        // The fields of the cards start on one line.
        const QWidget* column = find(*w, "OptionsScroll");
        // Positions are taken relative to the column and not to each card, so that fields of
        // different cards can be compared.
        const int field_x = find(*w, "dcim_edit")->mapTo(column, QPoint()).x();
        for (const char* field : {"output_edit", "fps_spin", "quality_slider", "start_spin", "step_spin", "dark_slider"})
            EXPECT_EQ(find(*w, field)->mapTo(column, QPoint()).x(), field_x) << mode << " " << field;
        EXPECT_TRUE(w->grab().save(out.filePath(QString("window_1366_%1.png").arg(mode))));

        // The codec list opens in the look's own card tone and border, not the style's grey.
        auto* codec = find<QComboBox>(*w, "codec_combo");
        codec->showPopup();
        // The list opens in a window of its own, so it has to be waited for and grabbed separately
        // from the main window.
        QWidget* popup = codec->view()->window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
        const QImage list = popup->grab().toImage();
        // The leftmost pixel at half height lies on the border; the one below, two pixels from the
        // top at half width, lies just inside on the background.
        EXPECT_EQ(list.pixelColor(0, list.height() / 2), QColor(current().hairline2)) << mode;
        EXPECT_EQ(list.pixelColor(list.width() / 2, 2), QColor(current().surface)) << mode;
        EXPECT_TRUE(list.save(out.filePath(QString("codec_list_%1.png").arg(mode))));
        codec->hidePopup();
    }
    apply_theme(*qApp, "dark");
}

// Setting the text of an editable list does not by itself move its current entry, and the popup
// highlights the entry and not the text. The two must agree after a change in the running window
// and after a restore from the store.
TEST_F(MainWindowTest, TheWidthPopupHighlightsTheWidthThatIsSet) {
    auto w = make_window();
    auto* combo = find<QComboBox>(*w, "width_combo");
    EXPECT_EQ(combo->currentIndex(), combo->findText("1920"));
    panel<VideoPanel>(*w)->set_width_text("2560");
    EXPECT_EQ(combo->currentIndex(), combo->findText("2560"));
    MainWindow::_settings()->setValue("width", "3840");
    auto restored = make_window();
    EXPECT_EQ(find<QComboBox>(*restored, "width_combo")->currentText(), "3840");
    EXPECT_EQ(find<QComboBox>(*restored, "width_combo")->currentIndex(), combo->findText("3840"));
}

TEST_F(MainWindowTest, TabGoesThroughTheColumnInTheOrderOfItsLayout) {
    TempDir dir;
    auto w = make_window();
    const QStringList expected = {"dcim_edit", "browse_btn", "output_edit", "save_as_btn", "fps_spin", "width_combo",
                                  "quality_slider", "codec_combo", "start_spin", "end_spin", "step_spin", "limit_spin",
                                  "deflicker_check", "stabilize_check", "blend_check", "darkness_group", "cache_check",
                                  "clear_caches_btn", "draft_btn", "build_btn"};
    QStringList order;
    QWidget* at = find(*w, "dcim_edit");
    // The focus chain is a ring, so the loop has a bound; without it a control missing from the
    // chain would keep it going for ever.
    for (int i = 0; i < 200 && order.size() < expected.size(); ++i, at = at->nextInFocusChain()) {
        // Tab passes over disabled controls, so the boxes that depend on an unticked checkbox do
        // not appear in the expected order.
        const bool tab_stop = (at->focusPolicy() & Qt::TabFocus) && at->isEnabled();
        if (tab_stop && expected.contains(at->objectName()) && !order.contains(at->objectName()))
            order << at->objectName();
    }
    EXPECT_EQ(order, expected);
}

// The header's round buttons match, the version chip hugs its text, and the tagline starts under the wordmark.
TEST_F(MainWindowTest, HeaderControlsAreOneSizeAndTheTaglineLinesUpWithTheWordmark) {
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        auto w = make_window();
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        EXPECT_EQ(find(*w, "AboutButton")->size(), find(*w, "ThemeToggle")->size()) << mode;
        const QWidget* chip = find(*w, "VersionChip");
        // A chip stretched by its layout would be wider than its hint.
        EXPECT_EQ(chip->width(), chip->sizeHint().width()) << mode;
        const QWidget* header = find(*w, "Header");
        const QWidget* plate = find(*w, "BrandPlate");
        const auto* tagline = find<QLabel>(*w, "Tagline");
        const int mark_x = plate->mapTo(header, QPoint(WORDMARK_INSET, 0)).x();
        // The contents rectangle is used because the label's own padding would otherwise count as
        // part of the text's position.
        const int text_x = tagline->mapTo(header, tagline->contentsRect().topLeft()).x();
        EXPECT_EQ(mark_x, text_x) << mode;
        const int play_height = find(*w, "PlayButton")->height();
        for (const auto* step : find(*w, "preview")->findChildren<QToolButton*>())
            EXPECT_EQ(step->height(), play_height) << mode << ": " << step->text().toStdString();
    }
    apply_theme(*qApp, "dark");
}

// The second columns of the Video and Frame selection cards start on one line, every spin box has one width that
// shows the largest number any of them takes, and a summary that wraps moves nothing below it.
TEST_F(MainWindowTest, TheCardsColumnsLineUpAndTheSummaryKeepsItsPlace) {
    TempDir dir;
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        // 1280 x 670 is a 1920 x 1006 screen area at 150 %.
        for (const QSize size : {QSize(1024, 700), QSize(1366, 768), QSize(1280, 670)}) {
            SCOPED_TRACE(testing::Message() << mode << " " << size.width() << "x" << size.height());
            auto w = shown_window(dir, size);
            QApplication::processEvents();
            EXPECT_TRUE(w->grab().save(renders().filePath(
                QString("columns_%1x%2@%3_%4.png").arg(size.width()).arg(size.height()).arg(w->devicePixelRatioF()).arg(mode))));
            const QWidget* column = find(*w, "OptionsScroll");
            const auto label_x = [&](const char* group, const QString& text) {
                // The labels are found by their text within one card.
                for (const auto* label : find(*w, group)->findChildren<QLabel*>())
                    if (label->text() == text) return label->mapTo(column, QPoint()).x();
                ADD_FAILURE() << "no label " << text.toStdString();
                return -1;
            };
            const int second_x = label_x("video_group", "Width:");
            EXPECT_EQ(label_x("video_group", "Codec:"), second_x);
            EXPECT_EQ(label_x("selection_group", "End:"), second_x);
            EXPECT_EQ(label_x("selection_group", "Limit:"), second_x);

            const auto spins = find(*w, "OptionsScroll")->findChildren<QSpinBox*>();
            // Keeps the call to front() below valid and makes sure that the loops have something
            // to check.
            ASSERT_GE(spins.size(), 9);
            int widest_number = 0;
            for (const auto* spin : spins)
                widest_number = std::max(widest_number, spin->fontMetrics().horizontalAdvance(
                                                            QString::number(spin->maximum()) + spin->suffix()));
            for (const auto* spin : spins) {
                EXPECT_EQ(spin->width(), spins.front()->width()) << spin->objectName().toStdString();
                const auto* edit = spin->findChild<QLineEdit*>();
                // The inner text field is measured and not the whole box, because the step buttons
                // take part of the width.
                EXPECT_GE(edit->contentsRect().width(), widest_number) << spin->objectName().toStdString();
            }

            auto* selection = panel<SelectionPanel>(*w);
            const QWidget* below = find(*w, "enhancement_group");
            const int below_y = below->mapTo(column, QPoint()).y();
            selection->set_summary(QStringLiteral("3 frame(s) selected"));
            QApplication::processEvents();
            EXPECT_EQ(below->mapTo(column, QPoint()).y(), below_y);
            const auto* summary = find<QLabel>(*w, "selection_label");
            const QString two_lines = QStringLiteral("12,345 of 12,345 photo(s) selected \u2192 8 min 34 s at 24 fps, 2 "
                                                     "sequences, 3 dark frame(s) skipped, 1 photo unreadable");
            selection->set_summary(two_lines);
            QApplication::processEvents();
            // Proves that the sentence is too long for one line; a text that fits would make the
            // next check meaningless.
            EXPECT_GT(summary->fontMetrics().horizontalAdvance(two_lines), summary->width()) << "the text wraps";
            // The position is the one taken before either summary was set, so room for a second
            // line must be kept even when one line is enough.
            EXPECT_EQ(below->mapTo(column, QPoint()).y(), below_y);
        }
    }
    apply_theme(*qApp, "dark");
}

// The round header buttons' glyphs fill a little over half their circle, and the version chip is a pill whose
// corner radius is half its height.
TEST_F(MainWindowTest, HeaderGlyphsFitTheirCirclesAndTheVersionChipIsAPill) {
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        auto w = make_window();
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        for (const char* name : {"AboutButton", "ThemeToggle"}) {
            const auto* button = find<QToolButton>(*w, name);
            const QImage icon = button->icon().pixmap(button->iconSize()).toImage();
            QRect drawn;
            for (int y = 0; y < icon.height(); ++y)
                for (int x = 0; x < icon.width(); ++x)
                    if (icon.pixelColor(x, y).alpha() > 64) drawn |= QRect(x, y, 1, 1);
            // The larger side counts, set against the button's height, so a tall glyph and a wide
            // one are held to the same share of the circle.
            const double share = std::max(drawn.width(), drawn.height()) / static_cast<double>(button->height());
            EXPECT_GE(share, 0.45) << mode << " " << name;
            EXPECT_LE(share, 0.6) << mode << " " << name;
            // One pixel of tolerance, because an odd and an even length have no common middle
            // pixel.
            EXPECT_LE(std::abs(drawn.center().x() - icon.rect().center().x()), 1) << mode << " " << name;
            EXPECT_LE(std::abs(drawn.center().y() - icon.rect().center().y()), 1) << mode << " " << name;
            EXPECT_LE(button->sizeHint().width(), button->width()) << mode << " " << name;
        }
        const auto* chip = find<QLabel>(*w, "VersionChip");
        // Takes the radius from the style sheet in force, so the test follows a change of the
        // design. The pattern cannot run past the closing brace into another rule. A radius of 10
        // would ask for a chip 20 pixels high.
        const QRegularExpression radius(R"(#VersionChip \{[^}]*border-radius: (\d+)px)");
        const auto match = radius.match(qApp->styleSheet());
        ASSERT_TRUE(match.hasMatch());
        EXPECT_EQ(chip->height(), 2 * match.captured(1).toInt()) << mode;
        EXPECT_LE(chip->fontMetrics().height(), chip->contentsRect().height()) << mode;
    }
    apply_theme(*qApp, "dark");
}

// In anchor mode the room kept under the preview for the regions' close-ups is not left empty before the first
// region: it says what will show there, within its first cell.
TEST_F(MainWindowTest, TheRoomForAnchorCloseUpsSaysWhatComesThere) {
    TempDir dir;
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        auto w = shown_window(dir, QSize(1366, 768));
        auto* effects = panel<EnhancementPanel>(*w);
        find<QCheckBox>(*w, "stabilize_check")->setChecked(true);
        auto* modes = find<QComboBox>(*w, "stabilize_mode_combo");
        modes->setCurrentIndex(modes->findData("anchor"));
        // The room is kept only in anchor mode, so the test makes sure that the mode is really on
        // before it looks at the strip.
        ASSERT_TRUE(effects->anchoring());
        QApplication::processEvents();
        auto* strip = find<AnchorStrip>(*w, "AnchorStrip");
        ASSERT_TRUE(strip->isVisible()) << mode;
        ASSERT_TRUE(strip->patches().empty());
        const QImage shot = strip->grab().toImage();
        const QColor muted(current().muted);
        int hint_pixels = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                // The differences of the three channels are added up, and the allowance of 60 lets
                // smoothed edges of the letters count as the muted colour.
                if (std::abs(c.red() - muted.red()) + std::abs(c.green() - muted.green()) +
                        std::abs(c.blue() - muted.blue()) < 60) {
                    ++hint_pixels;
                    // Each of these pixels must lie in the first cell, so the hint does not run on
                    // into the room of the next close-up.
                    EXPECT_LT(x, AnchorStrip::CELL_W) << mode;
                }
            }
        EXPECT_GT(hint_pixels, 100) << mode << ": the hint is drawn";
        // Measures the hint wrapped to the cell's width less a gap on either side. The rectangle
        // returned may be taller than the one given, and that is how text that does not fit shows
        // itself.
        const QRect text = strip->fontMetrics().boundingRect(
            QRect(0, 0, AnchorStrip::CELL_W - 2 * AnchorStrip::GAP, AnchorStrip::CELL_H - 2 * AnchorStrip::GAP),
            Qt::AlignCenter | Qt::TextWordWrap, AnchorStrip::HINT);
        EXPECT_LE(text.height(), AnchorStrip::CELL_H - 2 * AnchorStrip::GAP) << mode << ": the hint fits its cell";
        EXPECT_TRUE(w->grab().save(renders().filePath(QString("anchor_mode_%1.png").arg(mode))));
    }
    apply_theme(*qApp, "dark");
}

// A message box's text and buttons sit the same distance from every edge of the box, with and without the
// warning mark, in both looks.
TEST_F(MainWindowTest, MessageBoxesHaveEvenMargins) {
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        for (const MessageKind kind : {MessageKind::information, MessageKind::critical, MessageKind::replace}) {
            SCOPED_TRACE(testing::Message() << mode << " kind " << static_cast<int>(kind));
            // The box is built and shown without being run, so the test is not blocked waiting for
            // a button.
            const auto box = message_box(kind, "Title", "A line of text that says what happened to the video.", nullptr);
            box->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(box.get()));
            // The text, or the mark before it, starts as far from the left edge as the text ends from the right; the
            // top and bottom margins match them.
            const auto* text = box->findChild<QLabel*>("qt_msgbox_label");
            const auto* mark = box->findChild<QLabel*>("qt_msgboxex_icon_label");
            // Kinds without a mark have a missing or hidden icon label, and then the text is what
            // stands first.
            const QWidget* first = mark && mark->isVisible() ? mark : text;
            const QWidget* buttons = box->findChild<QWidget*>("qt_msgbox_buttonbox");
            const int left = first->x();
            // The end of the text is worked out from its font, since the label around it can be
            // wider than the words.
            const int right = box->width() - (text->x() + text->fontMetrics().horizontalAdvance(text->text()));
            const int top = std::min(text->y(), first->y());
            const int bottom = box->height() - (buttons->y() + buttons->height());
            EXPECT_NEAR(left, right, 2);
            EXPECT_EQ(top, bottom);
            EXPECT_NEAR(left, top, 2);
            box->hide();
        }
    }
    apply_theme(*qApp, "dark");
}

TEST_F(MainWindowTest, NoTextIsCutAtTheMinimumWindowSize) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 3);
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        auto w = make_window();
        panel<SourcePanel>(*w)->choose_folder(q(dcim));
        w->resize(w->minimumSize());
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        QApplication::processEvents();
        for (const auto* label : w->findChildren<QLabel*>()) {
            // A label that wraps needs no full line, and the information line may be cut at its
            // end; its first part is checked separately below.
            if (!label->isVisible() || label->wordWrap() || label->text().isEmpty() || label->objectName() == "InfoLine")
                continue;
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width())
                << mode << ": " << label->text().toStdString();
        }
        for (const auto* button : w->findChildren<QAbstractButton*>()) {
            if (!button->isVisible()) continue;
            // A button's size hint includes its full text, so a narrower button would cut it.
            EXPECT_LE(button->sizeHint().width(), button->width()) << mode << ": " << button->text().toStdString();
        }
        for (const auto* group : w->findChildren<OptionPanel*>())
            EXPECT_LE(group->fontMetrics().horizontalAdvance(group->title()) + 40, group->width())
                << mode << ": " << group->title().toStdString();
        const auto* info = find<QLabel>(*w, "InfoLine");
        // The part before the first separator holds the frame number and name; what follows may be
        // cut when the window is narrow.
        const QString head = info->text().section(QStringLiteral("  \u00B7  "), 0, 0);
        EXPECT_LE(info->fontMetrics().horizontalAdvance(head), info->contentsRect().width())
            << mode << ": the frame number and name always show";
    }
    apply_theme(*qApp, "dark");
}

// The pixels of the look's focus colour a control gains when it takes the keyboard focus.
TEST_F(MainWindowTest, EveryKindOfControlShowsAFocusRing) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 3);
    const QDir out(QCoreApplication::applicationDirPath() + "/renders");
    ASSERT_TRUE(out.mkpath("."));
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        const QColor ring(QString::fromLatin1(current().focus));
        auto w = make_window();
        panel<SourcePanel>(*w)->choose_folder(q(dcim));
        w->resize(1366, 700);
        w->show();
        w->activateWindow();
        // Only the active window's widget really has the focus and draws its ring.
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
        const auto ring_pixels = [&](QWidget* control) {
            const QImage image = control->grab().toImage().convertToFormat(QImage::Format_RGB32);
            int count = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    const int distance = std::abs(c.red() - ring.red()) + std::abs(c.green() - ring.green()) +
                                         std::abs(c.blue() - ring.blue());
                    count += distance < 40 ? 1 : 0;
                }
            return count;
        };
        // A ticked box may already contain pixels near the ring's colour. Making sure that this
        // one is ticked covers the case where the ring has to stand out next to its own fill.
        ASSERT_TRUE(find<QCheckBox>(*w, "cache_check")->isChecked());
        for (const char* name : {"AboutButton", "ThemeToggle", "dcim_edit", "browse_btn", "fps_spin", "width_combo",
                                 "quality_slider", "codec_combo", "deflicker_check", "cache_check", "darkness_group",
                                 "build_btn", "Scrubber", "PlayButton"}) {
            QWidget* control = find(*w, name);
            // The focus is parked on another control so that the first count is taken without a
            // ring. The folder field cannot be parked on itself, hence the second choice.
            find(*w, name == std::string("dcim_edit") ? "output_edit" : "dcim_edit")->setFocus();
            QApplication::processEvents();
            const int before = ring_pixels(control);
            // The reason given is Tab, as for a user at the keyboard, since the focus colour
            // serves those who move without a mouse.
            control->setFocus(Qt::TabFocusReason);
            QApplication::processEvents();
            ASSERT_TRUE(control->hasFocus()) << name;
            const int after = ring_pixels(control);
            // Only the gain counts, because a control may contain pixels close to this colour even
            // without the focus.
            EXPECT_GE(after - before, 40) << mode << ": " << name << " " << before << " -> " << after;
            control->grab().save(out.filePath(QString("focus_%1_%2.png").arg(mode, name)));
        }
    }
    apply_theme(*qApp, "dark");
}

// The outcome of a job stays in the status line while the stores keep reporting; the user's next change may
// replace it.
TEST_F(MainWindowTest, AJobsOutcomeOutlastsBackgroundRefreshes) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 6);
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(dcim));
    find<QGroupBox>(*w, "darkness_group")->setChecked(true);
    ASSERT_TRUE(text_of(*w, "status").startsWith("Background: measuring brightness"));
    // A plain file stands where the output's folder would have to be, so the job fails for sure
    // and on any machine, while the measuring goes on in the background.
    fixtures::write_bytes(dir / "blocker", {'x'});
    panel<SourcePanel>(*w)->set_output(q(dir / "blocker/clip.mp4"));
    click(*w, "build_btn");
    ASSERT_TRUE(wait_for_message("Timelapse failed"));
    const QString error = text_of(*w, "status");
    EXPECT_TRUE(error.startsWith("Error: ")) << error.toStdString();
    ASSERT_TRUE(waits::until([&] { return w->brightness_pending() == 0; }));
    QTimer* refilter = MainWindowProbe::measure_refilter(*w);
    // Starts the delayed filtering by hand with no delay, which gives the late refresh that could
    // wipe the error from the status line.
    refilter->start(0);
    ASSERT_TRUE(waits::until([&] { return !refilter->isActive(); }));
    // A report of no work done out of none is what the motion analysis gives when it is idle; it
    // must not clear the status either.
    MainWindowProbe::stab_progress(*w, 0, 0);
    EXPECT_EQ(text_of(*w, "status"), error);
    // A change by the user may replace the outcome, but only with something to tell. As nothing is
    // running, the error stays.
    find<QSpinBox>(*w, "fps_spin")->setValue(30);
    EXPECT_EQ(text_of(*w, "status"), error) << "nothing new runs in the background";
}

// A folder that gives no photos says why, alike in the status line, the selection label and the preview.
TEST_F(MainWindowTest, AFolderWithoutPhotosSaysWhy) {
    TempDir dir;
    fs::create_directories(dir / "empty/100MEDIA");
    fixtures::write_bytes(dir / "empty/100MEDIA/notes.txt", {'x'});
    // The two reasons are kept apart: a folder that is not there and one that exists but holds no
    // photos. The text file shows that other files do not count.
    const std::vector<std::pair<fs::path, QString>> cases{
        {dir / "missing", QStringLiteral("That folder does not exist: ") + q(dir / "missing")},
        {dir / "empty", QStringLiteral("No JPG images found under ") + q(dir / "empty")},
    };
    auto w = make_window();
    auto* preview = w->findChild<PreviewPanel*>();
    ASSERT_NE(preview, nullptr);
    for (const auto& [folder, reason] : cases) {
        panel<SourcePanel>(*w)->choose_folder(q(folder));
        EXPECT_EQ(text_of(*w, "status"), reason);
        EXPECT_EQ(text_of(*w, "selection_label"), reason);
        EXPECT_EQ(preview->view()->text(), reason);
    }
    // A good folder afterwards clears the reason, so a failed choice leaves nothing behind.
    panel<SourcePanel>(*w)->choose_folder(q(write_card(dir, 1)));
    EXPECT_EQ(text_of(*w, "status"), "Found 1 image(s).");
}

// Where no program opens the video or its folder (the offscreen platform has none), a box says so with the path.
TEST_F(MainWindowTest, OpeningOrRevealingWithoutALauncherSaysWhereTheVideoIs) {
    TempDir dir;
    const fs::path video = dir / "clip.mp4";
    fixtures::write_bytes(video, {'v'});
    auto w = make_window();
    // Sets the video's path directly, since making one with a job would add nothing to this test.
    MainWindowProbe::set_last_output(*w, video);
    for (const char* name : {"open_btn", "reveal_btn"}) {
        messages.clear();
        auto* button = find<QPushButton>(*w, name);
        button->setEnabled(true);
        button->click();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, MessageKind::warning);
        EXPECT_TRUE(messages[0].text.endsWith("The video is at:\n" + q(video))) << messages[0].text.toStdString();
    }
    // The messages are cleared in each round, so what is left here is the box of the second
    // button.
    EXPECT_EQ(messages[0].title, "Cannot show the video");
    messages.clear();
    // With the file gone, a box naming its path would send the user to an empty place, so the
    // click does nothing.
    fs::remove(video);
    find<QPushButton>(*w, "open_btn")->click();
    EXPECT_TRUE(messages.empty()) << "a video moved away since is not looked for";
}

// A card that changed while open is looked at again when Return is pressed in its unchanged folder field; the
// preview follows, and an output of the user's stays.
TEST_F(MainWindowTest, ReturnInTheFolderFieldRescansTheSameFolder) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 3);
    auto w = make_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    panel<SourcePanel>(*w)->choose_folder(q(dcim));
    panel<SourcePanel>(*w)->set_output(q(dir / "mine.mp4"));
    ASSERT_EQ(w->photo_count(), 3u);
    // Writes the first three photos again under their names and adds two, so the folder's path is
    // the same and only its contents have grown.
    write_card(dir, 5);
    auto* field = find<QLineEdit>(*w, "dcim_edit");
    field->setFocus();
    // Return finishes the edit even when the text has not changed, which is what makes it usable
    // as a way to look again.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(w->photo_count(), 5u);
    EXPECT_EQ(text_of(*w, "status"), "Found 5 image(s).");
    EXPECT_EQ(w->findChild<PreviewPanel*>()->frame_count(), 5);
    EXPECT_EQ(text_of(*w, "output_edit"), q(dir / "mine.mp4"));
}

// A typed output stays when the card changes; the next card's build or draft asks, naming the file, before it
// replaces what this window did not write for that card, and Cancel leaves the file as it was.
TEST_F(MainWindowTest, ReplacingAFileNotWrittenForTheCurrentFolderAsksFirst) {
    TempDir card_a, card_b, videos;
    const fs::path output = videos / "clip.mp4";
    auto w = make_window();
    const auto replace_questions = [&] {
        return std::count_if(messages.begin(), messages.end(), [](const Message& m) { return m.kind == MessageKind::replace; });
    };
    // A refused build leaves no job running, so the helper returns at once; otherwise it waits for
    // the end. It clears the messages first, so the count of questions afterwards belongs to this
    // build alone.
    const auto build = [&] {
        messages.clear();
        click(*w, "build_btn");
        if (w->job_running()) ASSERT_TRUE(wait_for_message("Timelapse complete"));
    };
    panel<SourcePanel>(*w)->choose_folder(q(write_card(card_a, 3)));
    panel<SourcePanel>(*w)->set_output(q(output));
    build();
    EXPECT_EQ(replace_questions(), 0) << "nothing was there";
    build();
    EXPECT_EQ(replace_questions(), 0) << "this window made it from this card";
    EXPECT_EQ(fixtures::probe_video(output).frames, 3);

    panel<SourcePanel>(*w)->choose_folder(q(write_card(card_b, 5)));
    // The output was set by the user, so it does not follow the new card. This is what makes the
    // second card's build aim at the first card's video.
    ASSERT_EQ(text_of(*w, "output_edit"), q(output));
    const auto before = timelapse::read_file(output);
    answer = QMessageBox::Cancel;
    build();
    ASSERT_EQ(replace_questions(), 1);
    EXPECT_EQ(messages[0].title, "Replace existing file?");
    EXPECT_TRUE(messages[0].text.contains(QStringLiteral("\u201Cclip.mp4\u201D already exists in ") + q(videos.path())))
        << messages[0].text.toStdString();
    EXPECT_FALSE(w->job_running());
    EXPECT_EQ(timelapse::read_file(output), before);

    // The draft writes to a name of its own beside the output, so an existing file there has to be
    // asked about separately, even though the build's file is already known.
    fixtures::write_bytes(videos / "clip_draft.mp4", {'m', 'i', 'n', 'e'});
    messages.clear();
    click(*w, "draft_btn");
    EXPECT_EQ(replace_questions(), 1) << "a draft asks too";
    EXPECT_FALSE(w->job_running());
    EXPECT_EQ(fs::file_size(videos / "clip_draft.mp4"), 4u);

    answer = QMessageBox::Yes;
    build();
    EXPECT_EQ(replace_questions(), 1);
    EXPECT_EQ(fixtures::probe_video(output).frames, 5);
    build();
    // The replacement was made from the second card, so the window now takes the file for this
    // card's own and stops asking.
    EXPECT_EQ(replace_questions(), 0) << "made from this card now";
}

// A card reader mounts every card at one path: the window knows its video by the card's photos, across launches,
// and Open video and Show in Finder follow the card shown.
TEST_F(MainWindowTest, AnotherCardAtTheSamePathIsAskedAboutAndTheCardsOwnVideoIsKnownAfterARelaunch) {
    TempDir reader;
    const fs::path video = reader / "timelapse.mp4";
    const auto replace_questions = [&] {
        return std::count_if(messages.begin(), messages.end(), [](const Message& m) { return m.kind == MessageKind::replace; });
    };
    const auto build = [&](MainWindow& w) {
        messages.clear();
        click(w, "build_btn");
        if (w.job_running()) ASSERT_TRUE(wait_for_message("Timelapse complete"));
    };
    {
        auto w = make_window();
        panel<SourcePanel>(*w)->choose_folder(q(write_card(reader, 3)));
        build(*w);
        EXPECT_TRUE(enabled(*w, "open_btn"));
        w->close();
    }
    {
        auto w = make_window();
        // No folder is chosen here: the window opens the one from its settings and finds the three
        // photos again.
        EXPECT_EQ(w->photo_count(), 3u);
        EXPECT_TRUE(enabled(*w, "open_btn")) << "the card's own video";
        EXPECT_TRUE(enabled(*w, "reveal_btn"));
        build(*w);
        EXPECT_EQ(replace_questions(), 0) << "the card's own video, written before the relaunch";
        w->close();
    }
    // The new card has the same path, the same file names and the same number of photos; only the
    // pictures differ. A window that went by the path or the count would take the old video for
    // this card's.
    fs::remove_all(reader / "DCIM");
    write_card(reader, 3, 200, 150);
    auto w = make_window();
    // The video still exists at the default place, so its presence alone must not enable the
    // buttons.
    EXPECT_FALSE(enabled(*w, "open_btn")) << "the video is another card's";
    EXPECT_FALSE(enabled(*w, "reveal_btn"));
    const auto before = timelapse::read_file(video);
    answer = QMessageBox::Cancel;
    build(*w);
    EXPECT_EQ(replace_questions(), 1) << "another card at the same path";
    EXPECT_EQ(timelapse::read_file(video), before);
}

// The result box counts every frame left out, the dark ones among them, and the log names each photo that could
// not be used, alike for the build and the quick draft.
TEST_F(MainWindowTest, BuildAndDraftCountDarkFramesAndNameSkippedPhotos) {
    TempDir dir;
    const fs::path folder = dir / "DCIM/100MEDIA";
    // With the threshold at 30 the grey of 10 is dark and the other two stay. Together with the
    // unreadable photo written below, that makes two frames written and two skipped, one of them
    // dark.
    const std::uint8_t greys[] = {10, 80, 90};
    for (std::size_t i = 0; i < std::size(greys); ++i)
        fixtures::write_jpeg(folder / ("IMG_" + std::to_string(i) + ".JPG"),
                             fixtures::blocks(std::vector<std::uint8_t>(40, greys[i])), 100);
    fixtures::write_bytes(folder / "IMG_9.JPG", {'n', 'o', 't'});
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(dir / "DCIM"));
    panel<VideoPanel>(*w)->set_width_text("original");
    find<QGroupBox>(*w, "darkness_group")->setChecked(true);
    // Both ways of rendering have to give the same counts, although the build reads the photos and
    // the draft their thumbnails.
    for (const char* button : {"build_btn", "draft_btn"}) {
        SCOPED_TRACE(button);
        messages.clear();
        click(*w, button);
        ASSERT_TRUE(wait_for_message("Timelapse complete"));
        EXPECT_TRUE(messages.back().text.startsWith("Done! Wrote 2 frame(s) (2 skipped, 1 of them dark).\n\n"))
            << messages.back().text.toStdString();
        const QString log = find<QPlainTextEdit>(*w, "log")->toPlainText();
        EXPECT_TRUE(log.contains("\nSkipped IMG_9.JPG: ")) << log.toStdString();
        EXPECT_TRUE(log.contains("Dark filter: skipped 1 dark frame(s).")) << log.toStdString();
    }
}

// A failed build does not look like a finished one: the bar and the status line turn to the look's failure colour,
// with a warning mark beside the status and in the box; the next scan brings the usual look back.
TEST_F(MainWindowTest, AFailedBuildHasItsOwnColourAndAWarningMark) {
    TempDir dir;
    for (const char* mode : {"dark", "light"}) {
        SCOPED_TRACE(mode);
        apply_theme(*qApp, mode);
        auto w = make_window();
        w->resize(1280, 760);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        panel<SourcePanel>(*w)->choose_folder(q(write_card(dir, 2)));
        // A file in the place of a folder makes the build fail in each round, whatever the look.
        fixtures::write_bytes(dir / "blocker", {'x'});
        panel<SourcePanel>(*w)->set_output(q(dir / "blocker/clip.mp4"));
        messages.clear();
        click(*w, "build_btn");
        ASSERT_TRUE(wait_for_message("Timelapse failed"));
        QApplication::processEvents();
        const QColor failure(current().failure);
        auto* progress = find<QProgressBar>(*w, "progress");
        const QImage bar = progress->grab().toImage();
        // The middle of the bar must have the failure colour itself, not just some change from the
        // usual one.
        EXPECT_EQ(bar.pixelColor(bar.width() / 2, bar.height() / 2), failure);
        const QImage status = find(*w, "status")->grab().toImage();
        int failure_pixels = 0;
        // Only exact matches count, so smoothed edges are left out and what is found is the inside
        // of the letters.
        for (int y = 0; y < status.height(); ++y)
            for (int x = 0; x < status.width(); ++x) failure_pixels += status.pixelColor(x, y) == failure;
        EXPECT_GT(failure_pixels, 20) << "the error is written in the failure colour";
        auto* mark = find<QLabel>(*w, "status_icon");
        EXPECT_TRUE(mark->isVisible());
        const QImage icon = mark->pixmap().toImage();
        EXPECT_EQ(icon.pixelColor(icon.width() * 3 / 10, icon.height() * 8 / 10), failure);
        // Choosing the same folder again is a new scan, and that is enough to take the failure's
        // look away.
        panel<SourcePanel>(*w)->choose_folder(q(dir / "DCIM"));
        EXPECT_FALSE(mark->isVisible());
        EXPECT_NE(progress->grab().toImage().pixelColor(bar.width() / 2, bar.height() / 2), failure);
    }
    apply_theme(*qApp, "dark");
    const auto critical = message_box(MessageKind::critical, "Timelapse failed", "x", nullptr);
    EXPECT_FALSE(critical->iconPixmap().isNull());
    EXPECT_TRUE(message_box(MessageKind::information, "Timelapse complete", "x", nullptr)->iconPixmap().isNull());
    const auto replace = message_box(MessageKind::replace, "Replace existing file?", "x", nullptr);
    ASSERT_EQ(replace->buttons().size(), 2);
    // Return presses the default button, so it has to be Cancel: a key pressed in haste must not
    // replace a video. The other button is marked as destructive, which the check on the roles
    // below confirms.
    EXPECT_EQ(replace->defaultButton(), replace->button(QMessageBox::Cancel));
    const auto roles = {replace->buttonRole(replace->buttons()[0]), replace->buttonRole(replace->buttons()[1])};
    EXPECT_NE(std::find(roles.begin(), roles.end(), QMessageBox::DestructiveRole), roles.end());
}

// Anchor regions belong to the card they were drawn on: another card starts without them, and each card's come
// back, also after a relaunch, in the four-decimal form the settings keep (so remembered analyses still match).
TEST_F(MainWindowTest, AnchorRegionsAreKeptPerFolderInTheirStoredForm) {
    TempDir dir;
    const fs::path a = dir / "a", b = dir / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    const std::vector<AnchorRegion> drawn_a{{0.1234567, 0.2, 0.3, 0.25}}, drawn_b{{0.5, 0.5, 0.2000049, 0.1}};
    // Gives the regions as they look after being saved and read back: 0.1234567 becomes 0.1235 and
    // 0.2000049 becomes 0.2. The panel is expected to hold this form from the moment of drawing.
    const auto stored = [](const std::vector<AnchorRegion>& regions) { return parse_anchors(format_anchors(regions)); };
    {
        auto w = make_window();
        auto* effects = panel<EnhancementPanel>(*w);
        auto* preview = find<PreviewPanel>(*w, "preview");
        panel<SourcePanel>(*w)->choose_folder(q(a));
        // Stands in for drawing on the preview. The regions go to whichever folder is open at that
        // moment, so the order of choosing and drawing matters below.
        emit preview->anchor_rois_changed(drawn_a);
        EXPECT_EQ(effects->anchors(), stored(drawn_a));
        panel<SourcePanel>(*w)->choose_folder(q(b));
        EXPECT_TRUE(effects->anchors().empty()) << "another card starts without the first card's regions";
        EXPECT_EQ(text_of(*w, "anchor_label"), QStringLiteral("none yet \u2014 draw on the preview"));
        emit preview->anchor_rois_changed(drawn_b);
        panel<SourcePanel>(*w)->choose_folder(q(a));
        EXPECT_EQ(effects->anchors(), stored(drawn_a));
        // The regions return to the preview as well as the panel; with only one of the two, the
        // user would see other regions than the build uses.
        EXPECT_EQ(preview->view()->rois(), stored(drawn_a));
        w->close();
    }
    auto w = make_window();
    // Folder a was the last one chosen before the close, so the relaunch opens it and brings its
    // regions back.
    EXPECT_EQ(panel<EnhancementPanel>(*w)->anchors(), stored(drawn_a));
    panel<SourcePanel>(*w)->choose_folder(q(b));
    EXPECT_EQ(panel<EnhancementPanel>(*w)->anchors(), stored(drawn_b));
    find<QCheckBox>(*w, "stabilize_check")->setChecked(true);
    // Clear works only in anchor mode, so the mode has to be switched on before the button can be
    // clicked.
    find<QComboBox>(*w, "stabilize_mode_combo")->setCurrentIndex(2);
    ASSERT_TRUE(enabled(*w, "anchor_clear_btn"));
    find<QPushButton>(*w, "anchor_clear_btn")->click();
    // Leaving the folder and coming back shows that the clearing was remembered for it and not
    // merely shown.
    panel<SourcePanel>(*w)->choose_folder(q(a));
    panel<SourcePanel>(*w)->choose_folder(q(b));
    EXPECT_TRUE(panel<EnhancementPanel>(*w)->anchors().empty()) << "cleared regions stay cleared";
}

// The window fits the screen it is on: its minimum size stays within the available area (less the frame), the
// options column scrolls, and the Build row stays in view, whole, at the logical sizes of a 1024 x 700 screen and
// of a 1920 x 1006 one at 150 %, taskbar and title bar taken off, with the preview's longest time line (a
// crossfade's two rates) beside it.
TEST_F(MainWindowTest, TheWindowFitsSmallScreensWithTheBuildRowInView) {
    // A small area is taken whole as the minimum, and a large one leaves the usual 1080 x 680.
    EXPECT_EQ(fitted_minimum_size(QSize(1024, 630)), QSize(1024, 630));
    EXPECT_EQ(fitted_minimum_size(QSize(2560, 1400)), QSize(1080, 680));
    TempDir dir;
    apply_theme(*qApp, "dark");
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(write_card(dir, 3)));
    // A crossfade makes the preview's time line show two rates with an arrow, its longest form,
    // which leaves the least room for the buttons beside it.
    panel<EnhancementPanel>(*w)->set_settings({.blend = true, .blend_mode = "crossfade", .blend_frames = 2});
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    // What the window's frame adds to its inside. It has to come off the available area because
    // the minimum size applies to the inside alone.
    const QSize frame = w->frameGeometry().size() - w->geometry().size();
    EXPECT_EQ(w->minimumSize(), fitted_minimum_size(w->screen()->availableSize() - frame));
    for (const QSize size : {QSize(1024, 630), QSize(1280, 640)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        // The test's screen is large, so the small screen's minimum is set by hand; with the
        // larger one the resize below would be held back.
        w->setMinimumSize(fitted_minimum_size(size));
        w->resize(size);
        QApplication::processEvents();
        EXPECT_EQ(w->size(), size);
        for (const char* name : {"open_btn", "reveal_btn", "cancel_btn", "draft_btn", "build_btn"}) {
            const QWidget* button = find(*w, name);
            const QRect where(button->mapTo(w.get(), QPoint()), button->size());
            EXPECT_TRUE(button->isVisible()) << name;
            // The whole rectangle has to lie in the window, since a button that is cut at the
            // lower edge still counts as visible to Qt.
            EXPECT_TRUE(w->rect().contains(where)) << name << " at " << where.y() << "+" << where.height();
            EXPECT_GE(button->width(), button->sizeHint().width()) << name;
        }
        const QString time = w->findChild<PreviewPanel*>()->time_text();
        // Makes sure that the long form is really shown; the short one would pass the width check
        // without testing it.
        ASSERT_TRUE(time.contains(QStringLiteral("\u2192"))) << time.toStdString();
        for (const auto* label : find(*w, "preview")->findChildren<QLabel*>())
            if (label->text() == time)
                EXPECT_LE(label->fontMetrics().horizontalAdvance(time), label->contentsRect().width());
        EXPECT_GT(find<QScrollArea>(*w, "OptionsScroll")->verticalScrollBar()->maximum(), 0) << "the column scrolls";
    }
}

// A size saved on a small screen comes back as it was saved, not grown to the minimum of a larger screen and past
// the edge of this one.
TEST_F(MainWindowTest, ASavedSizeComesBackWithinTheScreen) {
    {
        auto w = make_window();
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        w->resize(w->minimumSize());
        // The geometry is stored directly, so this test does not depend on what else a close
        // saves.
        MainWindow::_settings()->setValue("geometry", w->saveGeometry());
    }
    auto restored = make_window();
    const QSize available = restored->screen()->availableSize();
    EXPECT_LE(restored->width(), available.width());
    EXPECT_LE(restored->height(), available.height());
}

// After a job the log stays closed behind its toggle, so the four groups a build needs most stay in view on a
// laptop screen; the toggle opens and closes it.
TEST_F(MainWindowTest, TheLogOpensOnDemandAndTheGroupsStayInViewAfterAJob) {
    TempDir dir;
    auto w = shown_window(dir, QSize(1366, 700));
    auto* toggle = find<QToolButton>(*w, "log_toggle");
    EXPECT_TRUE(toggle->isHidden()) << "an empty log has nothing to open";
    click(*w, "build_btn");
    ASSERT_TRUE(wait_for_message("Timelapse complete"));
    QApplication::processEvents();
    auto* log = find<QPlainTextEdit>(*w, "log");
    EXPECT_TRUE(log->isHidden());
    EXPECT_TRUE(toggle->isVisible());
    // The number in brackets is the count of text blocks in the log, which for plain text is its
    // lines.
    EXPECT_EQ(toggle->text(), QStringLiteral("Log (%1) \u25BE").arg(log->document()->blockCount()));
    const QWidget* viewport = find<QScrollArea>(*w, "OptionsScroll")->viewport();
    for (const char* group : {"source_group", "video_group", "selection_group", "enhancement_group"}) {
        const QWidget* card = find(*w, group);
        EXPECT_LE(card->mapTo(viewport, QPoint(0, card->height())).y(), viewport->height()) << group;
    }
    QTest::mouseClick(toggle, Qt::LeftButton);
    // Opening and closing are both checked, and the button's text has to change with them, since
    // it says what the next click will do.
    EXPECT_TRUE(log->isVisible());
    EXPECT_EQ(toggle->text(), QStringLiteral("Hide log \u25B4"));
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(log->isHidden());
}

// Tab visits only what can take a key: the options column and an empty preview are passed over; a preview with
// frames takes the arrows.
TEST_F(MainWindowTest, TabSkipsTheColumnAndAnEmptyPreview) {
    TempDir dir;
    auto w = make_window();
    w->resize(1366, 700);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    // Presses Tab sixty times and notes where the focus lands each time. The key goes to the
    // widget that has the focus at that moment, as it would from a keyboard.
    const auto visited = [&] {
        QStringList names;
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            names << QApplication::focusWidget()->objectName();
        }
        return names;
    };
    find(*w, "dcim_edit")->setFocus();
    const QStringList empty = visited();
    EXPECT_FALSE(empty.contains("OptionsScroll"));
    EXPECT_FALSE(empty.contains("preview"));
    panel<SourcePanel>(*w)->choose_folder(q(write_card(dir, 3)));
    // The focus goes back to the same starting field, so the two walks can be compared.
    find(*w, "dcim_edit")->setFocus();
    const QStringList filled = visited();
    EXPECT_FALSE(filled.contains("OptionsScroll"));
    EXPECT_TRUE(filled.contains("preview") || filled.contains("Scrubber") || filled.contains("PlayButton"));
}

// Tooltips wrap instead of running across the screen (measured as the tooltip lays out its text), and during a job
// the muted labels dim with their disabled neighbours instead of standing out brighter.
TEST_F(MainWindowTest, TooltipsWrapAndMutedLabelsDimDuringAJob) {
    TempDir dir;
    auto w = shown_window(dir, QSize(1366, 700));
    find<QGroupBox>(*w, "darkness_group")->setChecked(true);
    int tips = 0;
    for (const auto* widget : w->findChildren<QWidget*>()) {
        const QString tip = widget->toolTip();
        if (tip.isEmpty()) continue;
        // A label stands in for the tooltip: it wraps only when the text looks like rich text, as
        // Qt's tooltips do. A long plain text would stay on one line and exceed the limit.
        QLabel shown;
        shown.setWordWrap(Qt::mightBeRichText(tip));
        shown.setText(tip);
        EXPECT_LE(shown.sizeHint().width(), 520) << widget->objectName().toStdString() << ": " << tip.toStdString();
        ++tips;
    }
    // Guards against a search that finds hardly any tooltips and so passes without checking much.
    EXPECT_GT(tips, 15);
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        // Locking the panel directly gives the look it has during a job without the need to run
        // one.
        panel<SelectionPanel>(*w)->set_locked(true);
        QApplication::processEvents();
        const QImage label = find(*w, "selection_label")->grab().toImage();
        const auto near = [&](const char* colour) {
            const QColor c(colour);
            int count = 0;
            for (int y = 0; y < label.height(); ++y)
                for (int x = 0; x < label.width(); ++x) {
                    const QColor p = label.pixelColor(x, y);
                    // A narrow allowance of 12 over the three channels, so that the muted and the
                    // disabled colour are not mistaken for each other.
                    count += std::abs(p.red() - c.red()) + std::abs(p.green() - c.green()) + std::abs(p.blue() - c.blue()) < 12;
                }
            return count;
        };
        EXPECT_EQ(near(current().muted), 0) << mode;
        EXPECT_GT(near(current().disabled_text), 10) << mode;
        panel<SelectionPanel>(*w)->set_locked(false);
    }
    apply_theme(*qApp, "dark");
}

// A job has the machine to itself: the motion analysis stops when it starts and goes on once it has ended.
TEST_F(MainWindowTest, MotionAnalysisWaitsWhileAJobRuns) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 30, 320, 240);
    auto w = make_window();
    panel<SourcePanel>(*w)->choose_folder(q(dcim));
    find<QCheckBox>(*w, "stabilize_check")->setChecked(true);
    StabilizationStore* store = MainWindowProbe::stab_store(*w);
    // The analysis has to be under way before the build starts; otherwise its pause could not be
    // seen.
    ASSERT_TRUE(store->pending());
    click(*w, "build_btn");
    // Checked straight after the click with no wait between them: the analysis gives way at once
    // and not when the job ends.
    EXPECT_FALSE(store->pending());
    EXPECT_TRUE(text_of(*w, "selection_label").contains(QStringLiteral(" (analyzing motion\u2026)")));
    ASSERT_TRUE(wait_for_message("Timelapse complete"));
    // After the job the analysis may be running again or may already have finished, depending on
    // the machine, so both count as having gone on.
    EXPECT_TRUE(store->pending() || store->ready());
    ASSERT_TRUE(waits::until([&] { return store->ready(); }));
}

// "Prefer RAW" chooses between the two files of a RAW+JPEG pair at once, and is remembered; a RAW-only photo
// counts either way.
TEST_F(MainWindowTest, PreferRawSwapsThePairsFilesAndIsRemembered) {
    TempDir dir;
    const fs::path folder = dir / "DCIM/100MEDIA";
    fixtures::write_jpeg(folder / "IMG_1.JPG", fixtures::solid(64, 48, 90));
    // One byte is no RAW picture, but the pairing goes by file names, so the contents do not
    // matter here.
    fixtures::write_bytes(folder / "IMG_1.DNG", {0xFF});
    fixtures::write_bytes(folder / "IMG_2.DNG", {0xFF});
    const auto names = [](const MainWindow& w) {
        std::vector<std::string> out;
        for (const fs::path& p : w.preview_frames()) out.push_back(p.filename().string());
        return out;
    };
    {
        auto w = make_window();
        auto* prefer_raw = find<QCheckBox>(*w, "prefer_raw_check");
        auto* white_balance = find<QCheckBox>(*w, "white_balance_check");
        w->show();
        EXPECT_FALSE(prefer_raw->isVisible()) << "offered only for a card with pairs";
        EXPECT_FALSE(white_balance->isVisible()) << "offered only for a choice with RAW files";
        panel<SourcePanel>(*w)->choose_folder(q(dir / "DCIM"));
        EXPECT_TRUE(prefer_raw->isVisible());
        EXPECT_TRUE(white_balance->isVisible());
        // The pair counts once, with its JPEG by default, while the RAW file that has no partner
        // is listed in any case.
        EXPECT_EQ(names(*w), (std::vector<std::string>{"IMG_1.JPG", "IMG_2.DNG"}));
        prefer_raw->click();
        EXPECT_EQ(names(*w), (std::vector<std::string>{"IMG_1.DNG", "IMG_2.DNG"}));
        // The choice now holds RAW files only. The box must stay, because the card still has a
        // pair and the user needs a way back.
        EXPECT_TRUE(prefer_raw->isVisible());
        w->close();
    }
    auto reopened = make_window();
    // The relaunched window gets the tick from the store and applies it to the card it reopens,
    // which the list of names below confirms.
    EXPECT_TRUE(find<QCheckBox>(*reopened, "prefer_raw_check")->isChecked());
    EXPECT_EQ(names(*reopened), (std::vector<std::string>{"IMG_1.DNG", "IMG_2.DNG"}));
}
