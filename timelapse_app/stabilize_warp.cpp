// SPDX-License-Identifier: GPL-3.0-or-later
// Applying a correction: warp, crop and zoom in one bicubic pass.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stabilize_detail.h"
#include "vector_clones.h"

namespace timelapse::detail {
namespace {

using v4f = float __attribute__((vector_size(16)));

constexpr int FRACTIONS = 1024;  // sub-pixel steps of the precomputed cubic weights
constexpr int PAD = 2;           // replicated pixels on either side of a cached row: taps reach two beyond

// Catmull-Rom (Keys a = -0.5) weights of the taps at -1, 0, +1, +2 for the fraction q / FRACTIONS.
const std::array<v4f, FRACTIONS + 1>& cubic_weights() {
    static const auto table = [] {
        std::array<v4f, FRACTIONS + 1> t{};
        for (int q = 0; q <= FRACTIONS; ++q) {
            const double f = static_cast<double>(q) / FRACTIONS;
            t[q] = v4f{static_cast<float>(((-0.5 * f + 1.0) * f - 0.5) * f),
                       static_cast<float>((1.5 * f - 2.5) * f * f + 1.0),
                       static_cast<float>(((-1.5 * f + 2.0) * f + 0.5) * f), static_cast<float>((0.5 * f - 0.5) * f * f)};
        }
        return t;
    }();
    return table;
}

// The warp runs on every frame of a stabilised build; its AVX2 build folds the unaligned tap loads into the
// arithmetic (about twice as fast).

// One RGB row as float RGBx, widened by PAD replicated pixels on either side.
TIMELAPSE_VECTOR_CLONES void expand_row(const std::uint8_t* in, int w, float* out) {
    const auto put = [](const std::uint8_t* p, float* o) { o[0] = p[0], o[1] = p[1], o[2] = p[2], o[3] = 0.0f; };
    for (int x = 0; x < PAD; ++x) put(in, out + 4 * x);
    out += 4 * PAD;
    for (int x = 0; x < w; ++x) put(in + 3 * x, out + 4 * x);
    for (int x = w; x < w + PAD; ++x) put(in + 3 * (w - 1), out + 4 * x);
}

// Source rows as float RGBx with replicated borders, each converted once while the output rows sweep down.
// Clamped taps make samples near the border repeat it instead of fading to black.
class RowCache {
public:
    RowCache(const Image& src, int capacity)
        : _src(src), _capacity(capacity), _stride(4 * (static_cast<std::size_t>(src.width) + 2 * PAD)),
          _data(static_cast<std::size_t>(capacity) * _stride), _tags(static_cast<std::size_t>(capacity), -1) {}

