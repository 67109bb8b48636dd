// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/darkness.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures.h"

using namespace timelapse;
namespace fs = std::filesystem;

namespace {

// Builds small JPEG photos of known brightness in temporary directories and checks what
// darkness_report, filter_dark_frames and measure_brightness make of them. A photo is given as a
// list of block values whose mean is the brightness the tests expect; block_jpeg encodes one,
// write_photos stores a numbered set, and the returned paths go to the function under test. Where
// a test checks single report lines, lines_of splits the text and the line is found by a fixed
// index, so adding or removing a report line shifts those indexes. The later tests cover result
// order, progress calls, cancellation and thread clean-up.
timelapse::Bytes block_jpeg(const std::vector<std::uint8_t>& blocks) {
    return fixtures::jpeg_bytes(fixtures::blocks(blocks), 100);
}

// Expands runs of value and count, which gives a photo a fractional mean: {{13, 2}, {12, 3}}
// becomes 13, 13, 12, 12, 12, or 62 / 5 = 12.4. Counts must not be negative, because they are cast
// to an unsigned size.
std::vector<std::uint8_t> repeat(std::initializer_list<std::pair<std::uint8_t, int>> runs) {
    std::vector<std::uint8_t> out;
    for (const auto& [value, count] : runs) out.insert(out.end(), static_cast<std::size_t>(count), value);
    return out;
}

// Photos named 000.jpg, 001.jpg, ... in `dir`: each entry the blocks of one photo, or empty for an unreadable
// (zero-length) file.
std::vector<fs::path> write_photos(const fixtures::TempDir& dir, const std::vector<std::vector<std::uint8_t>>& photos) {
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        // Adding 1000 and dropping the first digit pads with zeros: 7 becomes 1007, then 007. The
        // names are unique for up to 1000 photos; the next would be 000 again.
        std::string name = std::to_string(1000 + i).substr(1);
        name += ".jpg";
        // Paths are collected in input order, so images[i] in a test is the file of photos[i].
        paths.push_back(dir / name);
        fixtures::write_bytes(paths.back(), photos[i].empty() ? timelapse::Bytes{} : block_jpeg(photos[i]));
    }
    return paths;
}

