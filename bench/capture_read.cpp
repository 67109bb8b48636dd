// SPDX-License-Identifier: GPL-3.0-or-later
// capture_read [DIR [N [WIDTH HEIGHT]]]: the time to read N photos' capture times (default 10,000) against decoding
// the same photos, the time to list them as sequences from those heads, and one photo's reading against decoding a
// 24-megapixel camera photo.
//
// The photos (default 960 x 640, kept in DIR, default $TMPDIR/framewright_capture_bench, for the next run) carry a
// camera's EXIF block: the times, the exposure, a thumbnail and maker notes, about 30 KB. Reading touches only the
// head of a file, so its cost does not depend on the picture's size; decoding does, hence the 24 MP comparison.
// Files are read from the system's file cache, on one thread per processor; each figure is the least of three rounds
// but the decode of all N photos, long enough to be steady in one.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/fixtures.h"
#include "timelapse_app/capture.h"
#include "timelapse_app/card.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/pool.h"

namespace fs = std::filesystem;
using namespace timelapse;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int ROUNDS = 3;

fixtures::CameraExif exif_of(int index) {
    const std::time_t taken = 1'780'000'000 + 5 * index;
    std::tm tm{};
    ::gmtime_r(&taken, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm);
    return {.taken = text, .subsec = "50", .offset = "+02:00", .orientation = 1, .exposure_time = 1.0 / 250,
            .f_number = 8, .iso = 100, .make = "Canon", .model = "Canon EOS R6", .serial = "032021001234",
            .camera_sized = true};
}

// The picture is encoded once; each file gets an EXIF block of its own.
std::vector<fs::path> make_photos(const fs::path& dir, int count, int width, int height) {
    std::vector<fs::path> photos;
    Bytes picture;
    for (int i = 0; i < count; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "%dCANON/IMG_%04d.JPG", 100 + i / 9999, i % 9999 + 1);
        photos.push_back(dir / "DCIM" / name);
        if (fs::exists(photos.back())) continue;
        if (picture.empty()) picture = encode_jpeg(fixtures::textured(width, height, 5), 92);
        Bytes jpeg = fixtures::exif_segment(exif_of(i));
        jpeg.insert(jpeg.begin(), picture.begin(), picture.begin() + 2);
        jpeg.insert(jpeg.end(), picture.begin() + 2, picture.end());
        fixtures::write_bytes(photos.back(), jpeg);
    }
    return photos;
}

double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Wall time, and the CPU time of all the process's threads: on a machine shared with other work the second holds
// still while the first wanders.
struct Timing {
    double wall = 1e300, cpu = 1e300;
};

Timing least_time(const std::function<void()>& run, int rounds = ROUNDS) {
    Timing best;
    for (int round = 0; round < rounds; ++round) {
        const auto start = Clock::now();
        const double cpu_start = cpu_seconds();
        run();
        best.cpu = std::min(best.cpu, cpu_seconds() - cpu_start);
        best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

void decode_all(const std::vector<fs::path>& photos) {
    run_collecting<int>(
        processor_count(), photos.size(), [&](std::size_t i) { return decode_rgb(read_file(photos[i])).width; },
        [](std::size_t, int) {}, [] { return false; });
}

bool parse(const char* text, int& value) {
    const char* end = text + std::char_traits<char>::length(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "framewright_capture_bench";
    int count = 10'000, width = 960, height = 640;
    if ((argc > 2 && !parse(argv[2], count)) || argc == 4 || (argc > 4 && (!parse(argv[3], width) || !parse(argv[4], height)))) {
        std::fprintf(stderr, "usage: capture_read [DIR [N [WIDTH HEIGHT]]]\n");
        return 2;
    }
    const std::vector<fs::path> photos = make_photos(dir, count, width, height);
    const std::size_t exif_bytes = fixtures::exif_segment(exif_of(0)).size();
    decode_all(photos);  // into the file cache

    std::size_t from_exif = 0;
    const Timing read = least_time([&] {
        const auto infos = read_photo_infos(photos);
        from_exif = static_cast<std::size_t>(std::count_if(infos->begin(), infos->end(), [](const PhotoInfo& info) {
            return info.time && info.time->source == TimeSource::exif;
        }));
    });
    const Timing decode = least_time([&] { decode_all(photos); }, 1);
    std::printf("%d photos of %d x %d, EXIF block %zu bytes, %d threads; %zu times from EXIF\n", count, width, height,
                exif_bytes, processor_count(), from_exif);
    std::printf("reading capture times: %.3f s, CPU %.3f s (%.1f us a photo)\n", read.wall, read.cpu,
                1e6 * read.cpu / count);
    std::printf("decoding the same photos: %.3f s, CPU %.3f s; reading / decoding = %.4f, CPU %.4f\n", decode.wall,
                decode.cpu, read.wall / decode.wall, read.cpu / decode.cpu);

    // What --list-sequences does after the heads are read: the sequence model, the shape rule and the lines.
    std::size_t lines = 0;
    const auto infos = read_photo_infos(photos);
    const Timing listing = least_time([&] {
        const Card card = card_of(photos, *infos, {.dcim_dir = dir / "DCIM"});
        lines = listing_lines(list_card(card, 24), 24).size();
    });
    std::printf("listing them from their heads (%zu line(s)): %.3f s, CPU %.3f s; with the reading, CPU %.3f s\n", lines,
                listing.wall, listing.cpu, listing.cpu + read.cpu);

    const fs::path camera = dir / "camera_6000x4000.jpg";
    if (!fs::exists(camera)) fixtures::write_jpeg(camera, fixtures::textured(6000, 4000, 9), exif_of(0), 95);
    const Bytes camera_jpeg = read_file(camera);
    const Timing camera_decode = least_time([&] { decode_rgb(camera_jpeg); });
    std::printf("one 24 MP photo: decoding CPU %.1f ms; %d capture times cost the CPU of decoding %.2f of them\n",
                1e3 * camera_decode.cpu, count, read.cpu / camera_decode.cpu);
    return from_exif == photos.size() ? 0 : 1;
}
