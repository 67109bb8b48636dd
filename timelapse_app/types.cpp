// SPDX-License-Identifier: GPL-3.0-or-later
#include "types.h"

#include <cstdio>
#include <thread>

namespace timelapse {

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size(), mid = n / 2;
    return n % 2 ? values[mid] : 0.5 * (values[mid - 1] + values[mid]);
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string report_skip(const std::filesystem::path& file, const std::string& reason) {
    std::string skipped = file.filename().string() + ": " + reason;
    const std::string line = "  ! skipping " + skipped + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return skipped;
}

std::vector<std::string> report_skips(const std::vector<std::filesystem::path>& files, const std::string& reason) {
    if (files.size() == 1) return {report_skip(files.front(), reason)};
    constexpr std::size_t NAMED = 3;
    std::string line = "  ! skipping " + std::to_string(files.size()) + " photos (";
    std::vector<std::string> skipped;
    for (const std::filesystem::path& file : files) {
        if (skipped.size() < NAMED) line += (skipped.empty() ? "" : ", ") + file.filename().string();
        skipped.push_back(file.filename().string() + ": " + reason);
    }
    line += (files.size() > NAMED ? ", \u2026): " : "): ") + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return skipped;
}

int processor_count() {
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? static_cast<int>(count) : 4;
}

int worker_count(std::optional<int> workers) {
    return workers && *workers > 0 ? *workers : processor_count();
}

}  // namespace timelapse
