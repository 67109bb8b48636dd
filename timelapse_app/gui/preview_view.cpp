// SPDX-License-Identifier: GPL-3.0-or-later
// The frame view with its anchor editor, the close-up strip, the scrubber and the measure bar.
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionSlider>
#include <algorithm>
#include <cmath>

#include "preview_view.h"
#include "theme.h"

namespace timelapse::gui {

namespace {

// Shows the preview frame with its anchor regions, lets the user draw and remove regions, and
// paints close-ups of them, a click-to-jump slider and a bar of finished frames. Regions are kept
// as fractions of the picture: _warp_roi_points turns them into pixels for the overlay and for
// _patch_box, and _to_fractions turns mouse positions back. Setters store state and ask for a
// repaint, and the paint handlers draw from what is stored. The measure bar takes its span from
// the scrubber, so a frame's mark and the handle's centre share one x position.
const QColor CHIP_FILL(12, 20, 31, 210);
const QColor CELL_FILL(12, 20, 31);

QFont bold_font(const QFont& base, int pixels) {
    QFont font = base;
    font.setPixelSize(pixels);
    font.setBold(true);
    return font;
}

// Anything but "ready" and "failed" gets the third colour, an empty status included.
QColor status_colour(const QString& status) {
    if (status == QLatin1String("ready")) return QColor(MEADOW);
    if (status == QLatin1String("failed")) return QColor(SUNSET);
    return QColor(SUN);
}

QColor with_alpha(QColor colour, int alpha) {
    colour.setAlpha(alpha);
    return colour;
}

// A numbered 16 x 14 badge in the given fill.
void paint_badge(QPainter& painter, const QRectF& box, int number, const QColor& fill) {
    // Replaces the painter's pen and brush and draws in its current font, so callers set the font
    // first and their own colours again afterwards.
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, 3, 3);
    painter.setPen(QColor(INK));
    painter.drawText(box, Qt::AlignCenter, QString::number(number));
}

// Needed because a warped region may be turned: its first corner is then not necessarily the
// leftmost or the topmost.
QRectF bounding_box(const std::array<QPointF, 4>& corners) {
    double x0 = corners[0].x(), x1 = x0, y0 = corners[0].y(), y1 = y0;
    for (const QPointF& p : corners) {
        x0 = std::min(x0, p.x());
        x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
    }
    return QRectF(x0, y0, x1 - x0, y1 - y0);
}

// Makes a drag in any direction a region with positive size: from (0.6, 0.2) to (0.4, 0.5) gives x
// 0.4, y 0.2, w 0.2, h 0.3.
AnchorRegion spanned(const QPointF& a, const QPointF& b) {
    return {std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(a.x() - b.x()), std::abs(a.y() - b.y())};
}

}  // namespace

// Rotates, scales and shifts each corner about the picture's centre, then enlarges it from the
// centre by the crop. With width 1000, no rotation, scale 1, dx 0.02 and both crops 0.05, the
// fraction 0.7 lies 200 right of the centre, moves to 720 and ends at 500 + 220 / 0.9, about 744.
// The corners run round the rectangle, so they can be drawn directly as a polygon.
std::array<QPointF, 4> _warp_roi_points(const AnchorRegion& roi, const std::optional<DisplayWarp>& warp, double width,
                                        double height) {
    const std::array<QPointF, 4> fractions{QPointF(roi.x, roi.y), QPointF(roi.x + roi.w, roi.y),
                                           QPointF(roi.x + roi.w, roi.y + roi.h), QPointF(roi.x, roi.y + roi.h)};
    std::array<QPointF, 4> points;
    for (std::size_t i = 0; i < 4; ++i) {
        const double fx = fractions[i].x(), fy = fractions[i].y();
        if (!warp) {
            points[i] = QPointF(fx * width, fy * height);
            continue;
        }
        const double cx = width / 2, cy = height / 2;
        // One zoom for both axes, from the more cropped one, as the rendering does.
        const double zoom = std::max(1e-9, 1 - 2 * std::max(warp->crop_x, warp->crop_y));
        // The rotation works on pixels, not fractions; in a picture that is not square, turning
        // fractions would skew the region.
        const double px = fx * width - cx, py = fy * height - cy;
        const double c = std::cos(warp->angle), s = std::sin(warp->angle);
        const double qx = cx + warp->scale * (c * px - s * py) + warp->dx * width;
        const double qy = cy + warp->scale * (s * px + c * py) + warp->dy * height;
        points[i] = QPointF(cx + (qx - cx) / zoom, cy + (qy - cy) / zoom);
    }
    return points;
}

