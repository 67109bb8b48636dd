#include "timelapse_app/gui/main_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include "tests/fixtures.h"
#include "timelapse_app/gui/brightness.h"
#include "timelapse_app/gui/preview.h"
#include "timelapse_app/gui/stabilization.h"
#include "timelapse_app/gui/worker.h"
#include "timelapse_app/jpeg.h"

using namespace timelapse;
using namespace timelapse::gui;
using fixtures::TempDir;
namespace fs = std::filesystem;

void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

struct Message {
    MessageKind kind;
    QString title;
    QString text;
};

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// Writes `count` textured photos of `width` x `height` into DCIM/100MEDIA and returns the DCIM folder.
fs::path write_card(const TempDir& dir, int count, int width = 160, int height = 120) {
    for (int i = 0; i < count; ++i)
        fixtures::write_jpeg(dir / ("DCIM/100MEDIA/IMG_" + std::to_string(1000 + i) + ".JPG"),
                             fixtures::textured(width, height, static_cast<unsigned>(i + 1)));
    return dir / "DCIM";
}

// Every test starts from an empty settings store and answers message boxes without showing them.
class MainWindowTest : public testing::Test {
protected:
    void SetUp() override { MainWindow::_settings()->clear(); }

    std::unique_ptr<MainWindow> make_window() {
        auto window = std::make_unique<MainWindow>();
        window->set_message_handler([this](MessageKind kind, const QString& title, const QString& text) {
            messages.push_back({kind, title, text});
            return answer;
        });
        return window;
    }

