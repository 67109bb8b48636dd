// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/jpeg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <turbojpeg.h>

#include "fixtures.h"

using namespace timelapse;

namespace {

// A 4 x 2 picture whose quadrants can be told apart after a rotation: left half dark, right half bright,
// top row red-tinted.
Image marker() {
    // Red comes out as 60 and 250 in the top row and 10 and 200 below, each twice side by side, so
    // one red value names its quadrant. Green and blue tell left from right but not top from
    // bottom.
    Image image(4, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            std::uint8_t* p = image.row(y) + 3 * x;
            p[0] = static_cast<std::uint8_t>((x < 2 ? 10 : 200) + (y == 0 ? 50 : 0));
            p[1] = p[2] = static_cast<std::uint8_t>(x < 2 ? 10 : 200);
        }
    return image;
}

struct OrientationCase {
    int orientation;
    int width, height;
    int x, y;  // where the stored top-left pixel lands
};

// GoogleTest finds this by argument-dependent lookup, so it has to share the namespace of
// OrientationCase; without it a failing case would print as raw bytes.
void PrintTo(const OrientationCase& c, std::ostream* out) {
    *out << "orientation " << c.orientation;
}

class OrientationTest : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(OrientationTest, StoredTopLeftLandsWhereExifSays) {
    const auto c = GetParam();
    const Image upright = apply_orientation(marker(), c.orientation);
    // The sizes are asserted first because c.x and c.y may lie outside a picture turned the wrong
    // way. For orientation 6 the 4 x 2 picture becomes 2 x 4 and the stored (0,0) lands at (1,0),
    // a quarter turn clockwise.
    ASSERT_EQ(upright.width, c.width);
    ASSERT_EQ(upright.height, c.height);
    EXPECT_EQ(upright.row(c.y)[3 * c.x], 60);

    const Image stored = marker();
    // The grey overload must move pixels just as the RGB one does. Its input is the red channel,
    // every third byte of a buffer without row padding, so the two results can be compared pixel
    // by pixel.
    GrayImage gray{stored.width, stored.height, {}};
    for (std::size_t i = 0; i < stored.pixels.size(); i += 3) gray.pixels.push_back(stored.pixels[i]);
    const GrayImage upright_gray = apply_orientation(gray, c.orientation);
    ASSERT_EQ(upright_gray.width, c.width);
    ASSERT_EQ(upright_gray.height, c.height);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            EXPECT_EQ(upright_gray.pixels[static_cast<std::size_t>(y) * c.width + x], upright.row(y)[3 * x]) << x << "," << y;
}

// From orientation 5 on the sides swap. No two entries share both size and corner, so mixing up
// two orientations shows.
INSTANTIATE_TEST_SUITE_P(AllEight, OrientationTest,
                         ::testing::Values(OrientationCase{1, 4, 2, 0, 0}, OrientationCase{2, 4, 2, 3, 0},
                                           OrientationCase{3, 4, 2, 3, 1}, OrientationCase{4, 4, 2, 0, 1},
                                           OrientationCase{5, 2, 4, 0, 0}, OrientationCase{6, 2, 4, 1, 0},
                                           OrientationCase{7, 2, 4, 1, 3}, OrientationCase{8, 2, 4, 0, 3}));

TEST(Exif, OrientationIsReadFromTheFileAndDefaultsToOne) {
    const Image image = fixtures::solid(16, 8, 100);
    for (int o = 1; o <= 8; ++o) EXPECT_EQ(exif_orientation(fixtures::jpeg_bytes(image, 90, o)), o);
    EXPECT_EQ(exif_orientation(fixtures::jpeg_bytes(image)), 1);
    // Empty input gives 1 here rather than an exception, unlike the decoders below.
    EXPECT_EQ(exif_orientation(Bytes{}), 1);
}

TEST(Decode, ColourGreyAndCmykAllComeOutAsRgb) {
    const Image image = fixtures::solid(32, 16, 90, 120, 150);
    const Image rgb = decode_rgb(fixtures::jpeg_bytes(image));
    EXPECT_NEAR(rgb.row(5)[3 * 5 + 2], 150, 3);

    tjhandle handle = tjInitCompress();
    std::vector<std::uint8_t> grey(32 * 16, 77);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer TurboJPEG allocates the output itself, and the caller frees it with
    // tjFree. The colours are compared with a tolerance because JPEG is lossy.
    ASSERT_EQ(tjCompress2(handle, grey.data(), 32, 32, 16, TJPF_GRAY, &buffer, &size, TJSAMP_GRAY, 90, 0), 0);
    const Image from_grey = decode_rgb(Bytes(buffer, buffer + size));
    EXPECT_NEAR(from_grey.row(3)[0], 77, 2);
    EXPECT_NEAR(from_grey.row(3)[1], 77, 2);

    std::vector<std::uint8_t> cmyk(32 * 16 * 4);
    for (std::size_t i = 0; i < cmyk.size(); i += 4) {  // inverted CMYK: 255 = no ink
        cmyk[i] = 255, cmyk[i + 1] = 128, cmyk[i + 2] = 255, cmyk[i + 3] = 255;
    }
    tjFree(buffer);
    // Null makes the next call allocate afresh; the freed pointer would be taken for a buffer to
    // reuse.
    buffer = nullptr;
    ASSERT_EQ(tjCompress2(handle, cmyk.data(), 32, 32 * 4, 16, TJPF_CMYK, &buffer, &size, TJSAMP_444, 95, 0), 0);
    const Image from_cmyk = decode_rgb(Bytes(buffer, buffer + size));
    // In the inverted form each colour is its channel times K over 255: red 255, green 128 x 255 /
    // 255 = 128, blue 255.
    EXPECT_NEAR(from_cmyk.row(2)[0], 255, 3);
    EXPECT_NEAR(from_cmyk.row(2)[1], 128, 3);
    EXPECT_NEAR(from_cmyk.row(2)[2], 255, 3);
    tjFree(buffer);
    tjDestroy(handle);
}

TEST(Decode, BrokenInputThrows) {
    const Bytes good = fixtures::jpeg_bytes(fixtures::textured(64, 64));
    EXPECT_THROW(decode_rgb(Bytes{}), std::runtime_error);
    EXPECT_THROW(decode_rgb(Bytes{'h', 'e', 'l', 'l', 'o'}), std::runtime_error);
    EXPECT_THROW(decode_rgb(Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))),
                 std::runtime_error);
}

