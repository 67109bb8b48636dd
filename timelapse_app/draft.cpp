#include "draft.h"

#include "deflicker.h"
#include "encoder.h"
#include "jpeg.h"
#include "pool.h"

namespace fs = std::filesystem;

namespace timelapse {

std::optional<fs::path> _safe_thumb(const ThumbFor& thumb_for, const fs::path& photo) {
    try {
        return thumb_for(photo);
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

class Draft {
public:
    explicit Draft(const DraftOptions& options) : o_(options), latch_(options.cancel_check) {
        check_output_path(o_.output_path);
        create_output_folder(o_.output_path);
        if (o_.frames.empty()) throw Error("No frames to render.");
        blend_ = blend_settings(o_.effects);
        check_frame_rate(o_.video.fps, blend_);
        output_fps_ = output_fps_for(o_.video.fps, blend_);
        encoder_settings_ = EncoderSettings(o_.video, output_fps_);
        workers_ = worker_count(o_.workers);
        frames_ = o_.frames;
        plan(static_cast<long long>(frames_.size()));
        eff_total_ += n_ + (o_.dark_threshold ? n_ : 0);  // the thumbnail and dark stages ahead of them
    }

    BuildResult run() {
        thumbnail_stage();
        if (latch_.is_cancelled()) return result(0);
        if (o_.dark_threshold) dark_stage();
        if (o_.effects.deflicker && !latch_.is_cancelled()) deflicker_stage();
        if (o_.effects.stabilize && !latch_.is_cancelled()) stabilization_stage();
        base_ += phase_flick_ + phase_stab_;
        return encode_stage();
    }

private:
    void deflicker_stage() {
        const EffectSettings& e = o_.effects;
        gains_ = compute_deflicker_gains(thumbs_, e.deflicker_window, e.deflicker_passes, 0.6, 1.6, workers_,
                                         offset_progress(o_.progress, base_, eff_total_), latch_.as_check());
    }

    void stabilization_stage() {
        const EffectSettings& e = o_.effects;
        stabilization_ = compute_stabilization(thumbs_, e.stabilize_mode, e.stabilize_window,
                                               e.stabilize_max_shift / 100.0, e.stabilize_anchors, workers_,
                                               offset_progress(o_.progress, base_ + phase_flick_, eff_total_),
                                               latch_.as_check());
    }

    // Stage sizes for n frames; the total counts the stages still ahead of `base_`.
    void plan(long long n) {
        n_ = n;
        phase_flick_ = o_.effects.deflicker ? n : 0;
        phase_stab_ = o_.effects.stabilize ? n : 0;
        eff_total_ = base_ + phase_flick_ + phase_stab_ + n;
    }

    void report(long long current, const std::string& message) const {
        if (o_.progress) o_.progress(current, eff_total_, message);
    }

    void thumbnail_stage() {
        thumbs_.assign(frames_.size(), std::nullopt);
        long long done = 0;
        run_collecting<std::optional<fs::path>>(
            workers_, frames_.size(), [this](std::size_t i) { return _safe_thumb(o_.thumb_for, frames_[i]); },
            [&](std::size_t i, std::optional<fs::path> thumb) {
                thumbs_[i] = std::move(thumb);
                report(++done, "preparing " + frames_[i].filename().string());
            },
            [this] { return latch_.is_cancelled(); });
        base_ = static_cast<long long>(frames_.size());
    }

    void dark_stage() {
        std::vector<fs::path> measured;
        for (const auto& thumb : thumbs_)
            if (thumb) measured.push_back(*thumb);
        const std::vector<std::optional<double>> means =
            measure_brightness(measured, workers_, offset_progress(o_.progress, base_, eff_total_, "checking brightness "),
                               latch_.as_check());
        std::vector<fs::path> kept_frames;
        Sources kept_thumbs;
        std::size_t m = 0;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const std::optional<double> mean = thumbs_[i] ? means[m++] : std::nullopt;
            if (mean && *mean < *o_.dark_threshold) continue;
            kept_frames.push_back(frames_[i]);
            kept_thumbs.push_back(thumbs_[i]);
        }
        dark_removed_ = static_cast<long long>(frames_.size() - kept_frames.size());
        frames_ = std::move(kept_frames);
        thumbs_ = std::move(kept_thumbs);
        base_ += static_cast<long long>(measured.size());
        plan(static_cast<long long>(frames_.size()));
        if (frames_.empty() && !latch_.is_cancelled())
            throw Error("Every frame is darker than the threshold \u2014 nothing to render.");
    }

    BuildResult encode_stage() {
        VideoEncoder encoder(o_.output_path, encoder_settings_);
        FrameEmitter emitter(encoder, blend_, latch_.as_check(),
                             [this](const std::string& message) { report(encoding_at_, message); });
        for (std::size_t i = 0; i < frames_.size() && !latch_.is_cancelled(); ++i) {
            if (!thumbs_[i]) {
                ++skipped_;
                continue;
            }
            encoding_at_ = base_ + static_cast<long long>(i) + 1;
            report(encoding_at_, "encoding " + frames_[i].filename().string());
            Frame frame;
            try {
                frame = freeze(decode_rgb(read_file(*thumbs_[i])));
            } catch (const std::exception& e) {
                report_skip(frames_[i], e.what());
                ++skipped_;
                continue;
            }
            emitter.emit(apply_frame_effects(std::move(frame), i, gains_, stabilization_));
        }
        if (keeps_video(latch_.is_cancelled(), emitter.frames_written(), o_.output_path, false)) encoder.finish();
        if (emitter.frames_written() == 0 && !latch_.is_cancelled())
            throw Error("No frames could be rendered for the draft.");
        BuildResult r = result(emitter.frames_written());
        r.blend_frames_added = emitter.blend_frames_added();
        return r;
    }

    BuildResult result(long long written) {
        BuildResult r;
        r.output_path = o_.output_path;
        r.frames_written = written;
        r.frames_skipped = skipped_;
        r.dark_removed = dark_removed_;
        r.stab_crop_percent = stabilization_ ? stabilization_->crop_percent() : 0.0;
        r.output_fps = output_fps_;
        r.cancelled = latch_.is_cancelled();
        return r;
    }

    const DraftOptions& o_;
    CancelLatch latch_;
    EncoderSettings encoder_settings_;
    BlendSettings blend_;
    int output_fps_ = 0;
    int workers_ = 1;
    std::vector<fs::path> frames_;
    Sources thumbs_;
    std::vector<double> gains_;
    std::optional<Stabilization> stabilization_;
    long long base_ = 0, n_ = 0, phase_flick_ = 0, phase_stab_ = 0, eff_total_ = 0, encoding_at_ = 0;
    long long skipped_ = 0, dark_removed_ = 0;
};

}  // namespace

BuildResult build_draft(const DraftOptions& options) { return Draft(options).run(); }

}  // namespace timelapse