    bool wait_for_message(const QString& title, int timeout_ms = 120000) {
        return QTest::qWaitFor(
            [&] {
                return std::any_of(messages.begin(), messages.end(), [&](const Message& m) { return m.title == title; });
            },
            timeout_ms);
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

TEST(ParseWidth, FullResolutionWordsNumbersAndRefusals) {
    for (const char* full : {"original", "ORIGINAL", "0", "", "  "}) EXPECT_EQ(parse_width(full), std::nullopt) << full;
    EXPECT_EQ(parse_width(" 1600 "), 1600);
    for (const char* bad : {"1600px", "wide", "12.5"})
        EXPECT_EQ(fixtures::error_message([&] { parse_width(bad); }), "Width must be a number or 'original'.") << bad;
}

TEST(Paths, DefaultOutputBesideDcimAndMp4Suffix) {
    EXPECT_EQ(beside_dcim("/media/card/DCIM", "timelapse.mp4"), "/media/card/timelapse.mp4");
    EXPECT_EQ(beside_dcim("/media/card/dcim/", "timelapse.mp4"), "/media/card/timelapse.mp4");
    EXPECT_EQ(beside_dcim("/media/card/DCIM/100MEDIA", "timelapse.mp4"), "/media/card/DCIM/100MEDIA/timelapse.mp4");
    EXPECT_EQ(with_mp4_suffix("/x/clip"), "/x/clip.mp4");
    EXPECT_EQ(with_mp4_suffix("/x/clip.MP4"), "/x/clip.MP4");
    EXPECT_EQ(with_mp4_suffix("/x/clip.mov"), "/x/clip.mov.mp4");
}

TEST(Anchors, ParseKeepsOnlyFourNumbersInRangeAndFormatRoundsToFourDecimals) {
    EXPECT_EQ(MainWindow::_parse_anchors("0.1,0.2,0.3,0.4;;x,0,0,0;0.5,0.5,0.2,1.2;0.2,0.2,0.1,0.1,0.1"),
              (std::vector<AnchorRegion>{{0.1, 0.2, 0.3, 0.4}}));
    EXPECT_EQ(MainWindow::_parse_anchors(" 1e-1 , 0 ,1, 0.5"), (std::vector<AnchorRegion>{{0.1, 0, 1, 0.5}}));
    EXPECT_TRUE(MainWindow::_parse_anchors("").empty());
    EXPECT_TRUE(MainWindow::_parse_anchors("nan,0,0,0;inf,0,0,0").empty());
    EXPECT_EQ(format_anchors({{0.1, 0.2, 0.25, 0.3}, {0.5, 0.05, 0.1, 0.125}}),
              "0.1000,0.2000,0.2500,0.3000;0.5000,0.0500,0.1000,0.1250");
    EXPECT_EQ(format_anchors({}), "");
}

TEST_F(MainWindowTest, FirstLaunchShowsTheDefaults) {
    auto w = make_window();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Velkora \u2014 Framewright"));
    EXPECT_EQ(w->theme_btn->text(), QStringLiteral("\u2600"));
    EXPECT_EQ(w->fps_spin->value(), 24);
    EXPECT_EQ(w->width_combo->currentText(), "1920");
    EXPECT_EQ(w->quality_slider->value(), 8);
    EXPECT_EQ(w->codec_combo->currentData().toString(), "h264");
    EXPECT_EQ(w->start_spin->value(), 1);
    EXPECT_EQ(w->end_spin->text(), "last");
    EXPECT_EQ(w->limit_spin->text(), "all");
    EXPECT_FALSE(w->deflicker_check->isChecked());
    EXPECT_EQ(w->deflicker_window_spin->value(), 15);
    EXPECT_FALSE(w->stabilize_check->isChecked());
    EXPECT_FALSE(w->stabilize_mode_combo->isEnabled());
    EXPECT_FALSE(w->stabilize_window_spin->isEnabled());
    EXPECT_FALSE(w->stabilize_shift_spin->isEnabled());
    EXPECT_EQ(w->stabilize_shift_spin->text(), "10 %");
    EXPECT_FALSE(w->anchor_edit_btn->isEnabled());
    EXPECT_FALSE(w->anchor_clear_btn->isEnabled());
    EXPECT_EQ(w->anchor_label->text(), QStringLiteral("none yet \u2014 draw on the preview"));
    EXPECT_FALSE(w->blend_mode_combo->isEnabled());
    EXPECT_EQ(w->blend_frames_spin->value(), 2);
    EXPECT_EQ(w->blend_fps_label->text(), "");
    EXPECT_FALSE(w->darkness_group->isChecked());
    EXPECT_EQ(w->dark_slider->value(), 30);
    EXPECT_TRUE(w->cache_check->isChecked());
    EXPECT_EQ(w->status->text(), "Select your DCIM folder to begin.");
    EXPECT_EQ(w->selection_label->text(), "No images.");
    EXPECT_FALSE(w->open_btn->isEnabled());
    EXPECT_FALSE(w->cancel_btn->isEnabled());
    EXPECT_TRUE(w->build_btn->isEnabled());
    EXPECT_EQ(w->splitter->sizes().size(), 2);
}

TEST_F(MainWindowTest, SettingsRoundTripThroughTheStore) {
    TempDir dir;
    QList<int> saved_sizes;
    {
        auto w = make_window();
        w->output_edit->setText("  /videos/clip.mp4");
        w->fps_spin->setValue(30);
        w->width_combo->setCurrentText("wide");
        w->quality_slider->setValue(5);
        w->codec_combo->setCurrentIndex(1);
        w->step_spin->setValue(3);
        w->start_spin->setValue(7);
        w->deflicker_check->setChecked(true);
        w->deflicker_window_spin->setValue(21);
        w->stabilize_check->setChecked(true);
        w->stabilize_mode_combo->setCurrentIndex(2);
        w->stabilize_window_spin->setValue(45);
        w->stabilize_shift_spin->setValue(12);
        w->_on_anchor_rois_changed({{0.123456, 0.2, 0.3, 0.4}});
        w->blend_check->setChecked(true);
        w->blend_mode_combo->setCurrentIndex(1);
        w->blend_frames_spin->setValue(4);
        w->darkness_group->setChecked(true);
        w->dark_slider->setValue(44);
        w->cache_check->setChecked(false);
        w->resize(1300, 900);
        w->show();
        w->splitter->setSizes({420, 860});
        saved_sizes = w->splitter->sizes();
        w->close();
    }
    EXPECT_EQ(MainWindow::_settings()->value("stabilize_anchors").toString(), "0.1235,0.2000,0.3000,0.4000");
    auto w = make_window();
    EXPECT_EQ(w->output_edit->text(), "  /videos/clip.mp4");
    EXPECT_EQ(w->fps_spin->value(), 30);
    EXPECT_EQ(w->width_combo->currentText(), "wide");
    EXPECT_EQ(w->quality_slider->value(), 5);
    EXPECT_EQ(w->codec_combo->currentData().toString(), "h265");
    EXPECT_EQ(w->step_spin->value(), 3);
    EXPECT_EQ(w->start_spin->value(), 1) << "the range is not remembered";
    EXPECT_TRUE(w->deflicker_check->isChecked());
    EXPECT_EQ(w->deflicker_window_spin->value(), 21);
    EXPECT_EQ(w->stabilize_mode_combo->currentData().toString(), "anchor");
    EXPECT_EQ(w->stabilize_window_spin->value(), 45);
    EXPECT_EQ(w->stabilize_shift_spin->value(), 12);
    EXPECT_EQ(w->_anchor_rois, (std::vector<AnchorRegion>{{0.1235, 0.2, 0.3, 0.4}}));
    EXPECT_TRUE(w->anchor_clear_btn->isEnabled());
    EXPECT_EQ(w->blend_mode_combo->currentData().toString(), "motionblur");
    EXPECT_EQ(w->blend_frames_spin->value(), 4);
    EXPECT_TRUE(w->darkness_group->isChecked());
    EXPECT_EQ(w->dark_slider->value(), 44);
    EXPECT_FALSE(w->cache_check->isChecked());
    w->show();
    EXPECT_EQ(w->size(), QSize(1300, 900));
    EXPECT_EQ(w->splitter->sizes(), saved_sizes);
}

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
        s->setValue("stabilize_anchors", "0.1,0.2,0.3,0.4;garbage;0.5,0.5,0.2,1.2");
        s->setValue("geometry", QByteArray("not a geometry"));
    }
    auto w = make_window();
    EXPECT_EQ(w->fps_spin->value(), 120);
    EXPECT_EQ(w->codec_combo->currentData().toString(), "h264");
    EXPECT_EQ(w->stabilize_mode_combo->currentData().toString(), "lock");
    EXPECT_EQ(w->blend_mode_combo->currentData().toString(), "crossfade");
    EXPECT_EQ(w->quality_slider->value(), 8);
    EXPECT_EQ(w->step_spin->value(), 1);
    EXPECT_TRUE(w->deflicker_check->isChecked());
    EXPECT_EQ(w->_anchor_rois, (std::vector<AnchorRegion>{{0.1, 0.2, 0.3, 0.4}}));
    EXPECT_GE(w->width(), 1080);
    MainWindow::_settings()->setValue("stabilize_anchors", QStringList{"0.1", "0.2", "0.3", "0.4;0.5", "0.5", "0.1", "0.1"});
    EXPECT_EQ(make_window()->_anchor_rois, (std::vector<AnchorRegion>{{0.1, 0.2, 0.3, 0.4}, {0.5, 0.5, 0.1, 0.1}}))
        << "a hand-written, unquoted list of regions";
}

