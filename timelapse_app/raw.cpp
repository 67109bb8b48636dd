// SPDX-License-Identifier: GPL-3.0-or-later
#include "raw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <libraw/libraw.h>

#include "images.h"

namespace timelapse {
namespace {

std::optional<double> positive(double value) { return value > 0 ? std::optional(value) : std::nullopt; }

template <class T>
std::optional<T> either(std::optional<T> first, std::optional<T> second) {
    return first ? first : second;
}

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

// Lossless compression spends a bit per sample at least: a header claiming more pixels per byte of the file is
// damaged, and is refused before LibRaw allocates what the data cannot fill.
constexpr long long MAX_RAW_PIXELS_PER_BYTE = 8;

// LibRaw reads on past a truncated file's end with zeros and only says so through this callback.
void note_data_error(void* failed, const char*, int) { *static_cast<bool*>(failed) = true; }

// LibRaw, telling what it keeps to itself: whether the embedded preview is a JPEG. Only such a one is unpacked:
// LibRaw 0.20's loaders of other previews trust the file's sample counts and write past their buffers.
class Raw : public LibRaw {
public:
    bool preview_is_jpeg() const { return write_thumb == &Raw::jpeg_thumb; }
};

struct Opened {
    std::unique_ptr<Raw> raw = std::make_unique<Raw>();
    bool damaged = false;
};

[[noreturn]] void fail(int code) {
    // LibRaw meets the end of a file cut short as an input/output error.
    if (code == LIBRAW_IO_ERROR) throw std::runtime_error("RAW: the file is damaged or cut short");
    throw std::runtime_error(std::string("RAW: ") + libraw_strerror(code));
}

JpegSize upright_size(const libraw_image_sizes_t& sizes) {
    const bool turned = orientation_of_flip(sizes.flip) >= 5;
    return turned ? JpegSize{sizes.height, sizes.width} : JpegSize{sizes.width, sizes.height};
}

// The EXIF tags read as recorded, where LibRaw's own fields would lose them: the time's texts (LibRaw turns the
// clock reading into this machine's local time and drops the sub-seconds and the offset), and the exposure's
// rationals (which LibRaw keeps in single precision), and the exposure program and mode (which it does not keep).
constexpr int EXPOSURE_TIME = 0x829A, F_NUMBER = 0x829D, ISO = 0x8827, DATE_TIME_ORIGINAL = 0x9003,
              OFFSET_TIME_ORIGINAL = 0x9011, SUB_SEC_TIME_ORIGINAL = 0x9291, EXPOSURE_PROGRAM = 0x8822,
              EXPOSURE_MODE = 0xA402;
constexpr int ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5;
constexpr int MAX_TEXT = 64;

struct MetadataTags {
    std::map<int, std::string> texts;
    std::map<int, double> numbers;

