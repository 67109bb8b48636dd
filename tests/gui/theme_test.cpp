// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QSlider>
#include <QVBoxLayout>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <memory>


using namespace timelapse::gui;

namespace {

// Needs a QApplication to exist before the first test runs, as qApp is null without one.
QApplication& app() { return *qApp; }

// Restores the night scene and the usual asset folder after a test that changed them.
struct ThemeTest : testing::Test {
    void TearDown() override {
        // The folder is reset first because the stylesheet built by apply_theme contains the paths
        // of the assets. In the other order it would keep those of the test's folder.
        set_assets_dir({});
        apply_theme(app(), "dark");
    }
};

QColor colour(const char* text) { return QColor(QString::fromUtf8(text)); }

// A fixed 32-bit format lets the tests read colour and alpha in the same way whatever format the
// platform's pixmap has.
QImage grab_image(QWidget& widget) { return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// Stops at the first pixel with some alpha. An empty pixmap has no pixels and so counts as
// transparent, which is why the tests check sizes as well.
bool fully_transparent(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0) return false;
    return true;
}

// Opening for writing truncates the file, so a test can replace its contents case by case. The
// destructor closes it, so the bytes are on disk before the caller reads them. A failed open ends
// this helper but not the calling test.
void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Two directions, two scenes and a plain and dim form make eight chevrons, next to three other
// drawings. A new asset has to be added here to be checked.
const char* const ASSET_FILES[] = {
    "velkora_mark.svg",   "wordmark.svg",          "check.svg",
    "chevron-up.svg",     "chevron-down.svg",      "chevron-up-dim.svg",
    "chevron-down-dim.svg", "chevron-up-day.svg",  "chevron-down-day.svg",
    "chevron-up-day-dim.svg", "chevron-down-day-dim.svg",
};

}  // namespace

TEST(PaletteFor, OnlyExactlyLightIsTheDayScene) {
    EXPECT_STREQ(palette_for("light").name, "light");
    // The match is on the whole text, including case and spaces. Near misses such as "Light" and
    // "LIGHT " fall back to the dark scene instead of failing.
    for (const char* mode : {"Light", "dark", "", "LIGHT "}) EXPECT_STREQ(palette_for(mode).name, "dark") << mode;
}

TEST(Palettes, ScenesDifferInTonesAndChevronSuffix) {
    EXPECT_STREQ(NIGHT_SCENE.window, "#0C141F");
    EXPECT_STREQ(DAY_SCENE.window, "#EAF3FA");
    EXPECT_STREQ(NIGHT_SCENE.slider_handle_border, "transparent");
    EXPECT_STREQ(DAY_SCENE.primary_disabled_fg, "#A79F62");
    EXPECT_STREQ(NIGHT_SCENE.chevron, "");
    // This suffix goes between the direction and the dim part of a chevron's file name, so both
    // the file names and the stylesheet depend on it.
    EXPECT_STREQ(DAY_SCENE.chevron, "-day");
    EXPECT_EQ(day_arc(), "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #91D2ED, stop:0.45 #FFD506, stop:1 #ED7E32)");
}

TEST(ChevronFile, NamesFollowTheSceneSuffixThenDim) {
    // The order of the parts is fixed: day, up and dimmed gives "chevron-up-day-dim.svg", with the
    // scene before the dim part.
    const struct {
        const Palette& pal;
        bool up, dim;
        const char* name;
    } cases[] = {
        {NIGHT_SCENE, true, false, "chevron-up.svg"},       {NIGHT_SCENE, false, true, "chevron-down-dim.svg"},
        {DAY_SCENE, true, false, "chevron-up-day.svg"},     {DAY_SCENE, true, true, "chevron-up-day-dim.svg"},
        {DAY_SCENE, false, false, "chevron-down-day.svg"},  {DAY_SCENE, false, true, "chevron-down-day-dim.svg"},
    };
    for (const auto& c : cases) EXPECT_EQ(chevron_file(c.pal, c.up, c.dim), c.name);
}

