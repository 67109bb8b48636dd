#include "builder.h"

#include <deque>
#include <set>
#include <system_error>

#include "cache.h"
#include "deflicker.h"
#include "encoder.h"
#include "images.h"
#include "jpeg.h"
#include "pool.h"
#include "stabilize.h"

namespace fs = std::filesystem;

namespace timelapse {

void create_output_folder(const fs::path& output_path) {
    const fs::path folder = output_path.parent_path();
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error("Cannot create the folder " + folder.string() + ": " + ec.message());
}

ProgressCallback offset_progress(const ProgressCallback& progress, long long offset, std::optional<long long> total,
                                 const std::string& prefix) {
    if (!progress) return {};
    return [progress, offset, total, prefix](long long current, long long own_total, const std::string& message) {
        progress(offset + current, total.value_or(own_total), prefix + message);
    };
}

Frame apply_frame_effects(Frame frame, std::size_t position, const std::vector<double>& gains,
                          const std::optional<Stabilization>& stabilization) {
    if (!gains.empty()) frame = apply_gain(frame, gains[position]);
    if (stabilization) {
        const Stabilization& s = *stabilization;
        frame = apply_stabilization(frame, s.corrections[position], s.crop_x, s.crop_y);
    }
    return frame;
}

namespace {

struct Decoded {
    Frame frame;  // null when the entry could not be decoded
    std::optional<std::string> error;
};

class Build {
public:
    explicit Build(const BuildOptions& options)
        : o_(options),
          latch_(options.cancel_check),
          blend_(blend_settings(options.blend, options.blend_mode, options.blend_frames)) {}

    BuildResult run() {
        selection_ = selected_photos();
        if (o_.skip_dark) drop_dark_frames();
        plan();
        if (caching_) reduce_stage();
        else encode_sources_.assign(selection_.begin(), selection_.end());
        if (o_.deflicker && !latch_.is_cancelled()) deflicker_stage();
        if (o_.stabilize && !latch_.is_cancelled()) stabilization_stage();
        return encode_stage();
    }

private:
    std::vector<fs::path> selected_photos() const {
        const std::vector<fs::path> images = collect_images(o_.dcim_dir);
        if (images.empty()) throw Error("No JPG images found under " + o_.dcim_dir.string());
        std::vector<fs::path> selected = select_frames(images, o_.start, o_.end, o_.step, o_.limit.value_or(0));
        if (selected.empty()) throw Error("The frame selection (start/end/step/limit) matches no images.");
        return selected;
    }

    void drop_dark_frames() {
        // The filter reports against its own total, outside the build's running count.
        auto [kept, summary] =
            filter_dark_frames(selection_, o_.dark_threshold, o_.workers,
                               offset_progress(o_.progress, 0, std::nullopt, "checking brightness "), o_.cancel_check);
        if (kept.empty()) throw Error("Every photo was filtered out as too dark. Lower the darkness threshold.");
        selection_ = std::move(kept);
        dark_removed_ = summary.removed_dark;
    }

    void plan() {
        n_ = static_cast<long long>(selection_.size());
        caching_ = o_.width && *o_.width != 0 && o_.use_cache;
        reduce_workers_ = caching_ ? worker_count(o_.workers) : 1;
        cache_root_ = o_.cache_dir ? *o_.cache_dir : o_.output_path.parent_path() / ".timelapse_cache";
        phase_reduce_ = caching_ ? n_ : 0;
        phase_analyze_ = o_.deflicker ? n_ : 0;
        phase_stab_ = o_.stabilize ? n_ : 0;
        eff_total_ = phase_reduce_ + phase_analyze_ + phase_stab_ + n_;
    }

    void report(long long current, const std::string& message) const {
        if (o_.progress) o_.progress(current, eff_total_, message);
    }

    std::vector<fs::path> cache_paths() const {
        std::vector<fs::path> paths;
        std::set<fs::path> taken;
        for (const fs::path& photo : selection_) {
            fs::path path = cache_path_for(cache_root_, o_.dcim_dir, photo, o_.width);
            // A.JPG and A.jpeg would share one cache file: the later one keeps its own suffix in the name.
            if (!taken.insert(path).second) path.replace_filename(photo.filename().string() + ".jpg");
            taken.insert(path);
            paths.push_back(std::move(path));
        }
        return paths;
    }

    void reduce_stage() {
        std::error_code ec;
        fs::create_directories(cache_root_, ec);
        if (ec) throw Error("Cannot create the cache folder " + cache_root_.string() + ": " + ec.message());
        const std::vector<fs::path> paths = cache_paths();
        encode_sources_.assign(selection_.size(), std::nullopt);
        long long finished = 0;
        const auto task = [&](std::size_t i) {
            return reduce_to_cache({selection_[i].string(), paths[i].string(), o_.width, o_.cache_quality});
        };
        const auto on_result = [&](std::size_t i, ReduceResult result) {
            ++finished;
            if (result.error) {
                ++skipped_;
                report_skip(selection_[i], *result.error);
            } else {
                encode_sources_[i] = fs::path(*result.cache_path);
                ++(result.reused ? reused_ : created_);
            }
            report(finished, (result.reused ? "cached " : "reduced ") + selection_[i].filename().string());
        };
        run_collecting<ReduceResult>(reduce_workers_, selection_.size(), task, on_result,
                                     [this] { return latch_.is_cancelled(); });
    }

