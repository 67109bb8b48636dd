// SPDX-License-Identifier: GPL-3.0-or-later
#include "cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>

#include "images.h"
#include "jpeg.h"
#include "raw.h"
#include "resample.h"
#include "types.h"

namespace fs = std::filesystem;

namespace timelapse {
namespace {

// The photo reduced to `size` as stored (before orientation). The decoder first reduces by the largest power of
// two that keeps 1.5 x the size, then Lanczos finishes; a JPEG's planes are reduced before the conversion to RGB
// (which is linear up to rounding), which saves two thirds of the resampling.
Image reduced_as_stored(const Bytes& jpeg, JpegSize stored, JpegSize size, DecodeBuffers& buffers) {
    const int reduction = decode_reduction_for(stored, size);
    if (decode_yuv_into(jpeg, buffers.planes, reduction)) return resize_planes_lanczos(buffers.planes, size.width, size.height);
    decode_rgb_into(jpeg, buffers.decoded, reduction);
    return resize_lanczos(buffers.decoded, size.width, size.height);
}

// A RAW photo developed upright, at half size when that is still wide enough, and reduced to `target_width`
// when wider.
Image load_reduced_raw(const fs::path& path, int target_width, const std::optional<WhiteBalance>& white_balance) {
    Image image = decode_raw(path, target_width, white_balance);
    if (target_width == 0 || image.width <= target_width) return image;
    return resize_lanczos(image, target_width, scaled_height(image.width, image.height, target_width));
}

// Upright and reduced to `target_width` when wider; the upright size decides, and the small result is turned
// upright.
Image load_reduced(const fs::path& path, std::optional<int> target_width, DecodeBuffers& buffers,
                   std::optional<int> turned = {}, const std::optional<WhiteBalance>& white_balance = {}) {
    if (has_raw_extension(path)) return load_reduced_raw(path, target_width.value_or(0), white_balance);
    read_file_into(path, buffers.file);
    const int orientation = turned.value_or(exif_orientation(buffers.file));
    if (target_width && *target_width != 0) {
        const bool swap = orientation >= 5;
        const JpegSize stored = jpeg_size(buffers.file);
        const int w = swap ? stored.height : stored.width;
        const int h = swap ? stored.width : stored.height;
        if (w > *target_width) {
            const int nh = scaled_height(w, h, *target_width);
            const JpegSize size = swap ? JpegSize{nh, *target_width} : JpegSize{*target_width, nh};
            return apply_orientation(reduced_as_stored(buffers.file, stored, size, buffers), orientation);
        }
    }
    decode_rgb_into(buffers.file, buffers.decoded);
    if (orientation <= 1) return Image(buffers.decoded);
    orient_into(buffers.decoded, orientation, buffers.oriented);
    return Image(buffers.oriented);
}

// A 1920 x 1281 image becomes 1920 x 1280 by a one-pixel squeeze, not a crop.
Image make_even(Image image) {
    const int w = static_cast<int>(std::max(2LL, even(image.width)));
    const int h = static_cast<int>(std::max(2LL, even(image.height)));
    if (w == image.width && h == image.height) return image;
    return resize_lanczos(image, w, h);
}

// Marks a cache file with the photo it was reduced from and the cache's format, in a JPEG comment: the mark is
// replaced atomically with the file, and a file reduced from another photo (another card, another build's
// A.jpeg) or written in another format is never used as this photo's frame.
constexpr std::string_view SOURCE_MARK = "timelapse source ";
constexpr std::uint8_t COMMENT = 0xFE;

// A photo's identity holds nothing of where the card is (mounted elsewhere, copied, renamed), so a moved card keeps
// its cache: the cache's format, the modification time, the size, a hash of the file's head (two cards' photos
// of one name differ in their capture data) and the path relative to the photo folder. The mark adds the
// canonical path after a NUL, which tells a photo changed in place (its file is replaced) from another card's.
struct Source {
    std::string path;    // canonical
    std::string status;  // modification time and size
    std::string name;    // relative to the photo folder
    std::string identity;
    timespec modified{};
    std::string mark() const { return identity + '\0' + path; }
};

// Bytes of a photo's head in its identity: its capture data, at the cost of one small read.
constexpr std::size_t HEAD_BYTES = 4096;

bool earlier(const timespec& a, const timespec& b) { return std::tie(a.tv_sec, a.tv_nsec) < std::tie(b.tv_sec, b.tv_nsec); }

// Seconds and nanoseconds apart: a camera clock set centuries ahead overflows a count of nanoseconds.
std::string time_text(const timespec& time) {
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%lld.%09ld", static_cast<long long>(time.tv_sec), time.tv_nsec);
    return text.data();
}

std::string format_text(int quality) {
    return "q" + std::to_string(quality) + "/" + std::to_string(CACHE_CHROMA_QUALITY) + " 4:4:4";
}

// "<modification time>|<size>": the part of an identity a file status alone tells.
std::string status_text(const struct stat& status) {
    return time_text(status.st_mtim) + "|" + std::to_string(status.st_size);
}

// The start of every mark of the previous layout (canonical path, time, size) of the photo at `path`.
std::string path_mark_prefix(int quality, const std::string& path) { return format_text(quality) + "|" + path + "|"; }

std::string white_balance_text(const WhiteBalance& balance) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "white balance %.6f %.6f", balance.red, balance.blue);
    return text.data();
}

