// SPDX-License-Identifier: GPL-3.0-or-later
#include "theme.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <cmath>
#include <string_view>
#include <utility>

namespace timelapse::gui {

// Builds the application's look from one of two constant scenes. apply_theme() points
// current_palette at a scene, then derives the Qt palette and the stylesheet from it; stylesheet()
// fills the template's $names with palette fields, brand colours and asset paths. Asset paths come
// from assets_dir(), which reads the folder set by set_assets_dir(), so that call must come before
// apply_theme() to affect the icon and the stylesheet images. The pixmaps are painted on request,
// and a warning mark made before a change of scene keeps its old colours. Both shared variables
// are plain and unlocked.
const Palette NIGHT_SCENE{
    .name = "dark",
    .window = "#0C141F",
    .header = "#0C141F",
    .surface = "#131F2E",
    .field = "#0E1826",
    .field_disabled = "#0D1420",
    .raised = "#1B2A3C",
    .raised_hover = "#22344A",
    .raised_pressed = "#16222F",
    .disabled_bg = "#121C29",
    .hairline = "#223349",
    .hairline2 = "#57718C",
    .text = "#E2F2F9",
    .muted = "#8BA7BD",
    .faint = "#71889F",
    .disabled_text = "#55677C",
    .section = "#7FA6C4",
    .selection_fg = "#E2F2F9",
    .log_bg = "#0A1119",
    .preview_bg = "#070B11",
    .preview_fg = "#7088A2",
    .slider_handle = "#E2F2F9",
    .slider_handle_border = "transparent",
    .scroll_handle = "#57718C",
    .sun_disabled = "#57531F",
    .sun_edge = SUN,
    .primary_disabled_bg = "#3B3A22",
    .primary_disabled_fg = "#8C875B",
    .chevron = "",
    .focus = SKY,
    .failure = "#FF7B72",
};

// Two fields here steer code and not only colour: link_colour() compares the name with "dark" and
// so gives SLATE for this scene, and chevron_file() puts "-day" into the arrow file's name.
// Designated initialisers must follow the order of the fields in Palette.
const Palette DAY_SCENE{
    .name = "light",
    .window = "#EAF3FA",
    .header = "#FFFFFF",
    .surface = "#FFFFFF",
    .field = "#EFF6FB",
    .field_disabled = "#EDF1F5",
    .raised = "#FFFFFF",
    .raised_hover = "#E4EFF7",
    .raised_pressed = "#D8E7F2",
    .disabled_bg = "#EDF2F6",
    .hairline = "#D6E4EE",
    .hairline2 = "#768EA3",
    .text = "#17293C",
    .muted = "#4E6A80",
    .faint = "#58728A",
    .disabled_text = "#9FB3C2",
    .section = "#46708F",
    .selection_fg = "#FFFFFF",
    .log_bg = "#F5FAFD",
    .preview_bg = "#0E141D",
    .preview_fg = "#7C93A8",
    .slider_handle = "#6A8398",
    .slider_handle_border = "transparent",
    .scroll_handle = "#768EA3",
    .sun_disabled = "#E4D98F",
    .sun_edge = "#8A6D00",
    .primary_disabled_bg = "#EDE5AC",
    .primary_disabled_fg = "#A79F62",
    .chevron = "-day",
    .focus = SLATE,
    .failure = "#B42318",
};

namespace {

// Never null: it starts at the night scene, so current() works before the first apply_theme(), and
// it is only ever set to one of the two constant scenes.
const Palette* current_palette = &NIGHT_SCENE;
// Empty means no override. set_assets_dir() stores either an empty text or an absolute path here.
QString assets_override;

using Field = const char* Palette::*;

// The palette's fields by name, as the stylesheet template names them.
constexpr std::pair<const char*, Field> PALETTE_FIELDS[] = {
    {"name", &Palette::name},
    {"window", &Palette::window},
    {"header", &Palette::header},
    {"surface", &Palette::surface},
    {"field", &Palette::field},
    {"field_disabled", &Palette::field_disabled},
    {"raised", &Palette::raised},
    {"raised_hover", &Palette::raised_hover},
    {"raised_pressed", &Palette::raised_pressed},
    {"disabled_bg", &Palette::disabled_bg},
    {"hairline", &Palette::hairline},
    {"hairline2", &Palette::hairline2},
    {"text", &Palette::text},
    {"muted", &Palette::muted},
    {"faint", &Palette::faint},
    {"disabled_text", &Palette::disabled_text},
    {"section", &Palette::section},
    {"selection_fg", &Palette::selection_fg},
    {"log_bg", &Palette::log_bg},
    {"preview_bg", &Palette::preview_bg},
    {"preview_fg", &Palette::preview_fg},
    {"slider_handle", &Palette::slider_handle},
    {"slider_handle_border", &Palette::slider_handle_border},
    {"scroll_handle", &Palette::scroll_handle},
    {"sun_disabled", &Palette::sun_disabled},
    {"sun_edge", &Palette::sun_edge},
    {"primary_disabled_bg", &Palette::primary_disabled_bg},
    {"primary_disabled_fg", &Palette::primary_disabled_fg},
    {"chevron", &Palette::chevron},
    {"focus", &Palette::focus},
    {"failure", &Palette::failure},
};

// Width over height of the artwork: its view box, else its natural size, else square.
double svg_aspect(const QSvgRenderer& renderer) {
    // A view box without a positive width and height counts as absent, and the renderer's default
    // size is used instead.
    const QRectF box = renderer.viewBoxF();
    // The view box comes first because it holds the proportions of the drawing itself. A box of
    // 300 x 60 gives 300 / 60 = 5, so the picture is five times as wide as high.
    const QSizeF size = box.isEmpty() ? QSizeF(renderer.defaultSize()) : box.size();
    // A height of zero would divide by zero, so such artwork counts as square.
    return size.height() == 0 ? 1.0 : size.width() / size.height();
}

}  // namespace

// Coordinates run from 0 to 1 across the painted box, and y stays 0, so the colours change only
// from left to right. The middle colour sits at 0.45, a little before the centre. The text is a
// complete brush value, which lets the template use $DAY_ARC as a background.
QString day_arc() {
    return QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:0.45 %2, stop:1 %3)")
        .arg(SKY, SUN, SUNSET);
}

