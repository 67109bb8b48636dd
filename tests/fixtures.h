// Small generated photos for the tests: JPEG files with optional EXIF orientation, temporary folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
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
    // A thumbnail and maker notes of a camera's size (the block about 30 KB), so that reading it costs what it does
    // on a card.
    bool camera_sized = false;
};

// DateTimeOriginal's text of `time` (seconds since the epoch, as the camera's clock reads it), its hundredths put in
// `subsec`.
std::string exif_clock(double time, std::string& subsec);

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
};

// Reads the video's first stream; throws when the file is not a playable video.
VideoInfo probe_video(const fs::path& path);

// Decodes the video's first stream frame by frame, in order, while `take` returns true.
void for_each_video_frame(const fs::path& path, const std::function<bool(const AVFrame&)>& take);

// Decodes the video's frame `index` to RGB.
timelapse::Image video_frame(const fs::path& path, long long index);

}  // namespace fixtures
