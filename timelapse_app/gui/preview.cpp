// The preview panel: frame sequence, playback, caches and the effects rendered on the thumbnails.
#include "preview.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "theme.h"
#include "thumbs.h"
#include "timelapse_app/deflicker.h"

namespace timelapse::gui {

namespace {

const QString CROSSFADE = QStringLiteral("crossfade");
const QString MOTIONBLUR = QStringLiteral("motionblur");
const QString SEPARATOR = QStringLiteral("  ·  ");

// Equal values, with NaN equal to NaN, so that a repeated NaN does not count as a change.
bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_gains(const std::optional<std::vector<double>>& a, const std::optional<std::vector<double>>& b) {
    if (!a || !b) return !a && !b;
    return std::equal(a->begin(), a->end(), b->begin(), b->end(), same_value);
}

bool same_correction(const Correction& a, const Correction& b) {
    return same_value(a.dx, b.dx) && same_value(a.dy, b.dy) && same_value(a.angle, b.angle) &&
           same_value(a.scale, b.scale);
}

bool same_stabilization(const std::optional<Stabilization>& a, const std::optional<Stabilization>& b) {
    if (!a || !b) return !a && !b;
    return same_value(a->crop_x, b->crop_x) && same_value(a->crop_y, b->crop_y) && a->reference == b->reference &&
           std::equal(a->corrections.begin(), a->corrections.end(), b->corrections.begin(), b->corrections.end(),
                      same_correction);
}

// A new pixmap of the first layer's size: black, then every layer drawn over it scaled to the full rectangle.
QPixmap composite(const std::vector<std::pair<QPixmap, double>>& layers) {
    const QSize size = layers.front().first.size();
    QPixmap out(size);
    out.fill(Qt::black);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF target(out.rect());
    for (const auto& [layer, opacity] : layers) {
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

// The info line: the frame number and name always whole, the notes after them cut with an ellipsis when the
// pane is narrow. The label's text stays the whole line.
class InfoLine : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        const QString line = text();
        const qsizetype cut = line.indexOf(SEPARATOR);
        const QString head = cut < 0 ? line : line.left(cut);
        const QString notes = cut < 0 ? QString() : line.mid(cut);
        const QFontMetrics metrics = fontMetrics();
        const QRect box = contentsRect();
        const QString shown_head = metrics.elidedText(head, Qt::ElideMiddle, box.width());
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, shown_head);
        const int rest = box.width() - metrics.horizontalAdvance(shown_head);
        if (!notes.isEmpty() && rest > 0)
            painter.drawText(box.adjusted(box.width() - rest, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                             metrics.elidedText(notes, Qt::ElideRight, rest));
    }
};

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
    for (int y = 0; y < image.height(); ++y) std::memcpy(out.row(y), image.constScanLine(y), row_bytes);
    return freeze(std::move(out));
}

QPixmap _array_to_pixmap(const Frame& frame) { return QPixmap::fromImage(to_qimage(*frame)); }

PreviewPanel::PreviewPanel(QWidget* parent) : PreviewPanel(new ThumbnailLoader, parent) {}

PreviewPanel::PreviewPanel(QWidget* parent, QObject* loader, ThumbRequest request, ThumbKeep keep,
                           std::function<void()> reset, std::function<void(bool)> pause)
    : QWidget(parent), _loader_request(std::move(request)), _loader_keep(std::move(keep)),
      _loader_reset(std::move(reset)), _loader_pause(std::move(pause)) {
    loader->setParent(this);
    setFocusPolicy(Qt::NoFocus);
    // A child, so that tools can find the playback clock by name.
    _timer.setParent(this);
    _timer.setObjectName(QStringLiteral("PlaybackTimer"));
    _build_layout();
    connect(&_timer, &QTimer::timeout, this, &PreviewPanel::_advance);
    _measure_timer.setInterval(250);
    connect(&_measure_timer, &QTimer::timeout, this, &PreviewPanel::_refresh_measure_bar);
    _update_controls();
}

PreviewPanel::~PreviewPanel() { _timer.stop(); }

void PreviewPanel::_build_layout() {
    _view = new ImageView(this);
    _strip = new AnchorStrip(this);
    _scrubber = new Scrubber(this);
    _measure_bar = new MeasureBar(_scrubber, this);
    connect(_view, &ImageView::roisChanged, this, [this](const AnchorRegions& regions) {
        _anchor_rois = regions;
        _update_anchor_patches();
        emit anchor_rois_changed(regions);
    });
    connect(_scrubber, &QSlider::valueChanged, this, &PreviewPanel::_on_scrubbed);

    _play = new QPushButton(QStringLiteral("▶ Play"), this);
    _play->setObjectName(QStringLiteral("PlayButton"));
    _play->setCheckable(true);
    _play->setFixedWidth(96);
    connect(_play, &QPushButton::toggled, this, &PreviewPanel::_on_play_toggled);
    _previous = new QToolButton(this);
    _previous->setText(QStringLiteral("⏮"));
    _previous->setToolTip(QStringLiteral("Previous frame (also: drag the slider)"));
    connect(_previous, &QToolButton::clicked, this, [this] { show_frame(_index - 1); });
    _next = new QToolButton(this);
    _next->setText(QStringLiteral("⏭"));
    _next->setToolTip(QStringLiteral("Next frame"));
    connect(_next, &QToolButton::clicked, this, [this] { show_frame(_index + 1); });
    _compare = new QPushButton(QStringLiteral("Original"), this);
    _compare->setObjectName(QStringLiteral("CompareButton"));
    _compare->setCheckable(true);
    _compare->setToolTip(QStringLiteral(
        "Show the frames without stabilization and deflicker, so you can compare against the enhanced result. "
        "Works while playing too — toggle it to see what the enhancements change."));
    connect(_compare, &QPushButton::toggled, this, &PreviewPanel::_on_compare_toggled);
    _info = new InfoLine(this);
    _info->setObjectName(QStringLiteral("InfoLine"));
    _info->setProperty("textRole", QStringLiteral("muted"));
    _info->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _time = new QLabel(this);
    _time->setProperty("textRole", QStringLiteral("muted"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(_view, 1);
    layout->addWidget(_strip);
    auto* timeline = new QVBoxLayout;
    timeline->setSpacing(2);
    timeline->addWidget(_measure_bar);
    timeline->addWidget(_scrubber);
    layout->addLayout(timeline);
    auto* controls = new QHBoxLayout;
    // One height for the row's buttons, whatever their glyphs ask for.
    for (QWidget* control : std::initializer_list<QWidget*>{_play, _previous, _next, _compare}) {
        control->setSizePolicy(control->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
        controls->addWidget(control);
    }
    controls->addStretch(1);
    for (QWidget* control : std::initializer_list<QWidget*>{_scrubber, _play, _previous, _next, _compare})
        control->installEventFilter(this);
    controls->addWidget(_time);
    layout->addLayout(controls);
    // A line of its own, so a narrow pane still shows the frame number and name.
    layout->addWidget(_info);
}

// ---- settings from the window

void PreviewPanel::set_fps(int fps) {
    _fps = std::max(1, fps);
    if (playing()) _timer.setInterval(_interval_ms());
    _update_info();
}

void PreviewPanel::set_brightness_source(std::optional<BrightnessSource> source) {
    _brightness_store = std::move(source);
    _refresh_measure_bar();
}

void PreviewPanel::set_anchor_rois(const AnchorRegions& rois) {
    _anchor_rois = rois;
    _view->set_anchor_rois(rois);
    _update_anchor_patches();
}

void PreviewPanel::set_anchor_display(bool on) {
    _anchor_display = on;
    _view->set_anchor_display(on);
    _strip->set_reserved(_anchor_display || _anchor_edit);
    _update_anchor_patches();
}

void PreviewPanel::set_anchor_status(const QString& status, int done, int total) {
    _view->set_anchor_status(status, done, total);
}

void PreviewPanel::set_anchor_edit(bool on) {
    if (on == _anchor_edit) return;
    _anchor_edit = on;
    _view->set_anchor_edit(on);
    _strip->set_reserved(_anchor_display || _anchor_edit);
    // Escape ends the drawing at once, wherever the click that started it left the focus.
    if (on) setFocus(Qt::OtherFocusReason);
    _prepared_cache.clear();
    _apply_display_warp();
    if (_frames.empty()) return _update_anchor_patches();
    if (on) stop();
    show_frame(on ? 0 : _index);
}

void PreviewPanel::set_stabilization(const std::optional<Stabilization>& stab) {
    if (same_stabilization(stab, _stab)) return;
    _stab = stab;
    _sync_compare_btn();
    _apply_display_warp();
    _refresh_effects();
}

void PreviewPanel::set_deflicker(const std::optional<std::vector<double>>& gains) {
    if (same_gains(gains, _deflicker)) return;
    _deflicker = gains;
    _sync_compare_btn();
    _refresh_effects();
}

void PreviewPanel::set_blend(const QString& mode, int frames) {
    const QString blend = mode == CROSSFADE || mode == MOTIONBLUR ? mode : QString();
    frames = std::max(1, frames);
    if (blend == _blend_mode && frames == _blend_frames) return;
    _blend_mode = blend;
    _blend_frames = frames;
    if (playing()) _timer.setInterval(_interval_ms());
    if (_frames.empty()) return _update_info();
    _display(_index, _pos - std::floor(_pos));
    _update_info();
}

void PreviewPanel::set_placeholder(const QString& text) {
    _placeholder = text;
    if (_frames.empty()) _view->setText(text);
}

void PreviewPanel::stop() {
    if (_play->isChecked()) _play->setChecked(false);
}

void PreviewPanel::clear_caches() {
    _cache.clear();
    _prepared_cache.clear();
    _failed.clear();
    _ready.assign(_frames.size(), false);
    _ready_count = 0;
    _loader_reset();
    if (!_frames.empty()) show_frame(_index);
}

void PreviewPanel::shutdown() {
    stop();
    _measure_timer.stop();
    _loader_reset();
}

void PreviewPanel::_refresh_effects() {
    _prepared_cache.clear();
    if (_frames.empty()) return _update_info();
    show_frame(_index);
}

// ---- frame sequence

void PreviewPanel::set_frames(const std::vector<std::filesystem::path>& frames) {
    const std::optional<std::filesystem::path> shown = _frames.empty() ? std::nullopt : std::optional(_photo(_index));
    const int old_index = _index;
    const std::vector<std::filesystem::path> old_frames = _frames;
    const bool was_playing = playing();
    stop();

    _frames = frames;
    _ready.assign(_frames.size(), false);
    _ready_count = 0;
    _shown_index = -1;
    _rekey_cache(old_frames);
    _prepared_cache.clear();
    _failed.clear();
    _loader_reset();

    {
        const QSignalBlocker block(_scrubber);
        _scrubber->setRange(0, std::max(0, frame_count() - 1));
        _scrubber->setValue(0);
    }
    _index = 0;
    _pos = 0.0;
    _update_controls();
    _refresh_measure_bar();
    // Nothing to step through, nothing to focus.
    setFocusPolicy(_frames.empty() ? Qt::NoFocus : Qt::StrongFocus);

    if (_frames.empty()) {
        _view->set_frame(QPixmap());
        _view->setText(_placeholder);
        _update_anchor_patches();
        return _update_info();
    }
    const auto found = shown ? std::find_if(_frames.begin(), _frames.end(),
                                            [&](const auto& p) { return p.native() == shown->native(); })
                             : _frames.begin();
    show_frame(found != _frames.end() ? static_cast<int>(found - _frames.begin())
                                      : std::min(old_index, frame_count() - 1));
    if (was_playing) _play->setChecked(true);
}

void PreviewPanel::_rekey_cache(const std::vector<std::filesystem::path>& old_frames) {
    std::unordered_map<std::filesystem::path::string_type, QPixmap> by_photo;
    for (const auto& [old_index, pixmap] : _cache.entries())
        if (old_index < static_cast<int>(old_frames.size()))
            by_photo.emplace(old_frames.at(static_cast<std::size_t>(old_index)).native(), pixmap);
    _cache.clear();
    for (int i = 0; i < frame_count(); ++i)
        if (const auto found = by_photo.find(_photo(i).native()); found != by_photo.end()) {
            _cache.put(i, found->second);
            _mark_ready(i);
        }
}

void PreviewPanel::_mark_ready(int index) {
    if (_ready[static_cast<std::size_t>(index)]) return;
    _ready[static_cast<std::size_t>(index)] = true;
    ++_ready_count;
}

void PreviewPanel::_update_controls() {
    const bool any = !_frames.empty();
    for (QWidget* control : std::initializer_list<QWidget*>{_scrubber, _play, _previous, _next})
        control->setEnabled(any);
    _sync_compare_btn();
}

void PreviewPanel::_sync_compare_btn() {
    const bool enhanced = _deflicker.has_value() || _stab.has_value();
    _compare->setEnabled(!_frames.empty() && enhanced);
    if (!enhanced && _compare->isChecked()) _compare->setChecked(false);
}

void PreviewPanel::_on_compare_toggled(bool on) {
    _bypass = on;
    _apply_display_warp();
    _refresh_effects();
}

// ---- showing and playing

void PreviewPanel::show_frame(int index) {
    if (_frames.empty()) return;
    _index = std::clamp(index, 0, frame_count() - 1);
    _pos = _index;
    _show_current(0.0);
}

void PreviewPanel::_show_current(double fade) {
    {
        const QSignalBlocker block(_scrubber);
        _scrubber->setValue(_index);
    }
    _display(_index, fade);
    _prefetch(_index);
    _update_info();
}

void PreviewPanel::_on_scrubbed(int value) {
    stop();
    show_frame(value);
}

int PreviewPanel::_interval_ms() const {
    const int rate = _fps * (_blend_mode == CROSSFADE ? _blend_frames + 1 : 1);
    return std::max(1000 / std::min(rate, MAX_PLAYBACK_FPS), 33);
}

void PreviewPanel::_on_play_toggled(bool on) {
    if (on && !_frames.empty()) {
        _timer.start(_interval_ms());
    } else {
        _timer.stop();
        _buffering = false;
        _update_info();
        if (on) return _play->setChecked(false);
    }
    _play->setText(on ? QStringLiteral("⏸ Pause") : QStringLiteral("▶ Play"));
}

// Like a video player, playback waits while the next frame's thumbnail is being made, so the picture and the
// frame counter always agree.
void PreviewPanel::_advance() {
    if (_frames.empty()) return stop();
    const bool crossfading = _blend_mode == CROSSFADE && frame_count() >= 2;
    const double next_pos = crossfading
                                ? std::fmod(_pos + _fps * _timer.interval() / 1000.0, static_cast<double>(frame_count()))
                                : (_index + 1) % frame_count();
    const int next = static_cast<int>(next_pos) % frame_count();
    if (!_thumb_settled(next)) {
        _request(next, true);
        if (!_buffering) {
            _buffering = true;
            _update_info();
        }
        return;
    }
    _buffering = false;
    if (!crossfading) return show_frame(next);
    _pos = next_pos;
    _index = next;
    _show_current(_pos - std::floor(_pos));
}

void PreviewPanel::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space && _play->isEnabled()) return _play->toggle();
    if (!_navigate(event->key())) QWidget::keyPressEvent(event);
}

// The controls would take the arrows for moving the focus or the slider; in the preview they step the frames.
bool PreviewPanel::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && _navigate(static_cast<QKeyEvent*>(event)->key())) return true;
    return QWidget::eventFilter(watched, event);
}

