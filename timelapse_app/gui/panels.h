// SPDX-License-Identifier: GPL-3.0-or-later
// The option groups of the window's left column. Each panel owns its controls, their defaults, their settings keys
// and their enabled-state rules, offers its settings as one record and tells of every change with `changed`. A
// panel's controls are bound to its record's fields and settings keys by one table (bindings.h).
#pragma once

#include <QGroupBox>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bindings.h"
#include "timelapse_app/options.h"
#include "timelapse_app/types.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QSlider;
class QSpinBox;
class QTimer;
class QVBoxLayout;

namespace timelapse::gui {

// Spin boxes, sliders and combo boxes below `root` take the mouse wheel only while they have the keyboard focus,
// so the wheel scrolls the column they sit in.
void wheel_only_with_focus(QWidget* root);

// The folder a folder dialog opens at: the nearest existing folder of the typed one, else none.
QString browse_start(const QString& folder);

class OptionPanel : public QGroupBox {
    Q_OBJECT

public:
    explicit OptionPanel(const QString& title);
    virtual void restore(const QSettings& settings) = 0;
    virtual void save(QSettings& settings) const = 0;
    // A running job locks the whole group; each control's own rule holds again once it is unlocked.
    void set_locked(bool locked) { setEnabled(!locked); }

signals:
    void changed();
};

// Keys "dcim" and "output".
class SourcePanel : public OptionPanel {
    Q_OBJECT

public:
    SourcePanel();
    void restore(const QSettings& settings) override;
    void save(QSettings& settings) const override;
    QString folder() const;
    QString output() const;
    // A RAW file rather than the JPEG of the same name.
    bool prefer_raw() const;
    // The choice is offered only for a folder that holds RAW and JPEG files of the same names.
    void offer_prefer_raw(bool offered);
    // Each RAW photo develops with its own as-shot white balance rather than its sequence's.
    bool white_balance_per_frame() const;
    // Offered only for a choice of files that holds RAW files.
    void offer_white_balance(bool offered);
    void set_output(const QString& path);
    // A folder chosen by typing, browsing or dropping; an output left at the previous folder's default follows it.
    void choose_folder(const QString& folder);
    // A file chosen in the save dialog: the container's suffix (".mp4") is appended unless it ends so.
    void choose_output(const QString& path);
    // The codec's container sets the suffix of the default output and of a name without one; an output ending in
    // .mp4 or .mov takes the new container's suffix.
    void set_codec(const std::string& codec);
    // The Sequence list: `all` for every photo, then one entry per sequence; the chosen number stays when the new
    // list holds it. Filling it is no choice.
    void set_sequences(const QString& all, const QStringList& entries, const QString& tooltip = {});
    // The Sequence row is offered only where there is a choice to make, so the option groups still fit a laptop
    // screen.
    void offer_sequences(bool offered);
    // 1-based, 0 for every photo.
    int sequence() const;
    // The chosen entry as the list shows it: cut with an ellipsis where the box is too narrow.
    QString shown_sequence() const;
    void set_sequence(int number);
    // The Order list's value: "name" or "time".
    std::string order() const;
    void set_order(const std::string& order);

signals:
    void folder_changed();
    // The user chose another sequence or order.
    void choice_changed();

private:
    void pick_folder();
    void pick_output();
    void settle_output();
    QString default_output(const QString& folder) const;
    QString container_suffix() const;  // ".mp4" or ".mov"

    QLineEdit* _dcim_edit;
    QLineEdit* _output_edit;
    QCheckBox* _prefer_raw_check;
    QCheckBox* _white_balance_check;
    QLabel* _sequence_label;
    QComboBox* _sequence_combo;
    QComboBox* _order_combo;
    QString _folder;
    std::string _codec = default_choice(option::CODECS);
    Bindings<std::monostate> _bindings;
};

// Keys "fps", "width", "quality", "codec" and "ten_bit".
class VideoPanel : public OptionPanel {
    Q_OBJECT

public:
    VideoPanel();
    void restore(const QSettings& settings) override;
    void save(QSettings& settings) const override;
    VideoSettings settings() const;
    void set_settings(const VideoSettings& video);
    QString width_text() const;
    void set_width_text(const QString& text);

signals:
    void fps_changed(int fps);

private:
    void offer_ten_bit();  // the box counts with H.265 only

