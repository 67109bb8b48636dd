// SPDX-License-Identifier: GPL-3.0-or-later
#include "draft.h"

#include <algorithm>

#include "deflicker.h"
#include "deflicker_exposure.h"
#include "encoder.h"
#include "framing.h"
#include "jpeg.h"
#include "pool.h"
#include "sequences.h"

namespace fs = std::filesystem;

namespace timelapse {

// An exception becomes text here, so one unreadable photo leaves an empty path and a message
// instead of ending the whole thumbnail stage.
SafeThumb _safe_thumb(const ThumbFor& thumb_for, const fs::path& photo) {
    try {
        return {.path = thumb_for(photo)};
    } catch (const std::exception& e) {
        return {.error = e.what()};
    } catch (...) {
        return {.error = "unknown error"};
    }
}

// The entries stand in the order the stages run. Draft reads its thread counts back from this list
// through stage_threads; framing has no entry and takes the worker option directly.
StagePlans draft_stages(const DraftOptions& options) {
    const int workers = worker_count(options.workers);
    StagePlans stages = {{Stage::preparing, "preparing", workers}};
    if (options.dark_threshold) stages.push_back({Stage::checking_brightness, "checking brightness", workers});
    add_effect_stages(stages, options.effects, workers);
    stages.push_back({Stage::encoding, "encoding", 1});
    return stages;
}

namespace {

// Carries one draft from checked options to finished video. Each stage reads and narrows the
// shared `_frames` and `_thumbs`, which stay index-aligned. Framing follows the dark stage and
// precedes the effects, because deflicker and stabilization need the sequence starts of the frames
// that remain.
class Draft {
public:
    explicit Draft(const DraftOptions& options) : _o(options), _latch(options.cancel_check) {
        check_output_path(_o.output_path);
        create_output_folder(_o.output_path);
        if (_o.frames.empty()) throw Error("No frames to render.");
        // The order matters from here: the output rate depends on the blend settings, and the
        // encoder settings on the output rate.
        _blend = blend_settings(_o.effects);
        check_frame_rate(_o.video.fps, _blend);
        _output_fps = output_fps_for(_o.video.fps, _blend);
        _encoder_settings = EncoderSettings(draft_video(_o.video), _output_fps);
        _stages = draft_stages(_o);
        _frames = _o.frames;
        plan(static_cast<long long>(_frames.size()));
        // At this point `_base` is 0, so plan() counted only the effects and encoding. With 100
        // frames, a dark threshold and deflicker alone, it gives 200, and this line raises it to
        // 400.
        _eff_total += _n + (_o.dark_threshold ? _n : 0);  // the thumbnail and dark stages ahead of them
    }

    BuildResult run() {
        thumbnail_stage();
        // A cancel during the thumbnails returns before an encoder exists. Later cancels still
        // pass through encode_stage, which settles whether the video is kept.
        if (_latch.is_cancelled()) return result(0);
        if (_o.dark_threshold) dark_stage();
        framing_stage();
        if (_o.effects.deflicker && !_latch.is_cancelled()) deflicker_stage();
        if (_o.effects.stabilize && !_latch.is_cancelled()) stabilization_stage();
        // Both effect stages report relative to the old `_base`, so it moves past them only now,
        // just before encoding counts on from it.
        _base += _phase_flick + _phase_stab;
        return encode_stage();
    }

private:
    void deflicker_stage() {
        const EffectSettings& e = _o.effects;
        // The brightness comes from the thumbnails but the exposures from framing, so
        // framing_stage must have run. The gains are indexed like `_frames`.
        _gains = compute_selection_deflicker_gains({.measured = _thumbs,
                                                    .exposures = _framing.exposures,
                                                    .effects = e,
                                                    .sequence_starts = _framing.sequence_starts,
                                                    .workers = stage_threads(_stages, Stage::deflicker),
                                                    .progress = offset_progress(_o.progress, _base, _eff_total),
                                                    .cancel_check = _latch.as_check()});
    }

    void stabilization_stage() {
        const EffectSettings& e = _o.effects;
        // The maximum shift is an option in percent and is passed on as a fraction: 5 becomes
        // 0.05.
        _stabilization = compute_stabilization(_thumbs, e.stabilize_mode, e.stabilize_window,
                                               e.stabilize_max_shift / 100.0, e.stabilize_anchors,
                                               stage_threads(_stages, Stage::stabilization),
                                               offset_progress(_o.progress, _base + _phase_flick, _eff_total),
                                               _latch.as_check(), _framing.sequence_starts);
    }

