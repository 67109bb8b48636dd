// SPDX-License-Identifier: GPL-3.0-or-later
// GUI-thread cost of the live preview on 800 x 533 thumbnails, offscreen, panel 1000 x 760, with deflicker gain,
// stabilisation (shift, turn, zoom, 3 % crop) and a blend:
//   ./gui_preview_bench                 kernels: prepare + show, plain show, crossfade tick, motion blur over 5
//   ./gui_preview_bench --playback      1,000 frames played by the timer at 30 fps with crossfade: tick lateness
//   ./gui_preview_bench --memory        5,000 frames shown end to end: peak resident set against the caches
// Thumbnails come from memory (as if already made), delivered through the event loop like the loader's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "timelapse_app/gui/preview.h"

using namespace timelapse;
using namespace timelapse::gui;

namespace {

constexpr int WIDTH = 800;
constexpr int HEIGHT = 533;
// Frame indices wrap around these images, so frames 0 and 16 show the same picture and long
// sequences need no more source images.
constexpr int DISTINCT = 16;

QImage make_thumb(unsigned seed) {
    QImage image(WIDTH, HEIGHT, QImage::Format_RGB888);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-10, 10);
    for (int y = 0; y < HEIGHT; ++y) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < WIDTH; ++x)
            for (int c = 0; c < 3; ++c) {
                // The wave stays within ±90 and the noise within ±10, so values run from 28 to 228
                // and are not cut off by the clamp.
                const double wave = 90 * std::sin(x * 0.02 + c + seed) * std::cos(y * 0.015 + seed * 0.3);
                row[3 * x + c] = static_cast<uchar>(std::clamp(128 + static_cast<int>(wave) + noise(rng), 0, 255));
            }
    }
    return image;
}

}  // namespace

// Serves thumbnails from memory; results arrive through the event loop, or at once on flush().
class MemoryLoader : public QObject {
    Q_OBJECT
public:
    MemoryLoader() {
        for (unsigned i = 0; i < DISTINCT; ++i) _images.push_back(make_thumb(i + 1));
    }
    void request(int index, const std::filesystem::path&, bool = false) {
        // An index already waiting is not queued twice. Each accepted request posts its own flush;
        // the first to run delivers the whole queue and the later ones find it empty.
        if (std::find(_queue.begin(), _queue.end(), index) != _queue.end()) return;
        _queue.push_back(index);
        QTimer::singleShot(0, this, [this] { flush(); });
    }
    void keep_only(const std::function<bool(int)>& wanted) {
        // Flushes already posted for the dropped indices still run, but deliver only what is left
        // in the queue.
        std::erase_if(_queue, [&](int index) { return !wanted(index); });
    }
    void reset() { _queue.clear(); }
    void pause(bool) {}
    void flush() {
        // The queue is emptied before anything is emitted: a slot may call request() again, and
        // that must not change the vector being walked. Such new requests wait for the next flush.
        const std::vector<int> queue = std::exchange(_queue, {});
        // copy() detaches the pixels, so every delivered frame has memory of its own; sharing the
        // few source images would make the memory run report too little.
        for (int index : queue) emit loaded(index, _images[static_cast<std::size_t>(index) % DISTINCT].copy());
    }

signals:
    void loaded(int index, QImage image);

private:
    std::vector<QImage> _images;
    std::vector<int> _queue;
};

namespace {

std::vector<std::filesystem::path> frame_paths(int n) {
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < n; ++i) paths.push_back("/card/DCIM/100/IMG_" + std::to_string(i) + ".jpg");
    return paths;
}

// Only dx varies, cycling through 0, 0.004, 0.008, 0.012 and 0.016 every five frames; the shift in
// y, the turn and the zoom are the same for all frames.
Stabilization shaky(int n) {
    Stabilization stab{{}, 0.03, 0.03, 0};
    for (int i = 0; i < n; ++i)
        stab.corrections.push_back({.dx = 0.004 * (i % 5), .dy = -0.003, .angle = 0.002, .scale = 1.01});
    return stab;
}

// A shown panel with n frames, deflicker and stabilisation set.
struct Player {
    explicit Player(int n) {
        panel.resize(1000, 760);
        panel.show();
        panel.set_frames(frame_paths(n));
        panel.set_deflicker(std::vector<double>(static_cast<std::size_t>(n), 1.08));
        panel.set_stabilization(shaky(n));
    }
    // Must stay declared before the panel: members are initialised in this order, and the panel's
    // initialiser reads the pointer.
    MemoryLoader* loader = new MemoryLoader;
    PreviewPanel panel{loader};
};

// The same with the thumbnails of all frames loaded.
struct Rig : Player {
    explicit Rig(int n) : Player(n) {
        // Flushing by hand delivers what the panel has requested so far, since no event loop runs
        // here. The flush after the loop picks up what the last frame asked for.
        for (int i = 0; i < n; ++i) {
            loader->flush();
            panel.show_frame(i);
        }
        loader->flush();
        panel.show_frame(0);
    }
};

constexpr int FRAMES = 60;  // all of them fit the prepared cache

