// SPDX-License-Identifier: GPL-3.0-or-later
// analysis_throughput DCIM [N]: pairs per second of measure_motion and frames per second of measure_anchor_motion
// over the first N photos of a folder (default 40), against their floor: the bare DCT-scaled greyscale decode of
// the same files on the same threads (decode_gray_scaled at 480 and 960). Run bench/make_photos for a folder.
#include <chrono>
#include <cstdio>
#include <string>

#include "timelapse_app/images.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/pool.h"
#include "timelapse_app/stabilize.h"
#include "timelapse_app/stabilize_detail.h"

using namespace timelapse;
using namespace timelapse::detail;
namespace fs = std::filesystem;

namespace {

template <class Work>
double seconds(Work work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every decode the measurement makes, and nothing else: each pair decodes both of its frames.
double floor_seconds(const std::vector<fs::path>& photos, int width, bool pairs) {
    const std::size_t tasks = pairs ? photos.size() - 1 : photos.size();
    return seconds([&] {
        run_collecting<std::size_t>(
            processor_count(), tasks,
            [&](std::size_t i) {
                std::size_t size = decode_gray_scaled(read_file(photos[i]), width).pixels.size();
                if (pairs) size += decode_gray_scaled(read_file(photos[i + 1]), width).pixels.size();
                return size;
            },
            [](std::size_t, std::size_t) {}, [] { return false; });
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: analysis_throughput DCIM [N]\n");
        return 2;
    }
    const std::vector<fs::path> photos = select_frames(collect_images(argv[1]), 1, 0, 1, argc > 2 ? std::stoll(argv[2]) : 40);
    const Sources sources(photos.begin(), photos.end());
    const double pairs = static_cast<double>(photos.size() - 1);
    const double motion = seconds([&] { measure_motion(sources); });
    const double motion_floor = floor_seconds(photos, ANALYSIS_WIDTH, true);
    std::printf("measure_motion: %zu photos, %.2f pairs/s (floor %.2f pairs/s, ratio %.2f)\n", photos.size(),
                pairs / motion, pairs / motion_floor, motion / motion_floor);
    const std::vector<AnchorRegion> regions = {{0.1, 0.2, 0.15, 0.1}, {0.7, 0.1, 0.12, 0.08}, {0.4, 0.6, 0.2, 0.15}};
    const double anchor = seconds([&] { measure_anchor_motion(sources, regions); });
    const double anchor_floor = floor_seconds(photos, ANCHOR_ANALYSIS_WIDTH, false);
    std::printf("measure_anchor_motion (3 regions): %.2f frames/s (floor %.2f frames/s, ratio %.2f)\n",
                static_cast<double>(photos.size()) / anchor, static_cast<double>(photos.size()) / anchor_floor,
                anchor / anchor_floor);
    return 0;
}
