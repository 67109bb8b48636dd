#include "fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

#include <libexif/exif-data.h>

namespace fixtures {

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    _path = fs::temp_directory_path() /
            ("timelapse-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(_path);
    fs::create_directories(_path);
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(_path, ignored);
}

timelapse::Image solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    timelapse::Image image(width, height);
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
    }
    return image;
}

timelapse::Image blocks(const std::vector<std::uint8_t>& values) {
    const int columns = static_cast<int>(std::min<std::size_t>(10, values.size()));
    const int rows = static_cast<int>((values.size() + 9) / 10);
    timelapse::Image image(8 * columns, 8 * rows);
    for (std::size_t b = 0; b < values.size(); ++b)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                std::uint8_t* p = image.row(static_cast<int>(b / 10) * 8 + y) + 3 * (static_cast<int>(b % 10) * 8 + x);
                p[0] = p[1] = p[2] = values[b];
            }
    return image;
}

timelapse::Image textured(int width, int height, unsigned seed) {
    timelapse::Image image(width, height);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> phase(0.0, 6.283);
    std::normal_distribution<double> noise(0.0, 3.0);
    const double p1 = phase(rng), p2 = phase(rng), p3 = phase(rng);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            const double base = 128 + 50 * std::sin(17 * u + p1) * std::cos(11 * v + p2) +
                                30 * std::sin(43 * (u + v) + p3) + 20 * std::cos(71 * u - 59 * v);
            for (int c = 0; c < 3; ++c) {
                const double value = base + (c - 1) * 12 + noise(rng);
                row[3 * x + c] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return image;
}

namespace {

using ExifPtr = std::unique_ptr<ExifData, void (*)(ExifData*)>;

// An entry of `components` values of `format`, zeroed, added to `ifd`.
unsigned char* add_entry(ExifData* data, ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned components) {
    ExifEntry* entry = exif_entry_new();
    entry->tag = tag;
    entry->format = format;
    entry->components = components;
    entry->size = exif_format_get_size(format) * components;
    entry->data = static_cast<unsigned char*>(std::calloc(entry->size, 1));
    exif_content_add_entry(data->ifd[ifd], entry);
    exif_entry_unref(entry);
    return entry->data;
}

void add_text(ExifData* data, ExifIfd ifd, ExifTag tag, const std::string& text) {
    if (text.empty()) return;
    std::memcpy(add_entry(data, ifd, tag, EXIF_FORMAT_ASCII, static_cast<unsigned>(text.size() + 1)), text.c_str(),
                text.size());
}

// Shutter times below a second as 1/n, the rest and apertures in tenths, as cameras write them.
void add_rational(ExifData* data, ExifTag tag, double value) {
    if (value <= 0) return;
    const ExifRational r = value < 1 ? ExifRational{1, static_cast<ExifLong>(std::lround(1 / value))}
                                     : ExifRational{static_cast<ExifLong>(std::lround(value * 10)), 10};
    exif_set_rational(add_entry(data, EXIF_IFD_EXIF, tag, EXIF_FORMAT_RATIONAL, 1), EXIF_BYTE_ORDER_INTEL, r);
}

void add_short(ExifData* data, ExifIfd ifd, ExifTag tag, int value) {
    if (value <= 0) return;
    exif_set_short(add_entry(data, ifd, tag, EXIF_FORMAT_SHORT, 1), EXIF_BYTE_ORDER_INTEL,
                   static_cast<ExifShort>(value));
}

void add_camera_bulk(ExifData* data) {
    constexpr unsigned MAKER_NOTE_BYTES = 20000;
    unsigned char* note = add_entry(data, EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE, EXIF_FORMAT_UNDEFINED, MAKER_NOTE_BYTES);
    std::mt19937 rng(7);
    for (unsigned i = 0; i < MAKER_NOTE_BYTES; ++i) note[i] = static_cast<unsigned char>(rng());
    const timelapse::Bytes thumbnail = timelapse::encode_jpeg(textured(160, 120, 3), 90);
    data->data = static_cast<unsigned char*>(std::malloc(thumbnail.size()));
    std::memcpy(data->data, thumbnail.data(), thumbnail.size());
    data->size = static_cast<unsigned>(thumbnail.size());
}

}  // namespace

std::string exif_clock(double time, std::string& subsec) {
    const auto whole = static_cast<std::time_t>(time);
    std::tm tm{};
    ::gmtime_r(&whole, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm);
    subsec = std::to_string(static_cast<int>((time - static_cast<double>(whole)) * 100));
    return text;
}

timelapse::Bytes exif_segment(const CameraExif& exif) {
    ExifPtr data(exif_data_new(), exif_data_unref);
    exif_data_set_byte_order(data.get(), EXIF_BYTE_ORDER_INTEL);
    add_short(data.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION, exif.orientation);
    add_text(data.get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, exif.taken);
    add_text(data.get(), EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL, exif.subsec);
    add_text(data.get(), EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_ORIGINAL, exif.offset);
    add_rational(data.get(), EXIF_TAG_EXPOSURE_TIME, exif.exposure_time);
    add_rational(data.get(), EXIF_TAG_FNUMBER, exif.f_number);
    add_short(data.get(), EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, exif.iso);
    if (exif.camera_sized) add_camera_bulk(data.get());
    unsigned char* saved = nullptr;
    unsigned size = 0;
    exif_data_save_data(data.get(), &saved, &size);
    const std::unique_ptr<unsigned char, void (*)(void*)> owned(saved, std::free);
    if (!saved) throw std::runtime_error("cannot write the EXIF block");
    const std::size_t length = size + 2;
    timelapse::Bytes segment(size + 4);
    segment[0] = 0xFF;
    segment[1] = 0xE1;
    segment[2] = static_cast<std::uint8_t>(length >> 8);
    segment[3] = static_cast<std::uint8_t>(length & 0xFF);
    std::memcpy(segment.data() + 4, saved, size);
    return segment;
}

timelapse::Bytes jpeg_bytes(const timelapse::Image& image, int quality, int orientation) {
    if (orientation <= 0) return timelapse::encode_jpeg(image, quality);
    return jpeg_bytes(image, quality, CameraExif{.orientation = orientation});
}

timelapse::Bytes jpeg_bytes(const timelapse::Image& image, int quality, const CameraExif& exif) {
    timelapse::Bytes jpeg = timelapse::encode_jpeg(image, quality);
    const timelapse::Bytes segment = exif_segment(exif);
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());  // right after SOI
    return jpeg;
}

