// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/stabilize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>

#include "fixtures.h"
#include "timelapse_app/builder.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/stabilize_detail.h"

using namespace timelapse;
using namespace timelapse::detail;

namespace {

// Takes the green samples as the brightness. The size stays as it is, so shifts measured on the
// result are in the picture's own pixels.
AnalysisImage gray_of(const Image& image) {
    AnalysisImage gray{image.width, image.height, std::vector<float>(static_cast<std::size_t>(image.width) * image.height)};
    for (std::size_t i = 0; i < gray.values.size(); ++i) gray.values[i] = image.pixels[3 * i + 1];
    return gray;
}

// Content moved right by dx and down by dy, wrapping around.
AnalysisImage rolled(const AnalysisImage& a, int dx, int dy) {
    AnalysisImage out = a;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            // The remainder of a negative number is negative in C++, hence the second step: with
            // dx = 3 and a width of 160, x = 0 gives -3, then 157.
            const int sx = ((x - dx) % a.width + a.width) % a.width, sy = ((y - dy) % a.height + a.height) % a.height;
            out.values[static_cast<std::size_t>(y) * a.width + x] = a.values[static_cast<std::size_t>(sy) * a.width + sx];
        }
    return out;
}

// The part of `image` at (x, y) of size w x h.
Image crop(const Image& image, int x, int y, int w, int h) {
    // The rectangle must lie inside the image, as rows and columns are copied unchecked.
    Image out(w, h);
    for (int r = 0; r < h; ++r) std::copy_n(image.row(y + r) + 3 * x, 3 * w, out.row(r));
    return out;
}

// Spectrum of a unit impulse at (py, px): its inverse transform peaks there.
Spectrum<float> impulse_spectrum(int h, int w, int py, int px) {
    Spectrum<float> s{h, w, std::vector<std::complex<float>>(static_cast<std::size_t>(h) * w)};
    for (int u = 0; u < h; ++u)
        for (int v = 0; v < w; ++v) {
            // The magnitude is 1 at every frequency and the phase alone holds the position. The
            // normalised cross spectrum of two shifted pictures looks the same, which is why an
            // impulse can stand in for them.
            const double phase = -2.0 * std::numbers::pi * (static_cast<double>(u) * py / h + static_cast<double>(v) * px / w);
            s.values[static_cast<std::size_t>(u) * w + v] = {static_cast<float>(std::cos(phase)),
                                                             static_cast<float>(std::sin(phase))};
        }
    return s;
}

// Keeps what a progress callback was told. The callback holds a pointer to the log, so the log has
// to outlive the measurement and must not be moved.
struct ProgressLog {
    std::vector<long long> done;
    std::vector<long long> totals;
    std::vector<std::string> messages;
    ProgressCallback callback() {
        return [this](long long d, long long t, const std::string& m) {
            done.push_back(d), totals.push_back(t), messages.push_back(m);
        };
    }
};

}  // namespace

// ---- Peak extraction ---------------------------------------------------------------------------------------------

TEST(Parabolic, VertexOffsetOfThreeSamples) {
    struct Case {
        double minus, center, plus, expected;
    };
    // The offset is (minus - plus) / 2 / (minus - 2 * center + plus): for 1, 3, 2 that is -0.5 /
    // -3, or 1/6. Three equal samples have no vertex and give 0. For 0, 1, 5 the formula gives
    // -5/6, which is limited to half a sample.
    for (const Case c : {Case{1, 2, 1, 0.0}, Case{0, 1, 1, 0.5}, Case{1, 1, 0, -0.5}, Case{3, 3, 3, 0.0},
                         Case{0, 1, 5, -0.5}, Case{1, 3, 2, 1.0 / 6.0}})
        EXPECT_NEAR(_parabolic(c.minus, c.center, c.plus), c.expected, 1e-12) << c.minus << c.center << c.plus;
}

TEST(LowpassFilter, GaussianOfSignedFrequencies) {
    // The arguments are rows and columns. The expected values are those of a Gaussian with a
    // deviation of 0.1 cycles per pixel: a frequency of 0.1 gives exp(-0.5), and 0.5 gives
    // exp(-12.5).
    const Matrix g = _lowpass_filter(20, 10);
    ASSERT_EQ(g.rows, 20);
    ASSERT_EQ(g.cols, 10);
    EXPECT_DOUBLE_EQ(g.at(0, 0), 1.0);
    EXPECT_NEAR(g.at(2, 0), std::exp(-0.5), 1e-12);    // 0.1 cycles per pixel along the rows
    // Index 18 of 20 stands for -2/20, so it mirrors index 2.
    EXPECT_NEAR(g.at(18, 0), std::exp(-0.5), 1e-12);   // -0.1
    EXPECT_NEAR(g.at(0, 5), 3.7267e-6, 1e-9);          // the middle index of an even side is -0.5
    // Row 17 mirrors row 3 and column 9 mirrors column 1, so both entries belong to the same
    // distance from zero.
    EXPECT_DOUBLE_EQ(g.at(3, 1), g.at(17, 9));
}

TEST(UpsampledCorr, EqualsTheInverseTransformAtWholePositions) {
    // Evaluates the inverse transform only at the given rows and columns. The impulse sits at row
    // 2, column 3 of a 6 x 5 grid, so the value is 1 where both match and 0 elsewhere.
    const Matrix up = _upsampled_corr(impulse_spectrum(6, 5, 2, 3), {2.0, 1.0, -4.0}, {3.0, 0.0});
    ASSERT_EQ(up.rows, 3);
    ASSERT_EQ(up.cols, 2);
    EXPECT_NEAR(up.at(0, 0), 1.0, 1e-6);
    EXPECT_NEAR(up.at(1, 0), 0.0, 1e-6);
    EXPECT_NEAR(up.at(2, 0), 1.0, 1e-6);  // -4 is 2 on a side of 6
    EXPECT_NEAR(up.at(0, 1), 0.0, 1e-6);
}

TEST(CrossPeak, IntegerPeakWrapsIntoASignedShift) {
    struct Case {
        int column;
        double dx;
    };
    // The shift is the negative of the peak's column, wrapped into half a width either way. With
    // 480 columns, 240 gives -240, 241 gives -241 + 480 = 239, and 477 gives 3.
    for (const Case c : {Case{240, -240.0}, Case{241, 239.0}, Case{3, -3.0}, Case{477, 3.0}}) {
        const Peak p = _cross_peak(impulse_spectrum(320, 480, 0, c.column), 2.0);
        EXPECT_NEAR(p.dx, c.dx, 0.05) << c.column;
        EXPECT_NEAR(p.dy, 0.0, 0.05);
        // For a unit impulse the reported peak equals the second argument.
        EXPECT_NEAR(p.peak, 2.0, 1e-3);
    }
}

// ---- Whole-frame motion ------------------------------------------------------------------------------------------

TEST(PhaseShift, FindsCircularShiftsBothWays) {
    const AnalysisImage a = gray_of(fixtures::textured(160, 120, 3));
    // Rolling wraps the content around, so nothing leaves or enters the picture and the shift is
    // exact.
    const AnalysisImage b = rolled(a, 3, 2);
    // The result is the movement of the content from the first picture to the second, so swapping
    // the two turns both signs.
    const auto forward = _phase_shift(a, b), backward = _phase_shift(b, a);
    ASSERT_TRUE(forward && backward);
    EXPECT_NEAR(forward->first, 3.0, 0.1);
    EXPECT_NEAR(forward->second, 2.0, 0.1);
    EXPECT_NEAR(backward->first, -3.0, 0.1);
    EXPECT_NEAR(backward->second, -2.0, 0.1);
}

TEST(PhasePeak, IdenticalImagesPeakNearOneAtZero) {
    const AnalysisImage a = gray_of(fixtures::textured(96, 64, 5));
    const auto p = _phase_peak(a, a);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->dx, 0.0, 1e-6);
    EXPECT_NEAR(p->dy, 0.0, 1e-6);
    EXPECT_NEAR(p->peak, 1.0, 1e-3);
    // Another seed gives another picture of the same size: a peak is still found, but it is far
    // from the 1 of a perfect match.
    const auto unrelated = _phase_peak(a, gray_of(fixtures::textured(96, 64, 6)));
    ASSERT_TRUE(unrelated);
    EXPECT_LT(unrelated->peak, 0.5);
}

TEST(PhasePeak, AbsentForMissingMismatchedOrTinyImages) {
    const AnalysisImage a = gray_of(fixtures::textured(48, 32));
    EXPECT_FALSE(_phase_peak(a, std::nullopt));
    EXPECT_FALSE(_phase_peak(std::nullopt, a));
    // 48 x 32 and 32 x 48 have the same number of samples, so it is the sides that must agree.
    EXPECT_FALSE(_phase_peak(a, gray_of(fixtures::textured(32, 48))));
    // Ten rows are too few for a match, even of a picture with itself.
    const AnalysisImage thin = gray_of(fixtures::textured(100, 10));
    EXPECT_FALSE(_phase_shift(thin, thin));
}

