#include "cache.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "jpeg.h"
#include "resample.h"
#include "types.h"

namespace fs = std::filesystem;

namespace timelapse {
namespace {

bool needs_reduction(const Image& image, std::optional<int> target_width) {
    return target_width && *target_width != 0 && image.width > *target_width;
}

Image reduced(const Image& image, int target_width) {
    return resize_lanczos(image, target_width, scaled_height(image.width, image.height, target_width));
}

// Upright and reduced to `target_width` when wider. A JPEG's planes are decoded at a DCT scaling near the target
// and reduced before the conversion to RGB (which is linear up to rounding), so a 24-megapixel photo costs a
// fraction of the decoding and resampling; the upright full size decides, and the small result is turned upright.
Image load_reduced(const fs::path& path, std::optional<int> target_width, DecodeBuffers& buffers) {
    read_file_into(path, buffers.file);
    const int orientation = exif_orientation(buffers.file);
    const bool swap = orientation >= 5;
    if (target_width && *target_width != 0) {
        const auto [stored_w, stored_h] = jpeg_size(buffers.file);
        const int w = swap ? stored_h : stored_w;
        const int h = swap ? stored_w : stored_h;
        const int nh = scaled_height(w, h, *target_width);
        const int tw = swap ? nh : *target_width, th = swap ? *target_width : nh;
        if (w > *target_width && decode_yuv_into(buffers.file, buffers.planes, tw, th))
            return apply_orientation(resize_planes_lanczos(buffers.planes, tw, th), orientation);
    }
    decode_rgb_into(buffers.file, buffers.decoded);
    const Image* upright = &buffers.decoded;
    if (orientation > 1) {
        orient_into(buffers.decoded, orientation, buffers.oriented);
        upright = &buffers.oriented;
    }
    return needs_reduction(*upright, target_width) ? reduced(*upright, *target_width) : Image(*upright);
}

// A 1920 x 1281 image becomes 1920 x 1280 by a one-pixel squeeze, not a crop.
Image make_even(Image image) {
    const int w = static_cast<int>(std::max(2LL, even(image.width)));
    const int h = static_cast<int>(std::max(2LL, even(image.height)));
    if (w == image.width && h == image.height) return image;
    return resize_lanczos(image, w, h);
}

bool is_fresh(const fs::path& cache_file, const fs::path& photo) {
    std::error_code ec;
    const auto cached = fs::last_write_time(cache_file, ec);
    if (ec) return false;
    const auto source = fs::last_write_time(photo, ec);
    return !ec && cached >= source;
}

// Unique per writer, so that two photos mapping to one cache file never write into each other's file.
fs::path temporary_name(const fs::path& target) {
    static std::atomic<unsigned long> counter{0};
    return fs::path(target.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
}

void write_atomically(const fs::path& target, const Bytes& bytes) {
    const fs::path temporary = temporary_name(target);
    try {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) throw std::runtime_error("cannot write " + temporary.string());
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

fs::path cache_path_for(const fs::path& cache_root, const fs::path& dcim_dir, const fs::path& src,
                        std::optional<int> width) {
    const std::string folder = width && *width != 0 ? "w" + std::to_string(*width) : "orig";
    return cache_root / folder / relative_to_folder(src, dcim_dir).replace_extension(".jpg");
}

ReduceResult reduce_to_cache(const ReduceTask& task) {
    try {
        const fs::path target(task.cache_path);
        if (is_fresh(target, task.src)) return {task.cache_path, true, std::nullopt};
        fs::create_directories(target.parent_path());
        thread_local DecodeBuffers buffers;
        const Image image = make_even(load_reduced(task.src, task.width, buffers));
        write_atomically(target, encode_jpeg(image, task.quality));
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
