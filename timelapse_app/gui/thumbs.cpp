// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "timelapse_app/cache.h"
#include "timelapse_app/jpeg.h"
#include "timelapse_app/raw.h"
#include "timelapse_app/resample.h"
#include "timelapse_app/types.h"

namespace timelapse::gui {
namespace fs = std::filesystem;

namespace {

// Makes small JPEG previews of photos, keeps them in the cache folder and delivers them to the
// GUI. ThumbnailLoader queues a ThumbTask for each index; the task finds or builds the thumbnail
// on a worker thread and posts the picture back to the loader's thread, where _on_result() emits
// it. A thumbnail's file name is a hash of the photo's path, time, size and the preview width, so
// a changed photo gets a new file. _pending and _generation have no lock, so the loader's methods
// belong on its own thread.
[[noreturn]] void fail_with_errno(const fs::path& path, int err) {
    throw Error(path.string() + ": " + std::strerror(err));
}

// 0, or the errno of the failed write (a full disk among them).
int write_all(int fd, std::string_view bytes) {
    // write() may take only part of the bytes, so the view shrinks by what was written and the
    // loop goes on. An interrupted call is simply repeated.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

QImage to_qimage(const Image& image) {
    // The inner QImage only borrows the pixels, so copy() is needed for the result to outlive the
    // source. The explicit row length is needed because rows are packed, while QImage otherwise
    // expects them padded to 4 bytes.
    return QImage(image.pixels.data(), image.width, image.height, image.width * 3, QImage::Format_RGB888).copy();
}

fs::path cache_dir() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty()) base = QDir::homePath() + "/.cache";
    const fs::path dir = fs::path(base.toStdString()) / "framewright";
    std::error_code ignored;
    // An error is dropped here; if the folder is really missing, the later write into it fails.
    fs::create_directories(dir, ignored);
    return dir;
}

fs::path thumbs_dir() {
    const fs::path dir = cache_dir() / "thumbs";
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    return dir;
}

FileStamp file_stamp(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) fail_with_errno(path, errno);
    return {static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_size)};
}

std::string photo_identity(const fs::path& path) {
    try {
        const FileStamp stamp = file_stamp(path);
        return path.string() + "|" + std::to_string(stamp.mtime_ns) + "|" + std::to_string(stamp.size);
    } catch (const Error&) {
        // An empty identity means the photo could not be examined, so callers must not use it as a
        // key.
        return {};
    }
}

void write_atomically(const fs::path& target, const fs::path& temp, std::string_view bytes) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail_with_errno(temp, errno);
    int err = write_all(fd, bytes);
    // close() can be the first to report a failed write, so it counts too, but it does not replace
    // an earlier error.
    if (::close(fd) != 0 && err == 0) err = errno;
    // The rename replaces the target in one step, so a reader sees the old file or the complete
    // new one. Both paths must be on the same file system.
    if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err == 0) return;
    ::unlink(temp.c_str());
    fail_with_errno(target, err);
}

std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > limit) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string text(size, '\0');
    // A file that shrank after its size was taken gives no result instead of a text padded with
    // zeros.
    if (!in.read(text.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return text;
}

std::string thumb_key(const fs::path& src) {
    const FileStamp stamp = file_stamp(src);
    return src.string() + "|" + std::to_string(stamp.mtime_ns) + "|" + std::to_string(stamp.size) + "|" +
           std::to_string(PREVIEW_WIDTH);
}

fs::path thumb_path(const fs::path& src) {
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(thumb_key(src)), QCryptographicHash::Sha1).toHex();
    return thumbs_dir() / (digest.toStdString() + ".jpg");
}

std::pair<int, int> thumb_size(int width, int height) {
    // The limit applies to the longer side, and a picture that already fits is never enlarged.
    if (width <= PREVIEW_WIDTH && height <= PREVIEW_WIDTH) return {width, height};
    if (width >= height) return {PREVIEW_WIDTH, scaled_height(width, height, PREVIEW_WIDTH)};
    return {scaled_height(height, width, PREVIEW_WIDTH), PREVIEW_WIDTH};
}