// A reference kept by a caller goes on showing the scene it was taken from, because apply_theme()
// moves the pointer and leaves the palettes unchanged.
const Palette& current() { return *current_palette; }

// The comparison is case-sensitive, so "Light" or an empty text gives the night scene.
const Palette& palette_for(const QString& mode) { return mode == QStringLiteral("light") ? DAY_SCENE : NIGHT_SCENE; }

// Searched afresh on each call: the override first, then the folder beside the program, then the
// installed one. The result is not cached, so a changed override counts from the next look-up.
QString assets_dir() {
    // The override wins without a check that the folder exists.
    if (!assets_override.isEmpty()) return assets_override;
    // The program's folder is known only once an application object exists. Before that the empty
    // path makes QDir stand for the working directory.
    const QDir program(QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString());
    const QString built = program.absoluteFilePath(QStringLiteral("assets"));
    // Only a real folder counts; a plain file called "assets" falls through to the installed
    // location.
    if (QFileInfo(built).isDir()) return built;
    // The last resort is returned whether it exists or not, so callers must cope with missing
    // files. cleanPath() folds the ".." steps of a relative path into a plain one.
    return QDir::cleanPath(program.absoluteFilePath(QStringLiteral(TIMELAPSE_INSTALLED_ASSETS)));
}

// Made absolute now, so a later change of the working directory does not move the assets. A
// stylesheet already applied keeps its old image paths until apply_theme() runs again.
void set_assets_dir(const QString& dir) { assets_override = dir.isEmpty() ? QString() : QDir(dir).absolutePath(); }

// The path is only put together here; nothing checks that the file exists. Forward slashes matter
// because a backslash is an escape character in a stylesheet.
QString _url(const QString& name) { return QDir::fromNativeSeparators(QDir(assets_dir()).absoluteFilePath(name)); }

