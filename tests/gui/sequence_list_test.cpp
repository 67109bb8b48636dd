// SPDX-License-Identifier: GPL-3.0-or-later
// The Source group's Sequence list: filled from the capture times read in the background, restricting the
// selection, the preview, the draft and the build, kept per folder, and read from the per-user cache on a reopening.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QDir>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <tuple>

#include "tests/dng_fixture.h"
#include "tests/fixtures.h"
#include "timelapse_app/deflicker.h"
#include "timelapse_app/deflicker_exposure.h"
#include "timelapse_app/gui/captures.h"
#include "timelapse_app/gui/main_window.h"
#include "timelapse_app/gui/panels.h"
#include "timelapse_app/gui/thumbs.h"

using namespace timelapse;
using namespace timelapse::gui;
using fixtures::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int WIDTH = 64, HEIGHT = 48;
// Saturday 2026-05-02 00:00 on the camera's clock.
constexpr double SATURDAY = 1777680000.0;
constexpr double HOUR = 3600.0;

// One shoot: `photos` of one view (`scene` picks it) every `interval` seconds from `start`; a pause of `pause`
// seconds after the photo `pause_after` (none when 0).
struct Shoot {
    int photos;
    double interval;
    double start;
    unsigned scene;
    int pause_after = 0;
    double pause = 0;
};

// How the files lie: in 100CANON numbered from `first_number` (wrapping after 9999), with or without EXIF times.
struct Layout {
    int first_number = 1;
    bool exif = true;
    bool raw_pairs = false;  // a DNG of the same picture and EXIF beside each JPEG, as cameras shooting RAW + JPEG
};

// Writes the shoots in order and returns the photos in the order they were taken.
std::vector<fs::path> write_shoots(const fs::path& dcim, const std::vector<Shoot>& shoots, const Layout& layout = {}) {
    std::vector<fs::path> photos;
    int number = layout.first_number;
    for (const Shoot& s : shoots) {
        const Image view = fixtures::textured(WIDTH, HEIGHT, s.scene);
        for (int i = 0; i < s.photos; ++i) {
            const double time = s.start + i * s.interval + (s.pause_after > 0 && i >= s.pause_after ? s.pause : 0);
            char name[32];
            std::snprintf(name, sizeof name, "100CANON/IMG_%04d.JPG", number);
            const fixtures::CameraExif exif = fixtures::taken_at(time);
            const fs::path path = layout.exif ? fixtures::write_jpeg(dcim / name, view, exif)
                                              : fixtures::write_jpeg(dcim / name, view);
            if (layout.raw_pairs) fixtures::write_dng(fs::path(path).replace_extension(".DNG"), view, {.exif = exif});
            if (!layout.exif)
                fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::seconds>(
                                              std::chrono::seconds(static_cast<long long>(time)))));
            photos.push_back(path);
            number = number % 9999 + 1;
        }
    }
    return photos;
}

// A morning and a noon shoot six hours apart.
const std::vector<Shoot> TWO_SHOOTS{{.photos = 12, .interval = 10, .start = SATURDAY + 6 * HOUR, .scene = 1},
                                    {.photos = 15, .interval = 5, .start = SATURDAY + 12 * HOUR + 240, .scene = 2}};

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QStringList entries(const MainWindow& w) {
    const auto* combo = w.findChild<QComboBox*>("sequence_combo");
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
}

QString summary(const MainWindow& w) { return w.findChild<QLabel*>("selection_label")->text(); }

class SequenceListTest : public testing::Test {
protected:
    void SetUp() override {
        MainWindow::_settings()->clear();
        fs::remove(captures_file());
    }

    std::unique_ptr<MainWindow> make_window() {
        auto w = std::make_unique<MainWindow>();
        w->set_message_handler([this](MessageKind, const QString& title, const QString&) {
            titles << title;
            return QMessageBox::Yes;
        });
        return w;
    }