// The whole-frame match as the sequences ask for it across a gap: in units of chance, absent for a broken photo.
TEST(ViewMatch, APhotoMatchesItselfFarBeyondChanceAndABrokenOneNotAtAll) {
    fixtures::TempDir dir;
    const auto photo = fixtures::write_jpeg(dir / "a.jpg", fixtures::textured(480, 320, 3));
    const auto other = fixtures::write_jpeg(dir / "b.jpg", fixtures::textured(480, 320, 4));
    const std::filesystem::path broken = dir / "c.jpg";
    std::ofstream(broken) << "not a photo";
    // One sample serves all the comparisons below.
    const std::shared_ptr<const ViewSample> sample = sample_view(photo);
    const std::optional<double> same = view_match(*sample, *sample_view(photo));
    ASSERT_TRUE(same);
    EXPECT_GT(*same, MOTION_CONFIDENT);
    const std::optional<double> unrelated = view_match(*sample, *sample_view(other));
    // Two unrelated photos may give no value or a weak one; both mean that they do not match.
    if (unrelated) {
        EXPECT_LT(*unrelated, *same / 4);
    }
    // A photo that cannot be read still yields a sample object; it is the comparison that comes
    // out absent, whichever side the broken one is on.
    EXPECT_FALSE(view_match(*sample, *sample_view(broken)));
    EXPECT_FALSE(view_match(*sample_view(broken), *sample));
}

struct LoadCase {
    int width, height, target, expected_width, expected_height;
};

// GoogleTest finds this by the argument's type and prints the sizes of a failed case with it
// instead of the raw bytes.
void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.width << " x " << c.height << " to " << c.target;
}

class LoadGray : public ::testing::TestWithParam<LoadCase> {};

// The target is a width and the height follows the aspect: 800 x 533 at 480 gives 319.8, rounded
// to 320. A photo narrower than the target keeps its size. For 4000 x 40 the height would be 4.8,
// and 8 is expected instead, so a strip does not shrink to almost nothing.
TEST_P(LoadGray, ReducesToTheAnalysisWidthNeverEnlarging) {
    const LoadCase c = GetParam();
    fixtures::TempDir dir;
    const auto path = fixtures::write_jpeg(dir / "photo.jpg", fixtures::solid(c.width, c.height, 90), 80);
    const auto gray = _load_gray(path, c.target);
    ASSERT_TRUE(gray);
    EXPECT_EQ(gray->width, c.expected_width);
    EXPECT_EQ(gray->height, c.expected_height);
    ASSERT_EQ(gray->values.size(), static_cast<std::size_t>(c.expected_width) * c.expected_height);
    // JPEG compression may move the flat value a little, hence the tolerance of 2.
    EXPECT_NEAR(gray->values[gray->values.size() / 2], 90.0f, 2.0f);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LoadGray,
                         ::testing::Values(LoadCase{6000, 4000, 480, 480, 320}, LoadCase{6000, 4000, 960, 960, 640},
                                           LoadCase{1920, 1080, 480, 480, 270}, LoadCase{800, 533, 480, 480, 320},
                                           LoadCase{800, 533, 960, 800, 533}, LoadCase{300, 200, 480, 300, 200},
                                           LoadCase{4000, 40, 480, 480, 8}));

TEST(LoadGrayFailures, UnreadableFilesAreAbsent) {
    fixtures::TempDir dir;
    EXPECT_FALSE(_load_gray(dir / "missing.jpg"));
    // The bytes begin as a JPEG does, so looking at the signature alone would not reject them.
    fixtures::write_bytes(dir / "junk.jpg", {0xFF, 0xD8, 1, 2, 3});
    EXPECT_FALSE(_load_gray(dir / "junk.jpg"));
}

TEST(LoadGrayOrientation, PhotosTaggedSidewaysAreAnalysedUpright) {
    fixtures::TempDir dir;
    const Image scene = fixtures::textured(300, 220, 6);
    // Stored turned a quarter to the left and tagged 6: upright, the second frame's content is 3 pixels right.
    const auto stored = [&](const std::string& name, int x) {
        // Orientation 8 turns the crop a quarter to the left before it is stored, and the tag 6
        // asks the reader to turn it back.
        return fixtures::write_jpeg(dir / name, apply_orientation(crop(scene, x, 10, 240, 160), 8), 95, 6);
    };
    // Cutting at 17 instead of 20 takes in three more columns on the left, which moves the content
    // right by 3.
    const auto a = _load_gray(stored("a.jpg", 20));
    const auto b = _load_gray(stored("b.jpg", 17));
    ASSERT_TRUE(a && b);
    // The upright width of 240 is below the analysis width, so nothing is scaled and the shift is
    // in the photo's own pixels. A loader that ignored the tag would give 160 x 240.
    EXPECT_EQ(a->width, 240);
    EXPECT_EQ(a->height, 160);
    const auto shift = _phase_shift(a, b);
    ASSERT_TRUE(shift);
    EXPECT_NEAR(shift->first, 3.0, 0.1);
    EXPECT_NEAR(shift->second, 0.0, 0.1);
}

class MotionSequence : public ::testing::Test {
protected:
    // Frames cut from one larger picture: moving the cut right moves the content left.
    std::filesystem::path frame(const std::string& name, int x, int y) {
        // The scene is 540 x 380, so a cut of 480 x 320 may start at most 60 pixels in, in either
        // direction.
        return fixtures::write_jpeg(dir / name, crop(scene, x, y, 480, 320), 95);
    }
    fixtures::TempDir dir;
    Image scene = fixtures::textured(540, 380, 11);
};

TEST_F(MotionSequence, MeasuresNeighbouringPresentFrames) {
    // The second slot has no photo. The pairs measured are then a with b and b with c, across the
    // empty slot.
    const Sources sources = {frame("a.jpg", 20, 20), std::nullopt, frame("b.jpg", 24, 18), frame("c.jpg", 21, 18)};
    ProgressLog log;
    const auto analysis = measure_motion(sources, 2, log.callback());
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->n, 4);
    EXPECT_EQ(analysis->valid, (std::vector<int>{0, 2, 3}));
    // Shifts are stored under the position of the later photo of each pair and as fractions of
    // width and height. From a to b the cut moves right by 4 and up by 2, so the content moves
    // left by 4 and down by 2.
    ASSERT_EQ(analysis->shifts.size(), 2u);
    EXPECT_NEAR(analysis->shifts.at(2).first * 480, -4.0, 0.1);
    EXPECT_NEAR(analysis->shifts.at(2).second * 320, 2.0, 0.1);
    EXPECT_NEAR(analysis->shifts.at(3).first * 480, 3.0, 0.1);
    EXPECT_NEAR(analysis->shifts.at(3).second * 320, 0.0, 0.1);
    // Progress counts pairs, not photos: three photos make two.
    EXPECT_EQ(log.done, (std::vector<long long>{1, 2}));
    EXPECT_EQ(log.totals, (std::vector<long long>{2, 2}));
    EXPECT_THAT(log.messages, ::testing::Each(std::string("analyzing motion")));
}

TEST_F(MotionSequence, UnreadableOrResizedFramesLoseTheirPairs) {
    fixtures::write_bytes(dir / "bad.jpg", {1, 2, 3});
    // The broken file costs the pairs on both of its sides, and the smaller photo at the end
    // cannot be compared with the one before it. Of four pairs only b with c is left, stored at
    // position 3.
    const Sources sources = {frame("a.jpg", 0, 0), dir / "bad.jpg", frame("b.jpg", 2, 0), frame("c.jpg", 4, 0),
                             fixtures::write_jpeg(dir / "small.jpg", crop(scene, 0, 0, 240, 160))};
    const auto analysis = measure_motion(sources, 3);
    ASSERT_TRUE(analysis);
    // A slot counts as valid because it names a file, even if that file turns out to be
    // unreadable.
    EXPECT_EQ(analysis->valid, (std::vector<int>{0, 1, 2, 3, 4}));
    ASSERT_EQ(analysis->shifts.size(), 1u);
    EXPECT_NEAR(analysis->shifts.at(3).first * 480, -2.0, 0.1);
}

// A flat grey frame with every sample moved at random by up to one level.
Image near_flat(int width, int height, std::uint8_t level, unsigned seed) {
    // The random term is -1, 0 or 1, so `level` must lie between 1 and 254 for the samples not to
    // wrap around.
    Image image = fixtures::solid(width, height, level);
    std::mt19937 random(seed);
    for (std::uint8_t& v : image.pixels) v = static_cast<std::uint8_t>(v + static_cast<int>(random() % 3) - 1);
    return image;
}

TEST(PhasePeak, FlatOrNoiseOnlyFramesGiveNoShift) {
    // Neither of the flat kinds has a structure to follow, so no shift may be reported, not even
    // for a flat picture against itself, where zero might look like the right answer.
    const AnalysisImage textured = gray_of(fixtures::textured(160, 120, 2));
    const AnalysisImage flat = gray_of(fixtures::solid(160, 120, 128));
    const AnalysisImage noise = gray_of(near_flat(160, 120, 12, 1)), other_noise = gray_of(near_flat(160, 120, 12, 2));
    EXPECT_FALSE(_phase_peak(flat, flat));
    EXPECT_FALSE(_phase_peak(noise, other_noise));
    EXPECT_FALSE(_phase_peak(textured, noise));
    EXPECT_FALSE(_phase_peak(flat, textured));
    // A faint scene, ten levels from darkest to brightest, is still followed.
    AnalysisImage faint = textured;
    for (float& v : faint.values) v = std::round(v / 25.0f);
    const auto moved = _phase_shift(faint, rolled(faint, 2, 1));
    ASSERT_TRUE(moved);
    EXPECT_NEAR(moved->first, 2.0, 0.2);
    EXPECT_NEAR(moved->second, 1.0, 0.2);
}

