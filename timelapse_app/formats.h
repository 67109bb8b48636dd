// SPDX-License-Identifier: GPL-3.0-or-later
// The video formats a build writes, by codec value: encoder, container and sample depth. Free of FFmpeg's headers,
// so that the window can name suffixes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "options.h"

namespace timelapse {

// What a codec value writes. The 8-bit formats keep the matrix of their frame size (BT.601 below HD); the
// editing formats are always tagged BT.709 in limited range.
struct VideoFormat {
    std::string encoder;             // FFmpeg's name
    std::string container = "mp4";   // FFmpeg's muxer, also the file's suffix
    int bit_depth = 8;
    std::string pixel_format = "yuv420p";  // FFmpeg's name of the encoded samples
    std::string profile;             // the encoder's profile option; empty for its default
    std::string label;               // the format as messages name it
    bool editing() const { return bit_depth > 8; }
    bool operator==(const VideoFormat&) const = default;
};

// Codec values and bit depths to formats; the ProRes codecs are 10-bit at either depth. A name outside them
// reaches FFmpeg unchanged as an 8-bit MP4 encoder.
inline const std::map<std::pair<std::string, int>, VideoFormat> FORMATS = {
    {{"h264", 8}, {.encoder = "libx264", .label = "H.264"}},
    {{"h265", 8}, {.encoder = "libx265", .label = "H.265"}},
    {{"h265", 10}, {.encoder = "libx265", .bit_depth = 10, .pixel_format = "yuv420p10le", .profile = "main10",
                    .label = "10-bit H.265"}},
    {{"prores_hq", 10}, {.encoder = "prores_ks", .container = "mov", .bit_depth = 10, .pixel_format = "yuv422p10le",
                         .profile = "hq", .label = "ProRes 422 HQ"}},
    {{"prores_4444", 10}, {.encoder = "prores_ks", .container = "mov", .bit_depth = 10,
                           .pixel_format = "yuv444p10le", .profile = "4444", .label = "ProRes 4444"}},
};

// The format of the codec (lower-cased) at the bit depth; Error for a depth the codec does not offer.
VideoFormat video_format(const VideoSettings& video);

// The container of the codec at any depth.
std::string container_of(const std::string& codec);

// Refuses (Error, naming the right suffix) an output whose suffix is not the container of `video`'s format.
void check_output_suffix(const std::filesystem::path& output_path, const VideoSettings& video);

// `path` with the suffix of `codec`'s container in place of its own video suffix (.mp4 or .mov).
std::filesystem::path with_container_suffix(const std::filesystem::path& path, const std::string& codec);

// A draft is a quick check: a codec that writes no MP4 drafts in 8-bit H.264.
VideoSettings draft_video(VideoSettings video);

}  // namespace timelapse
