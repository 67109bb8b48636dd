// SPDX-License-Identifier: GPL-3.0-or-later
// The per-photo codec kernels of a build, on one camera-sized photo: the full decode and Lanczos reduction of
// the first build, the 1/8 greyscale decode of the analyses, and the JPEG encode and decode of the frame cache.
//
// The photo is TIMELAPSE_BENCH_PHOTO when set, else one made by the make_photos program built alongside.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

#include "timelapse_app/cache.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/resample.h"

namespace {

namespace fs = std::filesystem;
using namespace timelapse;

constexpr int FRAME_WIDTH = 1920;
constexpr int FRAME_HEIGHT = 1280;
constexpr int ANALYSIS_SIDE = 160;

fs::path generated_photo() {
    const fs::path maker = fs::read_symlink("/proc/self/exe").parent_path() / "make_photos";
    const fs::path dir = fs::temp_directory_path() / "framewright_codec_bench";
    std::ostringstream command;
    command << maker << ' ' << dir << " 1 >/dev/null";
    if (std::system(command.str().c_str()) != 0)
        throw std::runtime_error("cannot run " + maker.string() + "; build it first");
    return dir / "DCIM" / "100MEDIA" / "DSCF0001.JPG";
}

fs::path photo_path() {
    const char* given = std::getenv("TIMELAPSE_BENCH_PHOTO");
    return given ? fs::path(given) : generated_photo();
}

// Made once, on first use, outside every timed loop.
struct Inputs {
    Bytes jpeg = read_file(photo_path());
    Image photo = decode_rgb(jpeg);
    Image frame = resize_lanczos(photo, FRAME_WIDTH, FRAME_HEIGHT);
};

const Inputs& inputs() {
    static const Inputs made;
    return made;
}

void BM_DecodeRgb(benchmark::State& state) {
    const Bytes& jpeg = inputs().jpeg;
    for (auto _ : state) benchmark::DoNotOptimize(decode_rgb(jpeg));
    state.counters["MB"] = static_cast<double>(jpeg.size()) / 1e6;
}

// The reduce stage's path: the JPEG's own planes, into a buffer reused between photos, at full size (1) or
// reduced by the decoder (2: what a 24 MP photo gets on its way to 1920 wide).
void BM_DecodePlanes(benchmark::State& state) {
    const Bytes& jpeg = inputs().jpeg;
    YuvPlanes planes;
    for (auto _ : state) benchmark::DoNotOptimize(decode_yuv_into(jpeg, planes, static_cast<int>(state.range(0))));
}

void BM_ResizePlanesLanczos(benchmark::State& state) {
    YuvPlanes planes;
    decode_yuv_into(inputs().jpeg, planes, static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(resize_planes_lanczos(planes, FRAME_WIDTH, FRAME_HEIGHT));
}

void BM_DecodeGrayEighth(benchmark::State& state) {
    const Bytes& jpeg = inputs().jpeg;
    for (auto _ : state) benchmark::DoNotOptimize(decode_gray_scaled(jpeg, ANALYSIS_SIDE));
}

void BM_ResizeLanczos(benchmark::State& state) {
    const Image& photo = inputs().photo;
    for (auto _ : state) benchmark::DoNotOptimize(resize_lanczos(photo, FRAME_WIDTH, FRAME_HEIGHT));
}

void BM_EncodeCacheJpeg(benchmark::State& state) {
    const Image& frame = inputs().frame;
    std::size_t size = 0;
    const bool own_tables = state.range(0) != 0;
    for (auto _ : state) size = encode_jpeg_full_chroma(frame, CACHE_QUALITY, CACHE_CHROMA_QUALITY, own_tables).size();
    state.counters["MB"] = static_cast<double>(size) / 1e6;
}

// What the encode stage does for every frame of a cached build before the encoder sees it.
void BM_DecodeCacheJpeg(benchmark::State& state) {
    const Bytes cached = encode_jpeg_full_chroma(inputs().frame, CACHE_QUALITY, CACHE_CHROMA_QUALITY);
    for (auto _ : state) benchmark::DoNotOptimize(decode_rgb(cached));
}

}  // namespace

BENCHMARK(BM_DecodeRgb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePlanes)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizePlanesLanczos)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeGrayEighth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizeLanczos)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeCacheJpeg)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCacheJpeg)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