    // Opens the folder and waits until its capture times are in.
    static void open_card(MainWindow& w, const fs::path& dcim) {
        QSignalSpy read(&w.capture_store(), &CaptureStore::finished);
        w.findChild<SourcePanel*>()->choose_folder(q(dcim));
        if (w.capture_store().pending()) {
            ASSERT_TRUE(read.wait(60000));
        }
        ASSERT_FALSE(w.capture_store().pending());
        ASSERT_TRUE(w.capture_store().card());
    }

    static void choose_sequence(MainWindow& w, int number) {
        w.findChild<QComboBox*>("sequence_combo")->setCurrentIndex(number);
    }

    QStringList titles;
};

struct ListCase {
    const char* name;
    std::vector<Shoot> shoots;
    Layout layout;
    QStringList entries;  // after "All photos (N)"; a file-times entry is matched by its end
    const char* label_note;
    bool offered;  // the Sequence row shows: there is something to choose
};

}  // namespace

TEST_F(SequenceListTest, TheListFillsAfterTheScanWithOneEntryPerSequence) {
    const ListCase cases[] = {
        {"one sequence", {TWO_SHOOTS[0]}, {}, {"1 \u00B7 Sat 06:00\u201306:01 \u00B7 12 photos \u00B7 every 10 s"}, "", false},
        {"two sequences",
         TWO_SHOOTS,
         {},
         {"1 \u00B7 Sat 06:00\u201306:01 \u00B7 12 photos \u00B7 every 10 s",
          "2 \u00B7 Sat 12:04\u201312:05 \u00B7 15 photos \u00B7 every 5 s"},
         " \u00B7 2 sequences on this card",
         true},
        {"a battery change in one view",
         {{.photos = 20, .interval = 10, .start = SATURDAY + 12 * HOUR, .scene = 3, .pause_after = 10, .pause = 600}},
         {},
         {"1 \u00B7 Sat 12:00\u201312:13 \u00B7 20 photos \u00B7 every 10 s \u00B7 1 pause"},
         "",
         false},
        {"numbers wrapping past 9999",
         TWO_SHOOTS,
         {.first_number = 9988},
         {"1 \u00B7 Sat 12:04\u201312:05 \u00B7 15 photos \u00B7 every 5 s",
          "2 \u00B7 Sat 06:00\u201306:01 \u00B7 12 photos \u00B7 every 10 s"},
         "capture times run backwards in name order: choose Capture time order",
         true},
        // Modification times never cut: one run, nothing to choose.
        {"no EXIF", {TWO_SHOOTS[0], {.photos = 3, .interval = 5, .start = SATURDAY + 8 * HOUR, .scene = 4}},
         {.exif = false}, {"file times"}, "", false},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<fs::path> photos = write_shoots(dir / "DCIM", c.shoots, c.layout);
        auto w = make_window();
        open_card(*w, dir / "DCIM");
        const QStringList shown = entries(*w);
        ASSERT_EQ(shown.size(), c.entries.size() + 1) << shown.join(" | ").toStdString();
        EXPECT_EQ(shown[0], QStringLiteral("All photos (%1)").arg(photos.size()));
        for (int i = 0; i < c.entries.size(); ++i) {
            if (c.entries[i] == "file times")
                EXPECT_TRUE(shown[i + 1].endsWith(" \u00B7 file times")) << shown[i + 1].toStdString();
            else
                EXPECT_EQ(shown[i + 1], c.entries[i]);
        }
        EXPECT_EQ(w->findChild<QComboBox*>("sequence_combo")->isVisibleTo(w.get()), c.offered);
        EXPECT_TRUE(summary(*w).startsWith(QStringLiteral("%1 of %1 frames selected").arg(photos.size())));
        if (*c.label_note)
            EXPECT_TRUE(summary(*w).contains(QString::fromUtf8(c.label_note))) << summary(*w).toStdString();
        else
            EXPECT_FALSE(summary(*w).contains("sequences on this card")) << summary(*w).toStdString();
    }
}