// The scene's suffix comes before the dim one: up and dim in the day scene gives
// "chevron-up-day-dim.svg", while down and not dim in the night scene, whose suffix is empty,
// gives "chevron-down.svg".
QString chevron_file(const Palette& pal, bool up, bool dim) {
    return QStringLiteral("chevron-%1%2%3.svg")
        .arg(up ? QStringLiteral("up") : QStringLiteral("down"), QString::fromUtf8(pal.chevron),
             dim ? QStringLiteral("-dim") : QString());
}

namespace {

// The rules in the order of the look's tables; $name stands for a palette field, a brand colour or an asset url.
constexpr const char* STYLESHEET_TEMPLATE = R"(
QMainWindow, QDialog, QMessageBox { background: $window; }
QWidget:disabled { color: $disabled_text; }
QToolTip { background: $raised; color: $text; border: 1px solid $hairline2; padding: 6px 9px; }
QGroupBox { background: $surface; border: 1px solid $hairline; border-radius: 12px; margin-top: 0;
    padding: 22px 2px 0 2px; font-size: 11px; font-weight: 700; }
QGroupBox::title { subcontrol-origin: border; subcontrol-position: top left; left: 12px; top: 7px;
    color: $section; background: transparent; }
QGroupBox::indicator, QCheckBox::indicator { width: 16px; height: 16px; border-radius: 5px;
    border: 1px solid $hairline2; background: $field; }
QGroupBox::indicator:hover, QCheckBox::indicator:hover { border-color: $focus; }
QGroupBox::indicator:focus, QCheckBox::indicator:focus { border: 2px solid $focus; }
QGroupBox::indicator:checked, QCheckBox::indicator:checked { background: $SUN; border-color: $sun_edge;
    image: url("$check"); }
QGroupBox::indicator:checked:focus, QCheckBox::indicator:checked:focus { border: 2px solid $focus; }
QGroupBox::indicator:checked:disabled, QCheckBox::indicator:checked:disabled { background: $sun_disabled;
    border-color: $sun_disabled; }
QGroupBox::indicator:disabled, QCheckBox::indicator:disabled { border-color: $hairline;
    background: $field_disabled; }
QCheckBox { spacing: 8px; }

QPushButton, QToolButton { background: $raised; color: $text; border: 1px solid $hairline2; border-radius: 8px;
    padding: 5px 14px; }
QToolButton { padding: 5px 10px; }
QPushButton:hover, QToolButton:hover { background: $raised_hover; border-color: $SLATE; }
QPushButton:pressed, QToolButton:pressed { background: $raised_pressed; }
QPushButton:focus, QToolButton:focus { border: 2px solid $focus; padding: 4px 13px; }
QToolButton:focus { padding: 4px 9px; }
QPushButton:disabled, QToolButton:disabled { background: $disabled_bg; border-color: $hairline;
    color: $disabled_text; }
QPushButton[variant="primary"] { background: $SUN; color: $INK; border: 1px solid $sun_edge; font-weight: 700;
    padding: 7px 19px; }
QPushButton[variant="primary"]:focus { border: 2px solid $focus; padding: 6px 18px; }
QPushButton[variant="primary"]:hover { background: $SUN_HOVER; }
QPushButton[variant="primary"]:pressed { background: $SUN_PRESSED; }
QPushButton[variant="primary"]:disabled { background: $primary_disabled_bg; color: $primary_disabled_fg;
    border-color: $primary_disabled_bg; }
QPushButton#PlayButton:checked, QPushButton#CompareButton:checked { background: $SUN; color: $INK;
    border: 1px solid $sun_edge; font-weight: 700; }
QPushButton#PlayButton:checked:focus, QPushButton#CompareButton:checked:focus { border: 2px solid $focus; }

QLineEdit, QSpinBox, QDoubleSpinBox, QComboBox { background: $field; border: 1px solid $hairline2;
    border-radius: 7px; padding: 3px 7px; selection-background-color: $SLATE; selection-color: $selection_fg; }
QLineEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QComboBox:focus { border: 2px solid $focus;
    padding: 2px 6px; }
QComboBox:focus { padding-right: 19px; }
QLineEdit:disabled, QSpinBox:disabled, QDoubleSpinBox:disabled, QComboBox:disabled {
    background: $field_disabled; border-color: $hairline; }
