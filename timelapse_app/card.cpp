// SPDX-License-Identifier: GPL-3.0-or-later
#include "card.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "cache.h"
#include "framing.h"

namespace fs = std::filesystem;

namespace timelapse {
namespace {

using namespace std::chrono;

// The clock reading a photo's time shows, to the second.
sys_seconds shown_reading(const CaptureTime& time) {
    // Goes through shown_time, as format_clock does, so a time range typed by the user is compared
    // with the same clock the listing prints. Fractions of a second are dropped.
    const std::tm tm = shown_time(time);
    // std::tm counts years from 1900 and months from 0.
    const year_month_day date{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                              day{static_cast<unsigned>(tm.tm_mday)}};
    return sys_days(date) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

std::string relative_name(const fs::path& photo, const fs::path& dcim_dir) {
    return relative_to_folder(photo, dcim_dir).generic_string();
}

// The position of the photo named `name` (a file name or a DCIM-relative path): an exact match first, then one
// that differs only in case, then one without its suffix ("IMG_0235" for IMG_0235.JPG). Throws when none or
// several match.
std::size_t position_of(const Card& card, const std::string& name, const std::string& role) {
    if (name.empty()) throw Error("The " + role + " photo has no name.");
    // Normalising first lets "100ABC//IMG_1.JPG" find 100ABC/IMG_1.JPG.
    const std::string wanted = lower_ascii(fs::path(name).lexically_normal().generic_string());
    // A name with a slash is compared with the whole path below DCIM, a bare one with file names
    // alone. A bare name can therefore match in several folders.
    const bool with_folder = wanted.find('/') != std::string::npos;
    enum class Match { exact, case_blind, stem };
    // A looser pass runs only when the stricter ones found nothing. With a.JPG and A.JPG both in
    // the list, "a.JPG" is settled by the exact pass and is not ambiguous.
    for (const Match match : {Match::exact, Match::case_blind, Match::stem}) {
        // Takes the path by value because the stem pass changes it.
        const auto same = [&](fs::path shown) {
            // The stem pass ignores case as well. If IMG_0235 stands for both a JPG and a RAW
            // file, two are found and the name is refused as ambiguous.
            if (match == Match::stem) shown.replace_extension();
            const std::string text = shown.generic_string();
            return match == Match::exact ? text == fs::path(name).lexically_normal().generic_string()
                                         : lower_ascii(text) == wanted;
        };
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < card.photos.size(); ++i)
            if (same(with_folder ? relative_to_folder(card.photos[i], card.dcim_dir) : card.photos[i].filename()))
                found.push_back(i);
        if (found.size() == 1) return found.front();
        // Several matches end the search at once, since a looser pass could not tell them apart.
        // The message names the first two with their folders, so the user sees what to add.
        if (found.size() > 1)
            throw Error("The " + role + " photo " + name + " is on the card " + std::to_string(found.size()) +
                        " times (" + relative_name(card.photos[found[0]], card.dcim_dir) + ", " +
                        relative_name(card.photos[found[1]], card.dcim_dir) + "): give its folder too.");
    }
    throw Error("The " + role + " photo " + name + " is not on the card.");
}

// A match supplied with the reading goes before the default one. It is made for the list it is
// given, so a reordered list needs a new one.
FrameMatch match_for(const CardReading& reading, const std::vector<fs::path>& photos) {
    return reading.match_of ? reading.match_of(photos) : photo_match(photos);
}

// The card's cut, made here for a card read without it.
SequenceSplit split_of(const Card& card) {
    // Returns a copy. References that sequence_named gives out point into the caller's copy, which
    // has to stay alive as long as they are used.
    return card.split ? *card.split : split_infos(card.infos, photo_match(card.photos));
}

std::string sequences_held(std::size_t count) {
    return count == 0 ? "holds no sequence" : count == 1 ? "holds 1 sequence" : "holds " + std::to_string(count) + " sequences";
}

// The sequence or burst that the photo named `name` begins.
const Sequence& sequence_named(const Card& card, const SequenceSplit& split, const std::string& name) {
    // The name has to be that of a run's first photo; one from the middle of a sequence is found
    // on the card but still refused below. Sequences are searched before bursts.
    const std::size_t first = position_of(card, name, "first");
    for (const std::vector<Sequence>* runs : {&split.sequences, &split.bursts})
        for (const Sequence& s : *runs)
            if (s.first == first) return s;
    throw Error("The photo " + name + " begins no sequence: --list-sequences names each by its first photo.");
}

// Which positions the choice's sequences cover; throws for a number or name the card does not hold.
std::vector<bool> in_sequences(const Card& card, const PhotoChoice& choice) {
    // With no sequence chosen every position is allowed, and the return below comes before
    // split_of, so no cut is made for nothing.
    const bool all = choice.sequences.empty() && choice.sequence_names.empty();
    std::vector<bool> chosen(card.photos.size(), all);
    if (all) return chosen;
    const SequenceSplit split = split_of(card);
    const auto take = [&](const Sequence& s) {
        // `last` is inclusive, hence the + 1: a sequence from 3 to 5 sets positions 3, 4 and 5.
        // Choosing a sequence twice, or two of them, simply adds up.
        std::fill(chosen.begin() + static_cast<std::ptrdiff_t>(s.first),
                  chosen.begin() + static_cast<std::ptrdiff_t>(s.last + 1), true);
    };
    // Numbers reach sequences only; a burst can be chosen by the name of its first photo alone.
    // The upper bound is checked here because it depends on the card.
    for (const int number : choice.sequences) {
        if (number < 1 || static_cast<std::size_t>(number) > split.sequences.size())
            throw Error("There is no sequence " + std::to_string(number) + ": the card " +
                        sequences_held(split.sequences.size()) + ".");
        take(split.sequences[static_cast<std::size_t>(number - 1)]);
    }
    for (const std::string& name : choice.sequence_names) take(sequence_named(card, split, name));
    return chosen;
}

// Tells whether a card already read can answer the choice, which saves reading the photos' heads
// again. It must be in the chosen order and, when sequences are chosen, already carry its cut.
bool fits(const Card& card, const std::vector<fs::path>& photos, const PhotoChoice& choice) {
    if (card.order != choice.order || (needs_sequences(choice) && !card.split)) return false;
    if (card.photos.size() != photos.size()) return false;
    // The photos are compared as a set because the card may hold them in time order while `photos`
    // is in another.
    const std::set<fs::path> held(card.photos.begin(), card.photos.end());
    return std::ranges::all_of(photos, [&](const fs::path& p) { return held.contains(p); });
}

std::string two_digits(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

}  // namespace

// `photos` and `infos` are index-aligned and have to arrive in name order, since the backward
// steps are reported as such. Both lists are moved in step, so the card's stay aligned too.
Card card_of(std::vector<fs::path> photos, std::vector<PhotoInfo> infos, const CardReading& reading) {
    Card card{.dcim_dir = reading.dcim_dir, .order = reading.order};
    // Made before anything is moved, because the moves below leave `photos` and `infos` without
    // their contents.
    const FrameMatch in_name_order = match_for(reading, photos);
    const SequenceTimes times = sequence_times(infos, in_name_order);
    // Copies the paths, which are still needed for the card itself.
    for (const std::size_t i : backward_steps(times)) card.backwards_in_name_order.push_back(photos[i]);
    if (reading.order == "time") {
        // time_order gives positions in the input lists, so path and info are picked by the same
        // index.
        for (const std::size_t i : time_order(times)) {
            card.photos.push_back(std::move(photos[i]));
            card.infos.push_back(std::move(infos[i]));
        }
    } else {
        card.photos = std::move(photos);
        card.infos = std::move(infos);
    }
    // The cut needs a match for the card's final order. Name order can reuse the first one; time
    // order builds another from the sorted photos, so this step has to follow the sorting.
    if (reading.sequences)
        card.split = split_infos(card.infos, reading.order == "time" ? match_for(reading, card.photos) : in_name_order);
    return card;
}

std::optional<Card> read_card(const std::vector<fs::path>& photos, const CardReading& reading) {
    std::optional<std::vector<PhotoInfo>> infos =
        read_photo_infos(photos, reading.workers, reading.progress, reading.cancel_check);
    // Absent means the read was cancelled, and that is passed on as it is. Photos that could not
    // be read are still on the card, with their error in their info.
    if (!infos) return std::nullopt;
    return card_of(photos, std::move(*infos), reading);
}

// An untouched choice takes the photos as they are, so choose_photos can return without opening a
// single file.
bool reads_heads(const PhotoChoice& choice) { return choice != PhotoChoice(); }

bool needs_sequences(const PhotoChoice& choice) { return !choice.sequences.empty() || !choice.sequence_names.empty(); }

sys_seconds parse_clock_reading(const std::string& text) {
    // Shaped as typed, then read as the camera writes it.
    const bool shaped = (text.size() == 16 || (text.size() == 19 && text[16] == ':')) && text[4] == '-' &&
                        text[7] == '-' && (text[10] == ' ' || text[10] == 'T') && text[13] == ':';
    std::string written = text;
    // The size is tested before any character is looked at, so the fixed positions are inside the
    // text. "2026-05-02T14:30" is rewritten as "2026:05:02 14:30:00", the form clock_reading
    // takes.
    if (shaped) {
        written[4] = written[7] = ':';
        written[10] = ' ';
        if (written.size() == 16) written += ":00";
    }
    const std::optional<sys_seconds> reading = shaped ? clock_reading(written) : std::nullopt;
    // A second of 60 is refused here, although clock_reading accepts it, because a typed bound
    // would slip into the next minute. The substr is reached only with a reading, when `written`
    // has 19 characters; on a shorter text it could throw its own exception.
    if (!reading || written.substr(17) == "60")
        throw Error("The time '" + text + "' is not a date and time like 2026-05-02 14:30 or 2026-05-02T14:30:15.");
    return *reading;
}

// Checks what can be judged without a card, so that a mistyped choice fails before any photo is
// read. Whether a sequence number or a photo name exists is left to in_sequences and position_of.
void check_photo_choice(const PhotoChoice& choice) {
    if (!is_choice(option::PHOTO_ORDERS, choice.order))
        throw Error("The order '" + choice.order + "' is neither 'name' nor 'time'.");
    for (const int number : choice.sequences)
        if (number < 1) throw Error("There is no sequence " + std::to_string(number) + ": sequences count from 1.");
    // Called for its exception alone; the reading is thrown away and parsed again where it is
    // used.
    for (const std::string* time : {&choice.after, &choice.before})
        if (!time->empty()) parse_clock_reading(*time);
    // The end of the range is exclusive, so equal bounds hold no moment and are refused like
    // reversed ones.
    if (!choice.after.empty() && !choice.before.empty() &&
        parse_clock_reading(choice.before) <= parse_clock_reading(choice.after))
        throw Error("The time range " + choice.after + " to " + choice.before + " is empty.");
}

int sequence_number(const Card& card, const std::string& name) {
    // Kept in a local because `named` below refers into it.
    const SequenceSplit split = split_of(card);
    const Sequence& named = sequence_named(card, split, name);
    // Compares addresses, not contents: sequence_named returned a reference into this same
    // `split`. A burst lies in the other list, so the loop passes it by and the error below says
    // so.
    for (std::size_t k = 0; k < split.sequences.size(); ++k)
        if (&split.sequences[k] == &named) return static_cast<int>(k + 1);
    throw Error("The photo " + name + " begins a burst, not a sequence: build it without --each-sequence.");
}

// A photo has to pass all three filters: the chosen sequences, the range of names and the range of
// times. The result keeps the card's order.
std::vector<fs::path> choose_photos(const Card& card, const PhotoChoice& choice) {
    check_photo_choice(choice);
    const std::vector<bool> chosen = in_sequences(card, choice);
    const std::size_t first = choice.from.empty() ? 0 : position_of(card, choice.from, "first");
    // Both named photos belong to the range.
    const std::size_t last = choice.to.empty() ? card.photos.size() - 1 : position_of(card, choice.to, "last");
    // Positions follow the card's order, so a pair that is valid by name can be reversed by time.
    // That is why the message states the order.
    if (first > last)
        throw Error("The first photo " + choice.from + " comes after the last photo " + choice.to + " in " +
                    choice.order + " order.");
    // Unbounded sides stay at the ends of time.
    const sys_seconds after = choice.after.empty() ? sys_seconds::min() : parse_clock_reading(choice.after);
    const sys_seconds before = choice.before.empty() ? sys_seconds::max() : parse_clock_reading(choice.before);
    // Tells a choice with no time range from one with a bound. Without it photos that have no time
    // would be dropped even when nobody asked about times.
    const bool by_time = !choice.after.empty() || !choice.before.empty();
    std::vector<fs::path> out;
    for (std::size_t i = first; i <= last && i < card.photos.size(); ++i) {
        if (!chosen[i]) continue;
        if (by_time) {
            const std::optional<CaptureTime>& time = card.infos[i].time;
            // A photo without any time cannot be placed in a range, so it is left out.
            if (!time) continue;
            const sys_seconds reading = shown_reading(*time);
            // The range includes its start and leaves out its end: 14:00 to 15:00 keeps 14:00:00
            // and 14:59:59 but not 15:00:00. Ranges that share a bound thus do not share a photo.
            if (reading < after || reading >= before) continue;
        }
        out.push_back(card.photos[i]);
    }
    // An empty result is an error, so callers get at least one photo from this function.
    if (out.empty()) throw Error("The choice of sequences, names and times leaves no photo.");
    return out;
}

std::vector<fs::path> choose_photos(const std::vector<fs::path>& photos, const ChoiceContext& context) {
    const PhotoChoice& choice = context.choice;
    if (!reads_heads(choice)) return photos;
    // Runs before read_card so that a bad choice is reported without waiting for the whole card to
    // be read.
    check_photo_choice(choice);
    if (context.card && fits(*context.card, photos, choice)) return choose_photos(*context.card, choice);
    // No cancel check is handed over, so the read is not cancelled and the card can be
    // dereferenced below. The cut is asked for only when the choice names sequences.
    const std::optional<Card> card = read_card(photos, {.dcim_dir = context.dcim_dir,
                                                        .order = choice.order,
                                                        .sequences = needs_sequences(choice),
                                                        .workers = context.workers});
    return choose_photos(*card, choice);
}

// ---- The listing ---------------------------------------------------------------------------------------------------

namespace {

// What a listing says of one sequence or burst; `kept` tells the photos the shape rule keeps.
SequenceEntry entry_of(const Card& card, const Sequence& s, int number, const std::vector<bool>& kept, int fps) {
    const auto relative = [&](std::size_t i) { return relative_to_folder(card.photos[i], card.dcim_dir); };
    SequenceEntry entry{.number = number,
                        .first = relative(s.first),
                        .last = relative(s.last),
                        .camera = card.infos[s.first].camera,
                        .untimed = s.untimed,
                        .median_interval = s.median_interval};
    // The first and last photos with a time (an unreadable photo has none).
    bool started = false;
    for (std::size_t i = s.first; i <= s.last; ++i) {
        // The conditional picks which of the two counters goes up, so together they add up to the
        // run's full length. entry_line relies on that sum.
        ++(kept[i] ? entry.photos : entry.other_shape);
        if (!card.infos[i].time) continue;
        // exchange returns the old value, so `start` is set by the first timed photo alone, while
        // `end` is overwritten by each timed photo and keeps the last.
        if (!std::exchange(started, true)) entry.start = *card.infos[i].time;
        entry.end = *card.infos[i].time;
        // Stays true once one photo in the run has a file time.
        entry.file_times = entry.file_times || card.infos[i].time->source == TimeSource::file;
    }
    // Counts kept photos only: 120 of them at 24 fps make 5.0 s. An fps of 0 is taken as 1 to
    // avoid dividing by zero.
    entry.video_seconds = static_cast<double>(entry.photos) / std::max(1, fps);
    for (const Pause& p : s.pauses) entry.pauses.push_back({relative(p.before), p.seconds});
    for (const ClockChange& c : s.clock_changes) entry.clock_changes.push_back({relative(c.before), c.hours});
    return entry;
}

// Per photo, whether a build of its sequence alone keeps it for its shape.
std::vector<bool> kept_shapes(const Card& card, const SequenceSplit& split) {
    std::vector<int> tags;
    for (const PhotoInfo& info : card.infos) tags.push_back(info.orientation);
    const std::vector<int> orientations = sequence_orientations(tags, split);
    // Single shots belong to no run and so stay true.
    std::vector<bool> kept(card.infos.size(), true);
    for (const std::vector<Sequence>* runs : {&split.sequences, &split.bursts})
        for (const Sequence& s : *runs) {
            const auto from = static_cast<std::ptrdiff_t>(s.first), to = static_cast<std::ptrdiff_t>(s.last + 1);
            // The run is copied out so that its shapes are judged without the rest of the card.
            // refused_shapes then counts from the run's start: position 3 refused in a run that
            // begins at 40 clears kept[43].
            const std::vector<PhotoInfo> infos(card.infos.begin() + from, card.infos.begin() + to);
            const std::vector<int> standing(orientations.begin() + from, orientations.begin() + to);
            for (const auto& [i, reason] : refused_shapes(infos, standing)) kept[s.first + i] = false;
        }
    return kept;
}

}  // namespace

// The cut is made once and shared by everything below, so shapes, sequences, bursts and single
// shots all follow the same one.
CardListing list_card(const Card& card, int fps) {
    const SequenceSplit split = split_of(card);
    const std::vector<bool> kept = kept_shapes(card, split);
    CardListing listing;
    for (std::size_t k = 0; k < split.sequences.size(); ++k)
        listing.sequences.push_back(entry_of(card, split.sequences[k], static_cast<int>(k + 1), kept, fps));
    // Bursts are numbered from 1 on their own. These numbers are for display; --sequence takes a
    // burst by its first photo.
    for (std::size_t k = 0; k < split.bursts.size(); ++k)
        listing.bursts.push_back(entry_of(card, split.bursts[k], static_cast<int>(k + 1), kept, fps));
    std::set<std::string> cameras;
    // A photo with no camera recorded adds the empty name, so a card that mixes named and unnamed
    // photos counts as having several cameras.
    for (const PhotoInfo& info : card.infos) cameras.insert(info.camera);
    listing.several_cameras = cameras.size() > 1;
    for (const std::size_t i : split.single_shots) {
        listing.single_shots.push_back(relative_to_folder(card.photos[i], card.dcim_dir));
        const std::optional<CaptureTime>& time = card.infos[i].time;
        // A photo without any time counts as neither kind and is left out of this number.
        listing.single_shot_file_times += time && time->source == TimeSource::file ? 1 : 0;
    }
    // In time order there is nothing to suggest.
    if (card.order == "name")
        for (const fs::path& p : card.backwards_in_name_order) listing.backwards_in_name_order.push_back(relative_to_folder(p, card.dcim_dir));
    return listing;
}

std::string format_clock(const CaptureTime& time) {
    const std::tm tm = shown_time(time);
    // entry_line cuts this text by position: with a four-digit year the date is the first 10
    // characters and the clock starts at 11. A change of format has to be made there too.
    return std::to_string(tm.tm_year + 1900) + "-" + two_digits(tm.tm_mon + 1) + "-" + two_digits(tm.tm_mday) + " " +
           two_digits(tm.tm_hour) + ":" + two_digits(tm.tm_min) + ":" + two_digits(tm.tm_sec);
}

std::string format_seconds(double seconds) {
    if (seconds < 60) {
        char text[32];
        // One decimal appears only below 10 s and only when there is a fraction: 2.5 gives "2.5
        // s", 5 gives "5 s" and 12.4 gives "12 s".
        std::snprintf(text, sizeof text, seconds < 10 && seconds != std::floor(seconds) ? "%.1f s" : "%.0f s", seconds);
        return text;
    }
    // Rounded before it is split, so that the carry reaches the minutes: 119.6 becomes 120 and
    // shows as "2 min", not "1 min 60 s".
    const long long whole = std::llround(seconds);
    const long long h = whole / 3600, m = whole / 60 % 60, s = whole % 60;
    // From an hour up the seconds are dropped: 3,725 s is 1 h, 2 min and 5 s and shows as "1 h 2
    // min". Parts that are zero are left out.
    if (h > 0) return std::to_string(h) + " h" + (m > 0 ? " " + std::to_string(m) + " min" : "");
    return std::to_string(m) + " min" + (s > 0 ? " " + std::to_string(s) + " s" : "");
}

namespace {

std::string counted(std::size_t count, const std::string& one, const std::string& many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "Sequence 1: 120 photos, A – B, <times>, every 5 s, no pause, 5.0 s of video at 24 fps", with what else there is.
std::string entry_line(const std::string& kind, const SequenceEntry& e, bool with_camera, int fps) {
    std::string end = format_clock(e.end);
    // The end's date only when the sequence ran past midnight.
    if (end.substr(0, 10) == format_clock(e.start).substr(0, 10)) end = end.substr(11);
    std::string line = kind + " " + std::to_string(e.number) + ": " + std::to_string(e.photos) + " photos" +
                       (e.other_shape > 0 ? " (and " + std::to_string(e.other_shape) + " of another shape, left out)" : "") +
                       (with_camera ? ", " + (e.camera.empty() ? std::string("no camera named") : e.camera) : "") + ", " +
                       e.first.generic_string() + " \u2013 " + e.last.generic_string() + ", " + format_clock(e.start) +
                       " \u2013 " + end;
    // The run's full length less its photos without a camera time. The blanket "(file times)" is
    // used when none is left; otherwise the photos without one are counted.
    const std::size_t timed = e.photos + e.other_shape - e.untimed;
    if (e.file_times && timed == 0) line += " (file times)";
    else if (e.untimed > 0) line += " (" + counted(e.untimed, "photo", "photos") + " without a camera time among them)";
    line += ", every " + format_seconds(e.median_interval) + ", ";
    // The loop below writes all pauses into one pair of brackets, opened at the first and closed
    // at the last: "2 pauses (40 s after A; 3 min after B)".
    if (e.pauses.empty()) line += "no pause";
    for (std::size_t k = 0; k < e.pauses.size(); ++k)
        line += (k == 0 ? counted(e.pauses.size(), "pause", "pauses") + " (" : "; ") + format_seconds(e.pauses[k].seconds) +
                " after " + e.pauses[k].before.generic_string() + (k + 1 == e.pauses.size() ? ")" : "");
    for (const SequenceEntry::ClockEntry& c : e.clock_changes)
        line += ", clock set back " + std::to_string(c.hours) + " h after " + c.before.filename().stem().string();
    char length[64];
    std::snprintf(length, sizeof length, ", %.1f s of video at %d fps", e.video_seconds, fps);
    return line + length;
}

// "Single shots: 9 (A, B, …)": a card with hundreds of loose photos names the first few.
std::string named_few(const std::string& head, const std::vector<fs::path>& photos) {
    // The number before the bracket is the full count, even when the names stop here and an
    // ellipsis follows.
    constexpr std::size_t NAMED = 12;
    std::string line = head + std::to_string(photos.size()) + " (";
    for (std::size_t k = 0; k < std::min(NAMED, photos.size()); ++k)
        line += (k == 0 ? "" : ", ") + photos[k].generic_string();
    return line + (photos.size() > NAMED ? ", \u2026)" : ")");
}

}  // namespace

// `fps` has to be the one given to list_card: the seconds of video were worked out there, and here
// the rate is only printed beside them.
std::vector<std::string> listing_lines(const CardListing& listing, int fps) {
    std::vector<std::string> lines;
    for (const SequenceEntry& e : listing.sequences) lines.push_back(entry_line("Sequence", e, listing.several_cameras, fps));
    if (listing.sequences.empty())
        lines.push_back("No sequence: no run of " + std::to_string(MIN_SEQUENCE_PHOTOS) + " photos or more.");
    // The hint gives the first photo's bare file name, which sequence_named looks up. Numbers
    // would not do, because --sequence counts sequences and not bursts.
    for (const SequenceEntry& e : listing.bursts)
        lines.push_back(entry_line("Burst", e, listing.several_cameras, fps) +
                        " (left out of the sequences; --sequence " + e.first.filename().string() + " builds it)");
    if (!listing.single_shots.empty()) {
        // File times are mentioned in one of three ways: not at all when no single shot has one,
        // for the whole list when all do, and with a count in between.
        const std::size_t files = listing.single_shot_file_times, all = listing.single_shots.size();
        lines.push_back(named_few("Single shots: ", listing.single_shots) +
                        (files == 0     ? ""
                         : files == all ? ", file times"
                                        : ", " + std::to_string(files) + " of them with file times"));
    }
    if (!listing.backwards_in_name_order.empty()) {
        // Filled by list_card for a card in name order only, so this hint does not appear once
        // --order time is in use.
        const std::size_t n = listing.backwards_in_name_order.size();
        lines.push_back("Capture times run backwards in name order at " + counted(n, "place", "places") + " (first at " +
                        listing.backwards_in_name_order.front().generic_string() +
                        "): --order time puts the photos in the order they were taken.");
    }
    return lines;
}

}  // namespace timelapse
