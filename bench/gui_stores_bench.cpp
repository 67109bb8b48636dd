// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop's background stores: thumbnail making against the bare decoder, the brightness store against
// measure_brightness on as many threads, loading brightness.json, and the cost on the GUI thread of every store
// call with 10,000 frames pending.
//
// Photos are made by the make_photos program built alongside, into $TMPDIR/framewright_gui_bench; the per-user
// cache goes to a temporary folder.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "timelapse_app/darkness.h"
#include "timelapse_app/gui/brightness.h"
#include "timelapse_app/gui/stabilization.h"
#include "timelapse_app/gui/thumbs.h"
#include "timelapse_app/jpeg.h"

namespace {

namespace fs = std::filesystem;
using namespace timelapse;
using namespace timelapse::gui;

// Must stay a multiple of BRIGHTNESS_PHOTOS: pending_paths makes PENDING / BRIGHTNESS_PHOTOS whole
// copies, here 10,000 / 1,000 = 10, and a remainder would be dropped.
constexpr int PENDING = 10000;
constexpr int BRIGHTNESS_PHOTOS = 1000;

// Runs the maker as a child process, waits for it, then lists what lies under DCIM. A nonzero exit
// status throws, so no benchmark goes on without its photos.
std::vector<fs::path> made_photos(const std::string& name, int count, int width, int height) {
    // Found through the running program's own path, so it does not matter which folder the
    // benchmark is started from.
    const fs::path maker = fs::read_symlink("/proc/self/exe").parent_path() / "make_photos";
    const fs::path dir = fs::temp_directory_path() / "framewright_gui_bench" / name;
    std::ostringstream command;
    // Streaming a path puts it in double quotes, so a folder name with spaces stays one word for
    // the shell.
    command << maker << ' ' << dir << ' ' << count << ' ' << width << ' ' << height << " >/dev/null";
    if (std::system(command.str().c_str()) != 0)
        throw std::runtime_error("cannot run " + maker.string() + "; build it first");
    std::vector<fs::path> photos;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "DCIM"))
        if (entry.is_regular_file()) photos.push_back(entry.path());
    // A directory is listed in no fixed order. Sorting makes the first photo the same one in every
    // benchmark and every run.
    std::sort(photos.begin(), photos.end());
    // Drops photos beyond count. The maker must leave at least count of them, as resize would fill
    // up with empty paths.
    photos.resize(static_cast<std::size_t>(count));
    return photos;
}

// Made on the first call and kept for the rest of the process. Callers fetch the list before their
// timing loop, so that making the photos is not timed.
const std::vector<fs::path>& camera_photos() {
    static const auto photos = made_photos("camera", 4, 6000, 4000);
    return photos;
}

// Small frames keep a pass over a thousand photos short. Like the camera photos they are made once
// and shared.
const std::vector<fs::path>& small_photos() {
    static const auto photos = made_photos("small", BRIGHTNESS_PHOTOS, 1200, 800);
    return photos;
}

// 10,000 keys of real photos, so that the pool threads are busy decoding as they would be: the 1,000 small photos,
// each reached through ten path texts ("dir/./photo", "dir/././photo", ...).
std::vector<fs::path> pending_paths() {
    std::vector<fs::path> paths;
    for (int copy = 0; copy < PENDING / BRIGHTNESS_PHOTOS; ++copy)
        for (const auto& photo : small_photos()) {
            fs::path text = photo.parent_path();
            // Copy 0 adds one "." and copy 9 adds ten, so the texts differ from each other and
            // from the plain path, while all still open the same file.
            for (int k = 0; k <= copy; ++k) text /= ".";
            paths.push_back(text / photo.filename());
        }
    return paths;
}

// Makes names only, with no files behind them. Index 0 gives /card/DCIM/100MEDIA/DSCF10000.JPG,
// and index 999 moves on to 101MEDIA/DSCF10999.JPG.
std::vector<fs::path> path_texts(int count) {
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) paths.push_back("/card/DCIM/" + std::to_string(100 + i / 999) + "MEDIA/DSCF" +
                                                    std::to_string(10000 + i) + ".JPG");
    return paths;
}

