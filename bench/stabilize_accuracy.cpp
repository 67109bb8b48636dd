// SPDX-License-Identifier: GPL-3.0-or-later
// Accuracy of the stabilisation measurements on synthetic photos with known motion.
// (1) whole-frame shifts: sub-pixel translations, noise and JPEG, measured with measure_motion at 480 wide;
// (2) anchor poses: rotation, scale and shift about the centre, changed surroundings and one region with
//     reversed lighting, measured with measure_anchor_motion at 960 wide.
// Usage: stabilize_accuracy [pairs] [anchor frames]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "timelapse_app/jpeg.h"
#include "timelapse_app/stabilize.h"
#include "timelapse_app/stabilize_detail.h"

using namespace timelapse;
using namespace timelapse::detail;
namespace fs = std::filesystem;

namespace {

constexpr double PI = std::numbers::pi;

// A continuous photo-like scene: soft gradients, and discs and rectangles with edges about a pixel wide.
class Scene {
public:
    // Every value comes from one generator in a fixed order, so the same seed and size give the
    // same scene again. Adding or removing a draw changes everything drawn after it.
    Scene(unsigned seed, int width, int height) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < 5; ++i) {
            // Frequencies run from 0.0015 to 0.0115 cycles per pixel, so the waves are about 87 to
            // 667 pixels long and supply gradients rather than edges.
            const double f = 2 * PI * (0.0015 + 0.01 * unit(rng)), direction = 2 * PI * unit(rng);
            _waves.push_back({f * std::cos(direction), f * std::sin(direction), 2 * PI * unit(rng), 8 + 14 * unit(rng)});
        }
        const double scale = width / 1920.0;
        for (int i = 0; i < 260; ++i) {
            Shape s;
            s.disc = unit(rng) < 0.5;
            s.cx = width * unit(rng), s.cy = height * unit(rng);
            // Squaring the draw favours small shapes. At a width of 1920 the half-sizes run from 8
            // to 98 pixels; at 2400 they grow by 1.25.
            s.rx = scale * (8 + 90 * std::pow(unit(rng), 2)), s.ry = s.disc ? s.rx : scale * (8 + 90 * std::pow(unit(rng), 2));
            s.angle = PI * unit(rng);
            s.value = (unit(rng) < 0.5 ? -1 : 1) * (15 + 45 * unit(rng));
            _shapes.push_back(s);
        }
    }

    // Evaluates the brightness at any real-valued position, so a moved frame is sampled exactly
    // and no interpolation error gets into the known motion.
    double operator()(double x, double y) const {
        double v = 120;
        for (const Wave& w : _waves) v += w.amplitude * std::cos(w.kx * x + w.ky * y + w.phase);
        for (const Shape& s : _shapes) {
            // Skips shapes too far away to matter. The factor 1.5 exceeds the square root of 2, so
            // the corners of a square stay within reach at any angle, and the 4 extra pixels leave
            // room for the soft edge.
            const double dx = x - s.cx, dy = y - s.cy, reach = std::max(s.rx, s.ry) * 1.5 + 4;
            if (std::abs(dx) > reach || std::abs(dy) > reach) continue;
            const double u = std::cos(s.angle) * dx + std::sin(s.angle) * dy, w = -std::sin(s.angle) * dx + std::cos(s.angle) * dy;
            // Depth inside the outline in pixels, negative outside: radius minus distance for a
            // disc, the smaller of the two side margins for a rectangle.
            const double inside = s.disc ? s.rx - std::hypot(u, w) : std::min(s.rx - std::abs(u), s.ry - std::abs(w));
            // A logistic step makes the soft edge: half the shape's value on the outline, about
            // 82% one pixel inside and 18% one pixel outside.
            v += s.value / (1 + std::exp(-1.5 * inside));
        }
        return v;
    }

private:
    struct Wave {
        double kx, ky, phase, amplitude;
    };
    struct Shape {
        bool disc;
        double cx, cy, rx, ry, angle, value;
    };
    std::vector<Wave> _waves;
    std::vector<Shape> _shapes;
};

// Where a frame pixel's content comes from in the scene, and whether the scene shows there at all.
struct Look {
    // Used only where the scene shows; elsewhere write_frame samples the other scene at the
    // frame's own position.
    double x, y;
    bool scene;
    bool reversed;
};

