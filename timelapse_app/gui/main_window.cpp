// SPDX-License-Identifier: GPL-3.0-or-later
#include "main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QPainter>
#include <QPixmap>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QStyle>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "about.h"
#include "brightness.h"
#include "captures.h"
#include "panels.h"
#include "preview.h"
#include "stabilization.h"
#include "theme.h"
#include "thumbs.h"
#include "worker.h"
#include "timelapse_app/app.h"

namespace timelapse::gui {

namespace {

// The smallest size the window is designed for. fitted_minimum_size cuts it down on a screen with
// less room, and _fit_before_show uses it as the first size when no geometry was restored.
constexpr QSize MINIMUM_SIZE(1080, 680);
// A title bar and thin borders: room kept for the frame until the window manager tells its own.
constexpr QMargins FRAME_GUESS(2, 38, 2, 2);
// Starting widths of the two panes; a saved splitter state replaces them in _restore_settings.
constexpr int LEFT_WIDTH = 540;
constexpr int RIGHT_WIDTH = 640;
// The log view drops its oldest lines beyond this number, so the count on the log button stops
// here too.
constexpr int LOG_LINES = 500;
constexpr int LOG_HEIGHT = 110;
constexpr int HEADER_BUTTON = 30;
constexpr double GLYPH_SHARE = 0.56;
constexpr int VERSION_CHIP_HEIGHT = 22;
constexpr int STATUS_ICON = 16;

QPushButton* named_button(const QString& text, const char* name) {
    auto* button = new QPushButton(text);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

QToolButton* header_button(const char* name, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setObjectName(QString::fromLatin1(name));
    button->setToolTip(tooltip);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(HEADER_BUTTON, HEADER_BUTTON);
    return button;
}

// The glyph of a round header button drawn as its icon, in the scene's text colour: its drawn extent a little over
// half the circle and centred, as an icon would be, whatever font supplies it. The text stays for screen readers.
void set_glyph(QToolButton* button, const QString& glyph) {
    // The largest extent of the drawn glyph in logical pixels: 0.56 * 30 = 16.8, rounded to 17.
    const int side = static_cast<int>(std::lround(GLYPH_SHARE * HEADER_BUTTON));
    QFont font = button->font();
    QRect drawn;
    // Tries font sizes from 30 pixels downwards and keeps the first whose drawn shape fits into
    // `side`. If none fits, the last size tried, 7, is used.
    for (int pixels = HEADER_BUTTON; pixels > 6; --pixels) {
        font.setPixelSize(pixels);
        // The tight rectangle encloses the ink alone, without the spacing around the character. It
        // is relative to the start of the baseline, so its top is usually negative.
        drawn = QFontMetrics(font).tightBoundingRect(glyph);
        if (std::max(drawn.width(), drawn.height()) <= side) break;
    }
    const qreal ratio = button->devicePixelRatioF();
    // The pixmap has as many pixels as the screen really shows: at a ratio of 2 it is 34 by 34
    // pixels, drawn on as if it were 17 by 17. Without this the glyph would look blurred on such a
    // screen.
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(QColor(QString::fromLatin1(current().text)));
    // drawText takes the baseline's start, so the ink's own offset is taken off again. For ink 13
    // wide and 12 high with left 1 and top -12, x is (17 - 13) / 2 - 1 = 1 and y is (17 - 12) / 2
    // + 12 = 14.5, which puts the ink in the middle.
    painter.drawText(QPointF((side - drawn.width()) / 2.0 - drawn.left(), (side - drawn.height()) / 2.0 - drawn.top()),
                     glyph);
    // The drawing has to be finished before the pixmap is handed to the icon.
    painter.end();
    button->setText(glyph);
    button->setIcon(QIcon(pixmap));
    button->setIconSize(QSize(side, side));
}

}  // namespace

std::vector<AnchorRegion> MainWindow::_parse_anchors(const QString& text) { return parse_anchors(text); }

// Makes a new object for each use. The two names decide where the settings are stored, so a change
// to either would leave the saved ones behind.
std::unique_ptr<QSettings> MainWindow::_settings() {
    return std::make_unique<QSettings>(QStringLiteral("tarnwick"), QStringLiteral("Framewright"));
}

// The order matters: the stores exist before they are connected, the widgets before the panels are
// connected, and both before the saved settings are put into them. The selection is computed from
// the restored settings after that.
MainWindow::MainWindow() {
    setWindowTitle(QStringLiteral("Velkora \u2014 Framewright"));
    setWindowIcon(logo_icon());
    setMinimumSize(MINIMUM_SIZE);
    setAcceptDrops(true);
    _brightness = new BrightnessStore(this);
    // The same class as above with another measurement, so it has its own file, its own thread
    // count and its own values for the same photos.
    _exposures = new BrightnessStore(this, exposure_measurement());
    _measure_refilter = new QTimer(this);
    // Fires once, 500 ms after the last start: starting it again while it runs begins the wait
    // anew, so a burst of starts gives one timeout.
    _measure_refilter->setSingleShot(true);
    _measure_refilter->setInterval(500);
    _stab_store = new StabilizationStore(this);
    _captures = new CaptureStore(this);
    _connect_stores();
    _build_ui();
    _connect_panels();
    _restore_settings();
    _update_selection();
    _tell_closed_job();
    // Comes last, when the widgets exist with their tooltips. A tooltip set later is not covered
    // and has to be wrapped where it is set, as _refresh_draft_tooltip does.
    for (auto* widget : findChildren<QWidget*>()) widget->setToolTip(wrapped_tooltip(widget->toolTip()));
}

MainWindow::~MainWindow() {
    // A window destroyed without being closed still ends its threads before its members go.
    if (_worker) _worker->cancel();
    // Both jobs are told to stop before either thread is torn down, so the second can already wind
    // down during the teardown of the first.
    if (_analyze_worker) _analyze_worker->cancel();
    _teardown_thread();
    _remember_closed_job();
    _teardown_analyze_thread();
    // The folder field loses its focus while the widgets go; that is no new folder.
    for (auto* panel : _panels) panel->blockSignals(true);
}

// Counts only the selected photos that still wait for their brightness, not the store's whole
// queue. The exposure store is not included.
long long MainWindow::brightness_pending() const { return _brightness->pending_among(_selected); }

// Builds the widgets that later steps rely on: the panels come from _build_left_column and the
// preview from _build_right_pane, so _connect_panels and _restore_settings can only run after
// this.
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
    _splitter = new QSplitter(Qt::Horizontal);
    _splitter->setObjectName(QStringLiteral("splitter"));
    _splitter->addWidget(_build_left_column());
    _splitter->addWidget(_build_right_pane());
    // With these two factors the right pane takes the extra width when the window grows, and the
    // left column keeps its own.
    _splitter->setStretchFactor(0, 0);
    _splitter->setStretchFactor(1, 1);
    _splitter->setSizes({LEFT_WIDTH, RIGHT_WIDTH});
    layout->addWidget(_splitter, 1);
    setCentralWidget(central);
    // The folder is the first thing to give; a key pressed at launch must not open a dialog.
    _source->findChild<QWidget*>(QStringLiteral("dcim_edit"))->setFocus();
}

QWidget* MainWindow::_build_header() {
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("Header"));
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(16, 8, 16, 8);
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
    tagline->setContentsMargins(WORDMARK_INSET, 0, 0, 0);
    text_column->addWidget(tagline, 0, Qt::AlignLeft);
    layout->addLayout(text_column);
    layout->setAlignment(text_column, Qt::AlignVCenter);
    layout->addStretch();

