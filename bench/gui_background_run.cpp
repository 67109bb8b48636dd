// SPDX-License-Identifier: GPL-3.0-or-later
// gui_background_run DCIM WORKDIR TIMELAPSE [LIMIT [PHASES]]: the desktop window while its stores work on a card
// it has never seen (empty per-user caches, deflicker and stabilisation on). PHASES picks some of the phases below
// (comma-separated names, all by default).
//
// The build phases take the first LIMIT photos (default 120); the others the whole card.
//
//   pause      first playback for 4 s, then pause: how far the frame counter ran, and how long until the
//              picture of the frame it shows has arrived
//   keys       Right-arrow presses on the preview while the stores work: time until the preview has painted
//   build      a build started right after opening the card, against the same build from the command line
//   eta        the time left shown once a fifth of a build's steps are done, against the time it really took (the
//              first build of the run, and a second one that may learn from the first)
//   reopen     opening the card again: time until the stabilised preview is ready
//   close      closing the window once the build encodes, with and without a previous video at the output
//
// Settings and the per-user caches live in WORKDIR, so the user's own are never touched.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QSettings>
#include <QSpinBox>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bench/gui_bench_loop.h"
#include "timelapse_app/app.h"
#include "timelapse_app/images.h"
#include "timelapse_app/gui/brightness.h"
#include "timelapse_app/gui/main_window.h"
#include "timelapse_app/gui/preview.h"
#include "timelapse_app/gui/stabilization.h"
#include "timelapse_app/gui/theme.h"
#include "timelapse_app/gui/thumbs.h"
#include "timelapse_app/gui/time_left.h"

using namespace timelapse::gui;
namespace fs = std::filesystem;

namespace {

void idle(int ms) { wait_until([] { return false; }, ms); }

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

// "42 s", "2:05 min", "1 h 02 min" back to seconds.
std::optional<double> eta_seconds(const QString& status) {
    static const QRegularExpression pattern(QStringLiteral("about (?:(\\d+) h (\\d+) min|(\\d+):(\\d+) min|(\\d+) s) left"));
    const auto m = pattern.match(status);
    if (!m.hasMatch()) return std::nullopt;
    if (!m.captured(1).isEmpty()) return m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60;
    if (!m.captured(3).isEmpty()) return m.captured(3).toDouble() * 60 + m.captured(4).toDouble();
    return m.captured(5).toDouble();
}

struct Bench {
    QString dcim;
    fs::path work;
    QString program;
    int limit = 120;
    int caches = 0;

    // Empty per-user caches: a card the window has never seen.
    void fresh_caches() { qputenv("XDG_CACHE_HOME", (work / ("cache" + std::to_string(++caches))).string().c_str()); }

    std::unique_ptr<MainWindow> open_window(const QString& output) {
        {
            // The time left learns from earlier builds: what they measured is kept.
            const auto s = MainWindow::_settings();
            const QVariant speeds = s->value("stage_speeds");
            s->clear();
            if (speeds.isValid()) s->setValue("stage_speeds", speeds);
            s->setValue("dcim", dcim);
            s->setValue("output", output);
            s->setValue("deflicker", true);
            s->setValue("stabilize", true);
        }
        auto window = std::make_unique<MainWindow>();
        window->set_message_handler([](MessageKind, const QString&, const QString&) { return QMessageBox::Ok; });
        window->resize(1280, 800);
        window->show();
        return window;
    }

    QString path(const char* name) const { return QString::fromStdString((work / name).string()); }

