// SPDX-License-Identifier: GPL-3.0-or-later
// The window's jobs: validating the controls, mapping them onto the core's options, running the workers and
// showing their progress and outcome; cache clearing, opening the video, and the ordered shutdown on close.
#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <chrono>
#include <cmath>

#include "brightness.h"
#include "main_window.h"
#include "panels.h"
#include "preview.h"
#include "stabilization.h"
#include "thumbs.h"
#include "timelapse_app/cache.h"
#include "timelapse_app/formats.h"
#include "worker.h"

namespace timelapse::gui {

namespace {

// How long the close waits for a cancelled job before the window goes.
constexpr int CLOSE_WAIT_MS = 500;

// The steady clock keeps running evenly when the system's date is changed, so elapsed times and
// estimates stay right. Its value has no meaning as a date; it serves for differences alone.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Pads with a zero on the left: 5 gives "05", 12 stays "12".
QString two_digits(long long value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

QString path_text(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

std::filesystem::path to_path(const QString& text) { return std::filesystem::path(text.toStdString()); }

// Empty when the time can't be read, a missing file included. Callers use that as "no video there"
// and need no exception handling.
std::optional<std::filesystem::file_time_type> modified_time(const std::filesystem::path& path) {
    std::error_code ec;
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return time;
}

// The wait cursor for the lifetime of the object.
struct WaitCursor {
    // Qt keeps override cursors on a stack, so each set needs its own restore. Tying the two to
    // the object's lifetime also restores the cursor when the scope is left by an exception.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

// Rounds before choosing the unit, so 59.7 becomes 60 and reads "1:00 min", not "60 s". 125 gives
// "2:05 min"; 3725 leaves 125 seconds after the hour, which makes "1 h 02 min".
QString _format_eta(double seconds) {
    const auto s = static_cast<long long>(std::nearbyint(seconds));
    if (s >= 3600) return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(two_digits(s % 3600 / 60));
    if (s >= 60) return QStringLiteral("%1:%2 min").arg(s / 60).arg(two_digits(s % 60));
    return QStringLiteral("%1 s").arg(s);
}

// An empty result means the photos keep their own width; an empty field, "0" and "original" in any
// letter case lead to it. Text that isn't a whole decimal number, or one too large for an int,
// throws an Error whose text is shown to the user as it is.
std::optional<int> parse_width(const QString& text) {
    const QString width = text.trimmed().toLower();
    if (width.isEmpty() || width == QStringLiteral("0") || width == QStringLiteral("original")) return std::nullopt;
    bool ok = false;
    const int value = width.toInt(&ok, 10);
    if (!ok) throw Error("Width must be a number or 'original'.");
    return value;
}

// False means that the user has already been told, so callers simply give up. Both the build and
// the draft ask here before they change anything for the new job.
bool MainWindow::_check_anchor_settings() {
    if (!_effects->anchoring() || !_effects->anchors().empty()) return true;
    _message(MessageKind::warning, QStringLiteral("No anchor regions"),
             QStringLiteral("Stabilization is set to \u201CAnchor to regions\u201D, but no regions are drawn yet.\n\n"
                            "Click \u201CDraw regions\u201D and drag rectangles on the preview over parts of the scene "
                            "that never change (a neighbour's window, a chimney \u2026), or switch the stabilization "
                            "mode."));
    return false;
}

// The names of the stages a job counts its steps in, in order.
static std::vector<QString> stage_names(const StagePlans& stages) {
    std::vector<QString> names;
    for (const StagePlan& stage : stages) names.push_back(QString::fromStdString(stage.name));
    return names;
}

// Reads the controls into a complete set of options. Empty means that a check failed and its
// message has been shown, so the caller stops silently. The checks run in order and the first
// failure ends them.
std::optional<BuildOptions> MainWindow::_build_options() {
    const QString folder = _source->folder();
    if (folder.isEmpty()) {
        _message(MessageKind::warning, QStringLiteral("Missing folder"), QStringLiteral("Please select the DCIM folder."));
        return std::nullopt;
    }
    if (!QFileInfo(folder).isDir()) {
        _message(MessageKind::warning, QStringLiteral("Invalid folder"), QStringLiteral("That folder does not exist."));
        return std::nullopt;
    }
    // An empty output gets a default beside the photo folder, with a suffix that depends on the
    // codec chosen now. It is written back to the control, so the user sees where the video goes
    // and later readers of the control get the same path.
    QString output = _source->output();
    if (output.isEmpty()) {
        output = path_text(with_container_suffix(beside_dcim(folder, QStringLiteral("timelapse.mp4")),
                                                 _video->settings().codec));
        _source->set_output(output);
    }
    std::optional<int> width;
    try {
        width = parse_width(_video->width_text());
    } catch (const Error& e) {
        _message(MessageKind::warning, QStringLiteral("Invalid width"), QString::fromUtf8(e.what()));
        return std::nullopt;
    }
    if (!_check_anchor_settings()) return std::nullopt;
    // Designated initializers must follow the order in which the struct declares its members, so a
    // new option has to be inserted at its matching place.
    BuildOptions options{
        .dcim_dir = to_path(folder),
        .output_path = to_path(output),
        .width = width,
        .choice = _photo_choice(),
        .frames = _selection->range(),
        .card = _current_card(),
        .prefer_raw = _source->prefer_raw(),
        .white_balance_per_frame = _source->white_balance_per_frame(),
        .use_cache = _cache->reuse(),
        .encode_while_reducing = true,
    };
    options.video = _video->settings();
    options.effects = _effects->settings();
    // No threshold means that the dark filter is off, and both fields then keep their defaults.
    // They are set together, so that a threshold doesn't arrive without the switch that goes with
    // it.
    if (const auto threshold = _darkness->threshold()) {
        options.skip_dark = true;
        options.dark_threshold = *threshold;
    }
    return options;
}

// The draft takes the frames already selected in the window instead of a folder to scan. That list
// still holds the dark frames, since the filter's result goes to the preview alone, so the
// threshold has to be passed along.
DraftOptions MainWindow::_draft_options() const {
    DraftOptions options{
        .frames = _selected,
        .output_path = _draft_output_path(),
        .thumb_for = sound_thumb,
        .dark_threshold = _darkness->threshold(),
    };
    options.video = _video->settings();
    options.effects = _effects->settings();
    return options;
}

// The draft gets its own name so that it doesn't land on the full video: "/videos/trip.mov" gives
// "/videos/trip_draft.mp4". The suffix is fixed, whatever the output's is. With no output set, the
// path is derived from the folder, or from "." when that is empty too.
std::filesystem::path MainWindow::_draft_output_path() const {
    const QString output = _source->output();
    if (!output.isEmpty()) {
        const std::filesystem::path path = to_path(output);
        return path.parent_path() / (path.stem().string() + "_draft.mp4");
    }
    const QString folder = _source->folder();
    return beside_dcim(folder.isEmpty() ? QStringLiteral(".") : folder, QStringLiteral("timelapse_draft.mp4"));
}

namespace {
// Brings different spellings of a path to one form for use as a key: with "/home" as the current
// directory, "a/../out.mp4" becomes "/home/out.mp4". This works on the text alone, so symbolic
// links are not followed. Storing and looking up must both go through it.
std::filesystem::path comparable(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}
}  // namespace

// Asks only where a file is present that isn't recorded as made from the photos now in the window;
// repeating a build of the same card overwrites its own video without a question.
bool MainWindow::_may_replace(const std::filesystem::path& output) {
    std::error_code ec;
    if (!std::filesystem::exists(output, ec)) return true;
    if (_written_from_this_card(output)) return true;
    const QString text =
        QStringLiteral("\u201C%1\u201D already exists in %2.\n\nIt was not made from the current folder here. "
                       "Replace it?")
            .arg(path_text(output.filename()), path_text(output.parent_path()));
    return _message(MessageKind::replace, QStringLiteral("Replace existing file?"), text) == QMessageBox::Yes;
}

// Compares the identity stored for this path with that of the photos scanned now, so the answer
// changes with the folder even though the video stays the same.
bool MainWindow::_written_from_this_card(const std::filesystem::path& video) const {
    return _written_for.value(path_text(comparable(video))).toString() == card_identity(_all_images);
}

// Uses the identity taken when the job started, not one computed now, so that the video is
// recorded for the photos it was really made from.
void MainWindow::_remember_written(const std::filesystem::path& output) {
    _written_for.insert(path_text(comparable(output)), _job_card);
}

// Clears what the previous job left behind. It must follow the last check that can refuse the
// start, or a refused job would wipe the earlier log, and it must precede the new job's first log
// line, because it empties the log.
void MainWindow::_prepare_job_start() {
    _effects->stop_anchor_edit();
    _preview->stop();
    _progress->setValue(0);
    _show_failed(false);
    _log_view->clear();
    _refresh_log_toggle();
    _open_btn->setEnabled(false);
    _reveal_btn->setEnabled(false);
}

// The common start of build and draft. The stages have to be in the order in which the job runs
// them, and the key names the settings entry with the speeds learned from earlier jobs of the same
// kind. Everything the outcome handlers read is set here before the thread starts.
void MainWindow::_start_job(ResultWorker* worker, const std::filesystem::path& output, std::vector<QString> stages,
                            const QString& speeds_key, JobSize size) {
    // Has to be read before the worker can touch the file: after a cancel, _kept_shorter_video()
    // compares against it to tell a newly written video from the one that was there before.
    _output_before_job = modified_time(output);
    _job_card = card_identity(_all_images);
    _set_running(true);
    _job_started = monotonic_seconds();
    _speeds_key = speeds_key;
    _time_left.set_speeds(_settings()->value(_speeds_key).toMap());
    _time_left.start(std::move(stages), _job_started, size);
    _worker = worker;
    _job_result.reset();
    // Runs directly in the thread that emits, so the result is stored without help from the GUI's
    // event loop. closeEvent() blocks that loop while it waits, and _remember_closed_job() can
    // still read the result once the thread has ended.
    connect(worker, &ResultWorker::finished, worker, [this](const BuildResult& result) { _job_result = result; },
            Qt::DirectConnection);
    _thread = thread_for(worker);
    // These slots change widgets, which Qt allows in the GUI thread alone; the queued connections
    // bring the calls there. They are made before the thread starts, so no early signal is lost.
    connect(worker, &JobWorker::progress, this, &MainWindow::_on_progress, Qt::QueuedConnection);
    connect(worker, &JobWorker::failed, this, &MainWindow::_on_failed, Qt::QueuedConnection);
    connect(worker, &ResultWorker::finished, this, &MainWindow::_on_finished, Qt::QueuedConnection);
    _thread->start();
}

// The checks come first and may each end the start without a trace: a running job, controls that
// don't validate, or a refusal to replace the file. The state of the previous job is cleared after
// them.
void MainWindow::_start_build() {
    if (job_running()) return;
    const auto options = _build_options();
    if (!options || !_may_replace(options->output_path)) return;
    _prepare_job_start();
    _log(QStringLiteral("Scanning ") + path_text(options->dcim_dir) + QStringLiteral(" \u2026"));
    // With nothing selected an empty path stands in for the first photo, because front() on an
    // empty vector is undefined.
    auto* worker = new BuildWorker(*options, _selected.empty() ? std::filesystem::path() : _selected.front());
    // The photo's size isn't known yet, so the job starts with zeros for it and the estimate is
    // corrected when this signal arrives. By then this function has returned, which is why the
    // lambda holds its own copy of the options.
    connect(worker, &ResultWorker::photo_size, this,
            [this, o = *options](int photo_width, int photo_height, double megabytes) {
                _time_left.set_size(build_job_size(photo_width, photo_height, megabytes, o));
            });
    // Builds and drafts keep their learned speeds under separate keys, so that quick drafts don't
    // spoil the time estimates of full builds.
    _start_job(worker, options->output_path,
               stage_names(build_stages(*options, reduces_into_cache(*options))),
               QStringLiteral("stage_speeds"), build_job_size(0, 0, 0.0, *options));
}

void MainWindow::_start_draft() {
    // This check also protects options.frames.front() further down, which needs at least one
    // frame.
    if (_selected.empty()) {
        _message(MessageKind::warning, QStringLiteral("Nothing to render"),
                 QStringLiteral("Select a DCIM folder (and a frame range) first \u2014 the draft renders the selected "
                                "frames at preview quality."));
        return;
    }
    if (job_running() || !_check_anchor_settings()) return;
    const DraftOptions options = _draft_options();
    if (!_may_replace(options.output_path)) return;
    _prepare_job_start();
    const QString note = options.dark_threshold
                             ? QStringLiteral(", skipping frames darker than ") +
                                   QString::number(*options.dark_threshold, 'f', 0)
                             : QString();
    _log(QStringLiteral("Quick draft \u2192 %1 (preview quality, all %2 selected frame(s)%3)\u2026")
             .arg(path_text(options.output_path.filename()))
             .arg(options.frames.size())
             .arg(note));
    // As in the build, the size is filled in later by photo_size; here the job starts with the
    // default size. The effects are copied because the lambda outlives the local options.
    auto* worker = new DraftWorker(options, options.frames.front());
    connect(worker, &ResultWorker::photo_size, this,
            [this, effects = options.effects](int width, int height, double megabytes) {
                _time_left.set_size(draft_job_size(width, height, megabytes, effects));
            });
    _start_job(worker, options.output_path, stage_names(draft_stages(options)),
               QStringLiteral("draft_stage_speeds"));
}

// Switches the whole window between idle and busy, so the buttons, the panel locks and the
// background stores can't get out of step. Call it with false after _teardown_thread().
void MainWindow::_set_running(bool running) {
    _build_btn->setEnabled(!running);
    _draft_btn->setEnabled(!running);
    _cancel_btn->setEnabled(running);
    for (auto* panel : _panels) panel->set_locked(running);
    // The job has the machine to itself: background measuring waits, a motion analysis starts again afterwards
    // from what it had measured.
    _brightness->pause(running);
    _exposures->pause(running);
    _preview->pause_loading(running);
    if (running) {
        _stab_store->cancel();
        return;
    }
    // Picks up the motion analysis cancelled at the start. _derive_preview_stab() asks the store
    // for it only when job_running() is false, so the thread has to be torn down before this
    // point.
    _update_selection();
}

void MainWindow::_on_progress(int cur, int total, const QString& name) {
    // The maximum goes first, because QProgressBar ignores a value outside its current range.
    _progress->setMaximum(total);
    _progress->setValue(cur);
    const double now = monotonic_seconds();
    const double elapsed = _job_started == 0.0 ? 0.0 : now - _job_started;
    const std::optional<double> left = _time_left.update(cur, total, name, now);
    QString eta;
    // The estimate is fed from the first step on but shown after three seconds, so the first jumpy
    // guesses stay hidden.
    if (left && elapsed >= 3.0)
        eta = QStringLiteral(" \u2014 about ") + _format_eta(*left) + QStringLiteral(" left");
    const QString line = QStringLiteral("[%1/%2] %3").arg(cur).arg(total).arg(name);
    _status->setText(line + eta);
    // Keeps the log short while the status line shows each step: a stage of 60 steps logs 1, 25,
    // 50 and 60.
    if (cur == 1 || cur % 25 == 0 || cur == total) _log(line);
}

// An outcome still queued from a job that the close already ended is dropped; one arriving after the close only
// releases the job's thread.
void MainWindow::_log_cache(const BuildResult& result) {
    if (result.cache_reused == 0 && result.cache_created == 0 && result.cache_unwritten == 0) return;
    QString line = QStringLiteral("Cache: %1 reused, %2 created").arg(result.cache_reused).arg(result.cache_created);
    if (result.cache_unwritten != 0)
        line += QStringLiteral(", %1 read from the photos (not written)").arg(result.cache_unwritten);
    _log(line + QStringLiteral(" (resized with %1 worker(s)).").arg(result.workers));
    if (result.cache_warning) _log(QStringLiteral("Warning: ") + QString::fromStdString(*result.cache_warning));
}

void MainWindow::_on_finished(const BuildResult& result) {
    if (!job_running()) return;
    // Comes before the check for a closed window, as the thread has to be released in that case
    // too, and before _set_running(false), which needs the job to be over.
    _teardown_thread();
    if (_closed) return;
    _set_running(false);
    if (result.cancelled) {
        const QString outcome = _cancelled_outcome(result);
        if (_kept_shorter_video(result)) _offer_video(result.output_path);
        // Must follow _set_running(false): the selection refresh in there counts as the user's and
        // would release an outcome shown earlier, letting background progress replace it.
        _show_outcome(outcome);
        _log(outcome);
        return;
    }
    _progress->setValue(_progress->maximum());
    // Reached by completed jobs alone, so the speeds measured in a cancelled or failed one are not
    // stored.
    _time_left.finish(monotonic_seconds());
    _settings()->setValue(_speeds_key, _time_left.speeds());
    const QString dark =
        result.dark_removed != 0 ? QStringLiteral(", %1 of them dark").arg(result.dark_removed) : QString();
    // The dark frames are counted apart from the other skipped ones and added here: 5 skipped and
    // 3 dark read "8 skipped, 3 of them dark".
    const QString msg = QStringLiteral("Done! Wrote %1 frame(s) (%2 skipped%3).")
                            .arg(result.frames_written)
                            .arg(result.frames_skipped + result.dark_removed)
                            .arg(dark);
    _show_outcome(msg);
    _log(msg);
    if (result.stab_crop_percent != 0.0)
        _log(QStringLiteral("Stabilized: frames cropped %1% to hide the shift correction.")
                 .arg(result.stab_crop_percent, 0, 'f', 1));
    // Taken from the panel, not from the result, so the text fits the job as long as the effects
    // are still those it was started with.
    if (const EffectSettings effects = _effects->settings(); effects.blend) {
        if (effects.blend_mode == "crossfade")
            _log(QStringLiteral("Blend: inserted %1 crossfade frame(s), output at %2 fps (same speed, smoother).")
                     .arg(result.blend_frames_added)
                     .arg(result.output_fps));
        else
            _log(QStringLiteral("Blend: motion-blur trail over %1 frame(s).").arg(effects.blend_frames));
    }
    if (result.dark_removed != 0)
        _log(QStringLiteral("Dark filter: skipped %1 dark frame(s).").arg(result.dark_removed));
    for (const std::string& skipped : result.skipped_photos)
        _log(QStringLiteral("Skipped ") + QString::fromStdString(skipped));
    _log_cache(result);
    const QString output = path_text(result.output_path);
    _log(QStringLiteral("Saved to ") + output);
    _offer_video(result.output_path);
    _message(MessageKind::information, QStringLiteral("Timelapse complete"), msg + QStringLiteral("\n\n") + output);
}

// Decides after a scan whether the buttons may open a video that is already on disk. It must exist
// and be recorded for the photos just scanned, so _all_images has to be filled first. Otherwise
// the last video is forgotten, so the buttons don't lead to another card's.
void MainWindow::_offer_card_video() {
    const QString output = _source->output();
    const std::filesystem::path video =
        output.isEmpty() ? beside_dcim(_source->folder(), QStringLiteral("timelapse.mp4")) : to_path(output);
    std::error_code ec;
    const bool ours = !_all_images.empty() && std::filesystem::exists(video, ec) && _written_from_this_card(video);
    _last_output = ours ? std::optional(video) : std::nullopt;
    _open_btn->setEnabled(ours);
    _reveal_btn->setEnabled(ours);
}

// Also records the video as made from the job's photos, so the next job to the same path replaces
// it without asking.
void MainWindow::_offer_video(const std::filesystem::path& video) {
    _last_output = video;
    _remember_written(video);
    _open_btn->setEnabled(true);
    _reveal_btn->setEnabled(true);
}

// True if the file is there and its time differs from the one noted at the start. If there was
// none before, the noted time is empty and differs from any real time, so a new file counts as
// well.
bool MainWindow::_kept_shorter_video(const BuildResult& result) const {
    const auto now = modified_time(result.output_path);
    return now && now != _output_before_job;
}

// Whether the cancelled job left its shorter video or the one that was there before (empty: neither is there).
QString MainWindow::_what_cancel_kept(const BuildResult& result) const {
    if (_kept_shorter_video(result))
        return QStringLiteral("kept the shorter video of %1 frame(s) at %2.")
            .arg(result.frames_written)
            .arg(path_text(result.output_path));
    if (modified_time(result.output_path))
        return QStringLiteral("the previous video at %1 is unchanged.").arg(path_text(result.output_path));
    return {};
}

QString MainWindow::_cancelled_outcome(const BuildResult& result) const {
    const QString kept = _what_cancel_kept(result);
    return kept.isEmpty() ? QStringLiteral("Cancelled.") : QStringLiteral("Cancelled \u2014 ") + kept;
}

// While the job still runs this returns with the flag untouched, so a later call can write the
// note. Once written, the flag is cleared and further calls do nothing.
void MainWindow::_remember_closed_job() {
    if (!_closed_during_job || job_running()) return;
    _closed_during_job = false;
    QString kept;
    // A result that isn't cancelled names its finished video, and a cancelled one is judged by
    // what is on disk. Without a result, as after a failure, the text below says that nothing was
    // written.
    if (_job_result && !_job_result->cancelled)
        kept = QStringLiteral("its video was finished at %1.").arg(path_text(_job_result->output_path));
    else if (_job_result)
        kept = _what_cancel_kept(*_job_result);
    if (kept.isEmpty()) kept = QStringLiteral("no video was written.");
    _settings()->setValue("closed_job", QStringLiteral("The window was closed during the last job \u2014 ") + kept);
}

void MainWindow::_tell_closed_job() {
    const auto s = _settings();
    const QString closed = s->value("closed_job").toString();
    if (closed.isEmpty()) return;
    // Removed as soon as it is read, so the note appears at one start and not at the following
    // ones.
    s->remove("closed_job");
    _show_outcome(closed);
    _log(closed);
}

void MainWindow::_on_failed(const QString& error) {
    if (!job_running()) return;
    _teardown_thread();
    if (_closed) return;
    _set_running(false);
    _show_outcome(QStringLiteral("Error: ") + error);
    _progress->setValue(_progress->maximum());
    // Has to come after _show_outcome(), which switches the failed state off.
    _show_failed(true);
    _log(QStringLiteral("ERROR: ") + error);
    _message(MessageKind::critical, QStringLiteral("Timelapse failed"), error);
}

// This is a request and returns at once. The buttons and locks stay as they are until the worker
// reports its outcome and the handler resets them.
void MainWindow::_cancel_build() {
    if (!_worker) return;
    _worker->cancel();
    _status->setText(QStringLiteral("Cancelling\u2026"));
    _log(QStringLiteral("Cancel requested \u2014 finishing current frame\u2026"));
}

// A second call does nothing, since both pointers are cleared together. That lets closeEvent() and
// a late outcome handler both use it.
void MainWindow::_teardown_thread() {
    if (!_thread) return;
    end_thread(_thread, _worker);
    _thread = nullptr;
    _worker = nullptr;
}

void MainWindow::_analyze_darkness() {
    if (_all_images.empty()) {
        _message(MessageKind::warning, QStringLiteral("Pick a folder"), QStringLiteral("Select the DCIM folder first."));
        return;
    }
    if (analysis_running()) return;
    _darkness->set_analyzing(true);
    _progress->setValue(0);
    _show_failed(false);
    _status->setText(QStringLiteral("Measuring frame brightness\u2026"));
    // Measures the selected frames, or the whole folder when the selection is empty. It takes the
    // slider's value because threshold() may be empty, and the report needs a number.
    auto* worker = new DarknessAnalyzeWorker(_selected.empty() ? _all_images : _selected, _darkness->slider_threshold());
    _analyze_worker = worker;
    _analyze_thread = thread_for(worker);
    connect(worker, &JobWorker::progress, this, &MainWindow::_on_analyze_progress, Qt::QueuedConnection);
    connect(worker, &DarknessAnalyzeWorker::finished, this, &MainWindow::_on_analyze_finished, Qt::QueuedConnection);
    connect(worker, &JobWorker::failed, this, &MainWindow::_on_analyze_failed, Qt::QueuedConnection);
    _analyze_thread->start();
}

void MainWindow::_on_analyze_progress(int cur, int total, const QString&) {
    _progress->setMaximum(total);
    _progress->setValue(cur);
    _status->setText(QStringLiteral("Measuring brightness [%1/%2]\u2026").arg(cur).arg(total));
}

void MainWindow::_on_analyze_finished(const QString& report) {
    if (!analysis_running()) return;
    _teardown_analyze_thread();
    if (_closed) return;
    _progress->setValue(_progress->maximum());
    _show_outcome(QStringLiteral("Analysis ready."));
    _message(MessageKind::report, QStringLiteral("Dark-frame analysis"), report);
}

void MainWindow::_on_analyze_failed(const QString& error) {
    if (!analysis_running()) return;
    _teardown_analyze_thread();
    if (_closed) return;
    // A cancelled analysis comes in through the failure signal and is told apart by this exact
    // text, so the wording must stay the same as the worker's.
    if (error == QStringLiteral("Cancelled.")) {
        _show_outcome(QStringLiteral("Analysis cancelled."));
        return;
    }
    _show_outcome(QStringLiteral("Analysis failed."));
    _message(MessageKind::warning, QStringLiteral("Analysis failed"), error);
}

void MainWindow::_teardown_analyze_thread() {
    if (_analyze_thread) {
        end_thread(_analyze_thread, _analyze_worker);
        _analyze_thread = nullptr;
        _analyze_worker = nullptr;
    }
    _darkness->set_analyzing(false);
}

// Measures first, asks with the sizes, then deletes. The reduced frames lie beside the output:
// "/videos/trip.mp4" gives "/videos/.timelapse_cache". With no output set that folder is unknown,
// and the thumbnails alone are offered.
void MainWindow::_clear_caches() {
    const QString output = _source->output();
    std::optional<std::filesystem::path> reduced;
    if (!output.isEmpty()) reduced = to_path(output).parent_path() / ".timelapse_cache";
    const std::filesystem::path thumbs = thumbs_dir();
    QStringList lines;
    {
        // The inner scope ends the wait cursor before the question appears; adding up the file
        // sizes is the slow part.
        WaitCursor wait;
        if (reduced)
            lines << QStringLiteral("Reduced frames (%1): %2")
                         .arg(path_text(*reduced),
                              QString::fromStdString(format_bytes(static_cast<double>(cache_size_bytes(*reduced)))));
        lines << QStringLiteral("Preview thumbnails: ") +
                     QString::fromStdString(format_bytes(static_cast<double>(cache_size_bytes(thumbs))));
    }
    const QString text = QStringLiteral("Delete these caches?\n\n") + lines.join(QLatin1Char('\n')) +
                         QStringLiteral("\n\nThey are rebuilt automatically when needed.");
    if (_message(MessageKind::question, QStringLiteral("Clear caches"), text) != QMessageBox::Yes) return;
    if (reduced) clear_cache(*reduced);
    clear_cache(thumbs);
    _preview->clear_caches();
    _show_outcome(QStringLiteral("Caches cleared."));
}

void MainWindow::_open_video() {
    // The video may have been moved or deleted since it was offered; the click then has no effect.
    if (!_last_output || !std::filesystem::exists(*_last_output)) return;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path_text(*_last_output))))
        _say_where_the_video_is(QStringLiteral("Cannot open the video"),
                                QStringLiteral("No program to play videos could be started on this system."));
}

void MainWindow::_reveal_video() {
    if (!_last_output || !std::filesystem::exists(*_last_output)) return;
#ifdef Q_OS_MACOS
    // QProcess::execute() returns a negative number if the program couldn't be started or crashed;
    // an exit code of zero or more means that it ran.
    const bool shown =
        QProcess::execute(QStringLiteral("open"), {QStringLiteral("-R"), path_text(*_last_output)}) >= 0;
#else
    const bool shown =
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path_text(*_last_output)).absolutePath()));
#endif
    if (!shown)
        _say_where_the_video_is(QStringLiteral("Cannot show the video"),
                                QStringLiteral("No file manager could be started on this system."));
}

