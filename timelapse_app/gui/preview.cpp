// SPDX-License-Identifier: GPL-3.0-or-later
// The preview panel: playback, controls, the info lines and the anchor close-ups.
#include "preview.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <string>

#include "theme.h"
#include "thumbs.h"

namespace timelapse::gui {

namespace {

// Plays a list of photos and describes the one on screen. Buttons, keys, scrubber and timer all
// settle _index and _pos, then go through _show_current and _display, which ask _frames for a
// picture and hand it to the view. The play button's checked state starts and stops the playback
// timer, so code that stops playback unticks the button. Setters pass their value to _frames and
// redraw only if it reports a change. A second timer polls the brightness source while photos are
// still pending. This separator opens each note of the info line, and InfoLine cuts the text at
// the first one.
const QString SEPARATOR = QStringLiteral("  ·  ");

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
        // The notes keep their leading separator, so the two drawn pieces read as one line.
        const QString notes = cut < 0 ? QString() : line.mid(cut);
        const QFontMetrics metrics = fontMetrics();
        const QRect box = contentsRect();
        const QString shown_head = metrics.elidedText(head, Qt::ElideMiddle, box.width());
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, shown_head);
        // The notes get only what the head leaves over; a head that fills the box leaves 0 and
        // they are not drawn at all.
        const int rest = box.width() - metrics.horizontalAdvance(shown_head);
        if (!notes.isEmpty() && rest > 0)
            painter.drawText(box.adjusted(box.width() - rest, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                             metrics.elidedText(notes, Qt::ElideRight, rest));
    }
};

}  // namespace

// Delegates to the template constructor in the header, which hands the loader to _frames and then
// runs _init.
PreviewPanel::PreviewPanel(QWidget* parent) : PreviewPanel(new ThumbnailLoader, parent) {}

void PreviewPanel::_init() {
    // A child, so that the loader stays among the panel's objects.
    _frames.setParent(this);
    connect(&_frames, &PreviewFrames::arrived, this, &PreviewPanel::_on_thumb_arrived);
    setFocusPolicy(Qt::NoFocus);
    // A child, so that tools can find the playback clock by name.
    _timer.setParent(this);
    _timer.setObjectName(QStringLiteral("PlaybackTimer"));
    // The widgets must exist before _update_controls below, which enables and disables them
    // through their pointers.
    _build_layout();
    connect(&_timer, &QTimer::timeout, this, &PreviewPanel::_advance);
    // Only the interval is set here; _refresh_measure_bar starts this timer while brightness
    // values are pending and stops it afterwards.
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
    // Regions edited in the view are stored and announced but not sent back to it, unlike in
    // set_anchor_rois, where they come from outside.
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
    // With an ignored width the long info text can't force the pane wider; InfoLine elides
    // whatever doesn't fit.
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
    // The time sits beside the scrubber, not among the buttons: a narrow pane keeps both whole.
    auto* scrub_row = new QHBoxLayout;
    scrub_row->setSpacing(10);
    scrub_row->addWidget(_scrubber, 1);
    scrub_row->addWidget(_time);
    timeline->addLayout(scrub_row);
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
    layout->addLayout(controls);
    // A line of its own, so a narrow pane still shows the frame number and name.
    layout->addWidget(_info);
}

// ---- settings from the window

void PreviewPanel::set_fps(int fps) {
    // At least 1, because _update_info divides by it and _interval_ms divides by a rate made from
    // it.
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
    // The strip's place is reserved while either flag is on, so ending the edit keeps it if the
    // anchors are still displayed.
    _strip->set_reserved(_anchor_display || _anchor_edit);
    _update_anchor_patches();
}

void PreviewPanel::set_anchor_status(const QString& status, int done, int total) {
    _view->set_anchor_status(status, done, total);
}

void PreviewPanel::set_anchor_edit(bool on) {
    // Setting the same state again does nothing, so a listener that answers anchor_edit_left by
    // switching the mode off causes no second redraw.
    if (on == _anchor_edit) return;
    _anchor_edit = on;
    _frames.set_anchor_edit(on);
    _view->set_anchor_edit(on);
    _strip->set_reserved(_anchor_display || _anchor_edit);
    // Escape ends the drawing at once, wherever the click that started it left the focus.
    if (on) setFocus(Qt::OtherFocusReason);
    _apply_display_warp();
    if (_frames.empty()) return _update_anchor_patches();
    if (on) stop();
    // Drawing starts on the first frame with playback stopped; leaving the mode redraws the frame
    // that is current by then.
    show_frame(on ? 0 : _index);
}