QSpinBox::up-button, QDoubleSpinBox::up-button { subcontrol-origin: border; subcontrol-position: top right;
    width: 16px; border: none; border-left: 1px solid $hairline2; border-top-right-radius: 7px;
    background: transparent; }
QSpinBox::down-button, QDoubleSpinBox::down-button { subcontrol-origin: border;
    subcontrol-position: bottom right; width: 16px; border: none; border-left: 1px solid $hairline2;
    border-bottom-right-radius: 7px; background: transparent; }
QSpinBox::up-button:hover, QDoubleSpinBox::up-button:hover, QSpinBox::down-button:hover,
QDoubleSpinBox::down-button:hover { background: $raised_hover; }
QSpinBox::up-arrow, QDoubleSpinBox::up-arrow { image: url("$chevron_up"); width: 9px; height: 6px; }
QSpinBox::down-arrow, QDoubleSpinBox::down-arrow { image: url("$chevron_down"); width: 9px; height: 6px; }
QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off, QDoubleSpinBox::up-arrow:disabled,
QDoubleSpinBox::up-arrow:off { image: url("$chevron_up_dim"); }
QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off, QDoubleSpinBox::down-arrow:disabled,
QDoubleSpinBox::down-arrow:off { image: url("$chevron_down_dim"); }
QComboBox { padding-right: 20px; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; width: 22px; border: none; }
QComboBox::down-arrow { image: url("$chevron_down"); width: 10px; height: 6px; }
QComboBox::down-arrow:disabled { image: url("$chevron_down_dim"); }
QComboBox { combobox-popup: 0; }
QComboBox QAbstractItemView { background: $surface; color: $text; border: 1px solid $hairline2; padding: 4px;
    selection-background-color: $SLATE; selection-color: $selection_fg; outline: 0; }
QComboBox QAbstractItemView::item { min-height: 24px; padding: 0 6px; }

QSlider:horizontal { height: 24px; }
QSlider::groove:horizontal { height: 5px; border-radius: 2px; background: $hairline2; }
QSlider::sub-page:horizontal { background: $SUN; border: 1px solid $sun_edge; border-radius: 2px; }
QSlider::handle:horizontal { width: 16px; height: 16px; margin: -6px 0; border-radius: 8px;
    background: $slider_handle; border: 1px solid $slider_handle_border; }
QSlider::handle:horizontal:hover { border-color: $focus; }
QSlider::handle:horizontal:focus { background: $surface; border: 3px solid $focus; width: 12px; height: 12px; }
QSlider::handle:horizontal:disabled { background: $disabled_bg; border-color: $hairline; }
QSlider::sub-page:horizontal:disabled { background: $hairline2; border-color: $hairline2; }
QSlider#Scrubber::sub-page:horizontal { background: $DAY_ARC; border: none; }
QProgressBar { background: $hairline2; border: none; border-radius: 3px; min-height: 6px; max-height: 6px; }
QProgressBar::chunk { background: $DAY_ARC; border-radius: 3px; }
QProgressBar[state="failed"]::chunk { background: $failure; }
QLabel#status[state="failed"] { color: $failure; font-weight: 600; }
QToolButton#log_toggle { background: transparent; border: 2px solid transparent; border-radius: 5px;
    color: $section; padding: 0 4px; font-size: 12px; }
QToolButton#log_toggle:hover { color: $text; }
QToolButton#log_toggle:focus { border-color: $focus; }
QPlainTextEdit { background: $log_bg; border: 1px solid $hairline; border-radius: 8px; color: $muted;
    font-family: $MONO; font-size: 11px; padding: 2px; }