// Needs _last_output to be set. Both callers have checked that before they get here.
void MainWindow::_say_where_the_video_is(const QString& title, const QString& reason) {
    _message(MessageKind::warning, title,
             reason + QStringLiteral("\n\nThe video is at:\n") + path_text(*_last_output));
}

// The window goes at once: a job still closing its video (after the frame in hand) is waited for only briefly
// here, and otherwise when its outcome arrives or the window is destroyed.
void MainWindow::closeEvent(QCloseEvent* event) {
    // Set before anything else, so that an outcome delivered from now on releases its thread and
    // leaves the widgets alone.
    _closed = true;
    // Must be noted before the teardown below, after which job_running() no longer tells that
    // there was a job.
    _closed_during_job = job_running();
    if (_worker) _worker->cancel();
    if (_analyze_worker) _analyze_worker->cancel();
    // One deadline serves both waits, so the window is held up for 500 ms in total: if the job
    // takes 400, the analysis has 100 left. Both workers were cancelled above and wind down at the
    // same time.
    const QDeadlineTimer deadline(CLOSE_WAIT_MS);
    for (QThread* thread : {_thread, _analyze_thread})
        if (thread) thread->quit();
    // Torn down only if the thread has really ended. Otherwise the pointers stay, and the queued
    // outcome finds the job still running and releases it.
    if (_thread && _thread->wait(deadline)) _teardown_thread();
    _remember_closed_job();
    if (_analyze_thread && _analyze_thread->wait(deadline)) _teardown_analyze_thread();
    _brightness->shutdown();
    _exposures->shutdown();
    _stab_store->cancel();
    _preview->shutdown();
    _save_settings();
    QMainWindow::closeEvent(event);
}

}  // namespace timelapse::gui