bool PreviewPanel::_navigate(int key) {
    switch (key) {
    case Qt::Key_Left:
        show_frame(_index - 1);
        return true;
    case Qt::Key_Right:
        show_frame(_index + 1);
        return true;
    case Qt::Key_Home:
        show_frame(0);
        return true;
    case Qt::Key_End:
        show_frame(frame_count() - 1);
        return true;
    case Qt::Key_Escape:
        if (!_anchor_edit) return false;
        set_anchor_edit(false);
        emit anchor_edit_left();
        return true;
    default:
        return false;
    }
}

// ---- thumbnails and rendering

void PreviewPanel::_request(int index, bool first) {
    if (!_failed.contains(index)) _loader_request(index, _photo(index), first);
}

// Requests for frames the playhead has left behind are dropped; the next PREFETCH frames are asked for.
void PreviewPanel::_prefetch(int index) {
    const int reference = _stab && _stab->reference ? *_stab->reference : 0;
    const int behind = _blend_mode == MOTIONBLUR ? _blend_frames : 1;
    _loader_keep([index, reference, behind](int i) {
        return (i > index - behind && i <= index + PREFETCH) || i == reference;
    });
    const int last = std::min(index + PREFETCH, frame_count() - 1);
    for (int j = index + 1; j <= last; ++j)
        if (!_cache.contains(j)) _request(j);
}

