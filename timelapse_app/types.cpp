#include "types.h"

#include <cstdio>
#include <thread>

namespace timelapse {

void report_skip(const std::filesystem::path& file, const std::string& reason) {
    const std::string line = "  ! skipping " + file.filename().string() + ": " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

int processor_count() {
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? static_cast<int>(count) : 4;
}

int worker_count(std::optional<int> workers) {
    return workers && *workers > 0 ? *workers : processor_count();
}

}  // namespace timelapse
