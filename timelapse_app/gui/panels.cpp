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
    _dcim_edit = named(new QLineEdit, "dcim_edit");
    _dcim_edit->setPlaceholderText(QStringLiteral("Folder with 100MEDIA, 101MEDIA\u2026"));
    // Leaving the field is no new choice unless its text changed.
    connect(_dcim_edit, &QLineEdit::editingFinished, this, [this] {
        if (folder() != _folder) choose_folder(_dcim_edit->text());
    });
    // Return looks at the card again even when the text is the same: photos may have come or gone meanwhile.
    connect(_dcim_edit, &QLineEdit::returnPressed, this, [this] { choose_folder(_dcim_edit->text()); });
    auto* browse_btn = named(new QPushButton(QStringLiteral("Browse\u2026")), "browse_btn");
    connect(browse_btn, &QPushButton::clicked, this, &SourcePanel::pick_folder);
    _output_edit = named(new QLineEdit, "output_edit");
    _output_edit->setPlaceholderText(QStringLiteral("Where to save the .mp4"));
    connect(_output_edit, &QLineEdit::editingFinished, this, &SourcePanel::settle_output);
    auto* save_as_btn = named(new QPushButton(QStringLiteral("Save as\u2026")), "save_as_btn");
    connect(save_as_btn, &QPushButton::clicked, this, &SourcePanel::pick_output);
    grid->addWidget(field_label(QStringLiteral("DCIM folder:")), 0, 0);
    grid->addWidget(_dcim_edit, 0, 1);
    grid->addWidget(browse_btn, 0, 2);
    grid->addWidget(field_label(QStringLiteral("Output video:")), 1, 0);
    grid->addWidget(_output_edit, 1, 1);
    grid->addWidget(save_as_btn, 1, 2);
}

void SourcePanel::restore(const QSettings& settings) {
    _dcim_edit->setText(settings.value("dcim", "").toString());
    _folder = folder();
    _output_edit->setText(settings.value("output", "").toString());
}

void SourcePanel::save(QSettings& settings) const {
    settings.setValue("dcim", _dcim_edit->text());
    settings.setValue("output", _output_edit->text());
}

QString SourcePanel::folder() const { return _dcim_edit->text().trimmed(); }

QString SourcePanel::output() const { return _output_edit->text().trimmed(); }

void SourcePanel::set_output(const QString& path) { _output_edit->setText(path); }

QString SourcePanel::default_output(const QString& folder) const {
    return QString::fromStdString(beside_dcim(folder, DEFAULT_OUTPUT_NAME).string());
}

void SourcePanel::choose_folder(const QString& folder) {
    const QString chosen = folder.trimmed();
    _dcim_edit->setText(chosen);
    const QString previous_default = _folder.isEmpty() ? QString() : default_output(_folder);
    _folder = chosen;
    if (!chosen.isEmpty() && (_output_edit->text().isEmpty() || output() == previous_default))
        _output_edit->setText(default_output(chosen));
    settle_output();
    emit folder_changed();
    emit changed();
}

void SourcePanel::choose_output(const QString& path) { _output_edit->setText(with_mp4_suffix(path)); }

// A relative output goes where the default would go; a name without a suffix becomes an MP4.
void SourcePanel::settle_output() {
    QString path = output();
    if (path.isEmpty()) return;
    if (QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".mp4");
    if (QDir::isRelativePath(path) && !_folder.isEmpty())
        path = QDir::cleanPath(QFileInfo(default_output(_folder)).absolutePath() + QLatin1Char('/') + path);
    if (path != output()) _output_edit->setText(path);
}

void SourcePanel::pick_folder() {
    const QString chosen =
        QFileDialog::getExistingDirectory(this, QStringLiteral("Select the DCIM folder"), browse_start(folder()));
    if (!chosen.isEmpty()) choose_folder(chosen);
}

void SourcePanel::pick_output() {
    const QString start = _output_edit->text().isEmpty() ? DEFAULT_OUTPUT_NAME : _output_edit->text();
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save timelapse as"), start,
                                                      QStringLiteral("MP4 video (*.mp4)"));
    if (!path.isEmpty()) choose_output(path);
}

// ---- Video ----

