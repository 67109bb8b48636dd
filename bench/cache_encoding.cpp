// SPDX-License-Identifier: GPL-3.0-or-later
// cache_encoding DCIM N WIDTH [NAMES]: how the cache frames' encoding costs the video. The first N photos are
// reduced to WIDTH once (the frames a --no-cache build encodes); each candidate encoding of the cache frames (or
// only those NAMES, separated by '|') is written and read back, and the frames read back are encoded at
// qualities 6, 8 and 10. Printed per candidate: cache bytes per frame and as a multiple of the former cache's,
// encode and decode ms per frame (thread CPU time; decoding the least of three rounds), and per quality the
// video's bytes and PSNR (all three planes of the video's own YUV 4:2:0) against the reduced photos, each
// beside the --no-cache video's.
#include <algorithm>
#include <array>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}
#include <jpeglib.h>

#include "timelapse_app/cache.h"
#include "timelapse_app/encoder.h"
#include "timelapse_app/images.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/resample.h"
#include "tests/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace timelapse;
// The thread's own CPU time: the machine may be busy with other work.
struct Clock {
    using time_point = double;
    static double now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }
};

// A quantisation table in natural (row by row) order.
using Table = std::array<unsigned, 64>;

// libjpeg's standard table (0: luma, 1: chroma) at `quality`, as jpeg_set_quality makes it.
Table standard(int which, int quality) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    Table table{};
    for (int i = 0; i < 64; ++i) table[i] = cinfo.quant_tbl_ptrs[which]->quantval[i];
    jpeg_destroy_compress(&cinfo);
    return table;
}

// `fine` for the frequencies u + v < `cut` (u, v: 0..7), `coarse` above.
Table by_sum(unsigned fine, int cut, unsigned coarse) {
    Table table{};
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) table[v * 8 + u] = u + v < cut ? fine : coarse;
    return table;
}

// `fine` for the frequencies below half the block's (u, v < 4: what survives the video's 4:2:0 chroma),
// `coarse` above.
Table low_quarter(unsigned fine, unsigned coarse) {
    Table table{};
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) table[v * 8 + u] = u < 4 && v < 4 ? fine : coarse;
    return table;
}

// Every step at least `floor`.
Table at_least(Table table, unsigned floor) {
    for (unsigned& q : table) q = std::max(q, floor);
    return table;
}

struct Tables {
    Table luma;
    Table chroma;
    int chroma_factor = 1;  // 2: 4:2:0
    bool optimize = true;   // Huffman tables made for the picture
    bool progressive = false;
};