// The bytes of `jpeg` with `junk` inserted before its end-of-image marker.
Bytes padded_before_end(Bytes jpeg, std::size_t junk) {
    // The end-of-image marker is two bytes long, so the input must end right after it.
    jpeg.insert(jpeg.end() - 2, junk, 0x00);
    return jpeg;
}

// A byte in the middle of the entropy-coded data changed: a bad Huffman code or a misplaced marker follows.
Bytes damaged_scan(Bytes jpeg) {
    // Sets ten bytes, every fourth in a stretch of 40; an input of 80 bytes or more keeps this in
    // range. In scan data 0xFF begins a marker unless a zero follows.
    for (std::size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 40; i += 4) jpeg[i] = 0xFF;
    return jpeg;
}

TEST(Decode, PaddingBeforeTheEndMarkerIsAcceptedDamageIsNot) {
    const Bytes good = fixtures::jpeg_bytes(fixtures::textured(96, 64, 4));
    const Image expected = decode_rgb(good);
    for (std::size_t junk : {1, 2, 17}) {
        const Bytes padded = padded_before_end(good, junk);
        EXPECT_EQ(decode_rgb(padded).pixels, expected.pixels) << junk;
        YuvPlanes planes;
        EXPECT_TRUE(decode_yuv_into(padded, planes)) << junk;
        EXPECT_EQ(decode_gray_scaled(padded, 8).width, 12) << junk;
    }
    // The cut takes the end marker and the 38 bytes before it. The third input in the loop shows
    // that acceptable padding does not excuse damage in the same file.
    const Bytes truncated(good.begin(), good.end() - 40);
    YuvPlanes planes;
    for (const Bytes& bad : {truncated, damaged_scan(good), padded_before_end(damaged_scan(good), 5)}) {
        EXPECT_THROW(decode_rgb(bad), std::runtime_error);
        EXPECT_THROW(decode_yuv_into(bad, planes), std::runtime_error);
        EXPECT_THROW(decode_gray_scaled(bad, 8), std::runtime_error);
    }
}

TEST(Decode, ImplausiblyLargeHeaderIsRefusedBeforeAllocating) {
    Bytes jpeg = fixtures::jpeg_bytes(fixtures::solid(16, 16, 80));
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // start of frame: height and width follow the precision
            // After the marker come two length bytes and one precision byte, so the sizes start at
            // i + 5. With all bits set they claim 65535 x 65535 pixels, nearly 12.9 GB as RGB.
            jpeg[i + 5] = jpeg[i + 6] = jpeg[i + 7] = jpeg[i + 8] = 0xFF;
            break;
        }
    }
    YuvPlanes planes;
    EXPECT_THROW(decode_rgb(jpeg), std::runtime_error);
    EXPECT_THROW(decode_yuv_into(jpeg, planes), std::runtime_error);
    EXPECT_THROW(decode_gray_scaled(jpeg, 160), std::runtime_error);
    EXPECT_THROW(decode_rgb_scaled(jpeg, 160), std::runtime_error);
    EXPECT_THROW(jpeg_size(jpeg), std::runtime_error);
}