TEST_F(SequenceListTest, ChoosingASequenceRestrictsTheCountThePreviewAndTheOrder) {
    TempDir dir;
    const std::vector<fs::path> photos = write_shoots(dir / "DCIM", TWO_SHOOTS, {.first_number = 9988});
    auto w = make_window();
    open_card(*w, dir / "DCIM");
    // In name order the noon shoot (numbers 0001 on) comes first.
    const std::vector<fs::path> morning(photos.begin(), photos.begin() + 12), noon(photos.begin() + 12, photos.end());
    choose_sequence(*w, 1);
    EXPECT_EQ(w->preview_frames(), noon);
    EXPECT_TRUE(summary(*w).startsWith("15 of 15 frames selected")) << summary(*w).toStdString();
    EXPECT_TRUE(summary(*w).contains(" \u00B7 sequence 1 of 2"));
    choose_sequence(*w, 2);
    EXPECT_EQ(w->preview_frames(), morning);
    choose_sequence(*w, 0);
    EXPECT_EQ(w->preview_frames().size(), photos.size());
    EXPECT_EQ(w->preview_frames().front(), noon.front());

    // Time order puts the morning first and numbers the sequences anew.
    QSignalSpy read(&w->capture_store(), &CaptureStore::finished);
    auto* order = w->findChild<QComboBox*>("order_combo");
    order->setCurrentIndex(order->findData("time"));
    ASSERT_TRUE(read.wait(60000));
    EXPECT_EQ(w->preview_frames(), photos);
    EXPECT_EQ(w->capture_store().heads_read(), static_cast<long long>(photos.size())) << "no head is read twice";
    choose_sequence(*w, 1);
    EXPECT_EQ(w->preview_frames(), morning);
    EXPECT_FALSE(summary(*w).contains("backwards"));
}

// Choosing an order keeps the keyboard where the user put it and the chosen sequence where its photos still form
// one: the arrow keys that follow change the order, not the frame rate.
TEST_F(SequenceListTest, AnotherOrderKeepsTheFocusAndTheChosenSequence) {
    TempDir dir;
    // Numbers that wrap: in name order the noon shoot is sequence 1, in time order the morning is.
    const std::vector<fs::path> photos = write_shoots(dir / "DCIM", TWO_SHOOTS, {.first_number = 9988});
    const std::vector<fs::path> morning(photos.begin(), photos.begin() + 12);
    auto w = make_window();
    w->show();
    w->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
    open_card(*w, dir / "DCIM");
    choose_sequence(*w, 2);
    ASSERT_EQ(w->preview_frames(), morning);
    auto* order = w->findChild<QComboBox*>("order_combo");
    order->setFocus();
    for (const auto& [key, expected, sequence] : {std::tuple{Qt::Key_Down, "time", 1}, {Qt::Key_Up, "name", 2}}) {
        SCOPED_TRACE(expected);
        QSignalSpy read(&w->capture_store(), &CaptureStore::finished);
        QTest::keyClick(QApplication::focusWidget(), key);
        ASSERT_EQ(order->currentData().toString(), expected);
        if (w->capture_store().pending()) {
            ASSERT_TRUE(read.wait(60000));
        }
        EXPECT_EQ(QApplication::focusWidget(), order);
        EXPECT_TRUE(order->isVisible());
        EXPECT_EQ(w->findChild<SourcePanel*>()->sequence(), sequence);
        EXPECT_EQ(w->preview_frames(), morning);
    }
    w->close();
    EXPECT_EQ(MainWindow::_settings()->value("folder_sequence").toMap().value(q(dir / "DCIM")).toString(), "name:2");
}

// A chosen sequence longer than its box ends in an ellipsis, never mid-word, and its tooltip holds the whole entry.
TEST_F(SequenceListTest, ALongChosenSequenceIsElidedWithAnEllipsis) {
    TempDir dir;
    write_shoots(dir / "DCIM", TWO_SHOOTS);
    auto w = make_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    open_card(*w, dir / "DCIM");
    choose_sequence(*w, 1);
    auto* combo = w->findChild<QComboBox*>("sequence_combo");
    const auto* source = w->findChild<SourcePanel*>();
    combo->setFixedWidth(140);
    const QString shown = source->shown_sequence();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(combo->currentText().startsWith(shown.chopped(1))) << shown.toStdString();
    combo->setFixedWidth(combo->fontMetrics().horizontalAdvance(combo->currentText()) + 80);
    EXPECT_EQ(source->shown_sequence(), combo->currentText());
}

