// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/blend.h"

#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"
#include "timelapse_app/options.h"

using namespace timelapse;

namespace {

Frame solid_frame(std::uint8_t v, int width = 6, int height = 4) { return freeze(fixtures::solid(width, height, v)); }

// True for a frame without samples, so sizes have to be checked separately.
bool all_equal(const Frame& frame, std::uint8_t v) {
    for (const std::uint8_t s : frame->pixels)
        if (s != v) return false;
    return true;
}

// Larger than two of the kernels' blocks of samples, with a partial block at the end.
Frame random_frame(std::mt19937& rng, int width = 61, int height = 23) {
    // At the default size this is 61 x 23 x 3 = 4209 samples, an odd number that no even block
    // size divides.
    Image image(width, height);
    // The distribution draws int because the standard does not allow it 8-bit types.
    std::uniform_int_distribution<int> sample(0, 255);
    for (std::uint8_t& s : image.pixels) s = static_cast<std::uint8_t>(sample(rng));
    return freeze(std::move(image));
}

// Every multiply and add rounded on its own: what the vectorised loops must reproduce bit for bit.
std::uint8_t reference_crossfade(std::uint8_t a, std::uint8_t b, int k, int steps) {
    // The fraction is computed in double and only the two weights are narrowed to float. Step 1 of
    // 2 from 0 to 255 gives t = 1/3, a sum of 85 and the sample 85.
    const double t = static_cast<double>(k) / (steps + 1);
    // volatile forces each result to be stored as a float, so the compiler cannot fuse a multiply
    // and an add into one rounding.
    const volatile float wa = static_cast<float>(1.0 - t);
    const volatile float wb = static_cast<float>(t);
    const volatile float pa = wa * static_cast<float>(a);
    const volatile float pb = wb * static_cast<float>(b);
    const volatile float sum = pa + pb;
    // Adding a half and truncating rounds halves up; the largest value, 255.5, still fits the
    // byte.
    const volatile float v = sum + 0.5f;
    return static_cast<std::uint8_t>(v);
}

// Frames are weighted 1, 2, 3... from the oldest to the newest, divided by their sum: three frames
// get 1/6, 2/6 and 3/6. The terms are added oldest first, since float sums depend on the order.
std::uint8_t reference_average(const std::vector<Frame>& held, std::size_t index) {
    float total = 0.0f;
    for (std::size_t i = 0; i < held.size(); ++i) total += static_cast<float>(i + 1);
    volatile float acc = 0.0f;
    for (std::size_t i = 0; i < held.size(); ++i) {
        const volatile float w = static_cast<float>(i + 1) / total;
        const volatile float term = w * static_cast<float>(held[i]->pixels[index]);
        acc = acc + term;
    }
    const volatile float v = acc + 0.5f;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

TEST(BlendModes, AreTheTwoLowerCaseNamesInOrder) {
    EXPECT_EQ(option::BLEND_MODES[0].value, "crossfade");
    EXPECT_EQ(option::BLEND_MODES[1].value, "motionblur");
}

TEST(Crossfade, NoStepsGiveNoFrames) {
    EXPECT_TRUE(crossfade_frames(solid_frame(0), solid_frame(255), 0).empty());
    EXPECT_TRUE(crossfade_frames(solid_frame(0), solid_frame(255), -3).empty());
}

TEST(Crossfade, InBetweensSitAtEvenFractionsAndRoundHalfUp) {
    struct Case {
        std::uint8_t a, b;
        int steps;
        std::vector<std::uint8_t> expected;
    };
    // The pair 100 and 101 meets at 100.5, which must become 101; the pair of 77s shows that the
    // weights do not shift a flat picture.
    for (const Case& c : {Case{0, 255, 2, {85, 170}}, Case{100, 101, 1, {101}}, Case{77, 77, 3, {77, 77, 77}},
                          Case{255, 0, 4, {204, 153, 102, 51}}}) {
        const Frame prev = solid_frame(c.a);
        const Frame cur = solid_frame(c.b);
        const std::vector<Frame> frames = crossfade_frames(prev, cur, c.steps);
        ASSERT_EQ(frames.size(), c.expected.size());
        for (std::size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(frames[k]->width, 6);
            EXPECT_EQ(frames[k]->height, 4);
            EXPECT_TRUE(all_equal(frames[k], c.expected[k])) << int(c.a) << "->" << int(c.b) << " k=" << k;
        }
        // The inputs must come out unchanged.
        EXPECT_TRUE(all_equal(prev, c.a));
        EXPECT_TRUE(all_equal(cur, c.b));
    }
}

TEST(Crossfade, EveryPairOfSamplesMatchesTheSeparatelyRoundedFormula) {
    // 256 x 256 pixels: sample i pairs a = i mod 256 with b = (i / 256) mod 256, so every pair occurs.
    Image a(256, 256);
    Image b(256, 256);
    // The index counts samples, not pixels, so each pair occurs three times. Sample 300 pairs a =
    // 44 with b = 1.
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        a.pixels[i] = static_cast<std::uint8_t>(i % 256);
        b.pixels[i] = static_cast<std::uint8_t>(i / 256 % 256);
    }
    const Frame prev = freeze(std::move(a));
    const Frame cur = freeze(std::move(b));
    // One and three steps divide by 2 and 4, which gives exact weights; the others give weights
    // that are themselves rounded.
    for (const int steps : {1, 2, 3, 5, 6, 9, 17}) {
        const std::vector<Frame> frames = crossfade_frames(prev, cur, steps);
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(steps));
        for (int k = 1; k <= steps; ++k) {
            // k starts at 1 because 0 would be the previous frame itself, hence the shift by one.
            const std::vector<std::uint8_t>& out = frames[static_cast<std::size_t>(k - 1)]->pixels;
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < out.size(); ++i)
                mismatches += out[i] != reference_crossfade(prev->pixels[i], cur->pixels[i], k, steps);
            EXPECT_EQ(mismatches, 0u) << "steps " << steps << " k " << k;
        }
    }
}