// Cuts out the region with a margin of 35 % of its longer side, counting that side as at least 8
// pixels. A 100 x 40 box at (10, 50) in a 400 x 300 picture gets a margin of 35 and gives (-25,
// 15) with 170 x 110, of which 145 x 110 from (0, 15) lies inside.
QRect _patch_box(const AnchorRegion& roi, const std::optional<DisplayWarp>& warp, int pw, int ph) {
    const QRectF box = bounding_box(_warp_roi_points(roi, warp, pw, ph));
    const double margin = 0.35 * std::max({box.width(), box.height(), 8.0});
    const QRect cut(static_cast<int>(std::floor(box.x() - margin)), static_cast<int>(std::floor(box.y() - margin)),
                    static_cast<int>(std::ceil(box.width() + 2 * margin)),
                    static_cast<int>(std::ceil(box.height() + 2 * margin)));
    const QRect inside = cut.intersected(QRect(0, 0, pw, ph));
    // A region warped wholly out of the picture yields the full picture, so the caller does not
    // get an empty cut.
    return inside.isEmpty() ? QRect(0, 0, pw, ph) : inside;
}

// ---- ImageView

ImageView::ImageView(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("PreviewView"));
    setMinimumSize(320, 240);
    setAlignment(Qt::AlignCenter);
    setText(QStringLiteral("No preview — select a DCIM folder."));
    // Clicking the picture gives the preview the keyboard; the panel handles the keys.
    setFocusPolicy(Qt::ClickFocus);
    _pulse_timer.setInterval(90);
    connect(&_pulse_timer, &QTimer::timeout, this, [this] {
        // A step of 0.08 every 90 ms makes one pulse last a little over a second. The timer is
        // started and stopped by _update_pulse.
        _pulse = std::fmod(_pulse + 0.08, 1.0);
        update();
    });
}

void ImageView::set_frame(const QPixmap& pixmap) {
    _pixmap = pixmap;
    _rescale();
}

void ImageView::set_anchor_edit(bool on) {
    _edit_anchors = on;
    // A half-drawn region does not survive a change of mode.
    _drag_start.reset();
    _drag_now.reset();
    setCursor(on ? Qt::CrossCursor : Qt::ArrowCursor);
    _update_pulse();
    update();
}

void ImageView::set_anchor_rois(const AnchorRegions& regions) {
    // Regions set from outside are not announced; roisChanged is emitted only for edits made with
    // the mouse, so a receiver can set them back without a loop.
    _rois = regions;
    update();
}

void ImageView::set_anchor_warp(const std::optional<DisplayWarp>& warp) {
    if (warp == _warp) return;
    _warp = warp;
    update();
}

void ImageView::set_anchor_display(bool on) {
    if (on == _show_anchors) return;
    _show_anchors = on;
    _update_pulse();
    update();
}

void ImageView::set_anchor_status(const QString& status, int done, int total) {
    if (status == _anchor_status && std::pair(done, total) == _anchor_progress) return;
    _anchor_status = status;
    _anchor_progress = {done, total};
    _update_pulse();
    update();
}

void ImageView::_update_pulse() {
    const bool run = _anchor_status == QLatin1String("measuring") && (_show_anchors || _edit_anchors);
    // Starting a running timer would begin its interval anew, and frequent progress reports could
    // then hold the pulse still.
    if (run && !_pulse_timer.isActive()) _pulse_timer.start();
    if (!run) _pulse_timer.stop();
}

void ImageView::_rescale() {
    // With no frame, or no room left after the 8 pixel border on each side, the label keeps what
    // it showed.
    if (_pixmap.isNull()) return;
    const QSize room = size() - QSize(16, 16);
    if (room.isEmpty()) return;
    // Scaled from the stored frame each time, so repeated resizing does not add up losses.
    const QPixmap scaled = _pixmap.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap rounded(scaled.size());
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    // Filling the rounded shape with the frame as texture gives the antialiased clip at a fraction of its cost.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBrush(scaled));
    painter.drawRoundedRect(QRectF(rounded.rect()), RADIUS, RADIUS);
    // Painting must have ended before the label takes the pixmap.
    painter.end();
    setPixmap(rounded);
}