TEST(Assets, AreFoundBesideTheProgramAndEveryOneIsDrawnArtwork) {
    // Expects the default folder, so it relies on ThemeTest resetting the folder after the tests
    // that change it.
    EXPECT_EQ(assets_dir(), QDir(QCoreApplication::applicationDirPath() + "/assets").absolutePath());
    for (const char* name : ASSET_FILES) {
        const QString path = _url(name);
        EXPECT_TRUE(QDir::isAbsolutePath(path)) << name;
        // A backslash starts an escape in a stylesheet, so the paths put into url() need forward
        // slashes on every platform.
        EXPECT_FALSE(path.contains('\\')) << name;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        const QByteArray svg = file.readAll();
        // Font text would be drawn with whatever font the machine has, so the artwork could change
        // its shape from one computer to another.
        EXPECT_FALSE(svg.contains("<text")) << name << ": letters must be outlines, not font text";
        EXPECT_TRUE(QSvgRenderer(svg).isValid()) << name;
    }
}

TEST(Stylesheet, NamesTheScenesAssetsAndKeepsRuleOrder) {
    const struct {
        const Palette& pal;
        const char* up;
        const char* up_dim;
    } scenes[] = {{NIGHT_SCENE, "chevron-up.svg", "chevron-up-dim.svg"},
                  {DAY_SCENE, "chevron-up-day.svg", "chevron-up-day-dim.svg"}};
    for (const auto& scene : scenes) {
        const QString css = stylesheet(scene.pal);
        // A dollar sign left in the result would mean that a placeholder of the template had no
        // value.
        EXPECT_FALSE(css.contains('$')) << "every placeholder is filled";
        // The path stands in quotes, so a folder name with spaces does not break the rule.
        EXPECT_TRUE(css.contains(QString("image: url(\"%1\"); width: 9px").arg(_url(scene.up))));
        EXPECT_TRUE(css.contains(QString("image: url(\"%1\")").arg(_url(scene.up_dim))));
        EXPECT_TRUE(css.contains(QString("image: url(\"%1\")").arg(_url("check.svg"))));
        EXPECT_TRUE(css.contains(QString("QMainWindow, QDialog, QMessageBox { background: %1; }").arg(scene.pal.window)));
        EXPECT_TRUE(css.contains("QProgressBar::chunk { background: " + day_arc()));
        EXPECT_TRUE(css.contains(R"(font-family: "SF Mono", "Menlo", "Consolas", "DejaVu Sans Mono", monospace;)"));
        // Both rules select a QToolButton with equal weight, and then the later one wins. If the
        // general rule came second, its padding would replace the special one. The combo box pair
        // below depends on order in the same way.
        EXPECT_LT(css.indexOf("QPushButton, QToolButton {"), css.indexOf("QToolButton { padding: 5px 10px; }"));
        EXPECT_LT(css.indexOf("QLineEdit, QSpinBox, QDoubleSpinBox, QComboBox {"),
                  css.indexOf("QComboBox { padding-right: 20px; }"));
    }
    EXPECT_FALSE(stylesheet(NIGHT_SCENE).contains("-day"));
}

