// SPDX-License-Identifier: GPL-3.0-or-later
// Per-photo costs of a RAW card's paths on one 24-megapixel DNG with a quarter-size embedded preview, beside the
// JPEG of the same scene: developing at half size (what a 1920 or 2560 frame needs), at full size, reading the
// embedded preview for the quick paths, reading the capture information from the metadata, and the JPEG's own
// reduction and head for comparison. The files are generated once into /tmp/timelapse-bench-raw.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "tests/dng_fixture.h"
#include "tests/fixtures.h"
#include "timelapse_app/cache.h"
#include "timelapse_app/capture.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/raw.h"

namespace {

namespace fs = std::filesystem;

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;
const fs::path FOLDER = "/tmp/timelapse-bench-raw";

const timelapse::Image& scene() {
    static const timelapse::Image image = fixtures::textured(WIDTH, HEIGHT, 7);
    return image;
}

const fs::path& dng() {
    static const fs::path path = [] {
        const fs::path p = FOLDER / "IMG_0002.DNG";
        const fixtures::CameraExif exif{.taken = "2026:05:02 12:04:31", .subsec = "25", .offset = "+02:00",
                                        .exposure_time = 1.0 / 250, .f_number = 8, .iso = 200};
        if (!fs::exists(p)) fixtures::write_dng(p, scene(), {.preview_width = WIDTH / 4, .exif = exif});
        return p;
    }();
    return path;
}

const fs::path& jpeg() {
    static const fs::path path = [] {
        const fs::path p = FOLDER / "IMG_0002.JPG";
        if (!fs::exists(p))
            fixtures::write_jpeg(p, scene(), {.taken = "2026:05:02 12:04:31", .camera_sized = true}, 92);
        return p;
    }();
    return path;
}

void develop_half_size(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(timelapse::decode_raw(dng(), 1920));
}

void develop_full_size(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(timelapse::decode_raw(dng(), 0));
}

void reduce_raw_to_1920(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(timelapse::prepare_frame(dng(), 1920));
}

void reduce_jpeg_to_1920(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(timelapse::prepare_frame(jpeg(), 1920));
}

// The brightness measurement's read: the embedded preview against the JPEG photo itself.
void brightness_read_raw_preview(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(timelapse::decode_gray_scaled(timelapse::read_photo_jpeg(dng()).jpeg, 160));
}

void brightness_read_jpeg(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(timelapse::decode_gray_scaled(timelapse::read_photo_jpeg(jpeg()).jpeg, 160));
}

// The capture information (time, orientation, size, exposure, white balance) without the picture data.
void read_raw_info(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(timelapse::read_photo_info(dng()));
}

void read_jpeg_info(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(timelapse::read_photo_info(jpeg()));
}

BENCHMARK(develop_half_size)->Unit(benchmark::kMillisecond);
BENCHMARK(develop_full_size)->Unit(benchmark::kMillisecond);
BENCHMARK(reduce_raw_to_1920)->Unit(benchmark::kMillisecond);
BENCHMARK(reduce_jpeg_to_1920)->Unit(benchmark::kMillisecond);
BENCHMARK(brightness_read_raw_preview)->Unit(benchmark::kMillisecond);
BENCHMARK(brightness_read_jpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(read_raw_info)->Unit(benchmark::kMillisecond);
BENCHMARK(read_jpeg_info)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
