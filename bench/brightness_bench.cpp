// SPDX-License-Identifier: GPL-3.0-or-later
// Photos per second of measure_brightness against its floor, the bare decode_gray_scaled(read_file(p), 160) of the
// same files on the same number of threads. Everything measure_brightness adds (the fit into 160 x 160, the mean,
// the pool, the collection) shows as the ratio between the two.
//   TIMELAPSE_BENCH_DIR     folder searched recursively for *.jpg / *.jpeg (any case); when unset, eight
//                           camera-like 6000 x 4000 photos are generated once into /tmp/timelapse-bench-photos
//   TIMELAPSE_BENCH_THREADS threads for both sides (default: one per processor)
//   TIMELAPSE_BENCH_ROUNDS  timed rounds of each side, alternating (default 5)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "timelapse_app/darkness.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/types.h"

using namespace timelapse;
namespace fs = std::filesystem;

namespace {

constexpr int PHOTO_WIDTH = 6000;
constexpr int PHOTO_HEIGHT = 4000;
constexpr int GENERATED_PHOTOS = 8;

// Smooth scene-like waves plus per-sample sensor noise: entropy-coded sizes close to a real camera's at quality 95.
Image camera_like(unsigned seed) {
    Image image(PHOTO_WIDTH, PHOTO_HEIGHT);
    std::vector<float> column(PHOTO_WIDTH);
    for (int x = 0; x < PHOTO_WIDTH; ++x)
        column[static_cast<std::size_t>(x)] = 40.0f * std::sin(x * 0.0021f + seed) + 18.0f * std::sin(x * 0.031f);
    std::uint32_t state = 0x9E3779B9u * (seed + 1);
    for (int y = 0; y < PHOTO_HEIGHT; ++y) {
        const float row = 110.0f + 45.0f * std::cos(y * 0.0017f + seed * 0.7f) + 12.0f * std::sin(y * 0.043f);
        std::uint8_t* out = image.row(y);
        for (int x = 0; x < PHOTO_WIDTH; ++x)
            for (int c = 0; c < 3; ++c) {
                state ^= state << 13, state ^= state >> 17, state ^= state << 5;
                const float noise = static_cast<float>(state % 13) - 6.0f;
                const float v = row + column[static_cast<std::size_t>(x)] + (c - 1) * 9.0f + noise;
                *out++ = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
            }
    }
    return image;
}

std::vector<fs::path> generated_photos() {
    const fs::path folder = "/tmp/timelapse-bench-photos";
    fs::create_directories(folder);
    std::vector<fs::path> paths;
    for (int i = 0; i < GENERATED_PHOTOS; ++i) {
        const fs::path path = folder / ("IMG_" + std::to_string(1000 + i) + ".JPG");
        if (!fs::exists(path)) {
            std::printf("generating %s\n", path.c_str());
            std::fflush(stdout);
            const Bytes jpeg = encode_jpeg(camera_like(static_cast<unsigned>(i)), 95);
            const fs::path temporary = path.string() + ".tmp";
            std::FILE* file = std::fopen(temporary.c_str(), "wb");
            if (!file || std::fwrite(jpeg.data(), 1, jpeg.size(), file) != jpeg.size() || std::fclose(file) != 0)
                throw std::runtime_error("cannot write " + temporary.string());
            fs::rename(temporary, path);
        }
        paths.push_back(path);
    }
    return paths;
}

std::vector<fs::path> photos_below(const fs::path& folder) {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (entry.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

int env_int(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

double seconds_of(const auto& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor: each thread takes the next file and decodes it reduced, nothing else.
void bare_decode(const std::vector<fs::path>& paths, int threads) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> checksum{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < paths.size();) {
                try {
                    checksum += decode_gray_scaled(read_file(paths[i]), 160).pixels.size();
                } catch (const std::exception&) {
                }
            }
        });
    for (std::thread& t : pool) t.join();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const char* dir = std::getenv("TIMELAPSE_BENCH_DIR");
    const std::vector<fs::path> paths = dir ? photos_below(dir) : generated_photos();
    if (paths.empty()) {
        std::fprintf(stderr, "no photos found\n");
        return 1;
    }
    const int threads = env_int("TIMELAPSE_BENCH_THREADS", processor_count());
    const int rounds = env_int("TIMELAPSE_BENCH_ROUNDS", 5);
    std::uintmax_t bytes = 0;
    for (const fs::path& p : paths) bytes += fs::file_size(p);
    std::printf("%zu photos (%.1f MB average), %d thread(s), %d round(s)\n", paths.size(),
                static_cast<double>(bytes) / paths.size() / 1e6, threads, rounds);

    bare_decode(paths, threads);  // page cache and allocator warm for both sides
    std::vector<double> floor_rates;
    std::vector<double> measure_rates;
    const double count = static_cast<double>(paths.size());
    for (int r = 0; r < rounds; ++r) {
        floor_rates.push_back(count / seconds_of([&] { bare_decode(paths, threads); }));
        measure_rates.push_back(count / seconds_of([&] { measure_brightness(paths, threads); }));
    }
    const double floor_best = *std::max_element(floor_rates.begin(), floor_rates.end());
    const double measure_best = *std::max_element(measure_rates.begin(), measure_rates.end());
    std::printf("bare reduced decode   best %7.2f photos/s   median %7.2f photos/s\n", floor_best, median(floor_rates));
    std::printf("measure_brightness    best %7.2f photos/s   median %7.2f photos/s\n", measure_best,
                median(measure_rates));
    std::printf("ratio (floor / measure_brightness): best %.3f  median %.3f  (target <= 1.2)\n",
                floor_best / measure_best, median(floor_rates) / median(measure_rates));
    return 0;
}
