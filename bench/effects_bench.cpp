// SPDX-License-Identifier: GPL-3.0-or-later
// Per-frame cost of the three effects on 1920 x 1280 RGB frames, one thread: apply_gain, crossfade_frames with
// two in-betweens (one call per photo frame), MotionBlurAccumulator::average with a full window of 3.
// glibc would hand the freed frames back to the system after every iteration and the next iteration would time
// the page faults of fresh memory (several ms per frame in a VM) instead of the effect: main keeps the heap.
//   cmake -DTIMELAPSE_BENCH=ON ... && ./effects_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "timelapse_app/blend.h"
#include "timelapse_app/deflicker.h"

using namespace timelapse;

namespace {

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1280;

// Photo-like content: smooth gradients plus noise, so no effect sees a degenerate (constant) frame.
Frame make_frame(unsigned seed) {
    Image image(WIDTH, HEIGHT);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (int y = 0; y < HEIGHT; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < WIDTH; ++x)
            for (int c = 0; c < 3; ++c) {
                const int base = (x * 200 / WIDTH + y * 55 / HEIGHT + c * 20 + static_cast<int>(seed) * 7) % 256;
                row[3 * x + c] = static_cast<std::uint8_t>(std::clamp(base + noise(rng), 0, 255));
            }
    }
    return freeze(std::move(image));
}

void BM_apply_gain(benchmark::State& state) {
    const Frame frame = make_frame(1);
    for (auto _ : state) {
        Frame out = apply_gain(frame, 1.137);
        benchmark::DoNotOptimize(out->pixels.data());
    }
}

void BM_crossfade_2(benchmark::State& state) {
    const Frame a = make_frame(1);
    const Frame b = make_frame(2);
    for (auto _ : state) {
        std::vector<Frame> out = crossfade_frames(a, b, 2);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_motion_blur_3(benchmark::State& state) {
    const Frame frames[3] = {make_frame(1), make_frame(2), make_frame(3)};
    MotionBlurAccumulator accumulator(3);
    for (const Frame& f : frames) accumulator.average(f);  // fill the window
    std::size_t i = 0;
    for (auto _ : state) {
        Frame out = accumulator.average(frames[i++ % 3]);
        benchmark::DoNotOptimize(out->pixels.data());
    }
}

}  // namespace

BENCHMARK(BM_apply_gain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crossfade_2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_motion_blur_3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    if (!std::getenv("TIMELAPSE_BENCH_FRESH_HEAP")) {  // set it to time the page faults as well
        mallopt(M_MMAP_THRESHOLD, 256 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
