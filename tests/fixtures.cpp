// SPDX-License-Identifier: GPL-3.0-or-later
#include "fixtures.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <array>
#include <chrono>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>

#include <libexif/exif-data.h>

#include "timelapse_app/capture.h"

namespace fixtures {

// Makes the pictures, photo files and camera cards that tests feed in, and reads videos back to
// measure them. Pictures go from a generator through jpeg_bytes, which inserts the block built by
// exif_segment, and on through write_jpeg to disk; write_shoots, write_stepped_card and write_card
// repeat that path for whole series. Videos go through for_each_video_frame, on which the frame
// readers are built. Random content comes from fixed or given seeds, so a picture can be made
// again. The directory counter, the cache of scene views and the scene numbers of strays last
// between calls.
TempDir::TempDir() {
    // The process id separates test programs running side by side, the counter the directories
    // within one of them.
    static std::atomic<int> counter{0};
    _path = fs::temp_directory_path() /
            ("timelapse-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A process id can come round again, so what an earlier run left under this name is cleared
    // first.
    fs::remove_all(_path);
    fs::create_directories(_path);
}

TempDir::~TempDir() {
    // A destructor must not throw, so a failure to delete is swallowed here.
    std::error_code ignored;
    fs::remove_all(_path, ignored);
}

timelapse::Image solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    timelapse::Image image(width, height);
    // Pixels are three interleaved samples, so the index moves a whole pixel at a time.
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
        image.pixels[i] = r;
        image.pixels[i + 1] = g;
        image.pixels[i + 2] = b;
    }
    return image;
}

