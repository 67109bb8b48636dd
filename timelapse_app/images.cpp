// SPDX-License-Identifier: GPL-3.0-or-later
#include "images.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <system_error>

#include "cache.h"
#include "types.h"

namespace fs = std::filesystem;

namespace timelapse {

// Finds the photos of a camera folder in natural name order and picks a build's frames from them.
// collect_images lists the sub-folders, has photos_in filter and pair the files of each, and
// passes over photo-less folders that belong to a build; when no sub-folder counts, it scans the
// folder itself. Sorting goes through NaturalKey, which cuts a name into alternating text and
// digit pieces so that IMG_9 precedes IMG_10. select_frames works on the finished list by position
// and touches no files.
NaturalKey::NaturalKey(const std::string& name) {
    const auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    std::size_t i = 0;
    for (;;) {
        std::string text;
        for (; i < name.size() && !is_digit(name[i]); ++i)
            text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))));
        // Pushed even when empty, so even positions hold text and odd ones digits, and two keys
        // compare like with like. "IMG_007.jpg" gives "img_", "7", ".jpg"; "12" gives "", "12",
        // "".
        _pieces.push_back({false, std::move(text)});
        if (i == name.size()) break;
        const std::size_t begin = i;
        while (i < name.size() && is_digit(name[i])) ++i;
        std::string digits = name.substr(begin, i - begin);
        // For a run of zeros alone the search returns npos, which min cuts to the run's length:
        // "000" becomes an empty piece, lower than "1".
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        _pieces.push_back({true, std::move(digits)});
    }
}

std::strong_ordering NaturalKey::operator<=>(const NaturalKey& other) const {
    const std::size_t common = std::min(_pieces.size(), other._pieces.size());
    for (std::size_t k = 0; k < common; ++k) {
        const Piece& a = _pieces[k];
        const Piece& b = other._pieces[k];
        // Without leading zeros the longer run is the larger number, so 9 sorts before 10, and
        // runs too long for an integer still compare correctly.
        if (a.digits && a.text.size() != b.text.size()) return a.text.size() <=> b.text.size();
        if (const int c = a.text.compare(b.text); c != 0) return c <=> 0;
    }
    // Reached when one key opens the other: "img" goes before "img1".
    return _pieces.size() <=> other._pieces.size();
}

NaturalKey natural_key(const std::string& text) { return NaturalKey(text); }

namespace {

// The last suffix lower-cased with its dot; empty for a name without one (".jpg" is a hidden file's name).
std::string lower_suffix(const fs::path& name) {
    const std::string file = name.filename().string();
    const std::size_t dot = file.rfind('.');
    // A trailing dot counts as no suffix too, so "photo." gives an empty string, which neither
    // extension set contains.
    if (dot == std::string::npos || dot == 0 || dot + 1 == file.size()) return {};
    return lower_ascii(file.substr(dot));
}

}  // namespace

bool has_image_extension(const fs::path& name) { return IMAGE_EXTENSIONS.contains(lower_suffix(name)); }

bool has_raw_extension(const fs::path& name) { return RAW_EXTENSIONS.contains(lower_suffix(name)); }

namespace {

std::vector<fs::path> sorted_naturally(std::vector<fs::path> paths) {
    std::vector<std::pair<NaturalKey, fs::path>> keyed;
    keyed.reserve(paths.size());
    // std::move(p) is only a cast here: the path itself moves inside emplace_back, after its key
    // has been built.
    for (fs::path& p : paths) keyed.emplace_back(natural_key(p.filename().string()), std::move(p));
    // Stable, because IMG_1.jpg and IMG_01.jpg have equal keys and should keep the order they came
    // in.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<fs::path> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.second));
    return out;
}

bool is_hidden(const fs::path& name) { return name.string().starts_with('.'); }

// Entries of `folder` that are folders (want_folders) or regular files, symbolic links followed. Hidden folders
// (a phone's .thumbnails, our own .timelapse_cache) hold no photos of the sequence.
std::vector<fs::path> list_entries(const fs::path& folder, bool want_folders) {
    std::vector<fs::path> out;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code ec;
        // With an error_code, an entry that cannot be examined, such as a broken link, is left out
        // instead of ending the scan. Opening the folder itself still throws.
        const bool match = want_folders ? entry.is_directory(ec) && !is_hidden(entry.path().filename())
                                        : entry.is_regular_file(ec);
        if (match) out.push_back(folder / entry.path().filename());
    }
    return out;
}

