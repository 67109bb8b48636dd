// SPDX-License-Identifier: GPL-3.0-or-later
// The video encoder (FFmpeg's libraries, in process) and the frame emission shared by builds and drafts.
#pragma once

#include <filesystem>
#include <functional>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "blend.h"
#include "deep.h"
#include "formats.h"
#include "frame.h"
#include "options.h"
#include "types.h"

struct SwsContext;

namespace timelapse {

// FFmpeg's encoder of the video's format.
std::string ffmpeg_encoder_for(const VideoSettings& video);

// Quality 0-10 (10 best) to the encoder's constant-rate factor; never worse for a higher quality.
int crf_for_quality(const std::string& encoder, int quality);

// The file a process writes the video into beside `output`: "<name>.<pid>-<n>.tmp", the name cut short (whole
// characters) where the whole would pass the usual limit of 255 bytes.
std::filesystem::path temporary_video_path(const std::filesystem::path& output, long pid, unsigned long n);

// Creates the output file's folder with any missing parents; a one-line error when that is impossible.
void create_output_folder(const std::filesystem::path& output_path);

// libx264 refuses frames wider or higher than this (libx265 takes far larger ones).
inline constexpr int LARGEST_H264_SIDE = 16384;

// Refuses (Error, saying what to do) a frame size that `encoder` (FFmpeg's name) cannot take.
void check_frame_size(const std::string& encoder, int width, int height);

// The video settings as the encoder takes them: FFmpeg's encoder name, and the frame rate a crossfade may raise.
struct EncoderSettings {
    EncoderSettings(const VideoSettings& video = {}, std::optional<int> output_fps = std::nullopt)
        : fps(output_fps.value_or(video.fps)),
          format(video_format(video)),
          encoder(format.encoder),
          quality(video.quality) {}
    int fps;
    VideoFormat format;
    std::string encoder;
    int quality;
};

// Writes an MP4 (or MOV) into a temporary file beside the output and moves it onto the output path when finished,
// so that a failed build never destroys an existing video. Opened lazily at the first frame.
class VideoEncoder {
public:
    VideoEncoder(std::filesystem::path output_path, EncoderSettings settings);
    ~VideoEncoder();  // an unfinished encoder is closed and its temporary file removed
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    bool is_open() const;
    void open(int width, int height);
    void write(const Image& frame);
    void write(const DeepImage& frame);  // a 10-bit video's only
    // Flushes, closes and renames onto the output path; does nothing when the encoder was never opened.
    void finish();

private:
    struct Session;
    void encode(SwsContext* converter, int source_format, const std::uint8_t* const src[4], const int strides[4],
                int height);
    std::filesystem::path _output_path;
    EncoderSettings _settings;
    std::unique_ptr<Session> _session;
};

struct BlendSettings {
    bool blend = false;
    std::string mode;  // lower-cased
    int count = 0;     // blend_count: in-betweens or frames averaged
    bool crossfading() const { return blend && mode == "crossfade"; }
};

// Lower-cases the mode and refuses one outside option::BLEND_MODES when blending is on.
BlendSettings blend_settings(const EffectSettings& effects);

// The longest crossfade, in in-between frames per photo pair: a thousand already turn every second of photos into
// minutes of encoding, and far more would keep a build running for days.
inline constexpr int MAX_CROSSFADE_FRAMES = 1000;

// The highest frame rate of a video: players (QuickTime first) stop coping with MP4 time scales beyond it, long
// before the encoder's own 32-bit limit.
inline constexpr int MAX_VIDEO_FPS = 100000;

// Refuses, before any work, a frame rate below 1, a video frame rate (raised by the crossfade) above
// MAX_VIDEO_FPS and a crossfade longer than MAX_CROSSFADE_FRAMES.
void check_frame_rate(int fps, const BlendSettings& blend);

// The frame rate of the video: raised by the crossfade so that playback speed stays the same.
int output_fps_for(int fps, const BlendSettings& blend);

// Progress through the crossfade into one frame, as a message: "blending 50/1000".
using BlendProgress = std::function<void(const std::string&)>;

// Brings every frame to the video's even size (the first frame's, or its width at the shape given) without
// stretching it (fill_frame), blends, and hands frames to the encoder in order. A long crossfade polls `cancelled`
// before each in-between and reports to `blending` every so many of them.
class FrameEmitter {
public:
    FrameEmitter(VideoEncoder& encoder, const BlendSettings& blend, CancelCheck cancelled = {},
                 BlendProgress blending = {});
    // The video's upright shape: its height follows from the first frame's width, so that a first frame of
    // another shape (cropped to fill) does not set it.
    void set_shape(int width, int height);
    // Stops without writing the frame itself when `cancelled` answers true during its crossfade. A frame of another
    // `sequence` than the frame before starts afresh: no crossfade or motion-blur trail reaches across a cut.
    void emit(const Frame& frame, std::size_t sequence = 0);
    // A 16-bit frame of a 10-bit video, written as it is: no blend takes it.
    void emit(const DeepFrame& frame);
    long long frames_written() const { return _frames_written; }
    long long blend_frames_added() const { return _blend_frames_added; }

private:
    void open_for(int width, int height);
    Frame normalised(const Frame& frame);
    void write(const Frame& frame);

    VideoEncoder& _encoder;
    BlendSettings _blend;
    CancelCheck _cancelled;
    BlendProgress _blending;
    int _width = 0;
    int _height = 0;
    std::optional<std::pair<int, int>> _shape;
    std::size_t _sequence = 0;
    Frame _previous;
    std::optional<MotionBlurAccumulator> _motion_blur;
    long long _frames_written = 0;
    long long _blend_frames_added = 0;
};

}  // namespace timelapse