void PreviewPanel::set_stabilization(const std::optional<Stabilization>& stab) {
    if (!_frames.set_stabilization(stab)) return;
    // Comes before the warp and the redraw: if no enhancement is left, it unticks the compare
    // button, and that changes the bypass both depend on.
    _sync_compare_btn();
    _apply_display_warp();
    _refresh_effects();
}

void PreviewPanel::set_deflicker(const std::optional<std::vector<double>>& gains) {
    if (!_frames.set_deflicker(gains)) return;
    _sync_compare_btn();
    _refresh_effects();
}

void PreviewPanel::set_blend(const QString& mode, int frames) {
    if (!_frames.set_blend(mode, frames)) return;
    // The crossfade's in-between frames count towards the tick rate, so a running timer needs the
    // new interval.
    if (playing()) _timer.setInterval(_interval_ms());
    if (_frames.empty()) return _update_info();
    // Drawn with the current fade instead of through show_frame, which would snap _pos back to a
    // whole frame in the middle of a crossfade.
    _display(_index, _fade());
    _update_info();
}

void PreviewPanel::set_placeholder(const QString& text) {
    _placeholder = text;
    if (_frames.empty()) _view->setText(text);
}

void PreviewPanel::stop() {
    // Unticking emits toggled, and _on_play_toggled then stops the timer, ends the buffering state
    // and resets the button's text.
    if (_play->isChecked()) _play->setChecked(false);
}

void PreviewPanel::clear_caches() {
    _frames.clear();
    if (!_frames.empty()) show_frame(_index);
}

void PreviewPanel::shutdown() {
    stop();
    _measure_timer.stop();
    _frames.stop_loading();
}

void PreviewPanel::_refresh_effects() {
    // Without frames there is no picture to redraw, and show_frame would return without clearing
    // the info line.
    if (_frames.empty()) return _update_info();
    show_frame(_index);
}

// ---- frame sequence

void PreviewPanel::set_frames(const std::vector<std::filesystem::path>& frames) {
    // A copy of the path, taken before the list is replaced, so the same photo can be found again
    // in the new one.
    const std::optional<std::filesystem::path> shown = _frames.empty() ? std::nullopt : std::optional(_photo(_index));
    const int old_index = _index;
    // Read before stop(), which would make it false.
    const bool was_playing = playing();
    stop();

    _frames.set_frames(frames);
    // The old picture belongs to the old list. Without this, _display could leave it up under a
    // new frame of the same number.
    _shown_index = -1;

    {
        // Changing the range or value would otherwise emit valueChanged and run _on_scrubbed in
        // the middle of the swap.
        const QSignalBlocker block(_scrubber);
        _scrubber->setRange(0, std::max(0, frame_count() - 1));
        _scrubber->setValue(0);
    }
    // Reset before the calls below, which read the photo at _index for the info line: an old index
    // of 90 would lie outside a new list of 10.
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
    const auto& photos = _frames.photos();
    const auto found = shown ? std::find_if(photos.begin(), photos.end(),
                                            [&](const auto& p) { return p.native() == shown->native(); })
                             : photos.begin();
    // The shown photo keeps its place on screen even if its number changed. If it is gone, the old
    // number is used, cut to the new end: 40 in a list of 30 becomes 29. A first list starts at 0.
    show_frame(found != photos.end() ? static_cast<int>(found - photos.begin())
                                     : std::min(old_index, frame_count() - 1));
    // Playback resumes only after the starting frame is settled, as the ticks count on from it.
    if (was_playing) _play->setChecked(true);
}

void PreviewPanel::_update_controls() {
    const bool any = !_frames.empty();
    for (QWidget* control : std::initializer_list<QWidget*>{_scrubber, _play, _previous, _next})
        control->setEnabled(any);
    _sync_compare_btn();
}

