#include "panels.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <initializer_list>
#include <variant>

#include "main_window.h"
#include "theme.h"
#include "timelapse_app/darkness.h"

namespace timelapse::gui {

namespace {

const QString DEFAULT_OUTPUT_NAME = QStringLiteral("timelapse.mp4");
// Every control label of the column has this width, so the fields start on one line across the cards.
constexpr int LABEL_WIDTH = 92;

template <class Widget>
Widget* named(Widget* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QSpinBox* spin_box(const char* name, int minimum, int maximum, int value, const QString& tooltip) {
    auto* spin = named(new QSpinBox, name);
    spin->setRange(minimum, maximum);
    spin->setValue(value);
    spin->setToolTip(tooltip);
    return spin;
}

QComboBox* mode_combo(const char* name, const std::vector<std::pair<QString, QString>>& items,
                      const QString& tooltip) {
    auto* combo = named(new QComboBox, name);
    for (const auto& [text, data] : items) combo->addItem(text, data);
    combo->setToolTip(tooltip);
    return combo;
}

QLabel* field_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setFixedWidth(LABEL_WIDTH);
    return label;
}

// A horizontal row of widgets and fixed spaces (given as numbers), ending in a stretch.
QHBoxLayout* row(std::initializer_list<std::variant<QWidget*, int>> items) {
    auto* layout = new QHBoxLayout;
    for (const auto& item : items) {
        if (const auto* widget = std::get_if<QWidget*>(&item))
            layout->addWidget(*widget);
        else
            layout->addSpacing(std::get<int>(item));
    }
    layout->addStretch();
    return layout;
}

QString data_text(const QComboBox* combo) { return combo->currentData().toString(); }

void select_data(QComboBox* combo, const QString& data) {
    const int index = combo->findData(data);
    if (index >= 0) combo->setCurrentIndex(index);
}

int whole_number(const QSettings& settings, const QString& key, int fallback) {
    bool ok = false;
    const int value = settings.value(key).toInt(&ok);
    return ok ? value : fallback;
}

// A hand-edited settings file may hold the anchors unquoted, which the store reads back as a list of texts.
QString anchors_text(const QVariant& value) {
    return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(',')) : value.toString();
}

class WheelWithFocusOnly : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Wheel || static_cast<QWidget*>(watched)->hasFocus()) return false;
        // Ignored and filtered, the event goes on to the parents and so to the scroll area.
        event->ignore();
        return true;
    }
};

}  // namespace

void wheel_only_with_focus(QWidget* root) {
    auto* filter = new WheelWithFocusOnly(root);
    const auto guard = [filter](QWidget* control) {
        control->setFocusPolicy(Qt::StrongFocus);
        control->installEventFilter(filter);
    };
    for (auto* spin : root->findChildren<QAbstractSpinBox*>()) guard(spin);
    for (auto* slider : root->findChildren<QAbstractSlider*>()) guard(slider);
    for (auto* combo : root->findChildren<QComboBox*>()) guard(combo);
}

QString browse_start(const QString& folder) {
    if (folder.trimmed().isEmpty()) return {};
    QString path = QDir::cleanPath(QDir(folder.trimmed()).absolutePath());
    while (!QFileInfo(path).isDir()) {
        const QString parent = QFileInfo(path).path();
        if (parent == path) return {};
        path = parent;
    }
    return path;
}

QString format_anchors(const std::vector<AnchorRegion>& regions) {
    QStringList parts;
    for (const auto& r : regions) {
        QStringList values;
        for (double v : {r.x, r.y, r.w, r.h}) values << QString::number(v, 'f', 4);
        parts << values.join(QLatin1Char(','));
    }
    return parts.join(QLatin1Char(';'));
}

std::vector<AnchorRegion> parse_anchors(const QString& text) {
    std::vector<AnchorRegion> regions;
    for (const QString& part : text.split(QLatin1Char(';'))) {
        std::vector<double> values;
        bool all_numbers = true;
        for (const QString& piece : part.split(QLatin1Char(','))) {
            bool ok = false;
            const double value = piece.trimmed().toDouble(&ok);
            all_numbers = all_numbers && ok;
            values.push_back(value);
        }
        const bool in_range =
            std::all_of(values.begin(), values.end(), [](double v) { return v >= 0.0 && v <= 1.0; });
        if (all_numbers && values.size() == 4 && in_range)
            regions.push_back({.x = values[0], .y = values[1], .w = values[2], .h = values[3]});
    }
    return regions;
}