    auto* about = header_button("AboutButton", QStringLiteral("About Velkora: website and credits"));
    connect(about, &QToolButton::clicked, this, [this] {
        AboutDialog dialog(this);
        dialog.exec();
    });
    layout->addWidget(about);
    // Both header buttons are stored before _refresh_brand() below, which draws the glyphs of the
    // two.
    _about_btn = about;

    _theme_btn = header_button("ThemeToggle", QStringLiteral("Switch between the night and day look"));
    connect(_theme_btn, &QToolButton::clicked, this, &MainWindow::_toggle_theme);
    layout->addWidget(_theme_btn);
    _refresh_brand();

    auto* version = new QLabel(QStringLiteral("v") + QString::fromLatin1(VERSION));
    version->setObjectName(QStringLiteral("VersionChip"));
    version->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A pill: the stylesheet's corner radius is half this height, so the ends are whole half circles.
    version->setFixedHeight(VERSION_CHIP_HEIGHT);
    layout->addWidget(version, 0, Qt::AlignVCenter);
    return header;
}

QWidget* MainWindow::_build_left_column() {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(16, 8, 8, 8);
    layout->setSpacing(8);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("OptionsScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Its controls take the focus; the column itself shows none.
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget;
    auto* groups = new QVBoxLayout(content);
    groups->setContentsMargins(0, 0, 6, 0);
    groups->setSpacing(6);
    _source = new SourcePanel;
    _video = new VideoPanel;
    _selection = new SelectionPanel;
    _effects = new EnhancementPanel;
    _darkness = new DarknessPanel;
    _cache = new CachePanel;
    // The list gives the order on the screen and is also what restoring, saving and the destructor
    // walk through. A panel left out of it would be neither shown nor remembered.
    _panels = {_source, _video, _selection, _effects, _darkness, _cache};
    for (auto* panel : _panels) groups->addWidget(panel);
    groups->addStretch();
    scroll->setWidget(content);
    // The column never narrows below its groups: a sideways scroll would hide the right-hand controls.
    scroll->setMinimumWidth(content->minimumSizeHint().width() +
                            scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * scroll->frameWidth());
    wheel_only_with_focus(content);
    layout->addWidget(scroll, 1);

    _progress = new QProgressBar;
    _progress->setObjectName(QStringLiteral("progress"));
    _progress->setValue(0);
    // The bar shows no percentage; the words go to the status label below it.
    _progress->setTextVisible(false);
    layout->addWidget(_progress);
    _status = new QLabel(QStringLiteral("Select your DCIM folder to begin."));
    _status->setObjectName(QStringLiteral("status"));
    _status->setWordWrap(true);
    _status_icon = new QLabel;
    _status_icon->setObjectName(QStringLiteral("status_icon"));
    _status_icon->setFixedSize(STATUS_ICON, STATUS_ICON);
    _status_icon->hide();
    auto* status_row = new QHBoxLayout;
    status_row->setSpacing(6);
    status_row->addWidget(_status_icon, 0, Qt::AlignTop);
    status_row->addWidget(_status, 1);
    // The log opens on demand: open for good, it would push the option groups out of a laptop screen.
    _log_toggle = new QToolButton;
    _log_toggle->setObjectName(QStringLiteral("log_toggle"));
    _log_toggle->setCheckable(true);
    _log_toggle->setToolButtonStyle(Qt::ToolButtonTextOnly);
    _log_toggle->hide();
    // The button's checked state is the one record of whether the log is open; the view's
    // visibility and the button's text follow from it. The view is made further down, which is
    // fine because the member is read only when the button is toggled.
    connect(_log_toggle, &QToolButton::toggled, this, [this](bool open) {
        _log_view->setVisible(open);
        _refresh_log_toggle();
    });
    status_row->addWidget(_log_toggle, 0, Qt::AlignTop);
    layout->addLayout(status_row);
    _log_view = new QPlainTextEdit;
    _log_view->setObjectName(QStringLiteral("log"));
    _log_view->setReadOnly(true);
    // Each appended line is a block, so this limits the log to its newest LOG_LINES lines.
    _log_view->setMaximumBlockCount(LOG_LINES);
    _log_view->setMaximumHeight(LOG_HEIGHT);
    _log_view->hide();
    layout->addWidget(_log_view);
    layout->addWidget(_build_button_row());
    return column;
}

QWidget* MainWindow::_build_right_pane() {
    auto* pane = new QWidget;
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(8, 16, 16, 14);
    layout->setSpacing(8);
    layout->addWidget(eyebrow_label(QStringLiteral("Live preview")));
    _preview = new PreviewPanel(new ThumbnailLoader);
    _preview->setObjectName(QStringLiteral("preview"));
    layout->addWidget(_preview, 1);
    return pane;
}

QWidget* MainWindow::_build_button_row() {
    auto* buttons = new QWidget;
    auto* layout = new QHBoxLayout(buttons);
    layout->setContentsMargins(0, 0, 0, 0);
    _open_btn = named_button(QStringLiteral("Open video"), "open_btn");
    _reveal_btn = named_button(QStringLiteral("Show in Finder"), "reveal_btn");
    _cancel_btn = named_button(QStringLiteral("Cancel"), "cancel_btn");
    _draft_btn = named_button(QStringLiteral("Quick draft"), "draft_btn");
    _build_btn = named_button(QStringLiteral("Build timelapse"), "build_btn");
    _build_btn->setDefault(true);
    _build_btn->setProperty("variant", "primary");
    // These three have nothing to act on yet: no video has been built and no job is running.
    for (auto* button : {_open_btn, _reveal_btn, _cancel_btn}) button->setEnabled(false);
    connect(_open_btn, &QPushButton::clicked, this, &MainWindow::_open_video);
    connect(_reveal_btn, &QPushButton::clicked, this, &MainWindow::_reveal_video);
    connect(_cancel_btn, &QPushButton::clicked, this, &MainWindow::_cancel_build);
    connect(_draft_btn, &QPushButton::clicked, this, &MainWindow::_start_draft);
    connect(_build_btn, &QPushButton::clicked, this, &MainWindow::_start_build);
    layout->addWidget(_open_btn);
    layout->addWidget(_reveal_btn);
    // The stretch keeps the buttons for a finished video on the left and those for a job on the
    // right.
    layout->addStretch();
    layout->addWidget(_cancel_btn);
    layout->addWidget(_draft_btn);
    layout->addWidget(_build_btn);
    return buttons;
}

// Links the panels to the window. Changes of selection and darkness go straight to
// _update_selection, while the effects take the way through _on_effects_changed, because the
// preview has to hear of the blend first.
void MainWindow::_connect_panels() {
    connect(_source, &SourcePanel::folder_changed, this, &MainWindow::_on_folder_changed);
    connect(_source, &SourcePanel::choice_changed, this, &MainWindow::_on_choice_changed);
    connect(_video, &VideoPanel::fps_changed, this, &MainWindow::_on_fps_changed);
    // The source panel needs the codec that is chosen in the video panel. The panels do not know
    // each other, so the window carries it over, here and once more in _restore_settings.
    connect(_video, &OptionPanel::changed, this, [this] { _source->set_codec(_video->settings().codec); });
    connect(_selection, &OptionPanel::changed, this, &MainWindow::_update_selection);
    connect(_effects, &OptionPanel::changed, this, &MainWindow::_on_effects_changed);
    connect(_effects, &EnhancementPanel::anchor_edit_toggled, this, &MainWindow::_on_anchor_edit_toggled);
    connect(_effects, &EnhancementPanel::anchors_cleared, this, &MainWindow::_clear_anchors);
    connect(_darkness, &OptionPanel::changed, this, &MainWindow::_update_selection);
    connect(_darkness, &OptionPanel::changed, this, &MainWindow::_refresh_draft_tooltip);
    connect(_darkness, &DarknessPanel::analyze_requested, this, &MainWindow::_analyze_darkness);
    connect(_cache, &CachePanel::clear_requested, this, &MainWindow::_clear_caches);
    connect(_preview, &PreviewPanel::anchor_rois_changed, this, &MainWindow::_on_anchor_rois_changed);
    connect(_preview, &PreviewPanel::anchor_edit_left, _effects, &EnhancementPanel::stop_anchor_edit);
    // No change has been signalled yet, so the first tooltip has to be set by hand.
    _refresh_draft_tooltip();
}

void MainWindow::_on_effects_changed() {
    const EffectSettings effects = _effects->settings();
    // An empty mode tells the preview that blending is off. The number of frames is passed along
    // either way.
    _preview->set_blend(effects.blend ? QString::fromStdString(effects.blend_mode) : QString(), effects.blend_frames);
    _update_selection();
}

void MainWindow::_refresh_draft_tooltip() {
    // The remark about dark frames appears only while the darkness panel holds a threshold, which
    // is why this runs again on each change of that panel.
    const QString skipping = _darkness->threshold() ? QStringLiteral(" (dark frames are skipped automatically)")
                                                    : QString();
    // Wrapped here because the text is set again after the constructor has gone over the tooltips.
    _draft_btn->setToolTip(wrapped_tooltip(QStringLiteral("Render a fast, low-resolution MP4 of all selected frames with the current "
                                          "settings%1 \u2014 great for checking your corrections before the "
                                          "full-quality build.")
                               .arg(skipping)));
}

void MainWindow::_refresh_brand() {
    set_glyph(_about_btn, QStringLiteral("\u24D8"));
    // The glyph shows the look a click leads to: the sun while the dark look is on, the moon while
    // the light one is. Both glyphs are drawn anew because their colour is fixed in the pixmap.
    set_glyph(_theme_btn, QString::fromLatin1(current().name) == QStringLiteral("dark") ? QStringLiteral("\u2600")
                                                                                         : QStringLiteral("\u263E"));
}

void MainWindow::_toggle_theme() {
    const QString mode =
        QString::fromLatin1(current().name) == QStringLiteral("dark") ? QStringLiteral("light") : QStringLiteral("dark");
    // The theme has to change first, since set_glyph takes its colour from current().
    apply_theme(*qobject_cast<QApplication*>(QApplication::instance()), mode);
    _refresh_brand();
    // Only a visible mark needs a new pixmap now; a hidden one gets it from _show_failed when it
    // is next shown.
    if (_status_icon->isVisible()) _status_icon->setPixmap(warning_mark(STATUS_ICON));
    // Stored at once and not in _save_settings, so the look is kept however the program ends.
    _settings()->setValue(QStringLiteral("theme"), mode);
}

// Marks the progress bar and the status label as failed, or clears the mark, through a property
// named "state" that a stylesheet can select on.
void MainWindow::_show_failed(bool failed) {
    for (QWidget* widget : std::initializer_list<QWidget*>{_progress, _status}) {
        // Skips a widget that is already in the wanted state, which saves the restyling. A
        // property never set reads as an empty string, so clearing a window that has not failed
        // does nothing.
        if (widget->property("state").toString() == (failed ? QStringLiteral("failed") : QString())) continue;
        widget->setProperty("state", failed ? QStringLiteral("failed") : QString());
        // Qt does not apply the stylesheet again when a property changes. Taking the style off and
        // putting it on makes it look at the new value.
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
    if (failed) _status_icon->setPixmap(warning_mark(STATUS_ICON));
    _status_icon->setVisible(failed);
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The native window may not exist before the first show, so it is connected here and not in
    // the constructor. This runs at each show: the unique connection prevents a second link, and
    // installing the same filter again does not make it run twice.
    if (windowHandle()) {
        connect(windowHandle(), &QWindow::screenChanged, this, &MainWindow::_fit_to_screen, Qt::UniqueConnection);
        windowHandle()->installEventFilter(this);
    }
    // Asks for one placement once the real frame is known. _fit_to_screen clears it when it has
    // those margins, so that later moves and resizes by the user are left alone.
    _awaiting_frame = true;
    _fit_to_screen();
}

// The window manager tells the frame once it has framed the window: by the time the window is exposed, moved or
// resized.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    const bool placed = type == QEvent::Expose || type == QEvent::Move || type == QEvent::Resize;
    // Put off until the event loop is free again, so the geometry does not change in the middle of
    // handling its own event. Several such calls may be waiting; after the one that clears
    // _awaiting_frame, the others move nothing.
    if (placed && _awaiting_frame && watched == windowHandle()) QTimer::singleShot(0, this, &MainWindow::_fit_to_screen);
    return QMainWindow::eventFilter(watched, event);
}

// Qt breaks the lines of rich text tooltips only, so plain text over 60 characters becomes an HTML
// paragraph. Its special characters are escaped and its line breaks kept as <br>. Text that is
// already rich is returned as it is, so a second pass over the same tooltip changes nothing.
QString wrapped_tooltip(const QString& text) {
    constexpr int ONE_LINE = 60;
    if (text.size() <= ONE_LINE || Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p>") + text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
           QStringLiteral("</p>");
}

// Width and height are limited separately: with 1024 by 768 available, 1080 by 680 becomes 1024 by
// 680.
QSize fitted_minimum_size(const QSize& available) { return MINIMUM_SIZE.boundedTo(available); }

// Fits a window without its frame into the screen, with room left for the frame. For 1080 by 680
// wanted at (1500, 900), margins of 2, 38, 2, 2 and a screen of 1920 by 1040, the room is 1916 by
// 1000 from (2, 38), and the window lands at (838, 358).
QRect fitted_geometry(const QRect& wanted, const QMargins& margins, const QRect& available) {
    const QRect room = available.marginsRemoved(margins);
    // The size is cut before the position is clamped. Otherwise the upper limit of the clamp could
    // fall below the lower one, which std::clamp does not allow.
    QRect fitted(wanted.topLeft(), wanted.size().boundedTo(room.size()));
    // Reckoned with the width and not with right(), which in QRect is one less than left plus
    // width.
    fitted.moveLeft(std::clamp(fitted.left(), room.left(), room.left() + room.width() - fitted.width()));
    fitted.moveTop(std::clamp(fitted.top(), room.top(), room.top() + room.height() - fitted.height()));
    return fitted;
}

QMargins MainWindow::_frame_margins() const {
    // Margins of zero on all sides count as not told yet, so the guess stands in for them.
    const QMargins told = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    return told.isNull() ? FRAME_GUESS : told;
}

// Runs at each show, when the window changes screens and when the frame may have become known. The
// minimum size is adapted each time, but the window is moved or resized only while _awaiting_frame
// is set and the real margins are there.
void MainWindow::_fit_to_screen() {
    if (!screen()) return;
    const QRect available = screen()->availableGeometry();
    const QMargins margins = _frame_margins();
    // Lowered before any new geometry is set, because Qt would not let the window become smaller
    // than its minimum.
    setMinimumSize(fitted_minimum_size(available.marginsRemoved(margins).size()));
    const bool told = windowHandle() && !windowHandle()->frameMargins().isNull();
    if (!told || !_awaiting_frame) return;
    _awaiting_frame = false;
    // Such a window is sized by the window manager. The flag is already cleared, so it is not
    // placed later when it returns to normal either.
    if (isMaximized() || isFullScreen()) return;
    const QRect fitted = fitted_geometry(geometry(), margins, available);
    if (fitted != geometry()) setGeometry(fitted);
}

// Gives the window a size and place before it is first shown, with the guessed frame.
// _fit_to_screen corrects this when the real margins are known.
void MainWindow::_fit_before_show(bool restored) {
    if (!screen()) return;
    const QRect available = screen()->availableGeometry();
    const QRect room = available.marginsRemoved(FRAME_GUESS);
    setMinimumSize(fitted_minimum_size(room.size()));
    if (isMaximized() || isFullScreen()) return;
    QRect wanted = geometry();
    // Without a saved geometry the window starts at its minimum size in the middle of the room. A
    // restored one keeps its place as far as the screen allows.
    if (!restored) {
        wanted.setSize(MINIMUM_SIZE.boundedTo(room.size()));
        wanted.moveCenter(room.center());
    }
    setGeometry(fitted_geometry(wanted, FRAME_GUESS, available));
}

void MainWindow::_log(const QString& text) {
    _log_view->appendPlainText(text);
    _refresh_log_toggle();
}

// An empty log has no toggle; a closed one says how many lines it holds.
void MainWindow::_refresh_log_toggle() {
    // An empty document still has one block, so blockCount() alone would report a line that is not
    // there.
    const int lines = _log_view->document()->isEmpty() ? 0 : _log_view->document()->blockCount();
    // While the log is open the button stays even without lines, or there would be no way to close
    // it.
    _log_toggle->setVisible(lines > 0 || _log_toggle->isChecked());
    _log_toggle->setText(_log_toggle->isChecked() ? QStringLiteral("Hide log \u25B4")
                                                  : QStringLiteral("Log (%1) \u25BE").arg(lines));
}

// Reads back what _save_settings wrote, under the same keys. Values that one part takes from
// another, such as the codec, the anchors and the frame rate, are handed on only after the panels
// have been restored.
void MainWindow::_restore_settings() {
    const auto s = _settings();
    for (auto* panel : _panels) panel->restore(*s);
    _source->set_codec(_video->settings().codec);
    _folder_anchors = s->value("folder_anchors").toMap();
    _folder_sequences = s->value("folder_sequence").toMap();
    _written_for = s->value("written_videos").toMap();
    _restore_folder_choice();
    _anchors_folder = _source->folder();
    _preview->set_anchor_rois(_effects->anchors());
    _update_anchor_label();
    _effects->set_fps(_video->settings().fps);
    _on_effects_changed();
    bool restored = false;
    if (s->contains("geometry")) {
        // The minimum follows this screen first, or a size saved on a small screen would grow past its edge.
        if (screen()) setMinimumSize(fitted_minimum_size(screen()->availableSize()));
        restored = restoreGeometry(s->value("geometry").toByteArray());
    }
    // Runs in both cases: a restored geometry may come from a larger screen, and without one the
    // window still needs its first size.
    _fit_before_show(restored);
    // Comes after the window has its size, so that the saved pane widths are laid out in the final
    // width.
    if (s->contains("splitter")) _splitter->restoreState(s->value("splitter").toByteArray());
    // Without a remembered folder there is nothing to scan, and the status keeps asking for one.
    if (!_source->folder().isEmpty()) _rescan();
    _preview->set_fps(_video->settings().fps);
}

// The counterpart of _restore_settings: a key changed here has to change there as well. The theme
// is missing because _toggle_theme stores it itself.
void MainWindow::_save_settings() {
    const auto s = _settings();
    for (const auto* panel : _panels) panel->save(*s);
    s->setValue("folder_anchors", _folder_anchors);
    s->setValue("folder_sequence", _folder_sequences);
    s->setValue("written_videos", _written_for);
    // Besides position and size, this records whether the window was maximised or full screen,
    // which is why _fit_before_show tests for both after restoring.
    s->setValue("geometry", saveGeometry());
    s->setValue("splitter", _splitter->saveState());
}

// The boxes carry no stock icon: their titles say what happened, in the flat look of the window. Only a failure
// carries the window's own warning mark.
std::unique_ptr<QMessageBox> message_box(MessageKind kind, const QString& title, const QString& text, QWidget* parent) {
    // A replace box gets only Cancel here; its second button is added further down because it has
    // its own wording and role.
    const QMessageBox::StandardButtons buttons = kind == MessageKind::question ? QMessageBox::Yes | QMessageBox::No
                                                 : kind == MessageKind::replace ? QMessageBox::Cancel
                                                                                 : QMessageBox::Ok;
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, title, text, buttons, parent);
    // A fixed-width font keeps the columns of a report in line.
    if (kind == MessageKind::report) box->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    if (kind == MessageKind::critical) box->setIconPixmap(warning_mark(40));
    // Without a mark the text takes the mark's column too, so it starts as far from the edge as it ends.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    // This is the name Qt itself gives the text label. If it or the grid is not found, the box
    // simply keeps its usual layout.
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (kind != MessageKind::critical && grid && label) {
        int row = 0, column = 0, rows = 0, columns = 0;
        // Reads where the label sits, so that it can be put back from column 0 to the same right
        // edge. A label in column 2 that spans one column comes back in column 0 spanning 2 + 1 =
        // 3.
        grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);
        grid->removeWidget(label);
        grid->addWidget(label, row, 0, rows, column + columns);
        // Only taken out of the layout, so that it no longer claims the column; the box still owns
        // it.
        if (auto* icon = box->findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"))) grid->removeWidget(icon);
    }
    if (kind == MessageKind::replace) {
        // Replacing loses a video: Return and Escape both keep it.
        box->addButton(QStringLiteral("Replace"), QMessageBox::DestructiveRole);
        box->setDefaultButton(QMessageBox::Cancel);
    }
    return box;
}

QMessageBox::StandardButton MainWindow::_message(MessageKind kind, const QString& title, const QString& text) {
    // A handler, when set, answers in place of the box, so nothing is shown and nothing waits for
    // a click.
    if (_message_handler) return _message_handler(kind, title, text);
    const auto box = message_box(kind, title, text, this);
    const int answer = box->exec();
    if (kind != MessageKind::replace) return static_cast<QMessageBox::StandardButton>(answer);
    // "Replace" is a custom button, so the number from exec() does not identify it. The role of
    // the clicked button does, and it is turned into Yes; every other way out of the box means
    // Cancel.
    return box->buttonRole(box->clickedButton()) == QMessageBox::DestructiveRole ? QMessageBox::Yes
                                                                                   : QMessageBox::Cancel;
}

// A folder, or a photo inside one, dropped from the file manager picks that folder.
namespace {
// Looks at the first dropped item only. A folder gives itself, a file the folder it lies in, and
// an address that is not local or a path that does not exist gives nothing.
std::optional<QString> dropped_folder(const QMimeData* mime) {
    if (!mime->hasUrls() || mime->urls().isEmpty() || !mime->urls().first().isLocalFile()) return std::nullopt;
    const QFileInfo info(mime->urls().first().toLocalFile());
    if (info.isDir()) return info.absoluteFilePath();
    if (info.isFile()) return info.absolutePath();
    return std::nullopt;
}
}  // namespace

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    // A drag that is not accepted here shows the user that dropping is not possible, as during a
    // running job.
    if (!job_running() && dropped_folder(event->mimeData())) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const auto folder = dropped_folder(event->mimeData());
    // Tested again because a job may have started while the drag was over the window.
    if (job_running() || !folder) return;
    event->acceptProposedAction();
    _source->choose_folder(*folder);
}

void run_qt_gui() {
    // QApplication keeps a reference to argc and the argv pointer for as long as it lives, so
    // these must outlast this call; hence static.
    static int argc = 1;
    static char name[] = "timelapse";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> owned;
    // An application that already exists is used as it is and is not destroyed here. One made here
    // is declared before the window and so is destroyed after it, as Qt requires of widgets.
    if (!QApplication::instance()) owned = std::make_unique<QApplication>(argc, argv);
    auto* app = qobject_cast<QApplication*>(QApplication::instance());
    QApplication::setApplicationName(QStringLiteral("Framewright"));
    QApplication::setOrganizationName(QStringLiteral("tarnwick"));
    // Wayland matches the window to its menu entry (name, icon) by this.
    QGuiApplication::setDesktopFileName(QString::fromUtf8(APP_ID));
    // Applied before the window is made, since the header draws its glyphs in the current theme's
    // colour while it is being built. Without a stored choice the look is dark.
    apply_theme(*app, MainWindow::_settings()->value("theme", "dark").toString());
    MainWindow window;
    window.show();
    QApplication::exec();
}

}  // namespace timelapse::gui