TEST_F(MainWindowTest, BlendAndStabiliseControlsFollowTheirRules) {
    auto w = make_window();
    w->blend_check->setChecked(true);
    w->fps_spin->setValue(30);
    w->blend_frames_spin->setValue(3);
    EXPECT_EQ(w->blend_fps_label->text(), QStringLiteral("\u2192 output 120 fps"));
    w->fps_spin->setValue(25);
    EXPECT_EQ(w->blend_fps_label->text(), QStringLiteral("\u2192 output 100 fps"));
    w->blend_frames_spin->setValue(1);
    w->blend_mode_combo->setCurrentIndex(1);
    EXPECT_EQ(w->blend_frames_spin->value(), 2);
    EXPECT_EQ(w->blend_fps_label->text(), "");
    w->blend_mode_combo->setCurrentIndex(0);
    EXPECT_EQ(w->blend_frames_spin->value(), 2);
    EXPECT_EQ(w->blend_frames_spin->minimum(), 1);

    w->stabilize_check->setChecked(true);
    EXPECT_FALSE(w->stabilize_window_spin->isEnabled());
    w->stabilize_mode_combo->setCurrentIndex(1);
    EXPECT_TRUE(w->stabilize_window_spin->isEnabled());
    w->stabilize_mode_combo->setCurrentIndex(2);
    EXPECT_TRUE(w->anchor_edit_btn->isEnabled());
    EXPECT_FALSE(w->anchor_clear_btn->isEnabled());
    QTest::mouseClick(w->anchor_edit_btn, Qt::LeftButton);
    EXPECT_EQ(w->anchor_edit_btn->text(), "Done drawing");
    w->_on_anchor_rois_changed({{0.1, 0.1, 0.2, 0.2}});
    EXPECT_TRUE(w->anchor_clear_btn->isEnabled());
    EXPECT_EQ(w->anchor_label->text(), "1 region(s)");
    w->stabilize_mode_combo->setCurrentIndex(0);
    EXPECT_FALSE(w->anchor_edit_btn->isChecked());
    EXPECT_EQ(w->anchor_edit_btn->text(), "Draw regions");
    EXPECT_FALSE(w->anchor_edit_btn->isEnabled());
    EXPECT_FALSE(w->anchor_clear_btn->isEnabled());
}