TEST_F(SequenceListTest, TheChoiceIsKeptPerFolderAcrossARelaunch) {
    TempDir dir;
    write_shoots(dir / "a/DCIM", TWO_SHOOTS);
    write_shoots(dir / "b/DCIM", TWO_SHOOTS);
    {
        auto w = make_window();
        open_card(*w, dir / "a/DCIM");
        choose_sequence(*w, 2);
        open_card(*w, dir / "b/DCIM");
        EXPECT_EQ(w->findChild<SourcePanel*>()->sequence(), 0) << "another card starts with every photo";
        EXPECT_EQ(w->preview_frames().size(), 27u);
        open_card(*w, dir / "a/DCIM");
        EXPECT_EQ(w->findChild<SourcePanel*>()->sequence(), 2);
        EXPECT_EQ(w->preview_frames().size(), 15u);
        w->close();
    }
    auto w = make_window();
    QSignalSpy read(&w->capture_store(), &CaptureStore::finished);
    if (w->capture_store().pending()) {
        ASSERT_TRUE(read.wait(60000));
    }
    EXPECT_EQ(w->findChild<SourcePanel*>()->folder(), q(dir / "a/DCIM"));
    EXPECT_EQ(w->findChild<SourcePanel*>()->sequence(), 2);
    EXPECT_EQ(w->preview_frames().size(), 15u);
    open_card(*w, dir / "b/DCIM");
    EXPECT_EQ(w->findChild<SourcePanel*>()->sequence(), 0);
}

// A card shot in RAW + JPEG lists the same sequences whichever file of each pair is used: the RAW files' capture
// times are the camera's too.
TEST_F(SequenceListTest, PreferRawListsTheSameSequences) {
    TempDir dir;
    write_shoots(dir / "DCIM", TWO_SHOOTS, {.raw_pairs = true});
    auto w = make_window();
    open_card(*w, dir / "DCIM");
    const QStringList jpegs = entries(*w);
    ASSERT_EQ(jpegs.size(), 3);
    QSignalSpy read(&w->capture_store(), &CaptureStore::finished);
    w->findChild<QCheckBox*>("prefer_raw_check")->click();
    if (w->capture_store().pending()) {
        ASSERT_TRUE(read.wait(60000));
    }
    EXPECT_EQ(w->preview_frames().front().extension(), ".DNG");
    EXPECT_EQ(entries(*w), jpegs);
}

TEST_F(SequenceListTest, ReopeningACardReadsNoHeadAndAChangedPhotoIsReadAgain) {
    TempDir dir;
    const std::vector<fs::path> photos = write_shoots(dir / "DCIM", TWO_SHOOTS);
    QStringList first;
    {
        auto w = make_window();
        open_card(*w, dir / "DCIM");
        EXPECT_EQ(w->capture_store().heads_read(), 27);
        first = entries(*w);
    }
    {
        auto w = make_window();
        open_card(*w, dir / "DCIM");
        EXPECT_EQ(w->capture_store().heads_read(), 0);
        EXPECT_EQ(entries(*w), first);
    }
    fs::last_write_time(photos[3], fs::last_write_time(photos[3]) + std::chrono::seconds(5));
    auto w = make_window();
    open_card(*w, dir / "DCIM");
    EXPECT_EQ(w->capture_store().heads_read(), 1);
    EXPECT_EQ(entries(*w), first);
}

