// Stabilisation store: the motion of the previewed frames measured once in the background, corrections derived
// on demand on the GUI thread.
#pragma once

#include <QObject>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

struct _StoreLink;
class _FrameTexts;

class StabilizationStore : public QObject {
    Q_OBJECT
public:
    // How long the store waits, when it goes, for a measurement to notice that it was cancelled.
    static constexpr int _SHUTDOWN_WAIT_MS = 2000;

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

    std::shared_ptr<_StoreLink> _link;
    // Shared, never changed, with the request's task: one compact copy of a long sequence, not two.
    std::shared_ptr<const _FrameTexts> _frames;
    std::optional<Anchors> _anchors;
    AnalysisResult _analysis;
    bool _pending = false;
    bool _run_ended = false;
    int _done = 0;
    int _total = 0;
};

}  // namespace timelapse::gui
