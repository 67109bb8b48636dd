// SPDX-License-Identifier: GPL-3.0-or-later
// make_photos DIR N [WIDTH HEIGHT] [--smooth]: a camera card's worth of interval photos for the whole-run
// benchmarks.
//
// Real 24 MP camera JPEGs weigh 8-12 MB because of sensor noise and fine texture, and that weight is what the
// decoder pays for; flat synthetic frames would make every decode look cheap. One large textured scene is built
// once; each photo is a crop of it shifted by camera shake at a drifting light level, plus fresh sensor noise.
// --smooth makes the other common kind: sky, fog or a clean scene at a low ISO, about 5-6 MB per 24 MP photo,
// where the decoder is cheap and every other step shows.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "timelapse_app/jpeg.h"

namespace {

namespace fs = std::filesystem;
using timelapse::Image;

constexpr int SHAKE_MARGIN = 6;   // pixels of camera shake either way
constexpr int PER_FOLDER = 999;   // DSCF0001..0999 in 100MEDIA, then 101MEDIA

struct Style {
    int quality;          // JPEG quality the camera writes
    int grain;            // static fine texture, moves with the shake
    double noise;         // per-frame sensor noise, standard deviation
    float fine_detail;    // amplitude of the two finest texture octaves
};
constexpr Style NOISY{.quality = 95, .grain = 10, .noise = 3.0, .fine_detail = 1.0f};
constexpr Style SMOOTH{.quality = 92, .grain = 4, .noise = 2.2, .fine_detail = 0.6f};

// splitmix64: cheap, and seeded per photo so each file is the same whichever others already exist.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
};

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Bilinear value noise on a square lattice: blotches of size `cell`.
struct Lattice {
    int cell;
    float amplitude;
    int columns;
    std::vector<float> values;

    Lattice(int width, int height, int cell_, float amplitude_, Rng& rng)
        : cell(cell_), amplitude(amplitude_), columns(width / cell_ + 2) {
        values.resize(static_cast<std::size_t>(columns) * (height / cell_ + 2));
        for (float& v : values) v = static_cast<float>(rng.uniform() * 2.0 - 1.0);
    }

    void add_row(int y, std::vector<float>& row) const {
        const float fy = static_cast<float>(y % cell) / cell;
        const float* top = values.data() + static_cast<std::size_t>(y / cell) * columns;
        const float* bottom = top + columns;
        for (std::size_t x = 0; x < row.size(); ++x) {
            const std::size_t cx = x / cell;
            const float fx = static_cast<float>(x % cell) / cell;
            const float upper = top[cx] + (top[cx + 1] - top[cx]) * fx;
            const float lower = bottom[cx] + (bottom[cx + 1] - bottom[cx]) * fx;
            row[x] += amplitude * (upper + (lower - upper) * fy);
        }
    }
};

struct Building {
    int left, right, top;
    float rgb[3];
};

// Sky over ground, with a skyline across the horizon: edges and corners for stabilisation to lock on to.
struct Layout {
    int horizon;
    std::vector<Building> buildings;

    Layout(int width, int height, Rng& rng) : horizon(height * 11 / 20) {
        for (int i = 0; i < 14; ++i) {
            const int left = static_cast<int>(rng.uniform() * width * 0.95);
            const int span = width / 30 + static_cast<int>(rng.uniform() * width / 12);
            const int rise = height / 12 + static_cast<int>(rng.uniform() * height / 4);
            const float shade = static_cast<float>(60 + rng.uniform() * 120);
            buildings.push_back({left, left + span, horizon - rise, {shade, shade * 0.95f, shade * 0.9f}});
        }
    }

    void base(int x, int y, int height, float out[3]) const {
        for (const Building& b : buildings) {
            if (x >= b.left && x < b.right && y >= b.top && y < horizon + height / 40) {
                std::copy(b.rgb, b.rgb + 3, out);
                return;
            }
        }
        const float t = static_cast<float>(y) / height;
        if (y < horizon) {
            out[0] = 110 + 90 * t, out[1] = 150 + 70 * t, out[2] = 225 - 10 * t;
        } else {
            out[0] = 95 - 40 * t, out[1] = 120 - 50 * t, out[2] = 60 - 30 * t;
        }
    }
};

Image build_scene(int width, int height, const Style& style) {
    Rng rng{2024};
    const Layout layout(width, height, rng);
    const std::vector<Lattice> octaves{{width, height, 256, 0.25f, rng},
                                       {width, height, 48, 0.15f, rng},
                                       {width, height, 9, 0.10f * style.fine_detail, rng},
                                       {width, height, 3, 0.08f * style.fine_detail, rng}};
    const int grain_span = 2 * style.grain + 1;
    Image scene(width, height);
    std::vector<float> detail(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        std::fill(detail.begin(), detail.end(), 1.0f);
        for (const Lattice& octave : octaves) octave.add_row(y, detail);
        std::uint8_t* out = scene.row(y);
        for (int x = 0; x < width; ++x) {
            float rgb[3];
            layout.base(x, y, height, rgb);
            const int grain = static_cast<int>(rng.next() % grain_span) - style.grain;
            for (int c = 0; c < 3; ++c) *out++ = clamp_byte(static_cast<int>(rgb[c] * detail[x]) + grain);
        }
    }
    return scene;
}