    std::optional<std::string> text(int tag) const {
        const auto found = texts.find(tag);
        return found == texts.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<double> number(int tag) const {
        const auto found = numbers.find(tag);
        return found == numbers.end() ? std::nullopt : std::optional(found->second);
    }
};

std::uint32_t unsigned_value(const std::uint8_t* bytes, int size, unsigned order) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) value |= std::uint32_t{bytes[order == 0x4949 ? i : size - 1 - i]} << (8 * i);
    return value;
}

// A SHORT, LONG or RATIONAL tag's (first) value; absent unless positive.
std::optional<double> tag_number(LibRaw_abstract_datastream& stream, int type, unsigned order) {
    std::uint8_t bytes[8] = {};
    const int size = type == SHORT ? 2 : type == LONG ? 4 : 8;
    if (stream.read(bytes, 1, static_cast<std::size_t>(size)) != size) return std::nullopt;
    if (type != RATIONAL) return positive(unsigned_value(bytes, size, order));
    const std::uint32_t denominator = unsigned_value(bytes + 4, 4, order);
    if (denominator == 0) return std::nullopt;
    return positive(static_cast<double>(unsigned_value(bytes, 4, order)) / denominator);
}

// Keeps the first value of each of the tags above (the main EXIF block comes before any maker note). LibRaw passes a
// tag of the main directories with the directory's number above bit 20, and marks a maker note's tags (and other
// vendors' blocks) in bits 16-19: those are left alone.
void note_tag(void* context, int marked_tag, int type, int count, unsigned order, void* stream, INT64) {
    if ((marked_tag >> 16 & 0xF) != 0) return;
    const int tag = marked_tag & 0xFFFF;
    auto& tags = *static_cast<MetadataTags*>(context);
    auto& data = *static_cast<LibRaw_abstract_datastream*>(stream);
    const bool time_text = tag == DATE_TIME_ORIGINAL || tag == OFFSET_TIME_ORIGINAL || tag == SUB_SEC_TIME_ORIGINAL;
    if (time_text && type == ASCII && count > 0 && count <= MAX_TEXT && !tags.texts.contains(tag)) {
        std::string text(static_cast<std::size_t>(count), '\0');
        if (data.read(text.data(), 1, text.size()) != count) return;
        text.resize(std::strlen(text.c_str()));
        while (!text.empty() && text.back() == ' ') text.pop_back();
        tags.texts.emplace(tag, std::move(text));
    }
    const bool exposure = tag == EXPOSURE_TIME || tag == F_NUMBER || tag == ISO;
    const bool numeric = type == RATIONAL || ((type == SHORT || type == LONG) && tag == ISO);
    if (exposure && numeric && count >= 1 && !tags.numbers.contains(tag))
        if (const std::optional<double> value = tag_number(data, type, order)) tags.numbers.emplace(tag, *value);
    const bool setting = tag == EXPOSURE_PROGRAM || tag == EXPOSURE_MODE;
    if (setting && type == SHORT && count >= 1 && !tags.numbers.contains(tag)) {
        std::uint8_t bytes[2] = {};
        if (data.read(bytes, 1, 2) == 2) tags.numbers.emplace(tag, unsigned_value(bytes, 2, order));
    }
}

std::optional<long> whole(std::optional<double> number) {
    return number ? std::optional(std::lround(*number)) : std::nullopt;
}

// LibRaw's capture time (this machine's local reading of the camera's clock) as the clock reading again.
std::optional<std::string> clock_text(std::time_t timestamp) {
    std::tm local{};
    if (timestamp <= 0 || !::localtime_r(&timestamp, &local)) return std::nullopt;
    char text[32];
    if (std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &local) == 0) return std::nullopt;
    return text;
}

// The camera's multipliers of red and blue against green; absent when it recorded none.
std::optional<WhiteBalance> as_shot_balance(const float (&multipliers)[4]) {
    if (!(multipliers[0] > 0 && multipliers[1] > 0 && multipliers[2] > 0)) return std::nullopt;
    return WhiteBalance{.red = multipliers[0] / multipliers[1], .blue = multipliers[2] / multipliers[1]};
}

std::unique_ptr<Opened> open_raw(const std::filesystem::path& path) {
    auto opened = std::make_unique<Opened>();
    opened->raw->set_dataerror_handler(note_data_error, &opened->damaged);
    if (const int rc = opened->raw->open_file(path.c_str()); rc != LIBRAW_SUCCESS) fail(rc);
    return opened;
}

