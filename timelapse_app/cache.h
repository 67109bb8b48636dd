// SPDX-License-Identifier: GPL-3.0-or-later
// Loading one frame, and the reduced-frame cache: photos reduced once to the target width and reused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "frame.h"
#include "jpeg.h"

namespace timelapse {

// The largest even number not above `value`.
constexpr long long even(long long value) { return value % 2 == 0 ? value : value - 1; }

// The reduced frames' JPEG: 4:4:4 at these luma and chroma qualities, chosen with bench/cache_encoding
// (bench/README.md) so that the video encoder finds next to no quantisation noise to spend its bits on. Written
// with the standard Huffman tables: tables made for each picture save 2 % of the bytes at three to seven times
// the encoding time.
constexpr int CACHE_QUALITY = 99;
constexpr int CACHE_CHROMA_QUALITY = 95;

struct LoadedFrame {
    Frame frame;  // null when the photo cannot be read
    std::optional<std::string> error;
};

// Upright RGB photo, Lanczos-reduced when wider than `target_width`; never throws: an unreadable photo is the
// result's error. A JPEG stands by `orientation` when given (its sequence's, the photo's own tag being a mis-tag),
// else by its own tag; a RAW file always by its own, and develops with `white_balance` when given (its sequence's),
// else with its own as-shot balance.
LoadedFrame prepare_frame(const std::filesystem::path& path, std::optional<int> target_width,
                          std::optional<int> orientation = {}, const std::optional<WhiteBalance>& white_balance = {});

// The size of the photo's frame as prepare_frame and the cache make it, before it is made even: upright, reduced
// to `target_width` when wider. Throws when the photo or its header cannot be read.
JpegSize frame_size_of(const std::filesystem::path& photo, std::optional<int> target_width);

// A 64-bit FNV-1a hash of `text` in 16 hexadecimal digits: the same on every platform and in every run.
std::string hash_text(std::string_view text);

// File names longer than this many bytes are refused by the usual file systems.
constexpr std::size_t FILE_NAME_MAX = 255;

// `name` when it has at most `limit` bytes, else its beginning (whole characters), "~", a hash of the whole name
// and `ending`, `limit` bytes at most: the same name for the same photo every time.
std::string fitting_name(const std::string& name, std::size_t limit = FILE_NAME_MAX, const std::string& ending = ".jpg");

// A temporary name beside `target`, unique per writer (process and call), so that two writers of one file never
// write into each other's temporary file.
std::filesystem::path temporary_name(const std::filesystem::path& target);

// The photo's path below `folder`, taken lexically: `src` must start with the components of `folder` as given;
// otherwise its bare file name.
std::filesystem::path relative_to_folder(const std::filesystem::path& src, const std::filesystem::path& folder);

// The cache's folder for frames of `width` ("w1920"; "orig" for full size), and whether a name is one.
std::string cache_width_folder(std::optional<int> width);
bool is_cache_width_folder(const std::string& name);

std::filesystem::path cache_path_for(const std::filesystem::path& cache_root, const std::filesystem::path& dcim_dir,
                                     const std::filesystem::path& src, std::optional<int> width);

struct ReduceTask {
    std::string src;
    std::string cache_path;  // the usual one: a photo finding another photo's frame there takes a name of its own
    std::optional<int> width;
    int quality = CACHE_QUALITY;
    std::string name;  // the photo's path relative to the photo folder (its file name when empty): where the card is
                       // plays no part in which cache file holds its frame
    // The orientation the photo stands by instead of its own tag (as prepare_frame's); part of the frame's identity.
    std::optional<int> orientation;
    // The white balance a RAW photo develops with instead of its own (as prepare_frame's); part of its identity.
    std::optional<WhiteBalance> white_balance;
};

struct ReduceResult {
    std::optional<std::string> cache_path;  // absent on failure
    bool reused = false;
    std::optional<std::string> error;        // the photo cannot be read: skipped
    std::optional<std::string> write_error;  // the photo reads, but its cache file cannot be written: why
};

// Never throws: every failure is the result's error text.
ReduceResult reduce_to_cache(const ReduceTask& task);

struct ReducedFrame {
    ReduceResult result;
    LoadedFrame frame;  // null when the result has an error, or the frame cannot be read
};

// reduce_to_cache, and the photo's frame without reading back the file just written: the reduction itself, before
// the cache file's rounding (a rebuild from the cache encodes the file's pixels, a fraction of a level apart). A
// frame found in the cache is the file's picture; a photo whose cache file cannot be written gives the frame
// prepare_frame makes. Never throws.
ReducedFrame reduce_and_load(const ReduceTask& task);

// The frame of `task` from `cache_file`, where its reduction put it, when the file still holds this very photo
// and decodes; otherwise (another build replaced it, it was damaged) the photo is reduced again, and its cache
// file written again where possible. Never throws.
LoadedFrame load_cached_frame(const ReduceTask& task, const std::filesystem::path& cache_file);

struct CacheSweep {
    long long orphans = 0;  // cache files whose photo no longer exists, left in place
    long long pruned = 0;   // such files removed
};

// Makes `folder` (relative to `cache_root`) and the folders on the way to it the cache's own, or says why the cache
// may not write there: one of them is a link, or holds photos the cache did not write. Nothing is ever written into
// a photo folder.
std::optional<std::string> claim_cache_folder(const std::filesystem::path& cache_root, const std::filesystem::path& folder);

// Counts, and with `prune` removes, the cache files of photos of `dcim_dir` that no longer exist (neither where
// they were reduced from nor at their place in `dcim_dir`), the files of `in_use` (lexically normal paths) aside.
// Only the cache's own width folders are listed; files the cache did not write, and files of other photo folders
// (a card that moved cannot be told from one that is gone), are never counted nor touched.
CacheSweep sweep_cache(const std::filesystem::path& cache_root, const std::filesystem::path& dcim_dir,
                       const std::set<std::string>& in_use, bool prune);

// Refuses (Error) a cache folder that holds photos of the build, directly or below: its reductions would be
// written among the photos.
void check_cache_root(const std::filesystem::path& cache_root, const std::vector<std::filesystem::path>& photos);

std::uintmax_t cache_size_bytes(const std::filesystem::path& cache_root);
void clear_cache(const std::filesystem::path& cache_root);
std::string format_bytes(double size);

}  // namespace timelapse
