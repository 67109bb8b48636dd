// SPDX-License-Identifier: GPL-3.0-or-later
// The About dialog: brand, version, tagline, credits and the product website.
#pragma once

#include <QDialog>

namespace timelapse::gui {

inline constexpr const char* WEBSITE = "https://velkora.tarnwick.studio";
inline constexpr const char* DEVELOPER = "Ilse Varnholt";
inline constexpr const char* COMPANY = "Tarnwick Studio";
// The desktop's name for the application (menu entry, icon, AppStream, the window's app id): the website's host
// reversed.
inline constexpr const char* APP_ID = "studio.tarnwick.velkora";

class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);
};

}  // namespace timelapse::gui
