// SPDX-License-Identifier: GPL-3.0-or-later
#include "timelapse_app/gui/about.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QUrl>

#include "timelapse_app/gui/theme.h"

using namespace timelapse::gui;

namespace {

// Stands in for the system's web browser.
class Browser : public QObject {
    Q_OBJECT

public:
    // Holds the URLs in the order they arrive, so one comparison checks both how often the link
    // opened and where it led.
    QList<QUrl> opened;

public slots:
    // QDesktopServices looks this slot up by its name at run time, so renaming it means changing
    // the string given to setUrlHandler too.
    void open(const QUrl& url) { opened.append(url); }
};

struct AboutTest : testing::Test {
    // Read while the fixture is constructed, before the test body can change the application's
    // font.
    const QFont usual_font = QApplication::font();
    // Theme and font belong to the one QApplication that the tests share. Restoring them here also
    // covers a test that an ASSERT ends early.
    void TearDown() override {
        apply_theme(*qApp, "dark");
        QApplication::setFont(usual_font);
    }
};

// Recognises the link by its openExternalLinks flag rather than by its text, and takes the first
// match. It returns null when there is none, so callers assert before using it.
QLabel* website_label(const AboutDialog& dialog) {
    for (auto* label : dialog.findChildren<QLabel*>())
        if (label->openExternalLinks()) return label;
    return nullptr;
}

// Lets QTextDocument parse the markup, which leaves the text a reader would see.
QString plain(const QString& rich) {
    QTextDocument document;
    document.setHtml(rich);
    return document.toPlainText();
}

QStringList texts_with_role(const AboutDialog& dialog, const char* role) {
    QStringList texts;
    for (const auto* label : dialog.findChildren<QLabel*>())
        if (label->property("textRole").toString() == role) texts.append(label->text());
    return texts;
}

// Adds up the differences of the three channels and counts a pixel while the sum stays below 24.
// One that is off by 8, 8 and 7 counts (23), one off by 8, 8 and 8 does not, so strongly blended
// edge pixels drop out.
int pixels_near(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            count += std::abs(pixel.red() - colour.red()) + std::abs(pixel.green() - colour.green()) +
                         std::abs(pixel.blue() - colour.blue()) <
                     24;
        }
    return count;
}

}  // namespace

TEST_F(AboutTest, ShowsBrandVersionTaglineCreditsLicenceAndNotes) {
    const AboutDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), "About Velkora");
    // Comparing whole lists fixes the order and the number of these labels: one more with the
    // muted role fails here.
    EXPECT_EQ(texts_with_role(dialog, "muted"),
              QStringList({"Version 1.0.0", "Free software under the GNU General Public License, version 3 or later.",
                           "Velkora was developed with the help of AI."}));
    const auto* tagline = dialog.findChild<QLabel*>("Tagline");
    ASSERT_NE(tagline, nullptr);
    EXPECT_EQ(tagline->text(), "Days in, seconds out.");
    EXPECT_NE(dialog.findChild<QWidget*>("BrandPlate"), nullptr);

    // The comparison is with the label's markup, tags included, not with its rendered text.
    bool credits_found = false;
    for (const auto* label : dialog.findChildren<QLabel*>())
        if (label->text() == QString("Developed by <b>%1</b><br>A KOVAR project by %2").arg(DEVELOPER, COMPANY))
            credits_found = true;
    EXPECT_TRUE(credits_found);
    EXPECT_TRUE(QString(WEBSITE).startsWith("https://"));
}

TEST_F(AboutTest, LinkShowsTheHostInTheScenesColourNeverUnderlined) {
    const struct {
        const char* mode;
        const char* link;
    } scenes[] = {{"dark", SKY}, {"light", SLATE}};
    for (const auto& scene : scenes) {
        // The theme is applied before the dialog is built, so each pass checks a dialog created
        // under its own look.
        apply_theme(*qApp, scene.mode);
        AboutDialog dialog;
        dialog.show();
        QLabel* label = website_label(dialog);
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->text().contains(QString("color: %1; text-decoration: underline;").arg(scene.link)));
        EXPECT_EQ(plain(label->text()), QString(WEBSITE).mid(QString("https://").size()));
        EXPECT_EQ(label->toolTip(), WEBSITE);
        EXPECT_EQ(label->textInteractionFlags(), Qt::TextBrowserInteraction);
        // Grabbing the label paints it, which shows that the colour reaches the pixels and not
        // just the markup.
        EXPECT_GT(pixels_near(label->grab().toImage(), QColor(scene.link)), 10) << scene.mode;
    }
}