TEST_F(ThemeTest, ApplyThemeSetsQtPaletteAndCurrentScene) {
    // The third row gives an unknown mode and expects the same scene and link colour as "dark".
    // The link colour is listed apart because it differs between the scenes.
    const struct {
        const char* mode;
        const Palette& pal;
        const char* link;
    } scenes[] = {{"light", DAY_SCENE, SLATE}, {"dark", NIGHT_SCENE, SKY}, {"nonsense", NIGHT_SCENE, SKY}};
    for (const auto& scene : scenes) {
        apply_theme(app(), scene.mode);
        // Addresses are compared, so current() must refer to the scene object itself and not to an
        // equal copy.
        EXPECT_EQ(&current(), &scene.pal) << scene.mode;
        const QPalette palette = QApplication::palette();
        EXPECT_EQ(palette.color(QPalette::Active, QPalette::Link), colour(scene.link)) << scene.mode;
        // The checks are spread over the active, inactive and disabled groups, because a role set
        // in one group alone would give wrong colours when a window loses focus or a control is
        // disabled.
        EXPECT_EQ(palette.color(QPalette::Inactive, QPalette::Window), colour(scene.pal.window));
        EXPECT_EQ(palette.color(QPalette::Active, QPalette::Text), colour(scene.pal.text));
        EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::ButtonText), colour(scene.pal.disabled_text));
        // A disabled field keeps its normal background, while disabled button text has a tone of
        // its own.
        EXPECT_EQ(palette.color(QPalette::Disabled, QPalette::Base), colour(scene.pal.field));
        EXPECT_EQ(palette.color(QPalette::Active, QPalette::Highlight), colour(SLATE));
        EXPECT_EQ(palette.color(QPalette::Active, QPalette::PlaceholderText), colour(scene.pal.faint));
        // The application stylesheet wraps the style it was given.
        const QStyle* base = QApplication::style()->findChild<QStyle*>();
        ASSERT_NE(base, nullptr);
        EXPECT_TRUE(base->inherits("QFusionStyle")) << base->metaObject()->className();
        EXPECT_EQ(app().styleSheet(), stylesheet(scene.pal));
        EXPECT_FALSE(QApplication::windowIcon().isNull());
    }
}

TEST_F(ThemeTest, ApplyThemeRestylesOpenWindowsInPlace) {
    QWidget window;
    // The layout belongs to the window and gives it the widgets added below, so they are deleted
    // with the window on the stack.
    auto* layout = new QHBoxLayout(&window);
    auto* button = new QPushButton("Choose…");
    auto* check = new QCheckBox;
    check->setChecked(true);
    layout->addWidget(button);
    layout->addWidget(check);
    window.show();
    // Three pixels below the top edge is inside the border and above the caption, so the sample
    // shows the plain fill.
    const auto button_centre = [&] { return grab_image(*button).pixelColor(button->width() / 2, 3); };
    // The sample near the left edge has to keep clear of both the rim and the tick, as the fill
    // colour is compared exactly.
    const auto indicator_centre = [&] {
        const QImage image = grab_image(*check);
        return image.pixelColor(2, image.height() / 2);
    };

    // The same widgets go from dark to light and back without being made again. The last step
    // shows that nothing of the light look stays behind.
    apply_theme(app(), "dark");
    EXPECT_EQ(button_centre(), colour(NIGHT_SCENE.raised));
    EXPECT_EQ(indicator_centre(), colour(SUN));
    apply_theme(app(), "light");
    EXPECT_EQ(button_centre(), colour(DAY_SCENE.raised));
    EXPECT_EQ(indicator_centre(), colour(SUN));
    EXPECT_EQ(window.palette().color(QPalette::Window), colour(DAY_SCENE.window));
    apply_theme(app(), "dark");
    EXPECT_EQ(button_centre(), colour(NIGHT_SCENE.raised));
}

TEST_F(ThemeTest, TickedIndicatorShowsTheInkTick) {
    apply_theme(app(), "light");
    QCheckBox check;
    check.setChecked(true);
    check.show();
    const QImage image = grab_image(check);
    // Counts dark pixels in the first 20 columns, where the indicator is drawn. Each comparison
    // adds 0 or 1, and the yellow fill is too light to be counted, so what is left is the tick.
    int ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < 20; ++x) ink += qGray(image.pixel(x, y)) < 80;
    EXPECT_GT(ink, 4) << "the tick of check.svg is drawn on the yellow box";
}

TEST_F(ThemeTest, SpinArrowsUseTheScenesChevronColours) {
    QSpinBox spin;
    spin.setRange(0, 10);
    // A value between the limits keeps both arrows enabled. At 0 or 10 one of them would be drawn
    // with the dim chevron.
    spin.setValue(5);
    spin.resize(90, 28);
    spin.show();
    // Darkest pixel of the button column: the arrow, as the background there is the field colour.
    const auto arrow_luma = [&] {
        const QImage image = grab_image(spin);
        int darkest = 255, lightest = 0;
        // Skips the outer two rows and three columns so that the border is not taken for the
        // arrow. At a width of 90 the columns read are 76 to 86, if one image pixel is one layout
        // pixel.
        for (int y = 2; y < image.height() - 2; ++y)
            for (int x = image.width() - 14; x < image.width() - 3; ++x) {
                darkest = std::min(darkest, qGray(image.pixel(x, y)));
                lightest = std::max(lightest, qGray(image.pixel(x, y)));
            }
        // Both extremes are needed because the arrow is the lightest part on the night field and
        // the darkest on the day field.
        return std::pair{darkest, lightest};
    };
    apply_theme(app(), "dark");
    EXPECT_GT(arrow_luma().second, 150) << "light chevrons on the night field";
    apply_theme(app(), "light");
    EXPECT_LT(arrow_luma().first, 120) << "dark chevrons on the day field";
}