TEST_F(MotionSequence, FlatFramesBetweenTexturedOnesLeaveTheCropAlone) {
    // Seed 0 gives a perfectly even frame; any other seed gives a dark one with its own noise.
    const auto flat = [&](const std::string& name, int seed) {
        return fixtures::write_jpeg(dir / name, seed ? near_flat(480, 320, 20, seed) : fixtures::solid(480, 320, 90), 92);
    };
    const Sources textured = {frame("a.jpg", 20, 20), frame("b.jpg", 23, 20), frame("c.jpg", 23, 20),
                              frame("d.jpg", 23, 20)};
    // The textured photos keep their order and the flat ones are put between them. What is
    // measured across a flat frame must be the same as without it.
    const Sources mixed = {textured[0], textured[1], flat("flat.jpg", 0), flat("dark1.jpg", 1), textured[2],
                           flat("dark2.jpg", 2),    textured[3]};
    const auto expected = compute_stabilization(textured, "lock");
    const auto got = compute_stabilization(mixed, "lock");
    ASSERT_TRUE(expected && got);
    // The first photo is cut at 20, the others at 23, so the path is 0, -3, -3, -3 with a median
    // of -3. Only the first photo has to move, by 3 pixels, and that sets the crop.
    EXPECT_NEAR(expected->crop_x * 480, 3.0, 0.1);
    EXPECT_NEAR(got->crop_x, expected->crop_x, 1e-9);
    EXPECT_NEAR(got->crop_y, expected->crop_y, 1e-9);

    // With nothing to measure anywhere the result is still present, with a crop of zero. It is not
    // treated as a failure.
    const Sources lens_cap = {flat("cap1.jpg", 0), flat("cap2.jpg", 0), flat("cap3.jpg", 3), flat("cap4.jpg", 4)};
    const auto still = compute_stabilization(lens_cap, "lock");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->crop_percent(), 0.0);
}

constexpr double tolerance = 0.1 / 480;  // a tenth of an analysis pixel

void expect_same_crop(const Stabilization& got, const Stabilization& expected) {
    EXPECT_NEAR(got.crop_x, expected.crop_x, tolerance);
    EXPECT_NEAR(got.crop_y, expected.crop_y, tolerance);
}

// Nine frames of a shaking camera and one test shot of another scene, first or among them.
class ForeignFrame : public MotionSequence, public ::testing::WithParamInterface<std::tuple<std::string, int>> {};

TEST_P(ForeignFrame, NeitherSetsTheCropNorMovesTheRealFrames) {
    // `at` is the position of the foreign frame: 0 puts it first, where it would be the frame that
    // the others are measured from, and 5 puts it among the others.
    const auto& [mode, at] = GetParam();
    const std::vector<std::pair<int, int>> shake = {{20, 20}, {23, 18}, {19, 21}, {22, 19}, {25, 22},
                                                    {21, 20}, {18, 23}, {22, 19}, {24, 21}};
    Sources real;
    for (std::size_t i = 0; i < shake.size(); ++i)
        real.emplace_back(frame("real" + std::to_string(i) + ".jpg", shake[i].first, shake[i].second));
    Sources mixed = real;
    mixed.insert(mixed.begin() + at, fixtures::write_jpeg(dir / "test_shot.jpg", fixtures::textured(480, 320, 99), 95));
    // The run over the real frames alone is the yardstick for the run with the foreign one. The 5
    // is the averaging window, which matters to the smooth mode.
    const auto expected = compute_stabilization(real, mode, 5);
    const auto got = compute_stabilization(mixed, mode, 5);
    ASSERT_TRUE(expected && got);
    expect_same_crop(*got, *expected);
    for (std::size_t i = 0; i < real.size(); ++i) {
        // Behind the inserted frame each real one sits a place further on.
        const Correction& c = got->corrections[i < static_cast<std::size_t>(at) ? i : i + 1];
        EXPECT_NEAR(c.dx, expected->corrections[i].dx, tolerance) << i;
        EXPECT_NEAR(c.dy, expected->corrections[i].dy, tolerance) << i;
    }
    const Correction& foreign = got->corrections[at];
    // What is left of the foreign frame's own correction must stay within the crop, or its picture
    // would show an empty border.
    EXPECT_LE(std::abs(foreign.dx), got->crop_x);
    EXPECT_LE(std::abs(foreign.dy), got->crop_y);
}

INSTANTIATE_TEST_SUITE_P(FirstOrAmongThem, ForeignFrame,
                         ::testing::Combine(::testing::Values("lock", "smooth"), ::testing::Values(0, 5)),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // parts are joined as in lock_at_0.
                             return std::get<0>(info.param) + "_at_" + std::to_string(std::get<1>(info.param));
                         });

// Strays, common or not (R a frame of the shaking camera, F of another scene, U each unrelated): the real frames
// are corrected as without them, the others are left as they are and out of the crop, and counted.
class StrayFrames : public MotionSequence, public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {};

TEST_P(StrayFrames, NeverMoveTheRealFramesNorWidenTheCrop) {
    const auto& [mode, pattern] = GetParam();
    const std::vector<std::pair<int, int>> shake = {{20, 20}, {23, 18}, {19, 21}, {22, 19}, {25, 22}, {21, 20},
                                                    {18, 23}, {22, 19}, {24, 21}, {20, 22}, {23, 20}, {19, 19}};
    // One more scene that all the F frames are cut from, so they match each other just as well as
    // the R frames do. Being alike is thus not enough to count as real.
    const Image other = fixtures::textured(540, 380, 57);
    Sources real, mixed;
    std::size_t r = 0, f = 0, u = 0;
    for (const char kind : pattern) {
        const std::string name = std::string(1, kind) + std::to_string(mixed.size()) + ".jpg";
        if (kind == 'R') {
            mixed.emplace_back(frame(name, shake[r].first, shake[r].second));
            // The same file goes into both lists, so the yardstick sees exactly the pictures the
            // mixed run sees.
            real.push_back(mixed.back());
            ++r;
        } else if (kind == 'F') {
            // The offsets are swapped, so the other scene moves along a path of its own and not
            // along that of the real frames.
            mixed.emplace_back(fixtures::write_jpeg(dir / name, crop(other, shake[f].second, shake[f].first, 480, 320), 95));
            ++f;
        } else {
            // Every U frame has its own seed and so resembles no other frame.
            mixed.emplace_back(fixtures::write_jpeg(dir / name, fixtures::textured(480, 320, 200 + u++), 95));
        }
    }
    const auto expected = compute_stabilization(real, mode, 5);
    const auto got = compute_stabilization(mixed, mode, 5);
    ASSERT_TRUE(expected && got);
    expect_same_crop(*got, *expected);
    // Both kinds of stray are counted, whether they match among themselves or not.
    EXPECT_EQ(got->unmatched, static_cast<long long>(f + u));
    for (std::size_t i = 0, k = 0; i < pattern.size(); ++i) {
        const Correction& c = got->corrections[i];
        // `k` advances only at an R, so it walks through the yardstick while `i` walks through the
        // mixed list. A stray is expected to have the default correction, which moves nothing.
        const Correction want = pattern[i] == 'R' ? expected->corrections[k++] : Correction{};
        EXPECT_NEAR(c.dx, want.dx, tolerance) << i;
        EXPECT_NEAR(c.dy, want.dy, tolerance) << i;
    }
}

// The patterns cover strays at regular places, as many F as R, strays at the start, a stray
// between just two real frames, and a single one in a long run. With F and R in equal number, the
// scene that comes first is the one expected to count.
INSTANTIATE_TEST_SUITE_P(
    Patterns, StrayFrames,
    ::testing::Combine(::testing::Values("lock", "smooth"),
                       ::testing::Values("RRFRRFRRFRRF", "RFRFRFRFRF", "UUURRRRRRRRR", "RUR", "RRRRRURRRR")),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

// Photos of which no two belong together are not stabilised at all: no crop, nothing moved.
TEST_F(MotionSequence, UnrelatedPhotosAreLeftAsTheyAre) {
    Sources unrelated;
    // Each photo has a seed of its own, so none shares its scene with another.
    for (unsigned i = 0; i < 8; ++i)
        unrelated.emplace_back(fixtures::write_jpeg(dir / ("u" + std::to_string(i) + ".jpg"), fixtures::textured(480, 320, 300 + i), 95));
    for (const std::string mode : {"lock", "smooth"}) {
        const auto got = compute_stabilization(unrelated, mode, 5);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->crop_percent(), 0.0) << mode;
        // One of the eight photos is not counted, which leaves seven.
        EXPECT_EQ(got->unmatched, 7) << mode;
        for (const Correction& c : got->corrections) {
            EXPECT_EQ(c.dx, 0.0);
            EXPECT_EQ(c.dy, 0.0);
        }
    }
}

TEST_F(MotionSequence, AForeignFrameIsUnmeasuredAndBridged) {
    // Most pairs match well: that is what a weak match is measured against.
    const Sources sources = {frame("a.jpg", 20, 20), frame("b.jpg", 24, 18),
                             fixtures::write_jpeg(dir / "other.jpg", fixtures::textured(480, 320, 99), 95),
                             frame("c.jpg", 21, 18), frame("d.jpg", 22, 19), frame("e.jpg", 20, 20)};
    const auto analysis = measure_motion(sources, 2);
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->unmeasured, (std::vector<int>{2}));
    // The foreign frame gets no shift, and the next real one is measured from the last real one
    // before it.
    EXPECT_FALSE(analysis->shifts.contains(2));
    ASSERT_TRUE(analysis->shifts.contains(3));
    EXPECT_NEAR(analysis->shifts.at(3).first * 480, 3.0, 0.1);  // from b, over the foreign frame
    EXPECT_NEAR(analysis->shifts.at(3).second * 320, 0.0, 0.1);
}

