// SPDX-License-Identifier: GPL-3.0-or-later
#include "stabilization.h"

#include <QCryptographicHash>
#include <QRunnable>
#include <QThreadPool>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <numeric>
#include <string_view>

#include "panels.h"
#include "thumbs.h"
#include "timelapse_app/cache.h"
#include "timelapse_app/pool.h"

namespace timelapse::gui {
namespace fs = std::filesystem;

// What a measuring thread shares with the store: the generation it polls, and the way back, which the store cuts
// when it goes so that nothing is ever sent to a store that no longer exists.
struct StoreLink {
    // Raised by a new request, by a cancel and by the store's destructor. A task keeps the number
    // it started with and stops once the two differ. It is atomic because tasks poll it without
    // the mutex.
    std::atomic<unsigned long long> generation{0};
    // Guards store and running.
    std::mutex mutex;
    std::condition_variable tasks_changed;
    StabilizationStore* store = nullptr;
    // Tasks constructed and not yet finished, those still queued in the pool included; the store's
    // destructor waits for zero.
    int running = 0;

    template <class Send>
    void send(Send&& send_to) {
        // Held through the whole call, so the store cannot be cut off and destroyed halfway
        // through an emit. The mutex is not recursive: send_to must not lock it again.
        std::lock_guard lock(mutex);
        if (store) send_to(store);
    }
};

namespace {

// A longer motion.json is not a file this program wrote.
constexpr std::uintmax_t MAX_MOTION_FILE_BYTES = 256u << 20;
// Pairs measured and remembered together: a cancelled analysis (a build started, the window closed) keeps the
// runs it finished.
constexpr int PAIRS_PER_RUN = 48;

// Order counts: the pair (a, b) has another key than (b, a). The prefix keeps pair entries apart
// from anchor entries, which share one map and one file.
std::string pair_key(const std::string& first, const std::string& second) {
    return "pair\n" + first + "\n" + second;
}

// The regions as the settings keep them (so the key still matches after a relaunch), then a digest of every
// frame's identity.
std::string anchor_key(const std::vector<std::string>& ids, const Anchors& anchors) {
    const std::string regions = format_anchors(anchors).toStdString();
    QCryptographicHash digest(QCryptographicHash::Sha1);
    for (const std::string& id : ids) {
        digest.addData(QByteArrayView(id.data(), static_cast<qsizetype>(id.size())));
        // The separator keeps neighbouring ids apart; without it "ab", "c" and "a", "bc" would
        // give the same digest.
        digest.addData(QByteArrayView("\n", 1));
    }
    // One key stands for the whole sequence, so adding, dropping or reordering a single frame
    // leads to a new measurement of all of them.
    return "anchors\n" + regions + "\n" + digest.result().toHex().toStdString();
}

using Shift = std::optional<std::pair<double, double>>;

// A shift of 1.5 and -2 becomes "[1.5,-2.0]"; a pair measured without result becomes "null", which
// parse_shift tells apart from damaged text.
std::string shift_json(const Shift& shift) {
    return shift ? nlohmann::json::array({shift->first, shift->second}).dump() : "null";
}

// Absent when the text is no remembered shift; a present absent shift is a pair measured without result.
std::optional<Shift> parse_shift(const std::string& text) {
    // With exceptions off, broken text gives a discarded value. It is neither null nor an array,
    // so it ends as absent below and the pair is measured again.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_null()) return Shift{};
    if (!json.is_array() || json.size() != 2 || !json[0].is_number() || !json[1].is_number()) return std::nullopt;
    return Shift{{json[0].get<double>(), json[1].get<double>()}};
}

std::string anchor_json(const AnchorAnalysis& a) {
    nlohmann::json poses = nlohmann::json::array(), confidence = nlohmann::json::array();
    // Rows are read back by position in parse_anchor: index, dx, dy, angle, scale. Both functions
    // must change together.
    for (const auto& [i, p] : a.poses) poses.push_back({i, p.dx, p.dy, p.angle, p.scale});
    for (const auto& [i, c] : a.confidence) confidence.push_back({i, c});
    return nlohmann::json{{"n", a.n},           {"valid", a.valid},           {"reference", a.reference},
                          {"poses", poses},     {"confidence", confidence}, {"aspect", a.aspect}}
        .dump();
}

// A missing key, a short row or a wrong type throws inside and comes back as absent, so the caller
// measures instead of using a half-filled analysis.
std::optional<AnchorAnalysis> parse_anchor(const std::string& text) {
    try {
        const auto json = nlohmann::json::parse(text);
        AnchorAnalysis a;
        a.n = json.at("n").get<int>();
        a.valid = json.at("valid").get<std::vector<int>>();
        a.reference = json.at("reference").get<int>();
        a.aspect = json.at("aspect").get<double>();
        for (const auto& p : json.at("poses"))
            a.poses[p.at(0).get<int>()] = {p.at(1).get<double>(), p.at(2).get<double>(), p.at(3).get<double>(),
                                           p.at(4).get<double>()};
        for (const auto& c : json.at("confidence")) a.confidence[c.at(0).get<int>()] = c.at(1).get<double>();
        return a;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

Sources sources_of(std::vector<fs::path>::const_iterator first, std::vector<fs::path>::const_iterator last) {
    return Sources(first, last);
}

}  // namespace

fs::path motion_file() { return cache_dir() / "motion.json"; }

std::optional<Analysis> MotionMemory::measure(const std::vector<fs::path>& frames, const std::optional<Anchors>& anchors,
                                              int workers, const ProgressCallback& progress,
                                              const CancelCheck& cancelled) {
    std::vector<std::string> ids;
    ids.reserve(frames.size());
    // Stays index-aligned with frames. An empty identity marks a frame whose results are neither
    // looked up nor remembered.
    for (const fs::path& frame : frames) ids.push_back(photo_identity(frame));
    if (anchors) {
        if (auto analysis = _anchored(frames, ids, *anchors, workers, progress, cancelled)) return *analysis;
    } else if (auto analysis = _pairwise(frames, ids, workers, progress, cancelled)) {
        return *analysis;
    }
    return std::nullopt;
}

// Runs of pairs not remembered are measured together; the analysis is the one of the whole sequence.
std::optional<MotionAnalysis> MotionMemory::_pairwise(const std::vector<fs::path>& frames,
                                                      const std::vector<std::string>& ids, int workers,
                                                      const ProgressCallback& progress, const CancelCheck& cancelled) {
    const int n = static_cast<int>(frames.size());
    // Pair k joins frames k and k + 1. At least one frame is needed, as this count sizes the
    // vector below; the store starts a task only for two or more.
    const int pairs = n - 1;
    // Three states per pair: outer absent means still to measure, outer present with inner absent
    // means measured without result, both present means a known shift.
    std::vector<std::optional<Shift>> known(static_cast<std::size_t>(pairs));
    int done = 0;
    for (int k = 0; k < pairs; ++k) {
        if (ids[k].empty() || ids[k + 1].empty()) continue;
        if (const auto text = _recall(pair_key(ids[k], ids[k + 1]))) known[k] = parse_shift(*text);
        if (known[k]) ++done;
    }
    // Remembered pairs count as done from the start, so progress begins at their number rather
    // than at zero.
    if (done > 0 && progress) progress(done, pairs, "analyzing motion");
    MotionAnalysis analysis{n, std::vector<int>(static_cast<std::size_t>(n)), {}};
    std::iota(analysis.valid.begin(), analysis.valid.end(), 0);
    std::vector<std::pair<std::string, std::string>> learned;
    for (int k = 0; k < pairs;) {
        if (known[k]) {
            // A shift is filed under the later frame of its pair, k + 1. A pair without result
            // leaves no entry.
            if (*known[k]) analysis.shifts[k + 1] = **known[k];
            ++k;
            continue;
        }
        // The run stops at a remembered pair or at the size limit. With 100 unknown pairs from 0,
        // the runs are 0 to 47, 48 to 95 and 96 to 99.
        int end = k;
        while (end < pairs && end < k + PAIRS_PER_RUN && !known[end]) ++end;
        // A run counts its own pairs from zero; adding this offset and passing the full pair count
        // as total turns that into progress over the whole sequence.
        const int offset = done;
        const ProgressCallback run_progress = [&](long long d, long long, const std::string& message) {
            if (progress) progress(offset + d, pairs, message);
        };
        // A run of pairs needs one frame more than it has pairs: k = 48 and end = 96 take frames
        // 48 to 96, which is 49 frames for 48 pairs.
        const auto measured =
            measure_motion(sources_of(frames.begin() + k, frames.begin() + end + 1), workers, run_progress, cancelled);
        // Gives up the whole analysis, but earlier runs are already remembered, so the next call
        // starts from them.
        if (!measured) return std::nullopt;
        for (int j = k; j < end; ++j) {
            // The measured run numbers its frames from 0. With k = 48, pair j = 50 is found under
            // 3 and filed under 51.
            const auto found = measured->shifts.find(j - k + 1);
            const Shift shift = found == measured->shifts.end() ? Shift{} : Shift{found->second};
            if (shift) analysis.shifts[j + 1] = *shift;
            // Pairs without result are learned too, as "null", so they are not measured again on
            // each call.
            if (!ids[j].empty() && !ids[j + 1].empty()) learned.emplace_back(pair_key(ids[j], ids[j + 1]), shift_json(shift));
        }
        if (!learned.empty()) _remember(learned);
        learned.clear();
        done += end - k;
        k = end;
    }
    return analysis;
}

std::optional<AnchorAnalysis> MotionMemory::_anchored(const std::vector<fs::path>& frames,
                                                      const std::vector<std::string>& ids, const Anchors& anchors,
                                                      int workers, const ProgressCallback& progress,
                                                      const CancelCheck& cancelled) {
    // A single frame without identity rules out both lookup and remembering, as the key covers all
    // frames.
    const bool identified = std::none_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty(); });
    const std::string key = identified ? anchor_key(ids, anchors) : std::string();
    if (identified)
        if (const auto text = _recall(key))
            if (auto remembered = parse_anchor(*text)) return remembered;
    auto measured = measure_anchor_motion(sources_of(frames.begin(), frames.end()), anchors, workers, progress, cancelled);
    // A result that arrives after a cancel is returned but not stored. Unlike progress in
    // _pairwise, cancelled is called without a test, so it must hold a function.
    if (measured && identified && !cancelled()) _remember({{key, anchor_json(*measured)}});
    return measured;
}

std::optional<std::string> MotionMemory::_recall(const std::string& key) {
    std::lock_guard lock(_mutex);
    if (!_loaded) {
        // Set before reading, so a missing or unreadable file is tried once and then treated as
        // empty.
        _loaded = true;
        if (const auto text = read_small_file(_file, MAX_MOTION_FILE_BYTES)) {
            const auto json = nlohmann::json::parse(*text, nullptr, false);
            // Values are kept as JSON text, which the callers parse by kind and _remember writes
            // back unchanged.
            if (json.is_object())
                for (const auto& [name, value] : json.items()) _entries[name] = value.dump();
        }
    }
    const auto found = _entries.find(key);
    if (found == _entries.end()) return std::nullopt;
    return found->second;
}

// Rewrites the whole file from _entries, so a _recall must have loaded it first, or the entries on
// disk would be lost. Both callers look up a key before they store it.
void MotionMemory::_remember(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::lock_guard lock(_mutex);
    for (const auto& [key, value] : entries) _entries[key] = value;
    std::string text = "{";
    for (const auto& [key, value] : _entries) {
        if (text.size() > 1) text += ", ";
        // The key is escaped because it holds newlines; bytes that are not valid UTF-8 are
        // replaced, since dump would otherwise throw. The value is JSON already and goes in as it
        // is.
        text += nlohmann::json(key).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ": " + value;
    }
    text += "}";
    try {
        write_atomically(_file, temporary_name(_file), text);
    } catch (const Error&) {
        // Kept in memory; the next measurement writes again.
    }
}

// A frame sequence as one text with every path end to end: a copy of thousands is two allocations, not one per
// path, so the GUI thread can afford it on every new request.
class FrameTexts {
public:
    FrameTexts() = default;
    explicit FrameTexts(const std::vector<fs::path>& frames) {
        // The first pass only adds up the lengths, so the second appends without reallocating.
        std::size_t bytes = 0;
        for (const fs::path& frame : frames) bytes += frame.native().size();
        _texts.reserve(bytes);
        _ends.reserve(frames.size());
        for (const fs::path& frame : frames) {
            _texts += frame.native();
            _ends.push_back(_texts.size());
        }
    }

