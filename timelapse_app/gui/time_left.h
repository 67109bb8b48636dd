// SPDX-License-Identifier: GPL-3.0-or-later
// The time left of a job whose stages differ much in cost per step: a photo reduced from 24 MP costs many times a
// frame analysed for motion, and a photo found in the cache costs almost nothing.
#pragma once

#include <QString>
#include <QVariantMap>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "timelapse_app/builder.h"

namespace timelapse::gui {

// The stage a progress message belongs to: its verb ("encoding IMG_1.JPG" is "encoding"; "cached …" and
// "reduced …" are both "reducing").
QString stage_of(const QString& message);

// What one step of a job handles: the frame it makes in megapixels and the photo file it reads in megabytes (0 when
// unknown), the frames it encodes (crossfades add in-between frames), whether every stage reads the photo itself
// (no cache), and whether the encoder takes each frame as it is reduced (its steps then come together at the end).
struct JobSize {
    double frame_megapixels = 0.0;
    int frames_per_step = 1;
    bool reads_photos = false;
    double photo_megabytes = 0.0;
    bool streams = false;
};

// A build's size from its first photo's: photos are reduced to the set width when wider, frames keep their shape.
JobSize build_job_size(int photo_width, int photo_height, double photo_megabytes, const BuildOptions& options);
// A draft makes preview thumbnails of the photos (unless the preview has) and encodes them.
JobSize draft_job_size(int photo_width, int photo_height, double photo_megabytes, const EffectSettings& effects);

// Each stage's steps are timed as they come. A stage not reached yet is weighed by what its steps handle (a stage
// reading photos by their size, the others by the frames'), at its own speed measured in an earlier job, else at
// the speed of the stage under way. The earlier speeds are absolute: a first stage slowed by a cold disk or sped up
// by the cache says nothing of how fast the encoder runs.
class TimeLeft {
public:
    // The stages of the job in order, each of the same number of steps, at the monotonic time `now` (seconds).
    void start(std::vector<QString> stages, double now, JobSize size = {});
    // The job's size when it becomes known after the start (the photos' size is read off the first photo).
    void set_size(JobSize size) { _size = size; }
    // Seconds left after step `cur` of `total` reported with `message` at `now`; absent before a step's cost is
    // known and at the end.
    std::optional<double> update(long long cur, long long total, const QString& message, double now);
    // The job ended at `now`: the time since the last step (the encoder finishing its last frames) goes to its
    // last stage, so that the speeds kept for the next job include it.
    void finish(double now);

    // Seconds per unit of work of every stage measured so far (this job's over the earlier ones').
    QVariantMap speeds() const;
    void set_speeds(const QVariantMap& speeds);

private:
    struct Measured {
        double seconds = 0.0;
        long long steps = 0;
        double cost() const { return seconds / static_cast<double>(steps); }
    };
    double _units(const QString& stage) const;
    std::optional<double> _speed_now(const QString& stage) const;
    double _later_cost(const QString& stage, std::optional<double> speed_now, double fallback) const;
    double _current_cost(const QString& stage, const Measured& so_far, double now);
    std::optional<double> _reference_speed(const QString& stage, double cost) const;
    double _frames_held_steps() const;
    double _streamed_tail() const;

    std::vector<QString> _stages;
    JobSize _size;
    std::map<QString, Measured> _measured;  // by stage, photos found in the cache apart as "cached"
    std::map<QString, double> _earlier;
    std::map<QString, double> _expected;  // the cost per step foreseen for each stage before it began
    std::optional<std::pair<double, long long>> _lookahead_full;  // when the encoder's look-ahead filled, at which step
    QString _measure_of(const QString& message, const QString& stage) const;

    QString _last_measure;
    long long _last_cur = 0;
    long long _last_total = 0;
    double _last_time = 0.0;
};

}  // namespace timelapse::gui
