// SPDX-License-Identifier: GPL-3.0-or-later
#include "paths.h"

#include <QDir>
#include <QFileInfo>

namespace timelapse::gui {

namespace {

bool is_dcim_name(const QString& folder) {
    return QFileInfo(QDir::cleanPath(folder)).fileName().toUpper() == QStringLiteral("DCIM");
}

}  // namespace

std::filesystem::path beside_dcim(const QString& folder, const QString& name) {
    const QString clean = QDir::cleanPath(folder);
    const QString base = is_dcim_name(clean) ? QFileInfo(clean).path() : clean;
    return std::filesystem::path((base + QLatin1Char('/') + name).toStdString());
}

QString with_suffix(const QString& path, const QString& suffix) {
    return path.endsWith(suffix, Qt::CaseInsensitive) ? path : path + suffix;
}

}  // namespace timelapse::gui