TEST_F(SequenceListTest, TheDraftAndTheBuildTakeTheChosenSequenceAsTheCommandLineDoes) {
    TempDir dir;
    write_shoots(dir / "DCIM", TWO_SHOOTS);
    auto w = make_window();
    w->show();
    open_card(*w, dir / "DCIM");
    choose_sequence(*w, 2);
    w->findChild<SourcePanel*>()->set_output(q(dir / "window.mp4"));

    QTest::mouseClick(w->findChild<QAbstractButton*>("draft_btn"), Qt::LeftButton);
    EXPECT_TRUE(w->findChild<QPlainTextEdit*>("log")->toPlainText().contains("all 15 selected frame(s)"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return titles.contains("Timelapse complete"); }, 120000));
    EXPECT_EQ(fixtures::probe_video(dir / "window_draft.mp4").frames, 15);

    titles.clear();
    QTest::mouseClick(w->findChild<QAbstractButton*>("build_btn"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return titles.contains("Timelapse complete"); }, 120000));
    const BuildResult result = build_timelapse({.dcim_dir = dir / "DCIM",
                                                .output_path = dir / "command_line.mp4",
                                                .choice = {.sequences = {2}},
                                                .cache_dir = dir / "command_line_cache",
                                                .encode_while_reducing = true});
    EXPECT_EQ(result.frames_written, 15);
    const std::string window = file_bytes(dir / "window.mp4");
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(window == file_bytes(dir / "command_line.mp4"));
}

// The preview's deflicker starts anew at each sequence, as the build's does: no gain carries the morning's light
// into the noon shoot.
TEST_F(SequenceListTest, ThePreviewsDeflickerStartsAnewAtEachSequence) {
    TempDir dir;
    const std::vector<fs::path> photos = write_shoots(dir / "DCIM", TWO_SHOOTS);
    std::vector<std::optional<double>> means;
    for (const fs::path& photo : photos) means.push_back(mean_luma(photo));
    const EffectSettings effects{.deflicker = true};
    const std::vector<double> split = selection_deflicker_gains(means, {}, effects, {0, 12});
    ASSERT_NE(split, selection_deflicker_gains(means, {}, effects)) << "the cut shows in the gains";
    auto w = make_window();
    open_card(*w, dir / "DCIM");
    w->findChild<EnhancementPanel*>()->set_settings(effects);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w->preview_deflicker().has_value(); }, 30000));
    EXPECT_EQ(*w->preview_deflicker(), split);
}

// A stray portrait among landscape photos is left out of the preview as the build leaves it out, and the count
// says so.
TEST_F(SequenceListTest, ThePreviewLeavesOutWhatTheBuildRefusesForItsShape) {
    TempDir dir;
    const std::vector<fs::path> photos = write_shoots(dir / "DCIM", {TWO_SHOOTS[0]});
    fixtures::write_jpeg(dir / "DCIM/100CANON/IMG_0100.JPG", fixtures::textured(HEIGHT, WIDTH, 5),
                         fixtures::taken_at(SATURDAY + 6 * HOUR + 300));
    auto w = make_window();
    open_card(*w, dir / "DCIM");
    EXPECT_EQ(w->preview_frames(), photos);
    EXPECT_TRUE(summary(*w).startsWith("12 of 13 frames selected (1 of another shape left out)"))
        << summary(*w).toStdString();

    const BuildResult built = build_timelapse({.dcim_dir = dir / "DCIM", .output_path = dir / "out.mp4"});
    ASSERT_EQ(built.skipped_photos.size(), 1u);
    EXPECT_EQ(built.frames_written, static_cast<long long>(w->preview_frames().size()));
}

// With its Sequence row, the Source group fits the options column of a small screen, the long entries widen
// neither it nor the column.
TEST_F(SequenceListTest, TheSourceGroupWithItsSequenceRowFitsSmallScreens) {
    const QDir out(QCoreApplication::applicationDirPath() + "/renders");
    ASSERT_TRUE(out.mkpath("."));
    TempDir dir;
    write_shoots(dir / "DCIM", TWO_SHOOTS, {.first_number = 9988});
    auto w = make_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    open_card(*w, dir / "DCIM");
    for (const QSize size : {QSize(1366, 768), QSize(1024, 700)}) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        w->setMinimumSize(size.boundedTo(w->minimumSize()));
        w->resize(size);
        // A wrapped label's height follows the new width one layout pass later.
        QApplication::processEvents();
        QApplication::processEvents();
        const QWidget* viewport = w->findChild<QScrollArea*>("OptionsScroll")->viewport();
        const QWidget* group = w->findChild<QWidget*>("source_group");
        const QRect where(group->mapTo(viewport, QPoint()), group->size());
        EXPECT_TRUE(viewport->rect().contains(where)) << where.right() << "," << where.bottom();
        // The list ends where the fields above it end.
        const QWidget* combo = w->findChild<QComboBox*>("sequence_combo");
        const QWidget* field = w->findChild<QWidget*>("output_edit");
        ASSERT_TRUE(combo->isVisible());
        EXPECT_EQ(combo->mapTo(group, QPoint(combo->width(), 0)).x(), field->mapTo(group, QPoint(field->width(), 0)).x());
        EXPECT_TRUE(w->grab().save(out.filePath(QString("sequence_list_%1.png").arg(size.width()))));
    }
}