// The decoder alone at the scale ensure_thumb picks for the photo (1/2 for 6000 x 4000), bytes in memory.
void BM_BareDecodeAtThumbScale(benchmark::State& state) {
    // Read ahead of the loop, so that the timed part holds no file access.
    const Bytes jpeg = read_file(camera_photos()[0]);
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace);
    int divisor = 1;
    // The last divisor that leaves both sides at least twice PREVIEW_WIDTH wins. A photo too small
    // for any of them stays at 1, full size.
    for (const int s : {2, 4, 8})
        if (width >= 2 * PREVIEW_WIDTH * s && height >= 2 * PREVIEW_WIDTH * s) divisor = s;
    // Rounds up, as the decoder's scaled sizes do: 6001 / 2 becomes 3001. Rounding down would ask
    // for less than the scaled image needs, and the decoder would pick a smaller scale.
    const int w = (width + divisor - 1) / divisor, h = (height + divisor - 1) / divisor;
    // Three bytes a pixel: 3000 x 2000 takes 18,000,000. The cast comes first, so the product is
    // worked out in the wider type.
    std::vector<unsigned char> out(static_cast<std::size_t>(w) * h * 3);
    for (auto _ : state)
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), w, w * 3, h, TJPF_RGB, 0) != 0)
            state.SkipWithError("decode failed");
    tjDestroy(handle);
    state.counters["width"] = w;
}

// The whole thumbnail: status, digest, file read, scaled decode, orientation, bicubic fit, encode, atomic write.
void BM_EnsureThumb(benchmark::State& state) {
    const fs::path photo = camera_photos()[0];
    for (auto _ : state) {
        state.PauseTiming();
        // With the old thumbnail gone, ensure_thumb has to make it again. The removal happens
        // while the clock is stopped.
        fs::remove(thumb_path(photo));
        state.ResumeTiming();
        benchmark::DoNotOptimize(ensure_thumb(photo));
    }
}

// Counts the calling thread's CPU time only. Time spent waiting, and work done on other threads,
// does not show in a difference of two readings.
double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Both side by side in one loop, on this thread's CPU clock, so that a busy machine weighs on both alike.
void BM_EnsureThumbOverBareDecode(benchmark::State& state) {
    const fs::path photo = camera_photos()[0];
    tjhandle handle = tjInitDecompress();
    // Kept outside the loop, so that after the first round the resize finds its memory already
    // there.
    std::vector<unsigned char> out;
    double decode_seconds = 0, thumb_seconds = 0;
    for (auto _ : state) {
        // Comes before the first clock reading, so the removal is in neither of the two sums,
        // though the benchmark's own time includes it.
        fs::remove(thumb_path(photo));
        const double start = thread_cpu_seconds();
        const Bytes jpeg = read_file(photo);
        int width = 0, height = 0, subsampling = 0, colorspace = 0;
        tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace);
        // Half scale is fixed here because the camera photos are 6000 x 4000; the decode is 3000 x
        // 2000.
        const int w = (width + 1) / 2, h = (height + 1) / 2;
        out.resize(static_cast<std::size_t>(w) * h * 3);
        tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), w, w * 3, h, TJPF_RGB, 0);
        // One reading ends the decode share, which includes reading the file, and starts the
        // thumbnail share, so no work falls between the two.
        const double decoded = thread_cpu_seconds();
        benchmark::DoNotOptimize(ensure_thumb(photo));
        thumb_seconds += thread_cpu_seconds() - decoded;
        decode_seconds += decoded - start;
    }
    tjDestroy(handle);
    // Averages per round in milliseconds: 1.2 s summed over 12 rounds gives 100.
    state.counters["decode_ms"] = 1e3 * decode_seconds / static_cast<double>(state.iterations());
    state.counters["thumb_ms"] = 1e3 * thumb_seconds / static_cast<double>(state.iterations());
    state.counters["ratio"] = thumb_seconds / decode_seconds;
}

