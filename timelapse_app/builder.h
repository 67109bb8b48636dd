// SPDX-License-Identifier: GPL-3.0-or-later
// The build pipeline: one call turns a folder of photos into one video file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache.h"
#include "darkness.h"
#include "frame.h"
#include "options.h"
#include "stabilize.h"
#include "stages.h"
#include "types.h"

namespace timelapse {

struct Card;

struct BuildResult {
    std::filesystem::path output_path;
    long long frames_written = 0;
    long long frames_skipped = 0;
    std::vector<std::string> skipped_photos;  // "<file name>: <reason>" of each photo left out for an error
    long long cache_reused = 0;
    long long cache_created = 0;
    long long cache_unwritten = 0;             // frames read from the photos: their cache files could not be written
    std::optional<std::string> cache_warning;  // why, when the cache could not be written
    long long cache_orphans = 0;               // cache files whose photo no longer exists
    long long cache_pruned = 0;                // such files removed (prune_cache)
    int workers = 1;
    long long dark_removed = 0;
    double stab_crop_percent = 0.0;
    long long stab_unmatched = 0;  // frames not stabilised: they match none of the frames that belong together
    long long blend_frames_added = 0;
    int output_fps = 0;
    bool cancelled = false;
};

struct BuildOptions {
    std::filesystem::path dcim_dir;
    std::filesystem::path output_path;
    // Initialised explicitly: GCC 12 takes a left-out record in a designated initialiser for uninitialised.
    VideoSettings video = VideoSettings();
    std::optional<int> width = option::WIDTH;  // absent or 0 keeps full size
    // Which photos of the card, by sequence, name and time; the frame range applies inside them.
    PhotoChoice choice = PhotoChoice();
    FrameRange frames = FrameRange();
    // The card read already (one video per sequence reads it once); absent: read when the choice needs it.
    std::shared_ptr<const Card> card;
    bool prefer_raw = false;  // a RAW file rather than the JPEG of the same name
    // Each RAW frame develops with its own as-shot white balance, not its sequence's median one.
    bool white_balance_per_frame = false;
    EffectSettings effects = EffectSettings();
    bool use_cache = true;
    std::optional<std::filesystem::path> cache_dir;
    bool prune_cache = false;  // remove the cache files whose photo no longer exists
    std::optional<int> workers;
    int cache_quality = CACHE_QUALITY;
    bool skip_dark = false;
    double dark_threshold = DEFAULT_DARK_THRESHOLD;
    ProgressCallback progress;
    CancelCheck cancel_check;
    // A cancel keeps the partial video only when this is false and no video exists at the output yet.
    bool discard_cancelled_video = false;
    // When reducing into the cache without deflicker, stabilisation or blending, each photo's frame goes to the
    // encoder as soon as it is reduced, while the next photos are reduced, without reading back the cache file
    // just written (the video differs from a rebuild's by the cache's rounding only). The
    // reduce stage's steps are then reported as the frames are handed over, and the encode stage's steps together
    // after the last one, so a cancel during the reduce stage keeps the frames handed over by the usual rules.
    bool encode_while_reducing = false;
};

BuildResult build_timelapse(const BuildOptions& options);

// A build reduces its photos into the cache first only at a set width with the cache on; otherwise every stage
// reads the photos themselves.
bool reduces_into_cache(const BuildOptions& options);

// Whether a build hands each frame to the encoder as it is reduced: asked for, reducing into the cache, and no
// deflicker, stabilisation or blend (each needs every frame, or the encode stage's own pace, first).
bool encodes_while_reducing(const BuildOptions& options);

// The stages of a build in order, with `reducing` when it reduces into the cache (reduces_into_cache, unless the
// cache folder cannot be made). A darkness filter runs before them, counted apart.
StagePlans build_stages(const BuildOptions& options, bool reducing);

// Refuses an output that would replace something other than a video, or that could not be written: a name ending
// with a separator, an existing folder, device or other file that is not a regular .mp4 or .mov file (a photo, say), and
// a folder (or, while it is missing, the nearest existing folder above it) this process cannot create files in.
// Throws Error with a one-line reason; touches nothing but a probe file it removes again.
void check_output_path(const std::filesystem::path& output_path);

// The caller's CancelCheck latched: once it has answered true, the work stays cancelled.
class CancelLatch {
public:
    explicit CancelLatch(CancelCheck check) : _check(std::move(check)) {}
    bool is_cancelled() {
        if (!_cancelled && _check && _check()) _cancelled = true;
        return _cancelled;
    }
    // The latched flag, without asking the caller again.
    bool was_cancelled() const { return _cancelled; }
    CancelCheck as_check() {
        return [this] { return is_cancelled(); };
    }

private:
    CancelCheck _check;
    bool _cancelled = false;
};

// The per-frame effects of the analysis stages, in the encoder's order: gain first, then stabilisation.
Frame apply_frame_effects(Frame frame, std::size_t position, const std::vector<double>& gains,
                          const std::optional<Stabilization>& stabilization);

// Whether a run's video goes onto its output: a complete one always; a cancelled one only when it holds frames, no
// file is there and the caller keeps shortened videos: a cancel never replaces a video. An empty video never does.
bool keeps_video(bool cancelled, long long frames_written, const std::filesystem::path& output, bool discard_cancelled);

// Progress of a sub-step relayed into a running count: (offset + its count, total or its own, prefix + its message).
ProgressCallback offset_progress(const ProgressCallback& progress, long long offset, std::optional<long long> total,
                                 const std::string& prefix = "");

}  // namespace timelapse