// `jpeg` whose frame header claims `width` x `height`, padded before its end to `size` bytes.
Bytes claiming(Bytes jpeg, int width, int height, std::size_t size) {
    for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // start of frame: height and width follow the precision
            // High byte first, as JPEG stores it: 20000 is 0x4E20, written as 0x4E and 0x20.
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
            break;
        }
    }
    // Taking the smaller of the two keeps the unsigned difference from wrapping: a file already
    // longer than size gets no padding.
    jpeg.insert(jpeg.end() - 2, size - std::min(size, jpeg.size()), 0x00);
    return jpeg;
}

// A 48 KB file cannot hold 32760 x 32760 pixels, nor 20000 x 20000, nor a 474 KB file 22000 x 22000 (one bit per
// 8 x 8 block needs 945 KB): refused with the reason, before a decode allocates gigabytes. A photo of one flat colour is far from the bound.
TEST(Decode, HeaderPromisingMorePixelsThanSaneOrThanTheFileHoldsIsRefused) {
    const Bytes small = fixtures::jpeg_bytes(fixtures::textured(64, 48, 3));
    // The first entry breaks both limits, so its text also fixes that the pixel count is checked
    // first. 20000 x 20000 is 400 megapixels, below that limit, but has 2500 x 2500 blocks and so
    // needs 781250 bytes. The size in the messages is exact because claiming pads to it: 48 x 1024
    // = 49152.
    const std::vector<std::pair<Bytes, std::string>> refused = {
        {claiming(small, 32760, 32760, 48 * 1024), "more than 500 megapixels"},
        {claiming(small, 20000, 20000, 48 * 1024), "cannot fit in a file of 49152 bytes"},
        {claiming(small, 22000, 22000, 474 * 1024), "cannot fit in a file of 485376 bytes"}};
    for (const auto& [jpeg, reason] : refused) {
        for (const auto& decode : std::vector<std::function<void()>>{
                 [&] { decode_rgb(jpeg); }, [&] { jpeg_size(jpeg); }, [&] { decode_gray_scaled(jpeg, 160); }}) {
            try {
                decode();
                ADD_FAILURE() << "accepted: " << reason;
            } catch (const std::runtime_error& e) {
                EXPECT_THAT(e.what(), testing::HasSubstr(reason));
            }
        }
    }
    const Bytes flat = fixtures::jpeg_bytes(fixtures::solid(2000, 1500, 128), 50);
    EXPECT_EQ(jpeg_size(flat).width, 2000);
}

// The cache frames' JPEG: full chroma, the luma closer to the picture than the chroma.
TEST(Encode, FullChromaWithItsOwnChromaQuality) {
    const Image picture = fixtures::textured(96, 64, 9);
    const Bytes fine = encode_jpeg_full_chroma(picture, 99, 95);
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = -1, colorspace = -1;
    ASSERT_EQ(tjDecompressHeader3(handle, fine.data(), fine.size(), &width, &height, &subsampling, &colorspace), 0);
    tjDestroy(handle);
    EXPECT_EQ(subsampling, TJSAMP_444);
    EXPECT_EQ(width, 96);
    // Changing one quality at a time shows that each argument works on its own: better chroma
    // grows the file, poorer luma shrinks it.
    EXPECT_GT(encode_jpeg_full_chroma(picture, 99, 99).size(), fine.size());
    EXPECT_LT(encode_jpeg_full_chroma(picture, 90, 95).size(), fine.size());
    // Mean absolute difference over all three channels; the bytes are promoted to int before the
    // subtraction, so it cannot wrap.
    const auto error = [&](const Bytes& jpeg) {
        const Image decoded = decode_rgb(jpeg);
        double sum = 0;
        for (std::size_t i = 0; i < picture.pixels.size(); ++i) sum += std::abs(decoded.pixels[i] - picture.pixels[i]);
        return sum / static_cast<double>(picture.pixels.size());
    };
    EXPECT_LT(error(fine), error(encode_jpeg(picture, 92)));
    EXPECT_LT(error(encode_jpeg_full_chroma(picture, 99, 99)), error(fine));
}

// The standard Huffman tables code the same coefficients: the same pixels in a somewhat larger file.
TEST(Encode, StandardHuffmanTablesKeepThePixels) {
    const Image picture = fixtures::textured(160, 96, 4);
    const Bytes own = encode_jpeg_full_chroma(picture, 99, 95);
    const Bytes standard = encode_jpeg_full_chroma(picture, 99, 95, false);
    // Guards against the last argument being ignored, since equal files would pass the size check
    // below. The pixels can be compared exactly because entropy coding loses nothing.
    EXPECT_NE(standard, own);
    EXPECT_GE(standard.size(), own.size());
    EXPECT_EQ(decode_rgb(standard).pixels, decode_rgb(own).pixels);
}

