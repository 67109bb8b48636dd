#include "builder.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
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

namespace {

// The output's folder, or the nearest existing folder above it while it is missing.
fs::path nearest_existing_folder(const fs::path& output_path) {
    fs::path folder = output_path.parent_path();
    std::error_code ec;
    while (!folder.empty() && !fs::exists(folder, ec)) folder = folder.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Creating and removing a file is the one test that holds for root, read-only mounts and network shares alike.
void check_writable_folder(const fs::path& output_path) {
    const fs::path folder = nearest_existing_folder(output_path);
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw Error("Cannot create the folder " + output_path.parent_path().string() + ": " + std::strerror(ENOTDIR));
    std::string probe = (folder / ".timelapse-probe-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) throw Error("Cannot write the video into the folder " + folder.string() + ": " + std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
}

}  // namespace

void check_output_path(const fs::path& output_path) {
    const std::string shown = output_path.string();
    if (!output_path.has_filename())
        throw Error("The output " + shown + " names a folder; give the video's file name, ending in .mp4.");
    std::error_code ec;
    const fs::file_status status = fs::status(output_path, ec);
    if (fs::is_directory(status))
        throw Error("The output " + shown + " is a folder; give the video's file name, ending in .mp4.");
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw Error("The output " + shown + " is not a regular file; choose a new file name ending in .mp4.");
    if (fs::exists(status) && lower_ascii(output_path.extension().string()) != ".mp4") {
        const std::string what = has_image_extension(output_path) ? " is a photo" : " is not an .mp4 video";
        throw Error("The output " + shown + what + " and would be replaced; choose a file name ending in .mp4.");
    }
    check_writable_folder(output_path);
}

bool keeps_video(bool cancelled, long long frames_written, const fs::path& output, bool discard_cancelled) {
    if (frames_written == 0) return false;
    if (!cancelled) return true;
    std::error_code ec;
    return !discard_cancelled && !fs::exists(fs::symlink_status(output, ec));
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

// A name the file system refuses fails here rather than after every photo has been reduced.
void check_output_name(const fs::path& output_path) {
    const fs::path folder = output_path.parent_path().empty() ? fs::path(".") : output_path.parent_path();
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (output_path.filename().string().size() > static_cast<std::size_t>(longest > 0 ? longest : 255))
        throw Error("Cannot write the video " + output_path.string() + ": " + std::strerror(ENAMETOOLONG));
}

// The owner of a temporary video of `output_path` named `name`, when the name is one.
std::optional<long> temporary_video_owner(const fs::path& output_path, const std::string& name) {
    if (!name.ends_with(".tmp")) return std::nullopt;
    const std::string stem = name.substr(0, name.size() - 4);
    const std::size_t dot = stem.rfind('.');
    const std::size_t dash = stem.rfind('-');
    if (dot == std::string::npos || dash == std::string::npos || dash < dot) return std::nullopt;
    long pid = 0;
    unsigned long n = 0;
    const char* pid_end = stem.data() + dash;
    const char* n_end = stem.data() + stem.size();
    if (std::from_chars(stem.data() + dot + 1, pid_end, pid).ptr != pid_end ||
        std::from_chars(stem.data() + dash + 1, n_end, n).ptr != n_end)
        return std::nullopt;
    if (temporary_video_path(output_path, pid, n).filename() != name) return std::nullopt;
    return pid;
}

// Temporary videos of builds that were killed (power loss, SIGKILL) are removed; those of running builds stay.
void remove_stale_temporary_videos(const fs::path& output_path) {
    const fs::path folder = output_path.parent_path().empty() ? fs::path(".") : output_path.parent_path();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::optional<long> owner = temporary_video_owner(output_path, it->path().filename().string());
        if (owner && *owner != ::getpid() && ::kill(static_cast<pid_t>(*owner), 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

struct Decoded {
    Frame frame;  // null when the entry could not be decoded
    std::optional<std::string> error;
};

class Build {
public:
    explicit Build(const BuildOptions& options)
        : o_(options),
          latch_(options.cancel_check),
          blend_(blend_settings(options.effects)) {}

    BuildResult run() {
        check_frame_rate(o_.video.fps, blend_);
        check_output_name(o_.output_path);
        remove_stale_temporary_videos(o_.output_path);
        selection_ = selected_photos();
        if (o_.skip_dark) drop_dark_frames();
        plan();
        if (caching_) reduce_stage();
        else encode_sources_.assign(selection_.begin(), selection_.end());
        if (o_.effects.deflicker && !latch_.is_cancelled()) deflicker_stage();
        if (o_.effects.stabilize && !latch_.is_cancelled()) stabilization_stage();
        return encode_stage();
    }

private:
    std::vector<fs::path> selected_photos() {
        const std::vector<fs::path> images = collect_images(o_.dcim_dir);
        if (images.empty()) throw Error("No JPG images found under " + o_.dcim_dir.string());
        std::vector<fs::path> selected = select_frames(images, o_.start, o_.end, o_.step, o_.limit.value_or(0));
        if (selected.empty()) throw Error("The frame selection (start/end/step/limit) matches no images.");
        if (o_.width && *o_.width != 0 && o_.use_cache) cache_names_ = cache_names(images);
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
        cache_root_ = o_.cache_dir ? *o_.cache_dir : o_.output_path.parent_path() / ".timelapse_cache";
        caching_ = o_.width && *o_.width != 0 && o_.use_cache && cache_root_usable();
        reduce_workers_ = caching_ ? worker_count(o_.workers) : 1;
        phase_reduce_ = caching_ ? n_ : 0;
        phase_analyze_ = o_.effects.deflicker ? n_ : 0;
        phase_stab_ = o_.effects.stabilize ? n_ : 0;
        eff_total_ = phase_reduce_ + phase_analyze_ + phase_stab_ + n_;
    }

    void report(long long current, const std::string& message) const {
        if (o_.progress) o_.progress(current, eff_total_, message);
    }

    // Cache file names relative to the cache root for every photo of the folder, not only the selected ones, so
    // that a photo keeps its name whatever the selection. Photos whose names would collide (A.JPG and A.jpeg; a.jpg
    // and A.JPG on a case-blind disk) keep their own suffix in the name, the first in capture order excepted.
    std::map<fs::path, fs::path> cache_names(const std::vector<fs::path>& images) const {
        std::map<fs::path, fs::path> names;
        std::set<std::string> taken;
        for (const fs::path& photo : images) {
            fs::path name = cache_path_for({}, o_.dcim_dir, photo, o_.width);
            while (!taken.insert(lower_ascii(name.string())).second)
                name.replace_filename(fitting_name(name.filename().string() + ".jpg"));
            names.emplace(photo, std::move(name));
        }
        return names;
    }

    // Filled before the pool starts: per-photo allocations handed between threads would keep the allocator's
    // memory growing with the number of photos.
    void reduce_stage() {
        encode_sources_.assign(selection_.size(), std::nullopt);
        tasks_.reserve(selection_.size());
        for (const fs::path& photo : selection_)
            tasks_.push_back({photo.string(), (cache_root_ / cache_names_.at(photo)).string(), o_.width, o_.cache_quality});
        cache_names_.clear();
        long long finished = 0;
        const auto task = [&](std::size_t i) { return reduce_to_cache(tasks_[i]); };
        const auto on_result = [&](std::size_t i, const ReduceResult& result) {
            ++finished;
            if (result.error) {
                ++skipped_;
                report_skip(selection_[i], *result.error);
            } else if (result.write_error) {
                encode_sources_[i] = selection_[i];
                cache_not_written(*result.write_error);
            } else {
                encode_sources_[i] = *result.cache_path;
                ++(result.reused ? reused_ : created_);
            }
            report(finished, (result.reused ? "cached " : "reduced ") + selection_[i].filename().string());
        };
        run_collecting<ReduceResult>(reduce_workers_, selection_.size(), task, on_result,
                                     [this] { return latch_.is_cancelled(); });
    }

    // The frame is read from the photo instead; the reason is told once.
    void cache_not_written(const std::string& reason) {
        ++unwritten_;
        if (cache_warning_) return;
        cache_warning_ = "cannot write the cache in " + cache_root_.string() + ": " + reason +
                         " \u2014 frames are read from the photos";
        const std::string line = "  ! " + *cache_warning_ + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    // A cache folder that cannot be made leaves the build to read every photo itself.
    bool cache_root_usable() {
        std::error_code ec;
        fs::create_directories(cache_root_, ec);
        if (!ec) return true;
        cache_not_written(ec.message());
        unwritten_ = n_;
        return false;
    }

    void deflicker_stage() {
        const EffectSettings& e = o_.effects;
        gains_ = compute_deflicker_gains(encode_sources_, e.deflicker_window, e.deflicker_passes, 0.6, 1.6,
                                         processor_count(), offset_progress(o_.progress, phase_reduce_, eff_total_),
                                         latch_.as_check());
    }

    void stabilization_stage() {
        const EffectSettings& e = o_.effects;
        stabilization_ = compute_stabilization(
            encode_sources_, e.stabilize_mode, e.stabilize_window, e.stabilize_max_shift / 100.0, e.stabilize_anchors,
            processor_count(), offset_progress(o_.progress, phase_reduce_ + phase_analyze_, eff_total_),
            latch_.as_check());
    }

    // Entries of photos whose cache file could not be written are the photos themselves.
    bool reads_cache(std::size_t i) const { return caching_ && *encode_sources_[i] != selection_[i]; }

    Decoded decode(std::size_t i) const {
        const std::optional<fs::path>& entry = encode_sources_[i];
        if (!entry) return {};
        Frame frame;
        if (reads_cache(i)) {
            CachedFrame cached = load_cached_frame(tasks_[i], *entry);
            if (!cached.frame) return {nullptr, cached.error};
            frame = std::move(cached.frame);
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
        VideoEncoder encoder(o_.output_path, EncoderSettings(o_.video, output_fps_for(o_.video.fps, blend_)));
        FrameEmitter emitter(encoder, blend_, latch_.as_check(),
                             [this](const std::string& message) { report(encoding_at_, message); });
        if (!latch_.is_cancelled()) encode_frames(emitter);
        // A cancel is polled before each frame only: one arriving after the last frame leaves a complete video.
        const bool cancelled = latch_.was_cancelled();
        if (keeps_video(cancelled, emitter.frames_written(), o_.output_path, o_.discard_cancelled_video))
            encoder.finish();
        if (emitter.frames_written() == 0 && !cancelled)
            throw Error("No frames could be written (all images failed to load).");
        return result(emitter);
    }

    void encode_frames(FrameEmitter& emitter) {
        const long long base = phase_reduce_ + phase_analyze_ + phase_stab_;
        const std::size_t count = encode_sources_.size();
        const int workers = decode_workers();
        const std::size_t lookahead = static_cast<std::size_t>(workers) + 2;
        TaskPool<Decoded> pool(static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(workers), count)));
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
                if (decoded.error) report_skip(selection_[i], *decoded.error);
                continue;
            }
            encoding_at_ = base + static_cast<long long>(i) + 1;
            report(encoding_at_, "encoding " + encode_sources_[i]->filename().string());
            emitter.emit(decoded.frame);
        }
    }

    BuildResult result(const FrameEmitter& emitter) {
        BuildResult r;
        r.output_path = o_.output_path;
        r.frames_written = emitter.frames_written();
        r.frames_skipped = skipped_;
        r.cache_reused = reused_;
        r.cache_created = created_;
        r.cache_unwritten = unwritten_;
        r.cache_warning = cache_warning_;
        r.workers = reduce_workers_;
        r.dark_removed = dark_removed_;
        r.stab_crop_percent = stabilization_ ? stabilization_->crop_percent() : 0.0;
        r.blend_frames_added = emitter.blend_frames_added();
        r.output_fps = output_fps_for(o_.video.fps, blend_);
        r.cancelled = latch_.was_cancelled();
        return r;
    }

    const BuildOptions& o_;
    CancelLatch latch_;
    BlendSettings blend_;
    std::vector<fs::path> selection_;
    Sources encode_sources_;
    std::vector<double> gains_;
    std::optional<Stabilization> stabilization_;
    std::map<fs::path, fs::path> cache_names_;
    std::vector<ReduceTask> tasks_;
    std::optional<std::string> cache_warning_;
    fs::path cache_root_;
    bool caching_ = false;
    int reduce_workers_ = 1;
    long long n_ = 0, phase_reduce_ = 0, phase_analyze_ = 0, phase_stab_ = 0, eff_total_ = 0, encoding_at_ = 0;
    long long skipped_ = 0, reused_ = 0, created_ = 0, unwritten_ = 0, dark_removed_ = 0;
};

}  // namespace

BuildResult build_timelapse(const BuildOptions& options) {
    check_output_path(options.output_path);
    create_output_folder(options.output_path);
    return Build(options).run();
}

}  // namespace timelapse