TEST(LogoBadge, IsTwiceTheSizeWithRoundedCorners) {
    for (const int size : {16, 38, 40, 64}) {
        // The argument is the size in layout units, and the bitmap holds twice that for sharp
        // screens: 40 gives 80 by 80 pixels with ratio 2, still laid out as 40 by 40.
        const QPixmap badge = logo_badge(size);
        EXPECT_EQ(badge.size(), QSize(2 * size, 2 * size)) << size;
        EXPECT_EQ(badge.devicePixelRatio(), 2.0);
        EXPECT_EQ(badge.deviceIndependentSize(), QSizeF(size, size));
    }
    // Radius 19.2 at 80 pixels: (2, 2) lies outside the corner arc, (8, 8) well inside it.
    const QImage image = logo_badge().toImage().convertToFormat(QImage::Format_ARGB32);
    for (const QPoint corner : {QPoint(2, 2), QPoint(77, 2), QPoint(2, 77), QPoint(77, 77)})
        EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();
    // The last two points lie next to the straight edges, half way along, so they show that the
    // fill reaches the sides and that only the corners are cut.
    for (const QPoint inside : {QPoint(8, 8), QPoint(71, 71), QPoint(40, 1), QPoint(1, 40)})
        EXPECT_EQ(qAlpha(image.pixel(inside)), 255) << inside.x() << "," << inside.y();
    EXPECT_FALSE(logo_icon().isNull());
}

TEST_F(ThemeTest, WordmarkTakesItsShapeFromTheViewBox) {
    // The expected width is worked out from the shipped drawing's own view box, so new artwork
    // with other proportions needs no change here.
    const QSvgRenderer shipped(_url("wordmark.svg"));
    const QPixmap real = wordmark_pixmap();
    // The call without an argument stands for a height of 22, doubled to 44 pixels.
    EXPECT_EQ(real.height(), 44);
    EXPECT_EQ(real.width(), qRound(44 * shipped.viewBoxF().width() / shipped.viewBoxF().height()));
    EXPECT_FALSE(fully_transparent(real));

    QTemporaryDir dir;
    set_assets_dir(dir.path());
    // The first drawing is 5 to 1, so height 22 gives 44 pixels by 220. The second has no view box
    // and its width and height take over: 3 to 1 at height 15 gives 30 by 90.
    const struct {
        const char* svg;
        int height;
        QSize pixels;
    } cases[] = {
        {R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 500 100"><rect width="500" height="100"/></svg>)",
         22, {220, 44}},
        {R"(<svg xmlns="http://www.w3.org/2000/svg" width="30" height="10"><rect width="30" height="10"/></svg>)",
         15, {90, 30}},
        // 2 x 18 x 0.25 = 9 exactly; 2 x 5 x 0.25 = 2.5 rounds to the even 2.
        {R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 4"><rect width="1" height="4"/></svg>)",
         5, {2, 10}},
        {R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 4"><rect width="1" height="4"/></svg>)",
         18, {9, 36}},
    };
    for (const auto& c : cases) {
        // The same file name gets new contents for each case, so a pixmap remembered by name alone
        // would fail here.
        write_file(dir.filePath("wordmark.svg"), c.svg);
        const QPixmap pixmap = wordmark_pixmap(c.height);
        EXPECT_EQ(pixmap.size(), c.pixels) << c.svg;
        EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
    }
}