void PreviewPanel::_on_thumb_failed(int index, const QString& reason) {
    if (index >= 0 && index < frame_count()) _failed.insert(index, reason);
}

void PreviewPanel::_on_thumb_loaded(int index, const QImage& image) {
    if (index < 0 || index >= frame_count()) return;
    if (image.isNull()) {
        if (!_failed.contains(index)) _failed.insert(index, QStringLiteral("the photo could not be read"));
        if (index == _index) {
            _display(_index, _pos - std::floor(_pos));
            _update_info();
        }
    } else {
        _cache.put(index, QPixmap::fromImage(image));
    }
    _mark_ready(index);
    const int reach = _blend_mode.isEmpty() ? 0 : _blend_frames;
    if (std::abs(index - _index) <= reach && _cache.contains(_index)) _display(_index, _pos - std::floor(_pos));
    if (_buffering) _update_info();
}

void PreviewPanel::_display(int index, double fade) {
    const QPixmap picture = _blend_mode == MOTIONBLUR  ? _motion_blur_pixmap(index)
                            : _blend_mode == CROSSFADE ? _crossfade_pixmap(index, fade)
                                                       : _prepared(index);
    if (!picture.isNull()) {
        _view->set_frame(picture);
        _shown_index = index;
    } else if (_failed.contains(index)) {
        // Never the previous picture under this frame's counter.
        const auto& known = _cache.entries();
        const QSize shape = known.empty() ? QSize(3, 2) : known.back().second.size();
        _view->set_frame(missing_frame(shape.scaled(PREVIEW_WIDTH, PREVIEW_WIDTH, Qt::KeepAspectRatio)));
        _shown_index = index;
    } else {
        _request(index, true);
    }
    _update_anchor_patches();
}

