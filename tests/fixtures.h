// SPDX-License-Identifier: GPL-3.0-or-later
// Small generated photos for the tests: JPEG files with optional EXIF orientation, temporary folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "timelapse_app/frame.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/types.h"

namespace fixtures {

namespace fs = std::filesystem;

// A fresh empty folder below the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return _path; }
    fs::path operator/(const std::string& name) const { return _path / name; }

private:
    fs::path _path;
};

// Every sample set to one grey or colour value.
timelapse::Image solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);
inline timelapse::Image solid(int width, int height, std::uint8_t v) { return solid(width, height, v, v, v); }

// A grid of solid grey 8 x 8 blocks, ten to a row. At JPEG quality 100 each block decodes to its own value, so
// the mean brightness of the file is exactly the mean of `values` (small enough to be measured as it is).
timelapse::Image blocks(const std::vector<std::uint8_t>& values);

// Smooth, photo-like texture (sums of waves plus mild noise), reproducible from `seed`.
timelapse::Image textured(int width, int height, unsigned seed = 1);

// The EXIF tags a camera writes; empty texts and zeros are left out.
struct CameraExif {
    std::string taken;          // DateTimeOriginal, "YYYY:MM:DD HH:MM:SS"
    std::string subsec;         // SubSecTimeOriginal
    std::string offset;         // OffsetTimeOriginal, "+02:00"
    int orientation = 0;
    double exposure_time = 0;   // seconds
    double f_number = 0;
    int iso = 0;
    std::string make, model, serial;  // the camera body (Make, Model, BodySerialNumber)
    std::optional<int> program;  // ExposureProgram
    std::optional<int> mode;     // ExposureMode
    // A thumbnail and maker notes of a camera's size (the block about 30 KB), so that reading it costs what it does
    // on a card.
    bool camera_sized = false;
};

// A shutter time below a second as 1/n, anything else (longer times, apertures) in tenths, as cameras write them:
// numerator and denominator.
std::pair<std::uint32_t, std::uint32_t> camera_rational(double value);

// `exif` taken at `seconds` since the epoch (its DateTimeOriginal read as UTC, SubSecTimeOriginal in hundredths).
CameraExif taken_at(double seconds, CameraExif exif = {});

// A fixed camera's view of `scene` (each number its own): grey rectangles over a gradient, with edges for the
// motion measurement to lock on, width x height and `margin` pixels more on each side to shake into.
const timelapse::Image& scene_view(int scene, int width, int height, int margin);

// The view as one photo framed it: moved by (dx, dy) within the margin, its light scaled by `light`, sensor noise
// (2 levels) drawn from `rng`.
timelapse::Image scene_photo(const timelapse::Image& view, int margin, int dx, int dy, double light, std::mt19937& rng);

// A run of photos by one fixed camera on a generated card.
struct CameraRun {
    int photos = 1;
    int scene = 1;
    double start = 1.7e9;  // capture time of the first photo, seconds since the epoch
    double interval = 5;
    int shake = 1;         // the camera moves up to this many pixels each way (at most 8)
    double light = 1.0;
    double flicker = 0;    // every other photo's light is off by this share
    int width = 160, height = 120;  // as stored
    int orientation = 0;   // every photo's EXIF tag; 0: none written
    int mistagged = -1;    // this photo is tagged 6 (turned a quarter) while nothing turned
    bool exif_time = true; // without, the file's modification time is set to the capture time
};

// Writes the shoots' photos as `folder`/IMG_0001.JPG, ... in order, numbered from `first_number`; their paths.
std::vector<fs::path> write_shoots(const fs::path& folder, const std::vector<CameraRun>& shoots, int first_number = 1);

// The APP1 segment of an EXIF block holding `exif`, marker and length included.
timelapse::Bytes exif_segment(const CameraExif& exif);

// A JPEG of `image`; with `orientation` 1..8 an EXIF block carrying that Orientation tag is inserted.
timelapse::Bytes jpeg_bytes(const timelapse::Image& image, int quality = 92, int orientation = 0);
// A JPEG of `image` with an EXIF block (APP1, right after the start marker) holding `exif`.
timelapse::Bytes jpeg_bytes(const timelapse::Image& image, int quality, const CameraExif& exif);

// Writes jpeg_bytes(...) to `path` (parents created) and returns the path.
fs::path write_jpeg(const fs::path& path, const timelapse::Image& image, int quality = 92, int orientation = 0);
fs::path write_jpeg(const fs::path& path, const timelapse::Image& image, const CameraExif& exif, int quality = 92);

void write_bytes(const fs::path& path, const timelapse::Bytes& bytes);