TEST_F(MotionSequence, NothingToMeasureOrCancelledIsAbsent) {
    // A single photo makes no pair, and neither does an empty list. Both are absent results,
    // unlike a measurement that finds no motion.
    EXPECT_FALSE(measure_motion({frame("a.jpg", 0, 0), std::nullopt}));
    EXPECT_FALSE(measure_motion({}));
    const Sources sources = {frame("a.jpg", 0, 0), frame("b.jpg", 1, 0), frame("c.jpg", 2, 0)};
    int polls = 0;
    // The cancel function is asked more than once and stops the work at its second answer, when
    // part of it may be done already. No partial result is returned.
    EXPECT_FALSE(measure_motion(sources, 1, {}, [&] { return ++polls >= 2; }));
    EXPECT_FALSE(measure_motion(sources, 2, {}, [] { return true; }));
}

// ---- Determinism -------------------------------------------------------------------------------------------------

class RepeatedAnalysis : public ::testing::Test {
protected:
    // Frames cut from one picture at the given offsets, `w` x `h`, written under `tag`.
    Sources cut(const std::string& tag, int w, int h, const std::vector<std::pair<int, int>>& offsets) {
        // The scene is 24 pixels larger than the cut both ways, so offsets may run from 0 to 24.
        // The seed follows from the width: the same width and height give the same scene again.
        const Image scene = fixtures::textured(w + 24, h + 24, static_cast<unsigned>(w));
        Sources sources;
        for (std::size_t i = 0; i < offsets.size(); ++i)
            sources.emplace_back(fixtures::write_jpeg(dir / (tag + std::to_string(i) + ".jpg"),
                                                      crop(scene, offsets[i].first, offsets[i].second, w, h), 92));
        return sources;
    }
    // Analyses of other sizes in between: other transform sizes, scalers and scratch sizes on every thread.
    void analyse_other_sizes() {
        // The photos are written under other names beside those of the test, so the pictures being
        // compared stay untouched.
        for (const auto& [w, h] : {std::pair{200, 150}, std::pair{320, 180}, std::pair{150, 150}}) {
            const Sources other = cut("other" + std::to_string(w), w, h, {{0, 0}, {3, 1}, {1, 4}});
            // A failed assertion ends only this helper; the test that called it goes on.
            ASSERT_TRUE(measure_motion(other, 2));
            ASSERT_TRUE(measure_anchor_motion(other, {{0.1, 0.1, 0.2, 0.3}, {0.7, 0.6, 0.1, 0.1}}, 2));
        }
    }
    fixtures::TempDir dir;
    std::vector<AnchorRegion> regions = {{0.2, 0.2, 0.15, 0.2}, {0.6, 0.55, 0.15, 0.2}};
};

// Comparing the bytes is stricter than ==, as it tells -0.0 from 0.0. It is meaningful only for a
// type without padding bytes.
bool same_bits(const Correction& a, const Correction& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(const Pose& a, const Pose& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Joined sequences are each cropped for themselves: a shaken one does not crop a steady one.
TEST_F(RepeatedAnalysis, EachSequenceIsCroppedForItself) {
    // The shaken cuts have a median of 12 across and stray up to 10 pixels from it; the steady
    // ones stray by 1.
    const Sources shaken = cut("shaken", 240, 160, {{4, 4}, {20, 2}, {2, 18}, {12, 12}, {18, 20}});
    const Sources steady = cut("steady", 200, 150, {{10, 10}, {11, 10}, {10, 11}, {11, 11}, {10, 10}});
    Sources joined = shaken;
    joined.insert(joined.end(), steady.begin(), steady.end());
    const auto alone_shaken = compute_stabilization(shaken, "lock");
    const auto alone_steady = compute_stabilization(steady, "lock");
    // The last argument lists where the sequences begin: at 0 and at 5.
    const auto got = compute_stabilization(joined, "lock", 30, 0.1, std::nullopt, {}, {}, {}, {0, 5});
    ASSERT_TRUE(got && alone_shaken && alone_steady);
    // Ensures that the two crops differ clearly, about 10/240 against 1/200 of the width.
    // Otherwise a shared crop could pass unnoticed.
    ASSERT_GT(alone_shaken->crop_x, 4 * alone_steady->crop_x);
    for (std::size_t i = 0; i < joined.size(); ++i) {
        const Stabilization& alone = i < 5 ? *alone_shaken : *alone_steady;
        // Compared exactly, without a tolerance: joining must not change the result of a sequence
        // at all.
        EXPECT_EQ(got->crop_at(i).x, alone.crop_x) << i;
        EXPECT_EQ(got->crop_at(i).y, alone.crop_y) << i;
    }
    // The single crop of the whole result is that of the sequence that needs more.
    EXPECT_EQ(got->crop_x, alone_shaken->crop_x);
    EXPECT_EQ(alone_shaken->crop_at(3).x, alone_shaken->crop_x) << "one sequence: one crop";
}

TEST_F(RepeatedAnalysis, SameFramesGiveTheSameBitsAfterAnalysesOfOtherSizes) {
    // Analysed once, then again after other work and with 3 as the worker argument instead of 2.
    // Neither leftovers in reused buffers nor the way the work is shared out may show in the
    // results.
    const Sources frames = cut("frame", 240, 160, {{10, 10}, {13, 9}, {8, 12}, {11, 11}, {14, 7}});
    const auto motion = measure_motion(frames, 2);
    const auto anchored = measure_anchor_motion(frames, regions, 2);
    const auto smooth = compute_stabilization(frames, "smooth", 3, 0.1, std::nullopt, 2);
    ASSERT_TRUE(motion && anchored && smooth);
    analyse_other_sizes();
    const auto motion_again = measure_motion(frames, 3);
    const auto anchored_again = measure_anchor_motion(frames, regions, 3);
    const auto smooth_again = compute_stabilization(frames, "smooth", 3, 0.1, std::nullopt, 3);
    ASSERT_TRUE(motion_again && anchored_again && smooth_again);
    EXPECT_EQ(motion->shifts, motion_again->shifts);
    ASSERT_EQ(anchored->poses.size(), anchored_again->poses.size());
    for (const auto& [position, pose] : anchored->poses)
        EXPECT_TRUE(same_bits(pose, anchored_again->poses.at(position))) << position;
    EXPECT_EQ(anchored->confidence, anchored_again->confidence);
    ASSERT_EQ(smooth->corrections.size(), smooth_again->corrections.size());
    for (std::size_t i = 0; i < smooth->corrections.size(); ++i)
        EXPECT_TRUE(same_bits(smooth->corrections[i], smooth_again->corrections[i])) << i;
}

TEST_F(RepeatedAnalysis, BuildsWithOtherAnalysesBetweenWriteTheSameVideo) {
    const Sources photos = cut("DCIM/100MEDIA/IMG", 240, 160, {{10, 10}, {13, 9}, {8, 12}, {11, 11}});
    // The cache is off, so the second build measures and renders everything anew instead of
    // reusing the first one's work.
    BuildOptions options{.dcim_dir = dir / "DCIM", .width = 240, .effects = {.stabilize = true}, .use_cache = false};
    options.output_path = dir / "first.mp4";
    build_timelapse(options);
    // These photos land outside the DCIM folder, so the second build does not collect them.
    analyse_other_sizes();
    options.output_path = dir / "second.mp4";
    build_timelapse(options);
    // The files are compared byte for byte, so container and encoder settings have to come out the
    // same too, not just the pictures.
    EXPECT_EQ(read_file(dir / "first.mp4"), read_file(dir / "second.mp4"));
}

// ---- Anchor motion -----------------------------------------------------------------------------------------------

TEST(AnchorBoxes, MarginIsAFractionOfTheFrame) {
    const std::vector<AnchorRegion> regions = {{0.5, 0.5, 0.1, 0.1},      // the worked example
                                               {0.0, 0.92, 0.06, 0.1},    // clipped at the edges
                                               {1.15, 0.2, 0.1, 0.1},     // starts at the right edge: no box
                                               {0.3, 0.3, 0.0, -0.29}};   // too short
    // The frame is given as height, then width, and a box as its x range, then its y range. The
    // margin is 0.15 of the frame: the first region spans 480 to 576 across, and 144 more on each
    // side gives 336 to 720. Starts are rounded down and ends up, so 201.6 becomes 202 and 492.8
    // becomes 492. The last region would be only about seven rows high and gets no box.
    EXPECT_EQ(_anchor_boxes({640, 960}, regions),
              (std::vector<SearchBox>{{336, 720, 224, 480}, {0, 202, 492, 640}}));
}

TEST(AnchorBoxes, NonFiniteOrHugeRegionsAreClippedOrDropped) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // The first three contain NaN or come to it, as infinity minus infinity does. The next two lie
    // far off the left and right edges. None of them gives a box.
    const std::vector<AnchorRegion> regions = {{nan, 0.5, 0.1, 0.1},    {0.5, 0.5, 0.1, nan},  {inf, 0.2, -inf, 0.1},
                                               {-1e300, 0.2, 0.1, 0.1}, {1e300, 0.2, 0.1, 0.1}, {0.5, 0.5, 1e300, inf},
                                               {-1e300, -1e300, 2e300, 2e300}};
    // Two regions survive, cut to the frame. One starts inside it and runs on without end; the
    // other begins far outside and ends far beyond, so it covers the whole picture.
    EXPECT_EQ(_anchor_boxes({640, 960}, regions), (std::vector<SearchBox>{{336, 960, 224, 640}, {0, 960, 0, 640}}));
}

TEST(WeighMatches, RegionsAtHalfTheBestPeakDropOut) {
    // The third value of a match is its peak. 0.4 is exactly half of the best peak, 0.8, and is
    // dropped already at that limit.
    const auto first = _weigh_matches({{0, 0, 0.8, 1, 1}, {0, 0, 0.4, 2, 2}});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_DOUBLE_EQ(first[0].weight, 0.8);
    const auto second = _weigh_matches({{0, 0, 0.8, 1, 1}, {0, 0, 0.6, 2, 2}});
    ASSERT_EQ(second.size(), 2u);
    EXPECT_DOUBLE_EQ(second[0].weight, 0.8);
    // The weight falls off towards the limit: 0.6 lies halfway between 0.4 and 0.8, so it counts
    // with half its peak, 0.3.
    EXPECT_NEAR(second[1].weight, 0.3, 1e-12);
}

// A region match holds its shift in pixels, its weight and the centre of its region.
struct FitCase {
    const char* name;
    std::vector<RegionMatch> kept;
    Pose expected;
};

using fixtures::PrintTo;

class FitPose : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitPose, SimilarityOfTheRegionShifts) {
    const FitCase& c = GetParam();
    // The fit is made about the centre of a 960 x 640 picture, the point (480, 320).
    const Pose p = _fit_pose(c.kept, 960, 640);
    EXPECT_NEAR(p.dx, c.expected.dx, 1e-6);
    EXPECT_NEAR(p.dy, c.expected.dy, 1e-6);
    EXPECT_NEAR(p.angle, c.expected.angle, 1e-6);
    EXPECT_NEAR(p.scale, c.expected.scale, 1e-6);
}

