// The time left of a job whose stages differ much in cost per step: a photo reduced from 24 MP costs many times a
// frame encoded from the cache, and a photo found in the cache costs almost nothing.
#pragma once

#include <QString>
#include <QVariantMap>

#include <map>
#include <optional>
#include <vector>

namespace timelapse::gui {

// The stage a progress message belongs to: its verb ("encoding IMG_1.JPG" is "encoding"; "cached …" and
// "reduced …" are both "reducing").
QString stage_of(const QString& message);

// Each stage's steps are timed as they come; the steps still to come are weighed by their own stage's cost per
// step: measured in this job, else in an earlier job (`costs`, scaled by how this job's current stage compares
// with the earlier one), else taken as the current stage's.
class TimeLeft {
public:
    // The stages of the job in order, each of the same number of steps, at the monotonic time `now` (seconds).
    void start(std::vector<QString> stages, double now);
    // Seconds left after step `cur` of `total` reported with `message` at `now`; absent before a step's cost is
    // known and at the end.
    std::optional<double> update(long long cur, long long total, const QString& message, double now);

    // Seconds per step of every stage measured so far (this job's over the earlier ones').
    QVariantMap costs() const;
    void set_costs(const QVariantMap& costs);

private:
    struct Measured {
        double seconds = 0.0;
        long long steps = 0;
    };
    double _cost_per_step(const QString& stage, double fallback, double pace) const;

    std::vector<QString> _stages;
    std::map<QString, Measured> _measured;
    std::map<QString, double> _earlier;
    long long _last_cur = 0;
    long long _last_total = 0;
    double _last_time = 0.0;
};

}  // namespace timelapse::gui
