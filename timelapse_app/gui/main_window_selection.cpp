// SPDX-License-Identifier: GPL-3.0-or-later
// The live selection: which photos a build would use, the preview's dark filter and the effects derived on the GUI
// thread from the stores' background measurements, and the background status line.
#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <span>
#include <unordered_map>

#include "brightness.h"
#include "captures.h"
#include "main_window.h"
#include "panels.h"
#include "preview.h"
#include "stabilization.h"
#include "timelapse_app/deflicker_exposure.h"
#include "timelapse_app/images.h"

namespace timelapse::gui {
namespace {

// Whether each frame's photo records the camera's automatic exposure, from the card's heads; unknown until the card
// is read.
std::vector<std::optional<bool>> automatic_exposures(const Card* card, const std::vector<std::filesystem::path>& frames) {
    // One entry per frame, in the order of the frames. Empty stands for unknown and remains for a
    // frame that isn't on the card.
    std::vector<std::optional<bool>> automatic(frames.size());
    if (!card) return automatic;
    std::unordered_map<std::string, const PhotoInfo*> infos;
    // Indexes the card by path, so that each frame takes one lookup instead of a search through
    // the card. The photo and its info share an index, and the stored pointers are good for as
    // long as the card lives.
    for (std::size_t i = 0; i < card->photos.size(); ++i) infos.emplace(card->photos[i].string(), &card->infos[i]);
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (const auto found = infos.find(frames[i].string()); found != infos.end())
            automatic[i] = found->second->exposure.automatic();
    return automatic;
}

}  // namespace

// The stores work in the background and report by signals. Most lead to a full refresh of the
// selection; single brightness values go through the _measure_refilter timer first, and motion
// progress updates texts alone.
void MainWindow::_connect_stores() {
    connect(_brightness, &BrightnessStore::finished, this, &MainWindow::_on_background_changed);
    connect(_measure_refilter, &QTimer::timeout, this, &MainWindow::_on_background_changed);
    connect(_brightness, &BrightnessStore::measured, this, &MainWindow::_on_brightness_measured);
    connect(_exposures, &BrightnessStore::finished, this, &MainWindow::_on_background_changed);
    connect(_stab_store, &StabilizationStore::finished, this, &MainWindow::_on_background_changed);
    connect(_stab_store, &StabilizationStore::progressed, this, &MainWindow::_on_stab_progress);
    connect(_captures, &CaptureStore::finished, this, &MainWindow::_on_captures_read);
}

// Replaces the photo list with what the folder holds now and refreshes everything that depends on
// it. A problem doesn't leave as an exception: it becomes _folder_problem, which the status line,
// the preview's placeholder and the summary show. An empty folder field isn't a problem and just
// clears the list.
void MainWindow::_rescan() {
    const QString folder = _source->folder();
    const std::filesystem::path path(folder.toStdString());
    std::error_code ec;
    _all_images.clear();
    _folder_problem.clear();
    if (folder.isEmpty()) return _update_selection();
    if (!std::filesystem::is_directory(path, ec)) {
        _folder_problem = QStringLiteral("That folder does not exist: ") + folder;
    } else {
        try {
            const bool prefer_raw = _source->prefer_raw();
            _all_images = collect_images(path, {.prefer_raw = prefer_raw});
            // Pairs of a RAW and a JPEG file make the other choice give other files.
            _source->offer_prefer_raw(collect_images(path, {.prefer_raw = !prefer_raw}) != _all_images);
            _source->offer_white_balance(std::any_of(_all_images.begin(), _all_images.end(), has_raw_extension));
            if (_all_images.empty()) _folder_problem = QStringLiteral("No JPG images found under ") + folder;
        } catch (const std::exception& e) {
            _folder_problem = QStringLiteral("Can't scan folder: ") + QString::fromUtf8(e.what());
        }
    }
    // From here on the steps work with the new photo list, so they can't move above the scan.
    _read_captures();
    _offer_card_video();
    _show_failed(false);
    _status->setText(_folder_problem.isEmpty() ? QStringLiteral("Found %1 image(s).").arg(_all_images.size())
                                              : _folder_problem);
    // The text just set is neither background progress nor an outcome. With both flags off,
    // progress may replace it, but the end of background work doesn't turn it into "Ready." unless
    // progress was shown in between.
    _status_shows_background = false;
    _status_holds_outcome = false;
    _update_selection();
}

// A refresh that the stores caused rather than the user.
void MainWindow::_on_background_changed() {
    // Tells _refresh_background_status() that the user did nothing, so an outcome on the status
    // line stays readable while measurements keep arriving.
    _refreshing_for_background = true;
    _update_selection();
    _refreshing_for_background = false;
}

// Puts a result on the status line and holds it there. Background refreshes leave it alone; the
// next refresh caused by the user releases it.
void MainWindow::_show_outcome(const QString& text) {
    _show_failed(false);
    _status->setText(text);
    _status_holds_outcome = true;
    _status_shows_background = false;
}

// The central refresh, run after a change of a control and after background results. The chosen
// photos are cut to the range, then the dark and the shape filter thin them out. _selected keeps
// the list before the filters, which is what gets measured and drafted, while _preview_frames
// holds what is left.
void MainWindow::_update_selection() {
    const FrameRange range = _selection->range();
    const auto [chosen, choice_note] = _chosen_photos();
    _selected = select_frames(chosen, range.start, range.end, range.step, range.limit);
    auto [lit, dark_note] = _apply_dark_filter(_selected);
    auto [frames, shape_note] = _apply_shape_filter(lit);
    dark_note += shape_note;
    // An unchanged list isn't handed over again, because this runs often while measurements come
    // in.
    if (frames != _preview_frames) {
        _preview_frames = frames;
        _preview->set_frames(_preview_frames);
    }
    // Both work on _preview_frames, so they have to follow its update above.
    const QString stab_note = _refresh_preview_stab();
    const QString deflicker_note = _refresh_preview_deflicker();
    _preview->set_placeholder(!_folder_problem.isEmpty() ? _folder_problem
                             : _all_images.empty()     ? QStringLiteral("No preview \u2014 select a DCIM folder.")
                                                       : QStringLiteral("No frames selected."));
    if (_all_images.empty()) {
        _selection->set_summary(_folder_problem.isEmpty() ? QStringLiteral("No images.") : _folder_problem);
    } else {
        const int fps = _video->settings().fps;
        // The lower bound of 1 avoids a division by zero. 240 frames at 24 fps give 10.0 seconds.
        const double seconds = static_cast<double>(_preview_frames.size()) / std::max(1, fps);
        // The choice note is appended after the last arg(), so a percent sign in it can't be taken
        // for a placeholder.
        _selection->set_summary(QStringLiteral("%1 of %2 frames selected%3%4%5 \u2192 ~%6s of video at %7 fps.")
                                     .arg(_preview_frames.size())
                                     .arg(chosen.size())
                                     .arg(dark_note, stab_note, deflicker_note)
                                     .arg(seconds, 0, 'f', 1)
                                     .arg(fps) +
                                choice_note);
    }
    // Stays last, since the steps above may have asked the stores for new measurements, which the
    // pending counts then include.
    _refresh_background_status();
}

// Returns the frames to show and a note for the summary. A frame without a value yet is kept, so
// the preview starts full and loses its dark frames as they are measured. The limit itself passes:
// at a threshold of 20, 19.5 is hidden and 20.0 stays.
std::pair<std::vector<std::filesystem::path>, QString> MainWindow::_apply_dark_filter(
    const std::vector<std::filesystem::path>& selected) {
    const std::optional<int> threshold = _darkness->threshold();
    if (!threshold || selected.empty()) {
        // With the filter off the preview mustn't go on using brightness values, so the store is
        // taken away from it.
        _preview->set_brightness_store(nullptr);
        return {selected, QString()};
    }
    _brightness->ensure(selected);
    _preview->set_brightness_store(_brightness);
    std::vector<std::filesystem::path> kept;
    kept.reserve(selected.size());
    long long hidden = 0;
    for (const auto& path : selected) {
        const std::optional<double> value = _brightness->get(path);
        if (value && *value < *threshold)
            ++hidden;
        else
            kept.push_back(path);
    }
    QString note;
    if (hidden > 0) note = QStringLiteral(" (%1 dark hidden)").arg(hidden);
    if (const auto pending = _brightness->pending_among(selected); pending > 0)
        note += QStringLiteral(" (measuring %1\u2026)").arg(pending);
    return {std::move(kept), note};
}

// The label is updated here because the derivation below has many exits, and each may follow a
// change in the matching state.
QString MainWindow::_refresh_preview_stab() {
    const QString note = _derive_preview_stab();
    _update_anchor_label();
    return note;
}

// Sets the preview's corrections from what the store has measured and returns a note for the
// summary, empty when there is nothing to tell. The checks go from missing preconditions over
// waiting to the finished corrections; until those exist the preview runs without new ones.
QString MainWindow::_derive_preview_stab() {
    const EffectSettings effects = _effects->settings();
    const bool on = effects.stabilize;
    const bool anchoring = _effects->anchoring();
    const std::vector<AnchorRegion>& regions = _effects->anchors();
    _preview->set_anchor_display(anchoring);
    // Clears the corrections and the anchor status together, so that neither is left over from an
    // earlier setting.
    const auto no_stabilization = [this](const QString& note) {
        _preview->set_stabilization(std::nullopt);
        _preview->set_anchor_status(QString());
        return note;
    };
    // Motion is measured between frames, so a single one gives nothing to correct.
    if (!on || _preview_frames.size() < 2) return no_stabilization({});
    if (anchoring && regions.empty()) return no_stabilization(QStringLiteral(" (draw anchor regions on the preview)"));
    // Until the brightness of the selection is known, dark frames keep dropping out of the list,
    // and an analysis begun now would be for frames that are about to change.
    if (_darkness->threshold() && _brightness->pending_among(_selected) > 0)
        return no_stabilization(QStringLiteral(" (stabilization waits for the brightness scan)"));
    // While a job runs the analysis waits (the job has the machine); it goes on afterwards from what it measured.
    const QString measuring_note =
        anchoring ? QStringLiteral(" (matching anchors\u2026)") : QStringLiteral(" (analyzing motion\u2026)");
    if (job_running() && !_stab_store->ready()) return measuring_note;
    // An empty anchor set asks for the pairwise analysis.
    if (!job_running())
        _stab_store->ensure(_preview_frames,
                            anchoring ? std::span<const AnchorRegion>(regions) : std::span<const AnchorRegion>());
    if (_stab_store->pending()) {
        _preview->set_stabilization(std::nullopt);
        const auto [done, total] = _stab_store->progress();
        _preview->set_anchor_status(anchoring ? QStringLiteral("measuring") : QString(), done, total);
        return measuring_note;
    }
    // Mode, window and largest shift aren't part of the request to ensure(), so changing them
    // derives new corrections from the same measurements. The shift is set in percent and passed
    // as a fraction: 5 becomes 0.05.
    const auto corrections = _stab_store->stabilization(effects.stabilize_mode, effects.stabilize_window,
                                                        effects.stabilize_max_shift / 100.0);
    _preview->set_stabilization(corrections);
    if (!anchoring) {
        _preview->set_anchor_status(QString());
        return {};
    }
    _preview->set_anchor_status(corrections ? QStringLiteral("ready") : QStringLiteral("failed"));
    return corrections ? QString() : QStringLiteral(" (anchors couldn't be matched)");
}

QString MainWindow::_refresh_preview_deflicker() {
    // Cleared first, so the early exits of the derivation leave the preview without gains rather
    // than with those of an earlier selection.
    _preview_gains.reset();
    const QString note = _derive_preview_deflicker();
    _preview->set_deflicker(_preview_gains);
    return note;
}

// The gains come from the stores' values, so a change of an option is followed at once.
QString MainWindow::_derive_preview_deflicker() {
    const EffectSettings effects = _effects->settings();
    // Fewer than three frames get no gains.
    if (!effects.deflicker || _preview_frames.size() < 3) return {};
    _brightness->ensure(_preview_frames);
    // The gains depend on the whole sequence, so none are computed from a partly measured one; the
    // store's finished signal brings the refresh that gets past this point.
    if (_brightness->pending_among(_preview_frames) > 0) return QStringLiteral(" (measuring brightness\u2026)");
    std::vector<std::optional<double>> exposures;
    std::vector<std::optional<bool>> automatic;
    if (effects.deflicker_exposure) {
        _exposures->ensure(_preview_frames);
        if (_exposures->pending_among(_preview_frames) > 0) return QStringLiteral(" (reading exposures\u2026)");
        exposures.reserve(_preview_frames.size());
        for (const auto& path : _preview_frames) exposures.push_back(_exposures->get(path));
        automatic = automatic_exposures(_current_card().get(), _preview_frames);
    }
    // The means, and with the exposure option on also the exposures and the automatic flags, line
    // up with _preview_frames by index. With that option off the other two are passed empty.
    std::vector<std::optional<double>> means;
    means.reserve(_preview_frames.size());
    for (const auto& path : _preview_frames) means.push_back(_brightness->get(path));
    _preview_gains = selection_deflicker_gains(means, exposures, effects, _preview_sequence_starts(), automatic);
    return {};
}

// Writes the progress of the background work to the status line. A running job or analysis has
// that line to itself. The two flags record what the line holds now, an outcome or background
// progress, and so decide whether it may be replaced.
void MainWindow::_refresh_background_status() {
    if (job_running() || analysis_running()) return;
    if (_status_holds_outcome) {
        if (_refreshing_for_background) return;
        _status_holds_outcome = false;
    }
    QStringList parts;
    if (!_selected.empty()) {
        const auto total = static_cast<long long>(_selected.size());
        // Counts what is done: 50 pending out of 200 selected reads "150/200". The selection
        // before the dark filter is used, as the filter needs values for those frames too.
        if (const auto pending = _brightness->pending_among(_selected); pending > 0)
            parts << QStringLiteral("measuring brightness %1/%2").arg(total - pending).arg(total);
    }
    if (const auto pending = _exposures->pending_among(_preview_frames); pending > 0) {
        const auto total = static_cast<long long>(_preview_frames.size());
        parts << QStringLiteral("reading exposures %1/%2").arg(total - pending).arg(total);
    }
    if (_effects->settings().stabilize && _stab_store->pending()) {
        const auto [done, total] = _stab_store->progress();
        // The counter is left out until the store knows its total, which avoids showing "0/0".
        const QString tick = total > 0 ? QStringLiteral(" %1/%2").arg(done).arg(total) : QString();
        parts << (_effects->anchoring() ? QStringLiteral("matching anchor regions")
                                                                 : QStringLiteral("analyzing motion for stabilization")) +
                     tick;
    }
    if (!parts.isEmpty()) {
        _show_failed(false);
        _status->setText(QStringLiteral("Background: ") + parts.join(QStringLiteral(" \u00B7 ")) + QStringLiteral("\u2026"));
        _status_shows_background = true;
    } else if (_status_shows_background) {
        _show_failed(false);
        _status->setText(QStringLiteral("Ready."));
        _status_shows_background = false;
    }
}

// The number of regions is shown whatever the mode, the matching state only while anchoring is on,
// because otherwise the store's state belongs to the pairwise analysis.
void MainWindow::_update_anchor_label() {
    const std::size_t count = _effects->anchors().size();
    if (count == 0) {
        _effects->set_anchor_text(QStringLiteral("none yet \u2014 draw on the preview"));
        return;
    }
    QString text = QStringLiteral("%1 region(s)").arg(count);
    if (_effects->anchoring()) {
        if (_stab_store->pending()) {
            const auto [done, total] = _stab_store->progress();
            text += total > 0 ? QStringLiteral(" \u2014 matching %1/%2\u2026").arg(done).arg(total)
                              : QStringLiteral(" \u2014 matching\u2026");
        } else if (_stab_store->ready()) {
            text += QStringLiteral(" \u2014 matched \u2713");
        }
    }
    _effects->set_anchor_text(text);
}

void MainWindow::_on_brightness_measured() {
    // Gathers a burst of values into one refresh. A timer already running isn't restarted, since
    // steady arrivals would then put off its timeout again and again. Without the dark filter or
    // deflicker no frame depends on these values, and no refresh is needed.
    if ((_darkness->threshold() || _effects->settings().deflicker) && !_measure_refilter->isActive())
        _measure_refilter->start();
}

// Progress changes no frame and no correction, so the texts are updated without the full selection
// refresh. The flag keeps a held outcome in place, as in _on_background_changed().
void MainWindow::_on_stab_progress(int done, int total) {
    if (_effects->anchoring())
        _preview->set_anchor_status(QStringLiteral("measuring"), done, total);
    _update_anchor_label();
    _refreshing_for_background = true;
    _refresh_background_status();
    _refreshing_for_background = false;
}

void MainWindow::_on_anchor_edit_toggled(bool on) {
    _preview->set_anchor_edit(on);
}

// Regions are taken in the form the settings keep, so that what is measured now still matches after a relaunch.
void MainWindow::_on_anchor_rois_changed(const std::vector<AnchorRegion>& regions) {
    _effects->set_anchors(parse_anchors(format_anchors(regions)));
    // Kept per folder, so that coming back to a card brings its regions back. With no folder known
    // there is no key to store them under.
    if (!_anchors_folder.isEmpty()) _folder_anchors.insert(_anchors_folder, format_anchors(_effects->anchors()));
    _update_anchor_label();
}

// Passes on the regions the effects panel holds, so the panel's list has to be empty before this
// is called.
void MainWindow::_clear_anchors() {
    if (!_anchors_folder.isEmpty()) _folder_anchors.remove(_anchors_folder);
    _preview->set_anchor_rois(_effects->anchors());
    _update_anchor_label();
}

void MainWindow::_on_folder_changed() {
    const QString folder = _source->folder();
    if (folder != _anchors_folder) {
        // The regions of the folder being left must be stored before _anchors_folder changes and
        // the panel gets the new folder's set.
        if (!_anchors_folder.isEmpty() && !_effects->anchors().empty())
            _folder_anchors.insert(_anchors_folder, format_anchors(_effects->anchors()));
        _anchors_folder = folder;
        _effects->set_anchors(parse_anchors(_folder_anchors.value(folder).toString()));
        _preview->set_anchor_rois(_effects->anchors());
        _update_anchor_label();
        // Comes before the scan, so that the refresh at its end already works with the choice
        // restored for this folder.
        _restore_folder_choice();
    }
    _rescan();
}

// The selection is refreshed although no frame changes, because the summary's length in seconds
// depends on the rate.
void MainWindow::_on_fps_changed(int fps) {
    _preview->set_fps(fps);
    _effects->set_fps(fps);
    _update_selection();
}

}  // namespace timelapse::gui
