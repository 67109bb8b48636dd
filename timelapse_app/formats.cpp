// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats.h"

#include "types.h"

namespace fs = std::filesystem;

namespace timelapse {

// Finds the container, encoder and label for a codec and bit depth in the FORMATS table, and keeps
// output names in step with them. Codec names match in any letter case; an unknown one is passed
// on as the encoder's name with default settings.
VideoFormat video_format(const VideoSettings& video) {
    const std::string codec = lower_ascii(video.codec);
    if (const auto found = FORMATS.find({codec, video.bit_depth}); found != FORMATS.end()) return found->second;
    // Comes before the 8-bit test, so a codec with a 10-bit MOV entry takes that entry instead of
    // an error about its depth.
    if (const auto ten_bit = FORMATS.find({codec, 10}); ten_bit != FORMATS.end() && ten_bit->second.container == "mov")
        return ten_bit->second;  // ProRes
    if (const auto eight_bit = FORMATS.find({codec, 8}); eight_bit != FORMATS.end())
        throw Error(eight_bit->second.label + " is made at 8 bits only; for " + std::to_string(video.bit_depth) +
                    "-bit video choose H.265 or ProRes.");
    return {.encoder = video.codec, .label = video.codec};
}

std::string container_of(const std::string& codec) {
    const std::string name = lower_ascii(codec);
    for (const auto& [key, format] : FORMATS)
        if (key.first == name) return format.container;
    return VideoFormat().container;
}

void check_output_suffix(const fs::path& output_path, const VideoSettings& video) {
    const VideoFormat format = video_format(video);
    const std::string wanted = "." + format.container;
    if (lower_ascii(output_path.extension().string()) == wanted) return;
    throw Error("The output " + output_path.string() + " does not end in " + wanted + ", but " + format.label +
                " is written as " + wanted + ": name it " + with_container_suffix(output_path, video.codec).string() + ".");
}

fs::path with_container_suffix(const fs::path& path, const std::string& codec) {
    const std::string suffix = lower_ascii(path.extension().string());
    fs::path renamed = path;
    // Only video suffixes are replaced: for an MP4 codec "trip.mov" becomes "trip.mp4", but
    // "trip.v2" becomes "trip.v2.mp4".
    if (suffix == ".mp4" || suffix == ".mov") renamed.replace_extension();
    return renamed += "." + container_of(codec);
}

VideoSettings draft_video(VideoSettings video) {
    if (container_of(video.codec) == "mp4") return video;
    // Codec and bit depth fall back to the defaults; only frame rate and quality carry over.
    return {.fps = video.fps, .quality = video.quality};
}

}  // namespace timelapse