OptionPanel::OptionPanel(const QString& title) : QGroupBox(title) {}

namespace {

// The card's rows sit close, so the groups a build needs most fit a laptop screen together.
template <class Layout>
Layout* card_layout(QWidget* card) {
    auto* layout = new Layout(card);
    layout->setContentsMargins(10, 4, 10, 7);
    layout->setSpacing(5);
    return layout;
}

}  // namespace

// ---- Source and output ----

SourcePanel::SourcePanel() : OptionPanel(QStringLiteral("SOURCE && OUTPUT")) {
    setObjectName(QStringLiteral("source_group"));
    auto* grid = card_layout<QGridLayout>(this);
    dcim_edit_ = named(new QLineEdit, "dcim_edit");
    dcim_edit_->setPlaceholderText(QStringLiteral("Folder with 100MEDIA, 101MEDIA\u2026"));
    // Leaving the field is no new choice unless its text changed.
    connect(dcim_edit_, &QLineEdit::editingFinished, this, [this] {
        if (folder() != folder_) choose_folder(dcim_edit_->text());
    });
    auto* browse_btn = named(new QPushButton(QStringLiteral("Browse\u2026")), "browse_btn");
    connect(browse_btn, &QPushButton::clicked, this, &SourcePanel::pick_folder);
    output_edit_ = named(new QLineEdit, "output_edit");
    output_edit_->setPlaceholderText(QStringLiteral("Where to save the .mp4"));
    connect(output_edit_, &QLineEdit::editingFinished, this, &SourcePanel::settle_output);
    auto* save_as_btn = named(new QPushButton(QStringLiteral("Save as\u2026")), "save_as_btn");
    connect(save_as_btn, &QPushButton::clicked, this, &SourcePanel::pick_output);
    grid->addWidget(field_label(QStringLiteral("DCIM folder:")), 0, 0);
    grid->addWidget(dcim_edit_, 0, 1);
    grid->addWidget(browse_btn, 0, 2);
    grid->addWidget(field_label(QStringLiteral("Output video:")), 1, 0);
    grid->addWidget(output_edit_, 1, 1);
    grid->addWidget(save_as_btn, 1, 2);
}

void SourcePanel::restore(const QSettings& settings) {
    dcim_edit_->setText(settings.value("dcim", "").toString());
    folder_ = folder();
    output_edit_->setText(settings.value("output", "").toString());
}

void SourcePanel::save(QSettings& settings) const {
    settings.setValue("dcim", dcim_edit_->text());
    settings.setValue("output", output_edit_->text());
}

QString SourcePanel::folder() const { return dcim_edit_->text().trimmed(); }

QString SourcePanel::output() const { return output_edit_->text().trimmed(); }

void SourcePanel::set_output(const QString& path) { output_edit_->setText(path); }

QString SourcePanel::default_output(const QString& folder) const {
    return QString::fromStdString(beside_dcim(folder, DEFAULT_OUTPUT_NAME).string());
}

void SourcePanel::choose_folder(const QString& folder) {
    const QString chosen = folder.trimmed();
    dcim_edit_->setText(chosen);
    const QString previous_default = folder_.isEmpty() ? QString() : default_output(folder_);
    folder_ = chosen;
    if (!chosen.isEmpty() && (output_edit_->text().isEmpty() || output() == previous_default))
        output_edit_->setText(default_output(chosen));
    settle_output();
    emit folder_changed();
    emit changed();
}

void SourcePanel::choose_output(const QString& path) { output_edit_->setText(with_mp4_suffix(path)); }

// A relative output goes where the default would go; a name without a suffix becomes an MP4.
void SourcePanel::settle_output() {
    QString path = output();
    if (path.isEmpty()) return;
    if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".mp4");
    if (QDir::isRelativePath(path) && !folder_.isEmpty())
        path = QDir::cleanPath(QFileInfo(default_output(folder_)).absolutePath() + QLatin1Char('/') + path);
    if (path != output()) output_edit_->setText(path);
}

void SourcePanel::pick_folder() {
    const QString chosen =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Select the DCIM folder"), browse_start(folder()));
    if (!chosen.isEmpty()) choose_folder(chosen);
}