// Throws when the photo cannot be read.
Source source_of(const std::string& photo, const std::string& name, int quality, std::optional<int> orientation,
                 const std::optional<WhiteBalance>& white_balance) {
    const int fd = ::open(photo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(photo + ": " + std::strerror(errno));
    struct stat status {};
    std::array<char, HEAD_BYTES> head{};
    const bool read = ::fstat(fd, &status) == 0;
    const ssize_t got = read ? ::pread(fd, head.data(), head.size(), 0) : -1;
    const int reason = errno;
    ::close(fd);
    if (got < 0) throw std::runtime_error(photo + ": " + std::strerror(reason));
    Source source{.path = fs::canonical(photo).string(),
                  .status = status_text(status),
                  .name = name.empty() ? fs::path(photo).filename().string() : name,
                  .modified = status.st_mtim};
    std::string hashed(head.data(), static_cast<std::size_t>(got));
    // A RAW photo's frame depends on how it was developed too.
    if (has_raw_extension(photo)) hashed += RAW_RENDERING;
    if (white_balance) hashed += white_balance_text(*white_balance);
    // So does the orientation it was turned by, when not its own tag's.
    if (orientation) hashed += "orientation " + std::to_string(*orientation);
    const std::string head_hash = hash_text(hashed);
    source.identity = format_text(quality) + "|" + source.status + "|" + head_hash + "|" + source.name;
    return source;
}

// The parts of a mark of the current layout; empty for the earlier ones.
struct MarkParts {
    std::string identity;
    std::string status;  // modification time and size
    std::string name;
    std::string path;
};

MarkParts parts_of(const std::string& mark) {
    const std::size_t nul = mark.find('\0');
    if (nul == std::string::npos) return {};
    MarkParts parts{.identity = mark.substr(0, nul), .path = mark.substr(nul + 1)};
    std::size_t at = parts.identity.find('|');
    const std::size_t status_begin = at + 1;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = parts.identity.find('|', at + 1);
    if (at == std::string::npos) return {};
    const std::size_t status_end = parts.identity.rfind('|', at - 1);
    parts.status = parts.identity.substr(status_begin, status_end - status_begin);
    parts.name = parts.identity.substr(at + 1);
    return parts;
}

// The comment goes after the JFIF segment, which must come first.
Bytes with_source_mark(Bytes jpeg, const std::string& mark) {
    const std::string text = std::string(SOURCE_MARK) + mark;
    const std::size_t length = std::min<std::size_t>(text.size() + 2, 0xFFFF);
    std::size_t at = 2;
    if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + ((jpeg[4] << 8) | jpeg[5]);
    Bytes segment = {0xFF, COMMENT, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    segment.insert(segment.end(), text.begin(), text.begin() + static_cast<long>(length - 2));
    jpeg.insert(jpeg.begin() + static_cast<long>(std::min(at, jpeg.size())), segment.begin(), segment.end());
    return jpeg;
}

// The identity in the comment among the first segments of `jpeg` (the whole file or its beginning); empty when
// there is none.
std::string source_mark(const std::uint8_t* jpeg, std::size_t size) {
    if (size < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return {};
    std::size_t at = 2;
    for (int segment = 0; segment < 4 && at + 4 <= size && jpeg[at] == 0xFF; ++segment) {
        const std::size_t length = (static_cast<std::size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (length < 2 || at + 2 + length > size) return {};
        const std::string_view body(reinterpret_cast<const char*>(jpeg) + at + 4, length - 2);
        if (jpeg[at + 1] == COMMENT) return body.starts_with(SOURCE_MARK) ? std::string(body.substr(SOURCE_MARK.size())) : "";
        at += 2 + length;
    }
    return {};
}

// A mark of the previous layout (canonical path, time, size) left by this photo: where it still is, or moved with
// its time and size; its file is reduced again once, in place.
bool reduced_here_before(const std::string& mark, const Source& source, int quality) {
    const std::string own_prefix = path_mark_prefix(quality, source.path);
    if (mark.starts_with(own_prefix) && std::count(mark.begin() + static_cast<long>(own_prefix.size()), mark.end(), '|') == 1)
        return true;
    return mark.ends_with("/" + source.name + "|" + source.status);
}

// What a cache file holds for a photo.
enum class Held {
    nothing,  // no file
    fresh,    // this photo, not older than it: reused
    stale,    // an older state of this photo, an older format, or a damaged file: replaced
    foreign,  // another photo in this format: left alone, since a running build may be reading it
    alien,    // no mark of the cache (a photo, say): never written over, renamed over or removed
};

// What a file's first bytes and its last two (the end-of-image marker) tell of it as a cache file.
struct CacheFileHead {
    int error = 0;     // errno of opening it
    std::string mark;  // empty: not written by the cache
    bool complete = false;
    timespec modified{};
};

CacheFileHead head_of(const fs::path& file) {
    // Without blocking: a named pipe at a cache file's name would wait for a writer forever.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {.error = errno};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return {.error = EINVAL};
    }
    std::array<std::uint8_t, 8192> head{};
    std::array<std::uint8_t, 2> tail{};
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    CacheFileHead result;
    result.complete = status.st_size > 4 &&
                      ::pread(fd, tail.data(), 2, status.st_size - 2) == 2 && tail[0] == 0xFF && tail[1] == 0xD9;
    ::close(fd);
    result.mark = got > 0 ? source_mark(head.data(), static_cast<std::size_t>(got)) : "";
    result.modified = status.st_mtim;
    return result;
}

Held held_for(const fs::path& cache_file, const Source& source, int quality) {
    const CacheFileHead head = head_of(cache_file);
    if (head.error != 0) return head.error == ENOENT ? Held::nothing : Held::alien;
    const std::string& mark = head.mark;
    if (mark.empty()) return Held::alien;
    if (!head.complete) return Held::stale;
    const MarkParts parts = parts_of(mark);
    if (parts.identity == source.identity) return earlier(head.modified, source.modified) ? Held::stale : Held::fresh;
    if (!mark.starts_with(format_text(quality) + "|")) return Held::stale;  // an earlier format
    if (!parts.identity.empty()) return parts.path == source.path ? Held::stale : Held::foreign;
    return reduced_here_before(mark, source, quality) ? Held::stale : Held::foreign;
}

// The photo's path in a mark of an earlier layout ([format|]path|time|size); empty when it holds none.
std::string earlier_layout_path(const std::string& mark) {
    const std::size_t size_bar = mark.rfind('|');
    const std::size_t time_bar = size_bar == std::string::npos || size_bar == 0 ? std::string::npos : mark.rfind('|', size_bar - 1);
    if (time_bar == std::string::npos) return {};
    std::string path = mark.substr(0, time_bar);
    if (const std::size_t bar = path.find('|'); bar != std::string::npos && path.substr(0, bar).ends_with(" 4:4:4"))
        path.erase(0, bar + 1);
    return path;
}

// Whether the photo of a mark still exists with the time and size it had, where it was reduced from or at its
// place in `dcim_dir` (a moved card); for marks of earlier layouts, whether a file is still at their path.
bool photo_exists(const std::string& mark, const fs::path& dcim_dir) {
    const MarkParts parts = parts_of(mark);
    struct stat status {};
    if (parts.identity.empty()) {
        const std::string path = earlier_layout_path(mark);
        return !path.empty() && ::stat(path.c_str(), &status) == 0;
    }
    for (const fs::path& photo : {fs::path(parts.path), dcim_dir / parts.name})
        if (::stat(photo.c_str(), &status) == 0 && status_text(status) == parts.status) return true;
    return false;
}

// Without the file name: the caller names the cache file, since the temporary one means nothing to the user.
[[noreturn]] void fail_writing() { throw std::system_error(errno, std::generic_category()); }

void write_file(const fs::path& file, const Bytes& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail_writing();
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int reason = written < 0 ? errno : ENOSPC;
            ::close(fd);
            errno = reason;
            fail_writing();
        }
        done += static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0) fail_writing();
}

// Moves `temporary` onto `target`; without `replace` only when no file is there (false when one is). File
// systems without an exclusive rename replace.
bool move_onto(const fs::path& temporary, const fs::path& target, bool replace) {
    if (!replace) {
#if defined(__linux__)
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
#elif defined(__APPLE__)
        if (::renamex_np(temporary.c_str(), target.c_str(), RENAME_EXCL) == 0) return true;
#else
        errno = EINVAL;
#endif
        if (errno == EEXIST) return false;
    }
    fs::rename(temporary, target);
    return true;
}

// A photo dated in the future (camera clock ahead) gets its own time, so that the file counts as fresh next time.
bool write_atomically(const fs::path& target, const Bytes& bytes, const timespec& photo_modified, bool replace) {
    const fs::path temporary = temporary_name(target);
    try {
        write_file(temporary, bytes);
        struct stat written {};
        if (::stat(temporary.c_str(), &written) == 0 && earlier(written.st_mtim, photo_modified)) {
            const std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, photo_modified};
            ::utimensat(AT_FDCWD, temporary.c_str(), times.data(), 0);
        }
        if (move_onto(temporary, target, replace)) return true;
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
}

// The cache file a photo takes when another photo holds its usual one: the photo's own name beside it.
fs::path second_name(const fs::path& cache_file, const Source& source) {
    return cache_file.parent_path() / fitting_name(cache_file.stem().string() + "~" + hash_text(source.path) + ".jpg");
}

// The photo reduced once, on first use.
class Reduction {
public:
    explicit Reduction(const ReduceTask& task) : _task(task) {}
    const Bytes& encoded(const std::string& mark) {
        if (!_image) _image = make_even(load_reduced(_task.src, _task.width, buffers(), _task.orientation, _task.white_balance));
        if (_encoded.empty())
            _encoded = with_source_mark(encode_jpeg_full_chroma(*_image, _task.quality, CACHE_CHROMA_QUALITY, false), mark);
        return _encoded;
    }
    // The cache file's bytes, once encoded.
    const Bytes& bytes() const { return _encoded; }
    std::optional<Image>& image() { return _image; }

private:
    static DecodeBuffers& buffers() {
        thread_local DecodeBuffers kept;
        return kept;
    }
    const ReduceTask& _task;
    std::optional<Image> _image;
    Bytes _encoded;
};


}  // namespace