std::vector<std::vector<std::uint8_t>> solids(std::initializer_list<std::uint8_t> values) {
    std::vector<std::vector<std::uint8_t>> photos;
    // The braces build a one-element vector holding v, not a vector of v elements, so the photo's
    // mean is v itself.
    for (const std::uint8_t v : values) photos.push_back({v});
    return photos;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    // The text after the last newline is added even when empty, so n newlines give n + 1 lines and
    // index 0 exists for any text.
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

TEST(DarknessReport, WorkedExampleOfSixPhotos) {
    fixtures::TempDir dir;
    // 12.4, 25.0, 31.6, 128.2, 200.7 and one unreadable photo.
    const auto images = write_photos(dir, {repeat({{13, 2}, {12, 3}}), {25}, repeat({{32, 3}, {31, 2}}),
                                           repeat({{129, 1}, {128, 4}}), repeat({{201, 7}, {200, 3}}), {}});
    // The third of five sorted values, 31.6, is the median and prints as 32, yet it counts in
    // bucket 0-31 because buckets use the unrounded value. 12.4 and 25.0 are skipped; the
    // unreadable photo is among the 4 kept but in no bucket. The fullest bucket gets 20
    // characters, so a count of 1 gets 20 / 3 = 6.67, drawn as 7.
    const std::string expected =
        "Analyzed 6 frame(s).\n"
        "Brightness (0-255): darkest 12, median 32, brightest 201.\n"
        "\n"
        "With threshold 30: keep 4, skip 2 dark frame(s).\n"
        "1 unreadable frame(s) would be kept.\n"
        "\n"
        "Distribution:\n"
        "    0- 31: #################### 3\n"
        "   32- 63:  0\n"
        "   64- 95:  0\n"
        "   96-127:  0\n"
        "  128-159: ####### 1\n"
        "  160-191:  0\n"
        "  192-223: ####### 1\n"
        "  224-255:  0";
    EXPECT_EQ(darkness_report(images, 30.0), expected);
}

TEST(DarknessReport, SamplesTheLeadingFramesWhenThereAreMoreThanTheLimit) {
    fixtures::TempDir dir;
    // 100 readable photos followed by 50 unreadable ones: only the first 100 are measured.
    std::vector<std::vector<std::uint8_t>> photos(100, {90});
    photos.resize(150);
    const auto images = write_photos(dir, photos);
    long long last_total = 0;
    long long calls = 0;
    const std::string report =
        darkness_report(images, 30.0, {}, 100, [&](long long, long long total, const std::string&) {
            last_total = total;
            ++calls;
        });
    const auto lines = lines_of(report);
    // Stops the test here if the report is too short, before the indexes below run past the end.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Sampled the first 100 of 150 frame(s) (the rest are assumed similar).");
    EXPECT_EQ(lines[1], "Brightness (0-255): darkest 90, median 90, brightest 90.");
    EXPECT_EQ(lines[3], "With threshold 30: keep 100, skip 0 dark frame(s) in the sample.");
    // This is where the unreadable count stands when there is one, so a blank line shows that none
    // of the 50 empty files was measured.
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(last_total, 100);
    EXPECT_EQ(calls, 100);
}

TEST(DarknessReport, EveryImageIsMeasuredWithoutAnEffectiveLimit) {
    fixtures::TempDir dir;
    const auto images = write_photos(dir, solids({40, 50, 60, 70, 80}));
    // No limit, zero, exactly the number of photos and the default constant must all leave the
    // report in its unsampled wording.
    for (const std::optional<int> limit : {std::optional<int>{}, std::optional<int>{0}, std::optional<int>{5},
                                           std::optional<int>{DEFAULT_ANALYZE_SAMPLE}}) {
        long long last_total = 0;
        const std::string report = darkness_report(images, 30.0, 2, limit,
                                                   [&](long long, long long total, const std::string&) { last_total = total; });
        const auto lines = lines_of(report);
        EXPECT_EQ(lines[0], "Analyzed 5 frame(s).");
        EXPECT_EQ(lines[3], "With threshold 30: keep 5, skip 0 dark frame(s).");
        EXPECT_EQ(last_total, 5);
    }
    EXPECT_EQ(lines_of(darkness_report(images, 30.0, {}, 4))[0],
              "Sampled the first 4 of 5 frame(s) (the rest are assumed similar).");
}

TEST(DarknessReport, MedianIsTheUpperMiddleAndAValueAtTheThresholdIsKept) {
    fixtures::TempDir dir;
    // Sorted, the values are 10, 20, 30, 40; index 4 / 2 = 2 gives 30, not the average 25. Only 10
    // lies below the threshold of 20.
    const auto lines = lines_of(darkness_report(write_photos(dir, solids({40, 10, 30, 20})), 20.0));
    EXPECT_EQ(lines[1], "Brightness (0-255): darkest 10, median 30, brightest 40.");
    EXPECT_EQ(lines[3], "With threshold 20: keep 3, skip 1 dark frame(s).");
}

TEST(DarknessReport, BucketEdges) {
    fixtures::TempDir dir;
    // 31.99, 32.0 and 255.0
    const auto images = write_photos(dir, {repeat({{32, 99}, {31, 1}}), {32}, {255}});
    const auto lines = lines_of(darkness_report(images, 30.0));
    // Six lines come before the eight buckets when nothing is unreadable, so bucket b is at index
    // 6 + b.
    ASSERT_EQ(lines.size(), 14u);
    // 31.99 prints as 32 but still falls in bucket 0-31, while exactly 32.0 opens the next one.
    EXPECT_EQ(lines[1], "Brightness (0-255): darkest 32, median 32, brightest 255.");
    EXPECT_EQ(lines[6], "    0- 31: #################### 1");
    EXPECT_EQ(lines[7], "   32- 63: #################### 1");
    EXPECT_EQ(lines[12], "  192-223:  0");
    EXPECT_EQ(lines[13], "  224-255: #################### 1");
}

TEST(DarknessReport, BarsRoundHalfToEven) {
    fixtures::TempDir dir;
    // Eight photos in bucket 0, one in bucket 1 (20/8 = 2.5 -> 2), and with 16 + 3 in bucket 2 (60/16 = 3.75 -> 4).
    std::vector<std::vector<std::uint8_t>> photos(8, {5});
    photos.push_back({40});
    auto lines = lines_of(darkness_report(write_photos(dir, photos), 30.0));
    EXPECT_EQ(lines[6], "    0- 31: #################### 8");
    EXPECT_EQ(lines[7], "   32- 63: ## 1");

    // Names start at 000.jpg again, so a second directory keeps this set apart from the first nine
    // files.
    fixtures::TempDir other;
    std::vector<std::vector<std::uint8_t>> many(40, {70});
    many.push_back({100});  // 20/40 = 0.5 -> 0, shown as one character
    lines = lines_of(darkness_report(write_photos(other, many), 30.0));
    EXPECT_EQ(lines[8], "   64- 95: #################### 40");
    // A bucket that holds a photo shows at least one character, which sets it apart from an empty
    // one.
    EXPECT_EQ(lines[9], "   96-127: # 1");
}

TEST(DarknessReport, NumbersAreRoundedHalfToEven) {
    fixtures::TempDir dir;
    const auto images = write_photos(dir, solids({255}));
    // The halves tell the rounding modes apart: 30.5 and 254.5 go down to the even number, 31.5
    // goes up to it. The photo at 255 is kept at each threshold, so only the printed number
    // varies.
    for (const auto& [threshold, shown] : std::vector<std::pair<double, std::string>>{
             {30.5, "30"}, {31.5, "32"}, {29.49, "29"}, {0.0, "0"}, {254.5, "254"}}) {
        EXPECT_EQ(lines_of(darkness_report(images, threshold))[3],
                  "With threshold " + shown + ": keep 1, skip 0 dark frame(s).");
    }
}

TEST(DarknessReport, EmptyAndUnreadableInputs) {
    fixtures::TempDir dir;
    EXPECT_EQ(darkness_report({}), "No images to analyze.");
    EXPECT_EQ(darkness_report(write_photos(dir, {{}, {}})), "None of the images could be read.");
}

TEST(FilterDarkFrames, DropsOnlyValuesBelowTheThresholdAndLetsUnreadableOnesThrough) {
    fixtures::TempDir dir;
    const auto images = write_photos(dir, {{29}, {30}, {}, {200}, {3}});
    const auto [kept, summary] = filter_dark_frames(images, 30.0, 2);
    // Kept paths stay in input order, and 30 passes because it equals the threshold. The summary
    // holds the dark photos dropped (29 and 3), then the unmeasured ones let through.
    EXPECT_EQ(kept, (std::vector<fs::path>{images[1], images[2], images[3]}));
    EXPECT_EQ(summary, (DarkFilterSummary{2, 1}));

    const auto [all, bright] = filter_dark_frames({images[1], images[3]});
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(bright, (DarkFilterSummary{0, 0}));
}

TEST(FilterDarkFrames, AfterACancelTheUnmeasuredPass) {
    fixtures::TempDir dir;
    const auto images = write_photos(dir, solids({1, 2, 3, 4}));
    // All four values are below 30 and would be dropped if measured, so getting every path back
    // shows that the cancel came first. They count in the same field as unreadable photos.
    const auto [kept, summary] = filter_dark_frames(images, 30.0, 2, {}, [] { return true; });
    EXPECT_EQ(kept, images);
    EXPECT_EQ(summary, (DarkFilterSummary{0, 4}));
}

TEST(MeasureBrightness, ValuesAreIndexAlignedAndProgressRunsOnTheCaller) {
    fixtures::TempDir dir;
    const auto images = write_photos(dir, {{10}, {}, {200}, {60}, {120}, {}, {33}});
    const auto caller = std::this_thread::get_id();
    std::vector<long long> counts;
    std::vector<std::string> names;
    const auto values = measure_brightness(images, 3, [&](long long current, long long total, const std::string& name) {
        EXPECT_EQ(total, 7);
        // Progress must arrive on the calling thread, which is why the callback can fill counts
        // and names without a lock.
        EXPECT_EQ(std::this_thread::get_id(), caller);
        counts.push_back(current);
        names.push_back(name);
    });
    const std::vector<std::optional<double>> expected = {10, std::nullopt, 200, 60, 120, std::nullopt, 33};
    EXPECT_EQ(values, expected);
    EXPECT_EQ(counts, (std::vector<long long>{1, 2, 3, 4, 5, 6, 7}));
    // Three workers may finish in any order, so names are sorted before comparing, while the
    // counts must already run from 1 to 7. Unreadable photos are reported too.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"000.jpg", "001.jpg", "002.jpg", "003.jpg", "004.jpg", "005.jpg",
                                               "006.jpg"}));
    EXPECT_TRUE(measure_brightness({}).empty());
}

