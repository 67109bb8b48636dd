// SPDX-License-Identifier: GPL-3.0-or-later
#include "builder.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include "cache.h"
#include "card.h"
#include "deflicker.h"
#include "deep.h"
#include "deflicker_exposure.h"
#include "encoder.h"
#include "framing.h"
#include "images.h"
#include "jpeg.h"
#include "output_lock.h"
#include "pool.h"
#include "sequences.h"
#include "stabilize.h"

namespace fs = std::filesystem;

namespace timelapse {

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
    const std::string suffix = lower_ascii(output_path.extension().string());
    if (fs::exists(status) && suffix != ".mp4" && suffix != ".mov") {
        const std::string what = has_image_extension(output_path) || has_raw_extension(output_path) ? " is a photo" : " is not an .mp4 video";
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

bool reduces_into_cache(const BuildOptions& options) { return options.width.value_or(0) != 0 && options.use_cache; }

StagePlans build_stages(const BuildOptions& options, bool reducing) {
    StagePlans stages;
    if (reducing) stages.push_back({Stage::reducing, "reducing", worker_count(options.workers)});
    add_effect_stages(stages, options.effects, processor_count());
    // Each thread decoding a full-size photo holds all of its pixels.
    const int decoders = std::max(2, processor_count());
    const bool full_size = !reducing && options.width.value_or(0) == 0;
    stages.push_back({Stage::encoding, "encoding", full_size ? std::min(decoders, 4) : decoders});
    return stages;
}

bool encodes_while_reducing(const BuildOptions& options) {
    const EffectSettings& e = options.effects;
    return options.encode_while_reducing && reduces_into_cache(options) && !e.deflicker && !e.stabilize && !e.blend;
}

Frame apply_frame_effects(Frame frame, std::size_t position, const std::vector<double>& gains,
                          const std::optional<Stabilization>& stabilization) {
    if (!gains.empty()) frame = apply_gain(frame, gains[position]);
    if (stabilization) {
        const Stabilization& s = *stabilization;
        const Crop crop = s.crop_at(position);
        frame = apply_stabilization(frame, s.corrections[position], crop.x, crop.y);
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
    DeepFrame deep;  // instead of `frame` on the 16-bit path
};

// A 10-bit video without stabilisation or blend takes 16-bit frames from the photos to the encoder.
bool takes_deep_frames(const BuildOptions& options) {
    const EffectSettings& e = options.effects;
    return video_format(options.video).editing() && !e.stabilize && !e.blend;
}

class Build {
public:
    explicit Build(const BuildOptions& options)
        : _o(options),
          _latch(options.cancel_check),
          _blend(blend_settings(options.effects)),
          _deep(takes_deep_frames(options)) {}

    BuildResult run() {
        check_frame_rate(_o.video.fps, _blend);
        check_output_name(_o.output_path);
        remove_stale_temporary_videos(_o.output_path);
        _selection = selected_photos();
        check_video_size();
        check_cache_folder();
        if (_o.skip_dark) drop_dark_frames();
        frame_selection();
        plan();
        if (streams()) return encode_stage();
        if (_caching) reduce_stage();
        else _encode_sources.assign(_selection.begin(), _selection.end());
        if (_o.effects.deflicker && !_latch.is_cancelled()) deflicker_stage();
        if (_o.effects.stabilize && !_latch.is_cancelled()) stabilization_stage();
        return encode_stage();
    }

private:
    std::vector<fs::path> selected_photos() {
        std::vector<fs::path> written = {_o.output_path.parent_path()};
        if (_o.cache_dir) written.push_back(*_o.cache_dir);
        const std::vector<fs::path> images =
            collect_images(_o.dcim_dir, {.prefer_raw = _o.prefer_raw, .written = std::move(written)});
        if (images.empty()) throw Error("No JPG images found under " + _o.dcim_dir.string());
        const std::vector<fs::path> chosen = choose_photos(
            images, {.dcim_dir = _o.dcim_dir, .choice = _o.choice, .card = _o.card, .workers = _o.workers});
        const FrameRange& r = _o.frames;
        std::vector<fs::path> selected = select_frames(chosen, r.start, r.end, r.step, r.limit);
        if (selected.empty()) throw Error("The frame selection (start/end/step/limit) matches no images.");
        if (reduces_into_cache(_o)) _cache_names = cache_names(images);
        return selected;
    }

    // The encoder's limits, from the first photo's header, before any work; an unreadable one is skipped later.
    void check_video_size() const {
        JpegSize size;
        try {
            size = frame_size_of(_selection.front(), _o.width);
        } catch (const std::exception&) {
            return;
        }
        check_frame_size(ffmpeg_encoder_for(_o.video), static_cast<int>(std::max(2LL, even(size.width))),
                         static_cast<int>(std::max(2LL, even(size.height))));
    }

    void drop_dark_frames() {
        // The filter reports against its own total, outside the build's running count.
        auto [kept, summary] =
            filter_dark_frames(_selection, _o.dark_threshold, _o.workers,
                               offset_progress(_o.progress, 0, std::nullopt, "checking brightness "), _o.cancel_check);
        if (kept.empty()) throw Error("Every photo was filtered out as too dark. Lower the darkness threshold.");
        _selection = std::move(kept);
        _dark_removed = summary.removed_dark;
    }

    // Photos of a shape the video cannot take are left out before any work, mis-tags stand by their sequence, and
    // the effects learn where sequences begin.
    void frame_selection() {
        const bool effects = _o.effects.deflicker || _o.effects.stabilize || _blend.blend;
        std::optional<Framing> framing =
            frame_photos(_selection, {.sequences = effects,
                                      .sequence_white_balance = !_o.white_balance_per_frame,
                                      .workers = _o.workers,
                                      .cancel_check = _latch.as_check()});
        _framing = framing ? std::move(*framing) : plain_framing(_selection);
        // One line per reason: a second camera's photos all share theirs.
        std::vector<std::pair<std::string, std::vector<fs::path>>> reasons;
        for (const auto& refused : _framing.refused) {
            ++_skipped;
            auto same = std::ranges::find(reasons, refused.second, &std::pair<std::string, std::vector<fs::path>>::first);
            if (same == reasons.end()) same = reasons.insert(reasons.end(), {refused.second, {}});
            same->second.push_back(refused.first);
        }
        for (const auto& [reason, photos] : reasons)
            for (std::string& skipped : report_skips(photos, reason)) _skipped_photos.push_back(std::move(skipped));
        _selection = std::move(_framing.photos);
    }

    // A cache folder among the photos is refused before any photo is judged.
    void check_cache_folder() {
        _cache_root = _o.cache_dir ? *_o.cache_dir : _o.output_path.parent_path() / ".timelapse_cache";
        if (reduces_into_cache(_o)) check_cache_root(_cache_root, _selection);
    }

    void plan() {
        _n = static_cast<long long>(_selection.size());
        _caching = reduces_into_cache(_o) && cache_root_usable();
        _stages = build_stages(_o, _caching);
        _eff_total = static_cast<long long>(_stages.size()) * _n;
    }

    // The count the build has reached when `stage` starts: every stage counts one step per photo.
    long long stage_start(Stage stage) const { return static_cast<long long>(*stage_index(_stages, stage)) * _n; }

    void report(long long current, const std::string& message) const {
        if (_o.progress) _o.progress(current, _eff_total, message);
    }

    // Cache file names relative to the cache root for every photo of the folder, not only the selected ones, so
    // that a photo keeps its name whatever the selection. Photos whose names would collide (A.JPG and A.jpeg; a.jpg
    // and A.JPG on a case-blind disk) keep their own suffix in the name, the first in capture order excepted.
    std::map<fs::path, fs::path> cache_names(const std::vector<fs::path>& images) const {
        std::map<fs::path, fs::path> names;
        std::set<std::string> taken;
        for (const fs::path& photo : images) {
            fs::path name = cache_path_for({}, _o.dcim_dir, photo, _o.width);
            while (!taken.insert(lower_ascii(name.string())).second)
                name.replace_filename(fitting_name(name.filename().string() + ".jpg"));
            names.emplace(photo, std::move(name));
        }
        return names;
    }

    // Filled before the pool starts: per-photo allocations handed between threads would keep the allocator's
    // memory growing with the number of photos.
    void make_reduce_tasks() {
        _encode_sources.assign(_selection.size(), std::nullopt);
        _tasks.reserve(_selection.size());
        for (const fs::path& photo : _selection)
            _tasks.push_back({photo.string(), (_cache_root / _cache_names.at(photo)).string(), _o.width, _o.cache_quality,
                              relative_to_folder(photo, _o.dcim_dir).string(), _framing.orientations[_tasks.size()],
                              _framing.white_balances[_tasks.size()]});
        _cache_names.clear();
    }

    void reduce_stage() {
        make_reduce_tasks();
        long long finished = 0;
        const auto task = [&](std::size_t i) { return reduce_to_cache(_tasks[i]); };
        const auto on_result = [&](std::size_t i, const ReduceResult& result) { reduced(i, result, ++finished); };
        run_collecting<ReduceResult>(stage_threads(_stages, Stage::reducing), _selection.size(), task, on_result,
                                     [this] { return _latch.is_cancelled(); });
        if (!_latch.is_cancelled()) sweep_stage();
    }

    // The reduce stage's bookkeeping of photo i, its `finished`-th result.
    void reduced(std::size_t i, const ReduceResult& result, long long finished) {
        if (result.error) {
            skip(_selection[i], *result.error);
        } else if (result.write_error) {
            _encode_sources[i] = _selection[i];
            cache_not_written(*result.write_error);
        } else {
            _encode_sources[i] = *result.cache_path;
            ++(result.reused ? _reused : _created);
        }
        report(finished, (result.reused ? "cached " : "reduced ") + _selection[i].filename().string());
    }

    bool streams() const { return _caching && encodes_while_reducing(_o) && !_deep; }

    // Files of photos that are gone are counted, or removed when asked; this build's own files are in use.
    void sweep_stage() {
        std::set<std::string> in_use;
        for (std::size_t i = 0; i < _encode_sources.size(); ++i)
            if (_encode_sources[i] && reads_cache(i)) in_use.insert(_encode_sources[i]->lexically_normal().string());
        _sweep = sweep_cache(_cache_root, _o.dcim_dir, in_use, _o.prune_cache);
    }

    // The frame is read from the photo instead; the reason is told once.
    void cache_not_written(const std::string& reason) {
        ++_unwritten;
        warn_cache_unwritable(reason);
    }

    void warn_cache_unwritable(const std::string& reason) {
        if (_cache_warning) return;
        _cache_warning = "cannot write the cache in " + _cache_root.string() + ": " + reason +
                         " \u2014 frames are read from the photos";
        const std::string line = "  ! " + *_cache_warning + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    // A cache folder that cannot be made leaves the build to read every photo itself.
    bool cache_root_usable() {
        std::error_code ec;
        fs::create_directories(_cache_root, ec);
        std::optional<std::string> refused = ec ? std::optional(ec.message()) : std::nullopt;
        std::set<fs::path> folders;
        for (const fs::path& photo : _selection) folders.insert(_cache_names.at(photo).parent_path());
        for (auto folder = folders.begin(); !refused && folder != folders.end(); ++folder)
            refused = claim_cache_folder(_cache_root, *folder);
        if (!refused) return true;
        warn_cache_unwritable(*refused);
        _cache_unusable = true;
        return false;
    }

    void deflicker_stage() {
        const EffectSettings& e = _o.effects;
        // The encode sources may be cache files; the exposures were read from the photos' heads by the framing.
        _gains = compute_selection_deflicker_gains(
            {.measured = _encode_sources,
             .exposures = _framing.exposures,
             .effects = e,
             .sequence_starts = _framing.sequence_starts,
             .workers = stage_threads(_stages, Stage::deflicker),
             .progress = offset_progress(_o.progress, stage_start(Stage::deflicker), _eff_total),
             .cancel_check = _latch.as_check()});
    }

    void stabilization_stage() {
        const EffectSettings& e = _o.effects;
        _stabilization = compute_stabilization(
            _encode_sources, e.stabilize_mode, e.stabilize_window, e.stabilize_max_shift / 100.0, e.stabilize_anchors,
            stage_threads(_stages, Stage::stabilization),
            offset_progress(_o.progress, stage_start(Stage::stabilization), _eff_total), _latch.as_check(),
            _framing.sequence_starts);
    }

    // Entries of photos whose cache file could not be written are the photos themselves.
    bool reads_cache(std::size_t i) const { return _caching && *_encode_sources[i] != _selection[i]; }

    Decoded decode(std::size_t i) const {
        const std::optional<fs::path>& entry = _encode_sources[i];
        if (!entry) return {};
        if (_deep) return decode_deep(i);
        LoadedFrame loaded = reads_cache(i) ? load_cached_frame(_tasks[i], *entry)
                                            : prepare_frame(*entry, _o.width, _framing.orientations[i], _framing.white_balances[i]);
        if (!loaded.frame) return {nullptr, loaded.error};
        return {apply_frame_effects(std::move(loaded.frame), i, _gains, _stabilization), std::nullopt};
    }

    // From the photo itself: the cache holds 8-bit frames.
    Decoded decode_deep(std::size_t i) const {
        LoadedDeepFrame loaded = prepare_deep_frame(_selection[i], _o.width, _framing.orientations[i], _framing.white_balances[i]);
        if (!loaded.frame) return {nullptr, loaded.error, nullptr};
        return {nullptr, std::nullopt, _gains.empty() ? loaded.frame : apply_deep_gain(loaded.frame, _gains[i])};
    }

    BuildResult encode_stage() {
        VideoEncoder encoder(_o.output_path, EncoderSettings(_o.video, output_fps_for(_o.video.fps, _blend)));
        FrameEmitter emitter(encoder, _blend, _latch.as_check(),
                             [this](const std::string& message) { report(_encoding_at, message); });
        if (_framing.shape) emitter.set_shape(_framing.shape->width, _framing.shape->height);
        if (!_latch.is_cancelled()) streams() ? stream_frames(emitter) : encode_frames(emitter);
        // A cancel is polled before each frame only: one arriving after the last frame leaves a complete video.
        const bool cancelled = _latch.was_cancelled();
        if (!cancelled) fail_when_photos_vanished();
        if (keeps_video(cancelled, emitter.frames_written(), _o.output_path, _o.discard_cancelled_video))
            encoder.finish();
        if (emitter.frames_written() == 0 && !cancelled)
            throw Error("No frames could be written (all images failed to load).");
        return result(emitter);
    }

    // A frame that could not be loaded is counted and its photo named; true when there is one to encode.
    bool loaded(std::size_t i, const Frame& frame, const std::optional<std::string>& error) {
        if (frame) return true;
        if (error)
            skip(_selection[i], *error);
        else
            ++_skipped;
        return false;
    }

    // A photo that was there when the build started and is gone now (the card pulled out) is no damaged photo: it
    // fails the build once the stage ends.
    void skip(const fs::path& photo, const std::string& reason) {
        ++_skipped;
        _skipped_photos.push_back(report_skip(photo, reason));
        std::error_code ec;
        if (!fs::exists(photo, ec)) ++_vanished;
    }

    void fail_when_photos_vanished() const {
        if (_vanished == 0) return;
        throw Error(std::to_string(_vanished) +
                    " photo(s) went missing during the build \u2014 the card may have been removed. No video was "
                    "written; any previous video is unchanged.");
    }

    void encode_frames(FrameEmitter& emitter) {
        const long long base = stage_start(Stage::encoding);
        const auto on_decoded = [&](std::size_t i, Decoded decoded) {
            if (!_encode_sources[i] || (!decoded.deep && !loaded(i, decoded.frame, decoded.error))) return;
            _encoding_at = base + static_cast<long long>(i) + 1;
            report(_encoding_at, "encoding " + _encode_sources[i]->filename().string());
            if (decoded.deep) emitter.emit(decoded.deep);
            else emitter.emit(decoded.frame, run_of(_framing.sequence_starts, i));
            if (_cache_unusable) ++_unwritten;
        };
        run_in_order<Decoded>(stage_threads(_stages, Stage::encoding), _encode_sources.size(),
                              [this](std::size_t i) { return decode(i); }, on_decoded,
                              [this] { return _latch.is_cancelled(); });
    }

    // The reduce stage's pool hands each frame on as it is reduced, in order, with a bounded look-ahead like the
    // encode stage's; the encode stage's steps follow the last frame handed over.
    void stream_frames(FrameEmitter& emitter) {
        make_reduce_tasks();
        std::vector<std::size_t> handed;
        handed.reserve(_selection.size());
        stream_reduced(emitter, handed);
        // Not asked again: a cancel after the last frame leaves a complete video.
        if (_latch.was_cancelled()) return;
        sweep_stage();
        const long long base = stage_start(Stage::encoding);
        for (const std::size_t i : handed)
            report(base + static_cast<long long>(i) + 1, "encoding " + _encode_sources[i]->filename().string());
    }

    void stream_reduced(FrameEmitter& emitter, std::vector<std::size_t>& handed) {
        const auto on_reduced = [&](std::size_t i, const ReducedFrame& frame) {
            reduced(i, frame.result, static_cast<long long>(i) + 1);
            if (!_encode_sources[i] || !loaded(i, frame.frame.frame, frame.frame.error)) return;
            emitter.emit(frame.frame.frame);
            handed.push_back(i);
        };
        run_in_order<ReducedFrame>(stage_threads(_stages, Stage::reducing), _tasks.size(),
                                   [this](std::size_t i) { return reduce_and_load(_tasks[i]); }, on_reduced,
                                   [this] { return _latch.is_cancelled(); });
    }

    BuildResult result(const FrameEmitter& emitter) {
        BuildResult r;
        r.output_path = _o.output_path;
        r.frames_written = emitter.frames_written();
        r.frames_skipped = _skipped;
        r.skipped_photos = std::move(_skipped_photos);
        r.cache_reused = _reused;
        r.cache_created = _created;
        r.cache_unwritten = _unwritten;
        r.cache_warning = _cache_warning;
        r.cache_orphans = _sweep.orphans;
        r.cache_pruned = _sweep.pruned;
        r.workers = stage_threads(_stages, Stage::reducing);
        r.dark_removed = _dark_removed;
        r.stab_crop_percent = _stabilization ? _stabilization->crop_percent() : 0.0;
        r.stab_unmatched = _stabilization ? _stabilization->unmatched : 0;
        r.blend_frames_added = emitter.blend_frames_added();
        r.output_fps = output_fps_for(_o.video.fps, _blend);
        r.cancelled = _latch.was_cancelled();
        return r;
    }

    const BuildOptions& _o;
    CancelLatch _latch;
    BlendSettings _blend;
    bool _deep;  // 16-bit frames from the photos to the encoder
    std::vector<fs::path> _selection;
    Framing _framing;  // of the selection; its photos moved into it
    Sources _encode_sources;
    std::vector<double> _gains;
    std::optional<Stabilization> _stabilization;
    std::map<fs::path, fs::path> _cache_names;
    std::vector<ReduceTask> _tasks;
    std::optional<std::string> _cache_warning;
    CacheSweep _sweep;
    fs::path _cache_root;
    bool _caching = false;
    bool _cache_unusable = false;  // wanted, but its folder cannot be made: every frame is read from its photo
    StagePlans _stages;
    long long _n = 0, _eff_total = 0, _encoding_at = 0;
    long long _skipped = 0, _reused = 0, _created = 0, _unwritten = 0, _dark_removed = 0, _vanished = 0;
    std::vector<std::string> _skipped_photos;
};

}  // namespace

BuildResult build_timelapse(const BuildOptions& options) {
    check_output_path(options.output_path);
    check_output_suffix(options.output_path, options.video);
    const OutputLock lock(options.output_path);
    return Build(options).run();
}

}  // namespace timelapse
