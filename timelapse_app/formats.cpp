// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats.h"

#include "types.h"

namespace fs = std::filesystem;

namespace timelapse {

VideoFormat video_format(const std::string& codec) {
    const auto found = CODECS.find(lower_ascii(codec));
    return found == CODECS.end() ? VideoFormat{.encoder = codec, .label = codec} : found->second;
}

void check_output_suffix(const fs::path& output_path, const std::string& codec) {
    const VideoFormat format = video_format(codec);
    const std::string wanted = "." + format.container;
    if (lower_ascii(output_path.extension().string()) == wanted) return;
    throw Error("The output " + output_path.string() + " does not end in " + wanted + ", but " + format.label +
                " is written as " + wanted + ": name it " + with_container_suffix(output_path, codec).string() + ".");
}

fs::path with_container_suffix(const fs::path& path, const std::string& codec) {
    const std::string suffix = lower_ascii(path.extension().string());
    fs::path renamed = path;
    if (suffix == ".mp4" || suffix == ".mov") renamed.replace_extension();
    return renamed += "." + video_format(codec).container;
}

VideoSettings draft_video(VideoSettings video) {
    if (video_format(video.codec).container != "mp4") video.codec = default_choice(option::CODECS);
    return video;
}

}  // namespace timelapse
