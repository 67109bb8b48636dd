// SPDX-License-Identifier: GPL-3.0-or-later
// Stabilisation store: the motion of the previewed frames measured once in the background, corrections derived
// on demand on the GUI thread.
#pragma once

#include <QObject>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "timelapse_app/stabilize.h"
#include "timelapse_app/types.h"

namespace timelapse::gui {

using Anchors = std::vector<AnchorRegion>;
using Analysis = std::variant<MotionAnalysis, AnchorAnalysis>;
// A finished measurement handed from its thread; null when it gave nothing.
using AnalysisResult = std::shared_ptr<const Analysis>;

struct StoreLink;
class FrameTexts;

// Measured motion kept between runs in motion.json of the per-user cache folder: the shift of every measured photo
// pair and every anchor analysis, keyed by the photos' identities (path, modification time, size) and, for anchors,
// the regions. Shared by the measuring threads; loaded at the first use.
class MotionMemory {
public:
    explicit MotionMemory(std::filesystem::path file) : _file(std::move(file)) {}

    // The analysis of these frames, measuring only the pairs (or the anchor set) not remembered yet.
    std::optional<Analysis> measure(const std::vector<std::filesystem::path>& frames, const std::optional<Anchors>& anchors,
                                    int workers, const ProgressCallback& progress, const CancelCheck& cancelled);

private:
    std::optional<MotionAnalysis> _pairwise(const std::vector<std::filesystem::path>& frames,
                                            const std::vector<std::string>& ids, int workers,
                                            const ProgressCallback& progress, const CancelCheck& cancelled);
    std::optional<AnchorAnalysis> _anchored(const std::vector<std::filesystem::path>& frames,
                                            const std::vector<std::string>& ids, const Anchors& anchors, int workers,
                                            const ProgressCallback& progress, const CancelCheck& cancelled);
    // The JSON text remembered under the key, when there is one.
    std::optional<std::string> _recall(const std::string& key);
    // Adds the entries and writes the file (in one atomic rename).
    void _remember(const std::vector<std::pair<std::string, std::string>>& entries);

    std::filesystem::path _file;
    std::mutex _mutex;
    bool _loaded = false;
    std::unordered_map<std::string, std::string> _entries;
};

// cache_dir()/motion.json
std::filesystem::path motion_file();

class StabilizationStore : public QObject {
    Q_OBJECT
public:
    // How long the store waits, when it goes, for a measurement to notice that it was cancelled.
    static constexpr int SHUTDOWN_WAIT_MS = 2000;

    explicit StabilizationStore(QObject* parent = nullptr);
    ~StabilizationStore() override;

    // Starts a measurement unless one for exactly these frames and anchors runs or has ended. Empty anchors mean
    // the pairwise analysis.
    void ensure(const std::vector<std::filesystem::path>& frames, std::span<const AnchorRegion> anchors = {});
    void cancel();

    bool pending() const { return _pending; }
    bool ready() const { return _analysis != nullptr; }
    std::pair<int, int> progress() const { return {_done, _total}; }
    std::vector<std::filesystem::path> frames() const;
    unsigned long long generation() const;

    // Corrections for these settings, indexed like frames(); absent without a result.
    std::optional<Stabilization> stabilization(const std::string& mode, int window, double max_shift) const;

signals:
    void finished();
    void progressed(int done, int total);

    // From the measuring thread to the store's own thread.
    void measured(unsigned long long generation, timelapse::gui::AnalysisResult analysis);
    void progressing(unsigned long long generation, int done, int total);

private:
    void _on_measured(unsigned long long generation, const AnalysisResult& analysis);
    void _on_progressing(unsigned long long generation, int done, int total);

    std::shared_ptr<StoreLink> _link;
    std::shared_ptr<MotionMemory> _memory;
    // Shared, never changed, with the request's task: one compact copy of a long sequence, not two.
    std::shared_ptr<const FrameTexts> _frames;
    std::optional<Anchors> _anchors;
    AnalysisResult _analysis;
    bool _pending = false;
    bool _run_ended = false;
    int _done = 0;
    int _total = 0;
};

}  // namespace timelapse::gui
