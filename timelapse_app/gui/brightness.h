// SPDX-License-Identifier: GPL-3.0-or-later
// Brightness store: photos measured in the background, remembered in memory and in brightness.json between runs. The
// same store reads the photos' exposure for the deflicker's exposure steps, remembered in exposure.json.
#pragma once

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "thumbs.h"

namespace timelapse::gui {

// What brightness.json (or exposure.json) remembers of one photo.
struct BrightnessEntry {
    FileStamp stamp;
    double value = 0.0;
    bool operator==(const BrightnessEntry&) const = default;
};

// Photo key to entry, in the order the keys first came in; setting a known key keeps its place.
class BrightnessMap {
public:
    void set(const std::string& key, const BrightnessEntry& entry);
    const BrightnessEntry* find(const std::string& key) const;
    const std::vector<std::pair<std::string, BrightnessEntry>>& entries() const { return _entries; }
    std::size_t size() const { return _entries.size(); }

private:
    std::vector<std::pair<std::string, BrightnessEntry>> _entries;
    std::unordered_map<std::string, std::size_t> _index;
};

// One-line JSON: {"key": [mtime_ns, size, value], ...}; ASCII only, shortest round-trip values. Keys that are not
// valid UTF-8 cannot be written and are left out.
std::string brightness_json(const BrightnessMap& map);
// The well-formed members of such a text; empty when the text is not one JSON object.
BrightnessMap parse_brightness_json(std::string_view text);
// cache_dir()/brightness.json
std::filesystem::path brightness_file();
// cache_dir()/exposure.json
std::filesystem::path exposure_file();

// What a store measures of one photo (absent when the photo tells nothing; called on pool threads), the file it
// remembers the values in and the threads it measures on.
struct Measurement {
    std::optional<double> (*measure)(const std::filesystem::path& photo) = nullptr;
    std::filesystem::path (*file)() = nullptr;
    int threads = 1;
};
// mean_luma, in brightness.json.
Measurement brightness_measurement();
// The exposure in stops of light gathered from the photo's EXIF (exposure_stops), in exposure.json: a head read
// only, so one thread.
Measurement exposure_measurement();

class BrightnessStore;

// Measures one photo on a pool thread and hands the value to the store's GUI thread.
struct MeasureTask {
    BrightnessStore* store;
    // The store's own key text, which it never changes or erases while it lives.
    const std::string* key;
    void run() const;
};

class BrightnessStore : public QObject {
    Q_OBJECT
public:
    static constexpr int SAVE_EVERY = 500;
    // A longer brightness.json is not a file this program wrote; reading it would only cost memory.
    static constexpr std::uintmax_t MAX_FILE_BYTES = 256u << 20;
    static constexpr int SHUTDOWN_WAIT_MS = 2000;

    explicit BrightnessStore(QObject* parent = nullptr, const Measurement& measurement = brightness_measurement());
    ~BrightnessStore() override;

    // Queues every photo without a value, a known failure or a pending measurement; returns how many.
    int ensure(const std::vector<std::filesystem::path>& paths);
    std::optional<double> get(const std::filesystem::path& path) const;
    bool is_pending(const std::filesystem::path& path) const;
    int pending_among(const std::vector<std::filesystem::path>& paths) const;
    int pending_count() const { return _pending; }
    // Drops the queue, writes the file and waits a bounded time for running measurements.
    void shutdown();
    // Holds back the queued measurements while a build or a draft runs.
    void pause(bool paused) { _feed.set_paused(paused); }

    int thread_count() const { return _pool.maxThreadCount(); }

signals:
    // -1.0 when the photo cannot be measured (a brightness is never negative; for an exposure, get() tells).
    void measured(const QString& key, double value);
    void finished();

private:
    friend struct MeasureTask;
    // A photo is unmeasured until asked for, and again once a shutdown dropped its queued measurement.
    enum class State : unsigned char { unmeasured, pending, measured, unreadable };
    struct Known {
        State state = State::unmeasured;
        double value = 0.0;
    };

    void _on_measured(const std::string& key, std::optional<double> value, const std::optional<FileStamp>& stamp);
    void _load();
    void _save();
    bool _adopt_persisted(const std::filesystem::path& path, Known& known);
    const Known* _find(const std::filesystem::path& path) const;

    const Measurement _measurement;
    QThreadPool _pool;
    PoolFeed<MeasureTask> _feed{_pool};
    // Every photo the store was asked about with its state, so that a call costs one look-up per photo; keys are
    // never erased. `_pending` counts those in the pending state.
    std::unordered_map<std::string, Known> _values;
    int _pending = 0;
    std::optional<BrightnessMap> _disk;
    int _unsaved = 0;
};

}  // namespace timelapse::gui