LoadedFrame prepare_frame(const fs::path& path, std::optional<int> target_width, std::optional<int> orientation,
                          const std::optional<WhiteBalance>& white_balance) {
    try {
        if (!has_raw_extension(path) && (!target_width || *target_width == 0) && !orientation)
            return {freeze(load_upright_rgb(path)), std::nullopt};
        thread_local DecodeBuffers buffers;
        return {freeze(load_reduced(path, target_width, buffers, orientation, white_balance)), std::nullopt};
    } catch (const std::exception& e) {
        return {nullptr, e.what()};
    }
}

JpegSize frame_size_of(const fs::path& photo, std::optional<int> target_width) {
    const Bytes file = read_file(photo);
    const JpegSize stored = jpeg_size(file);
    const bool swap = exif_orientation(file) >= 5;
    const int w = swap ? stored.height : stored.width;
    const int h = swap ? stored.width : stored.height;
    if (target_width && *target_width > 0 && w > *target_width) return {*target_width, scaled_height(w, h, *target_width)};
    return {w, h};
}

// FNV-1a: unlike std::hash, the same on every platform and in every run.
std::string hash_text(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    std::array<char, 17> hex{};
    std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
    return hex.data();
}

std::string fitting_name(const std::string& name, std::size_t limit, const std::string& ending) {
    if (name.size() <= limit) return name;
    std::size_t keep = limit - 1 - 16 - ending.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // whole characters
    return name.substr(0, keep) + "~" + hash_text(name) + ending;
}

