#include "stabilization.h"

#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string_view>

namespace timelapse::gui {
namespace fs = std::filesystem;

// What a measuring thread shares with the store: the generation it polls, and the way back, which the store cuts
// when it goes so that nothing is ever sent to a store that no longer exists.
struct _StoreLink {
    std::atomic<unsigned long long> generation{0};
    std::mutex mutex;
    std::condition_variable tasks_changed;
    StabilizationStore* store = nullptr;
    int running = 0;

    template <class Send>
    void send(Send&& send_to) {
        std::lock_guard lock(mutex);
        if (store) send_to(store);
    }
};

namespace {

std::optional<Analysis> measure(const Sources& sources, const std::optional<Anchors>& anchors,
                                const ProgressCallback& progress, const CancelCheck& cancelled) {
    const int workers = std::max(2, processor_count() / 2);
    if (anchors) {
        if (auto analysis = measure_anchor_motion(sources, *anchors, workers, progress, cancelled)) return *analysis;
    } else if (auto analysis = measure_motion(sources, workers, progress, cancelled)) {
        return *analysis;
    }
    return std::nullopt;
}

}  // namespace

// A frame sequence as one text with every path end to end: a copy of thousands is two allocations, not one per
// path, so the GUI thread can afford it on every new request.
class _FrameTexts {
public:
    _FrameTexts() = default;
    explicit _FrameTexts(const std::vector<fs::path>& frames) {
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
    std::string_view _text(std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : _ends[i - 1];
        return std::string_view(_texts).substr(start, _ends[i] - start);
    }

    std::vector<std::size_t> _ends;
    std::string _texts;
};

// One request's measurement, on a thread of the global pool.
class _AnalysisTask : public QRunnable {
public:
    _AnalysisTask(std::shared_ptr<_StoreLink> link, unsigned long long generation,
                  std::shared_ptr<const _FrameTexts> frames, std::optional<Anchors> anchors)
        : _link(std::move(link)), _generation(generation), _frames(std::move(frames)), _anchors(std::move(anchors)) {
        std::lock_guard lock(_link->mutex);
        ++_link->running;
    }

    void run() override {
        AnalysisResult result;
        try {
            // A request superseded while this task waited in the queue measures nothing.
            if (cancelled()()) return finish(result);
            std::vector<fs::path> frames = _frames->paths();
            const Sources sources(std::make_move_iterator(frames.begin()), std::make_move_iterator(frames.end()));
            if (auto analysis = measure(sources, _anchors, progress(), cancelled()))
                result = std::make_shared<const Analysis>(std::move(*analysis));
        } catch (...) {
            result = nullptr;
        }
        finish(result);
    }

private:
    void finish(const AnalysisResult& result) {
        _link->send([&](StabilizationStore* store) { emit store->measured(_generation, result); });
        std::lock_guard lock(_link->mutex);
        --_link->running;
        _link->tasks_changed.notify_all();
    }

    CancelCheck cancelled() const {
        return [link = _link.get(), generation = _generation] { return link->generation.load() != generation; };
    }
    ProgressCallback progress() const {
        return [link = _link.get(), generation = _generation](long long done, long long total, const std::string&) {
            link->send([&](StabilizationStore* store) {
                emit store->progressing(generation, static_cast<int>(done), static_cast<int>(total));
            });
        };
    }

    std::shared_ptr<_StoreLink> _link;
    unsigned long long _generation;
    std::shared_ptr<const _FrameTexts> _frames;
    std::optional<Anchors> _anchors;
};

StabilizationStore::StabilizationStore(QObject* parent)
    : QObject(parent), _link(std::make_shared<_StoreLink>()),
      _frames(std::make_shared<const _FrameTexts>()) {
    _link->store = this;
    connect(this, &StabilizationStore::measured, this, &StabilizationStore::_on_measured, Qt::QueuedConnection);
    connect(this, &StabilizationStore::progressing, this, &StabilizationStore::_on_progressing, Qt::QueuedConnection);
}

StabilizationStore::~StabilizationStore() {
    ++_link->generation;
    std::unique_lock lock(_link->mutex);
    _link->store = nullptr;
    _link->tasks_changed.wait_for(lock, std::chrono::milliseconds(_SHUTDOWN_WAIT_MS),
                                  [this] { return _link->running == 0; });
}

unsigned long long StabilizationStore::generation() const { return _link->generation.load(); }

std::vector<fs::path> StabilizationStore::frames() const { return _frames->paths(); }

void StabilizationStore::ensure(const std::vector<fs::path>& frames, std::span<const AnchorRegion> anchors) {
    std::optional<Anchors> wanted;
    if (!anchors.empty()) wanted.emplace(anchors.begin(), anchors.end());
    if (_frames->equals(frames) && wanted == _anchors && (_pending || _run_ended)) return;
    _frames = std::make_shared<const _FrameTexts>(frames);
    _anchors = std::move(wanted);
    _analysis = nullptr;
    _run_ended = false;
    const unsigned long long generation = ++_link->generation;
    _done = 0;
    _total = 0;
    _pending = _frames->size() >= 2;
    if (_pending) QThreadPool::globalInstance()->start(new _AnalysisTask(_link, generation, _frames, _anchors));
}

void StabilizationStore::cancel() {
    ++_link->generation;
    _pending = false;
}

std::optional<Stabilization> StabilizationStore::stabilization(const std::string& mode, int window,
                                                               double max_shift) const {
    if (!_analysis) return std::nullopt;
    return std::visit([&](const auto& analysis) { return derive_stabilization(analysis, mode, window, max_shift); },
                      *_analysis);
}

void StabilizationStore::_on_measured(unsigned long long generation, const AnalysisResult& analysis) {
    if (generation != _link->generation.load()) return;
    _analysis = analysis;
    _pending = false;
    _run_ended = true;
    emit finished();
}

void StabilizationStore::_on_progressing(unsigned long long generation, int done, int total) {
    if (generation != _link->generation.load()) return;
    _done = done;
    _total = total;
    emit progressed(done, total);
}

}  // namespace timelapse::gui
