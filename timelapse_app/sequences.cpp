// SPDX-License-Identifier: GPL-3.0-or-later
#include "sequences.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

#include "stabilize.h"

namespace timelapse {
namespace {

using Times = std::vector<std::optional<double>>;

// The known-time photo after `from`, or absent.
std::optional<std::size_t> next_known(const Times& times, std::size_t from) {
    for (std::size_t i = from + 1; i < times.size(); ++i)
        if (times[i]) return i;
    return std::nullopt;
}

// Median of the forward intervals of up to INTERVAL_HISTORY photos after `from`; 0 when there are none.
double median_interval_after(const Times& times, std::size_t from) {
    std::vector<double> intervals;
    for (std::optional<std::size_t> a = from, b = next_known(times, from); b && intervals.size() < INTERVAL_HISTORY;
         a = b, b = next_known(times, *b))
        if (*times[*b] >= *times[*a]) intervals.push_back(*times[*b] - *times[*a]);
    return median(std::move(intervals));
}

double cut_limit_of(double typical_interval) { return std::max(MIN_CUT_SECONDS, GAP_FACTOR * typical_interval); }

// The run being grown: its first photo, last photo with a time, camera, and recent intervals.
struct Run {
    std::size_t first = 0;
    std::optional<std::size_t> previous_known, last_known;
    std::size_t camera = 0;
    std::deque<double> recent;
    std::vector<double> intervals;
    std::vector<Pause> pauses;

    void add(std::size_t photo, std::optional<double> interval) {
        previous_known = last_known;
        last_known = photo;
        if (!interval) return;
        intervals.push_back(*interval);
        recent.push_back(*interval);
        if (recent.size() > INTERVAL_HISTORY) recent.pop_front();
    }
};

class Splitter {
public:
    Splitter(const Times& times, const FrameMatch& match, const std::vector<std::size_t>& cameras)
        : _times(times), _match(match), _cameras(cameras) {}

    SequenceSplit split() {
        if (_times.empty()) return {};
        _result.run_starts.push_back(0);
        for (std::size_t i = 0; i < _times.size(); ++i) take(i);
        finish();
        return std::move(_result);
    }

private:
    std::size_t camera(std::size_t photo) const { return _cameras.empty() ? 0 : _cameras[photo]; }

    void take(std::size_t photo) {
        if (!_times[photo]) return;
        if (!_run.last_known) return begin(photo);
        if (other_camera(photo)) return cut(photo);
        const std::size_t before = *_run.last_known;
        const double gap = *_times[photo] - *_times[before];
        if (gap >= 0 && gap <= cut_limit(photo)) return _run.add(photo, gap);
        if (gap >= 0 && same_view(before, photo)) {
            // As long as the intervals that follow: the camera went on at a slower pace, not after a pause.
            if (gap <= cut_limit_of(median_interval_after(_times, photo))) {
                _run.recent.clear();
                return _run.add(photo, gap);
            }
            _run.pauses.push_back({before, photo, gap});
            return _run.add(photo, std::nullopt);
        }
        cut(photo);
    }

    // The run's first photo with a time; photos without one before it stand alone.
    void begin(std::size_t photo) {
        loose(_run.first, photo);
        if (photo != _run.first) _result.run_starts.push_back(photo);
        _run.first = photo;
        _run.camera = camera(photo);
        _run.add(photo, std::nullopt);
    }

    void cut(std::size_t photo) {
        close(*_run.last_known);
        loose(*_run.last_known + 1, photo);
        _result.run_starts.push_back(photo);
        _run = Run{.first = photo};
        begin(photo);
    }

    void finish() {
        if (!_run.last_known) return close(_times.size() - 1);  // no photo has a time: nothing cut them
        close(*_run.last_known);
        loose(*_run.last_known + 1, _times.size());
    }

    // Photos [from, to) without a time outside any run: single shots, each a run of its own.
    void loose(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            _result.single_shots.push_back(i);
            if (i != _result.run_starts.back()) _result.run_starts.push_back(i);
        }
    }

    bool other_camera(std::size_t photo) {
        const std::size_t own = camera(photo);
        if (own != 0 && _run.camera == 0) _run.camera = own;
        return own != 0 && own != _run.camera;
    }

    // The longest gap before `photo` that is still an interval of the run: by the run's own recent intervals, or
    // for a run of one photo by those after the gap.
    double cut_limit(std::size_t photo) const {
        return cut_limit_of(_run.recent.empty() ? median_interval_after(_times, photo)
                                                : median({_run.recent.begin(), _run.recent.end()}));
    }