void set_rendering(libraw_output_params_t& params, bool half_size, const std::optional<WhiteBalance>& white_balance,
                   int bits) {
    params.use_camera_wb = white_balance ? 0 : 1;
    if (white_balance) {
        params.user_mul[0] = static_cast<float>(white_balance->red);
        params.user_mul[1] = params.user_mul[3] = 1.0f;
        params.user_mul[2] = static_cast<float>(white_balance->blue);
    }
    params.use_camera_matrix = 3;  // the camera's own colours whichever balance, as with its as-shot one
    params.use_auto_wb = 0;
    params.no_auto_bright = 1;
    params.adjust_maximum_thr = 0.0f;  // the white level the camera states, not each frame's brightest value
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
    if (!opened->raw->preview_is_jpeg() || raw.unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
    const libraw_thumbnail_t& thumb = raw.imgdata.thumbnail;
    if (thumb.tformat != LIBRAW_THUMBNAIL_JPEG || opened->damaged) return std::nullopt;
    const auto* data = reinterpret_cast<const std::uint8_t*>(thumb.thumb);
    return RawPreview{Bytes(data, data + thumb.tlength), orientation_of_flip(raw.imgdata.sizes.flip)};
}

JpegSize raw_upright_size(const std::filesystem::path& path) { return upright_size(open_raw(path)->raw->imgdata.sizes); }

PhotoInfo raw_photo_info(const std::filesystem::path& path) {
    MetadataTags tags;
    const auto opened = std::make_unique<LibRaw>();
    LibRaw& raw = *opened;
    raw.set_exifparser_handler(note_tag, &tags);
    PhotoInfo info;
    if (raw.open_file(path.c_str()) != LIBRAW_SUCCESS) return info;
    const libraw_imgother_t& other = raw.imgdata.other;
    info.time = camera_time(either(tags.text(DATE_TIME_ORIGINAL), clock_text(other.timestamp)),
                            tags.text(SUB_SEC_TIME_ORIGINAL), tags.text(OFFSET_TIME_ORIGINAL));
    info.orientation = orientation_of_flip(raw.imgdata.sizes.flip);
    const JpegSize upright = upright_size(raw.imgdata.sizes);
    if (upright.width > 0 && upright.height > 0) info.upright_width = upright.width, info.upright_height = upright.height;
    info.exposure = {.seconds = either(tags.number(EXPOSURE_TIME), positive(other.shutter)),
                     .f_number = either(tags.number(F_NUMBER), positive(other.aperture)),
                     .iso = either(tags.number(ISO), positive(other.iso_speed)),
                     .program = exposure_program(whole(tags.number(EXPOSURE_PROGRAM))),
                     .mode = exposure_mode(whole(tags.number(EXPOSURE_MODE)))};
    info.white_balance = as_shot_balance(raw.imgdata.color.cam_mul);
    info.camera = camera_name(raw.imgdata.idata.make, raw.imgdata.idata.model, raw.imgdata.shootinginfo.BodySerial);
    return info;
}

namespace {

// Developed with the fixed rendering at `bits` per sample, at half size when that is still `target_width` wide.
std::unique_ptr<Opened> develop(const std::filesystem::path& path, int target_width,
                                const std::optional<WhiteBalance>& white_balance, int bits) {
    auto opened = open_raw(path);
    LibRaw& raw = *opened->raw;
    std::error_code ec;
    check_claimed_size(raw.imgdata.sizes.raw_width, raw.imgdata.sizes.raw_height, std::filesystem::file_size(path, ec),
                       MAX_RAW_PIXELS_PER_BYTE);
    const int upright_width = upright_size(raw.imgdata.sizes).width;
    set_rendering(raw.imgdata.params, target_width > 0 && upright_width / 2 >= target_width, white_balance, bits);
    if (const int rc = raw.unpack(); rc != LIBRAW_SUCCESS) fail(rc);
    if (opened->damaged) throw std::runtime_error("RAW: damaged or truncated data");
    if (const int rc = raw.dcraw_process(); rc != LIBRAW_SUCCESS) fail(rc);
    return opened;
}

}  // namespace

Image decode_raw(const std::filesystem::path& path, int target_width, const std::optional<WhiteBalance>& white_balance) {
    return copy_out(*develop(path, target_width, white_balance, 8)->raw);
}

DeepImage decode_raw_deep(const std::filesystem::path& path, int target_width,
                          const std::optional<WhiteBalance>& white_balance) {
    const auto opened = develop(path, target_width, white_balance, 16);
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