// Where the camera pointed and how bright the light was for photo `index`.
struct Shot {
    int dx, dy;
    double gain;
};

Shot shot_for(int index) {
    Rng rng{0x5EED0000ull + static_cast<std::uint64_t>(index)};
    const auto wobble = [&](double phase) {
        const double offset = 3.0 * std::sin(index * 0.37 + phase) + 2.0 * (rng.uniform() * 2.0 - 1.0);
        const double limited = std::clamp(offset, -1.0 * SHAKE_MARGIN, 1.0 * SHAKE_MARGIN);
        return SHAKE_MARGIN + static_cast<int>(std::lround(limited));
    };
    const double drift = 0.12 * std::sin(2.0 * std::numbers::pi * index / 90.0);
    const double flicker = 0.03 * (rng.uniform() * 2.0 - 1.0);
    return {wobble(0.0), wobble(1.3), 1.0 + drift + flicker};
}

// Noise from the popcount of random bytes: binomial, close enough to Gaussian and far cheaper.
std::array<int, 256> noise_table(double sigma) {
    std::array<int, 256> table{};
    for (int b = 0; b < 256; ++b) {
        const int ones = std::popcount(static_cast<unsigned>(b));
        table[b] = static_cast<int>(std::lround((ones - 4) * sigma / std::numbers::sqrt2));
    }
    return table;
}

// Into a reused photo: zeroing and faulting in 72 MB per photo would cost more than the drawing.
void render(const Image& scene, const std::array<int, 256>& noise, int index, Image& photo) {
    const Shot shot = shot_for(index);
    int gain[256];
    for (int v = 0; v < 256; ++v) gain[v] = static_cast<int>(std::lround(v * shot.gain));
    Rng rng{0xA0A0000000ull + static_cast<std::uint64_t>(index)};
    const std::size_t samples = static_cast<std::size_t>(photo.width) * 3;
    for (int y = 0; y < photo.height; ++y) {
        const std::uint8_t* in = scene.row(y + shot.dy) + 3 * shot.dx;
        std::uint8_t* out = photo.row(y);
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < samples; ++i, bits >>= 8) {
            if (i % 8 == 0) bits = rng.next();
            out[i] = clamp_byte(gain[in[i]] + noise[bits & 0xFF]);
        }
    }
}

fs::path photo_path(const fs::path& dcim, int index) {
    char folder[16];
    char name[32];
    std::snprintf(folder, sizeof folder, "%dMEDIA", 100 + index / PER_FOLDER);
    std::snprintf(name, sizeof name, "DSCF%04d.JPG", index + 1);
    return dcim / folder / name;
}

// Through a temporary name, so that an interrupted run never leaves a truncated photo for the next to skip.
void write_photo(const fs::path& path, const timelapse::Bytes& jpeg) {
    fs::create_directories(path.parent_path());
    fs::path part = path;
    part += ".part";
    std::ofstream out(part, std::ios::binary);
    out.write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + part.string());
    fs::rename(part, path);
}

bool parse_positive(const char* text, int& value) {
    const char* end = text + std::char_traits<char>::length(text);
    const auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && value > 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Built on the first photo that is missing, so that a rerun over a complete folder costs nothing.
struct Studio {
    Image scene;
    Image photo;
    std::array<int, 256> noise;
};

int make_photos(const fs::path& dcim, int count, int width, int height, const Style& style) {
    const int margin = 2 * SHAKE_MARGIN;
    std::optional<Studio> studio;
    int written = 0;
    for (int i = 0; i < count; ++i) {
        const fs::path path = photo_path(dcim, i);
        if (fs::exists(path)) continue;
        if (!studio)
            studio.emplace(build_scene(width + margin, height + margin, style), Image(width, height),
                           noise_table(style.noise));
        render(studio->scene, studio->noise, i, studio->photo);
        write_photo(path, timelapse::encode_jpeg(studio->photo, style.quality));
        ++written;
    }
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smooth = argc > 1 && std::string(argv[argc - 1]) == "--smooth";
    if (smooth) --argc;
    int count = 0;
    int width = 6000;
    int height = 4000;
    const bool sized = argc == 5 && parse_positive(argv[3], width) && parse_positive(argv[4], height);
    if ((argc != 3 && !sized) || !parse_positive(argv[2], count)) {
        std::cerr << "usage: make_photos DIR N [WIDTH HEIGHT] [--smooth]\n";
        return 2;
    }
    const fs::path dcim = fs::path(argv[1]) / "DCIM";
    const auto start = std::chrono::steady_clock::now();
    try {
        const int written = make_photos(dcim, count, width, height, smooth ? SMOOTH : NOISY);
        std::cout << "wrote " << written << " of " << count << " photos in " << dcim.string() << " ("
                  << seconds_since(start) << " s)\n";
    } catch (const std::exception& e) {
        std::cerr << "make_photos: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
