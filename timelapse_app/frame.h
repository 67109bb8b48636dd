// SPDX-License-Identifier: GPL-3.0-or-later
// Frame: an immutable-after-creation 8-bit RGB image shared between stages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace timelapse {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // height rows of width RGB triples, top to bottom

    Image(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 3) {}
    // Changes the size keeping the storage, so that a buffer can be reused from photo to photo.
    void reshape(int w, int h) {
        width = w;
        height = h;
        pixels.resize(static_cast<std::size_t>(w) * h * 3);
    }
    std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * width * 3; }
    const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * width * 3; }
    std::size_t samples() const { return pixels.size(); }
};

// Effects take and return Frames; one with nothing to do returns its input pointer itself.
using Frame = std::shared_ptr<const Image>;

inline Frame freeze(Image&& image) { return std::make_shared<const Image>(std::move(image)); }

// Single-channel 8-bit image (a luma plane), rows top to bottom.
struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// A JPEG's own full-range YCbCr planes, chroma at its stored subsampling (or luma only for greyscale).
struct YuvPlanes {
    enum class Layout { gray, s444, s422, s420, s440, s411 };
    Layout layout = Layout::s420;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> planes[3];
    int plane_width[3] = {0, 0, 0};
    int plane_height[3] = {0, 0, 0};
};

}  // namespace timelapse