void write_bytes(const fs::path& path, const timelapse::Bytes& bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path write_jpeg(const fs::path& path, const timelapse::Image& image, int quality, int orientation) {
    write_bytes(path, jpeg_bytes(image, quality, orientation));
    return path;
}

fs::path write_jpeg(const fs::path& path, const timelapse::Image& image, const CameraExif& exif, int quality) {
    write_bytes(path, jpeg_bytes(image, quality, exif));
    return path;
}

double mean_sample(const timelapse::Image& image) {
    double sum = 0;
    for (std::uint8_t v : image.pixels) sum += v;
    return image.pixels.empty() ? 0.0 : sum / static_cast<double>(image.pixels.size());
}

}  // namespace fixtures

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace fixtures {
namespace {

struct Demuxer {
    AVFormatContext* format = nullptr;
    explicit Demuxer(const fs::path& path) {
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(format, nullptr) < 0)
            throw std::runtime_error("not a readable video: " + path.string());
    }
    ~Demuxer() { avformat_close_input(&format); }
};

std::string fourcc(unsigned tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) text.push_back(static_cast<char>((tag >> (8 * i)) & 0xFF));
    return text;
}

}  // namespace

VideoInfo probe_video(const fs::path& path) {
    Demuxer demuxer(path);
    const AVStream* stream = demuxer.format->streams[0];
    VideoInfo info;
    info.width = stream->codecpar->width;
    info.height = stream->codecpar->height;
    info.fps = av_q2d(stream->avg_frame_rate);
    info.codec = avcodec_get_name(stream->codecpar->codec_id);
    info.tag = fourcc(stream->codecpar->codec_tag);
    info.colorspace = av_color_space_name(stream->codecpar->color_space);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(demuxer.format, packet) >= 0) {
        if (packet->stream_index == 0) ++info.frames;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return info;
}

void for_each_video_frame(const fs::path& path, const std::function<bool(const AVFrame&)>& take) {
    Demuxer demuxer(path);
    const AVStream* stream = demuxer.format->streams[0];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, stream->codecpar);
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool done = false;
    const auto take_frames = [&] {
        while (!done && avcodec_receive_frame(context, frame) >= 0) done = !take(*frame);
    };
    while (!done && av_read_frame(demuxer.format, packet) >= 0) {
        if (packet->stream_index == 0) avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        take_frames();
    }
    avcodec_send_packet(context, nullptr);
    take_frames();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

timelapse::Image video_frame(const fs::path& path, long long index) {
    long long seen = 0;
    std::optional<timelapse::Image> out;
    for_each_video_frame(path, [&](const AVFrame& frame) {
        if (seen++ != index) return true;
        out.emplace(frame.width, frame.height);
        SwsContext* sws = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                         out->width, out->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr,
                                         nullptr);
        AVFrame* rgb = av_frame_alloc();  // padded, as swscale wants
        rgb->format = AV_PIX_FMT_RGB24;
        rgb->width = out->width;
        rgb->height = out->height;
        av_frame_get_buffer(rgb, 0);
        sws_scale(sws, frame.data, frame.linesize, 0, frame.height, rgb->data, rgb->linesize);
        for (int y = 0; y < out->height; ++y)
            std::copy_n(rgb->data[0] + static_cast<std::ptrdiff_t>(y) * rgb->linesize[0], out->width * 3, out->row(y));
        av_frame_free(&rgb);
        sws_freeContext(sws);
        return false;
    });
    if (!out) throw std::runtime_error("the video has no frame " + std::to_string(index));
    return std::move(*out);
}

}  // namespace fixtures