// The photos among a folder's files in natural order: each JPEG and each RAW file, a RAW file and a JPEG of the
// same name counted once.
std::vector<fs::path> photos_in(const fs::path& folder, bool prefer_raw = false) {
    std::vector<fs::path> files = list_entries(folder, false);
    std::erase_if(files, [](const fs::path& f) { return !has_image_extension(f) && !has_raw_extension(f); });
    std::set<std::string> raw_stems, jpeg_stems;
    // Both sets must be complete before files are dropped, as a directory lists its entries in no
    // fixed order. Lower-casing pairs IMG_1.CR2 with img_1.jpg.
    for (const fs::path& f : files) (has_raw_extension(f) ? raw_stems : jpeg_stems).insert(lower_ascii(f.stem().string()));
    std::erase_if(files, [&](const fs::path& f) {
        const std::string stem = lower_ascii(f.stem().string());
        return has_raw_extension(f) ? !prefer_raw && jpeg_stems.contains(stem) : prefer_raw && raw_stems.contains(stem);
    });
    return sorted_naturally(std::move(files));
}

fs::path resolved(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts do not exist yet, such as an output folder
    // still to be made.
    return fs::weakly_canonical(fs::absolute(path, ec), ec);
}

bool leads_to(const fs::path& folder, const fs::path& target) {
    const fs::path from = resolved(folder);
    // Compares whole path components: /card/out leads to itself and to /card/out/cache, but not to
    // /card/output, which a string prefix test would accept. `target` must already be resolved.
    return std::mismatch(from.begin(), from.end(), target.begin(), target.end()).first == from.end();
}

// What a build leaves in a folder: a video, or a reduced-frame cache (its default folder, or its width folders).
bool holds_build_output(const fs::path& folder) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code entry_ec;
        if (entry.is_directory(entry_ec) && (name == ".timelapse_cache" || is_cache_width_folder(name))) return true;
        if (entry.is_regular_file(entry_ec) && lower_suffix(name) == ".mp4") return true;
    }
    return false;
}

// A folder without photos made by a build for its output or cache, not by the camera.
bool written_by_build(const fs::path& folder, const std::vector<fs::path>& written) {
    return std::ranges::any_of(written, [&](const fs::path& target) { return leads_to(folder, target); }) ||
           holds_build_output(folder);
}

}  // namespace

std::vector<fs::path> collect_images(const fs::path& dcim_dir, const PhotoScan& scan) {
    std::error_code ec;
    if (!fs::is_directory(dcim_dir, ec)) throw Error("Not a folder: " + dcim_dir.string());
    try {
        std::vector<fs::path> targets;
        // An empty folder stands for the current one.
        for (const fs::path& folder : scan.written) targets.push_back(resolved(folder.empty() ? fs::path(".") : folder));
        std::vector<fs::path> images;
        bool photo_folders = false;
        for (const fs::path& folder : sorted_naturally(list_entries(dcim_dir, true))) {
            std::vector<fs::path> photos = photos_in(folder, scan.prefer_raw);
            // What a build writes never hides the photos beside it.
            if (photos.empty() && written_by_build(folder, targets)) continue;
            // A folder without photos that no build touched counts as well, so if only such
            // folders exist the result is empty and photos lying directly in dcim_dir are not
            // used.
            photo_folders = true;
            std::move(photos.begin(), photos.end(), std::back_inserter(images));
        }
        return photo_folders ? images : photos_in(dcim_dir, scan.prefer_raw);
    } catch (const fs::filesystem_error& e) {
        throw Error("Cannot list " + e.path1().string() + ": " + e.code().message());
    }
}

std::vector<fs::path> select_frames(const std::vector<fs::path>& images, long long start, long long end,
                                    long long step, long long limit) {
    const long long n = static_cast<long long>(images.size());
    // From here the range is 0-based and half-open; a start below 1 counts as 1, and an end of 0
    // or less means the last image. Ten images with start 3, end 8, step 2 and limit 2 give
    // indexes 2 and 4, the third and fifth photos. A start past the end gives an empty list.
    const long long first = std::max(1LL, start) - 1;
    const long long last = end <= 0 ? n : std::min(n, end);
    const long long stride = step > 1 ? step : 1;
    std::vector<fs::path> out;
    for (long long i = first; i < last; i += stride) {
        if (limit > 0 && static_cast<long long>(out.size()) >= limit) break;
        out.push_back(images[static_cast<std::size_t>(i)]);
    }
    return out;
}

}  // namespace timelapse
