// SPDX-License-Identifier: GPL-3.0-or-later
// The preview's frames: thumbnails, their caches and the effects rendered on them.
#include "preview_frames.h"

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "theme.h"
#include "thumbs.h"
#include "timelapse_app/deflicker.h"

namespace timelapse::gui {

namespace {

// Equal values, with NaN equal to NaN, so that a repeated NaN does not count as a change.
bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Two absent lists are equal, and an absent one differs from a present one. The four-iterator
// std::equal compares the lengths too, so lists of different size count as changed instead of
// being read past the end.
bool same_gains(const std::optional<std::vector<double>>& a, const std::optional<std::vector<double>>& b) {
    if (!a || !b) return !a && !b;
    return std::equal(a->begin(), a->end(), b->begin(), b->end(), same_value);
}

bool same_correction(const Correction& a, const Correction& b) {
    return same_value(a.dx, b.dx) && same_value(a.dy, b.dy) && same_value(a.angle, b.angle) &&
           same_value(a.scale, b.scale);
}

// Corrections are compared one by one, the reference as an optional, so "no reference" differs
// from "reference 0".
bool same_stabilization(const std::optional<Stabilization>& a, const std::optional<Stabilization>& b) {
    if (!a || !b) return !a && !b;
    return same_value(a->crop_x, b->crop_x) && same_value(a->crop_y, b->crop_y) && a->reference == b->reference &&
           std::equal(a->corrections.begin(), a->corrections.end(), b->corrections.begin(), b->corrections.end(),
                      same_correction);
}

// A new pixmap of the first layer's size: black, then every layer drawn over it scaled to the full rectangle.
QPixmap composite(const std::vector<std::pair<QPixmap, double>>& layers) {
    // The list must not be empty. The first layer sets the size of the result, and a layer of
    // another shape is stretched to it.
    const QSize size = layers.front().first.size();
    QPixmap out(size);
    out.fill(Qt::black);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF target(out.rect());
    for (const auto& [layer, opacity] : layers) {
        // Each layer hides what lies below it in proportion to its opacity: with 1.0 and then 0.25
        // the result is 0.75 of the first plus 0.25 of the second.
        painter.setOpacity(opacity);
        // Frames of one size are blended as they are; the scaling path would convert every layer first.
        if (layer.size() == size) {
            painter.drawPixmap(0, 0, layer);
        } else {
            painter.drawPixmap(target, layer, QRectF(layer.rect()));
        }
    }
    return out;
}

}  // namespace

QPixmap missing_frame(const QSize& size) {
    QPixmap frame(size);
    frame.fill(QColor(current().preview_bg));
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor mark(SUNSET);
    painter.setPen(QPen(QColor(current().hairline2), std::max(1, size.width() / 200)));
    painter.drawLine(frame.rect().topLeft(), frame.rect().bottomRight());
    painter.drawLine(frame.rect().topRight(), frame.rect().bottomLeft());
    QFont font = painter.font();
    font.setPixelSize(std::max(12, size.height() / 14));
    font.setBold(true);
    painter.setFont(font);
    const QString text = QStringLiteral("\u26A0  Frame can't be shown");
    const QRect box = painter.fontMetrics().boundingRect(text).adjusted(-16, -10, 16, 10);
    // The text's bounding box is relative to its baseline, so its own origin is not at zero.
    // Subtracting its centre puts the middle of the box, not its corner, on the middle of the
    // frame.
    const QRect centred(frame.rect().center() - box.center() + box.topLeft(), box.size());
    painter.setPen(QPen(mark, 2));
    painter.setBrush(QColor(current().preview_bg));
    painter.drawRoundedRect(centred, 6, 6);
    painter.drawText(centred, Qt::AlignCenter, text);
    return frame;
}

Frame _pixmap_to_array(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_RGB888);
    Image out(image.width(), image.height());
    const std::size_t row_bytes = static_cast<std::size_t>(image.width()) * 3;
    // Copied row by row because QImage pads each scan line to a multiple of four bytes: 101 pixels
    // are 303 bytes in a line of 304.
    for (int y = 0; y < image.height(); ++y) std::memcpy(out.row(y), image.constScanLine(y), row_bytes);
    return freeze(std::move(out));
}

QPixmap _array_to_pixmap(const Frame& frame) { return QPixmap::fromImage(to_qimage(*frame)); }

// ---- PreviewFrames

PreviewFrames::PreviewFrames() : PreviewFrames(new ThumbnailLoader) {}

// Parenting makes the loader live as long as this object, which the raw pointers captured in the
// feed rely on. The public template constructor delegates here first and connects the signals
// afterwards.
PreviewFrames::PreviewFrames(QObject* loader, Feed feed) : _feed(std::move(feed)) { loader->setParent(this); }

// ---- settings