    void deflicker_stage() {
        gains_ = compute_deflicker_gains(encode_sources_, o_.deflicker_window, 0.6, 1.6, processor_count(),
                                         offset_progress(o_.progress, phase_reduce_, eff_total_),
                                         latch_.as_check());
    }

    void stabilization_stage() {
        stabilization_ = compute_stabilization(
            encode_sources_, o_.stabilize_mode, o_.stabilize_window, o_.stabilize_max_shift / 100.0,
            o_.stabilize_anchors, processor_count(),
            offset_progress(o_.progress, phase_reduce_ + phase_analyze_, eff_total_), latch_.as_check());
    }

    Decoded decode(std::size_t i) const {
        const std::optional<fs::path>& entry = encode_sources_[i];
        if (!entry) return {};
        Frame frame;
        if (caching_) {
            try {
                frame = freeze(decode_rgb(read_file(*entry)));
            } catch (const std::exception& e) {
                return {nullptr, e.what()};
            }
        } else {
            frame = prepare_frame(*entry, o_.width).value_or(nullptr);
            if (!frame) return {};
        }
        return {apply_frame_effects(std::move(frame), i, gains_, stabilization_), std::nullopt};
    }

    int decode_workers() const {
        const int workers = std::max(2, processor_count());
        return caching_ || (o_.width && *o_.width != 0) ? workers : std::min(workers, 4);
    }

    BuildResult encode_stage() {
        VideoEncoder encoder(o_.output_path, {output_fps_for(o_.fps, blend_), ffmpeg_encoder_for(o_.codec), o_.quality});
        FrameEmitter emitter(encoder, blend_);
        const long long base = phase_reduce_ + phase_analyze_ + phase_stab_;
        const std::size_t count = encode_sources_.size();
        const int workers = decode_workers();
        const std::size_t lookahead = static_cast<std::size_t>(workers) + 2;
        if (!latch_.is_cancelled()) {
            TaskPool<Decoded> pool(workers);
            std::deque<std::size_t> pending;
            std::size_t next = 0;
            const auto submit_next = [&] {
                pool.submit(next, [this, i = next] { return decode(i); });
                pending.push_back(next++);
            };
            while (next < count && pending.size() < lookahead) submit_next();
            while (!pending.empty() && !latch_.is_cancelled()) {
                const std::size_t i = pending.front();
                pending.pop_front();
                if (next < count) submit_next();
                Decoded decoded = pool.take(i);
                if (!encode_sources_[i]) continue;
                if (!decoded.frame) {
                    ++skipped_;
                    if (decoded.error) report_skip(*encode_sources_[i], *decoded.error);
                    continue;
                }
                report(base + static_cast<long long>(i) + 1, "encoding " + encode_sources_[i]->filename().string());
                emitter.emit(decoded.frame);
            }
        }
        encoder.finish();
        if (emitter.frames_written() == 0 && !latch_.is_cancelled())
            throw Error("No frames could be written (all images failed to load).");
        return result(emitter);
    }

    BuildResult result(const FrameEmitter& emitter) {
        BuildResult r;
        r.output_path = o_.output_path;
        r.frames_written = emitter.frames_written();
        r.frames_skipped = skipped_;
        r.cache_reused = reused_;
        r.cache_created = created_;
        r.workers = reduce_workers_;
        r.dark_removed = dark_removed_;
        r.stab_crop_percent = stabilization_ ? stabilization_->crop_percent() : 0.0;
        r.blend_frames_added = emitter.blend_frames_added();
        r.output_fps = output_fps_for(o_.fps, blend_);
        r.cancelled = latch_.is_cancelled();
        return r;
    }

    const BuildOptions& o_;
    CancelLatch latch_;
    BlendSettings blend_;
    std::vector<fs::path> selection_;
    Sources encode_sources_;
    std::vector<double> gains_;
    std::optional<Stabilization> stabilization_;
    fs::path cache_root_;
    bool caching_ = false;
    int reduce_workers_ = 1;
    long long n_ = 0, phase_reduce_ = 0, phase_analyze_ = 0, phase_stab_ = 0, eff_total_ = 0;
    long long skipped_ = 0, reused_ = 0, created_ = 0, dark_removed_ = 0;
};

}  // namespace

BuildResult build_timelapse(const BuildOptions& options) {
    create_output_folder(options.output_path);
    return Build(options).run();
}

}  // namespace timelapse
