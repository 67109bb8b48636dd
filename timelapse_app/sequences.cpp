// SPDX-License-Identifier: GPL-3.0-or-later
#include "sequences.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <numeric>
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

// The run being grown: its first photo, last photo with a time, and recent intervals.
struct Run {
    std::size_t first = 0;
    std::optional<std::size_t> previous_known, last_known;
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
    Splitter(const Times& times, const FrameMatch& match) : _times(times), _match(match) {}

    SequenceSplit split() {
        if (!_times.empty()) _result.run_starts.push_back(0);
        for (std::size_t i = 0; i < _times.size(); ++i) take(i);
        if (!_times.empty()) close(_times.size() - 1);
        return std::move(_result);
    }

private:
    void take(std::size_t photo) {
        if (!_times[photo]) return;
        if (!_run.last_known) return _run.add(photo, std::nullopt);
        const std::size_t before = *_run.last_known;
        const double gap = *_times[photo] - *_times[before];
        if (gap >= 0 && gap <= cut_limit(photo)) return _run.add(photo, gap);
        if (gap >= 0 && same_view(before, photo)) {
            // As long as the intervals that follow: the camera went on at a slower pace, not after a pause.
            if (gap <= limit(median_interval_after(_times, photo))) {
                _run.recent.clear();
                return _run.add(photo, gap);
            }
            _run.pauses.push_back({before, photo, gap});
            return _run.add(photo, std::nullopt);
        }
        close(photo - 1);
        _result.run_starts.push_back(photo);
        _run = Run{.first = photo};
        _run.add(photo, std::nullopt);
    }

    static double limit(double typical_interval) { return std::max(MIN_CUT_SECONDS, GAP_FACTOR * typical_interval); }

    // The longest gap before `photo` that is still an interval of the run: by the run's own recent intervals, or
    // for a run of one photo by those after the gap.
    double cut_limit(std::size_t photo) const {
        return limit(_run.recent.empty() ? median_interval_after(_times, photo)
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

    void close(std::size_t last) {
        if (last + 1 - _run.first < MIN_SEQUENCE_PHOTOS) {
            for (std::size_t i = _run.first; i <= last; ++i) _result.single_shots.push_back(i);
            return;
        }
        _result.sequences.push_back({.first = _run.first,
                                     .last = last,
                                     .median_interval = median(_run.intervals),
                                     .pauses = std::move(_run.pauses)});
    }

    const Times& _times;
    const FrameMatch& _match;
    Run _run;
    SequenceSplit _result;
};

}  // namespace

SequenceSplit split_sequences(const Times& times, const FrameMatch& match) { return Splitter(times, match).split(); }

std::vector<std::size_t> time_order(const Times& times) {
    std::vector<std::size_t> order(times.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (!times[a] || !times[b]) return times[a].has_value() && !times[b];
        return *times[a] < *times[b];
    });
    return order;
}

std::vector<std::size_t> backward_steps(const Times& times) {
    std::vector<std::size_t> steps;
    std::optional<double> previous;
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (!times[i]) continue;
        if (previous && *times[i] < *previous) steps.push_back(i);
        previous = times[i];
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

std::vector<std::optional<double>> camera_times(const std::vector<PhotoInfo>& infos) {
    std::vector<std::optional<double>> times = capture_seconds(infos);
    for (std::size_t i = 0; i < infos.size(); ++i)
        if (infos[i].time && infos[i].time->source != TimeSource::exif) times[i].reset();
    return times;
}

SequenceSplit split_photos(const std::vector<std::filesystem::path>& photos, const std::vector<PhotoInfo>& infos) {
    return split_sequences(camera_times(infos), photo_match(photos));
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