TEST(CaptureMemory, AFileItDidNotWriteIsIgnoredAndRewritten) {
    TempDir dir;
    const std::vector<fs::path> photos = write_shoots(dir / "DCIM", {TWO_SHOOTS[0]});
    for (const char* text : {"", "[1, 2]", "{\"heads\": {\"x\": [1]}, \"matches\": 3}", "{\"heads\": "}) {
        SCOPED_TRACE(text);
        fixtures::write_bytes(dir / "captures.json", Bytes(text, text + std::strlen(text)));
        CaptureMemory memory(dir / "captures.json");
        long long read = 0;
        const auto infos = memory.infos(photos, 2, {}, [] { return false; }, read);
        ASSERT_TRUE(infos);
        EXPECT_EQ(read, 12);
        CaptureMemory again(dir / "captures.json");
        read = 0;
        const auto remembered = again.infos(photos, 2, {}, [] { return false; }, read);
        EXPECT_EQ(read, 0);
        ASSERT_TRUE(remembered);
        for (std::size_t i = 0; i < photos.size(); ++i) {
            EXPECT_EQ((*remembered)[i].time->instant, (*infos)[i].time->instant);
            EXPECT_EQ((*remembered)[i].upright_width, WIDTH);
        }
    }
}

// A RAW file's head is remembered with its white balance, exposure program and mode and camera body; one remembered
// in an earlier form (before RAW files' metadata was read: its file's time, no balance; or before the program and
// mode, or the body, were) is read again.
TEST(CaptureMemory, ARawFilesHeadOfAnEarlierFormIsReadAgain) {
    TempDir dir;
    const fs::path photo = fixtures::write_dng(
        dir / "DCIM/IMG_1.DNG", fixtures::solid(32, 24, 90),
        {.exif = {.taken = "2026:05:02 12:00:00", .program = 3, .mode = 0}, .as_shot_neutral = {0.5f, 1, 1}});
    const FileStamp stamp = file_stamp(photo);
    for (const std::string tail : {"", ", [2.0, 1.0]", ", [2.0, 1.0], 3, 0"}) {
        SCOPED_TRACE(tail);
        const std::string earlier = "{\"heads\": {\"" + photo.string() + "\": [" + std::to_string(stamp.mtime_ns) +
                                    ", " + std::to_string(stamp.size) + ", 0, true, null, 1, null, null, null, null, null" +
                                    tail + "]}}";
        fixtures::write_bytes(dir / "captures.json", Bytes(earlier.begin(), earlier.end()));
        for (const long long reads : {1, 0}) {
            CaptureMemory memory(dir / "captures.json");
            long long read = 0;
            const auto infos = memory.infos({photo}, 2, {}, [] { return false; }, read);
            EXPECT_EQ(read, reads);
            ASSERT_TRUE(infos);
            EXPECT_EQ((*infos)[0].time->source, TimeSource::exif);
            ASSERT_TRUE((*infos)[0].white_balance);
            EXPECT_NEAR((*infos)[0].white_balance->red, 2.0, 1e-4);
            EXPECT_EQ((*infos)[0].exposure.program, 3);
            EXPECT_EQ((*infos)[0].exposure.mode, 0);
            EXPECT_EQ((*infos)[0].camera, "Velkora Test");
        }
    }
}
