// The live preview: the panel that plays the selected frames with the build's effects rendered on the thumbnails,
// in the views of preview_view.h.
#pragma once

#include <QHash>
#include <QLabel>
#include <QPixmap>
#include <QPointF>
#include <QRect>
#include <QSet>
#include <QSlider>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "preview_view.h"
#include "timelapse_app/frame.h"
#include "timelapse_app/options.h"
#include "timelapse_app/stabilize.h"
#include "timelapse_app/types.h"

class QPushButton;
class QToolButton;
class QImage;

namespace timelapse::gui {

inline constexpr int PIXMAP_CACHE_SIZE = 256;   // raw thumbnails kept
inline constexpr int PREPARED_CACHE_SIZE = 64;  // frames with gain and stabilisation applied
inline constexpr int PREFETCH = 12;             // thumbnails requested ahead of the shown frame
inline constexpr int MAX_PLAYBACK_FPS = 30;     // highest playback timer rate

// What stands in for a frame that cannot be shown: an empty frame of `size`, crossed and marked.
QPixmap missing_frame(const QSize& size);

// Qt pixmap to an RGB Frame (pixel bytes only) and back (the pixmap owns a copy).
Frame _pixmap_to_array(const QPixmap& pixmap);
QPixmap _array_to_pixmap(const Frame& frame);

// Least-recently-used map from frame index to pixmap, most recent last.
class PixmapLru {
public:
    explicit PixmapLru(std::size_t capacity) : _capacity(capacity) {}
    // Marks the entry most recently used; null when absent.
    QPixmap get(int index);
    bool contains(int index) const { return _where.count(index) != 0; }
    void put(int index, const QPixmap& pixmap);
    void clear();
    std::size_t size() const { return _order.size(); }
    // Entries from least to most recently used.
    const std::list<std::pair<int, QPixmap>>& entries() const { return _order; }

private:
    std::size_t _capacity;
    std::list<std::pair<int, QPixmap>> _order;
    std::unordered_map<int, std::list<std::pair<int, QPixmap>>::iterator> _where;
};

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
    // With a given thumbnail loader (request(index, path, first), keep_only(wanted), reset(), pause(paused), signal
    // loaded(index, image), optionally signal failed(index, reason)); the panel owns it.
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
    void pause_loading(bool paused) { _loader_pause(paused); }

    // One playback tick; the timer calls it.
    void _advance();
    int _interval_ms() const;

    int index() const { return _index; }
    // The frame whose picture is on screen; -1 before the first.
    int shown_index() const { return _shown_index; }
    // Playback waits for the next frame's thumbnail.
    bool buffering() const { return _buffering; }
    double position() const { return _pos; }
    int frame_count() const { return static_cast<int>(_frames.size()); }
    bool playing() const { return _timer.isActive(); }
    int timer_interval() const { return _timer.interval(); }
    bool compare_mode() const { return _bypass; }
    std::size_t raw_cached() const { return _cache.size(); }
    std::size_t prepared_cached() const { return _prepared_cache.size(); }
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
    using ThumbRequest = std::function<void(int, const std::filesystem::path&, bool first)>;
    using ThumbKeep = std::function<void(const std::function<bool(int)>&)>;
    PreviewPanel(QWidget* parent, QObject* loader, ThumbRequest request, ThumbKeep keep, std::function<void()> reset,
                 std::function<void(bool)> pause);
    void _build_layout();
    const std::filesystem::path& _photo(int index) const { return _frames[static_cast<std::size_t>(index)]; }
    void _on_thumb_loaded(int index, const QImage& image);
    void _on_thumb_failed(int index, const QString& reason);
    void _on_play_toggled(bool on);
    void _on_compare_toggled(bool on);
    void _on_scrubbed(int value);
    // Arrows, Home, End and Escape; false for other keys.
    bool _navigate(int key);
    void _request(int index, bool first = false);
    bool _thumb_settled(int index) const { return _cache.contains(index) || _failed.contains(index); }
    void _mark_ready(int index);
    void _display(int index, double fade);
    // Scrubber, picture, prefetch and info lines for _index.
    void _show_current(double fade);
    QPixmap _prepared(int index);
    QPixmap _crossfade_pixmap(int index, double fade);
    QPixmap _motion_blur_pixmap(int index);
    void _prefetch(int index);
    void _refresh_effects();
    void _rekey_cache(const std::vector<std::filesystem::path>& old_frames);
    void _update_controls();
    void _sync_compare_btn();
    std::optional<DisplayWarp> _display_warp() const;
    void _apply_display_warp();
    void _update_anchor_patches();
    void _refresh_measure_bar();
    void _update_info();
    QString _extra_info() const;

    std::vector<std::filesystem::path> _frames;
    QString _placeholder = QStringLiteral("No frames selected.");
    int _index = 0;
    double _pos = 0.0;
    int _fps = option::FPS.fallback;
    bool _anchor_edit = false;
    bool _anchor_display = false;
    AnchorRegions _anchor_rois;
    bool _bypass = false;
    QString _blend_mode;  // empty, "crossfade" or "motionblur"
    int _blend_frames = option::BLEND_FRAMES.fallback;
    std::optional<BrightnessSource> _brightness_store;
    int _measure_done = 0, _measure_total = 0;
    std::optional<Stabilization> _stab;
    std::optional<std::vector<double>> _deflicker;
    PixmapLru _cache{PIXMAP_CACHE_SIZE};
    PixmapLru _prepared_cache{PREPARED_CACHE_SIZE};
    // Frames whose thumbnail could not be made, with the reason: not asked for again until the sequence or the caches
    // change.
    QHash<int, QString> _failed;
    // Which frames have had their thumbnail since the sequence was set, for the "preparing previews" count.
    std::vector<bool> _ready;
    int _ready_count = 0;
    bool _buffering = false;
    int _shown_index = -1;
    ThumbRequest _loader_request;
    ThumbKeep _loader_keep;
    std::function<void()> _loader_reset;
    std::function<void(bool)> _loader_pause;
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
PreviewPanel::PreviewPanel(Loader* loader, QWidget* parent)
    : PreviewPanel(
          parent, loader,
          [loader](int index, const std::filesystem::path& path, bool first) { loader->request(index, path, first); },
          [loader](const std::function<bool(int)>& wanted) { loader->keep_only(wanted); },
          [loader] { loader->reset(); }, [loader](bool paused) { loader->pause(paused); }) {
    connect(loader, &Loader::loaded, this, &PreviewPanel::_on_thumb_loaded);
    if constexpr (requires { &Loader::failed; }) connect(loader, &Loader::failed, this, &PreviewPanel::_on_thumb_failed);
}

template <class Store>
void PreviewPanel::set_brightness_store(const Store* store) {
    if (!store) return set_brightness_source(std::nullopt);
    set_brightness_source(
        BrightnessSource{[store](const std::filesystem::path& path) { return store->get(path); },
                         [store](const std::filesystem::path& path) { return store->is_pending(path); }});
}

}  // namespace timelapse::gui