TEST_F(ThemeTest, MissingAssetsDegradeToEmptyArtwork) {
    QTemporaryDir empty;
    set_assets_dir(empty.path());
    EXPECT_EQ(assets_dir(), QDir(empty.path()).absolutePath());
    EXPECT_TRUE(logo_icon().isNull());
    const QPixmap badge = logo_badge(40);
    // The badge keeps its full size without its drawing, so a layout around it does not shift. It
    // is wholly transparent, with no rounded plate left behind.
    EXPECT_EQ(badge.size(), QSize(80, 80));
    EXPECT_TRUE(fully_transparent(badge));
    const QPixmap wordmark = wordmark_pixmap(22);
    // With no drawing to give the proportions, the wordmark becomes a square of twice the height:
    // 2 x 22 = 44.
    EXPECT_EQ(wordmark.size(), QSize(44, 44));
    EXPECT_TRUE(fully_transparent(wordmark));

    // A file that exists but cannot be parsed is treated like a missing one and does not cause an
    // error.
    write_file(empty.filePath("wordmark.svg"), "not an svg");
    EXPECT_TRUE(fully_transparent(wordmark_pixmap(22)));

    // Applied after the folder was changed, so this stylesheet points at the check mark in the
    // empty folder.
    apply_theme(app(), "light");
    QCheckBox check;
    check.setChecked(true);
    check.show();
    EXPECT_FALSE(check.grab().isNull()) << "a stylesheet naming missing files still paints";
}