// Region shifts of a rotation `angle` and scale `scale` about the centre of a 960 x 640 image.
RegionMatch moved(double cx, double cy, double angle, double scale) {
    // Turns and scales the point relative to the centre and returns how far it moved. Regions that
    // follow one exact similarity must lead the fit back to that angle and scale.
    const double x = cx - 480, y = cy - 320;
    const double qx = scale * (std::cos(angle) * x - std::sin(angle) * y), qy = scale * (std::sin(angle) * x + std::cos(angle) * y);
    return {qx - x, qy - y, 1.0, cx, cy};
}

// One region gives only a shift. Two regions 20 pixels apart are too close to show a rotation, so
// their weighted mean counts: (0.8 * 3 + 0.3 * 5) / 1.1 = 39/11. In the rotation case, points 240
// pixels from the centre move by 2.4, a slope of 0.01. The two limit cases exceed what is
// accepted, and are held to an angle of 0.035 and a scale of 1.03.
INSTANTIATE_TEST_SUITE_P(
    Examples, FitPose,
    ::testing::Values(FitCase{"one_region", {{3, 1, 0.9, 300, 200}}, {3, 1, 0, 1}},
                      FitCase{"close_regions", {{3, 1, 0.8, 470, 320}, {5, 1, 0.3, 490, 320}}, {39.0 / 11.0, 1, 0, 1}},
                      FitCase{"rotation", {{0, -2.4, 1, 240, 320}, {0, 2.4, 1, 720, 320}}, {0, 0, std::atan(0.01), std::sqrt(1.0001)}},
                      FitCase{"scale", {moved(240, 160, 0, 1.01), moved(720, 480, 0, 1.01)}, {0, 0, 0, 1.01}},
                      FitCase{"rotation_limit", {moved(240, 320, 0.05, 1), moved(720, 320, 0.05, 1)}, {0, 0, 0.035, 1}},
                      FitCase{"scale_limit", {moved(240, 160, 0, 1.05), moved(720, 480, 0, 1.05)}, {0, 0, 0, 1.03}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrientField, DoubledAngleUnitVectorsAboveTheFloor) {
    // A ramp to the right: every gradient points along +x, the weakest fifth (the brightest columns) drops out.
    AnalysisImage ramp{50, 20, std::vector<float>(1000)};
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 50; ++x) ramp.values[y * 50 + x] = 10.0f + x;
    const OrientationField field = _orient_field(ramp);
    ASSERT_EQ(field.width, 50);
    ASSERT_EQ(field.height, 20);
    for (int x = 0; x < 50; ++x) {
        // The slope of the ramp is the same everywhere, so the bright columns can only be the
        // weakest if a gradient is judged against the brightness around it. A fifth of 50 columns
        // is 10, which leaves 0 to 39.
        const std::complex<float> expected = x < 40 ? 1.0f : 0.0f;
        EXPECT_EQ(field.values[5 * 50 + x], expected) << x;
    }
    // Gradients along y double to the angle pi: -1, whichever way the contrast goes.
    AnalysisImage steps{20, 20, std::vector<float>(400, 30.0f)};
    // A bright line in row 10 and a dark one in row 15 on an even ground. Rows 9 and 11 see
    // gradients pointing towards the line from either side, and row 14 sees the reversed contrast.
    for (int x = 0; x < 20; ++x) steps.values[10 * 20 + x] = 200.0f, steps.values[15 * 20 + x] = 0.0f;
    const OrientationField horizontal = _orient_field(steps);
    EXPECT_NEAR(horizontal.values[9 * 20 + 4].real(), -1.0f, 1e-6);
    EXPECT_NEAR(horizontal.values[11 * 20 + 4].real(), -1.0f, 1e-6);
    EXPECT_NEAR(horizontal.values[14 * 20 + 4].real(), -1.0f, 1e-6);
    // Far from both lines there is no gradient, so the field is zero and takes no part in a match.
    EXPECT_EQ(horizontal.values[2 * 20 + 4], std::complex<float>(0.0f));
}

TEST(OrientPeak, InsensitiveToReversedContrast) {
    const AnalysisImage a = gray_of(fixtures::textured(128, 96, 2));
    // The content is moved by -2 and 1 and then turned into its negative. That turns each gradient
    // by half a circle, which the doubled angle makes a full one, so the directions still agree.
    AnalysisImage reversed = rolled(a, -2, 1);
    for (float& v : reversed.values) v = 255.0f - v;
    const auto same = _orient_peak(_orient_field(a), _orient_field(a));
    ASSERT_TRUE(same);
    EXPECT_NEAR(same->peak, 1.0, 1e-9);
    EXPECT_NEAR(same->dx, 0.0, 1e-9);
    const auto r = _orient_peak(_orient_field(a), _orient_field(reversed));
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->dx, -2.0, 0.15);
    EXPECT_NEAR(r->dy, 1.0, 0.15);
    EXPECT_GT(r->peak, 0.3);
}

TEST(OrientPeak, AbsentWithoutEdgesOrMatchingShapes) {
    const OrientationField flat = _orient_field(AnalysisImage{64, 48, std::vector<float>(64 * 48, 100.0f)});
    // An even picture leaves the field empty, and there is nothing to match, even with itself.
    EXPECT_FALSE(_orient_peak(flat, flat));
    // Fifteen rows are too few. The 32 x 32 field below is refused only because its partner is
    // missing.
    const OrientationField small = _orient_field(gray_of(fixtures::textured(32, 15)));
    EXPECT_FALSE(_orient_peak(small, small));
    EXPECT_FALSE(_orient_peak(_orient_field(gray_of(fixtures::textured(32, 32))), std::nullopt));
}

class AnchorSequence : public ::testing::Test {
protected:
    // The pictures are made at this size, so fractions of it turn back into the pixels that the
    // poses are given in.
    static constexpr int WIDTH = 960, HEIGHT = 640;
    // The reference content at pose `pose` (translation in pixels), as a JPEG.
    std::filesystem::path frame(const std::string& name, const Pose& pose, bool changed = true, bool reverse_region = false) {
        // The pose is written as a correction: pixels become fractions of the frame, and a crop of
        // zero keeps the size and applies no zoom of its own.
        Frame warped = apply_stabilization(reference, {pose.dx / WIDTH, pose.dy / HEIGHT, pose.angle, pose.scale}, 0, 0);
        Image image = *warped;
        // Done after the warp and in the frame's own coordinates, so the changed content stands
        // still while the anchors move. Anything but the anchors would thus suggest that nothing
        // moved.
        if (changed) overwrite_outside_regions(image);
        if (reverse_region) reverse(image, regions[1]);
        return fixtures::write_jpeg(dir / name, image, 95);
    }
    // Content away from the regions has changed since the reference (a building site).
    void overwrite_outside_regions(Image& image) const {
        for (int y = 0; y < HEIGHT; ++y)
            for (int x = 0; x < WIDTH; ++x)
                if (!near_region(x, y))
                    std::fill_n(image.row(y) + 3 * x, 3,
                                static_cast<std::uint8_t>(128 + 40 * std::sin(0.05 * x + 0.03 * y) + 30 * std::cos(0.02 * x - 0.07 * y)));
    }
    // A border of 0.05 of the frame, 48 pixels across and 32 down, is left around each region, so
    // the anchors' content is still there after moving by the few pixels the tests use.
    bool near_region(int x, int y) const {
        for (const AnchorRegion& r : regions)
            if (x >= (r.x - 0.05) * WIDTH && x < (r.x + r.w + 0.05) * WIDTH && y >= (r.y - 0.05) * HEIGHT &&
                y < (r.y + r.h + 0.05) * HEIGHT)
                return true;
        return false;
    }
    // Turns the region into its negative, as when light and shadow have changed sides.
    static void reverse(Image& image, const AnchorRegion& r) {
        for (int y = static_cast<int>(r.y * HEIGHT); y < (r.y + r.h) * HEIGHT; ++y)
            for (int x = static_cast<int>(r.x * WIDTH); x < (r.x + r.w) * WIDTH; ++x)
                for (int c = 0; c < 3; ++c) image.row(y)[3 * x + c] = static_cast<std::uint8_t>(255 - image.row(y)[3 * x + c]);
    }

