#include "main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <variant>

#include "about.h"
#include "brightness.h"
#include "preview.h"
#include "stabilization.h"
#include "theme.h"
#include "thumbs.h"
#include "worker.h"
#include "timelapse_app/app.h"

namespace timelapse::gui {

namespace {

constexpr int LEFT_WIDTH = 540;
constexpr int RIGHT_WIDTH = 640;
constexpr int LOG_LINES = 500;

QSpinBox* spin_box(int minimum, int maximum, int value, const QString& tooltip = {}) {
    auto* spin = new QSpinBox;
    spin->setRange(minimum, maximum);
    spin->setValue(value);
    spin->setToolTip(tooltip);
    return spin;
}

QComboBox* mode_combo(const std::vector<std::pair<QString, QString>>& items, const QString& tooltip) {
    auto* combo = new QComboBox;
    for (const auto& [text, data] : items) combo->addItem(text, data);
    combo->setToolTip(tooltip);
    return combo;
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

void select_data(QComboBox* combo, const QVariant& data) {
    const int index = combo->findData(data.toString());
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

bool is_dcim_name(const QString& folder) {
    return QFileInfo(QDir::cleanPath(folder)).fileName().toUpper() == QStringLiteral("DCIM");
}

}  // namespace

std::filesystem::path beside_dcim(const QString& folder, const QString& name) {
    const QString clean = QDir::cleanPath(folder);
    const QString base = is_dcim_name(clean) ? QFileInfo(clean).path() : clean;
    return std::filesystem::path((base + QLatin1Char('/') + name).toStdString());
}

QString with_mp4_suffix(const QString& path) {
    return path.endsWith(QStringLiteral(".mp4"), Qt::CaseInsensitive) ? path : path + QStringLiteral(".mp4");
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

std::vector<AnchorRegion> MainWindow::_parse_anchors(const QString& text) {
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

std::unique_ptr<QSettings> MainWindow::_settings() {
    return std::make_unique<QSettings>(QStringLiteral("tarnwick"), QStringLiteral("Framewright"));
}

MainWindow::MainWindow() {
    setWindowTitle(QStringLiteral("Velkora \u2014 Framewright"));
    setWindowIcon(logo_icon());
    setMinimumSize(1080, 680);
    setAcceptDrops(true);
    _brightness = new BrightnessStore(this);
    _measure_refilter = new QTimer(this);
    _measure_refilter->setSingleShot(true);
    _measure_refilter->setInterval(500);
    _stab_store = new StabilizationStore(this);
    _connect_stores();
    _build_ui();
    _restore_settings();
    _update_selection();
}

MainWindow::~MainWindow() {
    // A window destroyed without being closed still ends its threads before its members go.
    if (_worker) _worker->cancel();
    if (_analyze_worker) _analyze_worker->cancel();
    _teardown_thread();
    _teardown_analyze_thread();
}

void MainWindow::_build_ui() {
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_build_header());
    auto* arc = new QFrame;
    arc->setObjectName(QStringLiteral("DayArc"));
    arc->setFixedHeight(3);
    layout->addWidget(arc);
    splitter = new QSplitter(Qt::Horizontal);
    splitter->addWidget(_build_left_column());
    splitter->addWidget(_build_right_pane());
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({LEFT_WIDTH, RIGHT_WIDTH});
    layout->addWidget(splitter, 1);
    setCentralWidget(central);
}

QWidget* MainWindow::_build_header() {
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("Header"));
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(16, 10, 16, 10);
    layout->setSpacing(14);

    auto* badge = new QLabel;
    badge->setPixmap(logo_badge(38));
    badge->setFixedSize(38, 38);
    layout->addWidget(badge, 0, Qt::AlignVCenter);

    auto* text_column = new QVBoxLayout;
    text_column->setSpacing(4);
    text_column->addWidget(wordmark_plate(15), 0, Qt::AlignLeft);
    auto* tagline = new QLabel(QStringLiteral("Days in, seconds out."));
    tagline->setObjectName(QStringLiteral("Tagline"));
    text_column->addWidget(tagline, 0, Qt::AlignLeft);
    layout->addLayout(text_column);
    layout->setAlignment(text_column, Qt::AlignVCenter);
    layout->addStretch();

    auto* about = new QToolButton;
    about->setObjectName(QStringLiteral("AboutButton"));
    about->setText(QStringLiteral("\u24D8"));
    about->setToolTip(QStringLiteral("About Velkora: website and credits"));
    about->setCursor(Qt::PointingHandCursor);
    connect(about, &QToolButton::clicked, this, [this] {
        AboutDialog dialog(this);
        dialog.exec();
    });
    layout->addWidget(about);

    theme_btn = new QToolButton;
    theme_btn->setObjectName(QStringLiteral("ThemeToggle"));
    theme_btn->setToolTip(QStringLiteral("Switch between the night and day look"));
    theme_btn->setCursor(Qt::PointingHandCursor);
    connect(theme_btn, &QToolButton::clicked, this, &MainWindow::_toggle_theme);
    layout->addWidget(theme_btn);
    _refresh_brand();

    auto* version = new QLabel(QStringLiteral("v") + QString::fromLatin1(VERSION));
    version->setObjectName(QStringLiteral("VersionChip"));
    layout->addWidget(version);
    return header;
}

QWidget* MainWindow::_build_left_column() {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(16, 12, 8, 14);
    layout->setSpacing(10);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* groups = new QVBoxLayout(content);
    groups->setContentsMargins(0, 0, 6, 0);
    groups->setSpacing(10);
    groups->addWidget(_build_source_group());
    groups->addWidget(_build_video_group());
    groups->addWidget(_build_selection_group());
    groups->addWidget(_build_enhancement_group());
    groups->addWidget(_build_darkness_group());
    groups->addWidget(_build_cache_group());
    groups->addStretch();
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    progress = new QProgressBar;
    progress->setValue(0);
    progress->setTextVisible(false);
    layout->addWidget(progress);
    status = new QLabel(QStringLiteral("Select your DCIM folder to begin."));
    status->setWordWrap(true);
    layout->addWidget(status);
    log = new QPlainTextEdit;
    log->setReadOnly(true);
    log->setMaximumBlockCount(LOG_LINES);
    log->setMaximumHeight(110);
    layout->addWidget(log);
    layout->addWidget(_build_button_row());
    return column;
}

QWidget* MainWindow::_build_right_pane() {
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(8, 16, 16, 14);
    layout->setSpacing(8);
    layout->addWidget(eyebrow_label(QStringLiteral("Live preview")));
    preview = new PreviewPanel(new ThumbnailLoader);
    layout->addWidget(preview, 1);
    connect(preview, &PreviewPanel::anchor_rois_changed, this, &MainWindow::_on_anchor_rois_changed);
    connect(preview, &PreviewPanel::anchor_edit_left, anchor_edit_btn, [this] { anchor_edit_btn->setChecked(false); });
    return pane;
}

QGroupBox* MainWindow::_build_source_group() {
    auto* group = new QGroupBox(QStringLiteral("SOURCE && OUTPUT"));
    auto* grid = new QGridLayout(group);
    dcim_edit = new QLineEdit;
    dcim_edit->setPlaceholderText(QStringLiteral("Folder with 100MEDIA, 101MEDIA\u2026"));
    connect(dcim_edit, &QLineEdit::editingFinished, this, &MainWindow::_rescan);
    browse_btn = new QPushButton(QStringLiteral("Browse\u2026"));
    connect(browse_btn, &QPushButton::clicked, this, &MainWindow::_pick_dcim);
    output_edit = new QLineEdit;
    output_edit->setPlaceholderText(QStringLiteral("Where to save the .mp4"));
    save_as_btn = new QPushButton(QStringLiteral("Save as\u2026"));
    connect(save_as_btn, &QPushButton::clicked, this, &MainWindow::_pick_output);
    grid->addWidget(new QLabel(QStringLiteral("DCIM folder:")), 0, 0);
    grid->addWidget(dcim_edit, 0, 1);
    grid->addWidget(browse_btn, 0, 2);
    grid->addWidget(new QLabel(QStringLiteral("Output video:")), 1, 0);
    grid->addWidget(output_edit, 1, 1);
    grid->addWidget(save_as_btn, 1, 2);
    return group;
}

QGroupBox* MainWindow::_build_video_group() {
    auto* group = new QGroupBox(QStringLiteral("VIDEO"));
    auto* grid = new QGridLayout(group);
    fps_spin = spin_box(1, 120, 24, QStringLiteral("Photos shown per second. More = faster motion."));
    connect(fps_spin, &QSpinBox::valueChanged, this, &MainWindow::_on_fps_changed);
    width_combo = new QComboBox;
    width_combo->setEditable(true);
    width_combo->addItems({"1280", "1920", "2560", "3840", "original"});
    width_combo->setCurrentText(QStringLiteral("1920"));
    width_combo->setToolTip(QStringLiteral("Output width in px; height scales automatically."));

    quality_slider = new QSlider(Qt::Horizontal);
    quality_slider->setRange(0, 10);
    quality_slider->setValue(8);
    quality_slider->setToolTip(QStringLiteral("Encoder quality: higher = better picture, bigger file."));
    quality_label = new QLabel(QStringLiteral("8"));
    quality_label->setFixedWidth(18);
    connect(quality_slider, &QSlider::valueChanged, quality_label,
            [this](int value) { quality_label->setText(QString::number(value)); });
    auto* quality_cell = new QHBoxLayout;
    quality_cell->addWidget(quality_slider);
    quality_cell->addWidget(quality_label);
    codec_combo = mode_combo({{"H.264 (most compatible)", "h264"}, {"H.265 / HEVC (smaller)", "h265"}}, {});

    grid->addWidget(new QLabel(QStringLiteral("FPS:")), 0, 0);
    grid->addWidget(fps_spin, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Width:")), 0, 2);
    grid->addWidget(width_combo, 0, 3);
    grid->addWidget(new QLabel(QStringLiteral("Quality:")), 1, 0);
    grid->addLayout(quality_cell, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Codec:")), 1, 2);
    grid->addWidget(codec_combo, 1, 3);
    // Extra width goes to the controls, so each label stays beside its control.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    return group;
}

QGroupBox* MainWindow::_build_selection_group() {
    auto* group = new QGroupBox(QStringLiteral("FRAME SELECTION"));
    auto* grid = new QGridLayout(group);
    start_spin = spin_box(1, 1000000, 1, QStringLiteral("First frame to include (1-based)."));
    end_spin = spin_box(0, 1000000, 0, QStringLiteral("Last frame to include (0 = last)."));
    end_spin->setSpecialValueText(QStringLiteral("last"));
    step_spin = spin_box(1, 1000, 1,
                         QStringLiteral("Use every Nth frame \u2014 2 halves the frame count and doubles the speed."));
    limit_spin = spin_box(0, 1000000, 0, QStringLiteral("Cap the number of frames (0 = all). Great for a quick test."));
    limit_spin->setSpecialValueText(QStringLiteral("all"));
    const std::pair<const char*, QSpinBox*> cells[] = {
        {"Start:", start_spin}, {"End:", end_spin}, {"Step:", step_spin}, {"Limit:", limit_spin}};
    for (int i = 0; i < 4; ++i) {
        grid->addWidget(new QLabel(QString::fromUtf8(cells[i].first)), i / 2, (i % 2) * 2);
        grid->addWidget(cells[i].second, i / 2, (i % 2) * 2 + 1);
        connect(cells[i].second, &QSpinBox::valueChanged, this, &MainWindow::_update_selection);
    }
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    selection_label = muted_label(QStringLiteral("No images."));
    selection_label->setWordWrap(true);
    grid->addWidget(selection_label, 2, 0, 1, 4);
    return group;
}

QGroupBox* MainWindow::_build_enhancement_group() {
    auto* group = new QGroupBox(QStringLiteral("ENHANCEMENT"));
    auto* stack = new QVBoxLayout(group);

    deflicker_check = new QCheckBox(QStringLiteral("Deflicker (smooth exposure jumps)"));
    deflicker_check->setToolTip(QStringLiteral("Evens out frame-to-frame brightness flicker caused by auto-exposure, "
                                               "while keeping slow light changes like sunsets."));
    deflicker_window_spin = spin_box(
        3, 99, 15, QStringLiteral("Frames averaged for the brightness baseline. Larger = stronger smoothing."));
    stack->addLayout(row({deflicker_check, 12, new QLabel(QStringLiteral("Window:")), deflicker_window_spin,
                          new QLabel(QStringLiteral("frames"))}));

    stabilize_check = new QCheckBox(QStringLiteral("Stabilize (remove camera shake)"));
    stabilize_check->setToolTip(QStringLiteral(
        "Measures how the picture shifts between frames (wind sway, mount drift, bumps) and moves each frame back "
        "into place. All frames get the same slight crop so no black borders appear."));
    stabilize_mode_combo = mode_combo(
        {{"Lock position", "lock"}, {"Smooth motion", "smooth"}, {"Anchor to regions", "anchor"}},
        QStringLiteral("Lock pins the picture to one place \u2014 right for a mounted camera.\n"
                       "Smooth keeps slow, intentional motion and only removes jitter.\n"
                       "Anchor aligns every frame to regions you mark as never changing (a neighbour's window, a "
                       "chimney \u2026) \u2014 best when the scene itself changes over time, like a construction "
                       "site."));
    stack->addLayout(row({stabilize_check, 12, stabilize_mode_combo}));

    stabilize_window_spin = spin_box(3, 999, 30,
                                     QStringLiteral("Smooth mode: frames averaged for the camera path. Larger = "
                                                    "steadier but follows intentional motion more slowly."));
    stabilize_shift_spin = spin_box(1, 30, 10,
                                    QStringLiteral("Largest correction per axis, in percent of the frame size. Also "
                                                   "caps how much the video is cropped to hide the shifting."));
    stabilize_shift_spin->setSuffix(QStringLiteral(" %"));
    stack->addLayout(row({24, new QLabel(QStringLiteral("Window:")), stabilize_window_spin,
                          new QLabel(QStringLiteral("frames")), 12, new QLabel(QStringLiteral("Max shift:")),
                          stabilize_shift_spin}));

    anchor_edit_btn = new QPushButton(QStringLiteral("Draw regions"));
    anchor_edit_btn->setCheckable(true);
    anchor_edit_btn->setToolTip(QStringLiteral(
        "Drag rectangles on the preview over parts of the scene that never change \u2014 a neighbour's window, a "
        "chimney, a distant roof. 1\u20133 regions outside the construction area work best; right-click a "
        "rectangle to remove it."));
    connect(anchor_edit_btn, &QPushButton::toggled, this, &MainWindow::_on_anchor_edit_toggled);
    anchor_clear_btn = new QPushButton(QStringLiteral("Clear"));
    anchor_clear_btn->setToolTip(QStringLiteral("Remove all anchor regions."));
    connect(anchor_clear_btn, &QPushButton::clicked, this, &MainWindow::_clear_anchors);
    anchor_label = muted_label();
    stack->addLayout(
        row({24, new QLabel(QStringLiteral("Anchors:")), anchor_edit_btn, anchor_clear_btn, anchor_label}));
    _update_anchor_label();

    blend_check = new QCheckBox(QStringLiteral("Cinematic blend (fade between frames)"));
    blend_check->setToolTip(
        QStringLiteral("Blends neighbouring photos into each other so motion looks silky instead of steppy.\n"
                       "Crossfade inserts dissolving in-between frames (and raises the fps so the speed stays the "
                       "same).\nMotion blur averages each frame with the previous ones for a long-exposure trail."));
    blend_mode_combo = mode_combo(
        {{"Crossfade", "crossfade"}, {"Motion blur", "motionblur"}},
        QStringLiteral("Crossfade keeps every photo sharp and dissolves between them \u2014 best for smooth, "
                       "cinematic playback.\nMotion blur softens movement like a long exposure \u2014 clouds, "
                       "traffic and water get flowing trails."));
    stack->addLayout(row({blend_check, 12, blend_mode_combo}));

    blend_frames_spin = spin_box(
        1, 8, 2,
        QStringLiteral("Crossfade: in-between frames inserted per photo pair \u2014 more = smoother fade (output fps "
                       "rises to match, so the speed is unchanged).\nMotion blur: how many frames are averaged "
                       "\u2014 more = longer trail."));
    blend_fps_label = muted_label();
    stack->addLayout(
        row({24, new QLabel(QStringLiteral("Blend frames:")), blend_frames_spin, 8, blend_fps_label}));

    connect(deflicker_check, &QCheckBox::toggled, this, &MainWindow::_update_selection);
    connect(deflicker_window_spin, &QSpinBox::valueChanged, this, &MainWindow::_update_selection);
    const auto sync_and_update = [this] {
        _sync_stabilize();
        _update_selection();
    };
    connect(stabilize_check, &QCheckBox::toggled, this, sync_and_update);
    connect(stabilize_mode_combo, &QComboBox::currentIndexChanged, this, sync_and_update);
    connect(stabilize_window_spin, &QSpinBox::valueChanged, this, &MainWindow::_update_selection);
    connect(stabilize_shift_spin, &QSpinBox::valueChanged, this, &MainWindow::_update_selection);
    connect(blend_check, &QCheckBox::toggled, this, &MainWindow::_sync_blend);
    connect(blend_mode_combo, &QComboBox::currentIndexChanged, this, &MainWindow::_sync_blend);
    connect(blend_frames_spin, &QSpinBox::valueChanged, this, &MainWindow::_sync_blend);
    _sync_stabilize();
    _sync_blend();
    return group;
}

QGroupBox* MainWindow::_build_darkness_group() {
    darkness_group = new QGroupBox(QStringLiteral("SKIP DARK FRAMES \u00B7 NIGHTS BY BRIGHTNESS"));
    darkness_group->setCheckable(true);
    darkness_group->setChecked(false);
    darkness_group->setToolTip(QStringLiteral(
        "Skips photos that are too dark to see anything (e.g. taken at night), based on their average brightness. "
        "Works without GPS or EXIF timestamps."));
    auto* layout = new QHBoxLayout(darkness_group);
    dark_slider = new QSlider(Qt::Horizontal);
    dark_slider->setRange(0, 255);
    dark_slider->setValue(30);
    dark_slider->setToolTip(QStringLiteral(
        "Average brightness (0 = black, 255 = white) below which a frame is skipped. 30 catches typical nights; "
        "raise it to also drop dusk/dawn. Use Analyze\u2026 to see the brightness distribution."));
    dark_label = new QLabel(QStringLiteral("30"));
    dark_label->setFixedWidth(26);
    dark_analyze_btn = new QPushButton(QStringLiteral("Analyze\u2026"));
    dark_analyze_btn->setToolTip(QStringLiteral("Measure the selected frames' brightness and show how many would be "
                                                "kept/skipped at this threshold, without building."));
    connect(dark_analyze_btn, &QPushButton::clicked, this, &MainWindow::_analyze_darkness);
    layout->addWidget(new QLabel(QStringLiteral("Threshold:")));
    layout->addWidget(dark_slider, 1);
    layout->addWidget(dark_label);
    layout->addSpacing(8);
    layout->addWidget(dark_analyze_btn);

    _dark_refilter = new QTimer(this);
    _dark_refilter->setSingleShot(true);
    _dark_refilter->setInterval(150);
    connect(_dark_refilter, &QTimer::timeout, this, &MainWindow::_update_selection);
    connect(dark_slider, &QSlider::valueChanged, this, [this](int value) {
        dark_label->setText(QString::number(value));
        _dark_refilter->start();
    });
    connect(darkness_group, &QGroupBox::toggled, this, &MainWindow::_update_selection);
    return darkness_group;
}

QGroupBox* MainWindow::_build_cache_group() {
    auto* group = new QGroupBox(QStringLiteral("CACHE"));
    auto* layout = new QHBoxLayout(group);
    cache_check = new QCheckBox(QStringLiteral("Reuse reduced-image cache"));
    cache_check->setChecked(true);
    cache_check->setToolTip(QStringLiteral("Saves downscaled frames in a .timelapse_cache folder and reuses them on "
                                           "the next run, so re-builds are much faster."));
    clear_caches_btn = new QPushButton(QStringLiteral("Clear caches\u2026"));
    clear_caches_btn->setToolTip(QStringLiteral("Delete the reduced-frame cache and the preview thumbnails."));
    connect(clear_caches_btn, &QPushButton::clicked, this, &MainWindow::_clear_caches);
    layout->addWidget(cache_check);
    layout->addStretch();
    layout->addWidget(clear_caches_btn);
    return group;
}

QWidget* MainWindow::_build_button_row() {
    auto* buttons = new QWidget;
    auto* layout = new QHBoxLayout(buttons);
    layout->setContentsMargins(0, 0, 0, 0);
    open_btn = new QPushButton(QStringLiteral("Open video"));
    reveal_btn = new QPushButton(QStringLiteral("Show in Finder"));
    cancel_btn = new QPushButton(QStringLiteral("Cancel"));
    draft_btn = new QPushButton(QStringLiteral("Quick draft"));
    draft_btn->setToolTip(QStringLiteral(
        "Render a fast, low-resolution MP4 of all selected frames with the current settings (dark frames are "
        "skipped automatically) \u2014 great for checking your corrections before the full-quality build."));
    build_btn = new QPushButton(QStringLiteral("Build timelapse"));
    build_btn->setDefault(true);
    build_btn->setProperty("variant", "primary");
    for (auto* button : {open_btn, reveal_btn, cancel_btn}) button->setEnabled(false);
    connect(open_btn, &QPushButton::clicked, this, &MainWindow::_open_video);
    connect(reveal_btn, &QPushButton::clicked, this, &MainWindow::_reveal_video);
    connect(cancel_btn, &QPushButton::clicked, this, &MainWindow::_cancel_build);
    connect(draft_btn, &QPushButton::clicked, this, &MainWindow::_start_draft);
    connect(build_btn, &QPushButton::clicked, this, &MainWindow::_start_build);
    layout->addWidget(open_btn);
    layout->addWidget(reveal_btn);
    layout->addStretch();
    layout->addWidget(cancel_btn);
    layout->addWidget(draft_btn);
    layout->addWidget(build_btn);
    return buttons;
}

QString MainWindow::_stabilize_mode() const { return stabilize_mode_combo->currentData().toString(); }

QString MainWindow::_blend_mode() const { return blend_mode_combo->currentData().toString(); }

void MainWindow::_sync_stabilize() {
    const bool on = stabilize_check->isChecked();
    const QString mode = _stabilize_mode();
    stabilize_mode_combo->setEnabled(on);
    stabilize_shift_spin->setEnabled(on);
    stabilize_window_spin->setEnabled(on && mode == QStringLiteral("smooth"));
    const bool anchoring = on && mode == QStringLiteral("anchor");
    anchor_edit_btn->setEnabled(anchoring);
    anchor_clear_btn->setEnabled(anchoring && !_anchor_rois.empty());
    if (!anchoring && anchor_edit_btn->isChecked()) anchor_edit_btn->setChecked(false);
}

void MainWindow::_sync_blend() {
    const bool on = blend_check->isChecked();
    const QString mode = _blend_mode();
    blend_mode_combo->setEnabled(on);
    blend_frames_spin->setEnabled(on);
    blend_frames_spin->setMinimum(mode == QStringLiteral("motionblur") ? 2 : 1);
    if (on && mode == QStringLiteral("crossfade"))
        blend_fps_label->setText(QStringLiteral("\u2192 output %1 fps")
                                     .arg(fps_spin->value() * (blend_frames_spin->value() + 1)));
    else
        blend_fps_label->clear();
    if (preview) preview->set_blend(on ? mode : QString(), blend_frames_spin->value());
}

void MainWindow::_refresh_brand() {
    theme_btn->setText(QString::fromLatin1(current().name) == QStringLiteral("dark") ? QStringLiteral("\u2600")
                                                                                      : QStringLiteral("\u263E"));
}

void MainWindow::_toggle_theme() {
    const QString mode =
        QString::fromLatin1(current().name) == QStringLiteral("dark") ? QStringLiteral("light") : QStringLiteral("dark");
    apply_theme(*qobject_cast<QApplication*>(QApplication::instance()), mode);
    _refresh_brand();
    _settings()->setValue(QStringLiteral("theme"), mode);
}

void MainWindow::_log(const QString& text) { log->appendPlainText(text); }

void MainWindow::_restore_settings() {
    const auto s = _settings();
    dcim_edit->setText(s->value("dcim", "").toString());
    output_edit->setText(s->value("output", "").toString());
    fps_spin->setValue(whole_number(*s, "fps", 24));
    width_combo->setCurrentText(s->value("width", "1920").toString());
    quality_slider->setValue(whole_number(*s, "quality", 8));
    select_data(codec_combo, s->value("codec", "h264"));
    step_spin->setValue(whole_number(*s, "step", 1));
    deflicker_check->setChecked(s->value("deflicker", false).toBool());
    deflicker_window_spin->setValue(whole_number(*s, "deflicker_window", 15));
    stabilize_check->setChecked(s->value("stabilize", false).toBool());
    select_data(stabilize_mode_combo, s->value("stabilize_mode", "lock"));
    stabilize_window_spin->setValue(whole_number(*s, "stabilize_window", 30));
    stabilize_shift_spin->setValue(whole_number(*s, "stabilize_max_shift", 10));
    _anchor_rois = _parse_anchors(anchors_text(s->value("stabilize_anchors", "")));
    preview->set_anchor_rois(_anchor_rois);
    _update_anchor_label();
    _sync_stabilize();
    blend_check->setChecked(s->value("blend", false).toBool());
    select_data(blend_mode_combo, s->value("blend_mode", "crossfade"));
    blend_frames_spin->setValue(whole_number(*s, "blend_frames", 2));
    _sync_blend();
    darkness_group->setChecked(s->value("skip_dark", false).toBool());
    dark_slider->setValue(whole_number(*s, "dark_threshold", 30));
    cache_check->setChecked(s->value("use_cache", true).toBool());
    if (s->contains("geometry")) restoreGeometry(s->value("geometry").toByteArray());
    if (s->contains("splitter")) splitter->restoreState(s->value("splitter").toByteArray());
    if (!dcim_edit->text().trimmed().isEmpty()) _rescan();
    preview->set_fps(fps_spin->value());
}

void MainWindow::_save_settings() {
    const auto s = _settings();
    s->setValue("dcim", dcim_edit->text());
    s->setValue("output", output_edit->text());
    s->setValue("fps", fps_spin->value());
    s->setValue("width", width_combo->currentText());
    s->setValue("quality", quality_slider->value());
    s->setValue("codec", codec_combo->currentData());
    s->setValue("step", step_spin->value());
    s->setValue("deflicker", deflicker_check->isChecked());
    s->setValue("deflicker_window", deflicker_window_spin->value());
    s->setValue("stabilize", stabilize_check->isChecked());
    s->setValue("stabilize_mode", _stabilize_mode());
    s->setValue("stabilize_window", stabilize_window_spin->value());
    s->setValue("stabilize_max_shift", stabilize_shift_spin->value());
    s->setValue("stabilize_anchors", format_anchors(_anchor_rois));
    s->setValue("blend", blend_check->isChecked());
    s->setValue("blend_mode", _blend_mode());
    s->setValue("blend_frames", blend_frames_spin->value());
    s->setValue("skip_dark", darkness_group->isChecked());
    s->setValue("dark_threshold", dark_slider->value());
    s->setValue("use_cache", cache_check->isChecked());
    s->setValue("geometry", saveGeometry());
    s->setValue("splitter", splitter->saveState());
}

void MainWindow::_pick_dcim() {
    const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Select the DCIM folder"));
    if (!folder.isEmpty()) _use_dcim(folder);
}

void MainWindow::_use_dcim(const QString& folder) {
    dcim_edit->setText(folder);
    if (output_edit->text().isEmpty())
        output_edit->setText(QString::fromStdString(beside_dcim(folder, QStringLiteral("timelapse.mp4")).string()));
    _rescan();
}

void MainWindow::_pick_output() {
    const QString start = output_edit->text().isEmpty() ? QStringLiteral("timelapse.mp4") : output_edit->text();
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save timelapse as"), start,
                                                      QStringLiteral("MP4 video (*.mp4)"));
    if (!path.isEmpty()) _use_output(path);
}

void MainWindow::_use_output(const QString& path) { output_edit->setText(with_mp4_suffix(path)); }

QMessageBox::StandardButton MainWindow::_message(MessageKind kind, const QString& title, const QString& text) {
    if (message_handler_) return message_handler_(kind, title, text);
    switch (kind) {
    case MessageKind::information:
        return QMessageBox::information(this, title, text);
    case MessageKind::warning:
        return QMessageBox::warning(this, title, text);
    case MessageKind::critical:
        return QMessageBox::critical(this, title, text);
    case MessageKind::question:
        return QMessageBox::question(this, title, text, QMessageBox::Yes | QMessageBox::No);
    case MessageKind::report:
        break;
    }
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, this);
    box.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    box.exec();
    return QMessageBox::Ok;
}

// A folder, or a photo inside one, dropped from the file manager picks that folder.
namespace {
std::optional<QString> dropped_folder(const QMimeData* mime) {
    if (!mime->hasUrls() || mime->urls().isEmpty() || !mime->urls().first().isLocalFile()) return std::nullopt;
    const QFileInfo info(mime->urls().first().toLocalFile());
    if (info.isDir()) return info.absoluteFilePath();
    if (info.isFile()) return info.absolutePath();
    return std::nullopt;
}
}  // namespace

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (!job_running() && dropped_folder(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const auto folder = dropped_folder(event->mimeData());
    if (job_running() || !folder) return;
    event->acceptProposedAction();
    _use_dcim(*folder);
}

void run_qt_gui() {
    static int argc = 1;
    static char name[] = "timelapse";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> owned;
    if (!QApplication::instance()) owned = std::make_unique<QApplication>(argc, argv);
    auto* app = qobject_cast<QApplication*>(QApplication::instance());
    QApplication::setApplicationName(QStringLiteral("Framewright"));
    QApplication::setOrganizationName(QStringLiteral("tarnwick"));
    apply_theme(*app, MainWindow::_settings()->value("theme", "dark").toString());
    MainWindow window;
    window.show();
    QApplication::exec();
}

}  // namespace timelapse::gui