timelapse::Image blocks(const std::vector<std::uint8_t>& values) {
    // Ten blocks to a row, each 8 x 8 like a JPEG's own blocks, so that flat values don't mix when
    // encoded. With 25 values the picture is 80 x 24.
    const int columns = static_cast<int>(std::min<std::size_t>(10, values.size()));
    const int rows = static_cast<int>((values.size() + 9) / 10);
    timelapse::Image image(8 * columns, 8 * rows);
    for (std::size_t b = 0; b < values.size(); ++b)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                // Value 23 goes to block row 2, column 3, and so starts at x = 24, y = 16.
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
    // Drawn before any noise, so the pattern's phases depend on the seed alone and not on the
    // picture's size.
    const double p1 = phase(rng), p2 = phase(rng), p3 = phase(rng);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = image.row(y);
        for (int x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
            // Waves of several frequencies in different directions. The sum stays within 128 plus
            // or minus 100.
            const double base = 128 + 50 * std::sin(17 * u + p1) * std::cos(11 * v + p2) +
                                30 * std::sin(43 * (u + v) + p3) + 20 * std::cos(71 * u - 59 * v);
            for (int c = 0; c < 3; ++c) {
                // Red lies 12 below the base and blue 12 above. Before noise that is 16 to 240, so
                // the clamp below seldom has to act.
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
    // The new entry carries one reference and the directory takes its own. Dropping ours below
    // leaves `data` as the owner, so the returned pointer is good for as long as `data` lives.
    ExifEntry* entry = exif_entry_new();
    entry->tag = tag;
    entry->format = format;
    entry->components = components;
    entry->size = exif_format_get_size(format) * components;
    // Allocated with calloc because libexif frees the buffer itself, by default with free().
    entry->data = static_cast<unsigned char*>(std::calloc(entry->size, 1));
    exif_content_add_entry(data->ifd[ifd], entry);
    exif_entry_unref(entry);
    return entry->data;
}

// An empty text means no entry at all. The size has one byte more than the text, and the zeroed
// buffer already supplies the closing NUL.
void add_text(ExifData* data, ExifIfd ifd, ExifTag tag, const std::string& text) {
    if (text.empty()) return;
    std::memcpy(add_entry(data, ifd, tag, EXIF_FORMAT_ASCII, static_cast<unsigned>(text.size() + 1)), text.c_str(),
                text.size());
}

// Zero or less stands for "not recorded". The byte order has to be the one exif_segment sets on
// the whole block, or readers would swap the numbers.
void add_rational(ExifData* data, ExifTag tag, double value) {
    if (value <= 0) return;
    const auto [numerator, denominator] = camera_rational(value);
    const ExifRational r{numerator, denominator};
    exif_set_rational(add_entry(data, EXIF_IFD_EXIF, tag, EXIF_FORMAT_RATIONAL, 1), EXIF_BYTE_ORDER_INTEL, r);
}

// Skips zero as well, so tags for which 0 is a real value have to be written directly with
// add_entry.
void add_short(ExifData* data, ExifIfd ifd, ExifTag tag, int value) {
    if (value <= 0) return;
    exif_set_short(add_entry(data, ifd, tag, EXIF_FORMAT_SHORT, 1), EXIF_BYTE_ORDER_INTEL,
                   static_cast<ExifShort>(value));
}

// Fills the block with a 20000-byte maker note and an embedded thumbnail. The fixed seeds make the
// bytes the same each time.
void add_camera_bulk(ExifData* data) {
    constexpr unsigned MAKER_NOTE_BYTES = 20000;
    unsigned char* note = add_entry(data, EXIF_IFD_EXIF, EXIF_TAG_MAKER_NOTE, EXIF_FORMAT_UNDEFINED, MAKER_NOTE_BYTES);
    std::mt19937 rng(7);
    for (unsigned i = 0; i < MAKER_NOTE_BYTES; ++i) note[i] = static_cast<unsigned char>(rng());
    const timelapse::Bytes thumbnail = timelapse::encode_jpeg(textured(160, 120, 3), 90);
    // libexif takes over this buffer and frees it along with `data`, hence malloc and no free
    // here.
    data->data = static_cast<unsigned char*>(std::malloc(thumbnail.size()));
    std::memcpy(data->data, thumbnail.data(), thumbnail.size());
    data->size = static_cast<unsigned>(thumbnail.size());
}

}  // namespace

// Builds the complete APP1 segment, marker and length included, ready to go in after a JPEG's
// first two bytes. Fields that are empty or zero leave no tag behind.
timelapse::Bytes exif_segment(const CameraExif& exif) {
    ExifPtr data(exif_data_new(), exif_data_unref);
    exif_data_set_byte_order(data.get(), EXIF_BYTE_ORDER_INTEL);
    add_short(data.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION, exif.orientation);
    add_text(data.get(), EXIF_IFD_0, EXIF_TAG_MAKE, exif.make);
    add_text(data.get(), EXIF_IFD_0, EXIF_TAG_MODEL, exif.model);
    add_text(data.get(), EXIF_IFD_EXIF, EXIF_TAG_BODY_SERIAL_NUMBER, exif.serial);
    add_text(data.get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, exif.taken);
    add_text(data.get(), EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL, exif.subsec);
    add_text(data.get(), EXIF_IFD_EXIF, EXIF_TAG_OFFSET_TIME_ORIGINAL, exif.offset);
    add_rational(data.get(), EXIF_TAG_EXPOSURE_TIME, exif.exposure_time);
    add_rational(data.get(), EXIF_TAG_FNUMBER, exif.f_number);
    add_short(data.get(), EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, exif.iso);
    // Not through add_short, which would drop a 0: here 0 is a value a camera does record, and
    // only an absent optional leaves the tag out.
    for (const auto& [tag, value] : {std::pair{EXIF_TAG_EXPOSURE_PROGRAM, exif.program}, {EXIF_TAG_EXPOSURE_MODE, exif.mode}})
        if (value)
            exif_set_short(add_entry(data.get(), EXIF_IFD_EXIF, tag, EXIF_FORMAT_SHORT, 1), EXIF_BYTE_ORDER_INTEL,
                           static_cast<ExifShort>(*value));
    if (exif.camera_sized) add_camera_bulk(data.get());
    unsigned char* saved = nullptr;
    unsigned size = 0;
    exif_data_save_data(data.get(), &saved, &size);
    // Takes ownership before the null check; the buffer comes from libexif's allocator and needs
    // free(), not delete.
    const std::unique_ptr<unsigned char, void (*)(void*)> owned(saved, std::free);
    if (!saved) throw std::runtime_error("cannot write the EXIF block");
    // The length counts its own two bytes but not the marker: a block of 300 bytes gives 302,
    // stored high byte first as 01 2E, in a segment of 304. Two bytes reach 65535, so the block
    // may have at most 65533.
    const std::size_t length = size + 2;
    timelapse::Bytes segment(size + 4);
    segment[0] = 0xFF;
    segment[1] = 0xE1;
    segment[2] = static_cast<std::uint8_t>(length >> 8);
    segment[3] = static_cast<std::uint8_t>(length & 0xFF);
    std::memcpy(segment.data() + 4, saved, size);
    return segment;
}

// Takes the record by value and replaces only the time and its fraction, so the caller's other
// fields carry through.
CameraExif taken_at(double seconds, CameraExif exif) {
    // Cut to whole seconds and written as UTC, so the text doesn't depend on the time zone of the
    // machine running the tests.
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&whole, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &tm);
    exif.taken = text;
    char hundredths[8];  // two digits: "05" is 50 ms less than "5"
    std::snprintf(hundredths, sizeof hundredths, "%02d", static_cast<int>((seconds - static_cast<double>(whole)) * 100 + 1e-6));
    exif.subsec = hundredths;
    return exif;
}

