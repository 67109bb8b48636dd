// SPDX-License-Identifier: GPL-3.0-or-later
// Entry of every desktop test program: one QApplication on the offscreen platform (with a large screen), with the
// per-user settings and cache folders redirected to a temporary folder so that no test touches the user's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    QTemporaryDir home;
    // The window keeps itself within its screen: the tests give the offscreen platform a large one, not its own
    // 800 x 600, so that the sizes they set stand.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() || platform == "offscreen") {
        QFile screens(home.filePath(QStringLiteral("offscreen.json")));
        screens.open(QIODevice::WriteOnly);
        screens.write(R"({"screens": [{"name": "large", "x": 0, "y": 0, "width": 2560, "height": 1600,
                                       "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        screens.close();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.fileName().toUtf8());
    }
    for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
        qputenv(name, (home.path() + "/" + name).toUtf8());
    QApplication app(argc, argv);
    QApplication::setOrganizationName("tarnwick");
    QApplication::setApplicationName("Framewright");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