TEST_F(MainWindowTest, SelectionLabelCountsFramesAndSeconds) {
    auto w = make_window();
    for (int i = 0; i < 480; ++i) w->_all_images.push_back("/card/IMG_" + std::to_string(i) + ".JPG");
    w->step_spin->setValue(2);
    EXPECT_EQ(w->selection_label->text(), QStringLiteral("240 of 480 frames selected \u2192 ~10.0s of video at 24 fps."));
    w->fps_spin->setValue(30);
    EXPECT_EQ(w->selection_label->text(), QStringLiteral("240 of 480 frames selected \u2192 ~8.0s of video at 30 fps."));
    w->start_spin->setValue(500);
    EXPECT_EQ(w->selection_label->text(), QStringLiteral("0 of 480 frames selected \u2192 ~0.0s of video at 30 fps."));
    w->stabilize_check->setChecked(true);
    w->stabilize_mode_combo->setCurrentIndex(2);
    w->start_spin->setValue(1);
    EXPECT_TRUE(w->selection_label->text().contains(" (draw anchor regions on the preview) \u2192"));
}

TEST_F(MainWindowTest, PickingAFolderFillsTheOutputOnlyWhenEmptyAndScans) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 3);
    auto w = make_window();
    w->_use_dcim(q(dcim));
    EXPECT_EQ(w->output_edit->text(), q(dir / "timelapse.mp4"));
    EXPECT_EQ(w->status->text(), "Found 3 image(s).");
    EXPECT_EQ(w->selection_label->text(), QStringLiteral("3 of 3 frames selected \u2192 ~0.1s of video at 24 fps."));
    w->output_edit->setText(" ");
    w->_use_dcim(q(dcim / "100MEDIA"));
    EXPECT_EQ(w->output_edit->text(), " ");
    w->_use_output("/x/clip");
    EXPECT_EQ(w->output_edit->text(), "/x/clip.mp4");
}

TEST_F(MainWindowTest, DroppingAPhotoPicksItsFolder) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 2);
    auto w = make_window();
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(q(dcim / "100MEDIA/IMG_1000.JPG"))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.get(), &drop);
    EXPECT_EQ(w->dcim_edit->text(), q(dcim / "100MEDIA"));
    EXPECT_EQ(w->_all_images.size(), 2u);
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
    const Case cases[] = {{"", "1920", false, "Missing folder"},
                          {q(dir / "gone"), "1920", false, "Invalid folder"},
                          {q(dcim), "1600px", false, "Invalid width"},
                          {q(dcim), "1920", true, "No anchor regions"}};
    for (const auto& c : cases) {
        messages.clear();
        w->dcim_edit->setText(c.folder);
        w->width_combo->setCurrentText(c.width);
        w->stabilize_check->setChecked(c.anchor_mode);
        w->stabilize_mode_combo->setCurrentIndex(c.anchor_mode ? 2 : 0);
        QTest::mouseClick(w->build_btn, Qt::LeftButton);
        ASSERT_EQ(messages.size(), 1u) << c.title.toStdString();
        EXPECT_EQ(messages[0].title, c.title);
        EXPECT_EQ(messages[0].kind, MessageKind::warning);
        EXPECT_FALSE(w->job_running());
    }
    EXPECT_EQ(w->output_edit->text(), q(dir / "timelapse.mp4")) << "the default output stays filled in";
    messages.clear();
    w->dcim_edit->setText("");
    w->_rescan();
    QTest::mouseClick(w->draft_btn, Qt::LeftButton);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Nothing to render");
    w->darkness_group->setChecked(true);
    QTest::mouseClick(w->dark_analyze_btn, Qt::LeftButton);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].title, "Pick a folder");
}