// Draws a scene larger than the photo by `margin` on each side, which leaves room to move the
// camera. Each combination of the four arguments is drawn once and kept; the reference stays good
// because a std::map doesn't move its elements. The cache has no lock, so calls belong on one
// thread.
const timelapse::Image& scene_view(int scene, int width, int height, int margin) {
    static std::map<std::array<int, 4>, timelapse::Image> views;
    const std::array<int, 4> key = {scene, width, height, margin};
    auto found = views.find(key);
    if (found != views.end()) return found->second;
    // Seeded by the scene number alone, so a scene looks the same in each run of the tests.
    std::mt19937 rng(static_cast<unsigned>(scene) * 7919u + 1);
    timelapse::Image image(width + 2 * margin, height + 2 * margin);
    std::vector<int> grey(image.pixels.size() / 3);
    // A vertical ramp under the rectangles. It stays within 8 bits as long as the view, margins
    // included, has at most 196 rows: 60 + 195 = 255.
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) grey[static_cast<std::size_t>(y) * image.width + x] = 60 + y;
    for (int r = 0; r < 25; ++r) {
        // Rectangles of 4 to 33 by 4 to 27 pixels in greys from 20 to 219, cut off at the view's
        // edges. Later ones cover earlier ones.
        const int x0 = static_cast<int>(rng() % image.width), y0 = static_cast<int>(rng() % image.height);
        const int w = 4 + static_cast<int>(rng() % 30), h = 4 + static_cast<int>(rng() % 24);
        const int value = static_cast<int>(rng() % 200) + 20;
        for (int y = y0; y < std::min(image.height, y0 + h); ++y)
            for (int x = x0; x < std::min(image.width, x0 + w); ++x)
                grey[static_cast<std::size_t>(y) * image.width + x] = value;
    }
    for (std::size_t i = 0; i < grey.size(); ++i)
        image.pixels[3 * i] = image.pixels[3 * i + 1] = image.pixels[3 * i + 2] = static_cast<std::uint8_t>(grey[i]);
    return views.emplace(key, std::move(image)).first->second;
}