// libjpeg itself, for tables of our own.
Bytes compress_tables(const Image& image, const Tables& t) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_add_quant_table(&cinfo, 0, t.luma.data(), 100, TRUE);
    jpeg_add_quant_table(&cinfo, 1, t.chroma.data(), 100, TRUE);
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = t.chroma_factor;
    cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
    cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    cinfo.optimize_coding = t.optimize ? TRUE : FALSE;
    if (t.progressive) jpeg_simple_progression(&cinfo);
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.row(static_cast<int>(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    Bytes jpeg(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return jpeg;
}

struct Candidate {
    std::string name;
    std::function<Bytes(const Image&)> encode;
};

Candidate with_tables(std::string name, Tables tables) {
    return {std::move(name), [tables](const Image& image) { return compress_tables(image, tables); }};
}

// Standard tables at one quality, without Huffman tables of the picture's own.
Candidate standard_quality(std::string name, int quality, int chroma_factor) {
    return with_tables(std::move(name), {standard(0, quality), standard(1, quality), chroma_factor, false});
}


// Planes of yuv420p, tightly packed: Y, then U, then V.
using Yuv = std::vector<std::uint8_t>;

Yuv to_yuv(const Image& image) {
    const bool hd = image.width >= 1280 && image.height > 576;
    SwsContext* sws = sws_getContext(image.width, image.height, AV_PIX_FMT_RGB24, image.width, image.height,
                                     AV_PIX_FMT_YUV420P, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr,
                                     nullptr, nullptr);
    const int* matrix = sws_getCoefficients(hd ? SWS_CS_ITU709 : SWS_CS_SMPTE170M);
    sws_setColorspaceDetails(sws, matrix, 1, matrix, 0, 0, 1 << 16, 1 << 16);
    const int cw = image.width / 2, ch = image.height / 2;
    Yuv out(static_cast<std::size_t>(image.width) * image.height + 2 * static_cast<std::size_t>(cw) * ch);
    std::uint8_t* dst[4] = {out.data(), out.data() + image.width * image.height,
                            out.data() + image.width * image.height + cw * ch, nullptr};
    const int dst_stride[4] = {image.width, cw, cw, 0};
    const std::uint8_t* src[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {image.width * 3, 0, 0, 0};
    sws_scale(sws, src, src_stride, 0, image.height, dst, dst_stride);
    sws_freeContext(sws);
    return out;
}

// Every frame of the video's first stream, as packed yuv420p.
std::vector<Yuv> decode_video(const fs::path& path) {
    std::vector<Yuv> frames;
    fixtures::for_each_video_frame(path, [&](const AVFrame& frame) {
        Yuv yuv;
        for (int p = 0; p < 3; ++p) {
            const int w = p ? frame.width / 2 : frame.width, h = p ? frame.height / 2 : frame.height;
            for (int y = 0; y < h; ++y)
                yuv.insert(yuv.end(), frame.data[p] + static_cast<std::ptrdiff_t>(y) * frame.linesize[p],
                           frame.data[p] + static_cast<std::ptrdiff_t>(y) * frame.linesize[p] + w);
        }
        frames.push_back(std::move(yuv));
        return true;
    });
    return frames;
}

double psnr(const std::vector<Yuv>& reference, const std::vector<Yuv>& got) {
    double squares = 0, samples = 0;
    for (std::size_t f = 0; f < reference.size() && f < got.size(); ++f)
        for (std::size_t i = 0; i < reference[f].size(); ++i) {
            const double d = double(reference[f][i]) - double(got[f][i]);
            squares += d * d;
            samples += 1;
        }
    return 10 * std::log10(255.0 * 255.0 * samples / std::max(squares, 1e-9));
}

struct Video {
    std::uintmax_t bytes;
    double psnr;
};

Video encode_video(const std::vector<Image>& frames, int quality, const std::vector<Yuv>& reference) {
    const fs::path path = fs::temp_directory_path() / ("cache_encoding_" + std::to_string(quality) + ".mp4");
    VideoEncoder encoder(path, EncoderSettings(VideoSettings{.fps = 24, .quality = quality, .codec = "h264"}));
    encoder.open(frames[0].width, frames[0].height);
    for (const Image& frame : frames) encoder.write(frame);
    encoder.finish();
    const Video video{fs::file_size(path), psnr(reference, decode_video(path))};
    fs::remove(path);
    return video;
}

double ms_since(Clock::time_point start, std::size_t count) {
    return (Clock::now() - start) / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: cache_encoding DCIM N WIDTH\n");
        return 2;
    }
    const std::vector<fs::path> photos = select_frames(collect_images(argv[1]), 1, 0, 1, std::stoll(argv[2]));
    const int width = std::stoi(argv[3]);
    std::vector<Image> reduced;
    for (const fs::path& photo : photos) {
        const Frame frame = prepare_frame(photo, width).frame;
        reduced.push_back(resize_lanczos(*frame, static_cast<int>(even(frame->width)),
                                         static_cast<int>(even(frame->height))));
    }
    std::vector<Yuv> reference;
    for (const Image& image : reduced) reference.push_back(to_yuv(image));
    const std::vector<int> qualities = {6, 8, 10};
    std::vector<Video> uncached;
    for (int q : qualities) uncached.push_back(encode_video(reduced, q, reference));
    std::printf("%zu photos at %d x %d\n", reduced.size(), reduced[0].width, reduced[0].height);
    std::printf("%-22s %6s %6s %7s %7s", "cache frames", "KiB", "cache", "enc ms", "dec ms");
    for (int q : qualities) std::printf(" | q%-2d bytes  dB (no cache)", q);
    std::printf("\n");
    const Table y99 = standard(0, 99), y100 = standard(0, 100), c90 = standard(1, 90), c95 = standard(1, 95);
    const std::vector<Candidate> candidates = {
        {"q92 4:2:0 (former)", [](const Image& image) { return encode_jpeg(image, 92); }},
        with_tables("Y99 C95 (current)", {y99, c95}),
        standard_quality("q95 4:4:4", 95, 1),
        standard_quality("q97 4:4:4", 97, 1),
        standard_quality("q98 4:4:4", 98, 1),
        standard_quality("q99 4:4:4", 99, 1),
        standard_quality("q100 4:4:4", 100, 1),
        standard_quality("q98 4:2:0", 98, 2),
        with_tables("Y99 C90", {y99, c90}),
        with_tables("Y100 C90", {y100, c90}),
        with_tables("Y99 C95 4:2:0", {y99, c95, 2}),
        with_tables("Y100 C95 4:2:0", {y100, c95, 2}),
        with_tables("Y99 C99", {y99, standard(1, 99)}),
        with_tables("Y99 C95 progressive", {y99, c95, 1, true, true}),
        with_tables("Y99 Clow2/10", {y99, low_quarter(2, 10)}),
        with_tables("Y99 Clow1/10", {y99, low_quarter(1, 10)}),
        with_tables("Y99 Clow2/16", {y99, low_quarter(2, 16)}),
        with_tables("Y99 C95>=3", {y99, at_least(c95, 3)}),
        with_tables("Y1<10,3 C95", {by_sum(1, 10, 3), c95}),
        with_tables("Y1<8,2 C95", {by_sum(1, 8, 2), c95}),
        with_tables("Y1<8,3 C95", {by_sum(1, 8, 3), c95}),
        with_tables("Y1<6,2 C95", {by_sum(1, 6, 2), c95}),
        with_tables("Y1<4,2 C95", {by_sum(1, 4, 2), c95}),
        with_tables("Y1<1,2 C95", {by_sum(1, 1, 2), c95}),
    };
    // Names of candidates to run, separated by '|' (the former always runs first: the sizes' unit).
    const std::string only = argc > 4 ? "|" + std::string(argv[4]) + "|" : "";
    double former_bytes = 0;
    for (const Candidate& c : candidates) {
        if (!only.empty() && former_bytes > 0 && only.find("|" + c.name + "|") == std::string::npos) continue;
        std::vector<Bytes> files;
        auto start = Clock::now();
        for (const Image& image : reduced) files.push_back(c.encode(image));
        const double encode_ms = ms_since(start, files.size());
        // The least of three rounds: the machine is shared.
        std::vector<Image> decoded(files.size(), Image(0, 0));
        double decode_ms = 1e300;
        for (int round = 0; round < 3; ++round) {
            start = Clock::now();
            for (std::size_t i = 0; i < files.size(); ++i) decode_rgb_into(files[i], decoded[i]);
            decode_ms = std::min(decode_ms, ms_since(start, files.size()));
        }
        double bytes = 0;
        for (const Bytes& file : files) bytes += static_cast<double>(file.size());
        if (former_bytes == 0) former_bytes = bytes;
        std::printf("%-22s %6.0f %5.2fx %7.1f %7.1f", c.name.c_str(), bytes / 1024 / static_cast<double>(files.size()),
                    bytes / former_bytes, encode_ms, decode_ms);
        for (std::size_t k = 0; k < qualities.size(); ++k) {
            const Video v = encode_video(decoded, qualities[k], reference);
            std::printf(" | %5.3fx %+6.3f dB", double(v.bytes) / double(uncached[k].bytes), v.psnr - uncached[k].psnr);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    for (std::size_t k = 0; k < qualities.size(); ++k)
        std::printf("--no-cache at q%d: %ju bytes, %.3f dB\n", qualities[k], uncached[k].bytes, uncached[k].psnr);
    return 0;
}