void PreviewFrames::set_frames(const std::vector<std::filesystem::path>& photos) {
    // The cache is still keyed by places in the old sequence, so the old list is kept until the
    // entries have been moved.
    const std::vector<std::filesystem::path> old_photos = std::exchange(_photos, photos);
    // Must have the new length before the cache is rekeyed, since that marks the carried-over
    // frames as ready.
    _ready.assign(_photos.size(), false);
    _ready_count = 0;
    _rekey_cache(old_photos);
    // Prepared frames cannot move along: gain and correction belong to a place in the sequence,
    // not to a photo.
    _prepared.clear();
    _failed.clear();
    _feed.reset();
}

// Goes through the path to find a thumbnail's new place: with 1 and 2 cached of a, b, c, the new
// sequence b, c, d gets them at 0 and 1. The entries are put back in sequence order, so that order
// replaces the former order of use.
void PreviewFrames::_rekey_cache(const std::vector<std::filesystem::path>& old_photos) {
    std::unordered_map<std::filesystem::path::string_type, QPixmap> by_photo;
    for (const auto& [old_index, pixmap] : _cache.entries())
        if (old_index < static_cast<int>(old_photos.size()))
            by_photo.emplace(old_photos.at(static_cast<std::size_t>(old_index)).native(), pixmap);
    _cache.clear();
    for (int i = 0; i < count(); ++i)
        if (const auto found = by_photo.find(_photos[static_cast<std::size_t>(i)].native()); found != by_photo.end()) {
            _cache.put(i, found->second);
            _mark_ready(i);
        }
}

void PreviewFrames::_mark_ready(int index) {
    // A thumbnail pushed out of the cache can be loaded again; its second arrival must not raise
    // the count.
    if (_ready[static_cast<std::size_t>(index)]) return;
    _ready[static_cast<std::size_t>(index)] = true;
    ++_ready_count;
}

bool PreviewFrames::set_deflicker(const std::optional<std::vector<double>>& gains) {
    if (same_gains(gains, _deflicker)) return false;
    _deflicker = gains;
    // Only the rendered frames are dropped. The raw thumbnails stay valid, so a new setting costs
    // a rendering but no loading.
    _prepared.clear();
    return true;
}

bool PreviewFrames::set_stabilization(const std::optional<Stabilization>& stab) {
    if (same_stabilization(stab, _stab)) return false;
    _stab = stab;
    _prepared.clear();
    return true;
}

bool PreviewFrames::set_blend(const QString& mode, int frames) {
    const Blend blend = mode == QStringLiteral("crossfade")    ? Blend::crossfade
                        : mode == QStringLiteral("motionblur") ? Blend::motion_blur
                                                               : Blend::none;
    // Limited before the comparison, so 0 and 1 count as the same setting.
    frames = std::max(1, frames);
    if (blend == _blend && frames == _blend_frames) return false;
    // The prepared frames stay: blending happens on top of them in render() and is not cached.
    _blend = blend;
    _blend_frames = frames;
    return true;
}

bool PreviewFrames::set_bypass(bool on) {
    if (on == _bypass) return false;
    _bypass = on;
    _prepared.clear();
    return true;
}

bool PreviewFrames::set_anchor_edit(bool on) {
    if (on == _anchor_edit) return false;
    _anchor_edit = on;
    _prepared.clear();
    return true;
}

void PreviewFrames::clear() {
    // The photos and the effect settings are kept; what was derived from them goes.
    _cache.clear();
    _prepared.clear();
    _failed.clear();
    _ready.assign(_photos.size(), false);
    _ready_count = 0;
    _feed.reset();
}

// ---- thumbnails

void PreviewFrames::request(int index, bool first) {
    if (!_failed.contains(index)) _feed.request(index, _photos[static_cast<std::size_t>(index)], first);
}

// Requests for frames the playhead has left behind are dropped; the next PREFETCH frames are asked for.
void PreviewFrames::prefetch(int index) {
    // The reference frame stays wanted wherever the playhead is; without one, frame 0 takes its
    // place.
    const int reference = _stab && _stab->reference ? *_stab->reference : 0;
    // Motion blur also needs the earlier frames it mixes in: at index 20 with 5 frames, 16 to 32
    // stay wanted; without it, 20 to 32.
    const int behind = _blend == Blend::motion_blur ? _blend_frames : 1;
    _feed.keep_only([index, reference, behind](int i) {
        return (i > index - behind && i <= index + PREFETCH) || i == reference;
    });
    const int last = std::min(index + PREFETCH, count() - 1);
    for (int j = index + 1; j <= last; ++j)
        if (!_cache.contains(j)) request(j);
}

void PreviewFrames::_on_failed(int index, const QString& reason) {
    if (index >= 0 && index < count()) _failed.insert(index, reason);
}

void PreviewFrames::_on_loaded(int index, const QImage& image) {
    if (index < 0 || index >= count()) return;
    if (image.isNull()) {
        // A reason already given through _on_failed is more exact than this general one and is
        // kept.
        if (!_failed.contains(index)) _failed.insert(index, QStringLiteral("the photo could not be read"));
    } else {
        _cache.put(index, QPixmap::fromImage(image));
    }
    // A failure counts as ready too, or the count could not reach the full number. The signal goes
    // out last, so a receiver that renders at once finds the new state.
    _mark_ready(index);
    emit arrived(index, image.isNull());
}

