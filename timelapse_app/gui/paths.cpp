// SPDX-License-Identifier: GPL-3.0-or-later
#include "paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include "thumbs.h"

namespace timelapse::gui {

namespace {

// Works out where an output goes and which card its photos came from. The path helpers only edit
// text and never look at the disk.
bool is_dcim_name(const QString& folder) {
    return QFileInfo(QDir::cleanPath(folder)).fileName().toUpper() == QStringLiteral("DCIM");
}

// Photos at each end whose stamps go into a card's identity: enough to tell cards apart, few enough to read at once.
constexpr std::size_t IDENTITY_PHOTOS = 8;

}  // namespace

std::filesystem::path beside_dcim(const QString& folder, const QString& name) {
    const QString clean = QDir::cleanPath(folder);
    // "/card/DCIM/" is cleaned first, so its last part is "DCIM" and the base becomes "/card".
    const QString base = is_dcim_name(clean) ? QFileInfo(clean).path() : clean;
    return std::filesystem::path((base + QLatin1Char('/') + name).toStdString());
}

QString with_suffix(const QString& path, const QString& suffix) {
    return path.endsWith(suffix, Qt::CaseInsensitive) ? path : path + suffix;
}

QString card_identity(const std::vector<std::filesystem::path>& photos) {
    QCryptographicHash digest(QCryptographicHash::Sha1);
    digest.addData(QByteArray::number(static_cast<qulonglong>(photos.size())));
    const std::size_t ends = std::min(photos.size(), 2 * IDENTITY_PHOTOS);
    for (std::size_t k = 0; k < ends; ++k) {
        // The second half counts from the end: of 20 photos, k = 8..15 reads 12..19. With 10
        // photos, k = 8 and 9 read 8 and 9, so none is digested twice.
        const std::size_t i = k < IDENTITY_PHOTOS ? k : photos.size() - (ends - k);
        digest.addData(QByteArray::fromStdString("\n" + photo_identity(photos[i])));
    }
    return QString::fromLatin1(digest.result().toHex());
}

}  // namespace timelapse::gui