// Cuts a photo out of the view, moved by dx and dy, then applies the light and fresh noise to each
// sample. Neither shift may exceed the margin, or the read would leave the view.
timelapse::Image scene_photo(const timelapse::Image& view, int margin, int dx, int dy, double light, std::mt19937& rng) {
    std::normal_distribution<double> noise(0.0, 2.0);
    const int width = view.width - 2 * margin, height = view.height - 2 * margin;
    timelapse::Image out(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 3; ++x) {
            // With a margin of 8 and dx = 2 the first sample read is 3 * 8 + 3 * 2 = 30, the red
            // of view column 10.
            const double v = view.row(y + margin + dy)[3 * margin + 3 * dx + x] * light + noise(rng);
            out.row(y)[x] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    return out;
}

std::vector<fs::path> write_shoots(const fs::path& folder, const std::vector<CameraRun>& shoots, int first_number) {
    constexpr int MARGIN = 8;
    std::vector<fs::path> paths;
    // Runs on through all the shoots, so file names never repeat within a call. It also seeds each
    // photo, which makes a photo's noise independent of the ones before it.
    int number = first_number;
    for (const CameraRun& shoot : shoots)
        for (int i = 0; i < shoot.photos; ++i) {
            std::mt19937 rng(static_cast<unsigned>(number));
            // A shake of 2 gives rng() % 5 - 2, that is -2 to 2. The shake has to stay within
            // MARGIN for scene_photo.
            const int dx = static_cast<int>(rng() % (2 * shoot.shake + 1)) - shoot.shake;
            const int dy = static_cast<int>(rng() % (2 * shoot.shake + 1)) - shoot.shake;
            // Even photos are darkened and odd ones brightened: with light 1.0 and flicker 0.05
            // they alternate between 0.95 and 1.05.
            const double light = shoot.light * (1.0 + (i % 2 ? shoot.flicker : -shoot.flicker));
            const timelapse::Image image =
                scene_photo(scene_view(shoot.scene, shoot.width, shoot.height, MARGIN), MARGIN, dx, dy, light, rng);
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.JPG", number++);
            const double taken = shoot.start + i * shoot.interval;
            // Orientation 6 asks for a quarter turn, though the picture itself is drawn like its
            // neighbours.
            const int tag = i == shoot.mistagged ? 6 : shoot.orientation;
            const fs::path path = shoot.exif_time ? write_jpeg(folder / name, image, taken_at(taken, {.orientation = tag}))
                                                  : write_jpeg(folder / name, image, 92, tag);
            // Without an EXIF time the moment goes into the file's modification time, set after
            // writing because writing would overwrite it.
            if (!shoot.exif_time)
                fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::microseconds>(
                                              std::chrono::microseconds(static_cast<long long>(taken * 1e6)))));
            paths.push_back(path);
        }
    return paths;
}

timelapse::Bytes jpeg_bytes(const timelapse::Image& image, int quality, int orientation) {
    // Zero or less gives a JPEG with no EXIF block at all, which is not the same as one that
    // carries orientation 1.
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
    // A bare file name has an empty parent, which is no directory to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream stays in its failed state, so this one check catches a failed open as well as a
    // failed write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path write_jpeg(const fs::path& path, const timelapse::Image& image, int quality, int orientation) {
    write_bytes(path, jpeg_bytes(image, quality, orientation));
    return path;
}

// Here the quality comes last, after the EXIF record; in the other overload it comes before the
// orientation.
fs::path write_jpeg(const fs::path& path, const timelapse::Image& image, const CameraExif& exif, int quality) {
    write_bytes(path, jpeg_bytes(image, quality, exif));
    return path;
}

// The mean over all samples of all three channels, and 0 for an empty picture instead of a
// division by zero.
double mean_sample(const timelapse::Image& image) {
    double sum = 0;
    for (std::uint8_t v : image.pixels) sum += v;
    return image.pixels.empty() ? 0.0 : sum / static_cast<double>(image.pixels.size());
}