QScrollArea { background: transparent; border: none; }
QScrollArea > QWidget > QWidget { background: transparent; }
QAbstractScrollArea::corner { background: transparent; }
QScrollBar:vertical { background: transparent; width: 12px; margin: 2px; }
QScrollBar::handle:vertical { background: $scroll_handle; border-radius: 3px; min-height: 28px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: $scroll_handle; border-radius: 3px; min-width: 28px; }
QScrollBar::handle:vertical:hover, QScrollBar::handle:horizontal:hover { background: $SLATE; }
QScrollBar::add-line, QScrollBar::sub-line { height: 0; width: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
QSplitter::handle { background: transparent; }

QLabel[textRole="muted"] { color: $muted; }
QLabel[textRole="muted"]:disabled { color: $disabled_text; }
QLabel[textRole="eyebrow"] { color: $section; font-size: 11px; font-weight: 700; }
#Header { background: $header; }
#BrandPlate { background: $BRAND_PLATE; border-radius: 7px; }
#Tagline { color: $muted; font-size: 12px; }
#VersionChip { color: $muted; background: $surface; border: 1px solid $hairline; border-radius: 11px;
    padding: 3px 10px; font-size: 11px; }
#ThemeToggle, #AboutButton { border-radius: 15px; padding: 0; }
QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
#DayArc { background: $DAY_ARC; border: none; }
#PreviewView { background: $preview_bg; border: 1px solid $hairline; border-radius: 12px; color: $preview_fg; }
)";

// The quotes belong to the value, as it is pasted unchanged after font-family and several of the
// names contain spaces. The families stand in order of preference, with the generic one last.
constexpr const char* MONO = R"("SF Mono", "Menlo", "Consolas", "DejaVu Sans Mono", monospace)";

// Every name the stylesheet template may use, with its value for one scene.
QHash<QString, QString> stylesheet_values(const Palette& pal) {
    // Keys are case-sensitive, which keeps the upper-case brand names apart from the lower-case
    // palette fields.
    QHash<QString, QString> values;
    // Each entry pairs a name with a pointer to a member, so pal.*field reads that tone from
    // whichever scene was passed. A new Palette field needs a row in PALETTE_FIELDS before the
    // template can use it.
    for (const auto& [name, field] : PALETTE_FIELDS) values.insert(QString::fromUtf8(name), QString::fromUtf8(pal.*field));
    const std::pair<const char*, const char*> brand[] = {
        {"SUN", SUN},     {"SUN_HOVER", SUN_HOVER}, {"SUN_PRESSED", SUN_PRESSED}, {"SUNSET", SUNSET},
        {"SKY", SKY},     {"SLATE", SLATE},         {"MEADOW", MEADOW},           {"INK", INK},
        {"BRAND_PLATE", BRAND_PLATE}, {"MONO", MONO},
    };
    for (const auto& [name, value] : brand) values.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    values.insert(QStringLiteral("DAY_ARC"), day_arc());
    // The asset paths are fixed at this moment from assets_dir(), and the arrows also depend on
    // the scene through its chevron suffix. All four arrow forms are needed, since spin boxes dim
    // each arrow on its own at the end of their range.
    values.insert(QStringLiteral("check"), _url(QStringLiteral("check.svg")));
    values.insert(QStringLiteral("chevron_up"), _url(chevron_file(pal, true, false)));
    values.insert(QStringLiteral("chevron_down"), _url(chevron_file(pal, false, false)));
    values.insert(QStringLiteral("chevron_up_dim"), _url(chevron_file(pal, true, true)));
    values.insert(QStringLiteral("chevron_down_dim"), _url(chevron_file(pal, false, true)));
    return values;
}

// Gives Qt the same tones as the stylesheet, for what the style paints from the palette and no
// stylesheet rule sets, such as placeholder text and links in rich text.
QPalette qt_palette(const Palette& pal) {
    const auto colour = [](const char* text) { return QColor(QString::fromUtf8(text)); };
    const std::pair<QPalette::ColorRole, const char*> roles[] = {
        {QPalette::Window, pal.window},          {QPalette::WindowText, pal.text},
        {QPalette::Base, pal.field},             {QPalette::AlternateBase, pal.surface},
        {QPalette::Text, pal.text},              {QPalette::PlaceholderText, pal.faint},
        {QPalette::Button, pal.raised},          {QPalette::ButtonText, pal.text},
        {QPalette::BrightText, SUN},             {QPalette::Highlight, SLATE},
        {QPalette::HighlightedText, pal.selection_fg}, {QPalette::Link, link_colour(pal)},
        {QPalette::ToolTipBase, pal.raised},     {QPalette::ToolTipText, pal.text},
    };
    QPalette palette;
    // Sets each role for the active, inactive and disabled groups at once. This has to come before
    // the loop below, or it would overwrite the disabled text colours.
    for (const auto& [role, value] : roles) palette.setColor(QPalette::All, role, colour(value));
    // Only the three text roles get a separate disabled tone; the other roles look the same in a
    // disabled widget.
    for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, colour(pal.disabled_text));
    return palette;
}

}  // namespace