fs::path ensure_thumb(const fs::path& src) {
    const fs::path target = thumb_path(src);
    std::error_code ec;
    if (fs::exists(target, ec)) return target;
    const PhotoJpeg photo = read_photo_jpeg(src);
    Image decoded = decode_rgb_scaled(photo.jpeg, 2 * PREVIEW_WIDTH);
    const int orientation = photo.orientation;
    // Reduced before it is turned upright: the same picture, and the turn then touches 800 x 533 pixels, not millions.
    const bool turned = orientation >= 5;
    // Orientations 5 to 8 swap width and height, so the size is worked out for the upright picture
    // and swapped back for the stored one. With a limit of 800, a stored 1600 x 1067 is 1067 x
    // 1600 upright, giving w = 533 and h = 800, so it is reduced to 800 x 533 before the turn.
    const auto [w, h] = thumb_size(turned ? decoded.height : decoded.width, turned ? decoded.width : decoded.height);
    const int stored_w = turned ? h : w;
    const int stored_h = turned ? w : h;
    Image fitted = stored_w == decoded.width && stored_h == decoded.height
                       ? std::move(decoded)
                       : resize_bicubic(decoded, stored_w, stored_h);
    const Bytes encoded = encode_jpeg(apply_orientation(std::move(fitted), orientation), THUMB_QUALITY);
    write_atomically(target, temporary_name(target),
                     std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
    return target;
}

namespace {

// The thumbnail's path and picture; a damaged thumbnail (a crash while it was written elsewhere, a bad disk) is made
// again from its photo, so only a photo that cannot be read makes this throw.
std::pair<fs::path, Image> decoded_thumb(const fs::path& src) {
    fs::path thumb = ensure_thumb(src);
    try {
        return {thumb, decode_rgb(read_file(thumb))};
    } catch (const std::exception&) {
        std::error_code ignored;
        // Needed because ensure_thumb() returns an existing file without looking inside it.
        fs::remove(thumb, ignored);
        thumb = ensure_thumb(src);
        return {thumb, decode_rgb(read_file(thumb))};
    }
}

}  // namespace

QImage load_thumb(const fs::path& src) { return to_qimage(decoded_thumb(src).second); }

fs::path sound_thumb(const fs::path& src) { return decoded_thumb(src).first; }

void ThumbTask::run() const {
    QImage image;
    QString error;
    try {
        image = load_thumb(path);
    } catch (const std::exception& e) {
        // An exception must not leave the worker thread; the image stays null, which _on_result()
        // takes as failure.
        error = QString::fromUtf8(e.what());
    }
    // The loader waits for its pool before it goes, so it is alive here.
    QMetaObject::invokeMethod(
        loader, [loader = loader, index = index, image, error, generation = generation] {
            loader->_on_result(index, image, error, generation);
        },
        Qt::QueuedConnection);
}

ThumbnailLoader::ThumbnailLoader(QObject* parent) : QObject(parent) {
    _pool.setMaxThreadCount(background_threads(BackgroundWork::thumbnails));
    _pool.setThreadPriority(QThread::LowPriority);
}

ThumbnailLoader::~ThumbnailLoader() {
    // Dropping the queue first means only the tasks already running are waited for.
    _feed.drop_queued();
    _pool.waitForDone();
}

void ThumbnailLoader::request(int index, const fs::path& path, bool first) {
    if (_pending.contains(index)) {
        if (!first) return;
        // Nothing comes back when the task is already running; it is then left to finish.
        std::vector<ThumbTask> queued = _feed.take_queued_if([index](const ThumbTask& t) { return t.index == index; });
        if (!queued.empty()) _feed.push_front(std::move(queued.front()));
        return;
    }
    _pending.insert(index);
    ThumbTask task{this, index, path.native(), _generation};
    if (first)
        _feed.push_front(std::move(task));
    else
        _feed.push(std::move(task));
}

void ThumbnailLoader::keep_only(const std::function<bool(int)>& wanted) {
    // Only queued tasks are dropped, and their indexes leave _pending so that they can be
    // requested again.
    for (const ThumbTask& dropped : _feed.take_queued_if([&](const ThumbTask& t) { return !wanted(t.index); }))
        _pending.remove(dropped.index);
}

void ThumbnailLoader::reset() {
    _feed.drop_queued();
    _pending.clear();
    // Running tasks cannot be recalled; the new number makes _on_result() ignore what they
    // deliver.
    ++_generation;
}

void ThumbnailLoader::_on_result(int index, const QImage& image, const QString& error, quint64 generation) {
    // Returns before touching _pending, where the same index may already stand for a newer
    // request.
    if (generation != _generation) return;
    _pending.remove(index);
    // A failure emits both signals, failed first and then loaded with a null image.
    if (image.isNull()) emit failed(index, error);
    emit loaded(index, image);
}

}  // namespace timelapse::gui