// Writes one photo for each mean, its EXIF exposure time moved by the matching entry of `stops`,
// so `stops` needs at least as many entries as `means`.
std::vector<fs::path> write_stepped_card(const fs::path& folder, const std::vector<double>& means,
                                         const std::vector<double>& stops, std::optional<int> program) {
    std::vector<fs::path> photos;
    for (std::size_t t = 0; t < means.size(); ++t) {
        // A hundredth of the blocks one level up gives the mean's fraction.
        const double level = std::clamp(means[t], 0.0, 254.0);
        const auto base = static_cast<int>(std::floor(level));
        // A mean of 120.37 gives base 120 and 37 raised blocks out of 100.
        const auto raised = static_cast<std::size_t>(std::lround((level - base) * 100));
        std::vector<std::uint8_t> values(100, static_cast<std::uint8_t>(base));
        // Spreads the raised blocks over the picture: with 37 of them the first are 0, 2, 5 and 8.
        // There are at most 100, so no block is raised twice.
        for (std::size_t b = 0; b < raised; ++b) values[b * 100 / std::max<std::size_t>(raised, 1)] += 1;
        // Aperture and ISO stay fixed, so the time alone carries the step: 0 stops is 1/250 s, +1
        // is 1/125 s, -1 is 1/500 s.
        const CameraExif exif{
            .exposure_time = std::exp2(stops[t]) / 250, .f_number = 8, .iso = 100, .program = program};
        photos.push_back(
            write_jpeg(folder / ("IMG_" + std::to_string(1000 + t) + ".JPG"), blocks(values), exif, 100));
    }
    return photos;
}

}  // namespace fixtures

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace fixtures {

// Below 1 the value becomes one over a whole number, otherwise a count of tenths: 0.004 gives
// 1/250, 0.6 gives 1/2, 2.8 gives 28/10. The value must be above zero; the EXIF writers leave out
// others before they call.
std::pair<std::uint32_t, std::uint32_t> camera_rational(double value) {
    if (value < 1) return {1, static_cast<std::uint32_t>(std::lround(1 / value))};
    return {static_cast<std::uint32_t>(std::lround(value * 10)), 10};
}

namespace {

// Holds an opened video for the length of a scope, with its stream information already read, and
// closes it at the end.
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
    // The first character sits in the lowest byte: 0x31637661 reads "avc1".
    for (int i = 0; i < 4; ++i) text.push_back(static_cast<char>((tag >> (8 * i)) & 0xFF));
    return text;
}

}  // namespace

VideoInfo probe_video(const fs::path& path) {
    Demuxer demuxer(path);
    // Stream 0 is taken to be the picture here and in for_each_video_frame; packets of other
    // streams are passed over.
    const AVStream* stream = demuxer.format->streams[0];
    VideoInfo info;
    info.width = stream->codecpar->width;
    info.height = stream->codecpar->height;
    info.fps = av_q2d(stream->avg_frame_rate);
    info.codec = avcodec_get_name(stream->codecpar->codec_id);
    info.tag = fourcc(stream->codecpar->codec_tag);
    const AVCodecParameters& p = *stream->codecpar;
    info.colorspace = av_color_space_name(p.color_space);
    info.primaries = av_color_primaries_name(p.color_primaries);
    info.transfer = av_color_transfer_name(p.color_trc);
    info.range = av_color_range_name(p.color_range);
    info.pixel_format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(p.format));
    const char* profile = avcodec_profile_name(p.codec_id, p.profile);
    // libavcodec returns null for a profile it has no name for, and a std::string can't be built
    // from that.
    info.profile = profile ? profile : "";
    AVPacket* packet = av_packet_alloc();
    // Counts the packets actually in the file, without decoding them and without relying on a
    // frame count in the header.
    while (av_read_frame(demuxer.format, packet) >= 0) {
        if (packet->stream_index == 0) ++info.frames;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return info;
}

// Decodes the video and hands each frame to `take` until it returns false. The same AVFrame is
// filled again for the next picture, so `take` has to copy what it wants to keep.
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
    // One packet can yield no frame or several, so the decoder is emptied after each packet.
    const auto take_frames = [&] {
        while (!done && avcodec_receive_frame(context, frame) >= 0) done = !take(*frame);
    };
    while (!done && av_read_frame(demuxer.format, packet) >= 0) {
        if (packet->stream_index == 0) avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        take_frames();
    }
    // A null packet tells the decoder that the input is over, and it then gives up the frames it
    // held back for reordering. After an early stop take_frames does nothing.
    avcodec_send_packet(context, nullptr);
    take_frames();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}