fs::path temporary_name(const fs::path& target) {
    static std::atomic<unsigned long> counter{0};
    const std::string suffix = "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
    return target.parent_path() / (fitting_name(target.filename().string(), FILE_NAME_MAX - suffix.size(), "") + suffix);
}

fs::path relative_to_folder(const fs::path& src, const fs::path& folder) {
    auto f = folder.begin();
    auto s = src.begin();
    for (; f != folder.end() && s != src.end() && *f == *s; ++f, ++s) {
    }
    if (f != folder.end() && f->empty()) ++f;  // the trailing separator of "DCIM/"
    if (f != folder.end() || s == src.end()) return src.filename();
    fs::path rest;
    for (; s != src.end(); ++s) rest /= *s;
    return rest;
}

std::string cache_width_folder(std::optional<int> width) {
    return width && *width != 0 ? "w" + std::to_string(*width) : "orig";
}

bool is_cache_width_folder(const std::string& name) {
    return name == "orig" || (name.size() > 1 && name[0] == 'w' &&
                              std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

fs::path cache_path_for(const fs::path& cache_root, const fs::path& dcim_dir, const fs::path& src,
                        std::optional<int> width) {
    const std::string folder = cache_width_folder(width);
    const fs::path relative = relative_to_folder(src, dcim_dir);
    // A RAW file keeps its suffix in the name, so that it and the JPEG of the same name have frames of their own.
    const std::string raw_suffix = has_raw_extension(src) ? lower_ascii(src.extension().string()) : "";
    return cache_root / folder / relative.parent_path() / fitting_name(relative.stem().string() + raw_suffix + ".jpg");
}

namespace {

ReduceResult failed_read(const std::exception& e) {
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e))
        return {.error = fs_error->code().message() + ": " + fs_error->path1().string()};
    return {.error = e.what()};
}

// Names the cache file with the system's reason.
ReduceResult failed_write(const fs::path& file, const std::exception& e) {
    const auto* system_error = dynamic_cast<const std::system_error*>(&e);
    return {.write_error = file.string() + ": " + (system_error ? system_error->code().message() : e.what())};
}

// The cache file of `task`: reused when it holds this photo (unless `rewrite`: it did not decode), else written
// from `reduction`. A file another photo holds is left alone and the photo takes its second name.
ReduceResult reduce_with(const ReduceTask& task, Reduction& reduction, bool rewrite) {
    std::optional<Source> source;
    try {
        source.emplace(source_of(task.src, task.name, task.quality, task.orientation, task.white_balance));
    } catch (const std::exception& e) {
        return failed_read(e);
    }
    const fs::path usual(task.cache_path);
    const auto write = [&](const fs::path& file, bool replace) -> std::optional<ReduceResult> {
        const Bytes* bytes = nullptr;
        try {
            bytes = &reduction.encoded(source->mark());
        } catch (const std::exception& e) {
            return failed_read(e);
        }
        try {
            fs::create_directories(file.parent_path());
            if (write_atomically(file, *bytes, source->modified, replace)) return ReduceResult{.cache_path = file.string()};
        } catch (const std::exception& e) {
            return failed_write(file, e);
        }
        return std::nullopt;  // another writer was first
    };
    std::optional<Held> usual_held;
    for (const fs::path& file : {usual, second_name(usual, *source)}) {
        for (int look = 0; look < 2; ++look) {
            const Held held = held_for(file, *source, task.quality);
            if (!usual_held) usual_held = held;
            if (held == Held::foreign || held == Held::alien) break;
            if (held == Held::fresh && !rewrite) return {.cache_path = file.string(), .reused = true};
            if (auto result = write(file, held != Held::nothing)) return *result;
        }
    }
    // Both names held by other photos (a hash collision): the usual one is replaced, unless the cache did not
    // write it.
    if (usual_held == Held::alien)
        return {.write_error = "the cache file " + usual.string() + " is a file the cache did not write"};
    return write(usual, true).value_or(ReduceResult{.write_error = "the cache file is written by another build"});
}

}  // namespace