// Renders one frame by asking lookup about each pixel centre, then saves it as a JPEG. The noise
// comes from the caller's generator, so it is part of the same random sequence as the caller's
// motion draws.
template <class Lookup>
fs::path write_frame(const fs::path& path, int width, int height, const Scene& scene, const Scene& other,
                     std::mt19937& rng, Lookup lookup) {
    std::normal_distribution<double> noise(0.0, 2.0);
    Image image(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            const Look look = lookup(x + 0.5, y + 0.5);
            double v = look.scene ? scene(look.x, look.y) : other(x + 0.5, y + 0.5);
            // Swaps light and dark: edges stay in place but their gradients point the other way.
            if (look.reversed) v = 255 - v;
            // One draw serves all three channels, so the noise changes brightness and not colour.
            const double n = noise(rng);
            for (int c = 0; c < 3; ++c)
                row[3 * x + c] = static_cast<std::uint8_t>(std::clamp(v + (c - 1) * 6 + n + 0.5, 0.0, 255.0));
        }
    }
    const Bytes jpeg = encode_jpeg(image, 90);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(jpeg.data(), 1, jpeg.size(), file) != jpeg.size()) std::exit(1);
    std::fclose(file);
    return path;
}

struct Stats {
    std::vector<double> errors;
    // Magnitudes are stored, so errors of opposite sign cannot cancel in the mean.
    void add(double e) { errors.push_back(std::abs(e)); }
    double mean() const {
        double s = 0;
        for (double e : errors) s += e;
        return errors.empty() ? 0 : s / static_cast<double>(errors.size());
    }
    // An empty list has no element to dereference, hence the separate 0.
    double max() const { return errors.empty() ? 0 : *std::max_element(errors.begin(), errors.end()); }
};

// The verdict depends on the worst error, not the mean, and is only printed: the exit status does
// not reflect it.
void report(const char* name, const Stats& s, double target, const char* unit) {
    std::printf("  %-12s mean %.5f  max %.5f %s  (target max %.4f) %s\n", name, s.mean(), s.max(), unit, target,
                s.max() <= target ? "ok" : "MISSED");
}

void whole_frame(const fs::path& dir, int pairs) {
    constexpr int WIDTH = 1920, HEIGHT = 1280;
    constexpr double TO_ANALYSIS = static_cast<double>(ANALYSIS_WIDTH) / WIDTH;
    // The scene is 200 pixels larger each way and frames are read from 100 pixels in, so offsets
    // of a few pixels never reach past the area where shapes are placed.
    const Scene scene(7, WIDTH + 200, HEIGHT + 200);
    std::mt19937 rng(11);
    // Up to 3 analysis pixels either way, so two neighbouring frames can differ by up to 6.
    std::uniform_real_distribution<double> offset(-3.0 / TO_ANALYSIS, 3.0 / TO_ANALYSIS);
    Sources sources;
    std::vector<std::pair<double, double>> offsets;
    // One frame more than the pairs, because each frame is compared with the one before it.
    for (int i = 0; i <= pairs; ++i) {
        const double ox = offset(rng), oy = offset(rng);
        offsets.emplace_back(ox, oy);
        // Content moved by (ox, oy): the frame shows the scene at p - o.
        sources.emplace_back(write_frame(dir / ("shift" + std::to_string(i) + ".jpg"), WIDTH, HEIGHT, scene, scene, rng,
                                         [&](double x, double y) { return Look{x - ox + 100, y - oy + 100, true, false}; }));
    }
    const auto analysis = measure_motion(sources);
    Stats stats;
    for (int i = 1; i <= pairs; ++i) {
        if (!analysis || !analysis->shifts.contains(i)) {
            std::printf("  pair %d: no measurement\n", i);
            continue;
        }
        const auto [dx, dy] = analysis->shifts.at(i);
        // The measured shift is a fraction of the frame, the truth a difference of offsets in
        // photo pixels; both become analysis pixels. At 480 wide the factor is 0.25: offsets of 8
        // then -4 make -3 pixels, matched by a dx of -3/480.
        stats.add(dx * ANALYSIS_WIDTH - (offsets[i].first - offsets[i - 1].first) * TO_ANALYSIS);
        stats.add(dy * (HEIGHT * TO_ANALYSIS) - (offsets[i].second - offsets[i - 1].second) * TO_ANALYSIS);
    }
    std::printf("Whole-frame shifts, %d pairs of %dx%d photos, analysis pixels (480 wide):\n", pairs, WIDTH, HEIGHT);
    report("shift", stats, 0.15, "px");
}

// Regions are fractions of the frame, and the margin widens them on all four sides by the same
// fraction.
bool near_any(const std::vector<AnchorRegion>& regions, double x, double y, double margin) {
    for (const AnchorRegion& r : regions)
        if (x >= r.x - margin && x < r.x + r.w + margin && y >= r.y - margin && y < r.y + r.h + margin) return true;
    return false;
}