namespace {

// Converts `frame` with `sws` (then freed) into a padded picture of `format`, as swscale wants, and hands each row.
void convert_rows(SwsContext* sws, const AVFrame& frame, AVPixelFormat format,
                  const std::function<void(int, const std::uint8_t*)>& take_row) {
    AVFrame* converted = av_frame_alloc();
    converted->format = format;
    converted->width = frame.width;
    converted->height = frame.height;
    av_frame_get_buffer(converted, 0);
    sws_scale(sws, frame.data, frame.linesize, 0, frame.height, converted->data, converted->linesize);
    // Rows are linesize bytes apart, which may be more than the pixels need, so the callback gets
    // the start of each row and copies only the picture's width.
    for (int y = 0; y < frame.height; ++y)
        take_row(y, converted->data[0] + static_cast<std::ptrdiff_t>(y) * converted->linesize[0]);
    av_frame_free(&converted);
    // The caller gives up its context here and must make a new one for the next frame.
    sws_freeContext(sws);
}

timelapse::Image rgb_of(const AVFrame& frame) {
    timelapse::Image out(frame.width, frame.height);
    SwsContext* sws = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), out.width,
                                     out.height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    convert_rows(sws, frame, AV_PIX_FMT_RGB24,
                 [&](int y, const std::uint8_t* row) { std::copy_n(row, out.width * 3, out.row(y)); });
    return out;
}

}  // namespace

// A grey ramp from `from` at the left edge to `to` at the right, with noise of up to 2 levels. The
// three channels share each noise value, so the picture stays neutral.
timelapse::Image noisy_gradient(int width, int height, double from, double to, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-2.0, 2.0);
    timelapse::Image image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // From 0 to 100 over 101 columns, column 50 has level 50 before noise. The max() keeps
            // a picture one column wide from dividing by zero.
            const double level = from + (to - from) * x / std::max(1, width - 1) + noise(rng);
            std::fill_n(image.row(y) + 3 * x, 3, static_cast<std::uint8_t>(std::clamp(level + 0.5, 0.0, 255.0)));
        }
    return image;
}

namespace {

int luma_depth(const AVFrame& frame) {
    return av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format))->comp[0].depth;
}

// Above 8 bits a sample takes two bytes. linesize is in bytes, so the row is found first and the
// pointer reinterpreted only then.
int luma_code(const AVFrame& frame, int x, int y) {
    const std::uint8_t* row = frame.data[0] + static_cast<std::ptrdiff_t>(y) * frame.linesize[0];
    return luma_depth(frame) > 8 ? reinterpret_cast<const std::uint16_t*>(row)[x] : row[x];
}

// Calls `take` with the video's frame `index`.
void with_video_frame(const fs::path& video, long long index, const std::function<void(const AVFrame&)>& take) {
    // Frames count from zero. If the video is too short `take` is never called, and the caller has
    // to notice that from its own untouched result.
    long long seen = 0;
    for_each_video_frame(video, [&](const AVFrame& frame) {
        if (seen++ != index) return true;
        take(frame);
        return false;
    });
}

}  // namespace

// One row at half height, in the video's own code values and not converted to RGB. A frame that
// doesn't exist leaves the codes empty.
LumaRow middle_luma_row(const fs::path& video, long long index) {
    LumaRow row;
    with_video_frame(video, index, [&](const AVFrame& frame) {
        row.depth = luma_depth(frame);
        for (int x = 0; x < frame.width; ++x) row.codes.push_back(luma_code(frame, x, frame.height / 2));
    });
    return row;
}

// Counts the different luma values over the whole frame; a missing frame gives 0.
std::size_t distinct_luma_codes(const fs::path& video, long long index) {
    std::set<int> codes;
    with_video_frame(video, index, [&](const AVFrame& frame) {
        for (int y = 0; y < frame.height; ++y)
            for (int x = 0; x < frame.width; ++x) codes.insert(luma_code(frame, x, y));
    });
    return codes.size();
}

