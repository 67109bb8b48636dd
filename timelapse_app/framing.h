// SPDX-License-Identifier: GPL-3.0-or-later
// How a selection of photos becomes the frames of one video: the sequences its effects keep apart, the orientation
// a mis-tagged photo stands by, and the photos whose shape the video cannot take without stretching them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "jpeg.h"
#include "sequences.h"
#include "types.h"

namespace timelapse {

// Photos of an aspect within this share of the video's are cropped to fill it; others are left out.
inline constexpr double CLOSE_ASPECT = 0.10;

struct Framing {
    std::vector<std::filesystem::path> photos;  // the photos kept, in the given order
    // Photos left out for their shape, with the reason, in the given order.
    std::vector<std::pair<std::filesystem::path, std::string>> refused;
    // Per kept photo: the orientation it stands by instead of its own tag (a mis-tag inside its sequence), and that
    // tag (1 where not read).
    std::vector<std::optional<int>> orientations;
    std::vector<int> tags;
    // Per kept photo: the exposure its head records (read here once, for the deflicker's exposure steps).
    std::vector<Exposure> exposures;
    // Per kept photo: the white balance a RAW photo develops with instead of its own as-shot one (its sequence's).
    std::vector<std::optional<WhiteBalance>> white_balances;
    // Positions among the kept photos where a new sequence (or a single shot) begins; {0} for one, and when the
    // sequences were not asked for.
    std::vector<std::size_t> sequence_starts;
    // The video's upright shape, when a kept photo has another (cropped to fill); absent when every known shape is
    // the video's, which then takes the first frame's as it always did.
    std::optional<JpegSize> shape;
};

struct FramingOptions {
    // Find the sequences (for effects that must not reach across a cut); without, the sequences are read only when
    // the photos' orientation tags disagree.
    bool sequences = false;
    // Give the RAW photos of each sequence one white balance, the median of their as-shot ones (reads the
    // sequences when there are RAW photos).
    bool sequence_white_balance = false;
    std::optional<int> workers;
    CancelCheck cancel_check;
};

// Reads the photos' heads (read_photo_infos) and decides. The video's shape is the upright shape (aspect) most photos
// share, the earlier among equals; a photo whose upright aspect is more than CLOSE_ASPECT away from it is refused,
// one closer is kept and cropped to fill. When no two photos share a shape there is no stray to tell: nothing is
// refused. Photos whose head tells no size (unreadable ones) are kept as they are. Absent when cancelled.
std::optional<Framing> frame_photos(const std::vector<std::filesystem::path>& photos, const FramingOptions& options = {});

// Each photo's orientation to stand by: its own tag, unless that gives a shape its sequence does not have while the
// tag most of the sequence carries gives the sequence's shape (a lone flip of the camera's orientation sensor).
// Where the shape cannot tell (a half turn), or outside a sequence, the photo's own tag.
std::vector<int> standing_orientations(const std::vector<PhotoInfo>& infos, const SequenceSplit& split);

// The positions frame_photos leaves out for their shape, with the reason, from heads read already (index-aligned)
// and the orientation each photo stands by.
std::vector<std::pair<std::size_t, std::string>> refused_shapes(const std::vector<PhotoInfo>& infos,
                                                               const std::vector<int>& orientations);

// Per photo: the median of the as-shot white balances (red and blue apart) of the photos of its run (by
// `run_starts`, as SequenceSplit's), absent where the run holds none.
std::vector<std::optional<WhiteBalance>> sequence_white_balances(const std::vector<PhotoInfo>& infos,
                                                                 const std::vector<std::size_t>& run_starts);

// The framing that changes nothing: every photo kept by its own tag, one sequence.
Framing plain_framing(std::vector<std::filesystem::path> photos);

// `image` (upright by orientation `from`) as it stands by orientation `to`: the same pixels moved, nothing resampled.
Image reoriented(Image image, int from, int to);

}  // namespace timelapse
