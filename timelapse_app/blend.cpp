// SPDX-License-Identifier: GPL-3.0-or-later
#include "blend.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "vector_clones.h"

// The blends are specified as separately rounded single-precision multiplies and adds; a fused multiply-add
// would change results. GCC contracts only in GNU mode (the build uses ISO C++); clang must be told.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace timelapse {
namespace {

// Samples per block: the float copies of a block stay in the first-level cache while they are reused.
constexpr std::size_t BLOCK = 2048;

TIMELAPSE_VECTOR_CLONES
void to_float(const std::uint8_t* __restrict src, float* __restrict dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(src[i]);
}

// (wa * a + wb * b) + 0.5, truncated; the sum lies in 0.5 .. 255.5 so the conversion stays within 0 .. 255.
TIMELAPSE_VECTOR_CLONES
void crossfade_block(const float* __restrict a, const float* __restrict b, float wa, float wb,
                     std::uint8_t* __restrict out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float v = wa * a[i] + wb * b[i] + 0.5f;
        out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(v));
    }
}

// acc (+)= w * src, in single precision; `first` starts from zero (0 + x is x exactly).
TIMELAPSE_VECTOR_CLONES
void weighted_add(const std::uint8_t* __restrict src, float w, float* __restrict acc, std::size_t count, bool first) {
    if (first) {
        for (std::size_t i = 0; i < count; ++i) acc[i] = w * static_cast<float>(src[i]);
    } else {
        for (std::size_t i = 0; i < count; ++i) acc[i] = acc[i] + w * static_cast<float>(src[i]);
    }
}

TIMELAPSE_VECTOR_CLONES
void round_out(const float* __restrict acc, std::uint8_t* __restrict out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(acc[i] + 0.5f));
}

// The common shapes fused into one pass: each sample read once per held frame, nothing stored in between.
TIMELAPSE_VECTOR_CLONES
void blend2(const std::uint8_t* __restrict s0, const std::uint8_t* __restrict s1, float w0, float w1,
            std::uint8_t* __restrict out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        float acc = w0 * static_cast<float>(s0[i]);
        acc = acc + w1 * static_cast<float>(s1[i]);
        out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(acc + 0.5f));
    }
}

TIMELAPSE_VECTOR_CLONES
void blend3(const std::uint8_t* __restrict s0, const std::uint8_t* __restrict s1, const std::uint8_t* __restrict s2,
            float w0, float w1, float w2, std::uint8_t* __restrict out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        float acc = w0 * static_cast<float>(s0[i]);
        acc = acc + w1 * static_cast<float>(s1[i]);
        acc = acc + w2 * static_cast<float>(s2[i]);
        out[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(acc + 0.5f));
    }
}

bool same_shape(const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels.size() == b.pixels.size();
}

}  // namespace

void crossfade_each(const Frame& prev, const Frame& cur, int steps, const std::function<bool(Frame)>& take) {
    if (steps <= 0) return;
    if (!same_shape(*prev, *cur)) throw Error("crossfade needs two frames of the same size");

    // In batches, so that a thousand in-betweens never occupy memory at once; within a batch each input sample
    // is converted to float once and used for every in-between while its block is cached.
    constexpr int BATCH = 8;
    alignas(64) float fa[BLOCK];
    alignas(64) float fb[BLOCK];
    const std::size_t total = prev->pixels.size();
    const std::uint8_t* a = prev->pixels.data();
    const std::uint8_t* b = cur->pixels.data();
    for (int batch_start = 1; batch_start <= steps; batch_start += BATCH) {
        struct Weights {
            float a, b;
        };
        std::vector<Weights> weights;
        std::vector<Image> outputs;
        for (int k = batch_start; k <= std::min(steps, batch_start + BATCH - 1); ++k) {
            const double t = static_cast<double>(k) / (static_cast<double>(steps) + 1.0);
            weights.push_back({static_cast<float>(1.0 - t), static_cast<float>(t)});
            outputs.emplace_back(prev->width, prev->height);
        }
        for (std::size_t start = 0; start < total; start += BLOCK) {
            const std::size_t count = std::min(BLOCK, total - start);
            to_float(a + start, fa, count);
            to_float(b + start, fb, count);
            for (std::size_t k = 0; k < outputs.size(); ++k)
                crossfade_block(fa, fb, weights[k].a, weights[k].b, outputs[k].pixels.data() + start, count);
        }
        for (Image& image : outputs)
            if (!take(freeze(std::move(image)))) return;
    }
}

std::vector<Frame> crossfade_frames(const Frame& prev, const Frame& cur, int steps) {
    std::vector<Frame> result;
    crossfade_each(prev, cur, steps, [&result](Frame frame) {
        result.push_back(std::move(frame));
        return true;
    });
    return result;
}

MotionBlurAccumulator::MotionBlurAccumulator(int window) : _window(std::max(1, window)) {}

Frame MotionBlurAccumulator::average(const Frame& frame) {
    if (!_frames.empty() && !same_shape(*_frames.back(), *frame))
        throw Error("motion blur needs frames of one size");
    if (_frames.size() == static_cast<std::size_t>(_window)) _frames.pop_front();
    _frames.push_back(frame);
    const std::size_t n = _frames.size();
    if (n == 1) return frame;

    // Weights 1 .. n over their single-precision sum, oldest first (the sum of small integers is exact).
    std::vector<float> weights(n);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<float>(i + 1);
    for (std::size_t i = 0; i < n; ++i) weights[i] = static_cast<float>(i + 1) / sum;

    Image out(frame->width, frame->height);
    const std::size_t total = out.pixels.size();
    std::uint8_t* dst = out.pixels.data();
    if (n == 2) {
        blend2(_frames[0]->pixels.data(), _frames[1]->pixels.data(), weights[0], weights[1], dst, total);
    } else if (n == 3) {
        blend3(_frames[0]->pixels.data(), _frames[1]->pixels.data(), _frames[2]->pixels.data(), weights[0],
               weights[1], weights[2], dst, total);
    } else {
        alignas(64) float acc[BLOCK];
        for (std::size_t start = 0; start < total; start += BLOCK) {
            const std::size_t count = std::min(BLOCK, total - start);
            for (std::size_t i = 0; i < n; ++i)
                weighted_add(_frames[i]->pixels.data() + start, weights[i], acc, count, i == 0);
            round_out(acc, dst + start, count);
        }
    }
    return freeze(std::move(out));
}

}  // namespace timelapse