    std::size_t size() const { return _ends.size(); }

    // The same texts in the same order.
    bool equals(const std::vector<fs::path>& frames) const {
        // Besides being quick, this keeps the index passed to _text in range.
        if (frames.size() != size()) return false;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i].native() != _text(i)) return false;
        return true;
    }

    std::vector<fs::path> paths() const {
        std::vector<fs::path> paths;
        paths.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) paths.emplace_back(std::string(_text(i)));
        return paths;
    }

private:
    // Needs i below size(). The view points into _texts and must not outlive this object.
    std::string_view _text(std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : _ends[i - 1];
        return std::string_view(_texts).substr(start, _ends[i] - start);
    }

    // _ends[i] is the offset just past path i: "a.jpg" and "bb.jpg" are kept as "a.jpgbb.jpg" with
    // ends 5 and 11.
    std::vector<std::size_t> _ends;
    std::string _texts;
};

// One request's measurement, on a thread of the global pool.
class AnalysisTask : public QRunnable {
public:
    AnalysisTask(std::shared_ptr<StoreLink> link, std::shared_ptr<MotionMemory> memory, unsigned long long generation,
                 std::shared_ptr<const FrameTexts> frames, std::optional<Anchors> anchors)
        : _link(std::move(link)), _memory(std::move(memory)), _generation(generation), _frames(std::move(frames)),
          _anchors(std::move(anchors)) {
        // Counted here rather than in run, so that a task still waiting in the queue is seen by
        // the store's destructor. Each path through run calls finish once to balance it.
        std::lock_guard lock(_link->mutex);
        ++_link->running;
    }