void PreviewPanel::_sync_compare_btn() {
    const bool enhanced = _frames.enhanced();
    _compare->setEnabled(!_frames.empty() && enhanced);
    // Unticking runs _on_compare_toggled, so the bypass is switched off together with the button
    // and can't stay on behind a disabled one.
    if (!enhanced && _compare->isChecked()) _compare->setChecked(false);
}

void PreviewPanel::_on_compare_toggled(bool on) {
    _frames.set_bypass(on);
    _apply_display_warp();
    _refresh_effects();
}

// ---- showing and playing

void PreviewPanel::show_frame(int index) {
    if (_frames.empty()) return;
    // Callers may step past either end: -1 becomes 0, and an index beyond the last frame stays on
    // the last.
    _index = std::clamp(index, 0, frame_count() - 1);
    // A whole position means no fade, so a jump always lands on an unmixed frame.
    _pos = _index;
    _show_current(0.0);
}

void PreviewPanel::_show_current(double fade) {
    {
        // Without the blocker each playback tick would come back through _on_scrubbed, which stops
        // playback.
        const QSignalBlocker block(_scrubber);
        _scrubber->setValue(_index);
    }
    _display(_index, fade);
    _frames.prefetch(_index);
    _update_info();
}

void PreviewPanel::_on_scrubbed(int value) {
    // The panel blocks the scrubber's signal for its own moves, so a value arriving here was set
    // on the slider itself and ends playback.
    stop();
    show_frame(value);
}

int PreviewPanel::_interval_ms() const {
    const int rate = _fps * (_frames.blend() == Blend::crossfade ? _frames.blend_frames() + 1 : 1);
    // At 24 fps a tick takes 1000 / 24 = 41 ms. A crossfade with 2 in-between frames asks for 72 a
    // second, is capped at 30 and gets 33 ms. Integer division rounds down, and 33 is also the
    // floor.
    return std::max(1000 / std::min(rate, MAX_PLAYBACK_FPS), 33);
}

void PreviewPanel::_on_play_toggled(bool on) {
    if (on && !_frames.empty()) {
        _timer.start(_interval_ms());
    } else {
        _timer.stop();
        _buffering = false;
        _update_info();
        // Play was pressed without frames. Unticking calls this method again with false, and that
        // call sets the text, so this one returns.
        if (on) return _play->setChecked(false);
    }
    _play->setText(on ? QStringLiteral("⏸ Pause") : QStringLiteral("▶ Play"));
}

// Like a video player, playback waits while the next frame's thumbnail is being made, so the picture and the
// frame counter always agree.
void PreviewPanel::_advance() {
    if (_frames.empty()) return stop();
    // A single photo has no neighbour to fade into, so it takes the whole-frame step.
    const bool crossfading = _frames.blend() == Blend::crossfade && frame_count() >= 2;
    // A crossfade moves by the time one tick covers: at 24 fps and 33 ms that is 0.792 of a frame,
    // so 3.5 becomes 4.292, which is frame 4 with a fade of 0.292. Both ways wrap from the last
    // frame to the first.
    const double next_pos = crossfading
                                ? std::fmod(_pos + _fps * _timer.interval() / 1000.0, static_cast<double>(frame_count()))
                                : (_index + 1) % frame_count();
    const int next = static_cast<int>(next_pos) % frame_count();
    // While waiting, _index and _pos stay as they are and the timer keeps running, so the next
    // tick aims at the same frame and tries again.
    if (!_frames.settled(next)) {
        _frames.request(next, true);
        // The info line is rewritten only on entering the wait; later changes of its count come
        // from _on_thumb_arrived.
        if (!_buffering) {
            _buffering = true;
            _update_info();
        }
        return;
    }
    _buffering = false;
    if (!crossfading) return show_frame(next);
    // Assigned directly, since show_frame would drop the fraction that _fade reads.
    _pos = next_pos;
    _index = next;
    _show_current(_fade());
}

void PreviewPanel::keyPressEvent(QKeyEvent* event) {
    // Space counts only while the play button is enabled; otherwise it goes on like any unhandled
    // key.
    if (event->key() == Qt::Key_Space && _play->isEnabled()) return _play->toggle();
    if (!_navigate(event->key())) QWidget::keyPressEvent(event);
}

