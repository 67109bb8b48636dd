// SPDX-License-Identifier: GPL-3.0-or-later
#include "framing.h"

#include <algorithm>
#include <cmath>

#include "capture.h"
#include "sequences.h"
#include "types.h"

namespace fs = std::filesystem;

namespace timelapse {
namespace {

// Decides from the heads of a selection which photos one video can take, how each stands and where
// its sequences begin. frame_photos reads the heads, splits them into sequences when something
// needs the split, lets standing_orientations correct lone mis-tags and has judge_shapes refuse
// shapes too far from the common one. The order matters: shapes are judged by the corrected
// orientations, so a mis-tagged photo is turned before it could be refused. The per-photo vectors
// stay index-aligned with the input until the last loop of frame_photos packs the kept photos into
// a Framing.
bool same_aspect(JpegSize a, JpegSize b) {
    // Cross-multiplying in long long keeps the test exact: 6000 x 4000 and 3000 x 2000 give
    // 12,000,000 on both sides.
    return static_cast<long long>(a.width) * b.height == static_cast<long long>(b.width) * a.height;
}

bool close_aspect(JpegSize a, JpegSize b) {
    // The larger of the ratio and its inverse is tested, so the order of the arguments does not
    // matter. 4:3 against 5:4 gives 1.067 and passes, 16:9 against 3:2 gives 1.185 and fails; the
    // 1e-9 absorbs rounding at the limit.
    const double ratio = (static_cast<double>(a.width) * b.height) / (static_cast<double>(b.width) * a.height);
    return std::max(ratio, 1.0 / ratio) <= 1.0 + CLOSE_ASPECT + 1e-9;
}

// The shape most photos share (by aspect), the earlier among equals; absent when no two photos share one.
std::optional<JpegSize> common_shape(const std::vector<std::optional<JpegSize>>& shapes) {
    struct Count {
        JpegSize shape;
        std::size_t photos;
    };
    std::vector<Count> counts;
    for (const std::optional<JpegSize>& shape : shapes) {
        if (!shape) continue;
        const auto found = std::find_if(counts.begin(), counts.end(), [&](const Count& c) { return same_aspect(c.shape, *shape); });
        // The first photo of an aspect lends its size to the whole group: 6000 x 4000 followed by
        // 3000 x 2000 counts as two of 6000 x 4000.
        if (found == counts.end()) counts.push_back({*shape, 1});
        else ++found->photos;
    }
    // max_element returns the first of equal maxima, which is what gives the earlier shape the
    // tie.
    const auto most = std::max_element(counts.begin(), counts.end(),
                                       [](const Count& a, const Count& b) { return a.photos < b.photos; });
    if (most == counts.end() || most->photos < 2) return std::nullopt;
    return most->shape;
}

std::string size_text(JpegSize size) { return std::to_string(size.width) + " x " + std::to_string(size.height); }

// Each photo's upright size as it stands by `chosen`, when its head tells it.
std::vector<std::optional<JpegSize>> upright_shapes(const std::vector<PhotoInfo>& infos, const std::vector<int>& chosen) {
    std::vector<std::optional<JpegSize>> shapes(infos.size());
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const PhotoInfo& info = infos[i];
        if (!info.upright_width || !info.upright_height) continue;
        // Orientations 5 to 8 swap width and height, so the size turns only when exactly one of
        // the two tags is among them. A 4000 x 6000 photo tagged 6 becomes 6000 x 4000 by 1, but
        // stays as it is by 8.
        const bool turned = (chosen[i] >= 5) != (info.orientation >= 5);
        shapes[i] = turned ? JpegSize{*info.upright_height, *info.upright_width}
                           : JpegSize{*info.upright_width, *info.upright_height};
    }
    return shapes;
}

// 6 and 8 are quarter turns in opposite directions and undo each other; the mirrorings and the
// half turn are their own inverse.
int inverse_orientation(int orientation) { return orientation == 6 ? 8 : orientation == 8 ? 6 : orientation; }

// Each photo's upright shape as it stands by `chosen`, the video's shape, and why a photo is left out (absent: kept).
struct ShapeVerdict {
    std::vector<std::optional<JpegSize>> shapes;
    std::optional<JpegSize> video;
    std::vector<std::optional<std::string>> refusals;
};

ShapeVerdict judge_shapes(const std::vector<PhotoInfo>& infos, const std::vector<int>& chosen) {
    ShapeVerdict verdict{.shapes = upright_shapes(infos, chosen)};
    verdict.video = common_shape(verdict.shapes);
    verdict.refusals.resize(infos.size());
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const std::optional<JpegSize>& shape = verdict.shapes[i];
        // A photo of unknown shape, or a selection without a common shape, gets no refusal.
        if (verdict.video && shape && !close_aspect(*shape, *verdict.video))
            verdict.refusals[i] = "its shape " + size_text(*shape) + " is not the video's " + size_text(*verdict.video) +
                                  " (a photo is never stretched)";
    }
    return verdict;
}

}  // namespace