QPixmap PreviewPanel::_prepared(int index) {
    if (const QPixmap hit = _prepared_cache.get(index); !hit.isNull()) return hit;
    const QPixmap raw = _cache.get(index);
    if (raw.isNull()) return {};
    const auto at = static_cast<std::size_t>(index);
    const bool gain = _deflicker && !_bypass && at < _deflicker->size();
    const bool stabilise = _stab && !_anchor_edit && !_bypass && at < _stab->corrections.size();
    // Without an effect (or with effects that change nothing) the thumbnail itself is the prepared frame: no
    // conversions to and from the core's image on every playback tick.
    QPixmap prepared = raw;
    if (gain || stabilise) {
        const Frame source = _pixmap_to_array(raw);
        Frame frame = source;
        if (gain) frame = apply_gain(frame, (*_deflicker)[at]);
        if (stabilise) frame = apply_stabilization(frame, _stab->corrections[at], _stab->crop_x, _stab->crop_y);
        if (frame != source) prepared = _array_to_pixmap(frame);
    }
    _prepared_cache.put(index, prepared);
    return prepared;
}

QPixmap PreviewPanel::_crossfade_pixmap(int index, double fade) {
    const QPixmap a = _prepared(index);
    if (a.isNull() || fade < 1.0 / 255 || index >= frame_count() - 1) return a;
    const QPixmap b = _prepared(index + 1);
    if (b.isNull()) {
        _request(index + 1);
        return a;
    }
    return composite({{a, 1.0}, {b, fade}});
}