    void run() override {
        AnalysisResult result;
        try {
            // A request superseded while this task waited in the queue measures nothing.
            if (cancelled()()) return finish(result);
            lower_thread_priority();
            const int workers = background_threads(BackgroundWork::motion);
            // The paths are unpacked here, on the pool thread. An absent analysis leaves the
            // result null.
            if (auto analysis = _memory->measure(_frames->paths(), _anchors, workers, progress(), cancelled()))
                result = std::make_shared<const Analysis>(std::move(*analysis));
        } catch (...) {
            // No exception may leave a pool thread's run; a failure is reported as a null result,
            // just like a measurement that gave none.
            result = nullptr;
        }
        finish(result);
    }

private:
    void finish(const AnalysisResult& result) {
        // Sent before the lock below is taken, because send locks the same mutex.
        _link->send([&](StabilizationStore* store) { emit store->measured(_generation, result); });
        std::lock_guard lock(_link->mutex);
        --_link->running;
        _link->tasks_changed.notify_all();
    }

    CancelCheck cancelled() const {
        // The raw pointer is good as long as the task lives, since the task holds a share of the
        // link; the returned function must not outlive it.
        return [link = _link.get(), generation = _generation] { return link->generation.load() != generation; };
    }
    ProgressCallback progress() const {
        return [link = _link.get(), generation = _generation](long long done, long long total, const std::string&) {
            link->send([&](StabilizationStore* store) {
                emit store->progressing(generation, static_cast<int>(done), static_cast<int>(total));
            });
        };
    }

