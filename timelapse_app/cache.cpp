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

#include "jpeg.h"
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

// Upright and reduced to `target_width` when wider; the upright size decides, and the small result is turned
// upright.
Image load_reduced(const fs::path& path, std::optional<int> target_width, DecodeBuffers& buffers) {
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

// Marks a cache file with the photo it was reduced from, in a JPEG comment: the mark is replaced atomically
// with the file, and a file reduced from another photo (another card, another build's A.jpeg) is never reused.
constexpr std::string_view kSourceMark = "timelapse source ";
constexpr std::uint8_t kComment = 0xFE;

struct Source {
    std::string identity;  // canonical path, modification time and size
    timespec modified{};
};

bool earlier(const timespec& a, const timespec& b) { return std::tie(a.tv_sec, a.tv_nsec) < std::tie(b.tv_sec, b.tv_nsec); }

// Seconds and nanoseconds apart: a camera clock set centuries ahead overflows a count of nanoseconds.
std::string time_text(const timespec& time) {
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), "%lld.%09ld", static_cast<long long>(time.tv_sec), time.tv_nsec);
    return text.data();
}

// The canonical path, so that DCIM, ./DCIM and the absolute path name one photo; absent when the photo cannot
// be read (its load then fails with the reason).
std::optional<Source> source_of(const std::string& photo) {
    struct stat status {};
    std::error_code ec;
    const fs::path canonical = fs::canonical(photo, ec);
    if (ec || ::stat(photo.c_str(), &status) != 0) return std::nullopt;
    return Source{canonical.string() + "|" + time_text(status.st_mtim) + "|" + std::to_string(status.st_size),
                  status.st_mtim};
}

// The comment goes after the JFIF segment, which must come first.
Bytes with_source_mark(Bytes jpeg, const std::string& identity) {
    const std::string text = std::string(kSourceMark) + identity;
    const std::size_t length = std::min<std::size_t>(text.size() + 2, 0xFFFF);
    std::size_t at = 2;
    if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + ((jpeg[4] << 8) | jpeg[5]);
    Bytes segment = {0xFF, kComment, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    segment.insert(segment.end(), text.begin(), text.begin() + static_cast<long>(length - 2));
    jpeg.insert(jpeg.begin() + static_cast<long>(std::min(at, jpeg.size())), segment.begin(), segment.end());
    return jpeg;
}

// The identity in the cache file's comment, reading only the segments before it; empty when there is none.
std::string source_mark(const fs::path& cache_file) {
    std::ifstream in(cache_file, std::ios::binary);
    std::array<unsigned char, 4> head{};
    if (!in.read(reinterpret_cast<char*>(head.data()), 2) || head[0] != 0xFF || head[1] != 0xD8) return {};
    for (int segment = 0; segment < 4 && in.read(reinterpret_cast<char*>(head.data()), 4) && head[0] == 0xFF; ++segment) {
        const std::size_t length = (static_cast<std::size_t>(head[2]) << 8) | head[3];
        if (length < 2) return {};
        if (head[1] != kComment) {
            in.seekg(static_cast<std::streamoff>(length - 2), std::ios::cur);
            continue;
        }
        std::string text(length - 2, '\0');
        if (!in.read(text.data(), static_cast<std::streamsize>(text.size())) || !text.starts_with(kSourceMark)) return {};
        return text.substr(kSourceMark.size());
    }
    return {};
}

// Not older than the photo (the freshness rule) and reduced from this very photo.
bool is_fresh(const fs::path& cache_file, const Source& source) {
    struct stat status {};
    return ::stat(cache_file.c_str(), &status) == 0 && !earlier(status.st_mtim, source.modified) &&
           source_mark(cache_file) == source.identity;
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

// A photo dated in the future (camera clock ahead) gets its own time, so that the file counts as fresh next time.
void write_atomically(const fs::path& target, const Bytes& bytes, const timespec& photo_modified) {
    const fs::path temporary = temporary_name(target);
    try {
        write_file(temporary, bytes);
        struct stat written {};
        if (::stat(temporary.c_str(), &written) == 0 && earlier(written.st_mtim, photo_modified)) {
            const std::array<timespec, 2> times = {timespec{0, UTIME_OMIT}, photo_modified};
            ::utimensat(AT_FDCWD, temporary.c_str(), times.data(), 0);
        }
        fs::rename(temporary, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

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

std::optional<Frame> prepare_frame(const fs::path& path, std::optional<int> target_width) {
    try {
        if (!target_width || *target_width == 0) return freeze(load_upright_rgb(path));
        thread_local DecodeBuffers buffers;
        return freeze(load_reduced(path, target_width, buffers));
    } catch (const std::exception& e) {
        report_skip(path, e.what());
        return std::nullopt;
    }
}

fs::path temporary_name(const fs::path& target) {
    static std::atomic<unsigned long> counter{0};
    return fs::path(target.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
}

fs::path cache_path_for(const fs::path& cache_root, const fs::path& dcim_dir, const fs::path& src,
                        std::optional<int> width) {
    const std::string folder = width && *width != 0 ? "w" + std::to_string(*width) : "orig";
    return cache_root / folder / relative_to_folder(src, dcim_dir).replace_extension(".jpg");
}

ReduceResult reduce_to_cache(const ReduceTask& task) {
    try {
        const fs::path target(task.cache_path);
        const std::optional<Source> source = source_of(task.src);
        if (source && is_fresh(target, *source)) return {task.cache_path, true, std::nullopt};
        fs::create_directories(target.parent_path());
        thread_local DecodeBuffers buffers;
        const Image image = make_even(load_reduced(task.src, task.width, buffers));
        const Source written = source.value_or(Source{});
        write_atomically(target, with_source_mark(encode_jpeg(image, task.quality), written.identity), written.modified);
        return {task.cache_path, false, std::nullopt};
    } catch (const fs::filesystem_error& e) {
        return {std::nullopt, false, e.code().message() + ": " + e.path1().string()};
    } catch (const std::exception& e) {
        return {std::nullopt, false, e.what()};
    }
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
