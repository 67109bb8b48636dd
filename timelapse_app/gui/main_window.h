// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop window: option panels with persisted settings, the live selection feeding the preview, and the
// build, draft and darkness-report jobs.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QString>
#include <QVariantMap>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "paths.h"
#include "time_left.h"
#include "timelapse_app/builder.h"
#include "timelapse_app/draft.h"
#include "timelapse_app/types.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSettings;
class QSplitter;
class QThread;
class QTimer;
class QToolButton;

namespace timelapse::gui {

class BrightnessStore;
class CaptureStore;
class StabilizationStore;
class PreviewPanel;
class JobWorker;
class ResultWorker;
class OptionPanel;
class SourcePanel;
class VideoPanel;
class SelectionPanel;
class EnhancementPanel;
class DarknessPanel;
class CachePanel;

// Opens the window and runs the event loop until it closes.
void run_qt_gui();

// Time left as "42 s", "2:05 min" or "1 h 02 min" (whole seconds rounded half to even).
QString _format_eta(double seconds);

// The width text of the window: absent for full resolution ("", "0", "original"), or the number; throws
// timelapse::Error with the user's message when it is neither.
std::optional<int> parse_width(const QString& text);

// A tooltip as the window shows it: a long plain one becomes rich text, which the tooltip wraps.
QString wrapped_tooltip(const QString& text);

// The window's minimum size on a screen whose available area, less the window frame, is `available`.
QSize fitted_minimum_size(const QSize& available);

// Where a window whose client area would be `wanted` goes so that, with its frame `margins`, it lies inside the
// screen's `available` area: made smaller where it does not fit, then moved in.
QRect fitted_geometry(const QRect& wanted, const QMargins& margins, const QRect& available);

// Message boxes go through one door so that tests can answer them. A `replace` box answers Yes for "Replace".
enum class MessageKind { information, warning, critical, question, report, replace };
using MessageHandler =
    std::function<QMessageBox::StandardButton(MessageKind kind, const QString& title, const QString& text)>;
// The box the window shows for a message of `kind`; a `replace` box has a "Replace" button of the destructive role.
std::unique_ptr<QMessageBox> message_box(MessageKind kind, const QString& title, const QString& text,
                                         QWidget* parent);

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    static std::unique_ptr<QSettings> _settings();
    static std::vector<AnchorRegion> _parse_anchors(const QString& text);
    void set_message_handler(MessageHandler handler) { _message_handler = std::move(handler); }

