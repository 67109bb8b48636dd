#include "cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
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
Image load_reduced_raw(const fs::path& path, int target_width) {
    Image image = decode_raw(path, target_width);
    if (target_width == 0 || image.width <= target_width) return image;
    return resize_lanczos(image, target_width, scaled_height(image.width, image.height, target_width));
}

// Upright and reduced to `target_width` when wider; the upright size decides, and the small result is turned
// upright.
Image load_reduced(const fs::path& path, std::optional<int> target_width, DecodeBuffers& buffers) {
    if (has_raw_extension(path)) return load_reduced_raw(path, target_width.value_or(0));
    read_file_into(path, buffers.file);
    const int orientation = exif_orientation(buffers.file);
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

struct Source {
    std::string path;      // canonical
    std::string identity;  // the cache's format, the canonical path, the modification time and the size
    timespec modified{};
};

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

// The start of every identity of the photo at `path` in the cache's format.
std::string identity_prefix(int quality, const std::string& path) { return format_text(quality) + "|" + path + "|"; }

// The canonical path, so that DCIM, ./DCIM and the absolute path name one photo; throws when the photo cannot
// be read.
Source source_of(const std::string& photo, int quality) {
    struct stat status {};
    if (::stat(photo.c_str(), &status) != 0) throw std::runtime_error(photo + ": " + std::strerror(errno));
    const fs::path canonical = fs::canonical(photo);
    // A RAW photo's frame depends on how it was developed too.
    const std::string rendering = has_raw_extension(canonical) ? "|" + std::string(RAW_RENDERING) : "";
    return Source{canonical.string(),
                  identity_prefix(quality, canonical.string()) + time_text(status.st_mtim) + "|" +
                      std::to_string(status.st_size) + rendering,
                  status.st_mtim};
}

// The comment goes after the JFIF segment, which must come first.
Bytes with_source_mark(Bytes jpeg, const std::string& identity) {
    const std::string text = std::string(SOURCE_MARK) + identity;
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

// What a cache file holds for a photo.
enum class Held {
    nothing,  // no file
    fresh,    // this photo, not older than it: reused
    stale,    // an older state of this photo, an older format, or a damaged file: replaced
    foreign,  // another photo in this format: left alone, since a running build may be reading it
};

// The mark and a complete file, from the file's first bytes and its last two (the end-of-image marker).
Held held_for(const fs::path& cache_file, const Source& source, int quality) {
    const int fd = ::open(cache_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? Held::nothing : Held::stale;
    struct stat status {};
    std::array<std::uint8_t, 8192> head{};
    std::array<std::uint8_t, 2> tail{};
    const bool read = ::fstat(fd, &status) == 0 && status.st_size > 4 &&
                      ::pread(fd, tail.data(), 2, status.st_size - 2) == 2;
    const ssize_t got = read ? ::pread(fd, head.data(), head.size(), 0) : -1;
    ::close(fd);
    if (got <= 0 || tail[0] != 0xFF || tail[1] != 0xD9) return Held::stale;
    const std::string mark = source_mark(head.data(), static_cast<std::size_t>(got));
    if (mark == source.identity) return earlier(status.st_mtim, source.modified) ? Held::stale : Held::fresh;
    const std::string own_prefix = identity_prefix(quality, source.path);
    if (mark.starts_with(own_prefix) && std::count(mark.begin() + static_cast<long>(own_prefix.size()), mark.end(), '|') == 1)
        return Held::stale;
    return mark.starts_with(format_text(quality) + "|") ? Held::foreign : Held::stale;
}

[[noreturn]] void fail_writing(const fs::path& file) {
    throw std::runtime_error("Cannot write " + file.string() + ": " + std::strerror(errno));
}

void write_file(const fs::path& file, const Bytes& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail_writing(file);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            const int reason = written < 0 ? errno : ENOSPC;
            ::close(fd);
            errno = reason;
            fail_writing(file);
        }
        done += static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0) fail_writing(file);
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

// FNV-1a: the same on every platform and in every run, unlike std::hash.
std::string hash_text(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    std::array<char, 17> hex{};
    std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
    return hex.data();
}

// The cache file a photo takes when another photo holds its usual one: the photo's own name beside it.
fs::path second_name(const fs::path& cache_file, const Source& source) {
    return cache_file.parent_path() / fitting_name(cache_file.stem().string() + "~" + hash_text(source.path) + ".jpg");
}

// The photo reduced once, on first use.
class Reduction {
public:
    explicit Reduction(const ReduceTask& task) : _task(task) {}
    const Bytes& encoded(const std::string& identity) {
        if (!_image) _image = make_even(load_reduced(_task.src, _task.width, buffers()));
        if (_encoded.empty()) _encoded = with_source_mark(encode_jpeg_full_chroma(*_image, _task.quality, CACHE_CHROMA_QUALITY), identity);
        return _encoded;
    }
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

// Lexical: `src` must start with the components of `folder` as given; otherwise its bare file name.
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

}  // namespace

LoadedFrame prepare_frame(const fs::path& path, std::optional<int> target_width) {
    try {
        if (!has_raw_extension(path) && (!target_width || *target_width == 0))
            return {freeze(load_upright_rgb(path)), std::nullopt};
        thread_local DecodeBuffers buffers;
        return {freeze(load_reduced(path, target_width, buffers)), std::nullopt};
    } catch (const std::exception& e) {
        return {nullptr, e.what()};
    }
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

fs::path cache_path_for(const fs::path& cache_root, const fs::path& dcim_dir, const fs::path& src,
                        std::optional<int> width) {
    const std::string folder = width && *width != 0 ? "w" + std::to_string(*width) : "orig";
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

ReduceResult failed_write(const std::exception& e) {
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e))
        return {.write_error = fs_error->code().message()};
    return {.write_error = e.what()};
}

// The cache file of `task`: reused when it holds this photo (unless `rewrite`: it did not decode), else written
// from `reduction`. A file another photo holds is left alone and the photo takes its second name.
ReduceResult reduce_with(const ReduceTask& task, Reduction& reduction, bool rewrite) {
    std::optional<Source> source;
    try {
        source.emplace(source_of(task.src, task.quality));
    } catch (const std::exception& e) {
        return failed_read(e);
    }
    const fs::path usual(task.cache_path);
    const auto write = [&](const fs::path& file, bool replace) -> std::optional<ReduceResult> {
        const Bytes* bytes = nullptr;
        try {
            bytes = &reduction.encoded(source->identity);
        } catch (const std::exception& e) {
            return failed_read(e);
        }
        try {
            fs::create_directories(file.parent_path());
            if (write_atomically(file, *bytes, source->modified, replace)) return ReduceResult{.cache_path = file.string()};
        } catch (const std::exception& e) {
            return failed_write(e);
        }
        return std::nullopt;  // another writer was first
    };
    for (const fs::path& file : {usual, second_name(usual, *source)}) {
        for (int look = 0; look < 2; ++look) {
            const Held held = held_for(file, *source, task.quality);
            if (held == Held::foreign) break;
            if (held == Held::fresh && !rewrite) return {.cache_path = file.string(), .reused = true};
            if (auto result = write(file, held != Held::nothing)) return *result;
        }
    }
    // Both names held by other photos (a hash collision): the usual one is replaced.
    return write(usual, true).value_or(ReduceResult{.write_error = "the cache file is written by another build"});
}

}  // namespace

ReduceResult reduce_to_cache(const ReduceTask& task) {
    Reduction reduction(task);
    return reduce_with(task, reduction, false);
}

LoadedFrame load_cached_frame(const ReduceTask& task, const fs::path& cache_file) {
    try {
        const Source source = source_of(task.src, task.quality);
        const Bytes jpeg = read_file(cache_file);
        if (source_mark(jpeg.data(), jpeg.size()) == source.identity) return {freeze(decode_rgb(jpeg))};
    } catch (const std::exception&) {
        // damaged: reduced again below
    }
    Reduction reduction(task);
    const ReduceResult rewritten = reduce_with(task, reduction, true);
    if (!reduction.image()) return {nullptr, rewritten.error.value_or("cannot be reduced")};
    return {freeze(std::move(*reduction.image()))};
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