// Runs an event loop until done holds, asking it on each signal and not before the first. The
// caller must know that a signal is still to come, or the loop never ends. With the loop as
// context object, the connection goes when the loop does.
template <class Signal, class Object>
void run_until(Object* object, Signal signal, const std::function<bool()>& done) {
    QEventLoop loop;
    QObject::connect(object, signal, &loop, [&] {
        if (done()) loop.quit();
    });
    loop.exec();
}

// The loader's pool kept busy: every camera photo requested at once.
void BM_LoaderThroughput(benchmark::State& state) {
    const auto& photos = camera_photos();
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& photo : photos) fs::remove(thumb_path(photo));
        // A new loader and count for each round. The loader is destroyed at the end of the round
        // with the clock running, so its shutdown is timed too.
        ThumbnailLoader loader;
        int loaded = 0;
        state.ResumeTiming();
        // Requests go out before run_until connects, so the loaded signals have to arrive through
        // the event loop to be counted.
        for (std::size_t i = 0; i < photos.size(); ++i) loader.request(static_cast<int>(i), photos[i]);
        run_until(&loader, &ThumbnailLoader::loaded, [&] { return ++loaded == static_cast<int>(photos.size()); });
    }
    // A rate counter is divided by the elapsed time, which for this benchmark is wall time, as set
    // where it is registered.
    state.counters["photos_per_s"] =
        benchmark::Counter(static_cast<double>(photos.size() * state.iterations()), benchmark::Counter::kIsRate);
}

// Leaves one processor free but uses at least two threads: 8 processors give 7, and 1 gives 2.
int brightness_threads() { return std::max(2, processor_count() - 1); }

void BM_MeasureBrightness(benchmark::State& state) {
    const auto& photos = small_photos();
    for (auto _ : state) benchmark::DoNotOptimize(measure_brightness(photos, brightness_threads()));
    state.counters["photos_per_s"] =
        benchmark::Counter(static_cast<double>(photos.size() * state.iterations()), benchmark::Counter::kIsRate);
}

// The same photos through the store, its file written on the way, from a cold start each time.
void BM_BrightnessStoreMeasure(benchmark::State& state) {
    const auto& photos = small_photos();
    for (auto _ : state) {
        state.PauseTiming();
        // The file goes before the store is made, so that the store finds no remembered values.
        fs::remove(brightness_file());
        BrightnessStore store;
        state.ResumeTiming();
        // Waits only when something was queued. If ensure returned 0, no finished signal could be
        // counted on and the loop might never end.
        if (store.ensure(photos) > 0) run_until(&store, &BrightnessStore::finished, [] { return true; });
    }
    state.counters["photos_per_s"] =
        benchmark::Counter(static_cast<double>(photos.size() * state.iterations()), benchmark::Counter::kIsRate);
}

// Both in turn within each iteration, on wall clocks, so that the machine's load weighs on both alike.
void BM_BrightnessStoreOverMeasureBrightness(benchmark::State& state) {
    const auto& photos = small_photos();
    double direct_seconds = 0, store_seconds = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(measure_brightness(photos, brightness_threads()));
        // One reading closes the direct share and opens the store's. Removing the old file
        // therefore counts for the store, while destroying the store falls after the last reading.
        const auto measured = Clock::now();
        fs::remove(brightness_file());
        BrightnessStore store;
        if (store.ensure(photos) > 0) run_until(&store, &BrightnessStore::finished, [] { return true; });
        store_seconds += std::chrono::duration<double>(Clock::now() - measured).count();
        direct_seconds += std::chrono::duration<double>(measured - start).count();
    }
    state.counters["direct_per_s"] = static_cast<double>(photos.size() * state.iterations()) / direct_seconds;
    state.counters["store_per_s"] = static_cast<double>(photos.size() * state.iterations()) / store_seconds;
    // Above 1 the store is the faster one: 2.0 s direct against 2.5 s through the store gives 0.8.
    state.counters["throughput_ratio"] = direct_seconds / store_seconds;
}