// The controls would take the arrows for moving the focus or the slider; in the preview they step the frames.
bool PreviewPanel::eventFilter(QObject* watched, QEvent* event) {
    // Returning true swallows the key, so the slider or button doesn't act on it as well. Space
    // isn't handled here and keeps its usual effect on the focused control.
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
        // Outside the edit mode Escape is reported as unhandled, so it can reach the parent
        // widget.
        if (!_anchor_edit) return false;
        // The mode is left before the signal, so a listener already finds the panel in its final
        // state.
        set_anchor_edit(false);
        emit anchor_edit_left();
        return true;
    default:
        return false;
    }
}

// ---- frames

void PreviewPanel::_on_thumb_arrived(int index, bool failed) {
    // A failure of the current frame is shown at once, as its reason goes into the info line.
    if (failed && index == _index) {
        _display(_index, _fade());
        _update_info();
    }
    // A frame within reach may be part of the current picture, so its arrival redraws it; arrivals
    // further away leave the view alone.
    if (std::abs(index - _index) <= _frames.reach() && _frames.has_thumbnail(_index)) _display(_index, _fade());
    if (_buffering) _update_info();
}

void PreviewPanel::_display(int index, double fade) {
    // If nothing can be rendered yet but this frame is already on screen, its earlier picture
    // stays, which avoids a flash of the loading text on a redraw.
    if (const QPixmap picture = _frames.render(index, fade); !picture.isNull()) {
        _view->set_frame(picture);
        _shown_index = index;
    } else if (_shown_index != index) {
        // Never one photo under another's counter: the frame on its way says so.
        _view->set_frame(QPixmap());
        _view->setText(QStringLiteral("Loading frame %1\u2026").arg(index + 1));
        // No picture is up now, so later calls for any frame take the loading branch until one
        // renders.
        _shown_index = -1;
    }
    _update_anchor_patches();
}

// ---- anchors

std::optional<DisplayWarp> PreviewPanel::_display_warp() const {
    const std::optional<Stabilization>& stab = _frames.stabilization();
    if (!_frames.stabilising() || !stab->reference) return std::nullopt;
    const int ref = *stab->reference;
    // The reference indexes the corrections, so one outside their range gives no warp instead of a
    // read past the end.
    if (ref < 0 || ref >= static_cast<int>(stab->corrections.size())) return std::nullopt;
    const Correction& c = stab->corrections[static_cast<std::size_t>(ref)];
    return DisplayWarp{c.dx, c.dy, c.angle, c.scale, stab->crop_x, stab->crop_y};
}

void PreviewPanel::_apply_display_warp() { _view->set_anchor_warp(_display_warp()); }

void PreviewPanel::_update_anchor_patches() {
    // Close-ups need a mode that shows them, at least one region and a frame; if one is lacking,
    // the strip is emptied.
    if ((!_anchor_display && !_anchor_edit) || _anchor_rois.empty() || _frames.empty()) return _strip->set_patches({});
    const QPixmap cur = _frames.prepared(_index);
    // The current frame isn't prepared yet: the strip keeps its patches until a later call
    // replaces them.
    if (cur.isNull()) return;
    const std::optional<Stabilization>& stab = _frames.stabilization();
    const int ref = stab && stab->reference ? *stab->reference : 0;
    QPixmap ghost;
    // The ghost is the reference frame's close-up, drawn for comparison. On the reference itself
    // there is none, and a stale reference beyond the list is ignored.
    if (ref != _index && ref >= 0 && ref < frame_count()) {
        ghost = _frames.prepared(ref);
        if (ghost.isNull()) _frames.request(ref);
    }
    const std::optional<DisplayWarp> warp = _display_warp();
    AnchorStrip::Patches patches;
    for (const AnchorRegion& roi : _anchor_rois) {
        const QRect box = _patch_box(roi, warp, cur.width(), cur.height());
        // Both pictures are cut with the same box, so any drift between them shows as an offset. A
        // missing ghost is passed as a null pixmap.
        patches.emplace_back(cur.copy(box), ghost.isNull() ? QPixmap() : ghost.copy(box));
    }
    _strip->set_patches(patches);
}

// ---- measure bar and info lines