TEST(MeasureBrightness, CancelKeepsWhatWasCollected) {
    fixtures::TempDir dir;
    const auto images = write_photos(dir, solids({11, 22, 33, 44, 55, 66}));
    // One worker finishes the photos in input order; the cancel is seen when the third one is collected.
    int reports = 0;
    const auto values = measure_brightness(
        images, 1, [&](long long, long long, const std::string&) { ++reports; }, [&] { return reports >= 2; });
    // The result keeps one entry per photo after a cancel; those not collected are nullopt, just
    // like unreadable ones.
    EXPECT_EQ(values, (std::vector<std::optional<double>>{11, 22, std::nullopt, std::nullopt, std::nullopt,
                                                          std::nullopt}));

    // With several workers the completion order varies, but every collected value sits at its own index.
    reports = 0;
    const auto some = measure_brightness(
        images, 3, [&](long long, long long, const std::string&) { ++reports; }, [&] { return reports >= 3; });
    int present = 0;
    for (std::size_t i = 0; i < some.size(); ++i)
        if (some[i]) {
            ++present;
            // Photo i was written with 11 x (i + 1), so a value stored at the wrong index fails
            // here.
            EXPECT_EQ(*some[i], 11.0 * static_cast<double>(i + 1));
        }
    EXPECT_EQ(present, 3);
}

#if defined(__linux__)
TEST(MeasureBrightness, NoThreadOutlivesTheCall) {
    // On Linux /proc/self/task has one entry per thread of this process. The count is compared
    // with one taken beforehand, since the test process may already have other threads.
    const auto thread_count = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
        return n;
    };
    fixtures::TempDir dir;
    const auto images = write_photos(dir, solids({50, 60, 70, 80, 90, 100, 110, 120}));
    const std::size_t before = thread_count();
    measure_brightness(images, 4);
    EXPECT_EQ(thread_count(), before);
    int reports = 0;
    // Cancelling after the first report leaves photos unprocessed, and the workers must still be
    // gone when the call returns.
    measure_brightness(images, 4, [&](long long, long long, const std::string&) { ++reports; }, [&] { return reports > 0; });
    EXPECT_EQ(thread_count(), before);
}
#endif
