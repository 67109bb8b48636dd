// SPDX-License-Identifier: GPL-3.0-or-later
// The live preview: the panel that plays the selected frames and its controls; the frames come from PreviewFrames
// (preview_frames.h) and show in the views of preview_view.h.
#pragma once

#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "preview_frames.h"
#include "preview_view.h"
#include "timelapse_app/options.h"
#include "timelapse_app/stabilize.h"

class QPushButton;
class QToolButton;

namespace timelapse::gui {

inline constexpr int MAX_PLAYBACK_FPS = 30;  // highest playback timer rate

// What the panel reads from a brightness store: a photo's value and whether it is still queued.
struct BrightnessSource {
    std::function<std::optional<double>(const std::filesystem::path&)> get;
    std::function<bool(const std::filesystem::path&)> is_pending;
};

// The live preview of the right pane. GUI thread only; the main window drives it through the set_ operations.
class PreviewPanel : public QWidget {
    Q_OBJECT
public:
    // Thumbnails from a ThumbnailLoader of its own.
    explicit PreviewPanel(QWidget* parent = nullptr);
    // With a given thumbnail loader, as PreviewFrames takes it; the panel owns it.
    template <class Loader>
    explicit PreviewPanel(Loader* loader, QWidget* parent = nullptr);
    ~PreviewPanel() override;

    void set_frames(const std::vector<std::filesystem::path>& frames);
    void set_fps(int fps);
    // Any store with get(path) and is_pending(path); null hides the brightness texts and the measure bar.
    template <class Store>
    void set_brightness_store(const Store* store);
    void set_brightness_store(std::nullptr_t) { set_brightness_source(std::nullopt); }
    void set_brightness_source(std::optional<BrightnessSource> source);
    void set_anchor_rois(const AnchorRegions& rois);
    void set_anchor_display(bool on);
    void set_anchor_status(const QString& status, int done = 0, int total = 0);
    void set_anchor_edit(bool on);
    void set_stabilization(const std::optional<Stabilization>& stab);
    void set_deflicker(const std::optional<std::vector<double>>& gains);
    void set_blend(const QString& mode, int frames = 2);
    void show_frame(int index);
    // What the picture says while there are no frames.
    void set_placeholder(const QString& text);
    void stop();
    void clear_caches();
    void shutdown();
    // Thumbnails wait while a build or a draft runs.
    void pause_loading(bool paused) { _frames.pause_loading(paused); }

    // One playback tick; the timer calls it.
    void _advance();
    int _interval_ms() const;

    int index() const { return _index; }
    // The frame whose picture is on screen; -1 before the first.
    int shown_index() const { return _shown_index; }
    // Playback waits for the next frame's thumbnail.
    bool buffering() const { return _buffering; }
    double position() const { return _pos; }
    int frame_count() const { return _frames.count(); }
    bool playing() const { return _timer.isActive(); }
    int timer_interval() const { return _timer.interval(); }
    bool compare_mode() const { return _frames.bypass(); }
    std::size_t raw_cached() const { return _frames.raw_cached(); }
    std::size_t prepared_cached() const { return _frames.prepared_cached(); }
    ImageView* view() const { return _view; }
    AnchorStrip* strip() const { return _strip; }
    Scrubber* scrubber() const { return _scrubber; }
    MeasureBar* measure_bar() const { return _measure_bar; }
    QPushButton* play_button() const { return _play; }
    QPushButton* compare_button() const { return _compare; }
    QToolButton* previous_button() const { return _previous; }
    QToolButton* next_button() const { return _next; }
    QString info_text() const;
    QString time_text() const;

signals:
    void anchor_rois_changed(const timelapse::gui::AnchorRegions& regions);
    // Escape left anchor edit mode; the window unticks its own control.
    void anchor_edit_left();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Everything the constructors share once the frames are made.
    void _init();
    void _build_layout();
    const std::filesystem::path& _photo(int index) const { return _frames.photos()[static_cast<std::size_t>(index)]; }
    void _on_thumb_arrived(int index, bool failed);
    void _on_play_toggled(bool on);
    void _on_compare_toggled(bool on);
    void _on_scrubbed(int value);
    // Arrows, Home, End and Escape; false for other keys.
    bool _navigate(int key);
    void _display(int index, double fade);
    // Scrubber, picture, prefetch and info lines for _index.
    void _show_current(double fade);
    // The shown frame's fraction of the way to the next.
    double _fade() const { return _pos - std::floor(_pos); }
    void _refresh_effects();
    void _update_controls();
    void _sync_compare_btn();
    std::optional<DisplayWarp> _display_warp() const;
    void _apply_display_warp();
    void _update_anchor_patches();
    void _refresh_measure_bar();
    void _update_info();
    QString _extra_info() const;

    PreviewFrames _frames;
    QString _placeholder = QStringLiteral("No frames selected.");
    int _index = 0;
    double _pos = 0.0;
    int _fps = option::FPS.fallback;
    bool _anchor_edit = false;
    bool _anchor_display = false;
    AnchorRegions _anchor_rois;
    std::optional<BrightnessSource> _brightness_store;
    int _measure_done = 0, _measure_total = 0;
    bool _buffering = false;
    int _shown_index = -1;
    QTimer _timer;
    QTimer _measure_timer;

    ImageView* _view = nullptr;
    AnchorStrip* _strip = nullptr;
    MeasureBar* _measure_bar = nullptr;
    Scrubber* _scrubber = nullptr;
    QPushButton* _play = nullptr;
    QToolButton* _previous = nullptr;
    QToolButton* _next = nullptr;
    QPushButton* _compare = nullptr;
    QLabel* _info = nullptr;
    QLabel* _time = nullptr;
};

template <class Loader>
PreviewPanel::PreviewPanel(Loader* loader, QWidget* parent) : QWidget(parent), _frames(loader) {
    _init();
}

template <class Store>
void PreviewPanel::set_brightness_store(const Store* store) {
    if (!store) return set_brightness_source(std::nullopt);
    set_brightness_source(
        BrightnessSource{[store](const std::filesystem::path& path) { return store->get(path); },
                         [store](const std::filesystem::path& path) { return store->is_pending(path); }});
}

}  // namespace timelapse::gui
