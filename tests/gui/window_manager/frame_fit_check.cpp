// SPDX-License-Identifier: GPL-3.0-or-later
// The window on a real X server with a window manager that frames it (run.sh starts both): with its frame it lies
// inside the screen's available area, the Build row in view, on the first launch, after a relaunch, maximised, and
// with a size remembered from a larger screen.
#include "timelapse_app/gui/main_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QWindow>

#include "tests/gui/waits.h"

using namespace timelapse::gui;

namespace {

// What is wrong with the window where it is now; empty when it fits.
QString misfit(const MainWindow& w) {
    if (!w.windowHandle() || w.windowHandle()->frameMargins().isNull()) return QStringLiteral("no frame yet");
    const QRect available = w.screen()->availableGeometry();
    const QRect frame = w.frameGeometry();
    if (!available.contains(frame))
        return QStringLiteral("frame %1,%2 %3x%4 outside %5x%6")
            .arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())
            .arg(available.width()).arg(available.height());
    for (const char* name : {"open_btn", "reveal_btn", "cancel_btn", "draft_btn", "build_btn"}) {
        const auto* button = w.findChild<QAbstractButton*>(QString::fromLatin1(name));
        const QRect where(button->mapTo(&w, QPoint()), button->size());
        if (!button->isVisible() || !w.rect().contains(where) || button->width() < button->sizeHint().width())
            return QStringLiteral("%1 at %2+%3 in a window %4 high").arg(name).arg(where.y()).arg(where.height())
                .arg(w.height());
    }
    return {};
}

// Waits until the window is framed and fits; the test fails with what was wrong last.
void expect_fits(const MainWindow& w, const char* when) {
    QString last;
    const bool fits = waits::until([&] {
        last = misfit(w);
        return last.isEmpty();
    });
    EXPECT_TRUE(fits) << when << ": " << last.toStdString();
}

std::unique_ptr<MainWindow> launched() {
    auto w = std::make_unique<MainWindow>();
    w->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    return w;
}

class FrameFit : public testing::Test {
protected:
    void SetUp() override { MainWindow::_settings()->clear(); }
};

}  // namespace

TEST_F(FrameFit, FirstLaunchRelaunchAndMaximisedFitTheScreenWithTheFrame) {
    {
        auto first = launched();
        expect_fits(*first, "first launch");
        first->close();
    }
    {
        auto again = launched();
        expect_fits(*again, "relaunch");
        again->showMaximized();
        ASSERT_TRUE(waits::until([&] { return again->isMaximized(); }));
        expect_fits(*again, "maximised");
        again->close();
    }
    auto maximised = launched();
    expect_fits(*maximised, "relaunched maximised");
}

TEST_F(FrameFit, ASizeRememberedOnALargerScreenFits) {
    {
        MainWindow large;
        large.setMinimumSize(0, 0);
        large.setGeometry(40, 60, 2400, 1500);
        MainWindow::_settings()->setValue("geometry", large.saveGeometry());
    }
    auto w = launched();
    expect_fits(*w, "remembered from a larger screen");
}
