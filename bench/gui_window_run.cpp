// SPDX-License-Identifier: GPL-3.0-or-later
// gui_window_run DCIM WORKDIR TIMELAPSE: the desktop window's figures on one card.
//
//   shown      the window built and painted with the card remembered (thumbnails and brightness cached)
//   repaint    a deflicker-window change until the preview paints again
//   build      the same build (the first LIMIT photos, default 120) from the window and from the command line,
//              alternating, without the reduced-frame cache
//   close      closing the window while a build runs
//
// Settings and the per-user caches live in WORKDIR, so the user's own are never touched.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "bench/gui_bench_loop.h"
#include "timelapse_app/app.h"
#include "timelapse_app/gui/brightness.h"
#include "timelapse_app/gui/main_window.h"
#include "timelapse_app/gui/preview.h"
#include "timelapse_app/gui/theme.h"

using namespace timelapse::gui;

namespace {

// Builds and shows a window that answers each message with Ok, so that no dialog waits for a
// click. The handler is in place before the window is shown and keeps the pointer, so the title
// string must outlive the window.
std::unique_ptr<MainWindow> open_window(QString* last_title) {
    auto window = std::make_unique<MainWindow>();
    window->set_message_handler([last_title](MessageKind, const QString& title, const QString&) {
        *last_title = title;
        return QMessageBox::Ok;
    });
    window->show();
    return window;
}

// Works on a copy, so the caller's order stays. For an even count it takes the upper of the middle
// two: the 11th smallest of 20. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: gui_window_run DCIM WORKDIR TIMELAPSE [LIMIT]\n");
        return 2;
    }
    // Writes out each line as it is finished, so that figures show up during a long run even when
    // the output goes to a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int limit = argc == 5 ? std::atoi(argv[4]) : 120;
    const QString dcim = QString::fromLocal8Bit(argv[1]);
    // The XDG folders set below have to be absolute paths; relative ones are ignored.
    const std::filesystem::path work = std::filesystem::absolute(argv[2]);
    const QString program = QString::fromLocal8Bit(argv[3]);
    std::filesystem::create_directories(work);
    // Has to come before the first use of the settings: they are cleared further down, and without
    // this that would wipe the user's own.
    qputenv("XDG_CONFIG_HOME", (work / "config").string().c_str());
    qputenv("XDG_CACHE_HOME", (work / "cache").string().c_str());
    timelapse::keep_freed_buffers();  // as the application does
    QApplication app(argc, argv);
    QApplication::setOrganizationName("tarnwick");
    QApplication::setApplicationName("Framewright");
    apply_theme(app, "dark");
    {
        const auto s = MainWindow::_settings();
        s->clear();
        s->setValue("dcim", dcim);
        s->setValue("output", QString::fromStdString((work / "window.mp4").string()));
        s->setValue("deflicker", true);
        // Together with the deflicker setting this matches the --deflicker and --no-cache given to
        // the command line, so both sides do the same build.
        s->setValue("use_cache", false);
    }
    QString title;

    // Prime the caches: measure every photo's brightness, then close (which persists them).
    {
        auto window = open_window(&title);
        wait_until([&] { return window->brightness_pending() == 0; });
        // The condition never holds, so this only lets the event loop run for the whole time
        // limit.
        wait_until([] { return false; }, 2000);
        window->close();
    }

    QElapsedTimer clock;
    // Started before the window is built, so the figure covers construction as well as the first
    // paint.
    clock.start();
    auto window = open_window(&title);
    PaintWatch window_paint(window.get());
    wait_until([&] { return window_paint.painted; });
    std::printf("shown: %lld ms (%zu photos)\n", static_cast<long long>(clock.elapsed()), window->photo_count());

    // Lets background measuring finish first, so that late results do not cause preview paints
    // which would pass for an answer to a setting change.
    wait_until([&] { return window->brightness_pending() == 0; });
    wait_until([] { return false; }, 1000);
    std::vector<double> repaint_ms;
    PaintWatch preview_paint(control<PreviewPanel>(*window));
    for (int i = 0; i < 20; ++i) {
        wait_until([] { return false; }, 50);
        // Cleared after the short pause, which lets paints left from the last change go by, and
        // before the new change.
        preview_paint.painted = false;
        clock.restart();
        // Switches between 5 and 31 because a spin box sends no signal when it is given the value
        // it already has.
        control<QSpinBox>(*window, "deflicker_window_spin")->setValue(i % 2 == 0 ? 5 : 31);
        // A round without a paint in time is left out of the figures; the printed count of 20
        // shows how many were kept.
        if (!wait_until([&] { return preview_paint.painted; }, 2000)) continue;
        repaint_ms.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    }
    if (!repaint_ms.empty())
        std::printf("repaint after a setting change: median %.1f ms, worst %.1f ms (%zu of 20)\n", median(repaint_ms),
                    *std::max_element(repaint_ms.begin(), repaint_ms.end()), repaint_ms.size());

    control<QSpinBox>(*window, "limit_spin")->setValue(limit);
    std::vector<double> from_window, from_cli;
    for (int round = 0; round < 2; ++round) {
        clock.restart();
        QProcess cli;
        cli.setStandardOutputFile(QProcess::nullDevice());
        cli.setStandardErrorFile(QProcess::nullDevice());
        cli.start(program, {dcim, "-o", QString::fromStdString((work / "cli.mp4").string()), "--deflicker",
                            "--no-cache", "--limit", QString::number(limit)});
        // Waits without a time limit and without running the event loop, so the window does not
        // work alongside the command line.
        cli.waitForFinished(-1);
        from_cli.push_back(static_cast<double>(clock.elapsed()) / 1000.0);
        // Emptied so that the last round's title cannot pass for this one's.
        title.clear();
        clock.restart();
        control<QPushButton>(*window, "build_btn")->click();
        // Relies on the job counting as running as soon as the click returns; otherwise the wait
        // would end at once.
        wait_until([&] { return !window->job_running(); });
        from_window.push_back(static_cast<double>(clock.elapsed()) / 1000.0);
        if (title != "Timelapse complete") std::printf("window build ended with: %s\n", qPrintable(title));
    }
    // Takes the faster round of each, as other load on the machine can only add time. A ratio
    // above 1 means the window is slower: 10.5 s against 10.0 s gives 1.050.
    const double window_best = *std::min_element(from_window.begin(), from_window.end());
    const double cli_best = *std::min_element(from_cli.begin(), from_cli.end());
    std::printf("build (best of 2): window %.2f s, command line %.2f s, ratio %.3f\n", window_best, cli_best,
                window_best / cli_best);

    control<QPushButton>(*window, "build_btn")->click();
    wait_until([&] { return control<QProgressBar>(*window, "progress")->value() > 0; });
    clock.restart();
    // The window handles closing inside this call, so the clock read next covers all it does there
    // about the running build.
    window->close();
    std::printf("close during a build: %lld ms\n", static_cast<long long>(clock.elapsed()));
    return 0;
}
