// SPDX-License-Identifier: GPL-3.0-or-later
// Frame blending: crossfade in-betweens and the motion-blur trail.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <string_view>
#include <vector>

#include "frame.h"
#include "types.h"

namespace timelapse {

// `steps` in-betweens of two frames of the same shape, at t = k / (steps + 1) for k = 1 .. steps:
// (1 - t) * a + t * b + 0.5 in single precision (weights rounded to float), truncated. Empty for steps <= 0.
// Throws Error when the frames differ in size.
std::vector<Frame> crossfade_frames(const Frame& prev, const Frame& cur, int steps);

// The same in-betweens handed to `take` one after another, without holding them all at once; `take` returns false
// to stop before the next one.
void crossfade_each(const Frame& prev, const Frame& cur, int steps, const std::function<bool(Frame)>& take);

// Weighted average of the last `window` frames, newest weighted strongest (weights 1 .. n over their sum).
// Not safe for concurrent use.
class MotionBlurAccumulator {
public:
    explicit MotionBlurAccumulator(int window);

    // Adds `frame` and returns the blend to write in its place; while one frame is held, `frame` itself.
    // Throws Error when the frame's shape differs from the frames already held.
    Frame average(const Frame& frame);

    int window() const { return _window; }

private:
    int _window;
    std::deque<Frame> _frames;  // oldest first; shared, never modified
};

}  // namespace timelapse
