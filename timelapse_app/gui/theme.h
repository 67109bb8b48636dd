// SPDX-License-Identifier: GPL-3.0-or-later
// The look of the desktop: brand colours, the night and day scenes, the application stylesheet and the brand marks.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

namespace timelapse::gui {

// Brand colours, the same in both scenes.
inline constexpr const char* SUN = "#FFD506";
inline constexpr const char* SUN_HOVER = "#FFDF3D";
inline constexpr const char* SUN_PRESSED = "#EDC403";
inline constexpr const char* SUNSET = "#ED7E32";
inline constexpr const char* SKY = "#91D2ED";
inline constexpr const char* SLATE = "#406184";
inline constexpr const char* MEADOW = "#AECE80";
inline constexpr const char* INK = "#10151B";
inline constexpr const char* BRAND_PLATE = "#0C141F";

// The day arc: sky through sun to sunset, left to right, wherever time passes.
QString day_arc();

// The tones of one scene.
struct Palette {
    const char* name;
    const char* window;
    const char* header;
    const char* surface;
    const char* field;
    const char* field_disabled;
    const char* raised;
    const char* raised_hover;
    const char* raised_pressed;
    const char* disabled_bg;
    const char* hairline;
    const char* hairline2;
    const char* text;
    const char* muted;
    const char* faint;
    const char* disabled_text;
    const char* section;
    const char* selection_fg;
    const char* log_bg;
    const char* preview_bg;
    const char* preview_fg;
    const char* slider_handle;
    const char* slider_handle_border;
    const char* scroll_handle;
    const char* sun_disabled;
    const char* sun_edge;  // the rim of a sun-yellow control, so it stands out from a light background too
    const char* primary_disabled_bg;
    const char* primary_disabled_fg;
    const char* chevron;
    const char* focus;  // the ring of the control that has the keyboard focus
    const char* failure;  // a failed job's text, bar and warning mark
};

extern const Palette NIGHT_SCENE;
extern const Palette DAY_SCENE;

// The palette of the last apply_theme (the night scene before the first). GUI thread only.
const Palette& current();
// The day scene for exactly "light", else the night scene.
const Palette& palette_for(const QString& mode);

// The folder the brand assets are read from: "assets" beside the program when it is there (built), else the
// installed data folder next to the program's folder (../share/framewright). Never a path of the build, so that the
// program does not depend on the folder it was built in.
QString assets_dir();
// Points the asset look-ups at another folder; an empty text returns to the usual search.
void set_assets_dir(const QString& dir);
// Absolute path of an asset with forward slashes, for stylesheet url() values.
QString _url(const QString& name);
// The arrow file of a scene: "chevron-up" or "chevron-down", the scene's suffix, "-dim" when dim, ".svg".
QString chevron_file(const Palette& pal, bool up, bool dim);
QString stylesheet(const Palette& pal);
// Links: sky on the night look, slate on the day look.
const char* link_colour(const Palette& pal);
// Restyles the whole application in place: Fusion style, Qt palette, icon and stylesheet.
void apply_theme(QApplication& app, const QString& mode = QStringLiteral("dark"));

QIcon logo_icon();
QPixmap logo_badge(int size = 40);
QPixmap wordmark_pixmap(int height = 22);
// The plate's padding left of the wordmark: text set under the plate is indented by it to line up with the mark.
inline constexpr int WORDMARK_INSET = 10;
QWidget* wordmark_plate(int height = 15);
QLabel* eyebrow_label(const QString& text);
// Secondary text in the muted colour of the look.
QLabel* muted_label(const QString& text = {});
// A warning triangle in the look's failure colour, `size` logical pixels square.
QPixmap warning_mark(int size);

}  // namespace timelapse::gui
