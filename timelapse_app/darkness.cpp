// SPDX-License-Identifier: GPL-3.0-or-later
#include "darkness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "deflicker.h"
#include "pool.h"

namespace timelapse {
namespace {

// A value rounded to nearest, ties to even, written without decimals (30.5 -> "30", 31.5 -> "32").
std::string no_decimals(double value) {
    // nearbyint follows the current rounding mode, which is to-even unless the program changes it.
    // snprintf cuts the text at 63 characters rather than overrun the buffer.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", std::nearbyint(value));
    return buffer;
}

// Pads on the left with spaces; text already as wide as the column is returned whole, never cut.
std::string right_aligned(int value, std::size_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

}  // namespace

// The result has one slot per image, in input order. Each value is stored under its image's index,
// so the order in which jobs finish doesn't matter. An empty slot means no brightness was obtained
// for that image.
std::vector<std::optional<double>> measure_brightness(const std::vector<std::filesystem::path>& images,
                                                      std::optional<int> workers, const ProgressCallback& progress,
                                                      const CancelCheck& cancel_check) {
    std::vector<std::optional<double>> values(images.size());
    if (images.empty()) return values;
    run_reported<std::optional<double>>(
        workers, images.size(), [&](std::size_t i) { return mean_luma(images[i]); },
        [&](std::size_t i, std::optional<double> value) { values[i] = value; },
        {.progress = progress,
         .cancel_check = cancel_check,
         .message = [&](std::size_t i) { return images[i].filename().string(); }});
    return values;
}

// Kept paths stay in input order. The test is strict, so a frame exactly at the threshold is kept.
std::pair<std::vector<std::filesystem::path>, DarkFilterSummary> filter_dark_frames(
    const std::vector<std::filesystem::path>& images, double threshold, std::optional<int> workers,
    const ProgressCallback& progress, const CancelCheck& cancel_check) {
    const std::vector<std::optional<double>> values = measure_brightness(images, workers, progress, cancel_check);
    std::vector<std::filesystem::path> kept;
    kept.reserve(images.size());
    DarkFilterSummary summary;
    for (std::size_t i = 0; i < images.size(); ++i) {
        // An unmeasured frame is counted but still reaches push_back below; only the dark branch
        // skips it.
        if (!values[i]) {
            ++summary.unmeasured;
        } else if (*values[i] < threshold) {
            ++summary.removed_dark;
            continue;
        }
        kept.push_back(images[i]);
    }
    return {std::move(kept), summary};
}

// Predicts what filter_dark_frames would do with the same threshold, without returning a filtered
// list. A missing, zero or negative sample_limit means that all images are measured.
std::string darkness_report(const std::vector<std::filesystem::path>& images, double threshold,
                            std::optional<int> workers, std::optional<int> sample_limit,
                            const ProgressCallback& progress, const CancelCheck& cancel_check) {
    if (images.empty()) return "No images to analyze.";
    const std::size_t total = images.size();
    std::size_t sample_size = total;
    // Without the check for a positive limit, a limit of 0 would give an empty sample.
    if (sample_limit && *sample_limit > 0 && total > static_cast<std::size_t>(*sample_limit))
        sample_size = static_cast<std::size_t>(*sample_limit);
    const std::vector<std::filesystem::path> sample(images.begin(), images.begin() + static_cast<long>(sample_size));
    const std::vector<std::optional<double>> measured = measure_brightness(sample, workers, progress, cancel_check);

    std::vector<double> vals;
    vals.reserve(measured.size());
    for (const auto& value : measured)
        if (value) vals.push_back(*value);
    std::sort(vals.begin(), vals.end());
    const std::size_t unmeasured = sample_size - vals.size();
    if (vals.empty()) return "None of the images could be read.";

    // In sorted values, the lower_bound position equals the number strictly below the threshold,
    // matching the filter's test. For 10, 30, 30, 80 and threshold 30 it is 1.
    const std::size_t removed =
        static_cast<std::size_t>(std::lower_bound(vals.begin(), vals.end(), threshold) - vals.begin());
    const std::size_t kept = vals.size() - removed + unmeasured;
    // With an even count this takes the upper of the two middle values: 10, 20, 40, 80 gives 40.
    // The early return above ensures there is an element to read.
    const double median = vals[vals.size() / 2];
    const bool sampled = sample_size < total;

    std::string text;
    if (sampled)
        text += "Sampled the first " + std::to_string(sample_size) + " of " + std::to_string(total) +
                " frame(s) (the rest are assumed similar).";
    else
        text += "Analyzed " + std::to_string(total) + " frame(s).";
    text += "\nBrightness (0-255): darkest " + no_decimals(vals.front()) + ", median " + no_decimals(median) +
            ", brightest " + no_decimals(vals.back()) + ".";
    text += "\n";
    // The threshold is rounded for display only; the counts use its exact value.
    text += "\nWith threshold " + no_decimals(threshold) + ": keep " + std::to_string(kept) + ", skip " +
            std::to_string(removed) + " dark frame(s)" + (sampled ? " in the sample" : "") + ".";
    if (unmeasured > 0) text += "\n" + std::to_string(unmeasured) + " unreadable frame(s) would be kept.";
    text += "\n";
    text += "\nDistribution:";

    std::size_t buckets[8] = {};
    for (const double v : vals) {
        // The index is clamped to 0..7 while still a double, so an out-of-range value is never
        // cast to int. For example, 95.9 goes to bucket 2 and 255 to bucket 7.
        const double index = std::floor(v / 32.0);
        buckets[index >= 7.0 ? 7 : index <= 0.0 ? 0 : static_cast<int>(index)] += 1;
    }
    const std::size_t peak = std::max<std::size_t>(1, *std::max_element(std::begin(buckets), std::end(buckets)));
    for (int b = 0; b < 8; ++b) {
        const std::size_t count = buckets[b];
        std::string bar;
        if (count > 0) {
            // Bars scale so that the fullest bucket gets 20 marks. With a peak of 100, a count of
            // 1 gives 0.2, which rounds to 0 and is raised to 1 so the bucket still shows.
            const double r = std::nearbyint(20.0 * static_cast<double>(count) / static_cast<double>(peak));
            bar.assign(static_cast<std::size_t>(std::max(1.0, r)), '#');
        }
        text += "\n  " + right_aligned(b * 32, 3) + "-" + right_aligned(b * 32 + 31, 3) + ": " + bar + " " +
                std::to_string(count);
    }
    return text;
}

}  // namespace timelapse