    std::shared_ptr<StoreLink> _link;
    std::shared_ptr<MotionMemory> _memory;
    unsigned long long _generation;
    std::shared_ptr<const FrameTexts> _frames;
    std::optional<Anchors> _anchors;
};

// Link and memory are shared with the tasks, so a task that outlasts the store can still finish
// with both.
StabilizationStore::StabilizationStore(QObject* parent)
    : QObject(parent), _link(std::make_shared<StoreLink>()), _memory(std::make_shared<MotionMemory>(motion_file())),
      _frames(std::make_shared<const FrameTexts>()) {
    _link->store = this;
    // The signals are emitted on pool threads with the link's mutex held. Queued delivery runs the
    // slots later on the store's own thread, outside that lock.
    connect(this, &StabilizationStore::measured, this, &StabilizationStore::_on_measured, Qt::QueuedConnection);
    connect(this, &StabilizationStore::progressing, this, &StabilizationStore::_on_progressing, Qt::QueuedConnection);
}

StabilizationStore::~StabilizationStore() {
    // Raised before waiting, so running tasks see the cancel and can stop early.
    ++_link->generation;
    std::unique_lock lock(_link->mutex);
    _link->store = nullptr;
    // Waiting releases the mutex, which finish needs to lower the count. After the timeout a
    // remaining task finds store null and sends nothing.
    _link->tasks_changed.wait_for(lock, std::chrono::milliseconds(SHUTDOWN_WAIT_MS),
                                  [this] { return _link->running == 0; });
}

