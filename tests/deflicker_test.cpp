// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/deflicker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <limits>

#include <thread>

#include "fixtures.h"
#include "timelapse_app/resample.h"

using namespace timelapse;

namespace {

using Means = std::vector<std::optional<double>>;

// Quality 100 keeps the coding loss small enough for the tests below to expect the exact mean of
// the listed values.
std::filesystem::path write_blocks(const std::filesystem::path& path, const std::vector<std::uint8_t>& blocks) {
    return fixtures::write_jpeg(path, fixtures::blocks(blocks), 100);
}

// Expands runs of value and count in order: {{13, 2}, {12, 3}} gives 13, 13, 12, 12, 12.
std::vector<std::uint8_t> repeat(std::initializer_list<std::pair<std::uint8_t, int>> runs) {
    std::vector<std::uint8_t> out;
    for (const auto& [value, count] : runs) out.insert(out.end(), static_cast<std::size_t>(count), value);
    return out;
}

std::string numbered(const std::string& prefix, std::size_t i) {
    std::string name = prefix;
    name += std::to_string(i);
    return name + ".jpg";
}

// 16 x 16 x 3 is 768 samples, three full ramps, and sample i below 256 holds the value i, which
// the tests of apply_gain rely on.
Frame ramp_frame() {  // every sample value 0..255 three times
    Image image(16, 16);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i % 256);
    return freeze(std::move(image));
}

}  // namespace

// The expected values are float literals widened to double and compared exactly. 12.4f widened is
// not the double 12.4, so a mean divided in double precision would fail here.
TEST(MeanLuma, IsTheSinglePrecisionMeanOfTheDecodedLuma) {
    fixtures::TempDir dir;
    struct Case {
        std::vector<std::uint8_t> blocks;
        float expected;
    };
    // The means follow from the runs: 2 x 13 + 3 x 12 = 62 over 5 blocks is 12.4, and 99 x 32 + 31
    // = 3199 over 100 is 31.99.
    const std::vector<Case> cases = {
        {repeat({{13, 2}, {12, 3}}), 12.4f},  {repeat({{25, 1}}), 25.0f},
        {repeat({{32, 99}, {31, 1}}), 31.99f}, {repeat({{201, 7}, {200, 3}}), 200.7f},
        {repeat({{255, 1}}), 255.0f},          {repeat({{0, 4}}), 0.0f},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto value = mean_luma(write_blocks(dir / numbered("p", i), cases[i].blocks));
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, static_cast<double>(cases[i].expected)) << i;
    }
}

TEST(MeanLuma, LargePhotosAreDecodedReducedAndFittedInto160) {
    fixtures::TempDir dir;
    // 320 x 165 is decoded at full size (165 < 2 x 160); the fit makes it 160 x 82.5, rounded to even: 82.
    struct Case {
        int width, height;
        int fit_width, fit_height;
    };
    // A size just under the reduction limit in both orientations, then a large photo whose fit
    // needs no rounding: 2000 x 1125 divided by 12.5 is 160 x 90.
    for (const Case& c : {Case{320, 165, 160, 82}, Case{165, 320, 82, 160}, Case{2000, 1125, 160, 90}}) {
        const Image image = fixtures::textured(c.width, c.height, 3);
        const auto path = fixtures::write_jpeg(dir / "t.jpg", image, 90);
        const GrayImage decoded = decode_gray_scaled(read_file(path), 160);
        const GrayImage fitted = resize_gray(decoded, c.fit_width, c.fit_height, GrayFilter::bicubic);
        double sum = 0;
        for (const std::uint8_t v : fitted.pixels) sum += v;
        // The sum is a whole number of at most 160 x 90 x 255 = 3672000, below 2^24, so the cast
        // to float is exact and only the division rounds. That is why the comparison below can
        // demand equality.
        const float expected = static_cast<float>(sum) / static_cast<float>(fitted.pixels.size());

        const auto value = mean_luma(path);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(*value, static_cast<double>(expected)) << c.width << "x" << c.height;
        // The expected value above is built from the library's own decoder and resizer. This
        // looser check against the source image catches an error in those two, which the exact
        // comparison would share.
        EXPECT_NEAR(*value, fixtures::mean_sample(image), 3.0);
    }
}