// The message of the error that `call` raises, or "(no error)".
template <class Call>
std::string error_message(Call&& call) {
    try {
        call();
    } catch (const timelapse::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// Mean of all samples of a frame.
double mean_sample(const timelapse::Image& image);

// ---- A generated camera card: shoots of photos with EXIF capture times ------------------------------------------

inline constexpr double HOUR = 3600;

// One shoot: photos at an interval showing one view; a camera pause after photo `pause_after` (0: none).
struct Shoot {
    int photos = 1;
    double interval = 0;
    int scene = 0;          // shoots of one number show the same view; strays get a view of their own
    double gap_before = 0;  // seconds from the previous shoot's last photo; negative: the clock ran back
    int pause_after = 0;
    double pause = 0;
    int orientation = 1;
    int mistagged = -1;  // a photo of the shoot tagged as turned a quarter while nothing moved
    std::string camera;  // the body's Model (Make "Canon", a serial number) when not empty
    // Written by an editor without EXIF a week later: its photos take no time on the camera's clock.
    bool exported = false;
};

// A hand-held single shot of a view of its own.
Shoot stray(double gap_before, int orientation = 1);

// A photo of a generated card, in the order the camera took it.
struct Shot {
    double time;  // seconds since the epoch, the camera's clock reading taken as UTC
    int scene;
    int index;  // within its shoot
    int orientation;
    std::string camera;
    bool exported;
};

inline constexpr double WEEK = 7 * 24 * HOUR;

std::vector<Shot> shots_of(const std::vector<Shoot>& shoots);

// How the card's files are laid out: Canon-like folders of up to 9999 numbers, or everything copied into one.
struct CardLayout {
    int first_number = 1;
    bool flat = false;
    bool exif = true;  // without: the capture times are the files' modification times
};

// Writes the card under `dcim` (120 x 80 photos) and returns its shots in the order the camera took them.
std::vector<Shot> write_card(const fs::path& dcim, const std::vector<Shoot>& shoots, const CardLayout& layout = {});

// A weekend's card: sunrise at 5 s, noon at 10 s with a 10-minute battery change, a 240-frame evening ramp whose
// numbers wrap from 9999 to 0001 into the next folder (two frames mis-tagged as portrait), a Sunday scene, and nine
// hand-held shots between them, three of them portrait.
std::vector<Shoot> weekend();
// A card shot with the exposure changed by hand: photo t (IMG_1000.JPG on, in `folder`) is an 80 x 80 grey
// picture of mean brightness means[t] to a hundredth, its EXIF exposure gathering stops[t] stops of light (the
// shutter 1/250 s x 2^stops at f/8, ISO 100; ExposureProgram `program` where given). Returns the photos in order.
std::vector<fs::path> write_stepped_card(const fs::path& folder, const std::vector<double>& means,
                                         const std::vector<double>& stops, std::optional<int> program = {});

// A parameterised case's name as a test name: every character other than a letter or digit becomes '_'.
std::string test_name(const std::string& text);

// For INSTANTIATE_TEST_SUITE_P: names each case by its `name` field.
inline constexpr auto by_case_name = [](const auto& info) { return test_name(info.param.name); };

// A failed case prints as its `name`, not as the bytes of its struct. GoogleTest finds it beside the struct:
// `using fixtures::PrintTo;` in the case struct's namespace.
template <class Case>
    requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

}  // namespace fixtures

struct AVFrame;

namespace fixtures {

// What a test needs to know of a written video.
struct VideoInfo {
    long long frames = 0;
    int width = 0;
    int height = 0;
    double fps = 0;
    std::string codec;      // FFmpeg's codec name: "h264", "hevc"
    std::string tag;        // the MP4 sample entry: "avc1", "hvc1"
    std::string colorspace; // "bt709", "smpte170m"
    std::string primaries;  // "bt709"
    std::string transfer;   // "bt709"
    std::string range;      // "tv" (limited), "pc"
    std::string pixel_format;  // the decoded samples: "yuv420p", "yuv422p10le"
    std::string profile;    // "High", "Main 10", "HQ", "4444"
};

// Reads the video's first stream; throws when the file is not a playable video.
VideoInfo probe_video(const fs::path& path);

// Decodes the video's first stream frame by frame, in order, while `take` returns true.
void for_each_video_frame(const fs::path& path, const std::function<bool(const AVFrame&)>& take);

// Decodes the video's frame `index` to RGB.
timelapse::Image video_frame(const fs::path& path, long long index);

// The video's frame `index` in RGB by the matrix and range its stream is tagged with, at 16 bits a sample.
std::vector<std::uint16_t> video_frame_rgb48(const fs::path& path, long long index);

// A dusk sky: grey levels `from` to `to` across the width, with sensor noise that a reduction averages into steps
// finer than one 8-bit level.
timelapse::Image noisy_gradient(int width, int height, double from, double to, unsigned seed);

// The luma codes of the middle row of the video's frame `index`, at the stream's own depth, and that depth.
struct LumaRow {
    std::vector<int> codes;
    int depth = 8;
};
LumaRow middle_luma_row(const fs::path& video, long long index);

// The distinct luma codes of the video's frame `index`, at the stream's own depth.
std::size_t distinct_luma_codes(const fs::path& video, long long index);

// mean_sample of every frame of the video, decoded to RGB, in order.
std::vector<double> video_frame_means(const fs::path& path);

}  // namespace fixtures
