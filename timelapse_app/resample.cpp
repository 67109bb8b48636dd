#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>
#include <stdexcept>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

namespace timelapse {
namespace {

// Without the accurate-rounding and full-chroma flags swscale lets channels bleed at edges.
constexpr int kExactFlags = SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

struct SwsDeleter {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};

// swscale's vector code may write past the end of a row, so it scales into a padded buffer first.
void scale_plane(const std::uint8_t* src, int sw, int sh, int src_stride, std::uint8_t* dst, int dw, int dh,
                 int dst_stride, AVPixelFormat format, int filter) {
    std::unique_ptr<SwsContext, SwsDeleter> context(
        sws_getContext(sw, sh, format, dw, dh, format, filter | kExactFlags, nullptr, nullptr, nullptr));
    if (!context) throw std::runtime_error("cannot set up the image resampler");
    const int padded_stride = (dst_stride + 63) / 64 * 64 + 64;
    thread_local std::vector<std::uint8_t> padded;  // reused: fresh pages are expensive to touch
    padded.resize(std::max(padded.size(), static_cast<std::size_t>(padded_stride) * (dh + 1)));
    const std::uint8_t* src_planes[4] = {src, nullptr, nullptr, nullptr};
    int src_strides[4] = {src_stride, 0, 0, 0};
    std::uint8_t* dst_planes[4] = {padded.data(), nullptr, nullptr, nullptr};
    int dst_strides[4] = {padded_stride, 0, 0, 0};
    sws_scale(context.get(), src_planes, src_strides, 0, sh, dst_planes, dst_strides);
    for (int y = 0; y < dh; ++y)
        std::memcpy(dst + static_cast<std::size_t>(y) * dst_stride, padded.data() + static_cast<std::size_t>(y) * padded_stride,
                    static_cast<std::size_t>(dst_stride));
}

}  // namespace

Image resize_lanczos(const Image& image, int width, int height) {
    if (width <= 0 || height <= 0) throw std::runtime_error("invalid target size");
    Image out(width, height);
    scale_plane(image.pixels.data(), image.width, image.height, image.width * 3, out.pixels.data(), width, height,
                width * 3, AV_PIX_FMT_RGB24, SWS_LANCZOS);
    return out;
}

GrayImage resize_gray(const GrayImage& image, int width, int height, GrayFilter filter) {
    GrayImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height)};
    scale_plane(image.pixels.data(), image.width, image.height, image.width, out.pixels.data(), width, height, width,
                AV_PIX_FMT_GRAY8, filter == GrayFilter::bicubic ? SWS_BICUBIC : SWS_BILINEAR);
    return out;
}

// swscale warns about unaligned rows and the like; only errors matter here.
[[maybe_unused]] const bool quiet_ffmpeg = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();

long long round_half_even(double value) { return static_cast<long long>(std::nearbyint(value)); }

int scaled_height(int w, int h, int width) {
    const long long rounded = round_half_even(static_cast<double>(h) * width / w);
    return static_cast<int>(std::max(1LL, rounded));
}

}  // namespace timelapse