// ---- rendering

QPixmap PreviewFrames::render(int index, double fade) {
    const QPixmap picture = _blend == Blend::motion_blur ? _motion_blur(index)
                            : _blend == Blend::crossfade ? _crossfade(index, fade)
                                                         : prepared(index);
    if (!picture.isNull()) return picture;
    if (_failed.contains(index)) {
        // Never the previous picture under this frame's counter.
        const auto& known = _cache.entries();
        const QSize shape = known.empty() ? QSize(3, 2) : known.back().second.size();
        return missing_frame(shape.scaled(PREVIEW_WIDTH, PREVIEW_WIDTH, Qt::KeepAspectRatio));
    }
    request(index, true);
    return {};
}

QPixmap PreviewFrames::prepared(int index) {
    // A prepared frame can outlast its thumbnail in the other cache, so it is looked up first.
    if (const QPixmap hit = _prepared.get(index); !hit.isNull()) return hit;
    const QPixmap raw = _cache.get(index);
    if (raw.isNull()) return {};
    const auto at = static_cast<std::size_t>(index);
    // Frames past the end of the gains or corrections are shown without that effect.
    const bool gain = _deflicker && !_bypass && at < _deflicker->size();
    const bool stabilise = stabilising() && at < _stab->corrections.size();
    // Without an effect (or with effects that change nothing) the thumbnail itself is the prepared frame: no
    // conversions to and from the core's image on every playback tick.
    QPixmap result = raw;
    if (gain || stabilise) {
        const Frame source = _pixmap_to_array(raw);
        Frame frame = source;
        // Gain comes first and stabilisation works on its result; the untouched source is kept for
        // the comparison below.
        if (gain) frame = apply_gain(frame, (*_deflicker)[at]);
        if (stabilise) {
            const Crop crop = _stab->crop_at(at);
            frame = apply_stabilization(frame, _stab->corrections[at], crop.x, crop.y);
        }
        if (frame != source) result = _array_to_pixmap(frame);
    }
    // An unchanged thumbnail is stored as well. Pixmaps share their pixels, so this entry costs no
    // second copy.
    _prepared.put(index, result);
    return result;
}

QPixmap PreviewFrames::_crossfade(int index, double fade) {
    const QPixmap a = prepared(index);
    // Below one step of an 8-bit channel the next frame would not show, and the last frame has
    // none to fade to.
    if (a.isNull() || fade < 1.0 / 255 || index >= count() - 1) return a;
    const QPixmap b = prepared(index + 1);
    if (b.isNull()) {
        request(index + 1);
        return a;
    }
    return composite({{a, 1.0}, {b, fade}});
}

QPixmap PreviewFrames::_motion_blur(int index) {
    const QPixmap newest = prepared(index);
    if (newest.isNull()) return {};
    std::vector<std::pair<QPixmap, double>> layers;
    // With 4 frames, index 10 takes 7, 8 and 9 below the newest, and index 1 takes only 0. A
    // missing layer is requested and left out, and the weights are spread over those present.
    for (int j = std::max(0, index - _blend_frames + 1); j < index; ++j) {
        const QPixmap layer = prepared(j);
        if (layer.isNull()) {
            request(j);
            continue;
        }
        layers.emplace_back(layer, 0.0);
    }
    layers.emplace_back(newest, 0.0);
    // For three layers the opacities 1, 2/3 and 1/2 leave shares of 1/6, 2/6 and 3/6.
    if (layers.size() == 1) return newest;
    // Layer r over the sum of the earlier ones gets 2 / (r + 1): weights 1 : 2 : ... : k, the newest strongest.
    for (std::size_t r = 1; r <= layers.size(); ++r) layers[r - 1].second = r == 1 ? 1.0 : 2.0 / (r + 1);
    return composite(layers);
}

// ---- PixmapLru

QPixmap PixmapLru::get(int index) {
    const auto found = _where.find(index);
    if (found == _where.end()) return {};
    // Splicing moves the node without copying it and leaves iterators valid, so _where needs no
    // update.
    _order.splice(_order.end(), _order, found->second);
    return found->second->second;
}

void PixmapLru::put(int index, const QPixmap& pixmap) {
    if (const auto found = _where.find(index); found != _where.end()) {
        found->second->second = pixmap;
        _order.splice(_order.end(), _order, found->second);
        return;
    }
    _order.emplace_back(index, pixmap);
    _where[index] = std::prev(_order.end());
    while (_order.size() > _capacity) {
        // The key is read from the node, so the map entry has to go before the node does.
        _where.erase(_order.front().first);
        _order.pop_front();
    }
}

void PixmapLru::clear() {
    _order.clear();
    _where.clear();
}

}  // namespace timelapse::gui
