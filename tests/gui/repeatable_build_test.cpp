// SPDX-License-Identifier: GPL-3.0-or-later
// The window's build writes the same bytes as the command line's, with effects and without.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <iterator>

#include "tests/fixtures.h"
#include "tests/gui/waits.h"
#include "timelapse_app/gui/main_window.h"
#include "timelapse_app/gui/panels.h"
#include "timelapse_app/gui/stabilization.h"

using namespace timelapse;
using namespace timelapse::gui;
using fixtures::TempDir;
namespace fs = std::filesystem;

namespace {

// Crops of one textured scene, moved a few pixels each and a little brighter or darker than the one before.
void write_card(const fs::path& folder, int count, int width, int height) {
    constexpr int kStep = 3;
    const Image scene = fixtures::textured(width + kStep * count, height + kStep * count, 11);
    for (int i = 0; i < count; ++i) {
        Image crop(width, height);
        const int shift = kStep * ((i * 5) % count);
        const int lift = (i % 3) * 6 - 6;
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* from = scene.row(y + shift) + 3 * shift;
            for (int x = 0; x < 3 * width; ++x)
                crop.row(y)[x] = static_cast<std::uint8_t>(std::clamp(from[x] + lift, 0, 255));
        }
        fixtures::write_jpeg(folder / ("100MEDIA/IMG_" + std::to_string(1000 + i) + ".JPG"), crop, 95);
    }
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

}  // namespace

// With deflicker and stabilisation the window builds stage by stage after its preview measured the motion; without
// effects, as a first build, both hand each frame to the encoder as it is reduced, into caches of their own. The
// 10-bit videos take their 16-bit frames from the photos alike.
TEST(RepeatableBuild, TheWindowWritesTheCommandLinesBytes) {
    struct Case {
        const char* name;
        QStringList flags;
        EffectSettings effects;
        VideoSettings video = {};
        std::string file = "out.mp4";
    };
    const Case cases[] = {
        {"after the preview measured the motion", {"--deflicker", "--stabilize"}, {.deflicker = true, .stabilize = true}},
        {"a first build without effects", {}, {}},
        {"ProRes 422 HQ with deflicker", {"--deflicker", "--codec", "prores_hq"}, {.deflicker = true},
         {.codec = "prores_hq"}, "out.mov"},
        {"10-bit H.265", {"--codec", "h265", "--bit-depth", "10"}, {}, {.codec = "h265", .bit_depth = 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_card(dir / "DCIM", 12, 480, 360);
        QProcess command_line;
        command_line.setStandardOutputFile(QProcess::nullDevice());
        command_line.start(TIMELAPSE_BINARY,
                           QStringList{q(dir / "DCIM"), "-o", q(dir / "cli" / c.file), "--width", "320"} + c.flags);
        ASSERT_TRUE(command_line.waitForFinished(120000));
        ASSERT_EQ(command_line.exitCode(), 0);

        MainWindow::_settings()->clear();
        MainWindow w;
        bool complete = false;
        w.set_message_handler([&](MessageKind, const QString& title, const QString&) {
            complete = complete || title == "Timelapse complete";
            return QMessageBox::Yes;
        });
        w.show();
        auto* store = w.findChild<StabilizationStore*>();
        ASSERT_TRUE(store);
        QSignalSpy measured(store, &StabilizationStore::finished);
        w.findChild<SourcePanel*>()->choose_folder(q(dir / "DCIM"));
        w.findChild<VideoPanel*>()->set_settings(c.video);
        w.findChild<SourcePanel*>()->set_output(q(dir / "window" / c.file));
        w.findChild<VideoPanel*>()->set_width_text("320");
        w.findChild<EnhancementPanel*>()->set_settings(c.effects);
        if (c.effects.stabilize) ASSERT_TRUE(waits::until([&] { return measured.count() > 0; }));
        QTest::mouseClick(w.findChild<QAbstractButton*>("build_btn"), Qt::LeftButton);
        ASSERT_TRUE(waits::until([&] { return complete; }));

        ASSERT_TRUE(fs::exists(dir / "window/.timelapse_cache")) << "a cache of its own";
        const std::string cli = file_bytes(dir / "cli" / c.file);
        ASSERT_FALSE(cli.empty());
        EXPECT_TRUE(cli == file_bytes(dir / "window" / c.file));
    }
}