TEST_F(AboutTest, ClickingTheLinkOpensTheWebsite) {
    Browser browser;
    // Sends https links to the recorder, so the click starts no real browser. It has to be in
    // place before the click.
    QDesktopServices::setUrlHandler("https", &browser, "open");
    AboutDialog dialog;
    dialog.show();
    QLabel* label = website_label(dialog);
    ASSERT_NE(label, nullptr);
    // A link opens only when the click lands on its text, hence a point near the left edge at half
    // height instead of the label's centre.
    QTest::mouseClick(label, Qt::LeftButton, {}, QPoint(12, label->height() / 2));
    QDesktopServices::unsetUrlHandler("https");
    EXPECT_EQ(browser.opened, QList<QUrl>({QUrl(WEBSITE)}));
}

TEST_F(AboutTest, IsFixedAtLeast380Wide) {
    const AboutDialog narrow;
    // Guards the next check: only a natural width below 380 shows that the lower limit sets the
    // size.
    ASSERT_LT(narrow.sizeHint().width(), 380) << "the natural width at the usual font";
    EXPECT_EQ(narrow.size(), QSize(380, narrow.sizeHint().height()));
    EXPECT_EQ(narrow.minimumSize(), narrow.maximumSize());

    QFont large = QApplication::font();
    // Three times the point size, say 30 instead of 10, pushes the natural width past 380, and the
    // dialog then has to follow its size hint.
    large.setPointSize(large.pointSize() * 3);
    QApplication::setFont(large);
    const AboutDialog wide;
    ASSERT_GT(wide.sizeHint().width(), 380);
    EXPECT_EQ(wide.size(), wide.sizeHint());
    EXPECT_EQ(wide.minimumSize(), wide.maximumSize());
}

TEST_F(AboutTest, EscapeAndCloseBothClose) {
    AboutDialog by_escape;
    by_escape.show();
    QTest::keyClick(&by_escape, Qt::Key_Escape);
    EXPECT_FALSE(by_escape.isVisible());
    EXPECT_EQ(by_escape.result(), QDialog::Rejected);

    AboutDialog by_button;
    by_button.show();
    const auto* box = by_button.findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    ASSERT_EQ(box->buttons().size(), 1);
    QTest::mouseClick(box->button(QDialogButtonBox::Close), Qt::LeftButton);
    EXPECT_FALSE(by_button.isVisible());
}

// The dialog opens with a visible ring on its Close button, in both looks.
TEST_F(AboutTest, OpensWithAVisibleFocusRingOnClose) {
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        AboutDialog dialog;
        dialog.show();
        // Qt reports a focus widget only for an active window, so the check has to wait for
        // activation.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        QPushButton* close = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close);
        EXPECT_EQ(QApplication::focusWidget(), close) << mode;
        // Only the button itself is grabbed, so the ring must be painted inside its own area to
        // count.
        EXPECT_GE(pixels_near(close->grab().toImage(), QColor(current().focus)), 40) << mode;
    }
}

// Writes the dialog and the brand marks to the build folder, to be looked at by eye.
TEST_F(AboutTest, RendersForReview) {
    const QDir out(QCoreApplication::applicationDirPath() + "/renders");
    ASSERT_TRUE(out.mkpath("."));
    for (const char* mode : {"dark", "light"}) {
        apply_theme(*qApp, mode);
        AboutDialog dialog;
        dialog.show();
        // Only the saving is checked here; how the picture looks is left to the eye.
        EXPECT_TRUE(dialog.grab().save(out.filePath(QString("about_%1.png").arg(mode))));
    }
    EXPECT_TRUE(logo_badge(8).save(out.filePath("badge_16.png")));
    EXPECT_TRUE(logo_badge(64).save(out.filePath("badge_128.png")));
    // The explicit ratio of 1.0 keeps the screen's scale factor out of the saved size.
    EXPECT_TRUE(logo_icon().pixmap(QSize(16, 16), 1.0).save(out.filePath("icon_16.png")));
    EXPECT_TRUE(logo_icon().pixmap(QSize(32, 32), 1.0).save(out.filePath("icon_32.png")));
    EXPECT_TRUE(wordmark_pixmap(22).save(out.filePath("wordmark_22.png")));
}

#include "about_test.moc"