QPixmap PreviewPanel::_motion_blur_pixmap(int index) {
    const QPixmap newest = _prepared(index);
    if (newest.isNull()) return {};
    std::vector<std::pair<QPixmap, double>> layers;
    for (int j = std::max(0, index - _blend_frames + 1); j < index; ++j) {
        const QPixmap layer = _prepared(j);
        if (layer.isNull()) {
            _request(j);
            continue;
        }
        layers.emplace_back(layer, 0.0);
    }
    layers.emplace_back(newest, 0.0);
    if (layers.size() == 1) return newest;
    // Layer r over the sum of the earlier ones gets 2 / (r + 1): weights 1 : 2 : ... : k, the newest strongest.
    for (std::size_t r = 1; r <= layers.size(); ++r) layers[r - 1].second = r == 1 ? 1.0 : 2.0 / (r + 1);
    return composite(layers);
}

// ---- anchors

std::optional<DisplayWarp> PreviewPanel::_display_warp() const {
    if (!_stab || _bypass || _anchor_edit || !_stab->reference) return std::nullopt;
    const int ref = *_stab->reference;
    if (ref < 0 || ref >= static_cast<int>(_stab->corrections.size())) return std::nullopt;
    const Correction& c = _stab->corrections[static_cast<std::size_t>(ref)];
    return DisplayWarp{c.dx, c.dy, c.angle, c.scale, _stab->crop_x, _stab->crop_y};
}

void PreviewPanel::_apply_display_warp() { _view->set_anchor_warp(_display_warp()); }

