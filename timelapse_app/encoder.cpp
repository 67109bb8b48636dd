// SPDX-License-Identifier: GPL-3.0-or-later
#include "encoder.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

#include "cache.h"
#include "pending_files.h"
#include "resample.h"
#include "types.h"

namespace fs = std::filesystem;

namespace timelapse {
namespace {

// Turns RGB frames into a video file through FFmpeg's libraries, with optional blending between
// frames. FrameEmitter stands in front: it settles the video's size at the first frame, fits later
// frames to it, blends, and hands the results to VideoEncoder::write, which converts them to YUV,
// encodes them and writes the packets to a temporary file. The FFmpeg state lives in a Session
// that exists from open until finish has renamed the file onto the output path. If anything throws
// before that, the VideoEncoder's destructor removes the temporary file. Check the blend settings
// and frame rate before output_fps_for multiplies them.
std::string av_message(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg's calls report failure as a negative code; zero and positive results both count as
// success here.
void check(int code, const std::string& what) {
    if (code < 0) throw Error(what + ": " + av_message(code));
}

// "fast" for both: against "medium" about a quarter less encoding time for a few percent more bytes, and
// encoding is most of a cached rebuild.
const char* preset_for(const std::string&) { return "fast"; }

// In-betweens per progress report of a long crossfade: the line keeps moving without a report per frame.
constexpr int BLEND_REPORT_EVERY = 50;

// x264's AVX-512 code (seen with its macroblock tree and B-frames) reads memory it never wrote, so the video
// depended on what the process's heap held before: a window that had measured motion wrote other bytes than a
// fresh command line. Every other instruction set x264 detects stays in use.
std::string x264_instruction_sets() {
    // The defaults hold the CPU flags x264 detected on this machine. Clearing the one AVX-512 bit
    // and passing the rest as a number keeps the other flags as they were.
    x264_param_t detected;
    x264_param_default(&detected);
    return "asm=" + std::to_string(detected.cpu & ~X264_CPU_AVX512);
}

// Either side is enough: 1280 x 540 is HD by its width and 1024 x 768 by its height, while 720 x
// 576 is not.
bool is_hd(int width, int height) { return width >= 1280 || height > 576; }

fs::path temporary_video_name(const fs::path& output) {
    // One counter for the whole process, so two encoders writing to the same output at once still
    // get different names; the process id separates programs.
    static std::atomic<unsigned long> counter{0};
    return temporary_video_path(output, ::getpid(), counter++);
}

}  // namespace

void create_output_folder(const fs::path& output_path) {
    const fs::path folder = output_path.parent_path();
    // A bare file name has no parent, so there is nothing to create.
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // An existing folder is not an error, which is why the error code is tested and not the
    // returned bool.
    if (ec) throw Error("Cannot create the folder " + folder.string() + ": " + ec.message());
}

// Says which limit a frame passes, and what to do, instead of FFmpeg's "Generic error in an external library".
void check_frame_size(const std::string& encoder, int width, int height) {
    if (encoder != "libx264" || (width <= LARGEST_H264_SIDE && height <= LARGEST_H264_SIDE)) return;
    const std::string side = std::to_string(LARGEST_H264_SIDE);
    // The suggested width brings the longer side down to the limit: 10000 x 20000 gives 10000 *
    // 16384 / 20000 = 8192, at which the height is 16384. The product is taken in 64 bits because
    // it can pass the range of int.
    throw Error("The video would be " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels, but H.264 takes at most " + side + " on either side: choose a smaller width (at most " +
                std::to_string(static_cast<long long>(width) * LARGEST_H264_SIDE / std::max(width, height)) +
                ") or the H.265 codec.");
}

fs::path temporary_video_path(const fs::path& output, long pid, unsigned long n) {
    constexpr std::size_t LONGEST_NAME = 255;
    const std::string suffix = "." + std::to_string(pid) + "-" + std::to_string(n) + ".tmp";
    std::string name = output.filename().string();
    if (name.size() + suffix.size() > LONGEST_NAME) {
        // The suffix ".1234-0.tmp" has 11 bytes and leaves 244 for the name. The loop looks at the
        // first byte to be dropped: while that is a UTF-8 continuation byte the cut would split a
        // character, so it moves back to the character's start.
        std::size_t keep = LONGEST_NAME > suffix.size() ? LONGEST_NAME - suffix.size() : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // whole characters
        name.resize(keep);
    }
    return output.parent_path() / (name + suffix);
}

std::string ffmpeg_encoder_for(const VideoSettings& video) { return video_format(video).encoder; }

int crf_for_quality(const std::string& encoder, int quality) {
    // Each quality step is worth two CRF steps: for x264, quality 10 gives 16 and quality 0 gives
    // 36; for x265 they give 20 and 40.
    const long long offset = encoder == "libx265" ? 40 : 36;  // x265's scale sits about four steps above x264's
    // In 64 bits: any int quality stays in range, so the clip to the encoder's 0..51 keeps the order.
    return static_cast<int>(std::clamp(offset - 2LL * quality, 0LL, 51LL));
}

// Owns all that FFmpeg allocates for one video. The pointers start null and open fills them one by
// one, so a failure at any step leaves something the destructor can release.
struct VideoEncoder::Session {
    fs::path temporary;
    std::optional<PendingFile> pending;  // removed by a program that ends at once
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    SwsContext* to_yuv = nullptr;
    SwsContext* deep_to_yuv = nullptr;  // from 16-bit frames
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    // Counts frames, in ticks of the codec's time base of 1/fps: at 25 fps, frame 50 is shown at 2
    // seconds.
    std::int64_t next_pts = 0;
    bool header_written = false;

    ~Session() {
        sws_freeContext(to_yuv);
        sws_freeContext(deep_to_yuv);
        av_frame_free(&picture);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (format) {
            // The file is closed first, because freeing the format context does not close it and
            // would lose the pointer to it.
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    // Takes out every packet that is ready. The encoder looks ahead, so one frame sent may yield
    // no packet or several; EAGAIN means it wants more input, and EOF that a flush is complete.
    // Emptying it after each send keeps the next avcodec_send_frame from being refused with
    // EAGAIN, which encode would report as a failure.
    void drain() {
        for (;;) {
            const int rc = avcodec_receive_packet(codec, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            check(rc, "FFmpeg failed while encoding");
            // The muxer may have chosen a finer time base than the codec's when the header was
            // written. With 1/25 in the codec and 1/12800 in the stream, timestamp 3 becomes 1536.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            // Without a duration the MP4 loses the last frame.
            packet->duration = av_rescale_q(1, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // This call takes over the packet's data and leaves the packet blank, so the loop can
            // use it again without an unref.
            check(av_interleaved_write_frame(format, packet), "FFmpeg failed while writing the video");
        }
    }
};

VideoEncoder::VideoEncoder(fs::path output_path, EncoderSettings settings)
    : _output_path(std::move(output_path)), _settings(std::move(settings)) {}

VideoEncoder::~VideoEncoder() {
    if (!_session) return;
    // The name is copied because the session that holds it goes first: resetting it closes the
    // file before the removal. After a successful finish there is no session, and the finished
    // video is left alone.
    const fs::path temporary = _session->temporary;
    _session.reset();
    std::error_code ignored;
    fs::remove(temporary, ignored);
}

bool VideoEncoder::is_open() const { return _session != nullptr; }

namespace {

// How the frames' sRGB becomes the stream's YUV, and how the stream says so.
struct Colour {
    AVColorSpace matrix;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic transfer;
    // The same matrix as above in swscale's numbering. Both must agree, or the stream's tag would
    // not match the conversion and players would show shifted colours.
    int sws_matrix;
};

Colour colour_for(const VideoFormat& format, int width, int height) {
    // Editing formats take BT.709 at any size; the others only from HD up, so a 720 x 480 MP4 is
    // tagged SMPTE 170M.
    if (format.editing() || is_hd(width, height))
        return {AVCOL_SPC_BT709, AVCOL_PRI_BT709, AVCOL_TRC_BT709, SWS_CS_ITU709};
    return {AVCOL_SPC_SMPTE170M, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, SWS_CS_SMPTE170M};
}

// ProRes has no rate factor: its profile sets the data rate. The x264 and x265 options keep their order, which
// their encoders apply in turn.
AVDictionary* encoder_options(const EncoderSettings& settings) {
    // FFmpeg allocates the dictionary at the first entry; the caller must free it.
    AVDictionary* options = nullptr;
    const std::string& encoder = settings.encoder;
    if (encoder == "prores_ks") {
        av_dict_set(&options, "profile", settings.format.profile.c_str(), 0);
        av_dict_set(&options, "vendor", "apl0", 0);  // the vendor Apple's players and editors expect
        return options;
    }
    av_dict_set(&options, "preset", preset_for(encoder), 0);
    av_dict_set_int(&options, "crf", crf_for_quality(encoder, settings.quality), 0);
    // x264 holds every frame it looks ahead at: 20 keeps its memory in bounds at a negligible cost in size.
    if (encoder == "libx264") {
        av_dict_set(&options, "rc-lookahead", "20", 0);
        av_dict_set(&options, "x264-params", x264_instruction_sets().c_str(), 0);
    }
    if (encoder == "libx265") av_dict_set(&options, "x265-params", "log-level=error", 0);
    if (!settings.format.profile.empty()) av_dict_set(&options, "profile", settings.format.profile.c_str(), 0);
    return options;
}

// Converts with the matrix the stream is tagged with, full-range RGB into video range.
SwsContext* yuv_converter(int width, int height, AVPixelFormat from, AVPixelFormat to, const Colour& colour) {
    // Width and height are equal on both sides, so nothing is resized but the chroma planes where
    // the target format stores fewer samples.
    SwsContext* made = sws_getContext(width, height, from, width, height, to,
                                      SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    if (!made) throw Error("FFmpeg cannot convert the frames to YUV");
    const int* matrix = sws_getCoefficients(colour.sws_matrix);
    // The 1 marks the source as full range and the 0 the result as video range, matching
    // AVCOL_RANGE_MPEG in open. The last three values leave brightness, contrast and saturation
    // unchanged; 1 << 16 is 1.0 in fixed point.
    sws_setColorspaceDetails(made, matrix, 1, matrix, 0, 0, 1 << 16, 1 << 16);
    return made;
}

std::string upper_ascii(std::string text) {
    // Goes through unsigned char because toupper is undefined for negative values, which a plain
    // char may hold.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

void VideoEncoder::open(int width, int height) {
    // Comes before anything touches the disk, so a refused size leaves neither folder nor file.
    check_frame_size(_settings.encoder, width, height);
    av_log_set_level(AV_LOG_QUIET);  // failures reach the user as one line of our own, not as FFmpeg's log
    create_output_folder(_output_path);  // only now: a build that writes no video leaves no folder behind
    auto s = std::make_unique<Session>();
    s->temporary = temporary_video_name(_output_path);
    s->pending.emplace(s->temporary);
    _session = std::move(s);  // from here on the destructor cleans up whatever was created
    Session& session = *_session;
    const VideoFormat& format = _settings.format;
    const std::string container = upper_ascii(format.container);
    const AVCodec* codec = avcodec_find_encoder_by_name(_settings.encoder.c_str());
    if (!codec) throw Error("FFmpeg has no video encoder named '" + _settings.encoder + "'");
    check(avformat_alloc_output_context2(&session.format, nullptr, format.container.c_str(),
                                         session.temporary.c_str()),
          "FFmpeg cannot write " + container);
    session.stream = avformat_new_stream(session.format, nullptr);
    session.codec = avcodec_alloc_context3(codec);
    if (!session.stream || !session.codec) throw Error("FFmpeg ran out of memory");
    const AVPixelFormat pixel_format = av_get_pix_fmt(format.pixel_format.c_str());
    const Colour colour = colour_for(format, width, height);
    AVCodecContext& c = *session.codec;
    c.width = width;
    c.height = height;
    c.pix_fmt = pixel_format;
    // One tick is one frame, which lets encode number the pictures 0, 1, 2 and so on.
    c.time_base = AVRational{1, _settings.fps};
    c.framerate = AVRational{_settings.fps, 1};
    c.colorspace = colour.matrix;
    c.color_primaries = colour.primaries;
    c.color_trc = colour.transfer;
    c.color_range = AVCOL_RANGE_MPEG;
    c.thread_count = 0;  // libavcodec defaults to one thread; let the encoder use every core
    // MP4 and MOV keep the codec's headers once in the file's own header, not in the stream. The
    // encoder must know this before it is opened.
    if (session.format->oformat->flags & AVFMT_GLOBALHEADER) c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = encoder_options(_settings);
    const int opened = avcodec_open2(&c, codec, &options);
    av_dict_free(&options);
    // Checked only after the options are freed, as check may throw and the dictionary has no owner
    // to release it.
    check(opened, "FFmpeg cannot open the encoder " + _settings.encoder);
    // Must follow avcodec_open2, which produces the codec headers copied here.
    check(avcodec_parameters_from_context(session.stream->codecpar, &c), "FFmpeg cannot set up the video stream");
    // Apple's players want HEVC in MP4 tagged hvc1, while FFmpeg's own choice would be hev1.
    if (_settings.encoder == "libx265") session.stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
    // Only a request: avformat_write_header may replace it, hence the rescaling in drain.
    session.stream->time_base = c.time_base;
    check(avio_open(&session.format->pb, session.temporary.c_str(), AVIO_FLAG_WRITE),
          "Cannot write the video " + session.temporary.string());
    check(avformat_write_header(session.format, nullptr), "FFmpeg cannot start the " + container + " file");
    session.header_written = true;

    session.to_yuv = yuv_converter(width, height, AV_PIX_FMT_RGB24, pixel_format, colour);
    // Made for editing formats only; write for 16-bit frames takes a null converter as the sign of
    // an 8-bit video.
    if (format.editing()) session.deep_to_yuv = yuv_converter(width, height, AV_PIX_FMT_RGB48, pixel_format, colour);
    session.picture = av_frame_alloc();
    session.packet = av_packet_alloc();
    if (!session.picture || !session.packet) throw Error("FFmpeg ran out of memory");
    session.picture->format = pixel_format;
    session.picture->width = width;
    session.picture->height = height;
    // ProRes writes the colour of each frame's header from the frame, not from the encoder.
    session.picture->colorspace = colour.matrix;
    session.picture->color_primaries = colour.primaries;
    session.picture->color_trc = colour.transfer;
    session.picture->color_range = AVCOL_RANGE_MPEG;
    // Allocates the planes from the format, width and height set above, so those must come first.
    check(av_frame_get_buffer(session.picture, 0), "FFmpeg ran out of memory");
}

void VideoEncoder::write(const Image& frame) {
    const std::uint8_t* src[4] = {frame.pixels.data(), nullptr, nullptr, nullptr};
    // Rows are packed at three bytes per pixel without padding. The frame must have the size given
    // to open, since the converter was made for that width.
    const int stride[4] = {frame.width * 3, 0, 0, 0};
    encode(_session->to_yuv, AV_PIX_FMT_RGB24, src, stride, frame.height);
}

void VideoEncoder::write(const DeepImage& frame) {
    if (!_session->deep_to_yuv) throw Error("An 8-bit video takes no 16-bit frames");
    const std::uint8_t* src[4] = {reinterpret_cast<const std::uint8_t*>(frame.pixels.data()), nullptr, nullptr,
                                  nullptr};
    // Three samples of two bytes each make six bytes per pixel.
    const int stride[4] = {frame.width * 6, 0, 0, 0};
    encode(_session->deep_to_yuv, AV_PIX_FMT_RGB48, src, stride, frame.height);
}

void VideoEncoder::encode(SwsContext* converter, int source_format, const std::uint8_t* const src[4],
                          const int strides[4], int height) {
    Session& s = *_session;
    // The encoder may still hold a reference to the previous picture's planes while it looks
    // ahead. This gives the picture planes of its own in that case; otherwise the new frame would
    // overwrite one still waiting to be encoded.
    check(av_frame_make_writable(s.picture), "FFmpeg ran out of memory");
    scale_from_unpadded(converter, source_format, src, strides, height, s.picture->data, s.picture->linesize);
    s.picture->pts = s.next_pts++;
    check(avcodec_send_frame(s.codec, s.picture), "FFmpeg failed while encoding");
    s.drain();
}

void VideoEncoder::finish() {
    if (!_session) return;
    Session& s = *_session;
    // A null frame marks the end of the input, so the drain that follows gets the frames still
    // held back for look-ahead.
    check(avcodec_send_frame(s.codec, nullptr), "FFmpeg failed while encoding");
    s.drain();
    check(av_write_trailer(s.format), "FFmpeg failed while finishing the video");
    // Closing before the rename brings out write errors that buffering had delayed, so a video cut
    // short by a full disk does not replace the old one.
    check(avio_closep(&s.format->pb), "Cannot write the video " + s.temporary.string());
    std::error_code ec;
    fs::rename(s.temporary, _output_path, ec);
    if (ec) throw Error("Cannot move the video onto " + _output_path.string() + ": " + ec.message());
    // Last on purpose: when a step above throws, the session is still there and the destructor
    // removes the temporary file.
    _session.reset();
}

BlendSettings blend_settings(const EffectSettings& effects) {
    const bool blend = effects.blend;
    // With blending off the count is 0 and an unknown mode passes; with it on, a count of zero or
    // less becomes 1.
    BlendSettings settings{blend, lower_ascii(effects.blend_mode), blend ? std::max(1, effects.blend_frames) : 0};
    if (blend && !is_choice(option::BLEND_MODES, settings.mode))
        throw Error("Unknown blend mode '" + settings.mode + "' (use 'crossfade' or 'motionblur').");
    return settings;
}

void check_frame_rate(int fps, const BlendSettings& blend) {
    if (fps < 1) throw Error("The frame rate must be at least 1 frame per second (got " + std::to_string(fps) + ").");
    // Motion blur averages frames without adding any, so only a crossfade raises the rate.
    const long long in_betweens = blend.crossfading() ? blend.count : 0;
    const std::string limit = " too high for a video (at most " + std::to_string(MAX_VIDEO_FPS) + " fps).";
    // 30 fps with 9 in-betweens makes 300 fps and passes; 100 fps with 1000 makes 100100 and is
    // refused. The 64-bit product cannot overflow before it is compared.
    if (static_cast<long long>(fps) * (in_betweens + 1) > MAX_VIDEO_FPS)
        throw Error(in_betweens > 0 ? "A crossfade of " + std::to_string(in_betweens) + " in-between frames at " +
                                          std::to_string(fps) + " fps gives a frame rate" + limit
                                    : "A frame rate of " + std::to_string(fps) + " fps is" + limit);
    if (in_betweens > MAX_CROSSFADE_FRAMES)
        throw Error("A crossfade takes at most " + std::to_string(MAX_CROSSFADE_FRAMES) +
                    " in-between frames per photo pair (got " + std::to_string(in_betweens) + ").");
}

// Multiplies in int, so it relies on check_frame_rate having accepted the same values. At 25 fps
// with 3 in-betweens it gives 100.
int output_fps_for(int fps, const BlendSettings& blend) { return blend.crossfading() ? fps * (blend.count + 1) : fps; }

FrameEmitter::FrameEmitter(VideoEncoder& encoder, const BlendSettings& blend, CancelCheck cancelled,
                           BlendProgress blending)
    : _encoder(encoder), _blend(blend), _cancelled(std::move(cancelled)), _blending(std::move(blending)) {
    // The accumulator exists exactly when blending is on in the other mode, and emit uses its
    // presence as the test for motion blur.
    if (_blend.blend && !_blend.crossfading()) _motion_blur.emplace(_blend.count);
}

void FrameEmitter::set_shape(int width, int height) { _shape.emplace(width, height); }

void FrameEmitter::open_for(int width, int height) {
    // The first frame settles the size; later frames are fitted to it.
    if (_encoder.is_open()) return;
    const int shaped_height = _shape ? scaled_height(_shape->first, _shape->second, width) : height;
    // Subsampled chroma needs even sides, and the minimum of 2 keeps a one-pixel side from ending
    // up as zero.
    _width = static_cast<int>(std::max(2LL, even(width)));
    _height = static_cast<int>(std::max(2LL, even(shaped_height)));
    _encoder.open(_width, _height);
}

Frame FrameEmitter::normalised(const Frame& frame) {
    open_for(frame->width, frame->height);
    // A frame that already fits is passed on as the same shared frame, without a copy.
    if (frame->width == _width && frame->height == _height) return frame;
    return freeze(fill_frame(*frame, _width, _height));
}

void FrameEmitter::write(const Frame& frame) {
    _encoder.write(*frame);
    ++_frames_written;
}

// Touches neither the previous frame nor the motion blur, so 16-bit frames take no part in
// blending or sequences.
void FrameEmitter::emit(const DeepFrame& frame) {
    open_for(frame->width, frame->height);
    if (frame->width == _width && frame->height == _height) _encoder.write(*frame);
    else _encoder.write(fill_deep_frame(*frame, _width, _height));
    ++_frames_written;
}

void FrameEmitter::emit(const Frame& source, std::size_t sequence) {
    const Frame frame = normalised(source);
    if (sequence != _sequence) {
        _sequence = sequence;
        // With no previous frame there is nothing to fade from, and a new accumulator holds no
        // frames from before the cut.
        _previous.reset();
        if (_motion_blur) _motion_blur.emplace(_blend.count);
    }
    if (_motion_blur) return write(_motion_blur->average(frame));
    // The first frame of a sequence is written alone. Three photos with 4 in-betweens therefore
    // give 3 + 2 * 4 = 11 frames.
    if (_blend.crossfading() && _previous) {
        int done = 0;
        // Kept outside the lambda, whose return value goes to crossfade_each, so that emit itself
        // knows to leave out the closing frame.
        bool stopped = false;
        crossfade_each(_previous, frame, _blend.count, [&](const Frame& between) {
            stopped = _cancelled && _cancelled();
            if (stopped) return false;
            write(between);
            ++_blend_frames_added;
            // A crossfade of 120 reports at 50 and 100; one shorter than 50 reports nothing.
            if (++done % BLEND_REPORT_EVERY == 0 && _blending)
                _blending("blending " + std::to_string(done) + "/" + std::to_string(_blend.count));
            return true;
        });
        if (stopped) return;
    }
    // Keeps the frame after fitting, so both ends of the next crossfade have the video's size.
    if (_blend.crossfading()) _previous = frame;
    write(frame);
}

}  // namespace timelapse