// Every failure has to come back as an absent value, neither an exception nor a number: no file,
// no bytes, bytes that are no JPEG, half a JPEG, and a directory with a photo's name.
TEST(MeanLuma, UnreadableFilesAreAbsent) {
    fixtures::TempDir dir;
    const timelapse::Bytes jpeg = fixtures::jpeg_bytes(fixtures::textured(64, 48), 90);
    fixtures::write_bytes(dir / "empty.jpg", {});
    fixtures::write_bytes(dir / "text.jpg", {'h', 'e', 'l', 'l', 'o'});
    // The first half still has a valid start, so a decoder may well produce part of a picture. A
    // mean over that part would mislead the smoothing, so it must count as unreadable.
    fixtures::write_bytes(dir / "truncated.jpg", timelapse::Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
    std::filesystem::create_directories(dir / "folder.jpg");
    for (const char* name : {"missing.jpg", "empty.jpg", "text.jpg", "truncated.jpg", "folder.jpg"})
        EXPECT_FALSE(mean_luma(dir / name).has_value()) << name;
}

TEST(MeanLuma, ConcurrentCallsAgree) {
    fixtures::TempDir dir;
    const auto path = fixtures::write_jpeg(dir / "a.jpg", fixtures::textured(900, 600, 7), 90);
    const auto expected = mean_luma(path);
    ASSERT_TRUE(expected.has_value());
    std::vector<std::optional<double>> results(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of a vector that never grows, so no lock is needed.
    // The index is captured by value because the loop moves on while the threads run, and the
    // results are read only after all are joined.
    for (std::size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = mean_luma(path); });
    for (std::thread& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(DeriveGains, WorkedExamples) {
    struct Case {
        Means means;
        int window;
        std::vector<double> expected;
    };
    const double a = 80, b = 110, c = 95;
    // The ends are padded with copies of the first and last value. For 100, 120, 100 the first
    // average is (100 + 100 + 120) / 3, giving a gain of 320 / 300. In the second case the raw
    // ratios are 4 and 0.4, cut to 1.6 and 0.6. With window 15, seven values lie on each side, so
    // a counts 1 + 7 times, b once and c 1 + 5 times. Absent values are stepped over and keep 1.0.
    // A mean of 0.001 or less is unusable, and fewer than three usable means leave every gain at
    // 1.0.
    const std::vector<Case> cases = {
        {{100, 120, 100}, 3, {320.0 / 300, 320.0 / 360, 320.0 / 300}},
        {{10, 100, 10}, 3, {1.6, 0.6, 1.6}},
        {{100, std::nullopt, 120, 100}, 3, {320.0 / 300, 1.0, 320.0 / 360, 320.0 / 300}},
        {{a, b, c}, 15, {(8 * a + b + 6 * c) / 15 / a, (7 * a + b + 7 * c) / 15 / b, (6 * a + b + 8 * c) / 15 / c}},
        {{100, 120}, 3, {1.0, 1.0}},
        {{100, 0.0005, 120}, 3, {1.0, 1.0, 1.0}},
        {{100, 0.001, 120, std::nullopt}, 3, {1.0, 1.0, 1.0, 1.0}},
        {{}, 15, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::vector<double> gains = derive_deflicker_gains(cases[i].means, cases[i].window);
        ASSERT_EQ(gains.size(), cases[i].expected.size()) << i;
        for (std::size_t k = 0; k < gains.size(); ++k) EXPECT_DOUBLE_EQ(gains[k], cases[i].expected[k]) << i << "/" << k;
    }
}

// Fifteen copies of such a value, summed and divided by 15, need not give back the same double, so
// the exact 1.0 demands more than plain averaging promises.
TEST(DeriveGains, ConstantMeansGiveExactlyOne) {
    for (const double v : {0.3, 57.123456789, 254.9})
        for (const double gain : derive_deflicker_gains(Means(40, v), 15)) EXPECT_EQ(gain, 1.0) << v;
}

// Windows below 3 become 3 and even ones grow by one: 30 acts as 31. The two inequalities show
// that 29 and 5 are left as they are.
TEST(DeriveGains, WindowIsOddAndAtLeastThree) {
    Means means;
    for (int i = 0; i < 60; ++i) means.push_back(100 + 30 * ((i * 7919) % 13) / 13.0);
    const std::vector<double> three = derive_deflicker_gains(means, 3);
    for (const int window : {0, 1, 2, -4}) EXPECT_EQ(derive_deflicker_gains(means, window), three) << window;
    EXPECT_EQ(derive_deflicker_gains(means, 30), derive_deflicker_gains(means, 31));
    EXPECT_NE(derive_deflicker_gains(means, 29), derive_deflicker_gains(means, 31));
    EXPECT_NE(derive_deflicker_gains(means, 5), three);
}

// The copies beyond the ends are counted, not visited: any window costs one pass per value.
TEST(DeriveGains, WindowFarLongerThanTheSequence) {
    Means means;
    for (int i = 0; i < 20; ++i) means.push_back(90 + (i * 37) % 23);
    for (const int window : {41, 1001, std::numeric_limits<int>::max()}) {
        // The half width is at least 20 while two frames are at most 19 apart, so each window
        // covers all 20 values and the rest is padding.
        const long long half = window / 2;
        const std::vector<double> gains = derive_deflicker_gains(means, window);
        for (long long p = 0; p < 20; ++p) {
            double sum = 0;
            for (const auto& m : means) sum += *m;
            // At p = 0 with window 41 there are 20 copies of the first value and 20 - 19 = 1 of
            // the last; with the 20 real values that makes 41.
            sum += static_cast<double>(half - p) * *means.front() + static_cast<double>(half - (19 - p)) * *means.back();
            const double expected = std::clamp(sum / static_cast<double>(2 * half + 1) / *means[p], 0.6, 1.6);
            EXPECT_NEAR(gains[p], expected, 1e-9) << window << "/" << p;
        }
    }
}

// The arguments after the window are the passes, then the lowest and highest gain. The raw ratios
// 4 and 0.4 of this input lie outside both limits.
TEST(DeriveGains, LimitsAreApplied) {
    const std::vector<double> gains = derive_deflicker_gains({10, 100, 10}, 3, 1, 0.9, 1.1);
    EXPECT_EQ(gains, (std::vector<double>{1.1, 0.9, 1.1}));
}

// Dusk over a fixed camera: the light falls steadily while the automatic exposure jumps by 10-20 % up or down in
// a random half of the frames (a fixed seed, and a generator whose output the standard fixes).
Means dusk_with_exposure_jumps() {
    std::mt19937 random(2024);
    // The standard library's distributions may differ between implementations, so the top 24 bits
    // are scaled by 2^-24 by hand, giving values from 0 up to but not including 1.
    const auto uniform = [&random] { return static_cast<double>(random() >> 8) * 0x1p-24; };
    Means means;
    constexpr int FRAMES = 600;
    for (int i = 0; i < FRAMES; ++i) {
        // The light falls by the same ratio at each frame, from 200 at the first to 50 at the
        // last.
        const double light = 200.0 * std::pow(0.25, i / (FRAMES - 1.0));
        // An undisturbed frame takes one draw and a jumping one three, so a changed condition here
        // shifts the random numbers of all later frames too.
        const double jump = uniform() < 0.5 ? (uniform() < 0.5 ? -1 : 1) * (0.10 + 0.10 * uniform()) : 0.0;
        means.push_back(light * (1.0 + jump));
    }
    return means;
}

// The brightness of every frame after its gain.
std::vector<double> corrected(const Means& means, const std::vector<double>& gains) {
    // Each mean is dereferenced unchecked, so this suits only sequences without gaps, such as the
    // dusk above.
    std::vector<double> out;
    for (std::size_t i = 0; i < means.size(); ++i) out.push_back(*means[i] * gains[i]);
    return out;
}

// Standard deviation of the frame-to-frame changes: what shows as flicker.
double flicker(const std::vector<double>& brightness) {
    // The mean change is subtracted, so a steady fall counts as no flicker: 100, 98, 96 gives 0,
    // while 100, 110, 100 gives 10. Fewer than two values also give 0.
    std::vector<double> steps;
    for (std::size_t i = 1; i < brightness.size(); ++i) steps.push_back(brightness[i] - brightness[i - 1]);
    double mean = 0;
    for (const double s : steps) mean += s / static_cast<double>(steps.size());
    double variance = 0;
    for (const double s : steps) variance += (s - mean) * (s - mean) / static_cast<double>(steps.size());
    return std::sqrt(variance);
}

// How far the light falls from the first twentieth of the frames to the last.
double dusk_drop(const std::vector<double>& brightness) {
    // Averaging over an edge, 30 of 600 frames, keeps single jumps from deciding the result. It
    // takes at least 20 values, since a zero edge would divide zero by zero.
    const std::size_t edge = brightness.size() / 20;
    double first = 0, last = 0;
    for (std::size_t i = 0; i < edge; ++i) {
        first += brightness[i];
        last += brightness[brightness.size() - 1 - i];
    }
    return (first - last) / static_cast<double>(edge);
}

TEST(DeriveGains, SmoothingPasses) {
    const Means mixed = {101.5, 97.25, std::nullopt, 130.0, 88.125, 0.0005, 112.75, 140.5, 60.0, 99.0, 123.375, 105.0};
    // Hexadecimal literals pin the gains to the last bit, so even a reordered sum can fail here.
    // The two 1.0 entries belong to the absent mean and to 0.0005, and the 1.6 entry is the mean
    // of 60 held at the upper limit.
    const std::vector<std::pair<int, std::vector<double>>> one_pass = {
        {3, {0x1.f8da967d4484dp-1, 0x1.207755c5a60f5p+0, 1.0, 0x1.9e07e07e07e08p-1, 0x1.4064b4978ad55p+0, 1.0,
             0x1.025d7825d7826p+0, 0x1.7c81f951b06fbp-1, 0x1.999999999999ap+0, 0x1.e6c9b26c9b26dp-1,
             0x1.c4dcfc1c031cdp-1, 0x1.0eeeeeeeeeeefp+0}},
        {5, {0x1.0c3b85ed56018p+0, 0x1.10e9c19cc2454p+0, 1.0, 0x1.a12e794dfb461p-1, 0x1.4a5df9c11b864p+0, 1.0,
             0x1.e298ce298ce2ap-1, 0x1.6cafa5a028d07p-1, 0x1.999999999999ap+0, 0x1.110084655d9bbp+0,
             0x1.98aa901b63c12p-1, 0x1.0608c6f2d593cp+0}},
        {15, {0x1.02e1253e7736ep+0, 0x1.12082910b736ep+0, 1.0, 0x1.9ae9ae9ae9ae9p-1, 0x1.2fc3307d1b6d8p+0, 1.0,
              0x1.dbe61dbe61dbep-1, 0x1.7ec142a0768e4p-1, 0x1.999999999999ap+0, 0x1.10cede62433b8p+0,
              0x1.b6c9b8dcea673p-1, 0x1.030c30c30c30cp+0}},
    };
    for (const auto& [window, gains] : one_pass) {
        EXPECT_EQ(derive_deflicker_gains(mixed, window, 1), gains) << window;
        // Leaving out the passes must mean one pass.
        EXPECT_EQ(derive_deflicker_gains(mixed, window), gains) << window;
    }

    const Means dusk = dusk_with_exposure_jumps();
    const std::vector<double> once = corrected(dusk, derive_deflicker_gains(dusk, 15, 1));
    std::vector<double> measured;
    for (const auto& m : dusk) measured.push_back(*m);
    struct Case {
        int passes;
        double least_flicker_cut;  // against one pass
    };
    // Further passes have to cut the flicker to a third or less of what one pass leaves, yet keep
    // the fall of the light within 2% of the measured one, so that smoothing does not flatten the
    // dusk.
    for (const Case& c : {Case{2, 3.0}, Case{3, 3.0}}) {
        const std::vector<double> smoothed = corrected(dusk, derive_deflicker_gains(dusk, 15, c.passes));
        EXPECT_GE(flicker(once) / flicker(smoothed), c.least_flicker_cut) << c.passes;
        EXPECT_NEAR(dusk_drop(smoothed) / dusk_drop(measured), 1.0, 0.02) << c.passes;
    }
    // Repeated passes could pile up rounding errors, so a constant sequence must still give
    // exactly 1.0 after three.
    for (const double v : {57.123456789, 254.9})
        for (const double gain : derive_deflicker_gains(Means(40, v), 15, 3)) EXPECT_EQ(gain, 1.0) << v;
}

// Each sequence is smoothed as if it were alone, its window shrinking at the cut as at the ends; one sequence is
// the plain derivation itself.
TEST(DeriveGains, SequencesAreSmoothedEachOnItsOwn) {
    Means means;
    // The level drops from about 180 to about 60 at frame 25, so a window reaching across the cut
    // would visibly pull both sides together.
    for (int i = 0; i < 40; ++i) means.push_back((i < 25 ? 180.0 : 60.0) * (i % 2 ? 1.08 : 0.93));
    means[30] = std::nullopt;
    const std::vector<double> whole = derive_deflicker_gains(means, 9, 2, 0.5, 2.0);
    // No start, a start at 0, and starts at or past the end (40 and 99 for 40 frames) all describe
    // a single sequence.
    for (const std::vector<std::size_t>& one : {std::vector<std::size_t>{}, {0}, {0, 40, 99}})
        EXPECT_EQ(derive_sequence_deflicker_gains(means, one, 9, 2, 0.5, 2.0), whole);
    std::vector<double> apart = derive_deflicker_gains({means.begin(), means.begin() + 25}, 9, 2, 0.5, 2.0);
    const std::vector<double> second = derive_deflicker_gains({means.begin() + 25, means.end()}, 9, 2, 0.5, 2.0);
    apart.insert(apart.end(), second.begin(), second.end());
    EXPECT_EQ(derive_sequence_deflicker_gains(means, {0, 25}, 9, 2, 0.5, 2.0), apart);
    EXPECT_NE(apart, whole);
    EXPECT_TRUE(derive_sequence_deflicker_gains({}, {0, 3}).empty());
}

// Progress counts the measured photos one by one in order, while the total includes the absent
// one, so the count ends at 3 of 4. The reports must arrive on the calling thread, which lets the
// callback append to its vector without a lock.
TEST(ComputeGains, MeasuresPresentSourcesAndCountsAbsentOnesInTheTotal) {
    fixtures::TempDir dir;
    const Sources sources = {write_blocks(dir / "a.jpg", {100}), std::nullopt, write_blocks(dir / "b.jpg", {120}),
                             write_blocks(dir / "c.jpg", {100})};
    std::vector<long long> done;
    const auto caller = std::this_thread::get_id();
    const std::vector<double> gains =
        compute_deflicker_gains(sources, 3, 1, 0.6, 1.6, 2, [&](long long current, long long total, const auto& m) {
            EXPECT_EQ(total, 4);
            EXPECT_EQ(m, "analyzing brightness");
            EXPECT_EQ(std::this_thread::get_id(), caller);
            done.push_back(current);
        });
    EXPECT_EQ(done, (std::vector<long long>{1, 2, 3}));
    EXPECT_EQ(gains, derive_deflicker_gains({100, std::nullopt, 120, 100}, 3));
}

TEST(ComputeGains, TwoPresentOfThreeReportTotalThreeAndStayNeutral) {
    fixtures::TempDir dir;
    const Sources sources = {write_blocks(dir / "a.jpg", {60}), std::nullopt, write_blocks(dir / "b.jpg", {90})};
    long long last = 0;
    const auto report = [&](long long current, long long total, const std::string&) {
        EXPECT_EQ(total, 3);
        last = current;
    };
    // Two usable means are too few to smooth, so 60 and 90 stay as they are although they differ.
    const auto gains = compute_deflicker_gains(sources, 15, 1, 0.6, 1.6, {}, report);
    EXPECT_EQ(last, 2);
    EXPECT_EQ(gains, (std::vector<double>{1.0, 1.0, 1.0}));
}

TEST(ComputeGains, CancelDerivesFromWhatWasMeasured) {
    fixtures::TempDir dir;
    Sources sources;
    for (std::size_t i = 0; i < 6; ++i) sources.push_back(write_blocks(dir / numbered("f", i), {50}));
    int reports = 0;
    // Both callbacks share one counter: the second report makes the cancel check true, and no
    // third may follow. The photos are equally bright, so the number of reports is what shows the
    // early stop. The result still has one gain per source.
    const auto gains = compute_deflicker_gains(
        sources, 3, 1, 0.6, 1.6, 1, [&](long long, long long, const std::string&) { ++reports; },
        [&] { return reports >= 2; });
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(gains, std::vector<double>(6, 1.0));  // two usable means are not enough to smooth
}

TEST(ApplyGain, SamplesAreScaledClippedAndTruncated) {
    struct Case {
        double gain;
        std::uint8_t in, out;
    };
    // Fractions are cut off, not rounded: 100 x 1.019 = 101.9 gives 101 and 3 x 0.6 = 1.8 gives 1.
    // Results beyond 0 and 255 are clipped. A sample of 0 must stay 0 even at 1e300, where a gain
    // turned into an infinite float would make the product NaN.
    for (const Case& c : {Case{1.019, 100, 101}, Case{1.1, 101, 111}, Case{0.6, 3, 1}, Case{2.0, 200, 255},
                          Case{1.006, 255, 255}, Case{-0.5, 90, 0}, Case{0.0, 90, 0}, Case{1e300, 1, 255},
                          Case{1e300, 0, 0}, Case{-1e300, 7, 0}}) {
        const Frame out = apply_gain(freeze(fixtures::solid(5, 3, c.in)), c.gain);
        for (const std::uint8_t s : out->pixels) ASSERT_EQ(s, c.out) << c.gain << " x " << int(c.in);
    }
}

TEST(ApplyGain, EverySampleValueMatchesTheSinglePrecisionFormula) {
    const Frame ramp = ramp_frame();
    // 0.995 and 1.0051 lie just outside the range around 1 that returns the frame unchanged, so
    // they must already take effect: 255 x 0.995 gives 253.
    for (const double gain : {0.6, 0.7731, 0.995, 1.0051, 1.019, 1.1, 1.37, 1.6, 3.3}) {
        const Frame out = apply_gain(ramp, gain);
        for (std::size_t i = 0; i < out->pixels.size(); ++i) {
            // Volatile forces the product to be stored as a float before it is truncated. The
            // float nearest 3.3 lies slightly below it, so ten times it is just under 33; rounded
            // to single precision it is 33, while kept at higher precision it would truncate to
            // 32.
            const volatile float product = static_cast<float>(ramp->pixels[i]) * static_cast<float>(gain);
            const float clipped = std::min(std::max(static_cast<float>(product), 0.0f), 255.0f);
            ASSERT_EQ(out->pixels[i], static_cast<std::uint8_t>(clipped)) << gain << " x " << int(ramp->pixels[i]);
        }
    }
}

TEST(ApplyGain, GainsNearOneReturnTheFrameItself) {
    const Frame frame = ramp_frame();
    EXPECT_EQ(apply_gain(frame, 1.0), frame);
    // Truncation would make such tiny gains harmful: at 0.996 a sample of 100 would become 99.
    // Returning the input avoids that and the copy.
    EXPECT_EQ(apply_gain(frame, 1.004), frame);
    EXPECT_EQ(apply_gain(frame, 0.996), frame);
    const Frame scaled = apply_gain(frame, 1.006);
    EXPECT_NE(scaled, frame);
    EXPECT_EQ(scaled->width, frame->width);
    EXPECT_EQ(scaled->height, frame->height);
    EXPECT_EQ(frame->pixels[100], 100);  // input untouched
}