void SourcePanel::pick_output() {
    const QString start = output_edit_->text().isEmpty() ? DEFAULT_OUTPUT_NAME : output_edit_->text();
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save timelapse as"), start,
                                                      QStringLiteral("MP4 video (*.mp4)"));
    if (!path.isEmpty()) choose_output(path);
}

// ---- Video ----

VideoPanel::VideoPanel() : OptionPanel(QStringLiteral("VIDEO")) {
    setObjectName(QStringLiteral("video_group"));
    const VideoSettings defaults;
    auto* grid = card_layout<QGridLayout>(this);
    fps_spin_ = spin_box("fps_spin", 1, 120, defaults.fps, QStringLiteral("Photos shown per second. More = faster motion."));
    connect(fps_spin_, &QSpinBox::valueChanged, this, [this](int fps) {
        emit fps_changed(fps);
        emit changed();
    });
    width_combo_ = named(new QComboBox, "width_combo");
    width_combo_->setEditable(true);
    width_combo_->addItems({"1280", "1920", "2560", "3840", "original"});
    set_width_text(QStringLiteral("1920"));
    width_combo_->setToolTip(QStringLiteral("Output width in px; height scales automatically."));
    connect(width_combo_, &QComboBox::currentTextChanged, this, &OptionPanel::changed);

    quality_slider_ = named(new QSlider(Qt::Horizontal), "quality_slider");
    quality_slider_->setRange(0, 10);
    quality_slider_->setValue(defaults.quality);
    quality_slider_->setToolTip(QStringLiteral("Encoder quality: higher = better picture, bigger file."));
    auto* quality_label = named(new QLabel(QString::number(defaults.quality)), "quality_label");
    quality_label->setFixedWidth(18);
    connect(quality_slider_, &QSlider::valueChanged, this, [this, quality_label](int value) {
        quality_label->setText(QString::number(value));
        emit changed();
    });
    auto* quality_cell = new QHBoxLayout;
    quality_cell->addWidget(quality_slider_);
    quality_cell->addWidget(quality_label);
    codec_combo_ = mode_combo("codec_combo", {{"H.264 (most compatible)", "h264"}, {"H.265 / HEVC (smaller)", "h265"}}, {});
    connect(codec_combo_, &QComboBox::currentIndexChanged, this, &OptionPanel::changed);

    grid->addWidget(field_label(QStringLiteral("FPS:")), 0, 0);
    grid->addWidget(fps_spin_, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Width:")), 0, 2);
    grid->addWidget(width_combo_, 0, 3);
    grid->addWidget(field_label(QStringLiteral("Quality:")), 1, 0);
    grid->addLayout(quality_cell, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Codec:")), 1, 2);
    grid->addWidget(codec_combo_, 1, 3);
    // Extra width goes to the controls, so each label stays beside its control.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
}

void VideoPanel::restore(const QSettings& settings) {
    const VideoSettings defaults;
    set_width_text(settings.value("width", "1920").toString());
    set_settings({.fps = whole_number(settings, "fps", defaults.fps),
                  .quality = whole_number(settings, "quality", defaults.quality),
                  .codec = settings.value("codec", QString::fromStdString(defaults.codec)).toString().toStdString()});
}

void VideoPanel::save(QSettings& settings) const {
    const VideoSettings video = this->settings();
    settings.setValue("fps", video.fps);
    settings.setValue("width", width_text());
    settings.setValue("quality", video.quality);
    settings.setValue("codec", QString::fromStdString(video.codec));
}

VideoSettings VideoPanel::settings() const {
    return {.fps = fps_spin_->value(), .quality = quality_slider_->value(), .codec = data_text(codec_combo_).toStdString()};
}

void VideoPanel::set_settings(const VideoSettings& video) {
    fps_spin_->setValue(video.fps);
    quality_slider_->setValue(video.quality);
    select_data(codec_combo_, QString::fromStdString(video.codec));
}

QString VideoPanel::width_text() const { return width_combo_->currentText(); }

// The pop-up's current row follows the text, so it highlights the width that is set.
void VideoPanel::set_width_text(const QString& text) {
    const int index = width_combo_->findText(text);
    if (index >= 0)
        width_combo_->setCurrentIndex(index);
    else
        width_combo_->setCurrentText(text);
}

// ---- Frame selection ----

SelectionPanel::SelectionPanel() : OptionPanel(QStringLiteral("FRAME SELECTION")) {
    setObjectName(QStringLiteral("selection_group"));
    auto* grid = card_layout<QGridLayout>(this);
    start_spin_ = spin_box("start_spin", 1, 1000000, 1, QStringLiteral("First frame to include (1-based)."));
    end_spin_ = spin_box("end_spin", 0, 1000000, 0, QStringLiteral("Last frame to include (0 = last)."));
    end_spin_->setSpecialValueText(QStringLiteral("last"));
    step_spin_ = spin_box("step_spin", 1, 1000, 1,
                          QStringLiteral("Use every Nth frame \u2014 2 halves the frame count and doubles the speed."));
    limit_spin_ =
        spin_box("limit_spin", 0, 1000000, 0, QStringLiteral("Cap the number of frames (0 = all). Great for a quick test."));
    limit_spin_->setSpecialValueText(QStringLiteral("all"));
    const std::pair<const char*, QSpinBox*> cells[] = {
        {"Start:", start_spin_}, {"End:", end_spin_}, {"Step:", step_spin_}, {"Limit:", limit_spin_}};
    for (int i = 0; i < 4; ++i) {
        const QString text = QString::fromUtf8(cells[i].first);
        grid->addWidget(i % 2 == 0 ? field_label(text) : new QLabel(text), i / 2, (i % 2) * 2);
        grid->addWidget(cells[i].second, i / 2, (i % 2) * 2 + 1);
        connect(cells[i].second, &QSpinBox::valueChanged, this, &OptionPanel::changed);
    }
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    selection_label_ = named(muted_label(QStringLiteral("No images.")), "selection_label");
    selection_label_->setWordWrap(true);
    grid->addWidget(selection_label_, 2, 0, 1, 4);
}

void SelectionPanel::restore(const QSettings& settings) { step_spin_->setValue(whole_number(settings, "step", 1)); }

void SelectionPanel::save(QSettings& settings) const { settings.setValue("step", step_spin_->value()); }

FrameRange SelectionPanel::range() const {
    return {.start = start_spin_->value(), .end = end_spin_->value(), .step = step_spin_->value(), .limit = limit_spin_->value()};
}

void SelectionPanel::set_range(const FrameRange& range) {
    start_spin_->setValue(range.start);
    end_spin_->setValue(range.end);
    step_spin_->setValue(range.step);
    limit_spin_->setValue(range.limit);
}

void SelectionPanel::set_summary(const QString& text) { selection_label_->setText(text); }

// ---- Enhancement ----

EnhancementPanel::EnhancementPanel() : OptionPanel(QStringLiteral("ENHANCEMENT")) {
    setObjectName(QStringLiteral("enhancement_group"));
    auto* stack = card_layout<QVBoxLayout>(this);
    build_deflicker_row(stack);
    build_stabilize_rows(stack);
    build_blend_rows(stack);
    sync_deflicker();
    sync_stabilize();
    sync_blend();
}

void EnhancementPanel::build_deflicker_row(QVBoxLayout* stack) {
    const EffectSettings defaults;
    deflicker_check_ = named(new QCheckBox(QStringLiteral("Deflicker (smooth exposure jumps)")), "deflicker_check");
    deflicker_check_->setToolTip(QStringLiteral("Evens out frame-to-frame brightness flicker caused by auto-exposure, "
                                                "while keeping slow light changes like sunsets."));
    deflicker_window_spin_ = spin_box("deflicker_window_spin", 3, 99, defaults.deflicker_window,
                                      QStringLiteral("Frames averaged for the brightness baseline. Larger = stronger "
                                                     "smoothing."));
    deflicker_passes_spin_ = spin_box("deflicker_passes_spin", 1, 3, defaults.deflicker_passes,
                                      QStringLiteral("How many times the brightness curve is smoothed with this "
                                                     "window. More passes = gentler, steadier exposure."));
    stack->addWidget(deflicker_check_);
    stack->addLayout(row({24, new QLabel(QStringLiteral("Window:")), deflicker_window_spin_,
                          new QLabel(QStringLiteral("frames")), 12, new QLabel(QStringLiteral("Passes:")),
                          deflicker_passes_spin_}));
    connect(deflicker_check_, &QCheckBox::toggled, this, [this] {
        sync_deflicker();
        emit changed();
    });
    for (auto* spin : {deflicker_window_spin_, deflicker_passes_spin_})
        connect(spin, &QSpinBox::valueChanged, this, &OptionPanel::changed);
}

void EnhancementPanel::build_stabilize_rows(QVBoxLayout* stack) {
    const EffectSettings defaults;
    stabilize_check_ = named(new QCheckBox(QStringLiteral("Stabilize (remove camera shake)")), "stabilize_check");
    stabilize_check_->setToolTip(QStringLiteral(
        "Measures how the picture shifts between frames (wind sway, mount drift, bumps) and moves each frame back "
        "into place. All frames get the same slight crop so no black borders appear."));
    stabilize_mode_combo_ = mode_combo(
        "stabilize_mode_combo",
        {{"Lock position", "lock"}, {"Smooth motion", "smooth"}, {"Anchor to regions", "anchor"}},
        QStringLiteral("Lock pins the picture to one place \u2014 right for a mounted camera.\n"
                       "Smooth keeps slow, intentional motion and only removes jitter.\n"
                       "Anchor aligns every frame to regions you mark as never changing (a neighbour's window, a "
                       "chimney \u2026) \u2014 best when the scene itself changes over time, like a construction "
                       "site."));
    stack->addLayout(row({stabilize_check_, 12, stabilize_mode_combo_}));

    stabilize_window_spin_ = spin_box("stabilize_window_spin", 3, 999, defaults.stabilize_window,
                                      QStringLiteral("Smooth mode: frames averaged for the camera path. Larger = "
                                                     "steadier but follows intentional motion more slowly."));
    stabilize_shift_spin_ = spin_box("stabilize_shift_spin", 1, 30, static_cast<int>(defaults.stabilize_max_shift),
                                     QStringLiteral("Largest correction per axis, in percent of the frame size. Also "
                                                    "caps how much the video is cropped to hide the shifting."));
    stabilize_shift_spin_->setSuffix(QStringLiteral(" %"));
    stack->addLayout(row({24, new QLabel(QStringLiteral("Window:")), stabilize_window_spin_,
                          new QLabel(QStringLiteral("frames")), 12, new QLabel(QStringLiteral("Max shift:")),
                          stabilize_shift_spin_}));

    anchor_edit_btn_ = named(new QPushButton(QStringLiteral("Draw regions")), "anchor_edit_btn");
    anchor_edit_btn_->setCheckable(true);
    anchor_edit_btn_->setToolTip(QStringLiteral(
        "Drag rectangles on the preview over parts of the scene that never change \u2014 a neighbour's window, a "
        "chimney, a distant roof. 1\u20133 regions outside the construction area work best; right-click a "
        "rectangle to remove it."));
    anchor_clear_btn_ = named(new QPushButton(QStringLiteral("Clear")), "anchor_clear_btn");
    anchor_clear_btn_->setToolTip(QStringLiteral("Remove all anchor regions."));
    anchor_label_ = named(muted_label(QStringLiteral("none yet \u2014 draw on the preview")), "anchor_label");
    stack->addLayout(
        row({24, new QLabel(QStringLiteral("Anchors:")), anchor_edit_btn_, anchor_clear_btn_, anchor_label_}));

    const auto sync_and_tell = [this] {
        sync_stabilize();
        emit changed();
    };
    connect(stabilize_check_, &QCheckBox::toggled, this, sync_and_tell);
    connect(stabilize_mode_combo_, &QComboBox::currentIndexChanged, this, sync_and_tell);
    for (auto* spin : {stabilize_window_spin_, stabilize_shift_spin_})
        connect(spin, &QSpinBox::valueChanged, this, &OptionPanel::changed);
    connect(anchor_edit_btn_, &QPushButton::toggled, this, [this](bool on) {
        anchor_edit_btn_->setText(on ? QStringLiteral("Done drawing") : QStringLiteral("Draw regions"));
        emit anchor_edit_toggled(on);
    });
    connect(anchor_clear_btn_, &QPushButton::clicked, this, [this] {
        anchors_.clear();
        sync_stabilize();
        emit anchors_cleared();
        emit changed();
    });
}

void EnhancementPanel::build_blend_rows(QVBoxLayout* stack) {
    const EffectSettings defaults;
    blend_check_ = named(new QCheckBox(QStringLiteral("Cinematic blend (fade between frames)")), "blend_check");
    blend_check_->setToolTip(
        QStringLiteral("Blends neighbouring photos into each other so motion looks silky instead of steppy.\n"
                       "Crossfade inserts dissolving in-between frames (and raises the fps so the speed stays the "
                       "same).\nMotion blur averages each frame with the previous ones for a long-exposure trail."));
    blend_mode_combo_ = mode_combo(
        "blend_mode_combo", {{"Crossfade", "crossfade"}, {"Motion blur", "motionblur"}},
        QStringLiteral("Crossfade keeps every photo sharp and dissolves between them \u2014 best for smooth, "
                       "cinematic playback.\nMotion blur softens movement like a long exposure \u2014 clouds, "
                       "traffic and water get flowing trails."));
    stack->addLayout(row({blend_check_, 12, blend_mode_combo_}));

    blend_frames_spin_ = spin_box(
        "blend_frames_spin", 1, 8, defaults.blend_frames,
        QStringLiteral("Crossfade: in-between frames inserted per photo pair \u2014 more = smoother fade (output fps "
                       "rises to match, so the speed is unchanged).\nMotion blur: how many frames are averaged "
                       "\u2014 more = longer trail."));
    blend_fps_label_ = named(muted_label(), "blend_fps_label");
    stack->addLayout(
        row({24, new QLabel(QStringLiteral("Blend frames:")), blend_frames_spin_, 8, blend_fps_label_}));

    const auto sync_and_tell = [this] {
        sync_blend();
        emit changed();
    };
    connect(blend_check_, &QCheckBox::toggled, this, sync_and_tell);
    connect(blend_mode_combo_, &QComboBox::currentIndexChanged, this, sync_and_tell);
    connect(blend_frames_spin_, &QSpinBox::valueChanged, this, sync_and_tell);
}

void EnhancementPanel::restore(const QSettings& settings) {
    const EffectSettings d;
    const auto text = [&](const char* key, const std::string& fallback) {
        return settings.value(key, QString::fromStdString(fallback)).toString().toStdString();
    };
    set_settings({
        .deflicker = settings.value("deflicker", d.deflicker).toBool(),
        .deflicker_window = whole_number(settings, "deflicker_window", d.deflicker_window),
        .deflicker_passes = whole_number(settings, "deflicker_passes", d.deflicker_passes),
        .stabilize = settings.value("stabilize", d.stabilize).toBool(),
        .stabilize_mode = text("stabilize_mode", d.stabilize_mode),
        .stabilize_window = whole_number(settings, "stabilize_window", d.stabilize_window),
        .stabilize_max_shift =
            static_cast<double>(whole_number(settings, "stabilize_max_shift", static_cast<int>(d.stabilize_max_shift))),
        .stabilize_anchors = parse_anchors(anchors_text(settings.value("stabilize_anchors", ""))),
        .blend = settings.value("blend", d.blend).toBool(),
        .blend_mode = text("blend_mode", d.blend_mode),
        .blend_frames = whole_number(settings, "blend_frames", d.blend_frames),
    });
}

void EnhancementPanel::save(QSettings& settings) const {
    const EffectSettings e = this->settings();
    settings.setValue("deflicker", e.deflicker);
    settings.setValue("deflicker_window", e.deflicker_window);
    settings.setValue("deflicker_passes", e.deflicker_passes);
    settings.setValue("stabilize", e.stabilize);
    settings.setValue("stabilize_mode", QString::fromStdString(e.stabilize_mode));
    settings.setValue("stabilize_window", e.stabilize_window);
    settings.setValue("stabilize_max_shift", static_cast<int>(e.stabilize_max_shift));
    settings.setValue("stabilize_anchors", format_anchors(anchors_));
    settings.setValue("blend", e.blend);
    settings.setValue("blend_mode", QString::fromStdString(e.blend_mode));
    settings.setValue("blend_frames", e.blend_frames);
}

EffectSettings EnhancementPanel::settings() const {
    return {
        .deflicker = deflicker_check_->isChecked(),
        .deflicker_window = deflicker_window_spin_->value(),
        .deflicker_passes = deflicker_passes_spin_->value(),
        .stabilize = stabilize_check_->isChecked(),
        .stabilize_mode = data_text(stabilize_mode_combo_).toStdString(),
        .stabilize_window = stabilize_window_spin_->value(),
        .stabilize_max_shift = static_cast<double>(stabilize_shift_spin_->value()),
        .stabilize_anchors = anchoring() ? std::optional(anchors_) : std::nullopt,
        .blend = blend_check_->isChecked(),
        .blend_mode = data_text(blend_mode_combo_).toStdString(),
        .blend_frames = blend_frames_spin_->value(),
    };
}

void EnhancementPanel::set_settings(const EffectSettings& e) {
    deflicker_check_->setChecked(e.deflicker);
    deflicker_window_spin_->setValue(e.deflicker_window);
    deflicker_passes_spin_->setValue(e.deflicker_passes);
    stabilize_check_->setChecked(e.stabilize);
    select_data(stabilize_mode_combo_, QString::fromStdString(e.stabilize_mode));
    stabilize_window_spin_->setValue(e.stabilize_window);
    stabilize_shift_spin_->setValue(static_cast<int>(e.stabilize_max_shift));
    if (e.stabilize_anchors) set_anchors(*e.stabilize_anchors);
    blend_check_->setChecked(e.blend);
    select_data(blend_mode_combo_, QString::fromStdString(e.blend_mode));
    blend_frames_spin_->setValue(e.blend_frames);
    sync_stabilize();
    sync_blend();
}

bool EnhancementPanel::anchoring() const {
    return stabilize_check_->isChecked() && data_text(stabilize_mode_combo_) == QStringLiteral("anchor");
}

void EnhancementPanel::set_anchors(const std::vector<AnchorRegion>& regions) {
    anchors_ = regions;
    sync_stabilize();
    emit changed();
}

void EnhancementPanel::set_anchor_text(const QString& text) { anchor_label_->setText(text); }

void EnhancementPanel::stop_anchor_edit() { anchor_edit_btn_->setChecked(false); }

void EnhancementPanel::set_fps(int fps) {
    fps_ = fps;
    sync_blend();
}

void EnhancementPanel::sync_deflicker() {
    const bool on = deflicker_check_->isChecked();
    deflicker_window_spin_->setEnabled(on);
    deflicker_passes_spin_->setEnabled(on);
}

void EnhancementPanel::sync_stabilize() {
    const bool on = stabilize_check_->isChecked();
    stabilize_mode_combo_->setEnabled(on);
    stabilize_shift_spin_->setEnabled(on);
    stabilize_window_spin_->setEnabled(on && data_text(stabilize_mode_combo_) == QStringLiteral("smooth"));
    const bool anchor_mode = anchoring();
    anchor_edit_btn_->setEnabled(anchor_mode);
    anchor_clear_btn_->setEnabled(anchor_mode && !anchors_.empty());
    if (!anchor_mode && anchor_edit_btn_->isChecked()) anchor_edit_btn_->setChecked(false);
}

void EnhancementPanel::sync_blend() {
    const bool on = blend_check_->isChecked();
    const QString mode = data_text(blend_mode_combo_);
    blend_mode_combo_->setEnabled(on);
    blend_frames_spin_->setEnabled(on);
    // Raising the minimum above the value raises the value, which syncs once more.
    blend_frames_spin_->setMinimum(mode == QStringLiteral("motionblur") ? 2 : 1);
    if (on && mode == QStringLiteral("crossfade"))
        blend_fps_label_->setText(QStringLiteral("\u2192 output %1 fps").arg(fps_ * (blend_frames_spin_->value() + 1)));
    else
        blend_fps_label_->clear();
}

// ---- Dark frames ----

DarknessPanel::DarknessPanel() : OptionPanel(QStringLiteral("SKIP DARK FRAMES \u00B7 NIGHTS BY BRIGHTNESS")) {
    setObjectName(QStringLiteral("darkness_group"));
    setCheckable(true);
    setChecked(false);
    setToolTip(QStringLiteral(
        "Skips photos that are too dark to see anything (e.g. taken at night), based on their average brightness. "
        "Works without GPS or EXIF timestamps."));
    auto* layout = card_layout<QHBoxLayout>(this);
    dark_slider_ = named(new QSlider(Qt::Horizontal), "dark_slider");
    dark_slider_->setRange(0, 255);
    dark_slider_->setValue(static_cast<int>(DEFAULT_DARK_THRESHOLD));
    dark_slider_->setToolTip(QStringLiteral(
        "Average brightness (0 = black, 255 = white) below which a frame is skipped. 30 catches typical nights; "
        "raise it to also drop dusk/dawn. Use Analyze\u2026 to see the brightness distribution."));
    dark_label_ = named(new QLabel(QString::number(dark_slider_->value())), "dark_label");
    dark_label_->setFixedWidth(26);
    dark_analyze_btn_ = named(new QPushButton(QStringLiteral("Analyze\u2026")), "dark_analyze_btn");
    dark_analyze_btn_->setToolTip(QStringLiteral("Measure the selected frames' brightness and show how many would "
                                                 "be kept/skipped at this threshold, without building."));
    connect(dark_analyze_btn_, &QPushButton::clicked, this, &DarknessPanel::analyze_requested);
    layout->addWidget(field_label(QStringLiteral("Threshold:")));
    layout->addWidget(dark_slider_, 1);
    layout->addWidget(dark_label_);
    layout->addSpacing(8);
    layout->addWidget(dark_analyze_btn_);

    refilter_ = new QTimer(this);
    refilter_->setSingleShot(true);
    refilter_->setInterval(150);
    connect(refilter_, &QTimer::timeout, this, &OptionPanel::changed);
    connect(dark_slider_, &QSlider::valueChanged, this, [this](int value) {
        dark_label_->setText(QString::number(value));
        refilter_->start();
    });
    connect(this, &QGroupBox::toggled, this, &OptionPanel::changed);
}

void DarknessPanel::restore(const QSettings& settings) {
    setChecked(settings.value("skip_dark", false).toBool());
    dark_slider_->setValue(whole_number(settings, "dark_threshold", static_cast<int>(DEFAULT_DARK_THRESHOLD)));
}

void DarknessPanel::save(QSettings& settings) const {
    settings.setValue("skip_dark", isChecked());
    settings.setValue("dark_threshold", dark_slider_->value());
}

std::optional<int> DarknessPanel::threshold() const {
    return isChecked() ? std::optional(dark_slider_->value()) : std::nullopt;
}

int DarknessPanel::slider_threshold() const { return dark_slider_->value(); }

void DarknessPanel::set_threshold(std::optional<int> threshold) {
    setChecked(threshold.has_value());
    if (threshold) dark_slider_->setValue(*threshold);
}

void DarknessPanel::set_analyzing(bool analyzing) { dark_analyze_btn_->setEnabled(!analyzing); }

// ---- Cache ----

CachePanel::CachePanel() : OptionPanel(QStringLiteral("CACHE")) {
    setObjectName(QStringLiteral("cache_group"));
    auto* layout = card_layout<QHBoxLayout>(this);
    cache_check_ = named(new QCheckBox(QStringLiteral("Reuse reduced-image cache")), "cache_check");
    cache_check_->setChecked(true);
    cache_check_->setToolTip(QStringLiteral("Saves downscaled frames in a .timelapse_cache folder and reuses them on "
                                            "the next run, so re-builds are much faster."));
    connect(cache_check_, &QCheckBox::toggled, this, &OptionPanel::changed);
    auto* clear_caches_btn = named(new QPushButton(QStringLiteral("Clear caches\u2026")), "clear_caches_btn");
    clear_caches_btn->setToolTip(QStringLiteral("Delete the reduced-frame cache and the preview thumbnails."));
    connect(clear_caches_btn, &QPushButton::clicked, this, &CachePanel::clear_requested);
    layout->addWidget(cache_check_);
    layout->addStretch();
    layout->addWidget(clear_caches_btn);
}

void CachePanel::restore(const QSettings& settings) { set_reuse(settings.value("use_cache", true).toBool()); }

void CachePanel::save(QSettings& settings) const { settings.setValue("use_cache", reuse()); }

bool CachePanel::reuse() const { return cache_check_->isChecked(); }

void CachePanel::set_reuse(bool reuse) { cache_check_->setChecked(reuse); }

}  // namespace timelapse::gui