void ImageView::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _rescale();
}

// Where the label draws its picture: centred, as the alignment set in the constructor has it.
// There is none while the label shows its text, and then nothing can be drawn or dragged.
std::optional<QRectF> ImageView::_frame_rect() const {
    const QPixmap shown = pixmap();
    if (shown.isNull()) return std::nullopt;
    const double pw = shown.width(), ph = shown.height();
    return QRectF((width() - pw) / 2, (height() - ph) / 2, pw, ph);
}

std::optional<QPointF> ImageView::_to_fractions(const QPointF& position) const {
    const auto rect = _frame_rect();
    if (!rect || rect->width() < 1 || rect->height() < 1) return std::nullopt;
    // Positions outside the picture are moved to its edge, so a drag that leaves the picture ends
    // its region there.
    return QPointF(std::clamp((position.x() - rect->x()) / rect->width(), 0.0, 1.0),
                   std::clamp((position.y() - rect->y()) / rect->height(), 0.0, 1.0));
}

void ImageView::mousePressEvent(QMouseEvent* event) {
    if (!_edit_anchors) return QLabel::mousePressEvent(event);
    const auto point = _to_fractions(event->position());
    if (!point) return;
    if (event->button() == Qt::LeftButton) {
        // Both ends start at the same point, so _drag_now is set whenever _drag_start is;
        // _finish_drag and the overlay rely on that.
        _drag_start = _drag_now = point;
        update();
    } else if (event->button() == Qt::RightButton) {
        _remove_region_at(*point);
    }
}

void ImageView::_remove_region_at(const QPointF& point) {
    // Searched from the back because later regions are drawn over earlier ones: where two overlap,
    // the upper one is removed.
    for (auto it = _rois.rbegin(); it != _rois.rend(); ++it) {
        const bool inside =
            it->x <= point.x() && point.x() <= it->x + it->w && it->y <= point.y() && point.y() <= it->y + it->h;
        if (!inside) continue;
        // The base of a reverse iterator points one past its element, hence the step before
        // converting. The erase makes the loop's iterators invalid, so the function returns
        // afterwards.
        _rois.erase(std::next(it).base());
        update();
        emit roisChanged(_rois);
        return;
    }
}

void ImageView::mouseMoveEvent(QMouseEvent* event) {
    if (!_edit_anchors || !_drag_start) return QLabel::mouseMoveEvent(event);
    if (const auto point = _to_fractions(event->position())) {
        _drag_now = point;
        update();
    }
}

void ImageView::mouseReleaseEvent(QMouseEvent* event) {
    if (!_edit_anchors || !_drag_start || event->button() != Qt::LeftButton) return QLabel::mouseReleaseEvent(event);
    _finish_drag();
}

void ImageView::_finish_drag() {
    const AnchorRegion region = spanned(*_drag_start, *_drag_now);
    _drag_start.reset();
    _drag_now.reset();
    // The limit is in fractions, like the region. It also drops a plain click, whose region has no
    // size.
    if (region.w >= MIN_ANCHOR && region.h >= MIN_ANCHOR) {
        _rois.push_back(region);
        emit roisChanged(_rois);
    }
    // Repaints even when the region was too small, so that its outline disappears.
    update();
}

QString ImageView::status_text() const {
    const auto [done, total] = _anchor_progress;
    if (_anchor_status == QLatin1String("measuring"))
        return total > 0 ? QStringLiteral("matching anchors  %1/%2").arg(done).arg(total)
                         : QStringLiteral("matching anchors…");
    if (_anchor_status == QLatin1String("ready")) return QStringLiteral("✓ anchors matched — stabilized");
    if (_anchor_status == QLatin1String("failed")) return QStringLiteral("⚠ anchors couldn't be matched");
    // An empty text means that no chip is painted.
    return {};
}

void ImageView::paintEvent(QPaintEvent* event) {
    QLabel::paintEvent(event);
    // While editing, the overlay is painted even without regions, so that the first drag is
    // visible; otherwise it needs display switched on and at least one region.
    if (!_edit_anchors && (!_show_anchors || _rois.empty())) return;
    const auto rect = _frame_rect();
    if (!rect) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    _paint_overlay(painter, *rect);
}