    // Stage sizes for n frames; the total counts the stages still ahead of `_base`.
    void plan(long long n) {
        // Called again whenever frames drop out, so that the progress total shrinks with them.
        _n = n;
        _phase_flick = _o.effects.deflicker ? n : 0;
        _phase_stab = _o.effects.stabilize ? n : 0;
        _eff_total = _base + _phase_flick + _phase_stab + n;
    }

    void report(long long current, const std::string& message) const {
        if (_o.progress) _o.progress(current, _eff_total, message);
    }

    void thumbnail_stage() {
        _thumbs.assign(_frames.size(), std::nullopt);
        // Errors are held per index and turned into reports only after the stage ends, which keeps
        // the list independent of the order in which workers finish.
        std::vector<std::string> errors(_frames.size());
        run_reported<SafeThumb>(
            stage_threads(_stages, Stage::preparing), _frames.size(),
            [this](std::size_t i) { return _safe_thumb(_o.thumb_for, _frames[i]); },
            [&](std::size_t i, SafeThumb thumb) {
                _thumbs[i] = std::move(thumb.path);
                errors[i] = std::move(thumb.error);
            },
            {.progress = _o.progress,
             .cancel_check = _latch.as_check(),
             .message = [this](std::size_t i) { return "preparing " + _frames[i].filename().string(); },
             .total = _eff_total});
        // Named in the order of the frames, whichever thumbnail failed first.
        for (std::size_t i = 0; i < _frames.size(); ++i)
            if (!_thumbs[i] && !errors[i].empty()) _skipped_photos.push_back(report_skip(_frames[i], errors[i]));
        _base = static_cast<long long>(_frames.size());
    }

    // Drops frames whose thumbnail is darker than the threshold. Frames without a measured
    // brightness are kept, since nothing shows that they are dark.
    void dark_stage() {
        std::vector<fs::path> measured;
        for (const auto& thumb : _thumbs)
            if (thumb) measured.push_back(*thumb);
        const std::vector<std::optional<double>> means =
            measure_brightness(measured, stage_threads(_stages, Stage::checking_brightness),
                               offset_progress(_o.progress, _base, _eff_total, "checking brightness "), _latch.as_check());
        std::vector<fs::path> kept_frames;
        Sources kept_thumbs;
        std::size_t m = 0;
        for (std::size_t i = 0; i < _frames.size(); ++i) {
            // `means` has entries only for existing thumbnails, so `m` advances only on those. If
            // frame 1 of 0..2 has no thumbnail, means[1] belongs to frame 2.
            const std::optional<double> mean = _thumbs[i] ? means[m++] : std::nullopt;
            // The comparison is strict: a frame exactly at the threshold stays.
            if (mean && *mean < *_o.dark_threshold) continue;
            kept_frames.push_back(_frames[i]);
            kept_thumbs.push_back(_thumbs[i]);
        }
        _dark_removed = static_cast<long long>(_frames.size() - kept_frames.size());
        _frames = std::move(kept_frames);
        _thumbs = std::move(kept_thumbs);
        // Progress in this stage ran over the measured thumbnails, so the base grows by their
        // number. With 100 frames, all measured, 10 dark and deflicker alone, `_base` becomes 200
        // and plan(90) sets the total to 380.
        _base += static_cast<long long>(measured.size());
        plan(static_cast<long long>(_frames.size()));
        if (_frames.empty() && !_latch.is_cancelled())
            throw Error("Every frame is darker than the threshold \u2014 nothing to render.");
    }

    // As the build frames its photos: those of a shape the video cannot take are left out (a photo without a
    // thumbnail was named already), mis-tags stand by their sequence, and the effects learn where sequences begin.
    void framing_stage() {
        // Sequence starts matter only to effects that relate neighbouring frames, so they are
        // requested only when one of these is on.
        const bool effects = _o.effects.deflicker || _o.effects.stabilize || _blend.blend;
        std::optional<Framing> framing = frame_photos(
            _frames, {.sequences = effects, .workers = _o.workers, .cancel_check = _latch.as_check()});
        // Without a framing result the draft goes on with a plain one, so the later stages have a
        // `_framing` to read either way.
        _framing = framing ? std::move(*framing) : plain_framing(_frames);
        if (_framing.refused.empty()) return;
        std::vector<fs::path> kept_frames;
        Sources kept_thumbs;
        for (std::size_t i = 0, k = 0; i < _frames.size(); ++i) {
            // The accepted photos keep the order of `_frames`, so one forward index suffices. For
            // frames A, B, C with A and C accepted, B fails to match C and is left out, then C
            // matches.
            if (k < _framing.photos.size() && _frames[i] == _framing.photos[k]) {
                kept_frames.push_back(_frames[i]);
                kept_thumbs.push_back(_thumbs[i]);
                ++k;
            } else {
                ++_skipped;
                if (!_thumbs[i]) continue;
                const auto refused = std::find_if(_framing.refused.begin(), _framing.refused.end(),
                                                  [&](const auto& r) { return r.first == _frames[i]; });
                _skipped_photos.push_back(report_skip(_frames[i], refused->second));
            }
        }
        // From here `_frames` matches `_framing.photos` again, which lets later stages use one
        // index for frames, thumbnails, orientations, tags and gains.
        _frames = std::move(kept_frames);
        _thumbs = std::move(kept_thumbs);
        plan(static_cast<long long>(_frames.size()));
    }