    QSpinBox* _fps_spin;
    QComboBox* _width_combo;
    QSlider* _quality_slider;
    QComboBox* _codec_combo;
    QCheckBox* _ten_bit_check;
    Bindings<VideoSettings> _bindings;
};

using timelapse::FrameRange;

// Key "step"; the range and the limit begin afresh at every launch.
class SelectionPanel : public OptionPanel {
    Q_OBJECT

public:
    SelectionPanel();
    void restore(const QSettings& settings) override;
    void save(QSettings& settings) const override;
    FrameRange range() const;
    void set_range(const FrameRange& range);
    void set_summary(const QString& text);

private:
    QSpinBox* _start_spin;
    QSpinBox* _end_spin;
    QSpinBox* _step_spin;
    QSpinBox* _limit_spin;
    QLabel* _selection_label;
    Bindings<FrameRange> _bindings;
};

// Deflicker, stabilisation with its anchor regions, and blending.
class EnhancementPanel : public OptionPanel {
    Q_OBJECT

public:
    EnhancementPanel();
    void restore(const QSettings& settings) override;
    void save(QSettings& settings) const override;
    // The anchors are carried only while stabilisation anchors to them, as a build takes them.
    EffectSettings settings() const;
    void set_settings(const EffectSettings& effects);
    const std::vector<AnchorRegion>& anchors() const { return _anchors; }
    bool anchoring() const;
    // Regions drawn on the preview; `anchors_cleared` is not emitted for them.
    void set_anchors(const std::vector<AnchorRegion>& regions);
    void set_anchor_text(const QString& text);
    void stop_anchor_edit();
    // The frame rate behind the crossfade's output-rate hint.
    void set_fps(int fps);

signals:
    void anchor_edit_toggled(bool on);
    void anchors_cleared();

private:
    void build_deflicker_row(QVBoxLayout* stack);
    void build_stabilize_rows(QVBoxLayout* stack);
    void build_blend_rows(QVBoxLayout* stack);
    void sync_deflicker();
    void sync_stabilize();
    void sync_blend();

    QCheckBox* _deflicker_check;
    QSpinBox* _deflicker_window_spin;
    QSpinBox* _deflicker_passes_spin;
    QCheckBox* _deflicker_exposure_check;
    QCheckBox* _stabilize_check;
    QComboBox* _stabilize_mode_combo;
    QSpinBox* _stabilize_window_spin;
    QSpinBox* _stabilize_shift_spin;
    QPushButton* _anchor_edit_btn;
    QPushButton* _anchor_clear_btn;
    QLabel* _anchor_label;
    QCheckBox* _blend_check;
    QComboBox* _blend_mode_combo;
    QSpinBox* _blend_frames_spin;
    QLabel* _blend_fps_label;
    std::vector<AnchorRegion> _anchors;
    int _fps = option::FPS.fallback;
    Bindings<EffectSettings> _bindings;
};

// The dark-frame filter's controls: whether it is on, and its threshold (kept while it is off).
struct DarkFilter {
    bool skip = false;
    int threshold = option::DARK_THRESHOLD.fallback;
};

// Keys "skip_dark" and "dark_threshold". The slider tells of a change once it rests.
class DarknessPanel : public OptionPanel {
    Q_OBJECT

public:
    DarknessPanel();
    void restore(const QSettings& settings) override;
    void save(QSettings& settings) const override;
    // The brightness below which frames are skipped, absent while the group is off.
    std::optional<int> threshold() const;
    int slider_threshold() const;
    void set_threshold(std::optional<int> threshold);
    void set_analyzing(bool analyzing);

signals:
    void analyze_requested();

private:
    QSlider* _dark_slider;
    QLabel* _dark_label;
    QPushButton* _dark_analyze_btn;
    QTimer* _refilter;
    Bindings<DarkFilter> _bindings;
};

struct CacheChoice {
    bool reuse = true;
};

// Key "use_cache".
class CachePanel : public OptionPanel {
    Q_OBJECT

public:
    CachePanel();
    void restore(const QSettings& settings) override;
    void save(QSettings& settings) const override;
    bool reuse() const;
    void set_reuse(bool reuse);

signals:
    void clear_requested();

private:
    QCheckBox* _cache_check;
    Bindings<CacheChoice> _bindings;
};

// Regions as "x,y,w,h;..." with four decimals each, and back, keeping only four numbers within 0..1.
QString format_anchors(const std::vector<AnchorRegion>& regions);
std::vector<AnchorRegion> parse_anchors(const QString& text);

}  // namespace timelapse::gui