// Frame 0 is the unmoved reference showing the whole scene; later frames keep it only around the
// regions. At least two regions are needed, since the second is the reversed one.
void anchors(const fs::path& dir, int frames, const char* label, const std::vector<AnchorRegion>& regions) {
    constexpr int WIDTH = 2400, HEIGHT = 1600;
    constexpr double TO_ANALYSIS = static_cast<double>(ANCHOR_ANALYSIS_WIDTH) / WIDTH;
    const Scene scene(21, WIDTH, HEIGHT);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> angle(-1.5 * PI / 180, 1.5 * PI / 180), scale(0.99, 1.01), shift(-12, 12);
    Sources sources;
    std::vector<Pose> truth;
    const double cx = WIDTH / 2.0, cy = HEIGHT / 2.0;
    for (int i = 0; i <= frames; ++i) {
        // The braces fix the order of the four draws. The true dx and dy are in photo pixels,
        // unlike the measured ones, which are fractions of the frame.
        const Pose t = i == 0 ? Pose{} : Pose{shift(rng), shift(rng), angle(rng), scale(rng)};
        truth.push_back(t);
        // A new seed for each frame, so the surroundings never agree between frames and only the
        // regions carry the true pose.
        const Scene changed(100 + i, WIDTH, HEIGHT);
        const auto lookup = [&](double x, double y) {
            // Reference point p carried to frame point q = s R (p - c) + c + t.
            const double qx = x - cx - t.dx, qy = y - cy - t.dy, c = std::cos(t.angle), s = std::sin(t.angle);
            // Inverts that mapping: remove the shift, rotate back, divide by the scale. Without
            // rotation, a dx of 12 and a scale of 1.01 take the pixel 113 right of the centre back
            // to 101 / 1.01 = 100 right of it.
            const double px = (c * qx + s * qy) / t.scale + cx, py = (-s * qx + c * qy) / t.scale + cy;
            // Tested in reference coordinates, so the kept patches move and turn with the pose.
            // The margin of 0.02 adds 48 pixels at the sides and 32 above and below.
            const bool keep = i == 0 || near_any(regions, px / WIDTH, py / HEIGHT, 0.02);
            const bool reversed = i > 0 && near_any({regions[1]}, px / WIDTH, py / HEIGHT, 0.0);
            return Look{px, py, keep, reversed};
        };
        sources.emplace_back(write_frame(dir / ("anchor" + std::to_string(i) + ".jpg"), WIDTH, HEIGHT, scene, changed,
                                         rng, lookup));
    }
    const auto analysis = measure_anchor_motion(sources, regions);
    Stats angles, scales, translations;
    double lowest = 1.0;
    for (int i = 1; i <= frames; ++i) {
        // A frame without a pose is reported here and left out of the statistics and the lowest
        // confidence.
        if (!analysis || !analysis->poses.contains(i)) {
            std::printf("  frame %d: no pose\n", i);
            continue;
        }
        const Pose& p = analysis->poses.at(i);
        // Compared with the frame's own truth rather than a difference between neighbours, because
        // the reference has no motion.
        angles.add(p.angle - truth[i].angle);
        scales.add(p.scale - truth[i].scale);
        translations.add(p.dx * ANCHOR_ANALYSIS_WIDTH - truth[i].dx * TO_ANALYSIS);
        translations.add(p.dy * (HEIGHT * TO_ANALYSIS) - truth[i].dy * TO_ANALYSIS);
        lowest = std::min(lowest, analysis->confidence.at(i));
    }
    std::printf("Anchor poses, %d frames of %dx%d photos against one reference, 3 regions %s (one reversed):\n",
                frames, WIDTH, HEIGHT, label);
    // At 480 analysis pixels from the centre, half the width, 0.0005 rad moves a point by 0.24
    // pixels, and the same scale error does as much.
    report("angle", angles, 0.0005, "rad");
    report("scale", scales, 0.0005, "");
    report("translation", translations, 0.1, "px (960 wide)");
    std::printf("  lowest confidence %.3f\n", lowest);
}

}  // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 24;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 12;
    // The process number keeps runs at the same time from overwriting each other's frames.
    const fs::path dir = fs::temp_directory_path() / ("framewright-accuracy-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    whole_frame(dir, pairs);
    // Search boxes clipped by the frame edge are centred away from their region; the pose fit uses the box centre.
    anchors(dir, frames, "clear of the edges", {{0.18, 0.18, 0.14, 0.16}, {0.66, 0.2, 0.14, 0.16}, {0.42, 0.64, 0.16, 0.16}});
    // The seeds inside anchors are fixed, so both calls use the same scene and true poses and
    // differ only in their regions. This call overwrites the first one's files, which have been
    // measured by then.
    anchors(dir, frames, "near the edges", {{0.08, 0.1, 0.16, 0.2}, {0.74, 0.14, 0.16, 0.18}, {0.42, 0.72, 0.2, 0.16}});
    fs::remove_all(dir);
    return 0;
}
