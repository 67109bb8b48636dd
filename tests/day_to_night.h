// SPDX-License-Identifier: GPL-3.0-or-later
// Generated day-to-night sequences as brightness means (a scene whose light changes smoothly, the exposure changed
// in steps or by auto exposure, a camera-like tone curve, a little flicker), and the figures that judge a
// deflicker's output on them. Shared by the tests and the benchmark table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <vector>

namespace day_to_night {

// Brightness = 255 / (1 + e^(-TONE_SLOPE x stops)): one third of a stop lifts a mid-grey by 14%, shadows by 26%.
constexpr double TONE_SLOPE = 0.8;

inline double tone(double stops) { return 255.0 / (1.0 + std::exp(-TONE_SLOPE * stops)); }
inline double stops_for(double level) { return -std::log(255.0 / level - 1.0) / TONE_SLOPE; }

struct Ramp {
    int frames = 240;
    double scene_change_ev = -4.0;  // the scene's light from the first frame to the last, accelerating
    double step_ev = 1.0 / 3;       // the exposure change at each step, signed
    int min_spacing = 30;           // frames between steps, drawn evenly from [min_spacing, max_spacing]
    int max_spacing = 30;           // 0: no steps
    bool auto_exposure = false;     // instead of steps the camera follows 90% of the scene's change, every frame
    double flicker_ev = 0.005;      // standard deviation of each frame's exposure error
    double start_level = 120;       // the first frame's brightness (0..255)
    unsigned seed = 1;
};

struct Frames {
    std::vector<double> scene;       // the scene's light in stops
    std::vector<double> exposure;    // the camera's exposure in stops
    std::vector<std::size_t> steps;  // frames whose exposure differs from the one before
    std::vector<double> means;       // the photos' brightness
    std::vector<double> reference;   // the photos had the exposure gone evenly from its first value to its last
};

inline Frames generate(const Ramp& ramp) {
    std::mt19937 rng(ramp.seed);
    std::normal_distribution<double> flicker(0.0, ramp.flicker_ev);
    std::normal_distribution<double> hunting(0.0, 0.05);
    std::uniform_int_distribution<int> spacing(ramp.min_spacing, std::max(ramp.min_spacing, ramp.max_spacing));
    const auto n = static_cast<std::size_t>(ramp.frames);
    Frames f;
    int next_step = ramp.max_spacing > 0 ? spacing(rng) : ramp.frames;
    double exposure = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        const double u = static_cast<double>(t) / static_cast<double>(n - 1);
        f.scene.push_back(stops_for(ramp.start_level) + ramp.scene_change_ev * (0.8 * u + 0.2 * u * u));
        if (ramp.auto_exposure) {
            exposure = -0.9 * (f.scene[t] - f.scene[0]) + hunting(rng);
        } else if (static_cast<int>(t) == next_step) {
            exposure += ramp.step_ev;
            next_step += spacing(rng);
        }
        if (t > 0 && exposure != f.exposure.back()) f.steps.push_back(t);
        f.exposure.push_back(exposure);
    }
    for (std::size_t t = 0; t < n; ++t) {
        const double error = flicker(rng);
        const double even = f.exposure.front() + (f.exposure.back() - f.exposure.front()) * static_cast<double>(t) /
                                                     static_cast<double>(n - 1);
        f.means.push_back(tone(f.scene[t] + f.exposure[t] + error));
        f.reference.push_back(tone(f.scene[t] + even + error));
    }
    return f;
}

inline std::vector<std::optional<double>> present(const std::vector<double>& values) {
    return {values.begin(), values.end()};
}

// Each frame's brightness after the deflicker scaled its samples by its gain.
inline std::vector<double> output(const Frames& f, const std::vector<double>& gains) {
    std::vector<double> out;
    for (std::size_t t = 0; t < f.means.size(); ++t) out.push_back(std::min(255.0, gains[t] * f.means[t]));
    return out;
}

// The quadratic through `out` around t (least squares over t +- half), evaluated at t.
inline double local_fit(const std::vector<double>& out, std::size_t t, std::size_t half) {
    const std::size_t from = t > half ? t - half : 0, to = std::min(out.size(), t + half + 1);
    double s[5] = {}, r[3] = {};
    for (std::size_t j = from; j < to; ++j) {
        const double x = static_cast<double>(j) - static_cast<double>(t);
        double power = 1.0;
        for (int k = 0; k < 5; ++k, power *= x) s[k] += power;
        r[0] += out[j], r[1] += x * out[j], r[2] += x * x * out[j];
    }
    // Cramer's rule for the constant term of the normal equations [s0 s1 s2; s1 s2 s3; s2 s3 s4].
    const auto det = [](double a, double b, double c, double d, double e, double f, double g, double h, double i) {
        return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    };
    return det(r[0], s[1], s[2], r[1], s[2], s[3], r[2], s[3], s[4]) /
           det(s[0], s[1], s[2], s[1], s[2], s[3], s[2], s[3], s[4]);
}

struct Figures {
    double jump = 0.0;        // mean brightness change from the frame before a step to the step's frame
    double jump_ratio = 0.0;  // the largest such change over the median change of the frames within 15 of it
    double swell = 0.0;       // peak to peak of the brightness about its local quadratic fit over 121 frames
    int against = 0;          // frames whose brightness moves against the scene's light
    double overall = 0.0;     // mean of the last ten frames less the mean of the first ten
};

inline bool is_step(const Frames& f, std::size_t t) {
    return std::find(f.steps.begin(), f.steps.end(), t) != f.steps.end();
}

inline double median_change_around(const Frames& f, const std::vector<double>& out, std::size_t step) {
    std::vector<double> changes;
    for (std::size_t t = step > 15 ? step - 15 : 1; t < std::min(out.size(), step + 16); ++t)
        if (!is_step(f, t)) changes.push_back(std::abs(out[t] - out[t - 1]));
    std::nth_element(changes.begin(), changes.begin() + changes.size() / 2, changes.end());
    return changes[changes.size() / 2];
}

inline Figures judge(const Frames& f, const std::vector<double>& out) {
    Figures figures;
    for (std::size_t t = 1; t < out.size(); ++t) {
        const double change = out[t] - out[t - 1];
        if (is_step(f, t)) {
            figures.jump += change / static_cast<double>(f.steps.size());
            figures.jump_ratio = std::max(figures.jump_ratio, std::abs(change) / median_change_around(f, out, t));
        }
        if (change * (f.scene[t] - f.scene[t - 1]) < 0) ++figures.against;
    }
    double low = 0.0, high = 0.0;
    for (std::size_t t = 0; t < out.size(); ++t) {
        const double deviation = out[t] - local_fit(out, t, 60);
        low = std::min(low, deviation), high = std::max(high, deviation);
    }
    figures.swell = high - low;
    const auto mean_of = [](auto first, auto last) {
        double sum = 0.0;
        for (auto it = first; it != last; ++it) sum += *it;
        return sum / static_cast<double>(last - first);
    };
    figures.overall = mean_of(out.end() - 10, out.end()) - mean_of(out.begin(), out.begin() + 10);
    return figures;
}

}  // namespace day_to_night
