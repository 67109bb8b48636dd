// SPDX-License-Identifier: GPL-3.0-or-later
// The preview's views: the frame view with its anchor editor, the close-up strip, and the scrubber with its measure
// bar.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QPointF>
#include <QRect>
#include <QSlider>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "timelapse_app/types.h"

namespace timelapse::gui {

using AnchorRegions = std::vector<AnchorRegion>;

// The reference frame's correction and the common crop, with which the shown frames were stabilised.
struct DisplayWarp {
    double dx = 0, dy = 0, angle = 0, scale = 1, crop_x = 0, crop_y = 0;
    bool operator==(const DisplayWarp&) const = default;
};

// The region's corners (top-left, top-right, bottom-right, bottom-left) in a width x height picture of the
// displayed frame, carried through the warp when one is given.
std::array<QPointF, 4> _warp_roi_points(const AnchorRegion& roi, const std::optional<DisplayWarp>& warp, double width,
                                        double height);
// The close-up cut-out of a region in a pw x ph picture: the warped region with a margin, inside the picture.
QRect _patch_box(const AnchorRegion& roi, const std::optional<DisplayWarp>& warp, int pw, int ph);

// Where the anchor status chip goes: beside the picture's top-left (above, else below it) where the view leaves room
// for it, so that it hides none of the photo; otherwise in the picture, at the first corner, top-left first, that
// covers none of the taken boxes (regions and their number badges), else at the corner that covers least of them.
QRectF status_chip_rect(const QRectF& view, const QRectF& picture, const QSizeF& size,
                        const std::vector<QRectF>& taken);

// The current frame scaled to fit with rounded corners, and the anchor editor drawn over it.
class ImageView : public QLabel {
    Q_OBJECT
public:
    static constexpr int RADIUS = 8;
    static constexpr double MIN_ANCHOR = 0.01;

    explicit ImageView(QWidget* parent = nullptr);

    // A null pixmap keeps what the label shows; the panel then sets a text.
    void set_frame(const QPixmap& pixmap);
    void set_anchor_edit(bool on);
    void set_anchor_rois(const AnchorRegions& regions);
    void set_anchor_warp(const std::optional<DisplayWarp>& warp);
    void set_anchor_display(bool on);
    // status: empty (none), "measuring", "ready" or "failed".
    void set_anchor_status(const QString& status, int done = 0, int total = 0);

    const AnchorRegions& rois() const { return _rois; }
    bool anchor_edit() const { return _edit_anchors; }
    const std::optional<DisplayWarp>& anchor_warp() const { return _warp; }
    bool pulsing() const { return _pulse_timer.isActive(); }
    // Where the shown frame sits in the widget; absent without a frame.
    std::optional<QRectF> _frame_rect() const;
    std::optional<QPointF> _to_fractions(const QPointF& position) const;
    QString status_text() const;

signals:
    void roisChanged(const timelapse::gui::AnchorRegions& regions);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _rescale();
    void _update_pulse();
    void _paint_overlay(QPainter& painter, const QRectF& rect);
    void _paint_chip(QPainter& painter, const QRectF& rect, const QColor& colour, const std::vector<QRectF>& taken);
    void _remove_region_at(const QPointF& point);
    void _finish_drag();

    QPixmap _pixmap;
    bool _edit_anchors = false;
    bool _show_anchors = false;
    QString _anchor_status;
    std::pair<int, int> _anchor_progress{0, 0};
    AnchorRegions _rois;
    std::optional<DisplayWarp> _warp;
    std::optional<QPointF> _drag_start, _drag_now;
    double _pulse = 0.0;
    QTimer _pulse_timer;
};

// Close-ups of the regions: the current frame's cut-out with the reference frame's laid over it at half opacity.
class AnchorStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int CELL_W = 132, CELL_H = 88, GAP = 8, RADIUS = 6;
    // Said in the first cell's place while the strip keeps its room for regions not drawn yet.
    static constexpr const char* HINT = "Close-ups of the anchor regions show here";
    // Current patch and reference patch (null when there is no ghost).
    using Patches = std::vector<std::pair<QPixmap, QPixmap>>;

    explicit AnchorStrip(QWidget* parent = nullptr);
    void set_patches(const Patches& patches);
    // Keeps the strip's room while regions may be drawn, so the picture keeps its place when the first one comes.
    void set_reserved(bool reserved);
    const Patches& patches() const { return _patches; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _fit();

    Patches _patches;
    bool _reserved = false;
};

// The timeline slider, filled with the day arc by the stylesheet.
class Scrubber : public QSlider {
    Q_OBJECT
public:
    explicit Scrubber(QWidget* parent = nullptr);
    // x of the handle's centre at the minimum and at the maximum value.
    std::pair<double, double> handle_span() const;

protected:
    // A click beside the handle jumps there (and may drag on), instead of paging towards the pointer.
    void mousePressEvent(QMouseEvent* event) override;
};

// A 4-pixel strip above the scrubber that turns yellow under every measured frame's slot.
class MeasureBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int HEIGHT = 4;
    MeasureBar(const Scrubber* scrubber, QWidget* parent = nullptr);
    // One truth value per frame: measured (not pending).
    void set_states(const std::vector<bool>& states);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const Scrubber* _scrubber;
    std::vector<int> _prefix{0};  // _prefix[k] = measured frames among the first k
};
}  // namespace timelapse::gui