ReduceResult reduce_to_cache(const ReduceTask& task) {
    Reduction reduction(task);
    return reduce_with(task, reduction, false);
}

LoadedFrame load_cached_frame(const ReduceTask& task, const fs::path& cache_file) {
    try {
        const Source source = source_of(task.src, task.name, task.quality, task.orientation, task.white_balance);
        const Bytes jpeg = read_file(cache_file);
        if (parts_of(source_mark(jpeg.data(), jpeg.size())).identity == source.identity) return {freeze(decode_rgb(jpeg))};
    } catch (const std::exception&) {
        // damaged: reduced again below
    }
    Reduction reduction(task);
    const ReduceResult rewritten = reduce_with(task, reduction, true);
    if (!reduction.image()) return {nullptr, rewritten.error.value_or("cannot be reduced")};
    return {freeze(std::move(*reduction.image()))};
}

ReducedFrame reduce_and_load(const ReduceTask& task) {
    Reduction reduction(task);
    ReducedFrame reduced{.result = reduce_with(task, reduction, false)};
    const ReduceResult& result = reduced.result;
    if (result.error) return reduced;
    if (result.write_error) {
        reduced.frame = prepare_frame(task.src, task.width, task.orientation, task.white_balance);
    } else if (result.reused || reduction.bytes().empty()) {
        reduced.frame = load_cached_frame(task, *result.cache_path);
    } else {
        reduced.frame = {freeze(std::move(*reduction.image()))};
    }
    return reduced;
}