    BuildResult encode_stage() {
        VideoEncoder encoder(_o.output_path, _encoder_settings);
        // The emitter's own messages are reported at `_encoding_at`, the position of the frame
        // being encoded, so they do not move the progress count.
        FrameEmitter emitter(encoder, _blend, _latch.as_check(),
                             [this](const std::string& message) { report(_encoding_at, message); });
        if (_framing.shape) emitter.set_shape(_framing.shape->width, _framing.shape->height);
        for (std::size_t i = 0; i < _frames.size() && !_latch.is_cancelled(); ++i) {
            if (!_thumbs[i]) {
                ++_skipped;
                continue;
            }
            // Counted by position, not by frames written. With a base of 290 and 90 frames this
            // runs from 291 to 380, and skipped frames leave gaps.
            _encoding_at = _base + static_cast<long long>(i) + 1;
            report(_encoding_at, "encoding " + _frames[i].filename().string());
            Frame frame;
            // Only reading, decoding and turning the thumbnail are covered: a bad image costs one
            // frame, while a failure in the effects or the encoder ends the draft.
            try {
                Image thumb = decode_rgb(read_file(*_thumbs[i]));
                if (const std::optional<int> turned = _framing.orientations[i])
                    thumb = reoriented(std::move(thumb), _framing.tags[i], *turned);
                frame = freeze(std::move(thumb));
            } catch (const std::exception& e) {
                _skipped_photos.push_back(report_skip(_frames[i], e.what()));
                ++_skipped;
                continue;
            }
            // `i` is the position in `_frames`, so gains, stabilization and sequence stay matched
            // even after earlier frames were skipped.
            emitter.emit(apply_frame_effects(std::move(frame), i, _gains, _stabilization),
                         run_of(_framing.sequence_starts, i));
        }
        // The encoder is finished only if keeps_video agrees, given the cancel state and the
        // number of frames written.
        if (keeps_video(_latch.is_cancelled(), emitter.frames_written(), _o.output_path, false)) encoder.finish();
        if (emitter.frames_written() == 0 && !_latch.is_cancelled())
            throw Error("No frames could be rendered for the draft.");
        BuildResult r = result(emitter.frames_written());
        r.blend_frames_added = emitter.blend_frames_added();
        return r;
    }

    // Moves the skip messages out, so it is meant to be called once, at the end of a run.
    BuildResult result(long long written) {
        BuildResult r;
        r.output_path = _o.output_path;
        r.frames_written = written;
        r.frames_skipped = _skipped;
        r.skipped_photos = std::move(_skipped_photos);
        r.dark_removed = _dark_removed;
        r.stab_crop_percent = _stabilization ? _stabilization->crop_percent() : 0.0;
        r.output_fps = _output_fps;
        r.cancelled = _latch.is_cancelled();
        return r;
    }

    // Held by reference: the options must outlive the Draft, as they do within build_draft.
    const DraftOptions& _o;
    CancelLatch _latch;
    EncoderSettings _encoder_settings;
    BlendSettings _blend;
    int _output_fps = 0;
    StagePlans _stages;
    std::vector<fs::path> _frames;
    Sources _thumbs;
    Framing _framing;  // of the frames (its photos are theirs)
    // Stays empty when deflicker is off or was cancelled beforehand; `_stabilization` likewise
    // stays absent.
    std::vector<double> _gains;
    std::optional<Stabilization> _stabilization;
    // `_base` counts the progress units of completed stages, and `_eff_total` is that plus the
    // units still to come.
    long long _base = 0, _n = 0, _phase_flick = 0, _phase_stab = 0, _eff_total = 0, _encoding_at = 0;
    long long _skipped = 0, _dark_removed = 0;
    std::vector<std::string> _skipped_photos;
};

}  // namespace

BuildResult build_draft(const DraftOptions& options) { return Draft(options).run(); }

}  // namespace timelapse
