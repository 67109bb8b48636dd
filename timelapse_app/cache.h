// Loading one frame, and the reduced-frame cache: photos reduced once to the target width and reused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "frame.h"

namespace timelapse {

// The largest even number not above `value`.
constexpr long long even(long long value) { return value % 2 == 0 ? value : value - 1; }

// Upright RGB photo, Lanczos-reduced when wider than `target_width`; absent (after one skip line) when unreadable.
std::optional<Frame> prepare_frame(const std::filesystem::path& path, std::optional<int> target_width);

// A temporary name beside `target`, unique per writer (process and call), so that two writers of one file never
// write into each other's temporary file.
std::filesystem::path temporary_name(const std::filesystem::path& target);

std::filesystem::path cache_path_for(const std::filesystem::path& cache_root, const std::filesystem::path& dcim_dir,
                                     const std::filesystem::path& src, std::optional<int> width);

struct ReduceTask {
    std::string src;
    std::string cache_path;
    std::optional<int> width;
    int quality = 92;
};

struct ReduceResult {
    std::optional<std::string> cache_path;  // absent on failure
    bool reused = false;
    std::optional<std::string> error;
};

// Never throws: every failure is the result's error text.
ReduceResult reduce_to_cache(const ReduceTask& task);

std::uintmax_t cache_size_bytes(const std::filesystem::path& cache_root);
void clear_cache(const std::filesystem::path& cache_root);
std::string format_bytes(double size);

}  // namespace timelapse