std::vector<std::uint16_t> video_frame_rgb48(const fs::path& path, long long index) {
    std::vector<std::uint16_t> out;
    with_video_frame(path, index, [&](const AVFrame& frame) {
        SwsContext* sws = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                         frame.width, frame.height, AV_PIX_FMT_RGB48LE,
                                         SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
        // swscale would otherwise assume its default matrix, so the frame's own one is set, along
        // with its range. The output is full range, and 1 << 16 is a contrast and saturation of
        // 1.0 in fixed point.
        const int* matrix = sws_getCoefficients(frame.colorspace);
        sws_setColorspaceDetails(sws, matrix, frame.color_range == AVCOL_RANGE_JPEG, matrix, 1, 0, 1 << 16, 1 << 16);
        const std::size_t samples = static_cast<std::size_t>(frame.width) * 3;
        // Rows are packed without padding: three samples for each pixel, two bytes for each sample
        // in the copy below.
        out.resize(samples * frame.height);
        convert_rows(sws, frame, AV_PIX_FMT_RGB48LE, [&](int y, const std::uint8_t* row) {
            std::memcpy(out.data() + samples * y, row, samples * 2);
        });
    });
    // The callback sizes `out`, so it is still empty only when the frame was never reached.
    if (out.empty()) throw std::runtime_error("the video has no frame " + std::to_string(index));
    return out;
}

timelapse::Image video_frame(const fs::path& path, long long index) {
    long long seen = 0;
    std::optional<timelapse::Image> out;
    for_each_video_frame(path, [&](const AVFrame& frame) {
        // Earlier frames are decoded but not converted, and the first one past the wanted index is
        // never asked for.
        if (seen++ != index) return true;
        out = rgb_of(frame);
        return false;
    });
    if (!out) throw std::runtime_error("the video has no frame " + std::to_string(index));
    return std::move(*out);
}


// ---- A generated camera card ------------------------------------------------------------------------------------

Shoot stray(double gap_before, int orientation) {
    // Each call takes a new scene from 1000 up, away from the low numbers that weekend() gives its
    // series, so no two strays show the same view.
    static int next_scene = 1000;
    return {.photos = 1, .scene = next_scene++, .gap_before = gap_before, .orientation = orientation};
}

// Lays the shoots out on one clock: `t` is the time of the latest photo, and each shoot's gap
// counts from the last photo of the one before.
std::vector<Shot> shots_of(const std::vector<Shoot>& shoots) {
    std::vector<Shot> shots;
    double t = 1.7e9;
    for (const Shoot& shoot : shoots) {
        if (shoot.exported) {
            // Exported photos share one time, a week after the latest photo so far. The clock
            // itself stays put, so later shoots follow on as if these weren't there.
            for (int i = 0; i < shoot.photos; ++i)
                shots.push_back({t + WEEK, shoot.scene, i, shoot.orientation, shoot.camera, true});
            continue;
        }
        t += shoot.gap_before;
        for (int i = 0; i < shoot.photos; ++i) {
            // The first photo falls right after the gap. With an interval of 10, pause_after 70
            // and a pause of 600, photo 70 comes 610 seconds after photo 69.
            if (i > 0) t += shoot.interval + (i == shoot.pause_after ? shoot.pause : 0.0);
            shots.push_back({t, shoot.scene, i, i == shoot.mistagged ? 6 : shoot.orientation, shoot.camera, false});
        }
    }
    return shots;
}

namespace {

constexpr int CARD_WIDTH = 120, CARD_HEIGHT = 80;
constexpr int CARD_MARGIN = 8;

// The view as the camera framed it for one photo: a little shake, the light of the moment, sensor noise. After a
// pause the camera stands a few pixels off and the light has changed.
timelapse::Image photo(const Shot& shot, bool after_pause, unsigned seed) {
    std::mt19937 rng(seed);
    // The shake is -1 to 1, and after a pause 2 to 4 across and -3 to -1 down, well within the
    // margin of 8.
    const int dx = static_cast<int>(rng() % 3) - 1 + (after_pause ? 3 : 0);
    const int dy = static_cast<int>(rng() % 3) - 1 + (after_pause ? -2 : 0);
    // The light fades by a thousandth with each photo, so photo 100 has 0.9 of the first one's;
    // after a pause it is 8 percent higher.
    const double light = (after_pause ? 1.08 : 1.0) * (1.0 - 0.001 * shot.index);
    return scene_photo(scene_view(shot.scene, CARD_WIDTH, CARD_HEIGHT, CARD_MARGIN), CARD_MARGIN, dx, dy, light, rng);
}

CameraExif camera_exif(const Shot& shot) {
    CameraExif exif{.orientation = shot.orientation};
    if (shot.camera.empty()) return exif;
    exif.make = "Canon";
    exif.model = shot.camera;
    // Made from the length of the model's name, so a camera keeps its serial from shot to shot,
    // and two names of equal length share one.
    exif.serial = std::to_string(4000 + shot.camera.size());
    return exif;
}

}  // namespace