TEST_F(MainWindowTest, DraftPathFollowsTheOutputOrTheFolder) {
    auto w = make_window();
    const std::tuple<const char*, const char*, fs::path> cases[] = {
        {"/v/clip.mp4", "", "/v/clip_draft.mp4"},
        {"/v/clip", "", "/v/clip_draft.mp4"},
        {"/v/a.b.mp4", "", "/v/a.b_draft.mp4"},
        {"", "/media/card/DCIM", "/media/card/timelapse_draft.mp4"},
        {"", "", "./timelapse_draft.mp4"}};
    for (const auto& [output, folder, expected] : cases) {
        w->output_edit->setText(output);
        w->dcim_edit->setText(folder);
        EXPECT_EQ(w->_draft_output_path(), expected) << output << " " << folder;
    }
}

TEST_F(MainWindowTest, ProgressShowsTimeLeftAfterThreeSecondsAndLogsSomeTicks) {
    auto w = make_window();
    w->_job_started = 0.0;
    w->_on_progress(10, 110, "encoding a.jpg");
    EXPECT_EQ(w->status->text(), "[10/110] encoding a.jpg");
    using namespace std::chrono;
    w->_job_started = duration<double>(steady_clock::now().time_since_epoch()).count() - 4.0;
    w->_time_left.start({"encoding"}, w->_job_started);
    w->_on_progress(10, 110, "encoding a.jpg");
    EXPECT_EQ(w->status->text(), QStringLiteral("[10/110] encoding a.jpg \u2014 about 40 s left"));
    w->_on_progress(110, 110, "encoding z.jpg");
    EXPECT_EQ(w->status->text(), "[110/110] encoding z.jpg");
    w->log->clear();
    for (int i = 1; i <= 60; ++i) w->_on_progress(i, 60, "x");
    EXPECT_EQ(w->log->toPlainText(), "[1/60] x\n[25/60] x\n[50/60] x\n[60/60] x");
}

TEST_F(MainWindowTest, ClearCachesAsksFirstAndNoDeletesNothing) {
    TempDir dir;
    auto w = make_window();
    answer = QMessageBox::No;
    QTest::mouseClick(w->clear_caches_btn, Qt::LeftButton);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].title, "Clear caches");
    EXPECT_TRUE(messages[0].text.startsWith("Delete these caches?\n\nPreview thumbnails: "));
    EXPECT_FALSE(messages[0].text.contains("Reduced frames"));
    fixtures::write_jpeg(dir / ".timelapse_cache/1920/a.jpg", fixtures::solid(8, 8, 1));
    w->output_edit->setText(q(dir / "out.mp4"));
    answer = QMessageBox::Yes;
    QTest::mouseClick(w->clear_caches_btn, Qt::LeftButton);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[1].text.contains("Reduced frames (" + q(dir / ".timelapse_cache") + "): "));
    EXPECT_FALSE(fs::exists(dir / ".timelapse_cache"));
    EXPECT_EQ(w->status->text(), "Caches cleared.");
}