void PreviewPanel::_refresh_measure_bar() {
    if (!_brightness_store || _frames.empty()) {
        // Zeroed together, so _extra_info sees nothing left to process and omits the progress
        // note.
        _measure_done = _measure_total = 0;
        _measure_bar->hide();
        _measure_timer.stop();
        return _update_info();
    }
    std::vector<bool> states;
    states.reserve(static_cast<std::size_t>(frame_count()));
    // One state per photo in list order; whatever is no longer pending counts as done, whether or
    // not it has a value.
    for (const auto& frame : _frames.photos()) states.push_back(!_brightness_store->is_pending(frame));
    _measure_done = static_cast<int>(std::count(states.begin(), states.end(), true));
    _measure_total = frame_count();
    if (_measure_done >= _measure_total) {
        _measure_bar->hide();
        _measure_timer.stop();
    } else {
        _measure_bar->set_states(states);
        _measure_bar->show();
        // Started only when idle, because restarting a running timer would begin its 250 ms
        // afresh.
        if (!_measure_timer.isActive()) _measure_timer.start();
    }
    _update_info();
}

QString PreviewPanel::_extra_info() const {
    QString extra;
    if (_brightness_store) {
        const std::filesystem::path& photo = _photo(_index);
        // A photo with neither a value nor a place in the queue gets no brightness note.
        if (const auto value = _brightness_store->get(photo))
            extra += SEPARATOR + QStringLiteral("brightness %1").arg(std::nearbyint(*value), 0, 'f', 0);
        else if (_brightness_store->is_pending(photo))
            extra += SEPARATOR + QStringLiteral("brightness …");
        if (_measure_done < _measure_total)
            extra += SEPARATOR + QStringLiteral("processed %1/%2").arg(_measure_done).arg(_measure_total);
    }
    // While the originals are shown, one note replaces the deflicker and stabilisation notes,
    // since neither is visible then.
    if (_frames.bypass() && _frames.enhanced()) {
        extra += SEPARATOR + QStringLiteral("ORIGINAL — enhancements bypassed");
    } else {
        if (_frames.deflicker()) extra += SEPARATOR + QStringLiteral("deflicker");
        if (_frames.stabilization()) extra += SEPARATOR + QStringLiteral("stabilized");
    }
    if (_frames.blend() == Blend::crossfade) extra += SEPARATOR + QStringLiteral("crossfade");
    if (_frames.blend() == Blend::motion_blur) extra += SEPARATOR + QStringLiteral("motion blur");
    if (_buffering)
        extra += SEPARATOR + QStringLiteral("preparing previews %1/%2").arg(_frames.ready_count()).arg(frame_count());
    // Tests for null, not for empty, so a failure with an empty reason is still reported.
    if (const QString failed = _frames.failure(_index); !failed.isNull())
        extra += SEPARATOR + QStringLiteral("can't be shown: ") + failed;
    return extra;
}

void PreviewPanel::_update_info() {
    if (_frames.empty()) {
        _info->clear();
        _time->clear();
        return;
    }
    const QString name = QFileInfo(_photo(_index)).fileName();
    // The name and the notes are filled in by one arg call, so a "%4" inside a file name isn't
    // taken for a placeholder.
    _info->setText(QStringLiteral("Frame %1 / %2 — %3%4").arg(_index + 1).arg(frame_count()).arg(name, _extra_info()));
    // A narrow pane cuts the line; the whole of it stays one hover away.
    _info->setToolTip(_info->text());
    // A crossfade shows both rates: 24 fps with 2 in-between frames reads "24→72 fps".
    const QString rate = _frames.blend() == Blend::crossfade
                             ? QStringLiteral("%1→%2 fps").arg(_fps).arg(_fps * (_frames.blend_frames() + 1))
                             : QStringLiteral("%1 fps").arg(_fps);
    // Times count photos at the base rate, without in-between frames: index 36 at 24 fps is 1.5 s.
    // The padding to five characters steadies the line as the digits grow.
    _time->setText(QStringLiteral("%1s / %2s @ %3")
                       .arg(static_cast<double>(_index) / _fps, 5, 'f', 1)
                       .arg(static_cast<double>(frame_count()) / _fps, 0, 'f', 1)
                       .arg(rate));
}

// Returns the whole line, even where the painted one is cut.
QString PreviewPanel::info_text() const { return _info->text(); }
QString PreviewPanel::time_text() const { return _time->text(); }

}  // namespace timelapse::gui