void ImageView::_paint_overlay(QPainter& painter, const QRectF& rect) {
    const QColor colour = status_colour(_anchor_status);
    QColor outline = colour;
    // The opacity runs in a triangle: 0.45 at pulse 0, 0.725 at 0.25, full at 0.5 and back, so the
    // wrap from 1 to 0 causes no jump.
    if (_anchor_status == QLatin1String("measuring") && !_edit_anchors)
        outline.setAlphaF(static_cast<float>(0.45 + 0.55 * (1 - std::abs(2 * _pulse - 1))));
    painter.setPen(QPen(outline, 2, _edit_anchors ? Qt::SolidLine : Qt::DashLine));
    painter.setBrush(with_alpha(colour, _edit_anchors ? 45 : 22));

    // While editing, the regions are drawn where they were set, without the warp.
    const std::optional<DisplayWarp> warp = _edit_anchors ? std::nullopt : _warp;
    AnchorRegions shapes = _rois;
    // The region being dragged goes last, so boxes[i] still belongs to _rois[i] and the badge loop
    // leaves the unfinished one without a number.
    if (_drag_start) shapes.push_back(spanned(*_drag_start, *_drag_now));
    std::vector<QRectF> boxes;
    for (const AnchorRegion& region : shapes) {
        auto corners = _warp_roi_points(region, warp, rect.width(), rect.height());
        for (QPointF& corner : corners) corner += rect.topLeft();
        painter.drawPolygon(corners.data(), 4);
        boxes.push_back(bounding_box(corners));
    }

    painter.setFont(bold_font(font(), 10));
    // Regions and badges together are what the status chip tries not to cover.
    std::vector<QRectF> taken = boxes;
    for (std::size_t i = 0; i < _rois.size(); ++i) {
        QRectF badge(boxes[i].x(), boxes[i].y() - 16, 16, 14);
        // Inside the box when there is no room above; never above the picture, where it would be cut off.
        if (badge.y() < 0) badge.moveTopLeft(QPointF(boxes[i].x(), std::max(boxes[i].y(), rect.y())) + QPointF(2, 2));
        paint_badge(painter, badge, static_cast<int>(i) + 1, colour);
        taken.push_back(badge);
    }
    _paint_chip(painter, rect, colour, taken);
}

// Tries the space above the picture, then the space below, then the four corners inside it. A chip
// 22 high needs 32 free pixels and sits 5 away from the picture's edge.
QRectF status_chip_rect(const QRectF& view, const QRectF& picture, const QSizeF& size,
                        const std::vector<QRectF>& taken) {
    constexpr double inset = 10;
    // Beside the picture where the view leaves room: the chip then hides none of the photo.
    if (picture.y() - view.y() >= size.height() + inset)
        return {QPointF(picture.x() + inset, picture.y() - inset / 2 - size.height()), size};
    if (view.bottom() - picture.bottom() >= size.height() + inset)
        return {QPointF(picture.x() + inset, picture.bottom() + inset / 2), size};
    const double left = picture.x() + inset;
    const double right = picture.right() - inset - size.width();
    const double top = picture.y() + inset;
    const double bottom = picture.bottom() - inset - size.height();
    // The order decides ties: min_element returns the first of equal corners, so top left wins
    // when several are free.
    const QRectF corners[] = {{QPointF(left, top), size}, {QPointF(right, top), size}, {QPointF(left, bottom), size},
                              {QPointF(right, bottom), size}};
    const auto covered = [&](const QRectF& chip) {
        double area = 0;
        for (const QRectF& box : taken) {
            const QRectF overlap = chip.intersected(box);
            // Rectangles that do not meet give an empty overlap and add nothing.
            area += overlap.width() * overlap.height();
        }
        return area;
    };
    // The first corner that covers no region, else the one that covers least.
    return *std::min_element(std::begin(corners), std::end(corners),
                             [&](const QRectF& a, const QRectF& b) { return covered(a) < covered(b); });
}