// Reopening the same folder: every value comes from brightness.json and the photos' file status.
void BM_BrightnessStoreReopen(benchmark::State& state) {
    const auto& photos = small_photos();
    {
        // Fills brightness.json if an earlier benchmark has not, and goes out of scope before the
        // timed loop, so that each timed store starts from the file.
        BrightnessStore store;
        if (store.ensure(photos) > 0) run_until(&store, &BrightnessStore::finished, [] { return true; });
    }
    for (auto _ : state) {
        BrightnessStore store;
        // Anything queued means a value was not taken from the file, so the figure would be for
        // measuring and the run is marked as failed.
        if (store.ensure(photos) != 0) state.SkipWithError("measured again");
    }
}

// Replaces the store's file with made-up entries for names from path_texts. Entry 100 gets
// 1,700,000,000,000,791,900 and 8,000,100 as its pair, and a value 3 above the base, since 100 %
// 97 is 3.
void write_brightness_file(int entries) {
    BrightnessMap map;
    const auto paths = path_texts(entries);
    for (int i = 0; i < entries; ++i)
        map.set(paths[static_cast<std::size_t>(i)].string(),
                {{1'700'000'000'000'000'000LL + 7919LL * i, 8'000'000 + i}, 87.23456573486328 + i % 97});
    // The unnamed stream closes at the end of this statement, so the file is complete before a
    // store opens it.
    std::ofstream(brightness_file(), std::ios::binary) << brightness_json(map);
}

void BM_LoadBrightnessFile10000(benchmark::State& state) {
    write_brightness_file(PENDING);
    for (auto _ : state) {
        BrightnessStore store;
        // An empty list asks for no photo, so no measuring is mixed into the time for loading.
        store.ensure({});
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(brightness_file()));
}

// A store with every one of `paths` queued and no result handled yet.
std::unique_ptr<BrightnessStore> store_pending(const std::vector<fs::path>& paths) {
    fs::remove(brightness_file());
    auto store = std::make_unique<BrightnessStore>();
    store->ensure(paths);
    return store;
}

// GUI-thread calls with 10,000 frames pending; results are not handled while the benchmark runs.
void BM_GuiBrightnessEnsure10000(benchmark::State& state) {
    const auto paths = pending_paths();
    for (auto _ : state) {
        state.PauseTiming();
        // An empty store, made with the clock stopped, leaves only the ensure call with the full
        // list to be timed.
        auto store = store_pending({});
        state.ResumeTiming();
        store->ensure(paths);
        state.PauseTiming();
        store->shutdown();
        store.reset();
        // The library stops the clock itself after the last round, so it has to be running again
        // when the body ends.
        state.ResumeTiming();
    }
}

void BM_GuiBrightnessQueries(benchmark::State& state) {
    const auto paths = pending_paths();
    const auto store = store_pending(paths);
    std::size_t i = 0;
    for (auto _ : state) {
        // Walks through the paths and starts over after the last, so the lookups do not keep
        // hitting one key. The time per round is for all three queries together.
        const fs::path& path = paths[i++ % paths.size()];
        benchmark::DoNotOptimize(store->get(path));
        benchmark::DoNotOptimize(store->is_pending(path));
        benchmark::DoNotOptimize(store->pending_count());
    }
    store->shutdown();
}

void BM_GuiBrightnessPendingAmong10000(benchmark::State& state) {
    const auto paths = pending_paths();
    const auto store = store_pending(paths);
    for (auto _ : state) benchmark::DoNotOptimize(store->pending_among(paths));
    store->shutdown();
}

// What the window does on every selection update: the same paths again, all of them pending.
void BM_GuiBrightnessEnsureAgain10000(benchmark::State& state) {
    const auto paths = pending_paths();
    const auto store = store_pending(paths);
    // A result of 0 shows that paths already pending were not queued twice. Anything else means
    // the loop timed the first-time case.
    for (auto _ : state)
        if (store->ensure(paths) != 0) state.SkipWithError("queued again");
    store->shutdown();
}