    void pause_after_first_playback() {
        fresh_caches();
        auto window = open_window(path("pause.mp4"));
        auto* loader = control<PreviewPanel>(*window)->findChild<ThumbnailLoader*>();
        QSet<int> loaded;
        QObject::connect(loader, &ThumbnailLoader::loaded, [&](int index, const QImage&) { loaded.insert(index); });
        control<PreviewPanel>(*window)->play_button()->click();
        idle(4000);
        control<PreviewPanel>(*window)->stop();
        const int shown = control<PreviewPanel>(*window)->index();
        QElapsedTimer clock;
        clock.start();
        const bool arrived = wait_until([&] { return loaded.contains(shown); }, 60000);
        std::printf("pause after 4 s of first playback: counter at frame %d, %d thumbnail(s) made; its picture %s %lld ms\n",
                    shown + 1, static_cast<int>(loaded.size()), arrived ? "after" : "still missing after",
                    static_cast<long long>(clock.elapsed()));
        keys_while_the_stores_work(*window);
        window->close();
    }

    void keys_while_the_stores_work(MainWindow& window) {
        PaintWatch paint(control<PreviewPanel>(window));
        std::vector<double> latency;
        for (int i = 0; i < 40; ++i) {
            idle(100);
            paint.painted = false;
            QElapsedTimer clock;
            clock.start();
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
            QApplication::sendEvent(control<PreviewPanel>(window), &press);
            if (wait_until([&] { return paint.painted; }, 5000)) latency.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        }
        const int pending = control<BrightnessStore>(window)->pending_count();
        std::printf("key while the stores work: median %.1f ms, 95th percentile %.1f ms, worst %.1f ms (%zu of 40; "
                    "%d brightness value(s) still queued)\n",
                    percentile(latency, 0.5), percentile(latency, 0.95), *std::max_element(latency.begin(), latency.end()),
                    latency.size(), pending);
    }

    double command_line_build(const char* output) {
        QElapsedTimer clock;
        clock.start();
        QProcess cli;
        cli.setStandardOutputFile(QProcess::nullDevice());
        cli.setStandardErrorFile(QProcess::nullDevice());
        cli.start(program, {dcim, "-o", path(output), "--deflicker", "--stabilize", "--limit", QString::number(limit)});
        cli.waitForFinished(-1);
        return static_cast<double>(clock.elapsed()) / 1000.0;
    }

    // Both builds find the photos in the system's file cache, as after copying a card: otherwise the first one
    // alone would pay for reading them off the disk.
    void read_photos() const {
        std::vector<char> block(1 << 20);
        for (const fs::path& photo : timelapse::collect_images(dcim.toStdString()))
            for (std::ifstream in(photo, std::ios::binary); in.read(block.data(), static_cast<std::streamsize>(block.size()));) {
            }
    }

    // A build started right after opening an unseen card, with the time left noted at a fifth of the steps.
    void build_right_after_opening(const char* round) {
        fs::remove_all(work / ".timelapse_cache");
        fresh_caches();
        read_photos();
        auto window = open_window(path("window.mp4"));
        control<QSpinBox>(*window, "limit_spin")->setValue(limit);
        QElapsedTimer clock;
        clock.start();
        control<QPushButton>(*window, "build_btn")->click();
        std::optional<double> estimate;
        double estimated_at = 0;
        std::vector<std::pair<QString, double>> stage_starts;
        wait_until([&] {
            const QString text = control<QLabel>(*window, "status")->text();
            static const QRegularExpression count(QStringLiteral("^\\[(\\d+)/(\\d+)\\] (.*)"));
            const auto m = count.match(text);
            const QString stage = stage_of(m.captured(3).section(QStringLiteral(" \u2014 "), 0, 0));
            if (m.hasMatch() && (stage_starts.empty() || stage_starts.back().first != stage))
                stage_starts.emplace_back(stage, static_cast<double>(clock.elapsed()) / 1000.0);
            if (!estimate && m.hasMatch() && m.captured(1).toDouble() * 5 >= m.captured(2).toDouble()) {
                estimate = eta_seconds(text);
                estimated_at = static_cast<double>(clock.elapsed()) / 1000.0;
            }
            return !window->job_running();
        });
        const double window_seconds = static_cast<double>(clock.elapsed()) / 1000.0;
        std::printf("%s build in the window by stage:", round);
        for (std::size_t i = 0; i < stage_starts.size(); ++i)
            std::printf(" %s %.1f s;", stage_starts[i].first.toUtf8().constData(),
                        (i + 1 < stage_starts.size() ? stage_starts[i + 1].second : window_seconds) - stage_starts[i].second);
        std::printf(" (first step after %.1f s)\n", stage_starts.empty() ? 0.0 : stage_starts.front().second);
        window->close();
        window.reset();
        fs::remove_all(work / ".timelapse_cache");
        const double cli_seconds = command_line_build("cli.mp4");
        std::printf("%s build right after opening: window %.2f s, command line %.2f s, ratio %.3f\n", round,
                    window_seconds, cli_seconds, window_seconds / cli_seconds);
        if (estimate)
            std::printf("%s build, time left at a fifth of the steps (%.1f s in): shown %.0f s, really %.1f s, "
                        "ratio %.2f\n",
                        round, estimated_at, *estimate, window_seconds - estimated_at,
                        *estimate / (window_seconds - estimated_at));
        else
            std::printf("%s build, time left at a fifth of the steps: none shown\n", round);
    }

