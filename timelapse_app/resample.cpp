// SPDX-License-Identifier: GPL-3.0-or-later
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "jpeg.h"

namespace timelapse {
namespace {

// Without the accurate-rounding and full-chroma flags swscale lets channels bleed at edges.
constexpr int EXACT_FLAGS = SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

struct SwsDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using Scaler = std::unique_ptr<SwsContext, SwsDeleter>;

struct ScalerKey {
    int sw, sh, from, dw, dh, to, filter;
    bool operator==(const ScalerKey&) const = default;
};

// Setting up a Lanczos scaler for a 24-megapixel photo takes milliseconds: each thread keeps its last few (a
// photo's luma and chroma planes take two) and reuses them while photos keep the same geometry.
SwsContext* scaler_for(int sw, int sh, AVPixelFormat from, int dw, int dh, AVPixelFormat to, int filter) {
    if (dw <= 0 || dh <= 0) throw std::runtime_error("invalid target size");
    constexpr std::size_t KEPT = 3;
    thread_local std::vector<std::pair<ScalerKey, Scaler>> recent;  // most recently used first
    const ScalerKey key{sw, sh, from, dw, dh, to, filter};
    auto found = std::find_if(recent.begin(), recent.end(), [&](const auto& entry) { return entry.first == key; });
    if (found == recent.end()) {
        Scaler made(sws_getContext(sw, sh, from, dw, dh, to, filter | EXACT_FLAGS, nullptr, nullptr, nullptr));
        if (!made) throw std::runtime_error("cannot set up the image resampler");
        if (recent.size() == KEPT) recent.pop_back();
        recent.emplace_back(key, std::move(made));
        found = recent.end() - 1;
    }
    std::rotate(recent.begin(), found, found + 1);
    return recent.front().second.get();
}

// More than any of swscale's vector readers loads past the end of a row.
constexpr int OVERREAD = 256;

// Rows of plane `plane` that hold the picture's rows 0 .. rows - 1.
int plane_rows(const AVPixFmtDescriptor& format, int plane, int rows) {
    return plane == 1 || plane == 2 ? -((-rows) >> format.log2_chroma_h) : rows;
}

// The first row of the smallest tail (whole chroma rows) whose every plane spans at least OVERREAD bytes.
int tail_start(const AVPixFmtDescriptor& format, int planes, const int strides[4], int height) {
    const int step = 1 << format.log2_chroma_h;
    const auto covers = [&](int start) {
        for (int p = 0; p < planes; ++p) {
            const long long rows = plane_rows(format, p, height) - plane_rows(format, p, start);
            if (rows * strides[p] < OVERREAD) return false;
        }
        return true;
    };
    int start = (height - 1) / step * step;
    while (start > 0 && !covers(start)) start -= step;
    return start;
}

// For a strong reduction (from about 30-fold on either side) swscale chains two scalers, and such a chain takes the
// picture only in one call: a second slice makes it crash. Well below that, slices are safe.
bool takes_slices(SwsContext* scaler) {
    constexpr std::int64_t MAX_SLICED_REDUCTION = 16;
    const auto side = [scaler](const char* name) {
        std::int64_t value = 0;
        av_opt_get_int(scaler, name, 0, &value);
        return std::max<std::int64_t>(value, 1);
    };
    return side("srcw") <= MAX_SLICED_REDUCTION * side("dstw") && side("srch") <= MAX_SLICED_REDUCTION * side("dsth");
}

// swscale's vector code may write past the end of a row, so it scales into a padded buffer, kept per thread
// because fresh pages are expensive to touch, and the rows are copied out.
void scale_into(SwsContext* scaler, int src_format, const std::uint8_t* const src[4], const int src_strides[4],
                int src_height, std::uint8_t* dst, int dst_row_bytes, int dst_height) {
    const int padded_stride = (dst_row_bytes + 63) / 64 * 64 + 64;
    thread_local std::vector<std::uint8_t> padded;
    padded.resize(std::max(padded.size(), static_cast<std::size_t>(padded_stride) * (dst_height + 1)));
    std::uint8_t* dst_planes[4] = {padded.data(), nullptr, nullptr, nullptr};
    const int dst_strides[4] = {padded_stride, 0, 0, 0};
    scale_from_unpadded(scaler, src_format, src, src_strides, src_height, dst_planes, dst_strides);
    for (int y = 0; y < dst_height; ++y)
        std::memcpy(dst + static_cast<std::size_t>(y) * dst_row_bytes,
                    padded.data() + static_cast<std::size_t>(y) * padded_stride, static_cast<std::size_t>(dst_row_bytes));
}

void scale_plane(const std::uint8_t* src, int sw, int sh, int src_stride, std::uint8_t* dst, int dw, int dh,
                 int dst_stride, AVPixelFormat format, int filter) {
    SwsContext* scaler = scaler_for(sw, sh, format, dw, dh, format, filter);
    const std::uint8_t* src_planes[4] = {src, nullptr, nullptr, nullptr};
    const int src_strides[4] = {src_stride, 0, 0, 0};
    scale_into(scaler, format, src_planes, src_strides, sh, dst, dst_stride, dh);
}

Image resize_rgb(const Image& image, int width, int height, int filter) {
    Image out(std::max(width, 0), std::max(height, 0));
    scale_plane(image.pixels.data(), image.width, image.height, image.width * 3, out.pixels.data(), width, height,
                width * 3, AV_PIX_FMT_RGB24, filter);
    return out;
}

// swscale warns about unaligned rows and the like; only errors matter here.
[[maybe_unused]] const bool quiet_ffmpeg = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();

}  // namespace

Image resize_lanczos(const Image& image, int width, int height) { return resize_rgb(image, width, height, SWS_LANCZOS); }

void resize_lanczos_rgb48(const std::uint16_t* src, int sw, int sh, std::uint16_t* dst, int dw, int dh) {
    scale_plane(reinterpret_cast<const std::uint8_t*>(src), sw, sh, sw * 6, reinterpret_cast<std::uint8_t*>(dst), dw,
                dh, dw * 6, AV_PIX_FMT_RGB48, SWS_LANCZOS);
}

Image fill_frame(const Image& image, int width, int height) {
    const bool wider = static_cast<long long>(image.width) * height > static_cast<long long>(image.height) * width;
    const int cut_width = wider ? static_cast<int>(round_half_even(static_cast<double>(image.height) * width / height)) : image.width;
    const int cut_height = wider ? image.height : static_cast<int>(round_half_even(static_cast<double>(image.width) * height / width));
    if (image.width - cut_width <= 1 && image.height - cut_height <= 1) return resize_lanczos(image, width, height);
    Image cut(std::max(1, cut_width), std::max(1, cut_height));
    const int left = (image.width - cut.width) / 2, top = (image.height - cut.height) / 2;
    for (int y = 0; y < cut.height; ++y)
        std::copy_n(image.row(top + y) + 3 * left, 3 * static_cast<std::size_t>(cut.width), cut.row(y));
    if (cut.width == width && cut.height == height) return cut;
    return resize_lanczos(cut, width, height);
}

Image resize_bicubic(const Image& image, int width, int height) { return resize_rgb(image, width, height, SWS_BICUBIC); }

// Each plane on its own to the full picture size, then one conversion to RGB: swscale's own YCbCr-to-RGB
// scaling with full chroma takes three times as long for the same picture.
Image resize_planes_lanczos(const YuvPlanes& yuv, int width, int height) {
    const int count = yuv.layout == YuvPlanes::Layout::gray ? 1 : 3;
    const int stride = (std::max(width, 0) + 63) / 64 * 64 + 64;  // room for the readers and writers past a row
    const std::size_t plane_bytes = static_cast<std::size_t>(stride) * (std::max(height, 0) + 1);
    thread_local std::vector<std::uint8_t> scaled;
    scaled.resize(std::max(scaled.size(), plane_bytes * count));
    std::uint8_t* planes[3] = {scaled.data(), nullptr, nullptr};
    const int strides[3] = {stride, stride, stride};
    for (int c = 0; c < count; ++c) {
        planes[c] = scaled.data() + plane_bytes * c;
        SwsContext* scaler = scaler_for(yuv.plane_width[c], yuv.plane_height[c], AV_PIX_FMT_GRAY8, width, height,
                                        AV_PIX_FMT_GRAY8, SWS_LANCZOS);
        const std::uint8_t* src[4] = {yuv.planes[c].data(), nullptr, nullptr, nullptr};
        const int src_strides[4] = {yuv.plane_width[c], 0, 0, 0};
        std::uint8_t* dst[4] = {planes[c], nullptr, nullptr, nullptr};
        const int dst_strides[4] = {stride, 0, 0, 0};
        scale_from_unpadded(scaler, AV_PIX_FMT_GRAY8, src, src_strides, yuv.plane_height[c], dst, dst_strides);
    }
    Image out(width, height);
    ycbcr_to_rgb(planes, strides, count == 1, out);
    return out;
}

GrayImage resize_gray(const GrayImage& image, int width, int height, GrayFilter filter) {
    GrayImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0))};
    scale_plane(image.pixels.data(), image.width, image.height, image.width, out.pixels.data(), width, height, width,
                AV_PIX_FMT_GRAY8, filter == GrayFilter::bicubic ? SWS_BICUBIC : SWS_BILINEAR);
    return out;
}