void BM_GuiLoaderRequest(benchmark::State& state) {
    const auto paths = pending_paths();
    ThumbnailLoader loader;
    // Fills the queue before the timed loop, so that each timed request meets a loader with 10,000
    // already asked for.
    for (std::size_t i = 0; i < paths.size(); ++i) loader.request(static_cast<int>(i), paths[i]);
    // Numbers go on after those used above, so each timed request brings a new index for a path
    // that was asked for before.
    int index = PENDING;
    for (auto _ : state) loader.request(index++, paths[0]);
    loader.reset();
}

void BM_GuiLoaderReset10000(benchmark::State& state) {
    const auto paths = pending_paths();
    ThumbnailLoader loader;
    for (auto _ : state) {
        state.PauseTiming();
        // One loader serves all rounds, so the queue is filled again with the clock stopped and
        // only the reset is timed.
        for (std::size_t i = 0; i < paths.size(); ++i) loader.request(static_cast<int>(i), paths[i]);
        state.ResumeTiming();
        loader.reset();
    }
}

void BM_GuiStabilizationEnsure10000(benchmark::State& state) {
    const auto paths = pending_paths();
    StabilizationStore store;
    for (auto _ : state) {
        store.ensure(paths);
        state.PauseTiming();
        store.cancel();
        // The empty list in between makes the next ensure a change of photos. The same list twice
        // in a row is the case BM_GuiStabilizationEnsureAgain10000 times.
        store.ensure({});
        state.ResumeTiming();
    }
}

void BM_GuiStabilizationEnsureAgain10000(benchmark::State& state) {
    const auto paths = pending_paths();
    StabilizationStore store;
    store.ensure(paths);
    const auto generation = store.generation();
    for (auto _ : state) store.ensure(paths);
    // Compared once after the loop, so that the check adds nothing to the timed calls. A changed
    // generation means that at least one call did not leave the running work alone.
    if (store.generation() != generation) state.SkipWithError("started again");
    store.cancel();
}

// Times the derivation alone, on an analysis made up here, so no photo is read. Argument 0 runs
// the "lock" mode and 1 the "smooth" mode.
void BM_GuiDeriveStabilization10000(benchmark::State& state) {
    MotionAnalysis analysis{PENDING, {}, {}};
    for (int i = 0; i < PENDING; ++i) {
        analysis.valid.push_back(i);
        // Small shifts that vary but are the same on every run, within 0.005 and 0.0042 either
        // way. Frame 1 gets -0.001 and -0.0035, and frame 0 gets none.
        if (i > 0) analysis.shifts[i] = {0.001 * ((i * 37) % 11 - 5), 0.0007 * ((i * 53) % 13 - 6)};
    }
    const std::string mode = state.range(0) == 0 ? "lock" : "smooth";
    for (auto _ : state) benchmark::DoNotOptimize(derive_stabilization(analysis, mode, 30, 0.1));
}

}  // namespace

BENCHMARK(BM_BareDecodeAtThumbScale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnsureThumb)->Unit(benchmark::kMillisecond);
// A fixed number of rounds, since the counters come from the benchmark's own sums on the thread
// clock.
BENCHMARK(BM_EnsureThumbOverBareDecode)->Unit(benchmark::kMillisecond)->Iterations(12);
// Wall time, because the pool threads do the work while this thread waits in its event loop. Its
// own CPU time would make the work look almost free.
BENCHMARK(BM_LoaderThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeasureBrightness)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BrightnessStoreMeasure)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BrightnessStoreOverMeasureBrightness)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BrightnessStoreReopen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBrightnessFile10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiBrightnessEnsure10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiBrightnessQueries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuiBrightnessPendingAmong10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiBrightnessEnsureAgain10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiLoaderRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuiLoaderReset10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiStabilizationEnsure10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiStabilizationEnsureAgain10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuiDeriveStabilization10000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The temporary folder is declared before the application object, so it outlives it and is deleted
// when main returns.
int main(int argc, char** argv) {
    QTemporaryDir home;
    // Must come before any store or loader is made, or the benchmarks would delete and rewrite
    // files in the user's own cache.
    qputenv("XDG_CACHE_HOME", home.path().toUtf8());
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("tarnwick");
    QCoreApplication::setApplicationName("Framewright");
    // Takes the library's own options, such as a filter, out of argv before the benchmarks run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
