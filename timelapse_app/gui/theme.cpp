#include "theme.h"

namespace timelapse::gui {

const Palette NIGHT_SCENE{
    "dark",    "#0C141F", "#0C141F", "#131F2E", "#0E1826",     "#0D1420", "#1B2A3C", "#22344A", "#16222F", "#121C29",
    "#223349", "#2C4158", "#E2F2F9", "#8BA7BD", "#5E748C",     "#55677C", "#7FA6C4", "#E2F2F9", "#0A1119", "#070B11",
    "#5E748C", "#E2F2F9", "transparent", "#2C4158", "#57531F", "#3B3A22", "#8C875B", "",
};

const Palette DAY_SCENE{
    "light",   "#EAF3FA", "#FFFFFF", "#FFFFFF", "#EFF6FB", "#EDF1F5", "#FFFFFF", "#E4EFF7", "#D8E7F2", "#EDF2F6",
    "#D6E4EE", "#BFD4E2", "#17293C", "#5A768C", "#8AA2B5", "#9FB3C2", "#46708F", "#FFFFFF", "#F5FAFD", "#0E141D",
    "#7C93A8", "#FFFFFF", "#A9C0D0", "#BFD4E2", "#E4D98F", "#EDE5AC", "#A79F62", "-day",
};

namespace {
const Palette* current_palette = &NIGHT_SCENE;
}

QString day_arc() {
    return QStringLiteral("qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:0.45 %2, stop:1 %3)")
        .arg(SKY, SUN, SUNSET);
}

const Palette& current() { return *current_palette; }

const Palette& palette_for(const QString& mode) { return mode == QStringLiteral("light") ? DAY_SCENE : NIGHT_SCENE; }

}  // namespace timelapse::gui