unsigned long long StabilizationStore::generation() const { return _link->generation.load(); }

std::vector<fs::path> StabilizationStore::frames() const { return _frames->paths(); }

void StabilizationStore::ensure(const std::vector<fs::path>& frames, std::span<const AnchorRegion> anchors) {
    std::optional<Anchors> wanted;
    if (!anchors.empty()) wanted.emplace(anchors.begin(), anchors.end());
    // An unchanged request is left alone while it runs and after it has ended, even with a null
    // result, so a failure is not retried endlessly. After a cancel in mid-run neither flag is
    // set, and the same request starts again.
    if (_frames->equals(frames) && wanted == _anchors && (_pending || _run_ended)) return;
    _frames = std::make_shared<const FrameTexts>(frames);
    _anchors = std::move(wanted);
    _analysis = nullptr;
    _run_ended = false;
    // Makes every earlier task stale before the new one, which carries this number, is started.
    const unsigned long long generation = ++_link->generation;
    _done = 0;
    _total = 0;
    // With fewer than two frames there is nothing to compare: no task starts and finished is not
    // emitted.
    _pending = _frames->size() >= 2;
    // The pool deletes the task after run, the default for a QRunnable.
    if (_pending) QThreadPool::globalInstance()->start(new AnalysisTask(_link, _memory, generation, _frames, _anchors));
}

// An analysis that has already arrived stays; only a result still on its way is dropped, by the
// generation test in _on_measured.
void StabilizationStore::cancel() {
    ++_link->generation;
    _pending = false;
}

// Derived anew on each call from the stored analysis, so mode, window and max_shift can change
// without another measurement.
std::optional<Stabilization> StabilizationStore::stabilization(const std::string& mode, int window,
                                                               double max_shift) const {
    if (!_analysis) return std::nullopt;
    return std::visit([&](const auto& analysis) { return derive_stabilization(analysis, mode, window, max_shift); },
                      *_analysis);
}

void StabilizationStore::_on_measured(unsigned long long generation, const AnalysisResult& analysis) {
    // A queued signal can arrive after a newer request: a result for generation 3 is dropped once
    // ensure has moved on to 4.
    if (generation != _link->generation.load()) return;
    _analysis = analysis;
    _pending = false;
    // Set for a null result too; ensure relies on it to tell an ended run from a cancelled one.
    _run_ended = true;
    emit finished();
}

void StabilizationStore::_on_progressing(unsigned long long generation, int done, int total) {
    // Late progress of an earlier request would otherwise overwrite the counts that ensure has
    // just reset.
    if (generation != _link->generation.load()) return;
    _done = done;
    _total = total;
    emit progressed(done, total);
}

}  // namespace timelapse::gui