std::vector<Shot> write_card(const fs::path& dcim, const std::vector<Shoot>& shoots, const CardLayout& layout) {
    const std::vector<Shot> shots = shots_of(shoots);
    int number = layout.first_number, folder = 100;
    // A shot knows its scene but not its shoot's pause, so the pause is looked up by scene. If two
    // shoots share a scene, the later one's value counts.
    std::map<int, int> pause_after;
    for (const Shoot& s : shoots) pause_after[s.scene] = s.pause_after;
    for (std::size_t i = 0; i < shots.size(); ++i) {
        const Shot& shot = shots[i];
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", number);
        const auto dir = layout.flat ? dcim : dcim / (std::to_string(folder) + "CANON");
        // Zero means no pause. The photo at pause_after is the first one behind it, as in
        // shots_of.
        const bool after_pause = pause_after[shot.scene] > 0 && shot.index >= pause_after[shot.scene];
        const timelapse::Image image = photo(shot, after_pause, static_cast<unsigned>(i));
        // Exported photos never get an EXIF time, whatever the layout says; theirs goes into the
        // file's modification time.
        const bool exif = layout.exif && !shot.exported;
        // On the path without EXIF time, an upright photo passes 0 and so carries no EXIF block,
        // while a turned one keeps its orientation tag.
        const auto path = exif ? write_jpeg(dir / name, image, taken_at(shot.time, camera_exif(shot)))
                               : write_jpeg(dir / name, image, 92, shot.orientation == 1 ? 0 : shot.orientation);
        if (!exif)
            std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(
                                                       timelapse::CaptureInstant(std::chrono::microseconds(
                                                           static_cast<long long>(shot.time * 1e6)))));
        // After IMG_9999 the numbers start again at 0001 in the next folder, from 100 to 101.
        if (++number > 9999) number = 1, ++folder;
    }
    // A file that is no photo, in a folder beside the photo folders, for whatever scans the card
    // to pass over.
    if (!layout.flat) write_bytes(dcim / "CANONMSC" / "M0100.CTG", timelapse::Bytes(512, 0));
    return shots;
}

// Four series of 120, 150, 240 and 90 photos with nine strays between them, 609 in all. The second
// series has a ten-minute pause, the third a photo with a wrong orientation tag. Calling it again
// gives the strays new scenes.
std::vector<Shoot> weekend() {
    return {{.photos = 120, .interval = 5, .scene = 1},
            stray(1.2 * HOUR), stray(0.9 * HOUR, 6), stray(1.4 * HOUR),
            {.photos = 150, .interval = 10, .scene = 2, .gap_before = 2.5 * HOUR, .pause_after = 70, .pause = 600},
            stray(1.3 * HOUR), stray(1.2 * HOUR), stray(1.4 * HOUR, 6),
            {.photos = 240, .interval = 15, .scene = 3, .gap_before = 1.7 * HOUR, .mistagged = 133},
            stray(1.7 * HOUR), stray(0.75 * HOUR, 6), stray(11.5 * HOUR),
            {.photos = 90, .interval = 8, .scene = 4, .gap_before = 1.5 * HOUR}};
}

std::vector<double> video_frame_means(const fs::path& path) {
    std::vector<double> means;
    for_each_video_frame(path, [&](const AVFrame& frame) {
        means.push_back(mean_sample(rgb_of(frame)));
        return true;
    });
    return means;
}

// GoogleTest allows only letters, digits and underscores in the names of parameterized tests:
// "a-b.c" becomes "a_b_c". Texts that differ only in punctuation end up the same.
std::string test_name(const std::string& text) {
    std::string name = text;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

}  // namespace fixtures