std::vector<int> standing_orientations(const std::vector<PhotoInfo>& infos, const SequenceSplit& split) {
    std::vector<int> tags;
    for (const PhotoInfo& info : infos) tags.push_back(info.orientation);
    const std::vector<int> most = sequence_orientations(tags, split);
    const std::vector<std::optional<JpegSize>> own = upright_shapes(infos, tags), by_most = upright_shapes(infos, most);
    std::vector<int> chosen = tags;
    for (const Sequence& sequence : split.sequences) {
        const auto first = own.begin() + static_cast<std::ptrdiff_t>(sequence.first);
        // The sequence's shape comes from the photos' own tags, so the correct ones must outnumber
        // the flipped ones for a flip to be seen.
        const std::optional<JpegSize> shape = common_shape({first, first + static_cast<std::ptrdiff_t>(sequence.size())});
        if (!shape) continue;
        // Both conditions are needed: the own tag misses the sequence's shape and the majority tag
        // meets it. Otherwise a photo that really has another shape would be turned for nothing.
        for (std::size_t i = sequence.first; i <= sequence.last; ++i)
            if (own[i] && !same_aspect(*own[i], *shape) && by_most[i] && same_aspect(*by_most[i], *shape)) chosen[i] = most[i];
    }
    return chosen;
}

std::vector<std::pair<std::size_t, std::string>> refused_shapes(const std::vector<PhotoInfo>& infos,
                                                               const std::vector<int>& orientations) {
    const ShapeVerdict verdict = judge_shapes(infos, orientations);
    std::vector<std::pair<std::size_t, std::string>> refused;
    for (std::size_t i = 0; i < infos.size(); ++i)
        if (verdict.refusals[i]) refused.emplace_back(i, *verdict.refusals[i]);
    return refused;
}