    // Row r (clamped to the image), pointing at its pixel 0.
    const float* row(int r) {
        r = std::clamp(r, 0, _src.height - 1);
        float* slot = &_data[static_cast<std::size_t>(r % _capacity) * _stride];
        if (_tags[r % _capacity] != r) expand_row(_src.row(r), _src.width, slot), _tags[r % _capacity] = r;
        return slot + 4 * PAD;
    }

private:
    const Image& _src;
    int _capacity;
    std::size_t _stride;
    std::vector<float> _data;
    std::vector<int> _tags;
};

inline v4f load4(const float* p) {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline v4f horizontal(const float* p, v4f wx) {
    return load4(p) * wx[0] + load4(p + 4) * wx[1] + load4(p + 8) * wx[2] + load4(p + 12) * wx[3];
}

using v4i = std::int32_t __attribute__((vector_size(16)));

// Rounds and clips the RGB lanes to 8 bits.
inline void store_rgb(v4f v, std::uint8_t* dst) {
    v += 0.5f;
    v = v < 0.0f ? 0.0f : v;
    v = v > 255.0f ? 255.0f : v;
    const v4i bytes = __builtin_convertvector(v, v4i);
    dst[0] = static_cast<std::uint8_t>(bytes[0]);
    dst[1] = static_cast<std::uint8_t>(bytes[1]);
    dst[2] = static_cast<std::uint8_t>(bytes[2]);
}

// Fixed-point positions with 32 fractional bits step along a row without drift.
constexpr int FIXED_BITS = 32;

std::int64_t to_fixed(double v) { return std::llround(std::ldexp(v, FIXED_BITS)); }

// Index of the cubic weights for the fraction of a fixed-point position, rounded to the nearest step.
inline int weight_index(std::int64_t position) {
    constexpr int shift = FIXED_BITS - 10;
    static_assert(FRACTIONS == 1 << 10);
    return static_cast<int>(((position & 0xFFFFFFFFLL) + (1LL << (shift - 1))) >> shift);
}

// Source positions along one output row, shifted by +0.5 so that truncation gives the tap right of the sample
// (pixel centres at +0.5 in both spaces); inside the source the shifted position lies in [0.5, side + 0.5).
struct RowTrace {
    double x0, y0, step_x, step_y;
    double x(int i) const { return x0 + step_x * (i + 0.5); }
    double y(int i) const { return y0 + step_y * (i + 0.5); }
};

TIMELAPSE_VECTOR_CLONES void warp_row(RowCache& cache, const RowTrace& trace, std::uint8_t* dst, int w, int h) {
    const auto& weights = cubic_weights();
    // Rows any inside sample of this output row can reach, from the two ends of its straight trace.
    const double top = std::min(trace.y(0), trace.y(w - 1)), bottom = std::max(trace.y(0), trace.y(w - 1));
    // One row of slack on either side covers the fixed-point trace rounding differently from this estimate.
    const int lowest = std::max(-PAD, static_cast<int>(std::floor(top)) - 3);
    const int highest = std::min(h + 1, static_cast<int>(std::floor(bottom)) + 2);
    if (lowest > highest) return;
    std::vector<const float*> rows;
    for (int r = lowest; r <= highest; ++r) rows.push_back(cache.row(r));
    const std::int64_t low = to_fixed(0.5), right = to_fixed(w + 0.5), bottom_edge = to_fixed(h + 0.5);
    const std::int64_t step_x = to_fixed(trace.step_x), step_y = to_fixed(trace.step_y);
    std::int64_t px = to_fixed(trace.x(0)), py = to_fixed(trace.y(0));
    for (int x = 0; x < w; ++x, px += step_x, py += step_y) {
        if (px < low || px >= right || py < low || py >= bottom_edge) continue;
        const v4f wx = weights[weight_index(px)], wy = weights[weight_index(py)];
        const float* const* r = &rows[static_cast<std::size_t>((py >> FIXED_BITS) - 2 - lowest)];
        const std::ptrdiff_t column = 4 * ((px >> FIXED_BITS) - 2);
        store_rgb(horizontal(r[0] + column, wx) * wy[0] + horizontal(r[1] + column, wx) * wy[1] +
                      horizontal(r[2] + column, wx) * wy[2] + horizontal(r[3] + column, wx) * wy[3],
                  dst + 3 * x);
    }
}

int margin(double crop, int side) { return static_cast<int>(std::ceil(crop * side)); }

}  // namespace

AffineMap _stabilization_map(int width, int height, const Correction& correction, double crop_x, double crop_y) {
    // One zoom for both axes, from the more cropped one: the other axis loses a little more than its own crop
    // asks, and the picture keeps its proportions.
    const int mx = margin(crop_x, width), my = margin(crop_y, height);
    const double zoom = std::min(static_cast<double>(width - 2 * mx) / width, static_cast<double>(height - 2 * my) / height);
    const double k = 1.0 / correction.scale, c = std::cos(correction.angle), s = std::sin(correction.angle);
    // The kept middle, zoom x the frame, starts at (1 - zoom) / 2 of each side.
    const double ox = -zoom * width / 2.0 - correction.dx * width, oy = -zoom * height / 2.0 - correction.dy * height;
    return {k * c * zoom, k * s * zoom, k * (c * ox + s * oy) + width / 2.0,
            -k * s * zoom, k * c * zoom, k * (-s * ox + c * oy) + height / 2.0};
}

}  // namespace timelapse::detail

namespace timelapse {

using namespace detail;

Frame apply_stabilization(const Frame& frame, const Correction& correction, double crop_x, double crop_y) {
    const int w = frame->width, h = frame->height;
    const bool still = std::abs(correction.dx * w) < 0.05 && std::abs(correction.dy * h) < 0.05 &&
                       margin(crop_x, w) == 0 && margin(crop_y, h) == 0 && std::abs(correction.angle) < 1e-6 &&
                       std::abs(correction.scale - 1.0) < 1e-6;
    if (still || w == 0 || h == 0) return frame;
    const AffineMap m = _stabilization_map(w, h, correction, crop_x, crop_y);
    // One output row spans |c4| * w source rows, plus the four taps and the slack at both ends.
    RowCache cache(*frame, static_cast<int>(std::ceil(std::abs(m.c4) * w)) + 10);
    Image out(w, h);
    for (int y = 0; y < h; ++y) {
        const RowTrace trace{m.c2 * (y + 0.5) + m.c3 + 0.5, m.c5 * (y + 0.5) + m.c6 + 0.5, m.c1, m.c4};
        warp_row(cache, trace, out.row(y), w, h);
    }
    return freeze(std::move(out));
}

}  // namespace timelapse
