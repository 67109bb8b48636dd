// SPDX-License-Identifier: GPL-3.0-or-later
// Types shared by every stage of the core: callbacks, regions, the one error type.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace timelapse {

// (current, total, message), called once per finished item on the thread running the work.
using ProgressCallback = std::function<void(long long current, long long total, const std::string& message)>;
// Returns true when the work is to stop; polled between items.
using CancelCheck = std::function<bool()>;

// One file per frame slot; absent where the slot has no file (a failed reduction, a missing thumbnail).
using Sources = std::vector<std::optional<std::filesystem::path>>;

// A static region marked by the user, in fractions (0..1) of the frame's width and height.
struct AnchorRegion {
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    double h = 0.0;
    bool operator==(const AnchorRegion&) const = default;
};

// Every failure of the core that ends an operation: a one-line message meant for the user.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ASCII letters lower-cased; mode and codec names and file suffixes are compared this way.
std::string lower_ascii(std::string text);

// Writes "  ! skipping <file name>: <reason>" to standard error as one line, in one write; returns
// "<file name>: <reason>" for the job's result.
std::string report_skip(const std::filesystem::path& file, const std::string& reason);
// The same for several photos skipped for one reason, as one line: "  ! skipping 75 photos (<the first names>, …):
// <reason>"; returns each photo's "<file name>: <reason>".
std::vector<std::string> report_skips(const std::vector<std::filesystem::path>& files, const std::string& reason);

// Sum of value(j) over the window [centre - half, centre + half] of `count` values whose ends extend by copies
// of the first and last value (count > 0). The copies are counted, not visited, so a window far longer than the
// sequence costs no more than the sequence.
template <class Value>
double extended_window_sum(long long count, long long centre, long long half, Value value) {
    const long long first = std::max(0LL, centre - half), last = std::min(count - 1, centre + half);
    double sum = static_cast<double>(first - (centre - half)) * value(0);
    for (long long j = first; j <= last; ++j) sum += value(j);
    return sum + static_cast<double>(centre + half - last) * value(count - 1);
}

// For an even count the mean of the two middle values; 0 when empty.
double median(std::vector<double> values);

// Number of logical processors, 4 when the platform cannot tell.
int processor_count();

// `workers` when given and not 0, else one per processor.
int worker_count(std::optional<int> workers);

}  // namespace timelapse
