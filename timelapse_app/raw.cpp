// SPDX-License-Identifier: GPL-3.0-or-later
#include "raw.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <libraw/libraw.h>

#include "images.h"

namespace timelapse {
namespace {

// LibRaw's flip: 0 none, 3 half a turn, 5 a quarter turn anticlockwise, 6 a quarter turn clockwise.
int orientation_of_flip(int flip) {
    switch (flip) {
        case 3: return 3;
        case 5: return 8;
        case 6: return 6;
        default: return 1;
    }
}

// A preview at least this long on its longer side serves every quick path (thumbnails 800 wide, anchor
// analysis 960); cameras embed either a full-size or a quarter-size one beside a small thumbnail.
constexpr int MIN_PREVIEW_SIDE = 1024;
// The half-size rendering standing in for a missing preview.
constexpr int RENDERED_PREVIEW_QUALITY = 92;

// LibRaw reads on past a truncated file's end with zeros and only says so through this callback.
void note_data_error(void* failed, const char*, int) { *static_cast<bool*>(failed) = true; }

struct Opened {
    std::unique_ptr<LibRaw> raw = std::make_unique<LibRaw>();
    bool damaged = false;
};

[[noreturn]] void fail(int code) { throw std::runtime_error(std::string("RAW: ") + libraw_strerror(code)); }

std::unique_ptr<Opened> open_raw(const std::filesystem::path& path) {
    auto opened = std::make_unique<Opened>();
    opened->raw->set_dataerror_handler(note_data_error, &opened->damaged);
    if (const int rc = opened->raw->open_file(path.c_str()); rc != LIBRAW_SUCCESS) fail(rc);
    return opened;
}

void set_rendering(libraw_output_params_t& params, bool half_size, int bits = 8) {
    params.use_camera_wb = 1;
    params.use_auto_wb = 0;
    params.no_auto_bright = 1;
    params.bright = 1.0f;
    params.output_color = 1;  // sRGB
    params.output_bps = bits;
    params.gamm[0] = 1.0 / 2.4;  // the sRGB curve
    params.gamm[1] = 12.92;
    params.half_size = half_size ? 1 : 0;
    params.user_flip = -1;  // the file's own orientation
}

Image copy_out(LibRaw& raw) {
    int rc = LIBRAW_SUCCESS;
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> made(
        raw.dcraw_make_mem_image(&rc), LibRaw::dcraw_clear_mem);
    if (!made) fail(rc);
    if (made->type != LIBRAW_IMAGE_BITMAP || made->colors != 3 || made->bits != 8)
        throw std::runtime_error("RAW: not an 8-bit RGB rendering");
    Image image(made->width, made->height);
    std::memcpy(image.pixels.data(), made->data, image.samples());
    return image;
}

}  // namespace

std::optional<RawPreview> raw_preview(const std::filesystem::path& path, int min_side) {
    const auto opened = open_raw(path);
    LibRaw& raw = *opened->raw;
    const libraw_thumbnail_t& listed = raw.imgdata.thumbnail;
    if (listed.tlength == 0 || std::max(listed.twidth, listed.theight) < min_side) return std::nullopt;
    if (raw.unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
    const libraw_thumbnail_t& thumb = raw.imgdata.thumbnail;
    if (thumb.tformat != LIBRAW_THUMBNAIL_JPEG || opened->damaged) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(thumb.thumb);
    return RawPreview{Bytes(data, data + thumb.tlength), orientation_of_flip(raw.imgdata.sizes.flip)};
}

JpegSize raw_upright_size(const std::filesystem::path& path) {
    const auto opened = open_raw(path);
    const libraw_image_sizes_t& sizes = opened->raw->imgdata.sizes;
    const bool turned = orientation_of_flip(sizes.flip) >= 5;
    return turned ? JpegSize{sizes.height, sizes.width} : JpegSize{sizes.width, sizes.height};
}

namespace {

// Developed with the fixed rendering at `bits` per sample, at half size when that is still `target_width` wide.
std::unique_ptr<Opened> develop(const std::filesystem::path& path, int target_width, int bits) {
    auto opened = open_raw(path);
    LibRaw& raw = *opened->raw;
    const bool turned = orientation_of_flip(raw.imgdata.sizes.flip) >= 5;
    const int upright_width = turned ? raw.imgdata.sizes.height : raw.imgdata.sizes.width;
    set_rendering(raw.imgdata.params, target_width > 0 && upright_width / 2 >= target_width, bits);
    if (const int rc = raw.unpack(); rc != LIBRAW_SUCCESS) fail(rc);
    if (opened->damaged) throw std::runtime_error("RAW: damaged or truncated data");
    if (const int rc = raw.dcraw_process(); rc != LIBRAW_SUCCESS) fail(rc);
    return opened;
}

}  // namespace

Image decode_raw(const std::filesystem::path& path, int target_width) {
    return copy_out(*develop(path, target_width, 8)->raw);
}

DeepImage decode_raw_deep(const std::filesystem::path& path, int target_width) {
    const auto opened = develop(path, target_width, 16);
    int rc = LIBRAW_SUCCESS;
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> made(
        opened->raw->dcraw_make_mem_image(&rc), LibRaw::dcraw_clear_mem);
    if (!made) fail(rc);
    if (made->type != LIBRAW_IMAGE_BITMAP || made->colors != 3 || made->bits != 16)
        throw std::runtime_error("RAW: not a 16-bit RGB rendering");
    DeepImage image(made->width, made->height);
    std::memcpy(image.pixels.data(), made->data, image.pixels.size() * 2);
    return image;
}

PhotoJpeg read_photo_jpeg(const std::filesystem::path& path) {
    if (!has_raw_extension(path)) {
        Bytes jpeg = read_file(path);
        const int orientation = exif_orientation(jpeg);
        return {std::move(jpeg), orientation};
    }
    if (std::optional<RawPreview> preview = raw_preview(path, MIN_PREVIEW_SIDE))
        return {std::move(preview->jpeg), preview->orientation};
    return {encode_jpeg(decode_raw(path, MIN_PREVIEW_SIDE), RENDERED_PREVIEW_QUALITY), 1};
}

}  // namespace timelapse
