// SPDX-License-Identifier: GPL-3.0-or-later
// What the preview tests share: a thumbnail loader the test drives, and small thumbnails and sequences.
#pragma once

#include <QImage>
#include <QObject>
#include <QSet>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures.h"
#include "timelapse_app/stabilize.h"

// Stands in for the thumbnail loader: records requests, delivers when the test says so.
class FakeLoader : public QObject {
    Q_OBJECT
public:
    void request(int index, const std::filesystem::path& path, bool first = false) {
        if (first) firsts.push_back(index);
        if (pending.contains(index)) return;
        pending.insert(index);
        requests.emplace_back(index, path);
    }
    void keep_only(const std::function<bool(int)>& wanted) {
        for (auto it = pending.begin(); it != pending.end();) it = wanted(*it) ? std::next(it) : pending.erase(it);
    }
    void reset() {
        pending.clear();
        ++resets;
    }
    void pause(bool on) { paused = on; }
    void deliver(int index, const QImage& image) {
        pending.remove(index);
        emit loaded(index, image);
    }
    void fail(int index, const QString& reason) {
        pending.remove(index);
        emit failed(index, reason);
        emit loaded(index, QImage());
    }
    int requests_of(int index) const {
        return static_cast<int>(
            std::count_if(requests.begin(), requests.end(), [index](const auto& r) { return r.first == index; }));
    }

    std::vector<std::pair<int, std::filesystem::path>> requests;
    std::vector<int> firsts;  // requests asked ahead of the queue
    QSet<int> pending;
    int resets = 0;
    bool paused = false;

signals:
    void loaded(int index, QImage image);
    void failed(int index, QString reason);
};

inline QImage solid_image(int grey, int width = 160, int height = 100) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor(grey, grey, grey));
    return image;
}

// Left half red, right half blue: shows where a shift moved the content.
inline QImage split_image() {
    QImage image(200, 100, QImage::Format_RGB888);
    image.fill(Qt::blue);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) image.setPixelColor(x, y, Qt::red);
    return image;
}

inline std::vector<std::filesystem::path> photos(int n) {
    std::vector<std::filesystem::path> list;
    for (int i = 0; i < n; ++i) list.push_back("/card/DCIM/100/f" + std::to_string(i) + ".jpg");
    return list;
}

inline timelapse::Stabilization shift_right(int n, double dx, std::optional<int> reference = {}) {
    return {std::vector<timelapse::Correction>(static_cast<std::size_t>(n), timelapse::Correction{.dx = dx}), 0, 0, reference};
}

// Six red photos and six blue ones in `dir`: a sequence replaced by another, told apart by colour.
inline std::pair<std::vector<std::filesystem::path>, std::vector<std::filesystem::path>> red_and_blue_photos(
    const fixtures::TempDir& dir) {
    std::vector<std::filesystem::path> reds, blues;
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        reds.push_back(fixtures::write_jpeg(dir / ("red" + n + ".jpg"), fixtures::solid(64, 48, 220, 30, 30)));
        blues.push_back(fixtures::write_jpeg(dir / ("blue" + n + ".jpg"), fixtures::solid(64, 48, 30, 30, 220)));
    }
    return {reds, blues};
}