std::uintmax_t cache_size_bytes(const fs::path& cache_root) {
    std::error_code ec;
    if (!fs::is_directory(cache_root, ec)) return 0;
    std::uintmax_t total = 0;
    fs::recursive_directory_iterator it(cache_root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const std::uintmax_t size = it->file_size(entry_ec);
        if (!entry_ec) total += size;
    }
    return total;
}

namespace {

// Every folder the cache writes into carries this file, so that it never writes into nor sweeps a folder of
// photos whose name it happens to share (a link to a card, another card's photos).
constexpr std::string_view FOLDER_TAG = ".timelapse-cache-folder";

bool tagged(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(folder / FOLDER_TAG, ec));
}

// A folder of an earlier cache, written before the tag: every photo-named file in it carries the cache's mark.
bool holds_only_cache_files(const fs::path& folder) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        std::error_code entry_ec;
        const bool photo_named = has_image_extension(entry.path()) || has_raw_extension(entry.path());
        if (photo_named && !entry.is_directory(entry_ec) && head_of(entry.path()).mark.empty()) return false;
    }
    return !ec;
}

// The photo folder a mark's photo was reduced from (its path without its name in that folder); empty when the
// mark does not tell.
std::string card_of(const std::string& mark) {
    const MarkParts parts = parts_of(mark);
    if (parts.identity.empty() || !parts.path.ends_with("/" + parts.name)) return {};
    return parts.path.substr(0, parts.path.size() - parts.name.size() - 1);
}

// A mark's photo was reduced from `card` (canonical) or below it.
bool reduced_below(const std::string& mark, const std::string& card) {
    const MarkParts parts = parts_of(mark);
    const std::string path = parts.identity.empty() ? earlier_layout_path(mark) : parts.path;
    return path.starts_with(card) && path.size() > card.size() && path[card.size()] == '/';
}