void ImageView::_paint_chip(QPainter& painter, const QRectF& rect, const QColor& colour,
                            const std::vector<QRectF>& taken) {
    const QString text = status_text();
    if (text.isEmpty()) return;
    const QFont font = bold_font(this->font(), 11);
    painter.setFont(font);
    const QRectF chip =
        status_chip_rect(QRectF(this->rect()), rect, QSizeF(QFontMetricsF(font).horizontalAdvance(text) + 20, 22), taken);
    painter.setPen(Qt::NoPen);
    painter.setBrush(CHIP_FILL);
    painter.drawRoundedRect(chip, 11, 11);
    const auto [done, total] = _anchor_progress;
    const bool measuring = _anchor_status == QLatin1String("measuring");
    if (measuring && total > 0) {
        // The line runs within the 10 pixel side margins: at 30 of 120, a chip 200 wide gets 45 of
        // its 180 pixels. The check for a total above zero guards the division.
        const double share = std::clamp(static_cast<double>(done) / total, 0.0, 1.0);
        painter.setBrush(colour);
        painter.drawRoundedRect(QRectF(chip.x() + 10, chip.bottom() - 4, (chip.width() - 20) * share, 2), 1, 1);
    }
    painter.setPen(colour);
    painter.drawText(chip.adjusted(10, 0, -10, measuring ? -2 : 0), Qt::AlignLeft | Qt::AlignVCenter, text);
}

// ---- AnchorStrip

AnchorStrip::AnchorStrip(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("AnchorStrip"));
    setToolTip(
        QStringLiteral("Anchor close-ups: the half-transparent ghost is the reference frame. One sharp image = "
                       "the region is aligned; doubled contours = the stabilization is off at this frame."));
    hide();
}

void AnchorStrip::set_patches(const Patches& patches) {
    _patches = patches;
    _fit();
    update();
}

void AnchorStrip::set_reserved(bool reserved) {
    _reserved = reserved;
    _fit();
    update();
}

void AnchorStrip::_fit() {
    // Visible when there are patches or room is reserved for them.
    const bool wanted = _reserved || !_patches.empty();
    // Asks isHidden rather than isVisible, because a widget whose window is not shown yet is not
    // visible although it was never hidden.
    if (wanted == !isHidden()) return;
    if (wanted) setFixedHeight(CELL_H);
    setVisible(wanted);
}

void AnchorStrip::paintEvent(QPaintEvent*) {
    if (_patches.empty() && !_reserved) return;
    QPainter painter(this);
    if (_patches.empty()) {
        // The room kept for the first region says what will come there.
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF cell(0.5, 0.5, CELL_W - 1, CELL_H - 1);
        painter.setPen(QPen(QColor(QString::fromLatin1(current().hairline2)), 1, Qt::DashLine));
        painter.drawRoundedRect(cell, RADIUS, RADIUS);
        painter.setPen(QColor(QString::fromLatin1(current().muted)));
        painter.drawText(cell.adjusted(GAP, GAP, -GAP, -GAP), Qt::AlignCenter | Qt::TextWordWrap,
                         QString::fromLatin1(HINT));
        return;
    }
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    painter.setFont(bold_font(font(), 10));
    for (std::size_t i = 0; i < _patches.size(); ++i) {
        const QRectF cell(static_cast<double>(i) * (CELL_W + GAP), 0, CELL_W, CELL_H);
        // Cells that would begin beyond the right edge are left out; one that begins inside is
        // painted and cut off.
        if (cell.x() >= width()) break;
        // Saved and restored for each cell, so that its clip does not apply to the next.
        painter.save();
        QPainterPath clip;
        clip.addRoundedRect(cell, RADIUS, RADIUS);
        painter.setClipPath(clip);
        painter.fillRect(cell, CELL_FILL);
        const auto& [current, reference] = _patches[i];
        if (current.width() >= 1 && current.height() >= 1) {
            const double scale =
                std::min(CELL_W / static_cast<double>(current.width()), CELL_H / static_cast<double>(current.height()));
            // Patch and reference go into the same rectangle, whatever their own sizes, so that
            // equal contours fall on each other.
            QRectF target(0, 0, current.width() * scale, current.height() * scale);
            target.moveCenter(cell.center());
            painter.drawPixmap(target, current, QRectF(current.rect()));
            if (!reference.isNull()) {
                // At half opacity over the patch, both count equally in the mix.
                painter.setOpacity(0.5);
                painter.drawPixmap(target, reference, QRectF(reference.rect()));
                painter.setOpacity(1.0);
            }
        }
        paint_badge(painter, QRectF(cell.x() + 4, cell.y() + 4, 16, 14), static_cast<int>(i) + 1, QColor(SUN));
        painter.restore();
    }
}