    void reopen() {
        fresh_caches();
        {
            auto window = open_window(path("reopen.mp4"));
            wait_until([&] { return control<StabilizationStore>(*window)->ready(); });
            window->close();
        }
        QElapsedTimer clock;
        clock.start();
        auto window = open_window(path("reopen.mp4"));
        wait_until([&] { return control<StabilizationStore>(*window)->ready(); });
        std::printf("reopen: stabilised preview of %zu frames after %lld ms\n", window->preview_frames().size(),
                    static_cast<long long>(clock.elapsed()));
        window->close();
    }

    void close_while_encoding(bool previous) {
        const QString output = path("close.mp4");
        fs::remove(output.toStdString());
        if (previous) command_line_build("close.mp4");
        auto window = open_window(output);
        control<QSpinBox>(*window, "limit_spin")->setValue(limit);
        control<QPushButton>(*window, "build_btn")->click();
        wait_until([&] { return control<QLabel>(*window, "status")->text().contains(QStringLiteral("encoding")); });
        QElapsedTimer clock;
        clock.start();
        window->close();
        const qint64 close_ms = clock.elapsed();
        window.reset();
        std::printf("close while encoding (%s): %lld ms, until the job ended %lld ms\n",
                    previous ? "a previous video" : "no previous video", static_cast<long long>(close_ms),
                    static_cast<long long>(clock.elapsed()));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: gui_background_run DCIM WORKDIR TIMELAPSE [LIMIT [PHASES]]\n");
        return 2;
    }
    const QStringList phases = QString::fromLocal8Bit(argc == 6 ? argv[5] : "pause,build,reopen,close").split(',');
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    timelapse::keep_freed_buffers();  // as the application does
    Bench bench{QString::fromLocal8Bit(argv[1]), fs::absolute(argv[2]), QString::fromLocal8Bit(argv[3]),
                argc >= 5 ? std::atoi(argv[4]) : 120};
    // The first build of the run has no earlier job to learn from.
    fs::remove_all(bench.work / "config");
    fs::create_directories(bench.work);
    qputenv("XDG_CONFIG_HOME", (bench.work / "config").string().c_str());
    bench.fresh_caches();
    QApplication app(argc, argv);
    QApplication::setOrganizationName("tarnwick");
    QApplication::setApplicationName("Framewright");
    apply_theme(app, "dark");
    if (phases.contains("pause")) bench.pause_after_first_playback();
    if (phases.contains("build")) {
        bench.build_right_after_opening("first");
        bench.build_right_after_opening("second");
    }
    if (phases.contains("reopen")) bench.reopen();
    if (phases.contains("close")) {
        bench.close_while_encoding(true);
        bench.close_while_encoding(false);
    }
    return 0;
}