TEST_F(MainWindowTest, DraftAndBuildThroughTheButtons) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 8, 320, 240);
    auto w = make_window();
    w->show();
    w->_use_dcim(q(dcim));
    w->width_combo->setCurrentText("160");
    w->codec_combo->setCurrentIndex(1);
    w->fps_spin->setValue(12);
    QTest::mouseClick(w->blend_check, Qt::LeftButton);
    ASSERT_TRUE(w->blend_check->isChecked());
    w->stabilize_check->setChecked(true);

    QTest::mouseClick(w->draft_btn, Qt::LeftButton);
    EXPECT_TRUE(w->log->toPlainText().startsWith(
        QStringLiteral("Quick draft \u2192 timelapse_draft.mp4 (preview quality, all 8 selected frame(s))\u2026")));
    ASSERT_TRUE(wait_for_message("Timelapse complete"));
    EXPECT_TRUE(fs::exists(dir / "timelapse_draft.mp4"));
    EXPECT_FALSE(w->job_running());

    messages.clear();
    QTest::mouseClick(w->build_btn, Qt::LeftButton);
    EXPECT_TRUE(w->job_running());
    EXPECT_FALSE(w->fps_spin->isEnabled());
    EXPECT_TRUE(w->cancel_btn->isEnabled());
    ASSERT_TRUE(wait_for_message("Timelapse complete"));
    const auto info = fixtures::probe_video(dir / "timelapse.mp4");
    EXPECT_EQ(info.codec, "hevc");
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.frames, 8 + 7 * 2) << "crossfade adds two frames between each pair";
    EXPECT_DOUBLE_EQ(info.fps, 36.0);
    EXPECT_EQ(messages.back().kind, MessageKind::information);
    EXPECT_EQ(messages.back().text,
              "Done! Wrote 22 frame(s) (0 skipped).\n\n" + q(dir / "timelapse.mp4"));
    const QString log = w->log->toPlainText();
    EXPECT_TRUE(log.contains("Blend: inserted 14 crossfade frame(s), output at 36 fps (same speed, smoother)."));
    EXPECT_TRUE(log.contains("Saved to " + q(dir / "timelapse.mp4")));
    EXPECT_TRUE(w->open_btn->isEnabled());
    EXPECT_TRUE(w->reveal_btn->isEnabled());
    EXPECT_TRUE(w->fps_spin->isEnabled());
    EXPECT_FALSE(w->cancel_btn->isEnabled());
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
            fs::remove(output);
            messages.clear();
            auto w = make_window();
            w->_use_dcim(q(dcim));
            w->output_edit->setText(q(output));
            w->width_combo->setCurrentText("original");
            w->codec_combo->setCurrentIndex(1);
            if (previous) {
                w->limit_spin->setValue(4);
                w->build_btn->click();
                ASSERT_TRUE(wait_for_message("Timelapse complete"));
                w->limit_spin->setValue(0);
                messages.clear();
            }
            const auto old_bytes = previous ? timelapse::read_file(output) : timelapse::Bytes{};
            w->build_btn->click();
            // Far enough into the encoding that the encoder has given out frames.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return w->status->text().contains("encoding") && w->progress->value() >= 30; }, 60000));
            if (end == End::close) {
                w->close();
                EXPECT_FALSE(w->isVisible());
                w.reset();
            } else {
                QTest::mouseClick(w->cancel_btn, Qt::LeftButton);
                EXPECT_EQ(w->status->text(), QStringLiteral("Cancelling\u2026"));
                ASSERT_TRUE(QTest::qWaitFor([&] { return !w->job_running(); }, 60000));
                EXPECT_FALSE(w->open_btn->isEnabled());
            }
            QCoreApplication::processEvents();
            EXPECT_TRUE(messages.empty());
            std::vector<std::string> beside;
            for (const auto& entry : fs::directory_iterator(dir.path()))
                if (entry.is_regular_file()) beside.push_back(entry.path().filename().string());
            EXPECT_EQ(beside, std::vector<std::string>{"clip.mp4"}) << "no temporary file stays beside the output";
            QString expected;
            if (previous) {
                EXPECT_EQ(timelapse::read_file(output), old_bytes);
                expected = QStringLiteral("Cancelled \u2014 the previous video at %1 is unchanged.").arg(q(output));
            } else {
                const long long frames = fixtures::probe_video(output).frames;
                EXPECT_GT(frames, 0);
                EXPECT_LT(frames, 120);
                expected = QStringLiteral("Cancelled \u2014 kept the shorter video of %1 frame(s) at %2.")
                               .arg(frames)
                               .arg(q(output));
            }
            if (end == End::cancel) {
                EXPECT_EQ(w->status->text(), expected);
                EXPECT_TRUE(w->log->toPlainText().endsWith(expected));
            }
        }
    }
}