void scale_from_unpadded(SwsContext* scaler, int source_format, const std::uint8_t* const src[4], const int strides[4],
                         int height, std::uint8_t* const dst[4], const int dst_strides[4]) {
    const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source_format));
    if (!format || height <= 0) throw std::runtime_error("invalid picture for the image resampler");
    const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(source_format));
    const int start = takes_slices(scaler) ? tail_start(*format, planes, strides, height) : 0;
    struct Span {
        std::size_t first = 0, bytes = 0, offset = 0;
    };
    Span spans[4];
    std::size_t total = 0;
    for (int p = 0; p < planes; ++p) {
        spans[p].first = static_cast<std::size_t>(plane_rows(*format, p, start)) * strides[p];
        spans[p].bytes = static_cast<std::size_t>(plane_rows(*format, p, height)) * strides[p] - spans[p].first;
        spans[p].offset = total;
        total += (spans[p].bytes + OVERREAD + 63) / 64 * 64;
    }
    thread_local std::vector<std::uint8_t> padded;
    padded.resize(std::max(padded.size(), total));
    const std::uint8_t* tail[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int p = 0; p < planes; ++p) {
        std::uint8_t* copy = padded.data() + spans[p].offset;
        std::memcpy(copy, src[p] + spans[p].first, spans[p].bytes);
        // Some readers use the sample after an odd row's end: let it be the same every time.
        std::memset(copy + spans[p].bytes, 0, OVERREAD);
        tail[p] = copy;
    }
    if (start > 0) sws_scale(scaler, src, strides, 0, start, dst, dst_strides);
    sws_scale(scaler, tail, strides, start, height - start, dst, dst_strides);
}

long long round_half_even(double value) { return static_cast<long long>(std::nearbyint(value)); }

int scaled_height(int w, int h, int width) {
    const long long rounded = round_half_even(static_cast<double>(h) * width / w);
    return static_cast<int>(std::max(1LL, rounded));
}

}  // namespace timelapse
