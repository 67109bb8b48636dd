// SPDX-License-Identifier: GPL-3.0-or-later
// Brightness measurement, the dark-frame filter and the brightness report.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "types.h"

namespace timelapse {

inline constexpr double DEFAULT_DARK_THRESHOLD = option::DARK_THRESHOLD.fallback;
inline constexpr int DEFAULT_ANALYZE_SAMPLE = 2000;

// One value per image, in input order (mean_luma of each; absent where it cannot be measured). Measured on a pool
// of worker_count(workers) threads; progress (done, images.size(), file name) and cancel_check run on the calling
// thread once per finished image. After a cancel the images not collected stay absent; nothing is raised.
std::vector<std::optional<double>> measure_brightness(const std::vector<std::filesystem::path>& images,
                                                      std::optional<int> workers = {},
                                                      const ProgressCallback& progress = {},
                                                      const CancelCheck& cancel_check = {});

// "removed_dark": frames dropped as too dark; "unmeasured": frames that could not be measured and were let through.
struct DarkFilterSummary {
    long long removed_dark = 0;
    long long unmeasured = 0;
    bool operator==(const DarkFilterSummary&) const = default;
};

// The images whose brightness is not below `threshold` (unmeasured ones included), in input order.
std::pair<std::vector<std::filesystem::path>, DarkFilterSummary> filter_dark_frames(
    const std::vector<std::filesystem::path>& images, double threshold = DEFAULT_DARK_THRESHOLD,
    std::optional<int> workers = {}, const ProgressCallback& progress = {}, const CancelCheck& cancel_check = {});

// The brightness report of the first `sample_limit` images (all of them when absent or not positive): lines joined
// by '\n', no final line feed.
std::string darkness_report(const std::vector<std::filesystem::path>& images,
                            double threshold = DEFAULT_DARK_THRESHOLD, std::optional<int> workers = {},
                            std::optional<int> sample_limit = DEFAULT_ANALYZE_SAMPLE,
                            const ProgressCallback& progress = {}, const CancelCheck& cancel_check = {});

}  // namespace timelapse