TEST_F(MainWindowTest, ClosingDuringABuildLeavesThePreviousVideoAndSavesSettings) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 60, 640, 480);
    const fs::path output = dir / "out/clip.mp4";
    fixtures::write_bytes(output, {'o', 'l', 'd'});
    auto w = make_window();
    w->_use_dcim(q(dcim));
    w->output_edit->setText(q(output));
    w->width_combo->setCurrentText("original");
    w->fps_spin->setValue(17);
    w->stabilize_check->setChecked(true);
    QTest::mouseClick(w->build_btn, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->progress->value() > 0; }, 60000));
    QPointer<QThread> thread = w->_thread;
    w->close();
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(MainWindow::_settings()->value("fps").toInt(), 17);
    QCoreApplication::processEvents();
    EXPECT_TRUE(messages.empty()) << "an outcome of the ended job is dropped";
    w.reset();
    EXPECT_TRUE(thread.isNull());
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(output.parent_path()))
        if (entry.path().filename() != ".timelapse_cache") beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"clip.mp4"}) << "no temporary file stays beside the output";
    EXPECT_EQ(fs::file_size(output), 3u);
}

// The window goes at once even while the job cannot stop yet (here: held by the test in a progress report); the
// job's thread is released when its outcome arrives, and no dialog shows for a closed window.
TEST_F(MainWindowTest, ClosingDoesNotWaitForAJobThatCannotStopYet) {
    TempDir dir;
    auto w = make_window();
    w->_use_dcim(q(write_card(dir, 40)));
    w->output_edit->setText(q(dir / "clip.mp4"));
    w->build_btn->click();
    std::promise<void> release;
    std::atomic<bool> holding = false;
    QObject::connect(
        w->_worker, &JobWorker::progress, w->_worker,
        [&holding, held = release.get_future().share()](int, int, const QString&) {
            holding = true;
            held.wait();
        },
        Qt::DirectConnection);
    ASSERT_TRUE(QTest::qWaitFor([&] { return holding.load(); }, 60000));
    w->close();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(w->job_running()) << "the close did not wait for the job";
    release.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->job_running(); }, 60000));
    EXPECT_TRUE(messages.empty());
}

TEST_F(MainWindowTest, DarkFilterHidesMeasuredDarkFramesOnceMeasured) {
    TempDir dir;
    const fs::path folder = dir / "DCIM/100MEDIA";
    const std::vector<std::vector<std::uint8_t>> photos = {
        std::vector<std::uint8_t>(10, 10), std::vector<std::uint8_t>(10, 50), {30, 30, 30, 30, 30, 30, 30, 30, 30, 29},
        std::vector<std::uint8_t>(10, 30)};
    for (std::size_t i = 0; i < photos.size(); ++i)
        fixtures::write_jpeg(folder / ("IMG_" + std::to_string(i) + ".JPG"), fixtures::blocks(photos[i]), 100);
    fixtures::write_bytes(folder / "IMG_9.JPG", {'n', 'o', 't'});
    auto w = make_window();
    w->_use_dcim(q(dir / "DCIM"));
    w->darkness_group->setChecked(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->_brightness->pending_among(w->_selected) == 0; }, 30000));
    w->_update_selection();
    EXPECT_EQ(w->selection_label->text(),
              QStringLiteral("3 of 5 frames selected (2 dark hidden) \u2192 ~0.1s of video at 24 fps."));
    EXPECT_EQ(w->_preview_frames, (std::vector<fs::path>{folder / "IMG_1.JPG", folder / "IMG_3.JPG", folder / "IMG_9.JPG"}));
    w->dark_slider->setValue(0);
    EXPECT_EQ(w->_preview_frames.size(), 3u) << "the slider re-filters only after it rests";
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->_preview_frames.size() == 5; }, 2000));
}