// The cache's own folders below `folder`, `folder` first; links and untagged folders are not followed.
std::vector<fs::path> own_folders(const fs::path& folder) {
    std::vector<fs::path> folders = {folder};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(folders[i], ec)) {
            std::error_code entry_ec;
            if (!entry.is_symlink(entry_ec) && entry.is_directory(entry_ec) && tagged(entry.path())) folders.push_back(entry.path());
        }
    }
    return folders;
}

}  // namespace

std::optional<std::string> claim_cache_folder(const fs::path& cache_root, const fs::path& folder) {
    std::vector<fs::path> untagged;
    fs::path at = cache_root;
    for (const fs::path& part : folder) {
        at /= part;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (fs::is_symlink(status)) return at.string() + " is a link, not a folder of the cache";
        if (fs::exists(status) && tagged(at)) continue;
        if (fs::exists(status) && !holds_only_cache_files(at)) return at.string() + " holds photos the cache did not write";
        untagged.push_back(at);
    }
    for (const fs::path& own : untagged) {
        std::error_code ec;
        if (!fs::create_directory(own, ec) && ec) return "cannot make " + own.string() + ": " + ec.message();
        const int fd = ::open((own / FOLDER_TAG).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return (own / FOLDER_TAG).string() + ": " + std::strerror(errno);
        ::close(fd);
    }
    return std::nullopt;
}

CacheSweep sweep_cache(const fs::path& cache_root, const fs::path& dcim_dir, const std::set<std::string>& in_use,
                       bool prune) {
    std::error_code ec;
    std::vector<fs::path> width_folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(cache_root, ec)) {
        std::error_code entry_ec;
        if (is_cache_width_folder(entry.path().filename().string()) && !entry.is_symlink(entry_ec) && tagged(entry.path()))
            width_folders.push_back(entry.path());
    }
    // This card's files: reduced from the folder, or from where the frames in use were reduced (a moved card).
    std::set<std::string> cards = {fs::weakly_canonical(fs::absolute(dcim_dir, ec), ec).string()};
    std::vector<std::pair<fs::path, std::string>> others;  // not in use, with their marks
    for (const fs::path& width_folder : width_folders)
        for (const fs::path& folder : own_folders(width_folder))
            for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
                std::error_code entry_ec;
                if (entry.is_symlink(entry_ec) || !entry.is_regular_file(entry_ec)) continue;
                std::string mark = head_of(entry.path()).mark;
                if (mark.empty()) continue;
                if (in_use.contains(entry.path().lexically_normal().string())) cards.insert(card_of(mark));
                else others.emplace_back(entry.path(), std::move(mark));
            }
    cards.erase("");
    CacheSweep sweep;
    for (const auto& [file, mark] : others) {
        const std::string& held = mark;  // a lambda cannot capture a structured binding in every compiler
        const bool ours = std::ranges::any_of(cards, [&](const std::string& card) { return reduced_below(held, card); });
        if (!ours || photo_exists(mark, dcim_dir)) continue;
        std::error_code removed;
        if (prune && fs::remove(file, removed)) ++sweep.pruned;
        else ++sweep.orphans;
    }
    return sweep;
}

void check_cache_root(const fs::path& cache_root, const std::vector<fs::path>& photos) {
    std::set<fs::path> folders;
    for (const fs::path& photo : photos) folders.insert(photo.parent_path().empty() ? fs::path(".") : photo.parent_path());
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::absolute(cache_root, ec), ec);
    for (const fs::path& folder : folders) {
        const fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec);
        if (std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first == root.end())
            throw Error("The cache folder " + cache_root.string() + " holds photos of this build (" + folder.string() +
                        "); choose another cache folder.");
    }
}

void clear_cache(const fs::path& cache_root) {
    std::error_code ec;
    if (fs::is_directory(cache_root, ec)) fs::remove_all(cache_root, ec);
}

std::string format_bytes(double size) {
    static const std::array<const char*, 5> units = {"B", "KB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    while (size >= 1024 && unit + 1 < units.size()) {
        size /= 1024;
        ++unit;
    }
    if (unit == 0) return std::to_string(static_cast<long long>(size)) + " B";
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.1f %s", size, units[unit]);
    return text.data();
}

}  // namespace timelapse
