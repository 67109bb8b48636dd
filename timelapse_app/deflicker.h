// SPDX-License-Identifier: GPL-3.0-or-later
// Deflicker, and the brightness of one photo (mean_luma, shared with the darkness unit).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "frame.h"
#include "options.h"
#include "types.h"

namespace timelapse {

// Mean 8-bit luma (0..255) of the photo reduced to fit 160 x 160: a DCT-scaled greyscale decode, an antialiased
// bicubic fit, the mean in single precision. Absent when the file cannot be read or decoded; never throws.
// No shared state: safe to call from many threads at once.
std::optional<double> mean_luma(const std::filesystem::path& path);

// The centred moving average of `values` over an odd window of at least 3 (max(1, window / 2) on each side), the
// ends extended by copies of the first and last value, applied `passes` times (below 1 counts as 1).
std::vector<double> smooth_curve(const std::vector<double>& values, int window, int passes);

// One gain per entry of `means`: the centred moving average (over usable means only, edges extended) divided by
// the frame's own mean, clamped to [min_gain, max_gain]. Absent means and means <= 0.001 get 1.0; fewer than three
// usable means give all 1.0. The effective window is odd and at least 3 (max(1, window / 2) on each side).
// `passes` smooths the averaged curve again with the same window (2 passes: a triangular kernel); below 1 counts as 1.
std::vector<double> derive_deflicker_gains(const std::vector<std::optional<double>>& means,
                                           int window = EffectSettings{}.deflicker_window,
                                           int passes = EffectSettings{}.deflicker_passes, double min_gain = 0.6,
                                           double max_gain = 1.6);

// mean_luma of every present source on a pool of worker_count(workers) threads (results collected in completion order
// on the calling thread, progress (done, sources.size(), "analyzing brightness")), absent where missing or unread. A
// cancel drops the tasks not started: their means stay absent.
std::vector<std::optional<double>> measure_means(const Sources& sources, std::optional<int> workers = {},
                                                 const ProgressCallback& progress = {},
                                                 const CancelCheck& cancel_check = {});

// derive_deflicker_gains of each sequence on its own: sequences begin at `sequence_starts` (ascending positions;
// empty or {0}: one sequence), so no brightness is averaged across a cut and the window shrinks there as it does at
// the ends.
std::vector<double> derive_sequence_deflicker_gains(const std::vector<std::optional<double>>& means,
                                                    const std::vector<std::size_t>& sequence_starts,
                                                    int window = EffectSettings{}.deflicker_window,
                                                    int passes = EffectSettings{}.deflicker_passes,
                                                    double min_gain = 0.6, double max_gain = 1.6);

// Measures every present source with mean_luma on a pool of worker_count(workers) threads (results collected in
// completion order on the calling thread, progress (done, sources.size(), "analyzing brightness")), then derives
// the gains of each sequence (derive_sequence_deflicker_gains). A cancel drops the tasks not started and derives
// from what was measured so far.
std::vector<double> compute_deflicker_gains(const Sources& sources, int window = EffectSettings{}.deflicker_window,
                                            int passes = EffectSettings{}.deflicker_passes, double min_gain = 0.6,
                                            double max_gain = 1.6, std::optional<int> workers = {},
                                            const ProgressCallback& progress = {}, const CancelCheck& cancel_check = {},
                                            const std::vector<std::size_t>& sequence_starts = {});

// Every sample times the gain (rounded to float), in single precision, clipped to 0..255 and truncated.
// Returns `frame` itself when |gain - 1| < 0.005 (and for a NaN gain).
Frame apply_gain(const Frame& frame, double gain);

}  // namespace timelapse
