// SPDX-License-Identifier: GPL-3.0-or-later
// Entry of every desktop test program: one QApplication on the offscreen platform, with the per-user settings
// and cache folders redirected to a temporary folder so that no test touches the user's own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    for (const char* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
        qputenv(name, (home.path() + "/" + name).toUtf8());
    QApplication app(argc, argv);
    QApplication::setOrganizationName("tarnwick");
    QApplication::setApplicationName("Framewright");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
