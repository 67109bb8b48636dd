// The desktop window: option panels with persisted settings, the live selection feeding the preview, and the
// build, draft and darkness-report jobs.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "time_left.h"
#include "timelapse_app/builder.h"
#include "timelapse_app/draft.h"
#include "timelapse_app/types.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSettings;
class QSlider;
class QSpinBox;
class QSplitter;
class QThread;
class QTimer;
class QToolButton;

namespace timelapse::gui {

class BrightnessStore;
class StabilizationStore;
class PreviewPanel;
class JobWorker;
class ResultWorker;

// Opens the window and runs the event loop until it closes.
void run_qt_gui();

// Time left as "42 s", "2:05 min" or "1 h 02 min" (whole seconds rounded half to even).
QString _format_eta(double seconds);

// Where a video goes when no output is given: "<name>" beside a folder called DCIM (any case), else inside it.
std::filesystem::path beside_dcim(const QString& folder, const QString& name);
// A saved file name with ".mp4" appended unless it already ends so (any case).
QString with_mp4_suffix(const QString& path);
// The width text of the window: absent for full resolution ("", "0", "original"), or the number; throws
// timelapse::Error with the user's message when it is neither.
std::optional<int> parse_width(const QString& text);
// Regions as "x,y,w,h;..." with four decimals each.
QString format_anchors(const std::vector<AnchorRegion>& regions);

// Message boxes go through one door so that tests can answer them.
enum class MessageKind { information, warning, critical, question, report };
using MessageHandler =
    std::function<QMessageBox::StandardButton(MessageKind kind, const QString& title, const QString& text)>;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

    static std::unique_ptr<QSettings> _settings();
    static std::vector<AnchorRegion> _parse_anchors(const QString& text);
    void set_message_handler(MessageHandler handler) { message_handler_ = std::move(handler); }

    // Settings, pickers, look (main_window.cpp).
    void _restore_settings();
    void _save_settings();
    void _log(const QString& text);
    void _pick_dcim();
    void _pick_output();
    void _use_dcim(const QString& folder);
    void _use_output(const QString& path);
    void _toggle_theme();
    void _refresh_brand();
    void _sync_stabilize();
    void _sync_blend();

    // Jobs (main_window_jobs.cpp).
    void _start_build();
    void _start_draft();
    std::filesystem::path _draft_output_path() const;
    std::optional<std::vector<AnchorRegion>> _active_anchors() const;
    bool _check_anchor_settings();
    std::optional<BuildOptions> _build_options();
    DraftOptions _draft_options() const;
    void _set_running(bool running);
    void _on_progress(int cur, int total, const QString& name);
    void _on_finished(const timelapse::BuildResult& result);
    void _on_failed(const QString& error);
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
    bool job_running() const { return _thread != nullptr; }
    bool analysis_running() const { return _analyze_thread != nullptr; }

    // Live selection and background analysis (main_window_selection.cpp).
    void _rescan();
    void _update_selection();
    std::pair<std::vector<std::filesystem::path>, QString> _apply_dark_filter(
        const std::vector<std::filesystem::path>& selected);
    QString _refresh_preview_stab();
    QString _derive_preview_stab();
    QString _refresh_preview_deflicker();
    void _refresh_background_status();
    void _update_anchor_label();
    void _on_brightness_measured();
    void _on_stab_progress(int done, int total);
    void _on_background_changed();
    void _show_outcome(const QString& text);
    void _on_anchor_edit_toggled(bool on);
    void _on_anchor_rois_changed(const std::vector<AnchorRegion>& regions);
    void _clear_anchors();
    void _on_fps_changed(int fps);

