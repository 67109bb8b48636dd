// SPDX-License-Identifier: GPL-3.0-or-later
// The frames the preview shows, without a widget: the photos' thumbnails loaded in the background, the build's effects
// rendered on them (gain, stabilisation, blend, or none for the original) and the caches of both.
#pragma once

#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "timelapse_app/frame.h"
#include "timelapse_app/options.h"
#include "timelapse_app/stabilize.h"

class QImage;

namespace timelapse::gui {

inline constexpr int PIXMAP_CACHE_SIZE = 256;   // raw thumbnails kept
inline constexpr int PREPARED_CACHE_SIZE = 64;  // frames with gain and stabilisation applied
inline constexpr int PREFETCH = 12;             // thumbnails requested ahead of the shown frame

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

// How frames are blended into the shown one.
enum class Blend { none, crossfade, motion_blur };

// The thumbnails and rendered frames of one sequence. Lives on the GUI thread and never waits there: thumbnails are
// asked of a loader that makes them on threads of its own and hands them back as signals; a result asked for before
// the sequence or the caches changed never arrives.
class PreviewFrames : public QObject {
    Q_OBJECT
public:
    // Thumbnails from a ThumbnailLoader of its own.
    PreviewFrames();
    // With a given thumbnail loader (request(index, path, first), keep_only(wanted), reset(), pause(paused), signal
    // loaded(index, image), optionally signal failed(index, reason)); owned from here on.
    template <class Loader>
    explicit PreviewFrames(Loader* loader);

    // A new sequence: thumbnails of the photos it keeps stay (under their new places), the rest is asked for again.
    void set_frames(const std::vector<std::filesystem::path>& photos);
    // Each tells whether the setting changed; a change of gains, stabilisation, bypass or anchor editing renders the
    // frames again. NaN values count as equal to each other.
    bool set_deflicker(const std::optional<std::vector<double>>& gains);
    bool set_stabilization(const std::optional<Stabilization>& stab);
    // mode: "crossfade", "motionblur" or anything else for none; frames at least 1.
    bool set_blend(const QString& mode, int frames);
    // The frames as photographed: neither gain nor stabilisation.
    bool set_bypass(bool on);
    // While regions are drawn the frames are shown unstabilised, so that the regions sit on the photo itself.
    bool set_anchor_edit(bool on);
    // Forgets every thumbnail, rendering and failure; everything is asked for again.
    void clear();
    // Drops the queued requests; results still on their way are ignored.
    void stop_loading() { _feed.reset(); }
    void pause_loading(bool paused) { _feed.pause(paused); }

    // Frame `index` as the preview shows it, `fade` of the way to the next one when crossfading: the prepared frame,
    // blended; the missing-frame picture when its thumbnail cannot be made; null while its thumbnail is on its way
    // (asked for ahead of the others).
    QPixmap render(int index, double fade = 0.0);
    // The thumbnail with gain and stabilisation applied, the thumbnail itself when they change nothing; null (and not
    // asked for) until the thumbnail arrived.
    QPixmap prepared(int index);
    // Asks for a thumbnail that has not failed; `first` puts it ahead of the queued ones.
    void request(int index, bool first = false);
    // Keeps the loader to the frames around `index` (and the reference) and asks for the next PREFETCH.
    void prefetch(int index);

    const std::vector<std::filesystem::path>& photos() const { return _photos; }
    int count() const { return static_cast<int>(_photos.size()); }
    bool empty() const { return _photos.empty(); }
    bool has_thumbnail(int index) const { return _cache.contains(index); }
    // The thumbnail arrived or cannot be made.
    bool settled(int index) const { return _cache.contains(index) || _failed.contains(index); }
    // Why the frame cannot be shown; null when it can.
    QString failure(int index) const { return _failed.value(index); }
    // Frames whose thumbnail arrived (or failed) since the sequence was set.
    int ready_count() const { return _ready_count; }
    std::size_t raw_cached() const { return _cache.size(); }
    std::size_t prepared_cached() const { return _prepared.size(); }

    const std::optional<std::vector<double>>& deflicker() const { return _deflicker; }
    const std::optional<Stabilization>& stabilization() const { return _stab; }
    bool enhanced() const { return _deflicker.has_value() || _stab.has_value(); }
    bool bypass() const { return _bypass; }
    // The frames are shown stabilised (there are corrections, and neither bypass nor anchor editing).
    bool stabilising() const { return _stab && !_bypass && !_anchor_edit; }
    Blend blend() const { return _blend; }
    int blend_frames() const { return _blend_frames; }
    // How far from the shown frame an arriving thumbnail changes its picture.
    int reach() const { return _blend == Blend::none ? 0 : _blend_frames; }

signals:
    // The thumbnail of `index` in the current sequence arrived, or cannot be made (`failed`).
    void arrived(int index, bool failed);

private:
    // The loader as the frames use it.
    struct Feed {
        std::function<void(int, const std::filesystem::path&, bool first)> request;
        std::function<void(const std::function<bool(int)>&)> keep_only;
        std::function<void()> reset;
        std::function<void(bool)> pause;
    };
    PreviewFrames(QObject* loader, Feed feed);
    void _on_loaded(int index, const QImage& image);
    void _on_failed(int index, const QString& reason);
    void _mark_ready(int index);
    void _rekey_cache(const std::vector<std::filesystem::path>& old_photos);
    QPixmap _crossfade(int index, double fade);
    QPixmap _motion_blur(int index);

    Feed _feed;
    std::vector<std::filesystem::path> _photos;
    std::optional<std::vector<double>> _deflicker;
    std::optional<Stabilization> _stab;
    bool _bypass = false;
    bool _anchor_edit = false;
    Blend _blend = Blend::none;
    int _blend_frames = option::BLEND_FRAMES.fallback;
    PixmapLru _cache{PIXMAP_CACHE_SIZE};
    PixmapLru _prepared{PREPARED_CACHE_SIZE};
    // Frames whose thumbnail could not be made, with the reason: not asked for again until the sequence or the caches
    // change.
    QHash<int, QString> _failed;
    // Which frames have had their thumbnail since the sequence was set, for the "preparing previews" count.
    std::vector<bool> _ready;
    int _ready_count = 0;
};

template <class Loader>
PreviewFrames::PreviewFrames(Loader* loader)
    : PreviewFrames(loader, Feed{.request = [loader](int index, const std::filesystem::path& path,
                                                     bool first) { loader->request(index, path, first); },
                                 .keep_only = [loader](const std::function<bool(int)>& wanted) { loader->keep_only(wanted); },
                                 .reset = [loader] { loader->reset(); },
                                 .pause = [loader](bool paused) { loader->pause(paused); }}) {
    connect(loader, &Loader::loaded, this, &PreviewFrames::_on_loaded);
    if constexpr (requires { &Loader::failed; }) connect(loader, &Loader::failed, this, &PreviewFrames::_on_failed);
}

}  // namespace timelapse::gui