void BM_PrepareAndShow(benchmark::State& state) {
    Rig rig(FRAMES);
    double gain = 1.05;
    for (auto _ : state) {
        // Alternating between two gains makes every call a real change. The exact comparison is
        // sound because the variable only ever holds one of these two literals.
        gain = gain == 1.05 ? 1.1 : 1.05;
        rig.panel.set_deflicker(std::vector<double>(FRAMES, gain));  // empties the prepared frames, shows again
    }
}

void BM_ShowPrepared(benchmark::State& state) {
    Rig rig(FRAMES);
    int i = 0;
    // Cycles through frames the rig has shown before; with more frames than the prepared cache
    // holds, this would time preparation as well.
    for (auto _ : state) rig.panel.show_frame(i++ % FRAMES);
}

void BM_CrossfadeTick(benchmark::State& state) {
    Rig rig(FRAMES);
    rig.panel.set_blend("crossfade", 2);
    rig.panel.play_button()->click();  // the tick reads the timer's interval; no event loop runs here
    // Called directly in place of the timer's timeout, so the time covers the work of a tick
    // without the wait between ticks.
    for (auto _ : state) rig.panel._advance();
    rig.panel.stop();
}

void BM_MotionBlur5(benchmark::State& state) {
    Rig rig(FRAMES);
    rig.panel.set_blend("motionblur", 5);
    int i = 0;
    // Visits frames 4 to 59 and starts over, so each one has the four predecessors that a window
    // of five needs.
    for (auto _ : state) rig.panel.show_frame(4 + i++ % (FRAMES - 4));
}

BENCHMARK(BM_PrepareAndShow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowPrepared)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossfadeTick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MotionBlur5)->Unit(benchmark::kMillisecond);

// Takes the value at the truncated rank: for 999 values, p = 0.99 gives index 988 and p = 1.0 the
// largest. The vector must not be empty, as size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

int playback_run() {
    constexpr int PLAYED = 1000;
    Player player(PLAYED);
    PreviewPanel& panel = player.panel;
    panel.set_fps(30);
    panel.set_blend("crossfade", 2);
    auto* timer = panel.findChild<QTimer*>(QStringLiteral("PlaybackTimer"));
    QElapsedTimer clock;
    std::vector<double> ends;
    // Qt runs slots in the order they were connected, so the time and the position are read after
    // any slot the panel attached to its timer earlier.
    QObject::connect(timer, &QTimer::timeout, [&] {
        ends.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        // Ends the run once the position reaches the last frame, 999, and no full step is left to
        // play.
        if (panel.position() + 1.0 >= PLAYED) QApplication::quit();
    });
    clock.start();
    panel.play_button()->click();
    QApplication::exec();
    panel.stop();
    const double period = timer->interval();
    std::vector<double> gaps;
    for (std::size_t i = 1; i < ends.size(); ++i) gaps.push_back(ends[i] - ends[i - 1]);
    // A gap of one period is on time, so a tick more than one period late shows as a gap above
    // two: with a 10 ms period, 21 ms counts and 20 ms does not.
    const auto late = std::count_if(gaps.begin(), gaps.end(), [&](double g) { return g > 2 * period; });
    std::printf("playback: %zu ticks, period %.0f ms, tick gap p50 %.1f  p90 %.1f  p99 %.1f  max %.1f ms, "
                "%ld tick(s) later than one period\n",
                ends.size(), period, percentile(gaps, 0.5), percentile(gaps, 0.9), percentile(gaps, 0.99),
                percentile(gaps, 1.0), static_cast<long>(late));
    return 0;
}

// Linux reports ru_maxrss in kilobytes, and as a peak: it never falls, so a later reading shows
// growth but not memory given back.
double resident_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int memory_run() {
    constexpr int SHOWN = 5000;
    // A plain Player, not a Rig, so that loading the thumbnails happens after the starting figure
    // is taken.
    Player player(SHOWN);
    PreviewPanel& panel = player.panel;
    const double start = resident_mb();
    double full = 0;
    for (int i = 0; i < SHOWN; ++i) {
        player.loader->flush();
        panel.show_frame(i);
        if (i == 400) full = resident_mb();
    }
    // Four bytes per pixel: 800 * 533 * 4 bytes is about 1.63 MB for each cached frame.
    const double pixmap_mb = static_cast<double>(WIDTH) * HEIGHT * 4 / (1024.0 * 1024.0);
    std::printf("memory: peak resident %.0f MB (at start %.0f, caches full at frame 400: %.0f); caches hold "
                "%zu + %zu frames, about %.0f MB as 32-bit pixmaps\n",
                resident_mb(), start, full, panel.raw_cached(), panel.prepared_cached(),
                static_cast<double>(panel.raw_cached() + panel.prepared_cached()) * pixmap_mb);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to be set before the QApplication is constructed, which picks the platform then; a
    // platform chosen by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The two whole-run modes return before the benchmark library parses the arguments, and are
    // recognised only as the first argument.
    if (argc > 1 && std::strcmp(argv[1], "--playback") == 0) return playback_run();
    if (argc > 1 && std::strcmp(argv[1], "--memory") == 0) return memory_run();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

#include "gui_preview_bench.moc"