    // State.
    QThread* _thread = nullptr;
    JobWorker* _worker = nullptr;
    QThread* _analyze_thread = nullptr;
    JobWorker* _analyze_worker = nullptr;
    std::vector<std::filesystem::path> _all_images;
    std::vector<std::filesystem::path> _selected;
    std::vector<std::filesystem::path> _preview_frames;
    std::vector<AnchorRegion> _anchor_rois;
    // Why the folder gives no photos (empty while it gives some, or while no folder is chosen).
    QString _folder_problem;
    std::optional<std::filesystem::path> _last_output;
    double _job_started = 0.0;
    TimeLeft _time_left;
    // The output's modification time when the job started (absent: no file), to tell what a cancel left there.
    std::optional<std::filesystem::file_time_type> _output_before_job;
    bool _status_shows_background = false;
    // After the close, a job's outcome only releases its thread.
    bool _closed = false;
    // A job's outcome stays in the status line until the user changes something.
    bool _status_holds_outcome = false;
    bool _refreshing_for_background = false;
    BrightnessStore* _brightness = nullptr;
    QTimer* _measure_refilter = nullptr;
    StabilizationStore* _stab_store = nullptr;
    QTimer* _dark_refilter = nullptr;

    // Widgets.
    QToolButton* theme_btn = nullptr;
    QSplitter* splitter = nullptr;
    QLineEdit* dcim_edit = nullptr;
    QLineEdit* output_edit = nullptr;
    QPushButton* browse_btn = nullptr;
    QPushButton* save_as_btn = nullptr;
    QSpinBox* fps_spin = nullptr;
    QComboBox* width_combo = nullptr;
    QSlider* quality_slider = nullptr;
    QLabel* quality_label = nullptr;
    QComboBox* codec_combo = nullptr;
    QSpinBox* start_spin = nullptr;
    QSpinBox* end_spin = nullptr;
    QSpinBox* step_spin = nullptr;
    QSpinBox* limit_spin = nullptr;
    QLabel* selection_label = nullptr;
    QCheckBox* deflicker_check = nullptr;
    QSpinBox* deflicker_window_spin = nullptr;
    QCheckBox* stabilize_check = nullptr;
    QComboBox* stabilize_mode_combo = nullptr;
    QSpinBox* stabilize_window_spin = nullptr;
    QSpinBox* stabilize_shift_spin = nullptr;
    QPushButton* anchor_edit_btn = nullptr;
    QPushButton* anchor_clear_btn = nullptr;
    QLabel* anchor_label = nullptr;
    QCheckBox* blend_check = nullptr;
    QComboBox* blend_mode_combo = nullptr;
    QSpinBox* blend_frames_spin = nullptr;
    QLabel* blend_fps_label = nullptr;
    QGroupBox* darkness_group = nullptr;
    QSlider* dark_slider = nullptr;
    QLabel* dark_label = nullptr;
    QPushButton* dark_analyze_btn = nullptr;
    QCheckBox* cache_check = nullptr;
    QPushButton* clear_caches_btn = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* status = nullptr;
    QPlainTextEdit* log = nullptr;
    QPushButton* open_btn = nullptr;
    QPushButton* reveal_btn = nullptr;
    QPushButton* cancel_btn = nullptr;
    QPushButton* draft_btn = nullptr;
    QPushButton* build_btn = nullptr;
    PreviewPanel* preview = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _build_ui();
    QWidget* _build_header();
    QWidget* _build_left_column();
    QWidget* _build_right_pane();
    QGroupBox* _build_source_group();
    QGroupBox* _build_video_group();
    QGroupBox* _build_selection_group();
    QGroupBox* _build_enhancement_group();
    QGroupBox* _build_darkness_group();
    QGroupBox* _build_cache_group();
    QWidget* _build_button_row();
    void _connect_stores();
    void _start_job(ResultWorker* worker, const std::filesystem::path& output, std::vector<QString> stages);
    QString _cancelled_outcome(const BuildResult& result) const;
    void _say_where_the_video_is(const QString& title, const QString& reason);
    void _prepare_job_start();
    QString _stabilize_mode() const;
    QString _blend_mode() const;
    QMessageBox::StandardButton _message(MessageKind kind, const QString& title, const QString& text);

    MessageHandler message_handler_;
};

}  // namespace timelapse::gui