// The string_view makes this compare the characters. Comparing the two char pointers directly
// would compare addresses.
const char* link_colour(const Palette& pal) { return std::string_view(pal.name) == "dark" ? SKY : SLATE; }

// Works through the template once from left to right, copying the plain text between tokens and
// putting a value in place of each token. Inserted values are not scanned again, so a "$" in an
// asset path stays as it is.
QString stylesheet(const Palette& pal) {
    const QHash<QString, QString> values = stylesheet_values(pal);
    // Compiled once and kept for later calls. The match takes the longest run of word characters,
    // so $SUN_HOVER is not read as $SUN followed by "_HOVER", nor $hairline2 as $hairline followed
    // by "2".
    static const QRegularExpression token(QStringLiteral("\\$(\\w+)"));
    const QString text = QString::fromUtf8(STYLESHEET_TEMPLATE);
    QString out;
    qsizetype done = 0;
    for (auto it = token.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        // done is where the previous token ended. In "color: $text; }" the token spans positions 7
        // to 12: the first 7 characters are copied, the value follows, done becomes 12, and "; }"
        // is left for the copy after the loop.
        out += QStringView(text).mid(done, match.capturedStart() - done);
        // A name missing from the table gives an empty text without any error, which leaves a rule
        // with no value. Every $name in the template therefore needs an entry in
        // stylesheet_values().
        out += values.value(match.captured(1));
        done = match.capturedEnd();
    }
    // Adds what follows the last token; without it the closing rules of the template would be
    // lost.
    out += QStringView(text).mid(done);
    // Removes the line breaks that the raw literal has at its start and end.
    return out.trimmed();
}

void apply_theme(QApplication& app, const QString& mode) {
    // Set first, so that the lines below and later calls of current() see the new scene.
    current_palette = &palette_for(mode);
    // The style goes in before the palette, because changing the style can set the application's
    // palette back to default colours. The application takes ownership of the style object.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setPalette(qt_palette(*current_palette));
    app.setWindowIcon(logo_icon());
    // Built from the same scene as the Qt palette, so colours painted by the style and by the
    // rules agree.
    app.setStyleSheet(stylesheet(*current_palette));
}

QIcon logo_icon() {
    const QString path = _url(QStringLiteral("velkora_mark.svg"));
    // QIcon loads a file only when it is needed, so a wrong path would not show here. The check
    // gives callers a null icon when the file is missing.
    return QFileInfo(path).isFile() ? QIcon(path) : QIcon();
}

QPixmap logo_badge(int size) {
    // Drawn at twice the logical size to stay sharp on dense screens: a size of 40 is painted on
    // 80 x 80 pixels.
    const int p = 2 * size;
    // The ratio of 1.0 asks for exactly p x p pixels, so the screen's own scaling is not applied
    // on top of the doubling. With a null icon this pixmap is null too, and the badge stays
    // transparent.
    const QPixmap icon = logo_icon().pixmap(QSize(p, p), 1.0);
    QPixmap badge(p, p);
    // A new pixmap has undefined contents, so it is cleared before the painter starts.
    badge.fill(Qt::transparent);
    QPainter painter(&badge);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath corners;
    // The radius follows the size: 0.24 x 80 = 19.2 pixels, which is 9.6 logical pixels on a badge
    // of 40.
    corners.addRoundedRect(QRectF(0, 0, p, p), 0.24 * p, 0.24 * p);
    // The clip must be set before the icon is drawn, as it affects only later drawing; it is what
    // cuts the corners off.
    painter.setClipPath(corners);
    painter.drawPixmap(0, 0, icon);
    painter.end();
    // Set after painting, so all the coordinates above are real pixels. From here on the 80-pixel
    // badge counts as 40 logical pixels wide.
    badge.setDevicePixelRatio(2);
    return badge;
}

