// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/resample.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "fixtures.h"
#include "timelapse_app/encoder.h"

using namespace timelapse;

// While `guarded` is set, allocations end exactly where an inaccessible page begins, as a frame at the end of
// a mapping does: any read past the last byte faults.
namespace {

// The flag is per thread, so allocations that other threads make meanwhile still come from malloc.
thread_local bool guarded = false;

// One live guarded block: `user` is the address handed out, `base` and `length` are what munmap
// needs, the inaccessible page included. A null `user` marks a free slot.
struct Mapping {
    void* user = nullptr;
    void* base = nullptr;
    std::size_t length = 0;
};
// A fixed array, because a growing container would call operator new from inside operator new. At
// most 64 guarded blocks can live at once.
std::array<Mapping, 64> mappings;

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// With pages of 4096 bytes, a size of 5000 gives data = 8192, a mapping of 12288 and user = base +
// 3192, so the byte at index 5000 is the first one of the protected page.
void* guarded_allocation(std::size_t size) {
    const std::size_t page = page_size(), data = (size + page - 1) / page * page;
    void* base = ::mmap(nullptr, data + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    ::mprotect(static_cast<char*>(base) + data, page, PROT_NONE);
    void* user = static_cast<char*>(base) + data - size;
    for (Mapping& m : mappings)
        if (!m.user) return m = {user, base, data + page}, user;
    // Reached with all 64 slots taken: without an entry the release could not tell this block from
    // one of malloc's.
    throw std::bad_alloc();
}

// Tells operator delete which allocator `p` came from. Null matches no slot, since empty slots are
// passed over.
bool release_guarded(void* p) {
    for (Mapping& m : mappings)
        if (m.user && m.user == p) {
            ::munmap(m.base, m.length);
            // The address may be handed out again, so a stale entry would later claim a block that
            // is not guarded.
            m = {};
            return true;
        }
    return false;
}

// Runs `make` with every allocation it makes guarded.
template <class Make>
auto guarded_by_page(Make make) {
    guarded = true;
    auto made = make();
    guarded = false;
    return made;
}

// Only the construction runs guarded; the memcpy then fills a buffer of the same size, as width
// and height are equal.
Image guarded_copy(const Image& image) {
    Image copy = guarded_by_page([&] { return Image(image.width, image.height); });
    std::memcpy(copy.pixels.data(), image.pixels.data(), image.pixels.size());
    return copy;
}

}  // namespace

// Replaces the allocator of the whole test program. A size of zero still has to give a pointer
// that is not null, hence the one byte.
void* operator new(std::size_t size) {
    if (guarded && size > 0) return guarded_allocation(size);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The table is searched whatever `guarded` says now, because a guarded block usually outlives the
// flag, and free() must not get a mapped address.
void operator delete(void* p) noexcept {
    if (!release_guarded(p)) std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

struct Size {
    int width, height;
};

// Odd widths whose rows end between swscale's vector blocks, among them one that crashed the encoder.
constexpr Size ODD_SIZES[] = {{1, 1}, {3, 5}, {7, 2}, {33, 17}, {161, 97}, {1940, 1062}, {2401, 3}};

// Another aspect is cut to the centre, never stretched; a pixel's difference (sizes rounded) is resampled whole.
TEST(FillFrame, CutsTheCentreOfAnotherAspect) {
    // Red fills just the columns 15 to 24, the centred ten that a square cut of a 40 x 10 picture
    // keeps.
    Image wide = fixtures::solid(40, 10, 0);
    for (int y = 0; y < 10; ++y)
        for (int x = 15; x < 25; ++x) wide.row(y)[3 * x] = 255;
    const Image centre = fill_frame(wide, 10, 10);
    EXPECT_EQ(centre.width, 10);
    EXPECT_EQ(centre.height, 10);
    // Each kept pixel is (255, 0, 0), so the mean is 85; a cut one column to the side would give
    // 76.5.
    EXPECT_EQ(fixtures::mean_sample(centre), 255.0 / 3);
    const Image tall = fixtures::textured(30, 61);
    EXPECT_EQ(fill_frame(tall, 30, 60).pixels, resize_lanczos(tall, 30, 60).pixels);
    EXPECT_EQ(fill_frame(tall, 20, 20).width, 20);
}

// A read past the end faults and ends the test program, so the expectations below only check that
// the results make sense.
TEST(SwscaleReads, ResamplersNeverReadPastTheSource) {
    for (const Size s : ODD_SIZES) {
        const Image source = guarded_copy(fixtures::textured(s.width, s.height, 3));
        const Image reduced = resize_lanczos(source, std::max(1, s.width / 2), std::max(1, s.height / 2));
        EXPECT_EQ(reduced.width, std::max(1, s.width / 2));
        EXPECT_NEAR(fixtures::mean_sample(reduced), fixtures::mean_sample(source), 8.0) << s.width << "x" << s.height;

        // One byte per pixel is a third of the RGB size; the buffer is allocated guarded and
        // filled with the red samples.
        GrayImage gray{s.width, s.height, guarded_by_page([&] { return std::vector<std::uint8_t>(source.pixels.size() / 3); })};
        for (std::size_t i = 0; i < gray.pixels.size(); ++i) gray.pixels[i] = source.pixels[3 * i];
        EXPECT_EQ(resize_gray(gray, s.width + 1, s.height + 1, GrayFilter::bicubic).width, s.width + 1);

        YuvPlanes planes{YuvPlanes::Layout::s420, s.width, s.height, {}, {}, {}};
        for (int c = 0; c < 3; ++c) {
            // Chroma sides are halved and rounded up: a width of 161 gives 81, a width of 1 gives
            // 1.
            planes.plane_width[c] = c == 0 ? s.width : (s.width + 1) / 2;
            planes.plane_height[c] = c == 0 ? s.height : (s.height + 1) / 2;
            const std::size_t bytes = static_cast<std::size_t>(planes.plane_width[c]) * planes.plane_height[c];
            // Each plane is a block of its own, so an overrun of one cannot land unnoticed in the
            // next.
            planes.planes[c] = guarded_by_page([&] { return std::vector<std::uint8_t>(bytes, c == 0 ? 90 : 128); });
        }
        const Image rgb = resize_planes_lanczos(planes, s.width, s.height);
        // Chroma of 128 is neutral. Luma 90 taken as limited range would give (90 - 16) * 255 /
        // 219, about 86, and fail.
        EXPECT_NEAR(rgb.pixels.back(), 90, 1) << s.width << "x" << s.height;
    }
}

// From about 30-fold swscale chains two scalers, which crashed when given the picture in two slices: a tiny first
// photo making the video small, a tiny --width, a strip of a panorama.
TEST(SwscaleReads, StrongReductionsGiveTheMeanOfTheSource) {
    struct Reduction {
        Size from, to;
    };
    constexpr Reduction REDUCTIONS[] = {{{4000, 3000}, {40, 30}}, {{1200, 800}, {16, 10}}, {{17000, 120}, {64, 2}},
                                        {{3000, 3000}, {3000, 100}}, {{3000, 3000}, {100, 3000}}};
    for (const auto& [from, to] : REDUCTIONS) {
        const Image source = guarded_copy(fixtures::solid(from.width, from.height, 77));
        EXPECT_NEAR(fixtures::mean_sample(fill_frame(source, to.width, to.height)), 77, 1) << from.width << "x" << from.height;
        GrayImage gray{from.width, from.height, guarded_by_page([&] { return std::vector<std::uint8_t>(source.pixels.size() / 3, 77); })};
        // The square sources are squeezed 30-fold along one axis only here: fill_frame cuts them
        // to the output's aspect first.
        EXPECT_NEAR(resize_gray(gray, to.width, to.height, GrayFilter::bilinear).pixels.front(), 77, 1);
    }
}

TEST(SwscaleReads, EncoderNeverReadsPastTheFrame) {
    constexpr Size EVEN_SIZES[] = {{1940, 1062}, {642, 482}, {18, 14}, {66, 2}};
    for (const Size s : EVEN_SIZES) {
        fixtures::TempDir dir;
        VideoEncoder encoder(dir / "out.mp4", {});
        encoder.open(s.width, s.height);
        for (unsigned seed = 1; seed <= 3; ++seed) encoder.write(guarded_copy(fixtures::textured(s.width, s.height, seed)));
        encoder.finish();
        const fixtures::VideoInfo info = fixtures::probe_video(dir / "out.mp4");
        EXPECT_EQ(info.frames, 3);
        EXPECT_EQ(info.width, s.width);
    }
}

// Reading the last rows from a copy must not change a single output sample.
TEST(SwscaleReads, PaddedTailGivesTheSamePictureAsOnePass) {
    for (const Size s : ODD_SIZES) {
        const Image source = fixtures::textured(s.width, s.height, 5);
        const int dw = s.width / 3 + 1, dh = s.height / 3 + 1;
        SwsContext* scaler = sws_getContext(s.width, s.height, AV_PIX_FMT_RGB24, dw, dh, AV_PIX_FMT_YUV420P,
                                            SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        ASSERT_NE(scaler, nullptr);
        // The 1024 spare bytes let the single pass read beyond the last row without leaving the
        // buffer.
        std::vector<std::uint8_t> padded(source.pixels);
        padded.resize(padded.size() + 1024);
        const std::uint8_t* src[4] = {padded.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {3 * s.width, 0, 0, 0};
        const int dst_strides[4] = {dw + 64, dw / 2 + 64, dw / 2 + 64, 0};
        std::vector<std::uint8_t> once(static_cast<std::size_t>(dst_strides[0]) * (dh + 2) * 3);
        std::vector<std::uint8_t> tail(once.size());
        const auto planes_of = [&](std::vector<std::uint8_t>& out) {
            const std::size_t plane = static_cast<std::size_t>(dst_strides[0]) * (dh + 2);
            return std::array<std::uint8_t*, 4>{out.data(), out.data() + plane, out.data() + 2 * plane, nullptr};
        };
        sws_scale(scaler, src, strides, 0, s.height, planes_of(once).data(), dst_strides);
        // The same scaler and the same source memory serve both passes, so a difference can only
        // come from how the rows are handed over.
        scale_from_unpadded(scaler, AV_PIX_FMT_RGB24, src, strides, s.height, planes_of(tail).data(), dst_strides);
        // Only the picture's samples: swscale may scribble in the padding after a row.
        const auto picture = [&](const std::vector<std::uint8_t>& out) {
            std::vector<std::uint8_t> samples;
            const std::size_t plane = static_cast<std::size_t>(dst_strides[0]) * (dh + 2);
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < (c ? (dh + 1) / 2 : dh); ++y) {
                    // All three planes get slots of the luma plane's size, so plane `c` starts at
                    // c * plane although chroma fills less of it.
                    const auto row = out.begin() + static_cast<long>(c * plane + static_cast<std::size_t>(y) * dst_strides[c]);
                    samples.insert(samples.end(), row, row + (c ? (dw + 1) / 2 : dw));
                }
            return samples;
        };
        EXPECT_EQ(picture(once), picture(tail)) << s.width << "x" << s.height;
        sws_freeContext(scaler);
    }
}

}  // namespace
