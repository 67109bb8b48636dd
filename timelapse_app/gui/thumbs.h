// Preview thumbnails: small upright JPEGs of the photos in the per-user cache, made once and loaded in the background.
#pragma once

#include <QImage>
#include <QObject>
#include <QSet>
#include <QThreadPool>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace timelapse::gui {

inline constexpr int PREVIEW_WIDTH = 800;
inline constexpr int THUMB_QUALITY = 82;

// The per-user cache folder "framewright" (created when missing; creation failures show at the first write).
std::filesystem::path cache_dir();
// Its "thumbs" folder, created with any missing parents on every call.
std::filesystem::path thumbs_dir();

// A photo's modification time in nanoseconds since the epoch and its size, following symbolic links.
struct FileStamp {
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};
// Throws timelapse::Error naming the file when its status cannot be read.
FileStamp file_stamp(const std::filesystem::path& path);

// Writes `bytes` to `temp` and renames it onto `target` in one step; the temporary file never stays behind.
// Throws timelapse::Error on any failure.
void write_atomically(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view bytes);

// "path|mtime_ns|size|800": the text whose SHA-1 names the thumbnail.
std::string thumb_key(const std::filesystem::path& src);
std::filesystem::path thumb_path(const std::filesystem::path& src);
// Size of the thumbnail of an upright width x height image: fitted into the preview box, never enlarged.
std::pair<int, int> thumb_size(int width, int height);
// Makes the thumbnail when missing and returns its path; callable from any thread; throws on failure.
std::filesystem::path ensure_thumb(const std::filesystem::path& src);

class _ThumbTask;

// Makes and reads thumbnails on its own pool and hands them to the GUI thread as `loaded`.
class ThumbnailLoader : public QObject {
    Q_OBJECT
public:
    explicit ThumbnailLoader(QObject* parent = nullptr);
    ~ThumbnailLoader() override;

    void request(int index, const std::filesystem::path& path);
    void reset();

    int thread_count() const { return _pool.maxThreadCount(); }
    qsizetype pending_count() const { return _pending.size(); }

signals:
    // A null image when the thumbnail cannot be made or read.
    void loaded(int index, QImage image);

private:
    friend class _ThumbTask;
    void _on_result(int index, const QImage& image, quint64 generation);

    QThreadPool _pool;
    QSet<int> _pending;
    quint64 _generation = 0;
};

}  // namespace timelapse::gui