TEST(WordmarkPlate, HoldsTheWordmarkOnTheBrandPlate) {
    // The plate has no parent, so the test has to delete it. The label is its child and goes with
    // it.
    const std::unique_ptr<QWidget> plate(wordmark_plate(18));
    EXPECT_EQ(plate->objectName(), "BrandPlate");
    EXPECT_EQ(plate->layout()->contentsMargins(), QMargins(10, 5, 10, 5));
    const auto labels = plate->findChildren<QLabel*>();
    ASSERT_EQ(labels.size(), 1);
    // Height 18 is doubled to 36 pixels, and the ratio of 2 checked next brings it back to 18 in
    // the layout.
    EXPECT_EQ(labels[0]->pixmap().height(), 36);
    EXPECT_EQ(labels[0]->pixmap().devicePixelRatio(), 2.0);
    // A fixed width keeps the plate close around the wordmark when the row it stands in is wider.
    EXPECT_EQ(plate->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
}

TEST_F(ThemeTest, PlateIsDarkInBothScenes) {
    for (const char* mode : {"dark", "light"}) {
        apply_theme(app(), mode);
        const std::unique_ptr<QWidget> plate(wordmark_plate());
        plate->show();
        const QImage image = grab_image(*plate);
        // Column 4 lies inside the plate's left margin of 10, so the wordmark is not hit, and half
        // the height stays away from the corners.
        EXPECT_EQ(image.pixelColor(4, image.height() / 2), colour(BRAND_PLATE)) << mode;
    }
}

TEST(EyebrowLabel, IsUpperCaseWithWideLetterSpacing) {
    const std::unique_ptr<QLabel> label(eyebrow_label("Live preview"));
    // The stored text itself is in capitals, so code that reads it back gets "LIVE PREVIEW" and
    // not the text passed in.
    EXPECT_EQ(label->text(), "LIVE PREVIEW");
    EXPECT_EQ(label->property("textRole").toString(), "eyebrow");
    EXPECT_EQ(label->font().letterSpacingType(), QFont::PercentageSpacing);
    // In percentage spacing 100 leaves the letters as they are, so 108 widens the spacing by 8
    // percent.
    EXPECT_EQ(label->font().letterSpacing(), 108.0);
}

// Writes a sample of every styled control in both scenes to the build folder, to be looked at by eye.
TEST_F(ThemeTest, RendersControlsForReview) {
    const QDir out(QCoreApplication::applicationDirPath() + "/renders");
    // Making "." creates the folder itself, and it also succeeds when an earlier run has left it
    // there.
    ASSERT_TRUE(out.mkpath("."));
    for (const char* mode : {"dark", "light"}) {
        apply_theme(app(), mode);
        QWidget window;
        window.setObjectName("Header");
        auto* column = new QVBoxLayout(&window);
        auto* card = new QGroupBox("Stabilisation");
        // A group box that is made checkable starts out checked, so the controls inside it stay
        // enabled.
        card->setCheckable(true);
        auto* rows = new QVBoxLayout(card);
        column->addWidget(eyebrow_label("Live preview"));
        column->addWidget(wordmark_plate());
        column->addWidget(card);
        auto* ticked = new QCheckBox("Deflicker");
        ticked->setChecked(true);
        auto* off = new QCheckBox("Drop dark frames");
        auto* disabled = new QCheckBox("Disabled, ticked");
        disabled->setChecked(true);
        disabled->setEnabled(false);
        auto* spin = new QSpinBox;
        spin->setRange(0, 100);
        spin->setValue(50);
        // At its maximum the box cannot step up, so its upper arrow is disabled. That puts the dim
        // chevron in the picture beside the normal ones of the box at 50.
        auto* at_end = new QSpinBox;
        at_end->setRange(0, 100);
        at_end->setValue(100);
        auto* combo = new QComboBox;
        combo->addItems({"smooth", "lock", "anchor"});
        auto* dead_combo = new QComboBox;
        dead_combo->addItem("h264");
        dead_combo->setEnabled(false);
        auto* build = new QPushButton("Build timelapse");
        // Set before the button is first shown, because a stylesheet reads such a property when it
        // styles the widget. A later change would need the widget to be styled again.
        build->setProperty("variant", "primary");
        auto* slider = new QSlider(Qt::Horizontal);
        slider->setValue(40);
        auto* scrubber = new QSlider(Qt::Horizontal);
        scrubber->setObjectName("Scrubber");
        scrubber->setValue(70);
        auto* progress = new QProgressBar;
        progress->setValue(60);
        progress->setTextVisible(false);
        auto* edit = new QLineEdit;
        edit->setPlaceholderText("Photo folder");
        // The order of this list is the order of the rows from top to bottom. Adding a widget to
        // the layout also gives it to the card, so none of them needs deleting.
        for (QWidget* w : std::initializer_list<QWidget*>{ticked, off, disabled, spin, at_end, combo, dead_combo, edit,
                                                          build, new QPushButton("Open video"), slider, scrubber,
                                                          progress})
            rows->addWidget(w);
        window.resize(300, window.sizeHint().height());
        window.show();
        // Saving is the only thing checked. The mode is part of the name, giving controls_dark.png
        // and controls_light.png, which the next run overwrites.
        EXPECT_TRUE(window.grab().save(out.filePath(QString("controls_%1.png").arg(mode))));
    }
}

namespace {

// Relative luminance as used for web contrast: the sRGB channels are made linear first, with a
// straight line near black, and then weighted by how bright they look, green most. Black gives 0
// and white 1.
double luminance(const QColor& c) {
    const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// The lighter colour goes on top, so the order of the arguments does not matter and the result is
// at least 1. Black and white give 1.05 / 0.05 = 21.
double contrast(const char* a, const char* b) {
    const double la = luminance(colour(a));
    const double lb = luminance(colour(b));
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

// Text and placeholders read at 4.5:1; borders, tracks, handles and focus rings stand out at 3:1 from what they
// sit on.
TEST(Contrast, TextAndControlEdgesStandOutInBothScenes) {
    for (const Palette* pal : {&NIGHT_SCENE, &DAY_SCENE}) {
        struct Pair {
            const char* what;
            const char* fg;
            const char* bg;
            double minimum;
        };
        // One row has a lower limit than the rest: the failure bar on its track needs 1.5, as both
        // are filled areas. A new colour in the palette needs its own row to be covered.
        const Pair pairs[] = {
            {"text on the window", pal->text, pal->window, 4.5},
            {"text on a card", pal->text, pal->surface, 4.5},
            {"text in a field", pal->text, pal->field, 4.5},
            {"muted text on the window", pal->muted, pal->window, 4.5},
            {"muted text on a card", pal->muted, pal->surface, 4.5},
            {"placeholder in a field", pal->faint, pal->field, 4.5},
            {"group title on a card", pal->section, pal->surface, 4.5},
            {"link in a dialog", link_colour(*pal), pal->window, 4.5},
            {"control border on a card", pal->hairline2, pal->surface, 3},
            {"control border on the window", pal->hairline2, pal->window, 3},
            {"slider groove on a card", pal->hairline2, pal->surface, 3},
            {"progress track on the window", pal->hairline2, pal->window, 3},
            {"slider handle on a card", pal->slider_handle, pal->surface, 3},
            {"scroll handle on the window", pal->scroll_handle, pal->window, 3},
            {"focus ring on a card", pal->focus, pal->surface, 3},
            {"focus ring on the window", pal->focus, pal->window, 3},
            {"focus ring on the header", pal->focus, pal->header, 3},
            {"focus ring in a field", pal->focus, pal->field, 3},
            {"failure text on the window", pal->failure, pal->window, 4.5},
            {"empty preview's text", pal->preview_fg, pal->preview_bg, 4.5},
            {"failure bar on its track", pal->failure, pal->hairline2, 1.5},
            {"rim of a yellow control on a card", pal->sun_edge, pal->surface, 3},
            {"rim of a yellow control on the window", pal->sun_edge, pal->window, 3},
            {"rim of a yellow control on the header", pal->sun_edge, pal->header, 3},
            {"rim of a yellow control in a field", pal->sun_edge, pal->field, 3},
        };
        // Reaching the minimum exactly is enough. A failed pair does not end the loop, so one run
        // reports all pairs that are too faint, with scene and colours.
        for (const auto& pair : pairs)
            EXPECT_GE(contrast(pair.fg, pair.bg), pair.minimum)
                << pal->name << ": " << pair.what << " " << pair.fg << " on " << pair.bg;
    }
}

// Sun yellow is too light to mark a control on the day look's white: every rule that fills a control with it draws
// the control's rim in the scene's sun edge (3:1 above).
TEST(Stylesheet, EverySunYellowControlHasARimInTheSunEdge) {
    for (const Palette* pal : {&NIGHT_SCENE, &DAY_SCENE}) {
        const QString css = stylesheet(*pal);
        int yellow_rules = 0;
        // Cutting at the closing brace leaves one rule in each piece, selector and body together,
        // so the fill and the rim are looked for in the same rule.
        for (const QString& rule : css.split(QLatin1Char('}'))) {
            if (!rule.contains(QString("background: %1;").arg(SUN))) continue;
            ++yellow_rules;
            // Two spellings are accepted: a complete border, or just its colour where another rule
            // has set the width.
            EXPECT_TRUE(rule.contains(QString("border: 1px solid %1;").arg(pal->sun_edge)) ||
                        rule.contains(QString("border-color: %1;").arg(pal->sun_edge)))
                << pal->name << ":" << rule.toStdString();
        }
        // The exact count keeps the test from passing when the search text matches nothing. Adding
        // or removing a yellow rule means changing this number.
        EXPECT_EQ(yellow_rules, 4) << pal->name;  // check box, primary button, checked play button, slider fill
    }
}

TEST(Stylesheet, TracksAreDrawnInTheBorderToneAndDialogButtonsHaveNoIcons) {
    for (const Palette* pal : {&NIGHT_SCENE, &DAY_SCENE}) {
        const QString css = stylesheet(*pal);
        // Only the start of the progress bar's rule is compared, so more may follow the
        // background. The groove below is compared as a whole rule, and changing its height or
        // radius also fails.
        EXPECT_TRUE(css.contains(QString("QProgressBar { background: %1;").arg(pal->hairline2))) << pal->name;
        EXPECT_TRUE(css.contains(QString("QSlider::groove:horizontal { height: 5px; border-radius: 2px; background: %1; }")
                                     .arg(pal->hairline2)));
        // This Qt stylesheet property switches off the icons that some styles put on the standard
        // buttons of dialogs.
        EXPECT_TRUE(css.contains("dialogbuttonbox-buttons-have-icons: 0;"));
    }
}