    // The frames across the gap match as well (within PAUSE_MATCH_SHARE) as the frames of the run on either side:
    // against the better side, since a stray on one side matches nothing well and would lower the bar.
    bool same_view(std::size_t before, std::size_t after) const {
        if (!_match) return false;
        const std::optional<double> across = _match(before, after);
        if (!across) return false;
        std::vector<double> sides;
        if (_run.previous_known)
            if (const auto m = _match(*_run.previous_known, before)) sides.push_back(*m);
        if (const auto next = next_known(_times, after))
            if (const auto m = _match(after, *next)) sides.push_back(*m);
        return !sides.empty() && *across >= PAUSE_MATCH_SHARE * *std::max_element(sides.begin(), sides.end());
    }

    bool is_burst() const {
        if (_run.intervals.empty()) return false;
        const double span = *_times[*_run.last_known] - *_times[*next_known_from(_run.first)];
        return median(_run.intervals) < BURST_INTERVAL || span < BURST_SECONDS;
    }

    std::optional<std::size_t> next_known_from(std::size_t from) const {
        return _times[from] ? std::optional(from) : next_known(_times, from);
    }

    void close(std::size_t last) {
        if (last + 1 - _run.first < MIN_SEQUENCE_PHOTOS) {
            for (std::size_t i = _run.first; i <= last; ++i) _result.single_shots.push_back(i);
            return;
        }
        Sequence sequence{.first = _run.first,
                          .last = last,
                          .median_interval = median(_run.intervals),
                          .pauses = std::move(_run.pauses)};
        for (std::size_t i = _run.first; i <= last; ++i) sequence.untimed += _times[i] ? 0 : 1;
        (is_burst() ? _result.bursts : _result.sequences).push_back(std::move(sequence));
    }

    const Times& _times;
    const FrameMatch& _match;
    const std::vector<std::size_t>& _cameras;
    Run _run;
    SequenceSplit _result;
};

// How many whole hours a step back of `gap` seconds (negative) makes up, when less them it is `typical`, the
// camera's interval: a clock set back. 0 otherwise.
int hours_set_back(double gap, double typical) {
    const double hours = std::round(-gap / 3600.0);
    if (gap >= 0 || hours < 1 || hours > 24) return 0;
    const double interval = gap + 3600.0 * hours;
    return interval >= 0 && std::abs(interval - typical) <= 0.5 * typical + 1.0 ? static_cast<int>(hours) : 0;
}

// One camera's clock as the photos go by: its last photos, its recent intervals, the hours it was set back.
struct CameraClock {
    std::optional<std::size_t> previous, last;
    std::deque<double> recent;
    double set_back = 0;  // seconds
};

// The view goes on across the step from `clock.last` to `photo`: it matches as well as the step before it does.
bool view_goes_on(const FrameMatch& match, const CameraClock& clock, std::size_t photo) {
    if (!match || !clock.previous) return false;
    const std::optional<double> across = match(*clock.last, photo);
    const std::optional<double> before = match(*clock.previous, *clock.last);
    return across && before && *across >= PAUSE_MATCH_SHARE * *before;
}

}  // namespace

SequenceTimes sequence_times(const std::vector<PhotoInfo>& infos, const FrameMatch& match) {
    SequenceTimes out;
    out.times.resize(infos.size());
    std::map<std::string, std::size_t> numbers;
    for (const PhotoInfo& info : infos)
        out.cameras.push_back(info.camera.empty() ? 0 : numbers.emplace(info.camera, numbers.size() + 1).first->second);
    std::map<std::size_t, CameraClock> clocks;
    for (std::size_t i = 0; i < infos.size(); ++i) {
        const std::optional<CaptureTime>& time = infos[i].time;
        if (!time || time->source != TimeSource::exif) continue;
        CameraClock& clock = clocks[out.cameras[i]];
        double t = std::chrono::duration<double>(time->instant.time_since_epoch()).count() + clock.set_back;
        if (clock.last) {
            const double gap = t - *out.times[*clock.last];
            const double typical = median({clock.recent.begin(), clock.recent.end()});
            const int hours = clock.recent.empty() ? 0 : hours_set_back(gap, typical);
            if (hours > 0 && view_goes_on(match, clock, i)) {
                clock.set_back += 3600.0 * hours;
                t += 3600.0 * hours;
                out.clock_changes.push_back({*clock.last, i, hours});
            }
            const double interval = t - *out.times[*clock.last];
            if (interval >= 0 && (clock.recent.empty() || interval <= cut_limit_of(typical))) {
                clock.recent.push_back(interval);
                if (clock.recent.size() > INTERVAL_HISTORY) clock.recent.pop_front();
            }
        }
        out.times[i] = t;
        clock.previous = clock.last;
        clock.last = i;
    }
    return out;
}