QPixmap wordmark_pixmap(int height) {
    QSvgRenderer renderer(_url(QStringLiteral("wordmark.svg")));
    const int h = 2 * height;
    // With a height of 22 and an aspect of 5, h is 44 and w is 220. The lower bound of 1 avoids a
    // zero-width pixmap, which would be null and could not be painted on.
    const int w = std::max(1, static_cast<int>(std::lrint(h * svg_aspect(renderer))));
    QPixmap pixmap(w, h);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, w, h));
    painter.end();
    // Brings the doubled pixmap back to the requested logical height.
    pixmap.setDevicePixelRatio(2);
    return pixmap;
}

// Returned without a parent, so the caller must give it one or delete it. The object name ties it
// to the #BrandPlate rule of the stylesheet, which supplies the background and the rounded
// corners.
QWidget* wordmark_plate(int height) {
    auto* plate = new QWidget;
    plate->setObjectName(QStringLiteral("BrandPlate"));
    // A plain widget paints its stylesheet background only with this attribute.
    plate->setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QHBoxLayout(plate);
    // With 5 above and below, a wordmark 15 high makes a plate 25 high.
    layout->setContentsMargins(WORDMARK_INSET, 5, WORDMARK_INSET, 5);
    auto* label = new QLabel;
    label->setPixmap(wordmark_pixmap(height));
    layout->addWidget(label);
    // The plate hugs its wordmark wherever a layout puts it.
    plate->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return plate;
}

QLabel* eyebrow_label(const QString& text) {
    // Upper-cased once here; a text set on the label later is shown as given.
    auto* label = new QLabel(text.toUpper());
    // Matched by the QLabel[textRole="eyebrow"] rule. Setting it before the label is first shown
    // means the style finds it without having to be reapplied.
    label->setProperty("textRole", QStringLiteral("eyebrow"));
    QFont font = label->font();
    // The stylesheet rule sets only colour, size and weight, so the spacing goes through the font.
    // 100 would be normal, so letters stand 8 percent further apart.
    font.setLetterSpacing(QFont::PercentageSpacing, 108);
    label->setFont(font);
    return label;
}

QLabel* muted_label(const QString& text) {
    auto* label = new QLabel(text);
    // Selects the muted rule of the stylesheet, so the colour follows a later change of scene
    // without touching the label.
    label->setProperty("textRole", QStringLiteral("muted"));
    return label;
}

QPixmap warning_mark(int size) {
    // The application's ratio is the highest among its screens, so the mark is sharp on the
    // densest one. Without an application object it falls back to 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap mark(QSize(size, size) * ratio);
    // Set before the painter starts, unlike in logo_badge(), so the drawing below uses logical
    // units. At a ratio of 1.5 a mark of 16 has 24 pixels a side but is still drawn in a 16 x 16
    // space.
    mark.setDevicePixelRatio(ratio);
    mark.fill(Qt::transparent);
    QPainter painter(&mark);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    QPainterPath triangle;
    triangle.moveTo(s / 2, s * 0.06);
    triangle.lineTo(s * 0.97, s * 0.92);
    triangle.lineTo(s * 0.03, s * 0.92);
    triangle.closeSubpath();
    // The outline has the fill's colour and rounds the corners. Half its width, 0.03 of the side,
    // lies outside the path, so the base corners at 0.03 and 0.97 reach just to the edges of the
    // pixmap.
    painter.setPen(QPen(QColor(current().failure), s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(QColor(current().failure));
    painter.drawPath(triangle);
    // The mark in the window's tone, so it reads in both looks.
    painter.setPen(QPen(QColor(current().window), s * 0.11, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(s / 2, s * 0.36), QPointF(s / 2, s * 0.62));
    // The round cap turns the point into a dot as wide as the pen. The stroke ends at 0.62 + 0.055
    // = 0.675 and the dot starts at 0.77 - 0.055 = 0.715, which keeps them apart.
    painter.drawPoint(QPointF(s / 2, s * 0.77));
    return mark;
}

}  // namespace timelapse::gui