    fixtures::TempDir dir;
    // The reference is shared and never written to; each frame works on a copy.
    Frame reference = freeze(fixtures::textured(WIDTH, HEIGHT, 21));
    std::vector<AnchorRegion> regions = {{0.2, 0.2, 0.15, 0.2}, {0.6, 0.55, 0.15, 0.2}};
};

TEST_F(AnchorSequence, RecoversRotationScaleAndShiftDespiteReversedLighting) {
    const Pose truth{6.0, -4.0, 0.01, 1.006};
    // The third photo is moved, changed around the anchors and has one anchor reversed. The last
    // one is not moved, but its surroundings have changed too.
    const Sources sources = {frame("ref.jpg", {}, false), std::nullopt, frame("moved.jpg", truth, true, true),
                             frame("same.jpg", {})};
    ProgressLog log;
    const auto analysis = measure_anchor_motion(sources, regions, 2, log.callback());
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->n, 4);
    EXPECT_EQ(analysis->valid, (std::vector<int>{0, 2, 3}));
    // The first photo is the reference. It has a pose and a confidence of 1 without being matched,
    // which is why progress runs to 2 for three photos.
    EXPECT_EQ(analysis->reference, 0);
    EXPECT_DOUBLE_EQ(analysis->aspect, 1.5);
    EXPECT_DOUBLE_EQ(analysis->confidence.at(0), 1.0);
    ASSERT_EQ(analysis->poses.size(), 3u);
    const Pose p = analysis->poses.at(2);
    // Poses hold the shift as fractions of width and height, hence the conversion back to pixels;
    // the angle is in radians.
    EXPECT_NEAR(p.dx * WIDTH, truth.dx, 0.3);
    EXPECT_NEAR(p.dy * HEIGHT, truth.dy, 0.3);
    EXPECT_NEAR(p.angle, truth.angle, 1e-3);
    EXPECT_NEAR(p.scale, truth.scale, 1e-3);
    const Pose same = analysis->poses.at(3);
    EXPECT_NEAR(same.dx * WIDTH, 0.0, 0.2);
    EXPECT_NEAR(same.angle, 0.0, 5e-4);
    EXPECT_GT(analysis->confidence.at(3), 0.2);
    EXPECT_EQ(log.totals, (std::vector<long long>{2, 2}));
    EXPECT_THAT(log.messages, ::testing::Each(std::string("matching anchors")));
}

TEST_F(AnchorSequence, IdenticalFrameMatchesPerfectlyWithOneRegion) {
    const auto path = fixtures::write_jpeg(dir / "a.jpg", *reference, 95);
    fixtures::write_bytes(dir / "bad.jpg", {1, 2, 3});
    // The unreadable file comes first, so the reference moves on to the next photo. The broken one
    // gets neither a pose nor a confidence.
    const auto analysis = measure_anchor_motion({dir / "bad.jpg", path, path}, {regions[0]}, 1);
    ASSERT_TRUE(analysis);
    EXPECT_EQ(analysis->reference, 1);
    EXPECT_FALSE(analysis->poses.contains(0));
    EXPECT_FALSE(analysis->confidence.contains(0));
    const Pose p = analysis->poses.at(2);
    EXPECT_NEAR(p.dx, 0.0, 1e-9);
    EXPECT_NEAR(p.dy, 0.0, 1e-9);
    // One region cannot tell a rotation or a scale, so both are left at exactly 0 and 1.
    EXPECT_DOUBLE_EQ(p.angle, 0.0);
    EXPECT_DOUBLE_EQ(p.scale, 1.0);
    EXPECT_NEAR(analysis->confidence.at(2), 1.0, 1e-9);
}

TEST_F(AnchorSequence, AbsentWithoutRegionsBoxesReferenceOrWhenCancelled) {
    const auto a = fixtures::write_jpeg(dir / "a.jpg", *reference, 90);
    const Sources sources = {a, a, a};
    // In turn: no regions, a region off the picture that gives no search box, a single photo, no
    // readable photo to serve as the reference, and a cancel at the first question.
    EXPECT_FALSE(measure_anchor_motion(sources, {}));
    EXPECT_FALSE(measure_anchor_motion(sources, {{1.15, 0.2, 0.1, 0.1}}));
    EXPECT_FALSE(measure_anchor_motion({a}, regions));
    fixtures::write_bytes(dir / "bad.jpg", {1});
    EXPECT_FALSE(measure_anchor_motion({dir / "bad.jpg", dir / "bad.jpg"}, regions));
    EXPECT_FALSE(measure_anchor_motion(sources, regions, 2, {}, [] { return true; }));
}

// ---- Corrections -------------------------------------------------------------------------------------------------

MotionAnalysis motion_of_path(const std::vector<double>& xs) {
    // Builds an analysis straight from positions, so the derivation can be checked with exact
    // numbers. Each shift is the step from the slot before, and the first slot has none.
    MotionAnalysis analysis{static_cast<int>(xs.size()), {}, {}};
    for (std::size_t i = 0; i < xs.size(); ++i) {
        analysis.valid.push_back(static_cast<int>(i));
        if (i > 0) analysis.shifts[static_cast<int>(i)] = {xs[i] - xs[i - 1], 0.0};
    }
    return analysis;
}

TEST(DeriveLock, PinsToTheMedianPosition) {
    // The median of five positions at 0 and five at 0.02 is their middle, 0.01, so both halves
    // move by 0.01 towards each other.
    const Stabilization s = derive_stabilization(motion_of_path({0, 0, 0, 0, 0, 0.02, 0.02, 0.02, 0.02, 0.02}));
    ASSERT_EQ(s.corrections.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_NEAR(s.corrections[i].dx, i < 5 ? 0.01 : -0.01, 1e-12);
        EXPECT_EQ(s.corrections[i].dy, 0.0);
        EXPECT_EQ(s.corrections[i].angle, 0.0);
        EXPECT_EQ(s.corrections[i].scale, 1.0);
    }
    EXPECT_NEAR(s.crop_x, 0.01, 1e-12);
    EXPECT_EQ(s.crop_y, 0.0);
    // The crop is taken from both sides, so 0.01 costs two percent of the width.
    EXPECT_NEAR(s.crop_percent(), 2.0, 1e-9);
    EXPECT_FALSE(s.reference);
}

TEST(DeriveLock, ClipsToTheLargestShift) {
    // The last argument is the largest allowed shift. The median position is 0.3, so the first
    // photo would have to move by 0.3 and is held at 0.1, and so is the crop.
    const Stabilization s = derive_stabilization(motion_of_path({0, 0.3, 0.3}), "lock", 30, 0.1);
    EXPECT_NEAR(s.corrections[0].dx, 0.1, 1e-12);  // 0.3 before clipping
    EXPECT_NEAR(s.crop_x, 0.1, 1e-12);
    const Stabilization small = derive_stabilization(motion_of_path({0, 0.15, 0.15}), "lock", 30, 0.1);
    EXPECT_NEAR(small.corrections[0].dx, 0.1, 1e-12);  // 0.15 before clipping
}

TEST(DeriveLock, MissingShiftsAndSourcelessSlotsAreNoMotion) {
    // Slot 1 has no photo, and slot 3 has a photo but no measured shift.
    MotionAnalysis analysis{5, {0, 2, 3, 4}, {{2, {0.0, 0.01}}, {4, {0.0, 0.02}}}};
    const Stabilization s = derive_stabilization(analysis);
    // Path y: 0, -, 0.01, 0.01 (no entry), 0.03; median 0.01.
    EXPECT_NEAR(s.corrections[0].dy, 0.01, 1e-12);
    EXPECT_NEAR(s.corrections[2].dy, 0.0, 1e-12);
    EXPECT_NEAR(s.corrections[3].dy, 0.0, 1e-12);
    EXPECT_NEAR(s.corrections[4].dy, -0.02, 1e-12);
    // The crop follows from the largest correction, that of the last photo.
    EXPECT_NEAR(s.crop_y, 0.02, 1e-12);
}