TEST(Decode, StartMarkerAloneHasNoPicture) {
    // These two bytes open every JPEG, so a look at the start of the file is not enough: the
    // absence of a frame header has to be noticed.
    const Bytes start_only = {0xFF, 0xD8};
    YuvPlanes planes;
    EXPECT_THROW(jpeg_size(start_only), std::runtime_error);
    EXPECT_THROW(decode_rgb(start_only), std::runtime_error);
    EXPECT_THROW(decode_yuv_into(start_only, planes, 2), std::runtime_error);
    EXPECT_THROW(decode_gray_scaled(start_only, 8), std::runtime_error);
}

TEST(Decode, GreyscaleScalingPicksTheStrongestFactorKeepingTheMinimumSide) {
    const Bytes jpeg = fixtures::jpeg_bytes(fixtures::solid(1300, 700, 50));
    const GrayImage eighth = decode_gray_scaled(jpeg, 80);  // 700 >= 80*8
    // The factor is the largest of 8, 4 and 2 that leaves the shorter side at or above the
    // minimum, else 1. Sizes round up: 1300 / 8 = 162.5 gives 163 and 700 / 8 = 87.5 gives 88.
    EXPECT_EQ(eighth.width, 163);
    EXPECT_EQ(eighth.height, 88);
    const GrayImage half = decode_gray_scaled(jpeg, 300);  // 700 >= 300*2 only
    EXPECT_EQ(half.width, 650);
    const GrayImage full = decode_gray_scaled(jpeg, 400);
    EXPECT_EQ(full.width, 1300);
    EXPECT_NEAR(full.pixels[0], 50, 2);
}

// The decoder may reduce only while its result stays at least 1.5 x the target on both sides.
TEST(Decode, ReductionBeforeResamplingKeepsOneAndAHalfTimesTheTarget) {
    struct Case {
        JpegSize stored, target;
        int reduction;
    };
    // For 6000 x 4000 to 1920 x 1280 the floor is 2880 x 1920: half gives 3000 x 2000 and passes,
    // a quarter gives a width of 1500 and does not. In 6000 x 400 to 1920 x 128, half leaves a
    // height of 200 against 192, so both sides just pass.
    for (const Case& c : std::vector<Case>{{{6000, 4000}, {1920, 1280}, 2},
                                           {{6000, 4000}, {640, 426}, 4},
                                           {{6000, 4000}, {320, 214}, 8},
                                           {{4000, 6000}, {1280, 1920}, 2},
                                           {{2400, 1600}, {1920, 1280}, 1},
                                           {{3000, 2000}, {2000, 1334}, 1},
                                           {{6000, 400}, {1920, 128}, 2},
                                           {{6000, 4000}, {4000, 2666}, 1}}) {
        EXPECT_EQ(decode_reduction_for(c.stored, c.target), c.reduction)
            << c.stored.width << "x" << c.stored.height << " -> " << c.target.width;
    }
}

TEST(Decode, ReducedDecodesHaveTheDecodersScaledSizes) {
    const Bytes jpeg = fixtures::jpeg_bytes(fixtures::textured(301, 203));
    EXPECT_EQ(jpeg_size(jpeg).width, 301);
    YuvPlanes planes;
    ASSERT_TRUE(decode_yuv_into(jpeg, planes, 4));
    // 301 / 4 = 75.25 and 203 / 4 = 50.75 round up to 76 and 51. The chroma plane is half the
    // reduced width, 76 / 2 = 38, which relies on the fixture writing subsampled chroma.
    EXPECT_EQ(planes.width, 76);
    EXPECT_EQ(planes.height, 51);
    EXPECT_EQ(planes.plane_width[1], 38);
    Image rgb(0, 0);
    decode_rgb_into(jpeg, rgb, 2);
    EXPECT_EQ(rgb.width, 151);
    EXPECT_EQ(rgb.height, 102);
}

TEST(Decode, RgbScalingFollowsTheSameRule) {
    const Bytes jpeg = fixtures::jpeg_bytes(fixtures::solid(1300, 700, 200, 40, 10));
    struct Case {
        int min_side, width, height;
    };
    for (const Case c : {Case{80, 163, 88}, Case{300, 650, 350}, Case{400, 1300, 700}}) {
        const Image image = decode_rgb_scaled(jpeg, c.min_side);
        EXPECT_EQ(image.width, c.width) << c.min_side;
        EXPECT_EQ(image.height, c.height) << c.min_side;
        // Red and blue are far apart in this picture, so swapped channels would show at each
        // scale.
        EXPECT_NEAR(image.pixels[0], 200, 3);
        EXPECT_NEAR(image.pixels[2], 10, 3);
    }
}

}  // namespace