// ---- Scrubber

Scrubber::Scrubber(QWidget* parent) : QSlider(Qt::Horizontal, parent) { setObjectName(QStringLiteral("Scrubber")); }

// A left click beside the handle moves the handle there first and only then goes to QSlider, which
// finds the handle under the cursor and can start a drag. With a range of 0 to 100 and a span from
// 10 to 210, a click at 60 gives a share of 0.25 and the value 25.
void Scrubber::mousePressEvent(QMouseEvent* event) {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    if (event->button() == Qt::LeftButton && !handle.contains(event->position().toPoint()) && maximum() > minimum()) {
        const auto [left, right] = handle_span();
        const double share = std::clamp((event->position().x() - left) / std::max(1.0, right - left), 0.0, 1.0);
        setValue(minimum() + static_cast<int>(std::lround(share * (maximum() - minimum()))));
    }
    QSlider::mousePressEvent(event);
}

// The x positions of the handle's centre at the minimum and the maximum. The centre stays half a
// handle away from the ends: a groove from 0 to 300 with a handle 20 wide gives 10 and 290.
std::pair<double, double> Scrubber::handle_span() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    const QRect groove = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
    return {groove.x() + handle.width() / 2.0, groove.x() + groove.width() - handle.width() / 2.0};
}

// ---- MeasureBar

MeasureBar::MeasureBar(const Scrubber* scrubber, QWidget* parent) : QWidget(parent), _scrubber(scrubber) {
    setFixedHeight(HEIGHT);
    // The bar only displays; clicks on it go to the widget beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QSizePolicy policy = sizePolicy();
    // The layout keeps the bar's place while it is hidden, so nothing moves when it appears.
    policy.setRetainSizeWhenHidden(true);
    setSizePolicy(policy);
    hide();
}

void MeasureBar::set_states(const std::vector<bool>& states) {
    // Running totals with a leading zero: done, open, done gives 0, 1, 1, 2. The finished frames
    // from i0 up to but not including i1 are then one subtraction, however many frames a pixel
    // covers.
    _prefix.assign(states.size() + 1, 0);
    for (std::size_t k = 0; k < states.size(); ++k) _prefix[k + 1] = _prefix[k] + (states[k] ? 1 : 0);
    update();
}

void MeasureBar::paintEvent(QPaintEvent*) {
    // Without states the totals are empty or hold the zero alone, and nothing is painted.
    const int n = static_cast<int>(_prefix.size()) - 1;
    if (n <= 0) return;
    QPainter painter(this);
    painter.fillRect(rect(), QColor(127, 127, 127, 50));
    auto [x0, x1] = _scrubber->handle_span();
    // A slider too narrow for a usable span makes the bar use its full width.
    if (x1 <= x0) {
        x0 = 0;
        x1 = std::max(1, width());
    }
    // Frames per pixel: 561 frames between 10 and 290 give 2. A single frame gets 0, so every
    // pixel shows it.
    const double scale = n > 1 ? (n - 1) / (x1 - x0) : 0.0;
    const auto frame_at = [&](int x) { return std::clamp(static_cast<int>((x - x0) * scale + 0.5), 0, n - 1); };
    QColor sun(SUN);
    for (int x = 0; x < width(); ++x) {
        // The range includes the frame at the next pixel, so no frame falls between two columns.
        // With the scale of 2 above, pixel 10 covers frames 0 to 2. The added 1 also keeps the
        // range from being empty, which the division below needs.
        const int i0 = frame_at(x), i1 = frame_at(x + 1) + 1;
        const int done = _prefix[i1] - _prefix[i0];
        if (done <= 0) continue;
        // A column with one of three frames done is painted at about 0.57, a complete one at full
        // opacity; the base of 0.35 keeps a single finished frame visible among many.
        sun.setAlphaF(static_cast<float>(0.35 + 0.65 * done / (i1 - i0)));
        painter.fillRect(x, 0, 1, height(), sun);
    }
}

}  // namespace timelapse::gui
