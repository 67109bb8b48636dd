// SPDX-License-Identifier: GPL-3.0-or-later
// Placed beside an installed program by the install test, this opens the window as the program does and names
// every piece of artwork that does not come from the installed data folder: a missing asset would otherwise be
// drawn as nothing, without a word. It also names a menu entry that does not call the window by its title and
// tagline, or that is not the one the window names as its desktop file.
//
// usage: installed_window DATA_DIR DESKTOP_FILE
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "timelapse_app/app.h"
#include "timelapse_app/gui/main_window.h"
#include "timelapse_app/gui/theme.h"

namespace {

bool has_visible_pixel(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) return true;
    return false;
}

// The value of `key` in the desktop entry's text.
QString entry_value(const QString& entry, const QString& key) {
    const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(key), QRegularExpression::MultilineOption);
    return line.match(entry).captured(1);
}

QStringList artwork_problems(const QWidget& window, const QString& data_dir) {
    QStringList problems;
    const QString used = timelapse::gui::assets_dir();
    if (used != data_dir) problems << QStringLiteral("artwork read from %1, not from %2").arg(used, data_dir);
    if (!QFileInfo(used).isDir()) problems << QStringLiteral("no artwork folder at %1").arg(used);
    static const QRegularExpression url(QStringLiteral("url\\(\"([^\"]*)\"\\)"));
    for (auto it = url.globalMatch(qApp->styleSheet()); it.hasNext();) {
        const QString file = it.next().captured(1);
        if (!file.startsWith(data_dir + QLatin1Char('/')) || !QFileInfo(file).isFile())
            problems << QStringLiteral("stylesheet image %1 is not an installed file").arg(file);
    }
    if (window.windowIcon().pixmap(64).isNull()) problems << QStringLiteral("the window has no icon");
    int pictures = 0;
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        const QPixmap picture = label->pixmap();
        if (picture.isNull()) continue;
        ++pictures;
        if (!has_visible_pixel(picture)) problems << QStringLiteral("a brand picture is empty");
    }
    if (pictures == 0) problems << QStringLiteral("the header shows no brand picture");
    return problems;
}

QStringList menu_entry_problems(const QWidget& window, const QString& desktop_file) {
    QFile file(desktop_file);
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("no menu entry at %1").arg(desktop_file)};
    const QString entry = QString::fromUtf8(file.readAll());
    QStringList problems;
    if (QGuiApplication::desktopFileName() + QStringLiteral(".desktop") != QFileInfo(desktop_file).fileName())
        problems << QStringLiteral("the window's desktop file name is %1").arg(QGuiApplication::desktopFileName());
    if (entry_value(entry, QStringLiteral("Name")) != window.windowTitle())
        problems << QStringLiteral("the menu entry's name is not the window's title, %1").arg(window.windowTitle());
    const auto* tagline = window.findChild<QLabel*>(QStringLiteral("Tagline"));
    if (!tagline || entry_value(entry, QStringLiteral("Comment")) != tagline->text())
        problems << QStringLiteral("the menu entry's comment is not the window's tagline");
    return problems;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: installed_window DATA_DIR DESKTOP_FILE\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The window remembers its settings and caches thumbnails: here in a folder of its own.
    QTemporaryDir home;
    for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
        qputenv(name, (home.path() + "/" + name).toUtf8());
    QApplication app(argc, argv);
    const QString data_dir = QDir::cleanPath(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());
    const QString desktop_file = QString::fromLocal8Bit(argv[2]);
    QStringList problems;
    // Once the window is up (the program's own entry shows it), look at it and close it, which ends the program.
    QTimer::singleShot(0, &app, [&] {
        int windows = 0;
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (!window->isVisible()) continue;
            ++windows;
            problems << artwork_problems(*window, data_dir) << menu_entry_problems(*window, desktop_file);
            window->close();
        }
        if (windows == 0) problems << QStringLiteral("no window opened");
        QApplication::quit();
    });
    const int status = timelapse::app_main(std::vector<std::string>{}, timelapse::gui::run_qt_gui);
    for (const QString& problem : problems) std::fprintf(stderr, "%s\n", qPrintable(problem));
    return status != 0 || !problems.isEmpty();
}