    bool job_running() const { return _thread != nullptr; }
    bool analysis_running() const { return _analyze_thread != nullptr; }
    std::size_t photo_count() const { return _all_images.size(); }
    // The selected photos whose brightness is still being measured.
    long long brightness_pending() const;
    const std::vector<std::filesystem::path>& preview_frames() const { return _preview_frames; }
    // The deflicker gains the preview was last given (absent: none).
    const std::optional<std::vector<double>>& preview_deflicker() const { return _preview_gains; }
    const CaptureStore& capture_store() const { return *_captures; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    friend struct MainWindowProbe;

    // Settings, look and layout (main_window.cpp).
    void _build_ui();
    QWidget* _build_header();
    QWidget* _build_left_column();
    QWidget* _build_right_pane();
    QWidget* _build_button_row();
    void _connect_panels();
    void _restore_settings();
    // The minimum size and the size kept within the screen's available area (a small screen, a large scale), the
    // window frame included: a typical frame until the window manager tells its own, then that one.
    void _fit_to_screen();
    QMargins _frame_margins() const;
    // Before the first show: the remembered geometry, or the first launch's size centred, within the screen.
    void _fit_before_show(bool restored);
    void _save_settings();
    void _log(const QString& text);
    void _refresh_log_toggle();
    void _toggle_theme();
    void _refresh_brand();
    void _refresh_draft_tooltip();
    void _on_effects_changed();

    // Jobs (main_window_jobs.cpp).
    void _start_build();
    void _start_draft();
    std::filesystem::path _draft_output_path() const;
    bool _check_anchor_settings();
    std::optional<BuildOptions> _build_options();
    DraftOptions _draft_options() const;
    void _set_running(bool running);
    void _on_progress(int cur, int total, const QString& name);
    void _on_finished(const timelapse::BuildResult& result);
    // The cache's share of the build, and why frames were read from the photos when it could not be written.
    void _log_cache(const timelapse::BuildResult& result);
    void _on_failed(const QString& error);
    // The progress bar and the status line in the failure colour, the status with its warning mark.
    void _show_failed(bool failed);
    void _cancel_build();
    void _teardown_thread();
    void _analyze_darkness();
    void _on_analyze_progress(int cur, int total, const QString& name);
    void _on_analyze_finished(const QString& report);
    void _on_analyze_failed(const QString& error);
    void _teardown_analyze_thread();
    void _clear_caches();
    void _open_video();
    void _reveal_video();
    // `speeds_key` names the settings that keep the job's stage speeds: drafts, working on thumbnails, apart from
    // builds. `size` is what is known of the job's steps before its first photo is read.
    void _start_job(ResultWorker* worker, const std::filesystem::path& output, std::vector<QString> stages,
                    const QString& speeds_key, JobSize size = {});
    QString _cancelled_outcome(const BuildResult& result) const;
    QString _what_cancel_kept(const BuildResult& result) const;
    // What a job that the close ended left at its output, for the next launch to say; called once its thread ended.
    void _remember_closed_job();
    void _tell_closed_job();
    bool _kept_shorter_video(const BuildResult& result) const;
    // The video the job wrote: Open and Show go to it.
    void _offer_video(const std::filesystem::path& video);
    // Open and Show go to the video this window wrote from the card shown, or nowhere: they follow the folder.
    void _offer_card_video();
    void _say_where_the_video_is(const QString& title, const QString& reason);
    void _prepare_job_start();
    // Asks before a job replaces a file that this window did not write for the current folder.
    bool _may_replace(const std::filesystem::path& output);
    void _remember_written(const std::filesystem::path& output);
    bool _written_from_this_card(const std::filesystem::path& video) const;
    QMessageBox::StandardButton _message(MessageKind kind, const QString& title, const QString& text);

    // Live selection and background analysis (main_window_selection.cpp).
    void _connect_stores();
    void _rescan();
    void _update_selection();
    std::pair<std::vector<std::filesystem::path>, QString> _apply_dark_filter(
        const std::vector<std::filesystem::path>& selected);
    std::pair<std::vector<std::filesystem::path>, QString> _apply_shape_filter(
        const std::vector<std::filesystem::path>& frames) const;
    QString _refresh_preview_stab();
    QString _derive_preview_stab();
    QString _refresh_preview_deflicker();
    QString _derive_preview_deflicker();
    void _refresh_background_status();
    void _update_anchor_label();
    void _on_brightness_measured();
    void _on_stab_progress(int done, int total);
    void _on_background_changed();
    void _show_outcome(const QString& text);
    void _on_anchor_edit_toggled(bool on);
    void _on_anchor_rois_changed(const std::vector<AnchorRegion>& regions);
    void _clear_anchors();
    // Each folder keeps its own anchor regions: the ones of the folder left are kept, the new folder's come back.
    void _on_folder_changed();
    void _on_fps_changed(int fps);
    // The card's sequences (main_window_sequences.cpp): the Sequence list filled once the capture times are in, the
    // choice kept per folder, and the photos it takes.
    PhotoChoice _photo_choice() const;
    // The card read for the current photos in the chosen order; null while it is read.
    std::shared_ptr<const Card> _current_card() const;
    std::vector<std::size_t> _preview_sequence_starts() const;
    const std::map<std::filesystem::path, std::size_t>& _card_positions(const std::shared_ptr<const Card>& card) const;
    // The photos the chosen sequence and order take from the folder's, and a note for the selection label.
    std::pair<std::vector<std::filesystem::path>, QString> _chosen_photos() const;
    void _read_captures();
    void _on_captures_read();
    void _on_choice_changed();
    void _remember_folder_choice();
    void _choose_reordered_sequence(const Card& card, qsizetype sequences);
    // The choice kept for the folder (its order now, its sequence once the card is read).
    void _restore_folder_choice();

    // State.
    QThread* _thread = nullptr;
    JobWorker* _worker = nullptr;
    QThread* _analyze_thread = nullptr;
    JobWorker* _analyze_worker = nullptr;
    std::vector<std::filesystem::path> _all_images;
    std::vector<std::filesystem::path> _selected;
    std::vector<std::filesystem::path> _preview_frames;
    // Each photo's place on the card last asked about: every change of the selection looks its frames up there.
    mutable std::shared_ptr<const Card> _positioned_card;
    mutable std::map<std::filesystem::path, std::size_t> _card_position;
    // Why the folder gives no photos (empty while it gives some, or while no folder is chosen).
    QString _folder_problem;
    std::optional<std::filesystem::path> _last_output;
    // The videos this window wrote, by path, each with the identity of the card it was made from (kept across
    // launches: a card reader mounts every card at the same path).
    QVariantMap _written_for;
    QString _job_card;
    double _job_started = 0.0;
    TimeLeft _time_left;
    QString _speeds_key;
    // The output's modification time when the job started (absent: no file), to tell what a cancel left there.
    std::optional<std::filesystem::file_time_type> _output_before_job;
    bool _status_shows_background = false;
    // After the close, a job's outcome only releases its thread.
    bool _closed = false;
    bool _closed_during_job = false;
    // The running job's result, set on its thread by a direct connection and read once the thread has ended.
    std::optional<BuildResult> _job_result;
    // A job's outcome stays in the status line until the user changes something.
    bool _status_holds_outcome = false;
    bool _refreshing_for_background = false;
    // Shown, and the window manager has not told its frame yet: the window fits itself again once it does.
    bool _awaiting_frame = false;
    BrightnessStore* _brightness = nullptr;
    // The preview frames' exposures, read only while deflicker evens out exposure steps.
    BrightnessStore* _exposures = nullptr;
    std::optional<std::vector<double>> _preview_gains;
    QTimer* _measure_refilter = nullptr;
    StabilizationStore* _stab_store = nullptr;
    CaptureStore* _captures = nullptr;
    // "order:sequence" by folder, as the settings keep it; folders at the default have none.
    QVariantMap _folder_sequences;
    // The photos of the sequence chosen before the order changed, sorted, while the card is read in the new order.
    std::vector<std::filesystem::path> _reordered_sequence;
    MessageHandler _message_handler;
    // Anchor regions by folder, as the settings keep them, and the folder the shown regions belong to.
    QVariantMap _folder_anchors;
    QString _anchors_folder;

    // Panels and widgets.
    SourcePanel* _source = nullptr;
    VideoPanel* _video = nullptr;
    SelectionPanel* _selection = nullptr;
    EnhancementPanel* _effects = nullptr;
    DarknessPanel* _darkness = nullptr;
    CachePanel* _cache = nullptr;
    std::vector<OptionPanel*> _panels;
    QToolButton* _theme_btn = nullptr;
    QToolButton* _about_btn = nullptr;
    QSplitter* _splitter = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _status = nullptr;
    QLabel* _status_icon = nullptr;
    QPlainTextEdit* _log_view = nullptr;
    QToolButton* _log_toggle = nullptr;
    QPushButton* _open_btn = nullptr;
    QPushButton* _reveal_btn = nullptr;
    QPushButton* _cancel_btn = nullptr;
    QPushButton* _draft_btn = nullptr;
    QPushButton* _build_btn = nullptr;
    PreviewPanel* _preview = nullptr;
};

}  // namespace timelapse::gui