TEST(DeriveSmooth, CentredAverageWithReplicatedEnds) {
    const Stabilization s = derive_stabilization(motion_of_path({0, 0.01, 0, 0.01, 0}), "smooth", 3);
    // A window of 3 takes one neighbour on each side, and the first and last positions are
    // repeated beyond the ends. Slot 0 averages 0, 0 and 0.01, slot 2 averages 0.01, 0 and 0.01.
    const std::vector<double> targets = {1 / 300.0, 1 / 300.0, 2 / 300.0, 1 / 300.0, 1 / 300.0};
    const std::vector<double> path = {0, 0.01, 0, 0.01, 0};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(s.corrections[i].dx, targets[i] - path[i], 1e-12) << i;
    // Windows 0 .. 2 average over 3 slots as well.
    const Stabilization tiny = derive_stabilization(motion_of_path({0, 0.01, 0, 0.01, 0}), "smooth", 0);
    EXPECT_NEAR(tiny.corrections[2].dx, 2 / 300.0, 1e-12);
    // A window far beyond the sequence costs no more than the sequence: the ends' copies dominate the average.
    const Stabilization huge =
        derive_stabilization(motion_of_path({0.02, 0.01, 0, 0.01, 0.04}), "smooth", std::numeric_limits<int>::max());
    // The endless copies of 0.02 before and 0.04 after average to 0.03, and the slot itself sits
    // at 0.
    EXPECT_NEAR(huge.corrections[2].dx, 0.03, 1e-6);
}

TEST(DeriveMotion, UnmeasuredFramesAreLeftAsTheyAreAndLeaveTheCropAlone) {
    MotionAnalysis analysis = motion_of_path({0, 0.01, 0.01, 0.02, 0.02});
    // Rebuilds by hand what measuring over a foreign frame leaves: no shift at slot 2, and at slot
    // 3 one that spans both steps.
    analysis.shifts.erase(2);
    analysis.shifts[3] = {0.01, 0.0};  // from slot 1, over the unmeasured slot 2
    analysis.unmeasured = {2};
    const Stabilization s = derive_stabilization(analysis, "lock");
    // Measured path 0, 0.01, 0.02, 0.02: target 0.015.
    EXPECT_NEAR(s.corrections[1].dx, 0.005, 1e-12);
    EXPECT_NEAR(s.corrections[3].dx, -0.005, 1e-12);
    EXPECT_NEAR(s.corrections[2].dx, 0.0, 1e-12);  // uncorrected
    // The crop comes from slot 0, which moves from 0 to 0.015; slot 2 adds nothing to it.
    EXPECT_NEAR(s.crop_x, 0.015, 1e-12);
}

// Each entry is a pose and its confidence, in order of the slots, and the first one is the
// reference.
AnchorAnalysis anchors_with(const std::vector<std::pair<Pose, double>>& matched, double aspect = 1.0) {
    AnchorAnalysis analysis{static_cast<int>(matched.size()), {}, 0, {}, {}, aspect};
    for (std::size_t i = 0; i < matched.size(); ++i) {
        analysis.valid.push_back(static_cast<int>(i));
        analysis.poses[static_cast<int>(i)] = matched[i].first;
        analysis.confidence[static_cast<int>(i)] = matched[i].second;
    }
    return analysis;
}

TEST(DeriveAnchor, PoorMatchesAreInterpolated) {
    const AnchorAnalysis analysis =
        anchors_with({{{}, 1.0}, {{0.01, 0, 0, 1}, 0.9}, {{0.02, 0, 0, 1}, 0.85}, {{0.5, 0, 0, 1}, 0.2}, {{0.04, 0, 0, 1}, 0.88}});
    // The mode is given as smooth, yet all frames aim at one common pose, the median of the good
    // matches.
    const Stabilization s = derive_stabilization(analysis, "smooth", 5, 0.1);
    ASSERT_EQ(s.corrections.size(), 5u);
    EXPECT_EQ(s.reference, 0);
    // Target dx = median(0, 0.01, 0.02, 0.04) = 0.015; the frame at 0.2 sits at 0.03 on the path.
    EXPECT_NEAR(s.corrections[0].dx, 0.015, 1e-12);
    EXPECT_NEAR(s.corrections[3].dx, -0.015, 1e-12);
    EXPECT_NEAR(s.corrections[4].dx, -0.025, 1e-12);
    EXPECT_NEAR(s.crop_x, 0.025, 1e-12);
}

TEST(DeriveAnchor, OnlyTheReferenceGivesIdentity) {
    // Slots 0 and 2 have photos but no poses. With only the reference's own pose there is nothing
    // to correct, and no crop is taken.
    AnchorAnalysis analysis{3, {0, 1, 2}, 1, {{1, Pose{}}}, {{1, 1.0}}, 1.5};
    const Stabilization s = _derive_anchor_stabilization(analysis, 0.1);
    ASSERT_EQ(s.corrections.size(), 3u);
    for (const Correction& c : s.corrections) {
        EXPECT_EQ(c.dx, 0.0);
        EXPECT_EQ(c.angle, 0.0);
        EXPECT_EQ(c.scale, 1.0);
    }
    EXPECT_EQ(s.crop_x, 0.0);
    EXPECT_EQ(s.crop_y, 0.0);
    EXPECT_EQ(s.reference, 1);
}

TEST(DeriveAnchor, RotationSplitsBetweenFramesAndWidensTheCrop) {
    // The common target of angles 0 and 0.01 is 0.005, so each frame turns by half and neither by
    // the full amount.
    const Stabilization s = _derive_anchor_stabilization(anchors_with({{{}, 1.0}, {{0, 0, 0.01, 1}, 0.9}}, 1.5), 0.1);
    EXPECT_NEAR(s.corrections[0].angle, 0.005, 1e-12);
    EXPECT_NEAR(s.corrections[1].angle, -0.005, 1e-12);
    for (const Correction& c : s.corrections) {
        EXPECT_NEAR(c.dx, 0.0, 1e-12);
        EXPECT_NEAR(c.dy, 0.0, 1e-12);
        EXPECT_NEAR(c.scale, 1.0, 1e-12);
    }
    // With the height as 1 and the width as 1.5, a corner lies 0.75 across and 0.5 down from the
    // centre. Turned by 0.005 it moves 0.5 * 0.005 plus a small second-order part across,
    // 0.0025094, which divided by 1.5 gives 0.0016729. Down it moves about 0.75 * 0.005, which
    // gives 0.0037562.
    EXPECT_NEAR(s.crop_x, 0.0016729, 1e-7);
    EXPECT_NEAR(s.crop_y, 0.0037562, 1e-7);
}

TEST(DeriveAnchor, TranslationFollowsTheRotatedFrame) {
    // A frame rotated by 0.02 whose centre also moved: the correction undoes both about the centre.
    const Stabilization s = _derive_anchor_stabilization(anchors_with({{{}, 1.0}, {{0.01, 0.02, 0.02, 1.01}, 1.0}}, 2.0), 0.1);
    // The median of two poses is their mean, taken for each value by itself.
    const Pose target{0.005, 0.01, 0.01, 1.005};
    const Correction& c = s.corrections[1];
    const double ds = target.scale / 1.01, da = target.angle - 0.02;
    EXPECT_NEAR(c.scale, ds, 1e-12);
    EXPECT_NEAR(c.angle, da, 1e-12);
    // The frame's own shift is turned and scaled by the correction before it is subtracted. Widths
    // are multiplied by the aspect of 2 first, because a rotation mixes x and y and both must be
    // in the same unit.
    EXPECT_NEAR(c.dx * 2.0, target.dx * 2.0 - ds * (std::cos(da) * 0.02 - std::sin(da) * 0.02), 1e-12);
    EXPECT_NEAR(c.dy, target.dy - ds * (std::sin(da) * 0.02 + std::cos(da) * 0.02), 1e-12);
}

TEST(ComputeStabilization, AnchorModeNeedsRegions) {
    const Sources sources = {std::nullopt, std::nullopt};
    // A list that is not given and a list that is empty are the same error. The sources hold no
    // photo, so the error has to come before any measuring.
    for (const auto& anchors : {std::optional<std::vector<AnchorRegion>>{}, std::optional(std::vector<AnchorRegion>{})}) {
        try {
            compute_stabilization(sources, "anchor", 30, 0.1, anchors);
            FAIL() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Anchor stabilization needs at least one anchor region.");
        }
    }
}

TEST(ComputeStabilization, MeasuresAndDerives) {
    fixtures::TempDir dir;
    const Image scene = fixtures::textured(520, 340, 4);
    Sources sources;
    // The middle photo is cut 6 pixels further right and the others at the same place, so the
    // median position is that of the outer two and only the middle one is corrected.
    for (int i = 0; i < 3; ++i)
        sources.emplace_back(fixtures::write_jpeg(dir / (std::to_string(i) + ".jpg"), crop(scene, 10 + (i == 1 ? 6 : 0), 10, 480, 320), 95));
    const auto s = compute_stabilization(sources, "lock", 30, 0.1, std::nullopt, 2);
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->corrections[1].dx * 480, 6.0, 0.15);  // the middle frame jumped 6 px left
    EXPECT_NEAR(s->corrections[0].dx, 0.0, 1e-3);
    // One photo has nothing to be measured against, so the result is absent.
    EXPECT_FALSE(compute_stabilization({sources[0]}, "smooth"));
    const auto anchored = compute_stabilization(sources, "anchor", 30, 0.1, std::vector<AnchorRegion>{{0.3, 0.3, 0.3, 0.3}}, 2);
    ASSERT_TRUE(anchored);
    EXPECT_EQ(anchored->reference, 0);
}

// ---- Applying a correction ---------------------------------------------------------------------------------------

