// SPDX-License-Identifier: GPL-3.0-or-later
// The window's rules for the output's path.
#pragma once

#include <QString>
#include <filesystem>
#include <vector>

namespace timelapse::gui {

// Where a video goes when no output is given: "<name>" beside a folder called DCIM (any case), else inside it.
std::filesystem::path beside_dcim(const QString& folder, const QString& name);
// A saved file name with `suffix` (".mp4") appended unless it already ends so (any case).
QString with_suffix(const QString& path, const QString& suffix);

// What tells the photos of one card from another's mounted at the same path: a digest of their count and of the
// paths, sizes and times of the first and last few.
QString card_identity(const std::vector<std::filesystem::path>& photos);

}  // namespace timelapse::gui