// Both sizes hold 24 pixels, so comparing buffer lengths alone would not notice the difference.
TEST(Crossfade, FramesOfDifferentSizesAreRefused) {
    EXPECT_THROW(crossfade_frames(solid_frame(0, 6, 4), solid_frame(0, 4, 6), 1), Error);
}

TEST(MotionBlur, TrailBuildsUpOverTheWindowAndDropsTheOldest) {
    MotionBlurAccumulator accumulator(3);
    // With weights 1, 2, 3: 60/3 = 20, then (0 + 60 + 180)/6 = 40. The fourth frame pushes out the
    // 0, leaving (30 + 120 + 270)/6 = 70.
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> feed_and_expect = {{0, 0}, {30, 20}, {60, 40}, {90, 70}};
    for (const auto& [value, expected] : feed_and_expect) {
        const Frame out = accumulator.average(solid_frame(value));
        EXPECT_TRUE(all_equal(out, expected)) << "fed " << int(value);
    }
}

TEST(MotionBlur, FirstFrameAndWindowOfOneReturnTheInputItself) {
    MotionBlurAccumulator fresh(4);
    const Frame first = solid_frame(9);
    EXPECT_EQ(fresh.average(first), first);
    // The average of two frames of 9 has the same samples as the first, so this comparison is of
    // identity, not content.
    EXPECT_NE(fresh.average(solid_frame(9)), first);

    // Windows below one are raised to one, where each frame comes back as it is.
    for (const int window : {1, 0, -5}) {
        MotionBlurAccumulator single(window);
        EXPECT_EQ(single.window(), 1);
        for (const std::uint8_t v : {10, 200, 30}) {
            const Frame frame = solid_frame(v);
            EXPECT_EQ(single.average(frame), frame);
        }
    }
    EXPECT_EQ(MotionBlurAccumulator(7).window(), 7);
}

TEST(MotionBlur, RandomFramesMatchTheSeparatelyRoundedFormula) {
    std::mt19937 rng(5);
    for (const int window : {2, 3, 4, 6}) {
        MotionBlurAccumulator accumulator(window);
        std::vector<Frame> held;
        // Three frames more than the window cover its filling, the full window and several drops
        // of the oldest.
        for (int n = 0; n < window + 3; ++n) {
            const Frame frame = random_frame(rng);
            held.push_back(frame);
            // The new frame counts towards the window, so held is trimmed before the average is
            // compared.
            if (held.size() > static_cast<std::size_t>(window)) held.erase(held.begin());
            const Frame out = accumulator.average(frame);
            std::size_t mismatches = 0;
            for (std::size_t i = 0; i < out->pixels.size(); ++i)
                mismatches += out->pixels[i] != reference_average(held, i);
            EXPECT_EQ(mismatches, 0u) << "window " << window << " frame " << n;
        }
    }
}

TEST(MotionBlur, FramesOfAnotherSizeAreRefused) {
    MotionBlurAccumulator accumulator(2);
    // Leaves a 6 x 4 frame in the window for the wider one to clash with.
    accumulator.average(solid_frame(1, 6, 4));
    EXPECT_THROW(accumulator.average(solid_frame(1, 8, 4)), Error);
}
