// SPDX-License-Identifier: GPL-3.0-or-later
// Finding the photos of a camera folder in capture order, and choosing the frames of a build.
#pragma once

#include <compare>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace timelapse {

inline const std::set<std::string> IMAGE_EXTENSIONS = {".jpg", ".jpeg"};
// The usual cameras' RAW files; LibRaw reads many more, but these are the ones a card holds.
inline const std::set<std::string> RAW_EXTENSIONS = {".dng", ".cr2", ".cr3", ".nef", ".nrw", ".arw",
                                                     ".raf", ".orf", ".rw2", ".pef", ".srw"};

// A name cut into text pieces (lower-cased) and digit runs (compared by value), text first and last.
class NaturalKey {
public:
    explicit NaturalKey(const std::string& name);
    std::strong_ordering operator<=>(const NaturalKey& other) const;
    bool operator==(const NaturalKey& other) const { return (*this <=> other) == 0; }

private:
    struct Piece {
        bool digits;
        std::string text;  // lower-cased text, or the digit run without leading zeros
    };
    std::vector<Piece> _pieces;
};

NaturalKey natural_key(const std::string& text);

// True when the file name's last suffix, lower-cased, is a JPEG suffix.
bool has_image_extension(const std::filesystem::path& name);
// The same for a RAW suffix.
bool has_raw_extension(const std::filesystem::path& name);

// Photos of `dcim_dir` in name order: its sub-folders (hidden ones left out) in natural order and the photos of
// each in natural order of their names, or the folder itself when it has none. A RAW file and a JPEG of the same name in one folder are one photo: the JPEG, or the
// RAW file with `prefer_raw`. A sub-folder on the way to one of `written` (the folders a build writes into: the
// output's, the cache's), or that holds a video or a reduced-frame cache and no photo of its own, is no photo
// folder: what a build writes never changes what the next one scans, whatever its options.
struct PhotoScan {
    bool prefer_raw = false;
    std::vector<std::filesystem::path> written;
};
std::vector<std::filesystem::path> collect_images(const std::filesystem::path& dcim_dir, const PhotoScan& scan = {});

// Range (1-based, inclusive), then every `step`-th, then the first `limit`; the input is not changed.
std::vector<std::filesystem::path> select_frames(const std::vector<std::filesystem::path>& images, long long start = 1,
                                                 long long end = 0, long long step = 1, long long limit = 0);

}  // namespace timelapse