// The outcome of a job stays in the status line while the stores keep reporting; the user's next change may
// replace it.
TEST_F(MainWindowTest, AJobsOutcomeOutlastsBackgroundRefreshes) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 6);
    auto w = make_window();
    w->_use_dcim(q(dcim));
    w->darkness_group->setChecked(true);
    ASSERT_TRUE(w->status->text().startsWith("Background: measuring brightness"));
    fixtures::write_bytes(dir / "blocker", {'x'});
    w->output_edit->setText(q(dir / "blocker/clip.mp4"));
    w->build_btn->click();
    ASSERT_TRUE(wait_for_message("Timelapse failed"));
    const QString error = w->status->text();
    EXPECT_TRUE(error.startsWith("Error: ")) << error.toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->_brightness->pending_among(w->_all_images) == 0; }, 30000));
    w->_measure_refilter->start(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->_measure_refilter->isActive(); }, 5000));
    w->_on_stab_progress(0, 0);
    EXPECT_EQ(w->status->text(), error);
    w->fps_spin->setValue(30);
    EXPECT_EQ(w->status->text(), error) << "nothing new runs in the background";
}

// A folder that gives no photos says why, alike in the status line, the selection label and the preview.
TEST_F(MainWindowTest, AFolderWithoutPhotosSaysWhy) {
    TempDir dir;
    fs::create_directories(dir / "empty/100MEDIA");
    fixtures::write_bytes(dir / "empty/100MEDIA/notes.txt", {'x'});
    const std::vector<std::pair<fs::path, QString>> cases{
        {dir / "missing", QStringLiteral("That folder does not exist: ") + q(dir / "missing")},
        {dir / "empty", QStringLiteral("No JPG images found under ") + q(dir / "empty")},
    };
    auto w = make_window();
    for (const auto& [folder, reason] : cases) {
        w->_use_dcim(q(folder));
        EXPECT_EQ(w->status->text(), reason);
        EXPECT_EQ(w->selection_label->text(), reason);
        EXPECT_EQ(w->preview->view()->text(), reason);
    }
    w->_use_dcim(q(write_card(dir, 1)));
    EXPECT_EQ(w->status->text(), "Found 1 image(s).");
}

// Where no program opens the video or its folder (the offscreen platform has none), a box says so with the path.
TEST_F(MainWindowTest, OpeningOrRevealingWithoutALauncherSaysWhereTheVideoIs) {
    TempDir dir;
    const fs::path video = dir / "clip.mp4";
    fixtures::write_bytes(video, {'v'});
    auto w = make_window();
    w->_last_output = video;
    for (QPushButton* button : {w->open_btn, w->reveal_btn}) {
        messages.clear();
        button->setEnabled(true);
        button->click();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].kind, MessageKind::warning);
        EXPECT_TRUE(messages[0].text.endsWith("The video is at:\n" + q(video))) << messages[0].text.toStdString();
    }
    EXPECT_EQ(messages[0].title, "Cannot show the video");
    messages.clear();
    fs::remove(video);
    w->open_btn->click();
    EXPECT_TRUE(messages.empty()) << "a video moved away since is not looked for";
}

// A job has the machine to itself: the motion analysis stops when it starts and goes on once it has ended.
TEST_F(MainWindowTest, MotionAnalysisWaitsWhileAJobRuns) {
    TempDir dir;
    const fs::path dcim = write_card(dir, 30, 320, 240);
    auto w = make_window();
    w->_use_dcim(q(dcim));
    w->stabilize_check->setChecked(true);
    ASSERT_TRUE(w->_stab_store->pending());
    w->build_btn->click();
    EXPECT_FALSE(w->_stab_store->pending());
    EXPECT_TRUE(w->selection_label->text().contains(QStringLiteral(" (analyzing motion\u2026)")));
    ASSERT_TRUE(wait_for_message("Timelapse complete"));
    EXPECT_TRUE(w->_stab_store->pending() || w->_stab_store->ready());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->_stab_store->ready(); }, 60000));
}
