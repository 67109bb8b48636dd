// SPDX-License-Identifier: GPL-3.0-or-later
// Preview thumbnails: small upright JPEGs of the photos in the per-user cache, made once and loaded in the background.
#pragma once

#include <QImage>
#include <QObject>
#include <QSet>
#include <QThreadPool>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "timelapse_app/frame.h"
#include "timelapse_app/pool.h"

namespace timelapse::gui {

inline constexpr int PREVIEW_WIDTH = 800;
inline constexpr int THUMB_QUALITY = 82;

// An owning copy of a core image.
QImage to_qimage(const Image& image);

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

// "path|mtime_ns|size": what remembers a measurement of the photo; empty when its status cannot be read (then
// nothing about it is remembered).
std::string photo_identity(const std::filesystem::path& path);

// Writes `bytes` to `temp` and renames it onto `target` in one step; the temporary file never stays behind.
// Throws timelapse::Error on any failure.
void write_atomically(const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view bytes);

// The whole text of a file of at most `limit` bytes; absent when it cannot be read or is longer.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::uintmax_t limit);

// "path|mtime_ns|size|800": the text whose SHA-1 names the thumbnail.
std::string thumb_key(const std::filesystem::path& src);
std::filesystem::path thumb_path(const std::filesystem::path& src);
// Size of the thumbnail of an upright width x height image: fitted into the preview box, never enlarged.
std::pair<int, int> thumb_size(int width, int height);
// Makes the thumbnail when missing and returns its path; callable from any thread; throws on failure.
std::filesystem::path ensure_thumb(const std::filesystem::path& src);
// The thumbnail's picture, made again when the one on disk does not decode; throws on failure.
QImage load_thumb(const std::filesystem::path& src);
// The path of a thumbnail that decodes, made again when the one on disk does not: a failure is the photo's own.
std::filesystem::path sound_thumb(const std::filesystem::path& src);

// A first-come-first-served queue of tasks in front of a pool, taken one by one by at most as many runners as the
// pool has threads: queuing or dropping thousands costs the GUI thread one lock, not a pool entry each. Runners work
// at the background priority.
template <class Task>
class PoolFeed {
public:
    explicit PoolFeed(QThreadPool& pool) : _pool(pool) {}

    void push(Task task) {
        _fill([&](std::deque<Task>& tasks) { tasks.push_back(std::move(task)); });
    }
    // Ahead of every queued task.
    void push_front(Task task) {
        _fill([&](std::deque<Task>& tasks) { tasks.push_front(std::move(task)); });
    }
    void push(std::vector<Task> batch) {
        if (batch.empty()) return;
        _fill([&](std::deque<Task>& tasks) { std::move(batch.begin(), batch.end(), std::back_inserter(tasks)); });
    }
    // Takes the queued tasks that `unwanted` picks out of the queue, in their order.
    template <class Pick>
    std::vector<Task> take_queued_if(Pick&& unwanted) {
        std::vector<Task> taken;
        std::lock_guard lock(_mutex);
        std::deque<Task> kept;
        for (Task& task : _tasks) {
            if (unwanted(task))
                taken.push_back(std::move(task));
            else
                kept.push_back(std::move(task));
        }
        _tasks.swap(kept);
        return taken;
    }
    // While paused no task starts (the running ones finish); resuming starts the queued ones.
    void set_paused(bool paused) {
        {
            std::lock_guard lock(_mutex);
            _paused = paused;
        }
        if (!paused) _fill([](std::deque<Task>&) {});
    }
    // The tasks no runner has taken never run; the running ones finish.
    void drop_queued() {
        std::deque<Task> dropped;  // freed after the lock is released, so no runner waits on it
        std::lock_guard lock(_mutex);
        dropped.swap(_tasks);
    }

private:
    template <class Append>
    void _fill(Append&& append) {
        int starting = 0;
        {
            std::lock_guard lock(_mutex);
            append(_tasks);
            const int idle = _paused ? 0 : std::max(0, _pool.maxThreadCount() - _runners);
            starting = static_cast<int>(std::min<std::size_t>(idle, _tasks.size()));
            _runners += starting;
        }
        for (int i = 0; i < starting; ++i) _pool.start([this] { _run(); });
    }

    void _run() {
        lower_thread_priority();
        for (;;) {
            std::optional<Task> task;
            {
                std::lock_guard lock(_mutex);
                if (_tasks.empty() || _paused) {
                    --_runners;
                    return;
                }
                task.emplace(std::move(_tasks.front()));
                _tasks.pop_front();
            }
            task->run();
        }
    }

    QThreadPool& _pool;
    std::mutex _mutex;
    std::deque<Task> _tasks;
    int _runners = 0;
    bool _paused = false;
};

class ThumbnailLoader;

// One request: made and read on a pool thread, handed back with the generation it was asked under.
struct ThumbTask {
    ThumbnailLoader* loader;
    int index;
    std::string path;
    quint64 generation;
    void run() const;
};

// Makes and reads thumbnails on its own pool and hands them to the GUI thread as `loaded`.
class ThumbnailLoader : public QObject {
    Q_OBJECT
public:
    explicit ThumbnailLoader(QObject* parent = nullptr);
    ~ThumbnailLoader() override;

    // `first` puts the request ahead of the queued ones (the frame on screen); one already queued moves there.
    void request(int index, const std::filesystem::path& path, bool first = false);
    // Drops the queued requests whose index `wanted` refuses (frames the playhead has left behind).
    void keep_only(const std::function<bool(int)>& wanted);
    void reset();
    // Holds back the queued requests while a build or a draft runs.
    void pause(bool paused) { _feed.set_paused(paused); }

    int thread_count() const { return _pool.maxThreadCount(); }
    qsizetype pending_count() const { return _pending.size(); }

signals:
    // A null image when the thumbnail cannot be made or read, after `failed` with the reason.
    void loaded(int index, QImage image);
    void failed(int index, QString reason);

private:
    friend struct ThumbTask;
    void _on_result(int index, const QImage& image, const QString& error, quint64 generation);

    QThreadPool _pool;
    PoolFeed<ThumbTask> _feed{_pool};
    QSet<int> _pending;
    quint64 _generation = 0;
};

}  // namespace timelapse::gui
