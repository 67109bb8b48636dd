// SPDX-License-Identifier: GPL-3.0-or-later
// Capture store: every photo's head (capture time, orientation, shape, exposure) read once in the background after a
// scan and remembered in captures.json of the per-user cache, and the card cut into its sequences from them.
#pragma once

#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "thumbs.h"
#include "timelapse_app/card.h"

namespace timelapse::gui {

// cache_dir()/captures.json
std::filesystem::path captures_file();

// What captures.json remembers: each photo's head keyed by its path with its stamp (a changed photo is read again),
// and each comparison of two frames at a long gap keyed by both photos' identities. Used by the reading thread.
class CaptureMemory {
public:
    // A longer captures.json is not a file this program wrote.
    static constexpr std::uintmax_t MAX_FILE_BYTES = 256u << 20;
    // Heads read between two writes of the file.
    static constexpr int SAVE_EVERY = 2000;

    explicit CaptureMemory(std::filesystem::path file) : _file(std::move(file)) {}

    // The photos' heads, index-aligned: remembered ones whose stamp still matches, the others read on `workers`
    // threads in runs, each run remembered as it ends. Absent when cancelled. `read` counts the heads read.
    std::optional<std::vector<PhotoInfo>> infos(const std::vector<std::filesystem::path>& photos, int workers,
                                                const ProgressCallback& progress, const CancelCheck& cancelled,
                                                long long& read);
    // photo_match of these photos, each comparison remembered.
    FrameMatch match(const std::vector<std::filesystem::path>& photos);
    // Writes the file when something was learned since the last write.
    void save();

private:
    struct Head {
        FileStamp stamp;
        PhotoInfo info;
    };
    // These three with the mutex held.
    void _load();
    void _write();
    std::string _text() const;

    std::filesystem::path _file;
    std::mutex _mutex;
    bool _loaded = false;
    int _unsaved = 0;
    std::unordered_map<std::string, Head> _heads;
    std::unordered_map<std::string, std::optional<double>> _matches;
};

class CaptureStore : public QObject {
    Q_OBJECT
public:
    explicit CaptureStore(QObject* parent = nullptr);
    // Cancels the reading and waits for its thread.
    ~CaptureStore() override;

    // Reads the card of these photos (collect_images's name order) in `order`, cut into sequences, unless that card
    // is held or being read.
    void ensure(const std::filesystem::path& dcim_dir, const std::vector<std::filesystem::path>& photos,
                const std::string& order);
    void cancel();

    bool pending() const { return _pending; }
    // The card of the last request once read; null before, and when it could not be read.
    std::shared_ptr<const Card> card() const { return _card; }
    // Heads read from photos since the store was made; remembered heads are not read again.
    long long heads_read() const { return _heads_read->load(); }

signals:
    void finished();

private:
    void _on_read(unsigned long long generation, std::shared_ptr<const Card> card);

    std::shared_ptr<CaptureMemory> _memory;
    std::shared_ptr<std::atomic<unsigned long long>> _generation;
    std::shared_ptr<std::atomic<long long>> _heads_read;
    std::filesystem::path _dcim_dir;
    std::vector<std::filesystem::path> _photos;
    std::string _order;
    std::shared_ptr<const Card> _card;
    bool _pending = false;
    // One reading at a time; its own threads are joined before it ends.
    QThreadPool _pool;
};

}  // namespace timelapse::gui
