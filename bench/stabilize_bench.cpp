// SPDX-License-Identifier: GPL-3.0-or-later
// Kernels of the stabilisation unit: the per-frame warp, the two correlations, and the analysis loader against
// the bare reduced-scale decode it is built on. The loader reads TIMELAPSE_BENCH_PHOTO when set, otherwise a
// generated 6000 x 4000 photo kept in the temporary folder.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "timelapse_app/jpeg.h"
#include "timelapse_app/stabilize.h"
#include "timelapse_app/stabilize_detail.h"

using namespace timelapse;
using namespace timelapse::detail;
namespace fs = std::filesystem;

namespace {

// Smooth waves plus cheap per-pixel noise, like a photo's texture.
Image texture(int width, int height, unsigned seed) {
    Image image(width, height);
    // Unsigned arithmetic wraps, which the generator below relies on.
    std::uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            // Positions are fractions of the size, so every size shows the same number of waves,
            // and they are steeper per pixel in a small image.
            const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            // The seed also shifts the phase of the first wave, so two seeds differ in their broad
            // pattern and not only in the noise.
            const double base = 128 + 50 * std::sin(17 * u + seed) * std::cos(11 * v) + 30 * std::sin(43 * (u + v)) +
                                20 * std::cos(71 * u - 59 * v);
            for (int c = 0; c < 3; ++c) {
                state = state * 1664525u + 1013904223u;
                // Takes the top four bits, the better mixed end of such a generator, as noise from
                // -8 to 7. With base within 28 to 228 and the channel step of 12, values stay
                // between 8 and 247.
                const double value = base + (c - 1) * 12 + static_cast<double>(state >> 28) - 8;
                row[3 * x + c] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return image;
}

// Takes the green channel as the gray value, without weighting. The indexing needs three bytes per
// pixel and no padding between rows.
AnalysisImage gray_of(const Image& image) {
    AnalysisImage gray{image.width, image.height, std::vector<float>(static_cast<std::size_t>(image.width) * image.height)};
    for (std::size_t i = 0; i < gray.values.size(); ++i) gray.values[i] = image.pixels[3 * i + 1];
    return gray;
}

const fs::path& photo() {
    // The static initialiser runs once per process, so the loader and decoder benchmarks share one
    // photo. Both fetch it before their timed loops, which keeps generation out of the results.
    static const fs::path path = [] {
        if (const char* given = std::getenv("TIMELAPSE_BENCH_PHOTO")) return fs::path(given);
        const fs::path generated = fs::temp_directory_path() / "framewright-bench-6000x4000.jpg";
        // An existing file is reused as it is, so a change to texture takes effect only after the
        // kept file is deleted.
        if (fs::exists(generated)) return generated;
        const Bytes jpeg = encode_jpeg(texture(6000, 4000, 3), 95);
        const fs::path partial = generated.string() + ".tmp";
        std::FILE* file = std::fopen(partial.c_str(), "wb");
        if (!file || std::fwrite(jpeg.data(), 1, jpeg.size(), file) != jpeg.size()) std::abort();
        std::fclose(file);
        // The final name appears only once the data is written, so an interrupted run leaves a
        // .tmp file that the check above ignores.
        fs::rename(partial, generated);
        return generated;
    }();
    return path;
}

void BM_ApplyStabilization(benchmark::State& state) {
    const Frame frame = freeze(texture(1920, 1280, 1));
    // Argument 1 adds a rotation and a scale to the shift, argument 0 leaves the shift alone, so
    // the two runs show what turning and scaling cost.
    const Correction correction{0.004, -0.003, state.range(0) ? 0.01 : 0.0, state.range(0) ? 1.003 : 1.0};
    for (auto _ : state) benchmark::DoNotOptimize(apply_stabilization(frame, correction, 0.02, 0.02));
    state.SetLabel(state.range(0) ? "1920x1280 rotate+shift+crop" : "1920x1280 shift+crop");
}
// The extra statistic is taken over repetitions, so it needs a run with --benchmark_repetitions.
// The minimum is the figure least disturbed by other load on the machine.
BENCHMARK(BM_ApplyStabilization)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });

void BM_PhasePeak(benchmark::State& state) {
    // Different seeds give two different pictures, not a shifted pair. Both are wrapped as
    // optionals here, so that is not timed.
    const std::optional<AnalysisImage> a = gray_of(texture(480, 320, 1)), b = gray_of(texture(480, 320, 2));
    for (auto _ : state) benchmark::DoNotOptimize(_phase_peak(a, b));
    state.SetLabel("480x320");
}
BENCHMARK(BM_PhasePeak)->Unit(benchmark::kMillisecond);

void BM_OrientPeak(benchmark::State& state) {
    // The fields are computed before the loop, so only the correlation is timed; BM_OrientField
    // times the field itself on a larger image.
    const std::optional<OrientationField> a = _orient_field(gray_of(texture(384, 256, 1)));
    const std::optional<OrientationField> b = _orient_field(gray_of(texture(384, 256, 2)));
    for (auto _ : state) benchmark::DoNotOptimize(_orient_peak(a, b));
    state.SetLabel("384x256 window");
}
BENCHMARK(BM_OrientPeak)->Unit(benchmark::kMillisecond);

void BM_OrientField(benchmark::State& state) {
    const AnalysisImage gray = gray_of(texture(960, 640, 1));
    for (auto _ : state) benchmark::DoNotOptimize(_orient_field(gray));
    state.SetLabel("960x640");
}
BENCHMARK(BM_OrientField)->Unit(benchmark::kMillisecond);

void BM_LoadGray(benchmark::State& state) {
    const fs::path& path = photo();
    const int width = static_cast<int>(state.range(0));
    // The path is passed afresh each time, so reading the file counts towards the result.
    for (auto _ : state) benchmark::DoNotOptimize(_load_gray(path, width));
}
BENCHMARK(BM_LoadGray)->Arg(480)->Arg(960)->Unit(benchmark::kMillisecond);

// The floor under _load_gray: reading and decoding at reduced scale, without the resize and conversion.
void BM_DecodeGrayScaled(benchmark::State& state) {
    const fs::path& path = photo();
    const int width = static_cast<int>(state.range(0));
    // The file is read inside the loop to match BM_LoadGray; subtracting this time from the one at
    // the same width leaves the loader's own work.
    for (auto _ : state) benchmark::DoNotOptimize(decode_gray_scaled(read_file(path), width));
}
BENCHMARK(BM_DecodeGrayScaled)->Arg(480)->Arg(960)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which handles the --benchmark options and runs what the BENCHMARK lines
// registered during static initialisation.
BENCHMARK_MAIN();