std::optional<Framing> frame_photos(const std::vector<fs::path>& photos, const FramingOptions& options) {
    const std::optional<std::vector<PhotoInfo>> infos = read_photo_infos(photos, options.workers, {}, options.cancel_check);
    if (!infos) return std::nullopt;
    std::vector<int> tags;
    for (const PhotoInfo& info : *infos) tags.push_back(info.orientation);
    // The sequences cost frame comparisons at long gaps: read only when asked for or when a mis-tag may be there.
    const bool tags_disagree = std::adjacent_find(tags.begin(), tags.end(), std::not_equal_to<>()) != tags.end();
    // Without a single recorded white balance there is nothing to even out, so the option alone
    // does not cause a split.
    const bool balances = options.sequence_white_balance &&
                          std::any_of(infos->begin(), infos->end(), [](const PhotoInfo& i) { return i.white_balance; });
    std::optional<SequenceSplit> split;
    if (options.sequences || tags_disagree || balances) split = split_photos(photos, *infos);
    // Asked again because split_photos is given no cancel check and may have taken long.
    if (options.cancel_check && options.cancel_check()) return std::nullopt;
    // Without a split the tags all agree, so there is no mis-tag to correct.
    const std::vector<int> chosen = split ? standing_orientations(*infos, *split) : tags;
    const ShapeVerdict verdict = judge_shapes(*infos, chosen);
    const std::optional<JpegSize>& video = verdict.video;
    // A split made only for the tags or the white balances must not cut the effects, so its runs
    // are passed on only when sequences were asked for.
    const std::vector<std::size_t> starts = split && options.sequences ? split->run_starts : std::vector<std::size_t>{};
    const std::vector<std::optional<WhiteBalance>> white_balances =
        balances ? sequence_white_balances(*infos, split->run_starts) : std::vector<std::optional<WhiteBalance>>(photos.size());

    Framing framing;
    bool mixed = false;
    std::optional<std::size_t> last_run;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        if (verdict.refusals[i]) {
            framing.refused.emplace_back(photos[i], *verdict.refusals[i]);
            continue;
        }
        mixed = mixed || (video && verdict.shapes[i] && !same_aspect(*verdict.shapes[i], *video));
        const std::size_t run = run_of(starts, i);
        // Starts count kept photos. With runs at 0 and 3 and photos 2 and 3 refused, the second
        // run starts at photo 4, which is position 2; a run refused entirely leaves no start.
        if (!last_run || run != *last_run) framing.sequence_starts.push_back(framing.photos.size());
        last_run = run;
        framing.photos.push_back(photos[i]);
        framing.orientations.push_back(chosen[i] != tags[i] ? std::optional(chosen[i]) : std::nullopt);
        framing.tags.push_back(tags[i]);
        framing.exposures.push_back((*infos)[i].exposure);
        framing.white_balances.push_back(white_balances[i]);
    }
    // Reached without a start only for an empty selection, since the shape others are refused
    // against belongs to at least two kept photos.
    if (framing.sequence_starts.empty()) framing.sequence_starts.push_back(0);
    if (mixed) framing.shape = video;
    return framing;
}

std::vector<std::optional<WhiteBalance>> sequence_white_balances(const std::vector<PhotoInfo>& infos,
                                                                 const std::vector<std::size_t>& run_starts) {
    std::vector<std::optional<WhiteBalance>> out(infos.size());
    // Empty run_starts still give one pass, which takes all photos as a single run.
    for (std::size_t run = 0; run < std::max<std::size_t>(run_starts.size(), 1); ++run) {
        const std::size_t first = run_starts.empty() ? 0 : run_starts[run];
        const std::size_t end = run + 1 < run_starts.size() ? run_starts[run + 1] : infos.size();
        std::vector<double> reds, blues;
        for (std::size_t i = first; i < end; ++i)
            if (const std::optional<WhiteBalance>& shot = infos[i].white_balance)
                reds.push_back(shot->red), blues.push_back(shot->blue);
        if (reds.empty()) continue;
        // Red and blue are taken apart, so the pair need not be any photo's own. Reds of 1.9, 2.0
        // and 2.6 give 2.0, untouched by the outlier.
        const WhiteBalance held{.red = median(reds), .blue = median(blues)};
        std::fill(out.begin() + static_cast<long>(first), out.begin() + static_cast<long>(end), held);
    }
    return out;
}

Framing plain_framing(std::vector<fs::path> photos) {
    Framing framing;
    framing.orientations.resize(photos.size());
    framing.tags.assign(photos.size(), 1);
    framing.exposures.resize(photos.size());
    framing.white_balances.resize(photos.size());
    // Moved last, because the lines above still need the number of photos.
    framing.photos = std::move(photos);
    framing.sequence_starts = {0};
    return framing;
}

Image reoriented(Image image, int from, int to) {
    if (from == to) return image;
    // Goes back to the stored rows first, then on to the new orientation: from 6 to 3 applies 8,
    // then 3.
    return apply_orientation(apply_orientation(std::move(image), inverse_orientation(from)), to);
}

}  // namespace timelapse