Frame ramp_frame(int w, int h) {
    // Each value is 10 + 2x + c, at most 210 for a width of 100. Neighbouring columns differ, and
    // so do the channels, so a picture off by one column or with swapped colours is noticed.
    Image image(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) image.row(y)[3 * x + c] = static_cast<std::uint8_t>(10 + 2 * x + c);
    return freeze(std::move(image));
}

TEST(ApplyStabilization, WholePixelShiftLeavesABlackColumn) {
    const Frame frame = ramp_frame(100, 20);
    // 0.01 of 100 columns is one whole pixel, so each sample must be an exact copy of its left
    // neighbour. Column 0 has no source and stays black.
    const Frame out = apply_stabilization(frame, {0.01, 0.0, 0.0, 1.0}, 0.0, 0.0);
    ASSERT_NE(out, frame);
    ASSERT_EQ(out->width, 100);
    ASSERT_EQ(out->height, 20);
    for (int y = 0; y < 20; ++y) {
        EXPECT_EQ(out->row(y)[0], 0);
        EXPECT_EQ(out->row(y)[2], 0);
        for (int x = 1; x < 100; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(out->row(y)[3 * x + c], frame->row(y)[3 * (x - 1) + c]) << x;
    }
}

TEST(ApplyStabilization, NothingToDoReturnsTheInputItself) {
    const Frame frame = ramp_frame(100, 20);
    // These comparisons are between pointers, so equality means the same image and no copy. A
    // shift of 0.0004 is 0.04 of a pixel here and counts as none, while any crop, or an angle of
    // 2e-6, already calls for a new image.
    EXPECT_EQ(apply_stabilization(frame, {0.0004, 0.0, 0.0, 1.0}, 0.0, 0.0), frame);
    EXPECT_EQ(apply_stabilization(frame, {}, 0.0, 0.0), frame);
    EXPECT_NE(apply_stabilization(frame, {}, 0.001, 0.0), frame);
    EXPECT_NE(apply_stabilization(frame, {0, 0, 2e-6, 1}, 0.0, 0.0), frame);
}

TEST(StabilizationMap, CropAndZoomIntoOneMap) {
    // The map leads from an output position to the source position it is sampled from. The crop
    // takes 2 of 100 columns on each side, so c1 is 96/100, and c3 is 2 less the shift of 1. Down,
    // 1 of 50 rows is cut on each side, giving 48/50 and 1.
    const AffineMap m = _stabilization_map(100, 50, {0.01, 0.0, 0.0, 1.0}, 0.02, 0.02);
    EXPECT_NEAR(m.c1, 0.96, 1e-12);
    EXPECT_NEAR(m.c2, 0.0, 1e-12);
    EXPECT_NEAR(m.c3, 1.0, 1e-12);
    EXPECT_NEAR(m.c4, 0.0, 1e-12);
    EXPECT_NEAR(m.c5, 0.96, 1e-12);
    EXPECT_NEAR(m.c6, 1.0, 1e-12);
    EXPECT_NEAR(m.c1 * 0.5 + m.c3, 1.48, 1e-12);
    // The crop of 10.1 pixels is rounded up to whole pixels, so slightly more is cut but no border
    // shows. 1000 - 2 * 11 leaves 978.
    const AffineMap wide = _stabilization_map(1000, 500, {}, 0.0101, 0.0);
    EXPECT_NEAR(wide.c3, 11.0, 1e-12);  // ceil(10.1) pixels from each side
    EXPECT_NEAR(wide.c1, 978.0 / 1000.0, 1e-12);
}

TEST(StabilizationMap, OneZoomForBothAxesFromTheLargerCrop) {
    // The height's crop of 0.06 sets the zoom; the width loses (1 - 0.88) / 2 of each side instead of 0.02.
    const AffineMap m = _stabilization_map(400, 200, {}, 0.02, 0.06);
    EXPECT_NEAR(m.c1, 0.88, 1e-12);
    EXPECT_NEAR(m.c5, 0.88, 1e-12);
    // 0.06 of the width of 400 is cut on the left, although the width itself asked for only 8
    // pixels.
    EXPECT_NEAR(m.c3, 24.0, 1e-12);
    EXPECT_NEAR(m.c6, 12.0, 1e-12);
}

TEST(StabilizationMap, SameFractionOfTheWidthAtAnySize) {
    for (int width : {1920, 800}) {
        const AffineMap m = _stabilization_map(width, width / 2, {0.05, -0.02, 0.0, 1.0}, 0.0, 0.0);
        // The content at the middle of the source must appear at 0.55 of the output's width, and
        // at 0.48 of its height. As this holds for both widths, an analysis made on small pictures
        // fits the full size.
        EXPECT_NEAR((m.c1 * 0.55 * width + m.c3) / width, 0.5, 1e-12) << width;
        EXPECT_NEAR((m.c5 * 0.48 * width / 2 + m.c6) / (width / 2), 0.5, 1e-12) << width;
    }
}

TEST(ApplyStabilization, SamplesAtPixelCentresThroughTheMap) {
    // Output pixel 0 samples 1.48, i.e. 0.98 of a pixel right of the first centre; a linear ramp shows it.
    const Frame out = apply_stabilization(ramp_frame(100, 50), {0.01, 0.0, 0.0, 1.0}, 0.02, 0.02);
    EXPECT_EQ(out->row(10)[0], 10 + 2);  // 10 + 2 * 0.98, rounded
    EXPECT_EQ(out->row(10)[3 * 50], 10 + 98);  // 0.96 * 50.5 + 1 - 0.5 = 48.98 -> 10 + 97.96
}

// Width over height of the dark blob in `frame`, from its second moments (sub-pixel).
double blob_aspect(const Frame& frame, int background) {
    // Each pixel is weighted by how much darker it is than the background. The spreads across and
    // down are then compared, which gives 1 for a circle. There must be a blob darker than the
    // background, or the total is zero.
    double total = 0, mx = 0, my = 0, xx = 0, yy = 0;
    for (int y = 0; y < frame->height; ++y)
        for (int x = 0; x < frame->width; ++x) {
            const double weight = std::max(0, background - frame->row(y)[3 * x]);
            total += weight, mx += weight * x, my += weight * y, xx += weight * x * x, yy += weight * y * y;
        }
    mx /= total, my /= total;
    return std::sqrt((xx / total - mx * mx) / (yy / total - my * my));
}

TEST(ApplyStabilization, UnequalCropsKeepACircleRoundAndShowNoBorder) {
    Image image = fixtures::solid(400, 200, 200);
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 400; ++x)
            if (std::hypot(x + 0.5 - 190, y + 0.5 - 104) < 40) std::fill_n(image.row(y) + 3 * x, 3, 40);
    const Frame frame = freeze(std::move(image));
    // Makes sure that the circle measures as round before anything is applied to it.
    ASSERT_NEAR(blob_aspect(frame, 200), 1.0, 0.005);
    // Both corrections use up the crop fully: 8 of 400 columns and 12 of 200 rows, once in each
    // direction.
    for (const Correction& c : {Correction{0.02, -0.06, 0.0, 1.0}, Correction{-0.02, 0.06, 0.0, 1.0}}) {
        const Frame out = apply_stabilization(frame, c, 0.02, 0.06);
        EXPECT_NEAR(blob_aspect(out, 200), 1.0, 0.005) << c.dx;
        // The background is 200, so a value under 195 on any of the four edges would mean that
        // black from outside the picture has crept in.
        for (int x = 0; x < 400; ++x)
            for (int y : {0, 199}) ASSERT_GE(out->row(y)[3 * x], 195) << x << ", " << y;
        for (int y = 0; y < 200; ++y)
            for (int x : {0, 399}) ASSERT_GE(out->row(y)[3 * x], 195) << x << ", " << y;
    }
}

TEST(ApplyStabilization, PositiveAngleTurnsClockwiseOnScreen) {
    Image image = fixtures::solid(41, 41, 0);
    // The side of 41 is odd, so pixel 20 is the exact centre. The bright dot is 16 pixels to its
    // right, and a quarter turn puts it 16 pixels below, at row 36, as rows count downwards.
    std::fill_n(image.row(20) + 3 * 36, 3, 255);  // right of the centre
    const Frame out = apply_stabilization(freeze(std::move(image)), {0, 0, std::numbers::pi / 2, 1.0}, 0.0, 0.0);
    EXPECT_GT(out->row(36)[3 * 20], 200);  // now below the centre
}

TEST(ApplyStabilization, NoDarkFringeInsideTheSource) {
    const Frame grey = freeze(fixtures::solid(100, 50, 120));
    // These move the picture by fractions of a pixel or enlarge it. The outermost samples still
    // lie inside the source but have a neighbour outside, which must not be mixed in as black.
    for (const Correction& c : {Correction{0.003, 0.004, 0.0, 1.0}, Correction{-0.003, 0.0, 0.0, 1.02}}) {
        const Frame out = apply_stabilization(grey, c, 0.0, 0.0);
        for (std::uint8_t v : out->pixels) ASSERT_EQ(v, 120);
    }
    // Turned by 0.02, the edges move by at most one pixel, which the crop of 2 columns and 1 row
    // covers, so the corners must be filled as well.
    const Frame turned = apply_stabilization(grey, {0.0, 0.0, 0.02, 1.0}, 0.02, 0.02);
    for (std::uint8_t v : turned->pixels) ASSERT_EQ(v, 120);
}