void PreviewPanel::_update_anchor_patches() {
    if ((!_anchor_display && !_anchor_edit) || _anchor_rois.empty() || _frames.empty()) return _strip->set_patches({});
    const QPixmap cur = _prepared(_index);
    if (cur.isNull()) return;
    const int ref = _stab && _stab->reference ? *_stab->reference : 0;
    QPixmap ghost;
    if (ref != _index && ref >= 0 && ref < frame_count()) {
        ghost = _prepared(ref);
        if (ghost.isNull()) _request(ref);
    }
    const std::optional<DisplayWarp> warp = _display_warp();
    AnchorStrip::Patches patches;
    for (const AnchorRegion& roi : _anchor_rois) {
        const QRect box = _patch_box(roi, warp, cur.width(), cur.height());
        patches.emplace_back(cur.copy(box), ghost.isNull() ? QPixmap() : ghost.copy(box));
    }
    _strip->set_patches(patches);
}

// ---- measure bar and info lines

void PreviewPanel::_refresh_measure_bar() {
    if (!_brightness_store || _frames.empty()) {
        _measure_done = _measure_total = 0;
        _measure_bar->hide();
        _measure_timer.stop();
        return _update_info();
    }
    std::vector<bool> states;
    states.reserve(static_cast<std::size_t>(frame_count()));
    for (const auto& frame : _frames) states.push_back(!_brightness_store->is_pending(frame));
    _measure_done = static_cast<int>(std::count(states.begin(), states.end(), true));
    _measure_total = frame_count();
    if (_measure_done >= _measure_total) {
        _measure_bar->hide();
        _measure_timer.stop();
    } else {
        _measure_bar->set_states(states);
        _measure_bar->show();
        if (!_measure_timer.isActive()) _measure_timer.start();
    }
    _update_info();
}

QString PreviewPanel::_extra_info() const {
    QString extra;
    if (_brightness_store) {
        const std::filesystem::path& photo = _photo(_index);
        if (const auto value = _brightness_store->get(photo))
            extra += SEPARATOR + QStringLiteral("brightness %1").arg(std::nearbyint(*value), 0, 'f', 0);
        else if (_brightness_store->is_pending(photo))
            extra += SEPARATOR + QStringLiteral("brightness …");
        if (_measure_done < _measure_total)
            extra += SEPARATOR + QStringLiteral("processed %1/%2").arg(_measure_done).arg(_measure_total);
    }
    if (_bypass && (_deflicker || _stab)) {
        extra += SEPARATOR + QStringLiteral("ORIGINAL — enhancements bypassed");
    } else {
        if (_deflicker) extra += SEPARATOR + QStringLiteral("deflicker");
        if (_stab) extra += SEPARATOR + QStringLiteral("stabilized");
    }
    if (_blend_mode == CROSSFADE) extra += SEPARATOR + QStringLiteral("crossfade");
    if (_blend_mode == MOTIONBLUR) extra += SEPARATOR + QStringLiteral("motion blur");
    if (_buffering)
        extra += SEPARATOR + QStringLiteral("preparing previews %1/%2").arg(_ready_count).arg(frame_count());
    if (const auto failed = _failed.constFind(_index); failed != _failed.constEnd())
        extra += SEPARATOR + QStringLiteral("can't be shown: ") + *failed;
    return extra;
}

void PreviewPanel::_update_info() {
    if (_frames.empty()) {
        _info->clear();
        _time->clear();
        return;
    }
    const QString name = QFileInfo(_photo(_index)).fileName();
    _info->setText(QStringLiteral("Frame %1 / %2 — %3%4").arg(_index + 1).arg(frame_count()).arg(name, _extra_info()));
    // A narrow pane cuts the line; the whole of it stays one hover away.
    _info->setToolTip(_info->text());
    const QString rate = _blend_mode == CROSSFADE
                             ? QStringLiteral("%1→%2 fps").arg(_fps).arg(_fps * (_blend_frames + 1))
                             : QStringLiteral("%1 fps").arg(_fps);
    _time->setText(QStringLiteral("%1s / %2s @ %3")
                       .arg(static_cast<double>(_index) / _fps, 5, 'f', 1)
                       .arg(static_cast<double>(frame_count()) / _fps, 0, 'f', 1)
                       .arg(rate));
}

QString PreviewPanel::info_text() const { return _info->text(); }
QString PreviewPanel::time_text() const { return _time->text(); }

// ---- PixmapLru

QPixmap PixmapLru::get(int index) {
    const auto found = _where.find(index);
    if (found == _where.end()) return {};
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
        _where.erase(_order.front().first);
        _order.pop_front();
    }
}

void PixmapLru::clear() {
    _order.clear();
    _where.clear();
}

}  // namespace timelapse::gui