VideoPanel::VideoPanel() : OptionPanel(QStringLiteral("VIDEO")) {
    setObjectName(QStringLiteral("video_group"));
    const VideoSettings defaults;
    auto* grid = card_layout<QGridLayout>(this);
    _fps_spin = spin_box("fps_spin", 1, 120, defaults.fps, QStringLiteral("Photos shown per second. More = faster motion."));
    connect(_fps_spin, &QSpinBox::valueChanged, this, [this](int fps) {
        emit fps_changed(fps);
        emit changed();
    });
    _width_combo = named(new QComboBox, "width_combo");
    _width_combo->setEditable(true);
    _width_combo->addItems({"1280", "1920", "2560", "3840", "original"});
    set_width_text(QStringLiteral("1920"));
    _width_combo->setToolTip(QStringLiteral("Output width in px; height scales automatically."));
    connect(_width_combo, &QComboBox::currentTextChanged, this, &OptionPanel::changed);

    _quality_slider = named(new QSlider(Qt::Horizontal), "quality_slider");
    _quality_slider->setRange(0, 10);
    _quality_slider->setValue(defaults.quality);
    _quality_slider->setToolTip(QStringLiteral("Encoder quality: higher = better picture, bigger file."));
    auto* quality_label = named(new QLabel(QString::number(defaults.quality)), "quality_label");
    quality_label->setFixedWidth(18);
    connect(_quality_slider, &QSlider::valueChanged, this, [this, quality_label](int value) {
        quality_label->setText(QString::number(value));
        emit changed();
    });
    auto* quality_cell = new QHBoxLayout;
    quality_cell->addWidget(_quality_slider);
    quality_cell->addWidget(quality_label);
    _codec_combo = mode_combo("codec_combo", {{"H.264 (most compatible)", "h264"}, {"H.265 / HEVC (smaller)", "h265"}}, {});
    connect(_codec_combo, &QComboBox::currentIndexChanged, this, &OptionPanel::changed);

    grid->addWidget(field_label(QStringLiteral("FPS:")), 0, 0);
    grid->addWidget(_fps_spin, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Width:")), 0, 2);
    grid->addWidget(_width_combo, 0, 3);
    grid->addWidget(field_label(QStringLiteral("Quality:")), 1, 0);
    grid->addLayout(quality_cell, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Codec:")), 1, 2);
    grid->addWidget(_codec_combo, 1, 3);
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
    return {.fps = _fps_spin->value(), .quality = _quality_slider->value(), .codec = data_text(_codec_combo).toStdString()};
}

void VideoPanel::set_settings(const VideoSettings& video) {
    _fps_spin->setValue(video.fps);
    _quality_slider->setValue(video.quality);
    select_data(_codec_combo, QString::fromStdString(video.codec));
}

QString VideoPanel::width_text() const { return _width_combo->currentText(); }

// The pop-up's current row follows the text, so it highlights the width that is set.
void VideoPanel::set_width_text(const QString& text) {
    const int index = _width_combo->findText(text);
    if (index >= 0)
        _width_combo->setCurrentIndex(index);
    else
        _width_combo->setCurrentText(text);
}

// ---- Frame selection ----

SelectionPanel::SelectionPanel() : OptionPanel(QStringLiteral("FRAME SELECTION")) {
    setObjectName(QStringLiteral("selection_group"));
    auto* grid = card_layout<QGridLayout>(this);
    _start_spin = spin_box("start_spin", 1, 1000000, 1, QStringLiteral("First frame to include (1-based)."));
    _end_spin = spin_box("end_spin", 0, 1000000, 0, QStringLiteral("Last frame to include (0 = last)."));
    _end_spin->setSpecialValueText(QStringLiteral("last"));
    _step_spin = spin_box("step_spin", 1, 1000, 1,
                          QStringLiteral("Use every Nth frame \u2014 2 halves the frame count and doubles the speed."));
    _limit_spin =
        spin_box("limit_spin", 0, 1000000, 0, QStringLiteral("Cap the number of frames (0 = all). Great for a quick test."));
    _limit_spin->setSpecialValueText(QStringLiteral("all"));
    const std::pair<const char*, QSpinBox*> cells[] = {
        {"Start:", _start_spin}, {"End:", _end_spin}, {"Step:", _step_spin}, {"Limit:", _limit_spin}};
    for (int i = 0; i < 4; ++i) {
        const QString text = QString::fromUtf8(cells[i].first);
        grid->addWidget(i % 2 == 0 ? field_label(text) : new QLabel(text), i / 2, (i % 2) * 2);
        grid->addWidget(cells[i].second, i / 2, (i % 2) * 2 + 1);
        connect(cells[i].second, &QSpinBox::valueChanged, this, &OptionPanel::changed);
    }
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    _selection_label = named(muted_label(QStringLiteral("No images.")), "selection_label");
    _selection_label->setWordWrap(true);
    grid->addWidget(_selection_label, 2, 0, 1, 4);
}

void SelectionPanel::restore(const QSettings& settings) { _step_spin->setValue(whole_number(settings, "step", 1)); }

void SelectionPanel::save(QSettings& settings) const { settings.setValue("step", _step_spin->value()); }

FrameRange SelectionPanel::range() const {
    return {.start = _start_spin->value(), .end = _end_spin->value(), .step = _step_spin->value(), .limit = _limit_spin->value()};
}

void SelectionPanel::set_range(const FrameRange& range) {
    _start_spin->setValue(range.start);
    _end_spin->setValue(range.end);
    _step_spin->setValue(range.step);
    _limit_spin->setValue(range.limit);
}

void SelectionPanel::set_summary(const QString& text) { _selection_label->setText(text); }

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
    _deflicker_check = named(new QCheckBox(QStringLiteral("Deflicker (smooth exposure jumps)")), "deflicker_check");
    _deflicker_check->setToolTip(QStringLiteral("Evens out frame-to-frame brightness flicker caused by auto-exposure, "
                                                "while keeping slow light changes like sunsets."));
    _deflicker_window_spin = spin_box("deflicker_window_spin", 3, 99, defaults.deflicker_window,
                                      QStringLiteral("Frames averaged for the brightness baseline. Larger = stronger "
                                                     "smoothing."));
    _deflicker_passes_spin = spin_box("deflicker_passes_spin", 1, 3, defaults.deflicker_passes,
                                      QStringLiteral("How many times the brightness curve is smoothed with this "
                                                     "window. More passes = gentler, steadier exposure."));
    stack->addWidget(_deflicker_check);
    stack->addLayout(row({24, new QLabel(QStringLiteral("Window:")), _deflicker_window_spin,
                          new QLabel(QStringLiteral("frames")), 12, new QLabel(QStringLiteral("Passes:")),
                          _deflicker_passes_spin}));
    connect(_deflicker_check, &QCheckBox::toggled, this, [this] {
        sync_deflicker();
        emit changed();
    });
    for (auto* spin : {_deflicker_window_spin, _deflicker_passes_spin})
        connect(spin, &QSpinBox::valueChanged, this, &OptionPanel::changed);
}

void EnhancementPanel::build_stabilize_rows(QVBoxLayout* stack) {
    const EffectSettings defaults;
    _stabilize_check = named(new QCheckBox(QStringLiteral("Stabilize (remove camera shake)")), "stabilize_check");
    _stabilize_check->setToolTip(QStringLiteral(
        "Measures how the picture shifts between frames (wind sway, mount drift, bumps) and moves each frame back "
        "into place. All frames get the same slight crop so no black borders appear."));
    _stabilize_mode_combo = mode_combo(
        "stabilize_mode_combo",
        {{"Lock position", "lock"}, {"Smooth motion", "smooth"}, {"Anchor to regions", "anchor"}},
        QStringLiteral("Lock pins the picture to one place \u2014 right for a mounted camera.\n"
                       "Smooth keeps slow, intentional motion and only removes jitter.\n"
                       "Anchor aligns every frame to regions you mark as never changing (a neighbour's window, a "
                       "chimney \u2026) \u2014 best when the scene itself changes over time, like a construction "
                       "site."));
    stack->addLayout(row({_stabilize_check, 12, _stabilize_mode_combo}));

    _stabilize_window_spin = spin_box("stabilize_window_spin", 3, 999, defaults.stabilize_window,
                                      QStringLiteral("Smooth mode: frames averaged for the camera path. Larger = "
                                                     "steadier but follows intentional motion more slowly."));
    _stabilize_shift_spin = spin_box("stabilize_shift_spin", 1, 30, static_cast<int>(defaults.stabilize_max_shift),
                                     QStringLiteral("Largest correction per axis, in percent of the frame size. Also "
                                                    "caps how much the video is cropped to hide the shifting."));
    _stabilize_shift_spin->setSuffix(QStringLiteral(" %"));
    stack->addLayout(row({24, new QLabel(QStringLiteral("Window:")), _stabilize_window_spin,
                          new QLabel(QStringLiteral("frames")), 12, new QLabel(QStringLiteral("Max shift:")),
                          _stabilize_shift_spin}));

    _anchor_edit_btn = named(new QPushButton(QStringLiteral("Draw regions")), "anchor_edit_btn");
    _anchor_edit_btn->setCheckable(true);
    _anchor_edit_btn->setToolTip(QStringLiteral(
        "Drag rectangles on the preview over parts of the scene that never change \u2014 a neighbour's window, a "
        "chimney, a distant roof. 1\u20133 regions outside the construction area work best; right-click a "
        "rectangle to remove it."));
    _anchor_clear_btn = named(new QPushButton(QStringLiteral("Clear")), "anchor_clear_btn");
    _anchor_clear_btn->setToolTip(QStringLiteral("Remove all anchor regions."));
    _anchor_label = named(muted_label(QStringLiteral("none yet \u2014 draw on the preview")), "anchor_label");
    stack->addLayout(
        row({24, new QLabel(QStringLiteral("Anchors:")), _anchor_edit_btn, _anchor_clear_btn, _anchor_label}));

    const auto sync_and_tell = [this] {
        sync_stabilize();
        emit changed();
    };
    connect(_stabilize_check, &QCheckBox::toggled, this, sync_and_tell);
    connect(_stabilize_mode_combo, &QComboBox::currentIndexChanged, this, sync_and_tell);
    for (auto* spin : {_stabilize_window_spin, _stabilize_shift_spin})
        connect(spin, &QSpinBox::valueChanged, this, &OptionPanel::changed);
    connect(_anchor_edit_btn, &QPushButton::toggled, this, [this](bool on) {
        _anchor_edit_btn->setText(on ? QStringLiteral("Done drawing") : QStringLiteral("Draw regions"));
        emit anchor_edit_toggled(on);
    });
    connect(_anchor_clear_btn, &QPushButton::clicked, this, [this] {
        _anchors.clear();
        sync_stabilize();
        emit anchors_cleared();
        emit changed();
    });
}

void EnhancementPanel::build_blend_rows(QVBoxLayout* stack) {
    const EffectSettings defaults;
    _blend_check = named(new QCheckBox(QStringLiteral("Cinematic blend (fade between frames)")), "blend_check");
    _blend_check->setToolTip(
        QStringLiteral("Blends neighbouring photos into each other so motion looks silky instead of steppy.\n"
                       "Crossfade inserts dissolving in-between frames (and raises the fps so the speed stays the "
                       "same).\nMotion blur averages each frame with the previous ones for a long-exposure trail."));
    _blend_mode_combo = mode_combo(
        "blend_mode_combo", {{"Crossfade", "crossfade"}, {"Motion blur", "motionblur"}},
        QStringLiteral("Crossfade keeps every photo sharp and dissolves between them \u2014 best for smooth, "
                       "cinematic playback.\nMotion blur softens movement like a long exposure \u2014 clouds, "
                       "traffic and water get flowing trails."));
    stack->addLayout(row({_blend_check, 12, _blend_mode_combo}));

    _blend_frames_spin = spin_box(
        "blend_frames_spin", 1, 8, defaults.blend_frames,
        QStringLiteral("Crossfade: in-between frames inserted per photo pair \u2014 more = smoother fade (output fps "
                       "rises to match, so the speed is unchanged).\nMotion blur: how many frames are averaged "
                       "\u2014 more = longer trail."));
    _blend_fps_label = named(muted_label(), "blend_fps_label");
    stack->addLayout(
        row({24, new QLabel(QStringLiteral("Blend frames:")), _blend_frames_spin, 8, _blend_fps_label}));

    const auto sync_and_tell = [this] {
        sync_blend();
        emit changed();
    };
    connect(_blend_check, &QCheckBox::toggled, this, sync_and_tell);
    connect(_blend_mode_combo, &QComboBox::currentIndexChanged, this, sync_and_tell);
    connect(_blend_frames_spin, &QSpinBox::valueChanged, this, sync_and_tell);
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
    settings.setValue("stabilize_anchors", format_anchors(_anchors));
    settings.setValue("blend", e.blend);
    settings.setValue("blend_mode", QString::fromStdString(e.blend_mode));
    settings.setValue("blend_frames", e.blend_frames);
}

EffectSettings EnhancementPanel::settings() const {
    return {
        .deflicker = _deflicker_check->isChecked(),
        .deflicker_window = _deflicker_window_spin->value(),
        .deflicker_passes = _deflicker_passes_spin->value(),
        .stabilize = _stabilize_check->isChecked(),
        .stabilize_mode = data_text(_stabilize_mode_combo).toStdString(),
        .stabilize_window = _stabilize_window_spin->value(),
        .stabilize_max_shift = static_cast<double>(_stabilize_shift_spin->value()),
        .stabilize_anchors = anchoring() ? std::optional(_anchors) : std::nullopt,
        .blend = _blend_check->isChecked(),
        .blend_mode = data_text(_blend_mode_combo).toStdString(),
        .blend_frames = _blend_frames_spin->value(),
    };
}

void EnhancementPanel::set_settings(const EffectSettings& e) {
    _deflicker_check->setChecked(e.deflicker);
    _deflicker_window_spin->setValue(e.deflicker_window);
    _deflicker_passes_spin->setValue(e.deflicker_passes);
    _stabilize_check->setChecked(e.stabilize);
    select_data(_stabilize_mode_combo, QString::fromStdString(e.stabilize_mode));
    _stabilize_window_spin->setValue(e.stabilize_window);
    _stabilize_shift_spin->setValue(static_cast<int>(e.stabilize_max_shift));
    if (e.stabilize_anchors) set_anchors(*e.stabilize_anchors);
    _blend_check->setChecked(e.blend);
    select_data(_blend_mode_combo, QString::fromStdString(e.blend_mode));
    _blend_frames_spin->setValue(e.blend_frames);
    sync_stabilize();
    sync_blend();
}

bool EnhancementPanel::anchoring() const {
    return _stabilize_check->isChecked() && data_text(_stabilize_mode_combo) == QStringLiteral("anchor");
}

void EnhancementPanel::set_anchors(const std::vector<AnchorRegion>& regions) {
    _anchors = regions;
    sync_stabilize();
    emit changed();
}

void EnhancementPanel::set_anchor_text(const QString& text) { _anchor_label->setText(text); }

void EnhancementPanel::stop_anchor_edit() { _anchor_edit_btn->setChecked(false); }

void EnhancementPanel::set_fps(int fps) {
    _fps = fps;
    sync_blend();
}

void EnhancementPanel::sync_deflicker() {
    const bool on = _deflicker_check->isChecked();
    _deflicker_window_spin->setEnabled(on);
    _deflicker_passes_spin->setEnabled(on);
}

void EnhancementPanel::sync_stabilize() {
    const bool on = _stabilize_check->isChecked();
    _stabilize_mode_combo->setEnabled(on);
    _stabilize_shift_spin->setEnabled(on);
    _stabilize_window_spin->setEnabled(on && data_text(_stabilize_mode_combo) == QStringLiteral("smooth"));
    const bool anchor_mode = anchoring();
    _anchor_edit_btn->setEnabled(anchor_mode);
    _anchor_clear_btn->setEnabled(anchor_mode && !_anchors.empty());
    if (!anchor_mode && _anchor_edit_btn->isChecked()) _anchor_edit_btn->setChecked(false);
}

void EnhancementPanel::sync_blend() {
    const bool on = _blend_check->isChecked();
    const QString mode = data_text(_blend_mode_combo);
    _blend_mode_combo->setEnabled(on);
    _blend_frames_spin->setEnabled(on);
    // Raising the minimum above the value raises the value, which syncs once more.
    _blend_frames_spin->setMinimum(mode == QStringLiteral("motionblur") ? 2 : 1);
    if (on && mode == QStringLiteral("crossfade"))
        _blend_fps_label->setText(QStringLiteral("\u2192 output %1 fps").arg(_fps * (_blend_frames_spin->value() + 1)));
    else
        _blend_fps_label->clear();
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
    _dark_slider = named(new QSlider(Qt::Horizontal), "dark_slider");
    _dark_slider->setRange(0, 255);
    _dark_slider->setValue(static_cast<int>(DEFAULT_DARK_THRESHOLD));
    _dark_slider->setToolTip(QStringLiteral(
        "Average brightness (0 = black, 255 = white) below which a frame is skipped. 30 catches typical nights; "
        "raise it to also drop dusk/dawn. Use Analyze\u2026 to see the brightness distribution."));
    _dark_label = named(new QLabel(QString::number(_dark_slider->value())), "dark_label");
    _dark_label->setFixedWidth(26);
    _dark_analyze_btn = named(new QPushButton(QStringLiteral("Analyze\u2026")), "dark_analyze_btn");
    _dark_analyze_btn->setToolTip(QStringLiteral("Measure the selected frames' brightness and show how many would "
                                                 "be kept/skipped at this threshold, without building."));
    connect(_dark_analyze_btn, &QPushButton::clicked, this, &DarknessPanel::analyze_requested);
    layout->addWidget(field_label(QStringLiteral("Threshold:")));
    layout->addWidget(_dark_slider, 1);
    layout->addWidget(_dark_label);
    layout->addSpacing(8);
    layout->addWidget(_dark_analyze_btn);

    _refilter = new QTimer(this);
    _refilter->setSingleShot(true);
    _refilter->setInterval(150);
    connect(_refilter, &QTimer::timeout, this, &OptionPanel::changed);
    connect(_dark_slider, &QSlider::valueChanged, this, [this](int value) {
        _dark_label->setText(QString::number(value));
        _refilter->start();
    });
    connect(this, &QGroupBox::toggled, this, &OptionPanel::changed);
}

void DarknessPanel::restore(const QSettings& settings) {
    setChecked(settings.value("skip_dark", false).toBool());
    _dark_slider->setValue(whole_number(settings, "dark_threshold", static_cast<int>(DEFAULT_DARK_THRESHOLD)));
}

void DarknessPanel::save(QSettings& settings) const {
    settings.setValue("skip_dark", isChecked());
    settings.setValue("dark_threshold", _dark_slider->value());
}

std::optional<int> DarknessPanel::threshold() const {
    return isChecked() ? std::optional(_dark_slider->value()) : std::nullopt;
}

int DarknessPanel::slider_threshold() const { return _dark_slider->value(); }

void DarknessPanel::set_threshold(std::optional<int> threshold) {
    setChecked(threshold.has_value());
    if (threshold) _dark_slider->setValue(*threshold);
}

void DarknessPanel::set_analyzing(bool analyzing) { _dark_analyze_btn->setEnabled(!analyzing); }

// ---- Cache ----

CachePanel::CachePanel() : OptionPanel(QStringLiteral("CACHE")) {
    setObjectName(QStringLiteral("cache_group"));
    auto* layout = card_layout<QHBoxLayout>(this);
    _cache_check = named(new QCheckBox(QStringLiteral("Reuse reduced-image cache")), "cache_check");
    _cache_check->setChecked(true);
    _cache_check->setToolTip(QStringLiteral("Saves downscaled frames in a .timelapse_cache folder and reuses them on "
                                            "the next run, so re-builds are much faster."));
    connect(_cache_check, &QCheckBox::toggled, this, &OptionPanel::changed);
    auto* clear_caches_btn = named(new QPushButton(QStringLiteral("Clear caches\u2026")), "clear_caches_btn");
    clear_caches_btn->setToolTip(QStringLiteral("Delete the reduced-frame cache and the preview thumbnails."));
    connect(clear_caches_btn, &QPushButton::clicked, this, &CachePanel::clear_requested);
    layout->addWidget(_cache_check);
    layout->addStretch();
    layout->addWidget(clear_caches_btn);
}

void CachePanel::restore(const QSettings& settings) { set_reuse(settings.value("use_cache", true).toBool()); }

void CachePanel::save(QSettings& settings) const { settings.setValue("use_cache", reuse()); }

bool CachePanel::reuse() const { return _cache_check->isChecked(); }

void CachePanel::set_reuse(bool reuse) { _cache_check->setChecked(reuse); }

}  // namespace timelapse::gui
