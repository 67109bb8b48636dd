// SPDX-License-Identifier: GPL-3.0-or-later
#include "captures.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "timelapse_app/cache.h"
#include "timelapse_app/pool.h"
#include "timelapse_app/sequences.h"

namespace timelapse::gui {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Photos read together: a cancelled reading (another folder, the window closed) keeps the runs it finished.
constexpr std::size_t READ_RUN = 256;

// Writes an absent value as null rather than leaving it out, so the values after it keep their
// places in the array. optional_of is the way back.
template <class T>
json optional_json(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

template <class T>
std::optional<T> optional_of(const json& value) {
    // Null gives an absent value; a value of another type than T makes get() throw. parse_head
    // catches that, and _load tests for a number before it calls this for a match.
    if (value.is_null()) return std::nullopt;
    return value.get<T>();
}

// [mtime_ns, size, instant_us, from_file, utc_offset_min, orientation, width, height, exposure_s, f_number, iso,
// white balance [red, blue], exposure program, exposure mode, camera body]. Heads of earlier forms, without the
// balance, the program and mode or the body, were read before those were: they are read again.
json head_json(const FileStamp& stamp, const PhotoInfo& info) {
    // The time must be present here. That holds because infos() remembers only heads with a time,
    // and parse_head sets one in each head it returns.
    const CaptureTime& time = *info.time;
    const std::optional<WhiteBalance>& balance = info.white_balance;
    // The positions are the format: parse_head reads them back by index and checks the length, so
    // a field added, dropped or moved here must change there too. The instant is written as a
    // count of microseconds and the offset as a count of minutes.
    return json::array({stamp.mtime_ns, stamp.size, time.instant.time_since_epoch().count(),
                        time.source == TimeSource::file,
                        time.utc_offset ? json(time.utc_offset->count()) : json(nullptr), info.orientation,
                        optional_json(info.upright_width), optional_json(info.upright_height),
                        optional_json(info.exposure.seconds), optional_json(info.exposure.f_number),
                        optional_json(info.exposure.iso),
                        balance ? json::array({balance->red, balance->blue}) : json(nullptr),
                        optional_json(info.exposure.program), optional_json(info.exposure.mode), info.camera});
}

std::optional<std::pair<FileStamp, PhotoInfo>> parse_head(const json& value) {
    // Only arrays of exactly 15 values pass, which also makes the indexes 0 to 14 below valid. A
    // head written in a shorter form is refused, so its photo counts as unknown and is read again.
    if (!value.is_array() || value.size() != 15) return std::nullopt;
    // A value of the wrong type throws in get(), and one such value refuses the whole head instead
    // of leaving it half filled.
    try {
        const FileStamp stamp{value[0].get<std::int64_t>(), value[1].get<std::int64_t>()};
        PhotoInfo info;
        CaptureTime time{.instant = CaptureInstant(std::chrono::microseconds(value[2].get<std::int64_t>())),
                         .source = value[3].get<bool>() ? TimeSource::file : TimeSource::exif};
        if (const auto offset = optional_of<int>(value[4])) time.utc_offset = std::chrono::minutes(*offset);
        info.time = time;
        info.orientation = value[5].get<int>();
        info.upright_width = optional_of<int>(value[6]);
        info.upright_height = optional_of<int>(value[7]);
        // The order is seconds, aperture, ISO, program, mode, while the array holds the white
        // balance at index 11 between ISO and program. That is why the indexes jump from 10 to 12.
        info.exposure = {optional_of<double>(value[8]), optional_of<double>(value[9]), optional_of<double>(value[10]),
                         optional_of<int>(value[12]), optional_of<int>(value[13])};
        info.camera = value[14].get<std::string>();
        // at() throws when the balance is not an array or is too short, which the handler below
        // turns into a refused head.
        if (!value[11].is_null()) info.white_balance = WhiteBalance{value[11].at(0).get<double>(), value[11].at(1).get<double>()};
        return std::pair{stamp, info};
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Turns the error for a photo whose stamp cannot be taken into an absent stamp. infos() then reads
// that photo each time and does not remember it, since there would be nothing to compare later.
std::optional<FileStamp> readable_stamp(const fs::path& path) {
    try {
        return file_stamp(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Escapes a key as ASCII JSON text. Bytes that are not valid UTF-8 become the replacement
// character; with the default handler dump() would throw and the file could not be written. A key
// altered so no longer equals its path after a restart, and that photo is read again.
std::string dump_key(const std::string& key) {
    return json(key).dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

fs::path captures_file() { return cache_dir() / "captures.json"; }

// Fills both maps from the file, once. infos() and match() each call it first, so whichever comes
// first pays for the reading. A file that is absent, is no JSON object or has malformed members
// leaves the maps empty or partly filled, which only costs new readings.
void CaptureMemory::_load() {
    // The flag is set before the file is tried, so a file that cannot be read is not tried again
    // by this object.
    if (std::exchange(_loaded, true)) return;
    const auto text = read_small_file(_file, MAX_FILE_BYTES);
    if (!text) return;
    // With exceptions switched off, broken text gives a discarded value. That is no object, so the
    // next test ends the loading.
    const json file = json::parse(*text, nullptr, false);
    if (!file.is_object()) return;
    if (const auto heads = file.find("heads"); heads != file.end() && heads->is_object())
        for (const auto& [path, value] : heads->items())
            if (auto head = parse_head(value)) _heads[path] = {head->first, std::move(head->second)};
    // A null match is kept as a known answer: the comparison was made and gave no value. Entries
    // that are neither null nor a number are skipped.
    if (const auto matches = file.find("matches"); matches != file.end() && matches->is_object())
        for (const auto& [key, value] : matches->items())
            if (value.is_null() || value.is_number()) _matches[key] = optional_of<double>(value);
}

// Builds the text entry by entry, so that only one head at a time exists as a JSON value beside
// the growing string.
std::string CaptureMemory::_text() const {
    std::string text = "{\"heads\": {";
    bool first = true;
    for (const auto& [path, head] : _heads) {
        // std::exchange returns true for the first entry only, so a comma goes before each later
        // one.
        text += (std::exchange(first, false) ? "" : ", ") + dump_key(path) + ": " + head_json(head.stamp, head.info).dump();
    }
    text += "}, \"matches\": {";
    first = true;
    for (const auto& [key, value] : _matches)
        text += (std::exchange(first, false) ? "" : ", ") + dump_key(key) + ": " + optional_json(value).dump();
    return text + "}}";
}

// Takes the mutex, which is not recursive. Code that already holds it, such as the loop in
// infos(), has to call _write() instead.
void CaptureMemory::save() {
    std::lock_guard lock(_mutex);
    _write();
}

void CaptureMemory::_write() {
    if (_unsaved == 0) return;
    _unsaved = 0;
    try {
        write_atomically(_file, temporary_name(_file), _text());
    } catch (const Error&) {
        // Kept in memory; the next reading writes again.
    }
}

// Works in two steps: under the mutex it sorts the photos into remembered and unknown ones, then
// it reads the unknown ones run by run. `unknown` holds indexes into `photos`, so each head read
// finds its way back to its own place in `out`.
std::optional<std::vector<PhotoInfo>> CaptureMemory::infos(const std::vector<fs::path>& photos, int workers,
                                                           const ProgressCallback& progress,
                                                           const CancelCheck& cancelled, long long& read) {
    std::vector<PhotoInfo> out(photos.size());
    std::vector<std::optional<FileStamp>> stamps(photos.size());
    std::vector<std::size_t> unknown;
    {
        std::lock_guard lock(_mutex);
        _load();
        for (std::size_t i = 0; i < photos.size(); ++i) {
            // The stamp is taken before the photo is read. If the file changes in between, the
            // head is stored with the older stamp, which will not match next time, and the photo
            // is read again.
            stamps[i] = readable_stamp(photos[i]);
            const auto found = _heads.find(photos[i].string());
            if (stamps[i] && found != _heads.end() && found->second.stamp == *stamps[i])
                out[i] = found->second.info;
            else
                unknown.push_back(i);
        }
    }
    const long long total = static_cast<long long>(photos.size());
    // Remembered photos count as done from the start. With 1000 photos of which 400 are known,
    // progress begins at 400 and the 600 others go in runs of 256, 256 and 88, so that `done`
    // passes 656 and 912 on the way to 1000.
    long long done = total - static_cast<long long>(unknown.size());
    if (progress) progress(done, total, "reading capture times");
    for (std::size_t start = 0; start < unknown.size(); start += READ_RUN) {
        const std::size_t end = std::min(unknown.size(), start + READ_RUN);
        std::vector<fs::path> run;
        for (std::size_t k = start; k < end; ++k) run.push_back(photos[unknown[k]]);
        const long long before = done;
        // The mutex is free during the reading and is taken again only to store the results. The
        // callback gets a count within the run and adds what was done before it.
        auto heads = read_photo_infos(
            run, workers, [&](long long d, long long, const std::string& message) {
                if (progress) progress(before + d, total, message);
            },
            cancelled);
        if (!heads) {
            // The cancelled run itself is dropped, but the runs before it are already in the map
            // and are written here.
            save();
            return std::nullopt;
        }
        read += static_cast<long long>(run.size());
        done += static_cast<long long>(run.size());
        std::lock_guard lock(_mutex);
        for (std::size_t k = start; k < end; ++k) {
            const std::size_t i = unknown[k];
            // Results are aligned with the run, not with `photos`, hence k - start. The head is
            // copied into the map first and moved to `out` last, as it is empty after the move.
            PhotoInfo& info = (*heads)[k - start];
            // A photo that could not be read is asked again next time.
            if (info.time && stamps[i]) {
                _heads[photos[i].string()] = {*stamps[i], info};
                ++_unsaved;
            }
            out[i] = std::move(info);
        }
        // Checked once per run, so a write can come somewhat after SAVE_EVERY heads. _write() is
        // used because the mutex is held.
        if (_unsaved >= SAVE_EVERY) _write();
    }
    save();
    return out;
}

// Returns a function that looks a pair up first and measures only when it is unknown. The function
// keeps its own copy of the photos but a bare `this`, so it must not be called after this object
// is gone.
FrameMatch CaptureMemory::match(const std::vector<fs::path>& photos) {
    return [this, photos, measure = photo_match(photos)](std::size_t earlier, std::size_t later) {
        const std::string first = photo_identity(photos[earlier]), second = photo_identity(photos[later]);
        // The key is ordered, earlier photo first, so the same two photos the other way round are
        // a separate entry.
        const std::string key = first + "\n" + second;
        // A photo without an identity cannot be recognised later. Such a pair is measured on each
        // call and never stored, or different photos could share one entry.
        const bool identified = !first.empty() && !second.empty();
        if (identified) {
            std::lock_guard lock(_mutex);
            _load();
            if (const auto found = _matches.find(key); found != _matches.end()) return found->second;
        }
        // Measured without the mutex, so other users of the memory need not wait for the
        // comparison. An absent result is stored too and is not measured again.
        const std::optional<double> value = measure(earlier, later);
        if (identified) {
            std::lock_guard lock(_mutex);
            _matches[key] = value;
            // Only counted here; the file is written by a later save(), which CaptureStore calls
            // once the card is cut.
            ++_unsaved;
        }
        return value;
    };
}

CaptureStore::CaptureStore(QObject* parent)
    : QObject(parent), _memory(std::make_shared<CaptureMemory>(captures_file())),
      _generation(std::make_shared<std::atomic<unsigned long long>>(0)),
      _heads_read(std::make_shared<std::atomic<long long>>(0)) {
    // One thread, so a new reading waits in the queue until the cancelled one before it has ended.
    _pool.setMaxThreadCount(1);
}

CaptureStore::~CaptureStore() {
    // Moving the generation on makes the running reading's cancel check true. Without this, the
    // wait below would last until the whole card was read.
    ++*_generation;
    _pool.waitForDone();
}

// Starts a reading for a new request. Each request takes a new generation number, which both
// cancels the reading before it and marks its result as outdated.
void CaptureStore::ensure(const fs::path& dcim_dir, const std::vector<fs::path>& photos, const std::string& order) {
    // The same request is ignored while it is being read or once its card is held. After a failure
    // neither is true, so asking again starts a new reading.
    if (dcim_dir == _dcim_dir && photos == _photos && order == _order && (_pending || _card)) return;
    _dcim_dir = dcim_dir;
    _photos = photos;
    _order = order;
    _card = nullptr;
    const unsigned long long generation = ++*_generation;
    _pending = !photos.empty();
    // Without photos nothing is started and finished() is not emitted. The generation has still
    // moved on, so a late result for the earlier folder is dropped.
    if (!_pending) return;
    // The task works on copies and shared pointers only and touches no member of the store. The
    // GUI thread can therefore change _photos or _order for the next request while this one runs.
    _pool.start([this, generation, memory = _memory, counter = _heads_read, current = _generation,
                 reading = CardReading{.dcim_dir = dcim_dir,
                                       .order = order,
                                       // Compared at long gaps only, each comparison remembered.
                                       .match_of = [memory = _memory](const std::vector<fs::path>& cut) {
                                           return memory->match(cut);
                                       }},
                 photos] {
        // True as soon as the store has moved to another generation. With this task at 5, an
        // ensure() or cancel() makes the number 6 and the reading stops.
        const CancelCheck cancelled = [current, generation] { return current->load() != generation; };
        std::shared_ptr<const Card> card;
        try {
            lower_thread_priority();
            long long read = 0;
            // A task that was outdated while still in the queue reads nothing at all.
            auto infos = cancelled() ? std::nullopt
                                     : memory->infos(photos, background_threads(BackgroundWork::brightness), {},
                                                     cancelled, read);
            *counter += read;
            if (infos) {
                Card cut = card_of(photos, std::move(*infos), reading);
                // infos() has already saved the heads; this writes the comparisons that were made
                // while the card was cut.
                memory->save();
                card = std::make_shared<const Card>(std::move(cut));
            }
        } catch (...) {
            card = nullptr;
        }
        // The store waits for this thread before it goes, so it is alive here.
        QMetaObject::invokeMethod(this, [this, generation, card] { _on_read(generation, card); }, Qt::QueuedConnection);
    });
}

// Returns at once: the reading stops at its next check, and its result is dropped for its old
// generation. finished() is not emitted for it.
void CaptureStore::cancel() {
    ++*_generation;
    _pending = false;
    _photos.clear();
    _card = nullptr;
}

// Runs on the store's own thread, by the queued call. A result can still be in the event queue
// when a newer request or a cancel comes, so the generation is compared again here.
void CaptureStore::_on_read(unsigned long long generation, std::shared_ptr<const Card> card) {
    if (generation != _generation->load()) return;
    _card = std::move(card);
    _pending = false;
    // Emitted last, so that receivers already see the new card and pending() as false. It also
    // comes after a failed reading, with a null card.
    emit finished();
}

}  // namespace timelapse::gui