SequenceSplit split_sequences(const Times& times, const FrameMatch& match, const std::vector<std::size_t>& cameras) {
    return Splitter(times, match, cameras).split();
}

SequenceSplit split_infos(const std::vector<PhotoInfo>& infos, const FrameMatch& match) {
    const SequenceTimes times = sequence_times(infos, match);
    SequenceSplit split = split_sequences(times.times, match, times.cameras);
    for (const ClockChange& change : times.clock_changes)
        for (std::vector<Sequence>* runs : {&split.sequences, &split.bursts})
            for (Sequence& s : *runs)
                if (change.before >= s.first && change.after <= s.last) s.clock_changes.push_back(change);
    return split;
}

std::vector<std::size_t> time_order(const SequenceTimes& times) {
    // A photo without a time (an editor's export) sorts as the photo before it: it keeps its place beside it.
    std::vector<std::pair<std::size_t, double>> keys(times.times.size(), {0, -std::numeric_limits<double>::infinity()});
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (times.times[i]) keys[i] = {times.cameras[i], *times.times[i]};
        else if (i > 0) keys[i] = keys[i - 1];
    }
    std::vector<std::size_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

std::vector<std::size_t> backward_steps(const SequenceTimes& times) {
    std::vector<std::size_t> steps;
    std::map<std::size_t, double> previous;  // by camera
    for (std::size_t i = 0; i < times.times.size(); ++i) {
        if (!times.times[i]) continue;
        const auto [at, first] = previous.try_emplace(times.cameras[i], *times.times[i]);
        if (!first && *times.times[i] < at->second) steps.push_back(i);
        at->second = *times.times[i];
    }
    return steps;
}

std::vector<int> sequence_orientations(const std::vector<int>& tags, const SequenceSplit& split) {
    std::vector<int> chosen = tags;
    for (const Sequence& sequence : split.sequences) {
        std::map<int, std::size_t> counts;
        for (std::size_t i = sequence.first; i <= sequence.last; ++i) ++counts[tags[i]];
        const int most = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                             return a.second < b.second;
                         })->first;
        std::fill(chosen.begin() + static_cast<std::ptrdiff_t>(sequence.first),
                  chosen.begin() + static_cast<std::ptrdiff_t>(sequence.last + 1), most);
    }
    return chosen;
}

std::vector<std::size_t> sequence_ends(const std::vector<std::size_t>& starts, std::size_t count) {
    std::vector<std::size_t> ends;
    for (const std::size_t start : starts)
        if (start > 0 && start < count && (ends.empty() || start > ends.back())) ends.push_back(start);
    ends.push_back(count);
    return ends;
}

std::size_t run_of(const std::vector<std::size_t>& starts, std::size_t position) {
    const auto after = std::upper_bound(starts.begin(), starts.end(), position);
    return after == starts.begin() ? 0 : static_cast<std::size_t>(after - starts.begin()) - 1;
}

SequenceSplit split_photos(const std::vector<std::filesystem::path>& photos, const std::vector<PhotoInfo>& infos) {
    return split_infos(infos, photo_match(photos));
}

FrameMatch photo_match(std::vector<std::filesystem::path> photos) {
    using Loaded = std::shared_ptr<const ViewSample>;
    // The split asks about neighbouring photos, gap after gap: the last few loaded are all it comes back to.
    constexpr std::size_t KEPT = 4;
    auto kept = std::make_shared<std::deque<std::pair<std::size_t, Loaded>>>();
    auto paths = std::make_shared<const std::vector<std::filesystem::path>>(std::move(photos));
    const auto image = [kept, paths](std::size_t i) {
        const auto found = std::find_if(kept->begin(), kept->end(), [i](const auto& k) { return k.first == i; });
        if (found != kept->end()) return found->second;
        if (kept->size() == KEPT) kept->pop_front();
        kept->emplace_back(i, sample_view((*paths)[i]));
        return kept->back().second;
    };
    return [image](std::size_t earlier, std::size_t later) -> std::optional<double> {
        return view_match(*image(earlier), *image(later));
    };
}

}  // namespace timelapse
