// SPDX-License-Identifier: GPL-3.0-or-later
#include "brightness.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "timelapse_app/cache.h"
#include "timelapse_app/capture.h"
#include "timelapse_app/deflicker.h"
#include "timelapse_app/deflicker_exposure.h"
#include "timelapse_app/types.h"

namespace timelapse::gui {
namespace fs = std::filesystem;

namespace {

// The code point starting at text[i] (advancing i), or -1 for bytes that are not well-formed UTF-8.
long next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    // The lead byte tells how many bytes follow. Stray continuation bytes and 0xC0 and 0xC1, which
    // could only begin an overlong form, give -1.
    const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
    if (extra < 0 || lead > 0xF4 || i + extra >= text.size()) return -1;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three further
    // bytes. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
    long code = lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        const unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) return -1;
        code = (code << 6) | (next & 0x3F);
    }
    static constexpr long SMALLEST[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values past the last code point and lone surrogates, none of which
    // is valid UTF-8.
    if (code < SMALLEST[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return -1;
    // On failure i stays on the bad byte, so a caller must stop rather than loop on.
    i += static_cast<std::size_t>(extra) + 1;
    return code;
}

void append_u_escape(std::string& out, long unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
}

// JSON string body with every character outside printable ASCII escaped; false for malformed UTF-8.
bool append_escaped(std::string& out, std::string_view text) {
    // No step here, because next_code_point advances i.
    for (std::size_t i = 0; i < text.size();) {
        const long code = next_code_point(text, i);
        if (code < 0) return false;
        switch (code) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (code >= 0x20 && code < 0x7F) {
            out += static_cast<char>(code);
        } else if (code < 0x10000) {
            append_u_escape(out, code);
        } else {
            // Beyond 16 bits JSON needs a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
            // upper bits 0x3D give d83d and lower bits 0x200 give de00.
            append_u_escape(out, 0xD800 + ((code - 0x10000) >> 10));
            append_u_escape(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
        }
    }
    return true;
}

// Shortest text that reads back as the same double, always with a fraction or an exponent.
void append_number(std::string& out, double value) {
    // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of
    // room.
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out += text;
    // 128 is written as 128.0, while 1e+22 already has its exponent.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Collects the members shaped [integer, integer, number] of a top-level object, in file order.
class EntryReader : public nlohmann::json_sax<nlohmann::json> {
public:
    BrightnessMap map;

    bool null() override { return other_scalar(); }
    bool boolean(bool) override { return other_scalar(); }
    bool string(string_t&) override { return other_scalar(); }
    bool binary(binary_t&) override { return other_scalar(); }
    bool number_integer(number_integer_t value) override { return number(value, static_cast<double>(value)); }
    bool number_unsigned(number_unsigned_t value) override {
        // A number past the signed 64-bit range cannot be a stamp's part, but may still serve as
        // the third element.
        const bool fits = value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
        return number(fits ? std::optional<std::int64_t>(value) : std::nullopt, static_cast<double>(value));
    }
    // Never whole, so 5.0 in one of the first two places spoils the member.
    bool number_float(number_float_t value, const string_t&) override { return number(std::nullopt, value); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return --_depth, true; }
    bool start_array(std::size_t) override {
        // At depth 1 the array is a member's own value, so the count starts afresh; deeper arrays
        // leave it to open() to spoil the member.
        if (_depth == 1) {
            _good = true;
            _count = 0;
        }
        return open();
    }
    bool end_array() override {
        // The member is taken only here, once it is closed with exactly three fitting elements. A
        // repeated key overwrites the earlier entry.
        if (--_depth == 1 && _good && _count == 3) map.set(_key, _entry);
        return true;
    }
    bool key(string_t& name) override {
        if (_depth == 1) _key = name;
        return true;
    }
    // Stops the parse, which makes parse_brightness_json drop everything read so far.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // Depth 0 must open the one top-level object; a container inside a member's array spoils that member.
    bool open() {
        if (_depth == 0 && _top_opened) return false;
        _top_opened = true;
        if (_depth >= 2) _good = false;
        return ++_depth, true;
    }
    // A bare value at depth 0 ends the parse, one directly under a key is passed over, and one
    // inside an array spoils that member.
    bool other_scalar() {
        if (_depth >= 2) _good = false;
        return _depth > 0;
    }
    bool number(std::optional<std::int64_t> whole, double value) {
        if (_depth == 0) return false;
        if (_depth != 2) return true;
        ++_count;
        // The count says which place the number fills: [1700, 2048, 118.5] gives the time, the
        // size and the value. A fourth number falls through to the last branch.
        if (_count == 1 && whole) _entry.stamp.mtime_ns = *whole;
        else if (_count == 2 && whole) _entry.stamp.size = *whole;
        else if (_count == 3 && std::isfinite(value)) _entry.value = value;
        else _good = false;
        return true;
    }

    int _depth = 0;
    bool _top_opened = false;
    bool _good = false;
    int _count = 0;
    std::string _key;
    // Reused from member to member. Old fields cannot slip through, because end_array takes it
    // only after all three were written.
    BrightnessEntry _entry;
};

std::optional<FileStamp> stamp_if_readable(const fs::path& path) {
    try {
        return file_stamp(path);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

void BrightnessMap::set(const std::string& key, const BrightnessEntry& entry) {
    // The current size is the position a new entry will get. A known key keeps its place and only
    // its entry changes.
    const auto [at, added] = _index.try_emplace(key, _entries.size());
    if (added) _entries.emplace_back(key, entry);
    else _entries[at->second].second = entry;
}

const BrightnessEntry* BrightnessMap::find(const std::string& key) const {
    const auto at = _index.find(key);
    return at == _index.end() ? nullptr : &_entries[at->second].second;
}

std::string brightness_json(const BrightnessMap& map) {
    std::string out = "{";
    out.reserve(map.size() * 96);
    for (const auto& [key, entry] : map.entries()) {
        const std::size_t member_start = out.size();
        // Anything beyond the opening brace means a member stands before this one.
        if (member_start > 1) out += ", ";
        out += '"';
        // Cutting back to member_start also removes the separator and the half-written key, so the
        // text stays valid JSON without this entry.
        if (!append_escaped(out, key)) {
            out.resize(member_start);
            continue;
        }
        out += "\": [" + std::to_string(entry.stamp.mtime_ns) + ", " + std::to_string(entry.stamp.size) + ", ";
        append_number(out, entry.value);
        out += ']';
    }
    out += '}';
    return out;
}

BrightnessMap parse_brightness_json(std::string_view text) {
    EntryReader reader;
    // A damaged file gives an empty map, never a partial one; the photos are then simply measured
    // again.
    if (!nlohmann::json::sax_parse(text, &reader)) return {};
    return std::move(reader.map);
}

fs::path brightness_file() { return cache_dir() / "brightness.json"; }

fs::path exposure_file() { return cache_dir() / "exposure.json"; }

Measurement brightness_measurement() {
    return {.measure = &mean_luma, .file = &brightness_file, .threads = background_threads(BackgroundWork::brightness)};
}

Measurement exposure_measurement() {
    return {.measure = [](const fs::path& photo) { return exposure_stops(read_photo_info(photo).exposure); },
            .file = &exposure_file,
            .threads = 1};
}

// Runs on a pool thread and touches none of the store's tables. The result is queued to the
// store's own thread, which is why those tables need no lock.
void MeasureTask::run() const {
    const fs::path path(*key);
    const std::optional<double> value = store->_measurement.measure(path);
    // Read here, after the measurement, so that the GUI thread never waits on the disk for it.
    const std::optional<FileStamp> stamp = value ? stamp_if_readable(path) : std::nullopt;
    // The store empties and waits for its pool before it goes, so it and its keys are alive here.
    QMetaObject::invokeMethod(
        store, [store = store, key = key, value, stamp] { store->_on_measured(*key, value, stamp); },
        Qt::QueuedConnection);
}

BrightnessStore::BrightnessStore(QObject* parent, const Measurement& measurement)
    : QObject(parent), _measurement(measurement) {
    _pool.setMaxThreadCount(_measurement.threads);
    _pool.setThreadPriority(QThread::LowPriority);
}

BrightnessStore::~BrightnessStore() {
    // Queued tasks go first, so the wait covers only the running ones. Without the wait they would
    // use a store that no longer exists.
    _feed.drop_queued();
    _pool.waitForDone();
}

int BrightnessStore::ensure(const std::vector<fs::path>& paths) {
    if (!_disk) _load();
    // One growth of the table up front instead of a dozen while inserting.
    _values.reserve(_values.size() + paths.size());
    std::vector<MeasureTask> fresh;
    for (const fs::path& path : paths) {
        auto& [key, known] = *_values.try_emplace(path.native()).first;
        // Pending, measured and unreadable photos are passed over, so a path listed twice is
        // queued once.
        if (known.state != State::unmeasured || _adopt_persisted(path, known)) continue;
        known.state = State::pending;
        // The task keeps a pointer to the table's key, so entries must not be erased while tasks
        // are out.
        fresh.push_back({this, &key});
    }
    const int queued = static_cast<int>(fresh.size());
    // Counted before the push, so the total is right before any task can start.
    _pending += queued;
    _feed.push(std::move(fresh));
    return queued;
}

bool BrightnessStore::_adopt_persisted(const fs::path& path, Known& known) {
    const BrightnessEntry* entry = _disk->find(path.native());
    // A file changed since its measurement, or one whose stamp cannot be read, does not match and
    // is measured anew.
    if (!entry || stamp_if_readable(path) != entry->stamp) return false;
    known = {State::measured, entry->value};
    return true;
}

const BrightnessStore::Known* BrightnessStore::_find(const fs::path& path) const {
    const auto at = _values.find(path.native());
    return at == _values.end() ? nullptr : &at->second;
}

std::optional<double> BrightnessStore::get(const fs::path& path) const {
    const Known* known = _find(path);
    if (!known || known->state != State::measured) return std::nullopt;
    return known->value;
}

bool BrightnessStore::is_pending(const fs::path& path) const {
    const Known* known = _find(path);
    return known && known->state == State::pending;
}

int BrightnessStore::pending_among(const std::vector<fs::path>& paths) const {
    // Spares a lookup per path when nothing is under way.
    if (_pending == 0) return 0;
    return static_cast<int>(std::count_if(paths.begin(), paths.end(), [this](const fs::path& p) { return is_pending(p); }));
}

void BrightnessStore::shutdown() {
    _feed.drop_queued();
    // Dropped photos go back to unmeasured, so that a later ensure can queue them again.
    for (auto& [key, known] : _values)
        if (known.state == State::pending) known.state = State::unmeasured;
    _pending = 0;
    // Saved before the wait, so the results at hand are kept even if a running task outlasts the
    // time limit.
    _save();
    _pool.waitForDone(SHUTDOWN_WAIT_MS);
}

void BrightnessStore::_on_measured(const std::string& key, std::optional<double> value,
                                   const std::optional<FileStamp>& stamp) {
    Known& known = _values[key];
    // A result that arrives after shutdown finds its photo no longer pending, and the count must
    // not fall below zero.
    if (known.state == State::pending) --_pending;
    if (!value) {
        // Remembered as unreadable, so ensure does not try the photo over and over.
        known = {State::unreadable};
    } else {
        known = {State::measured, *value};
        // Without a stamp the value could not be checked later, so it serves this session only.
        if (stamp) {
            if (!_disk) _load();
            _disk->set(key, {*stamp, *value});
            ++_unsaved;
        }
    }
    // Fixed before the signals, so a slot that queues more photos does not hold back finished for
    // this batch.
    const bool drained = _pending == 0;
    if (drained || _unsaved >= SAVE_EVERY) _save();
    // An unreadable photo is announced as -1.
    emit measured(QString::fromStdString(key), value.value_or(-1.0));
    if (drained) emit finished();
}

void BrightnessStore::_load() {
    const auto text = read_small_file(_measurement.file(), MAX_FILE_BYTES);
    // A file that cannot be read still leaves an empty map behind, so the disk is asked only once.
    _disk = text ? parse_brightness_json(*text) : BrightnessMap{};
}

void BrightnessStore::_save() {
    if (_unsaved == 0 || !_disk) return;
    // Cleared before the write, so a failing disk is not tried again until another result comes
    // in.
    _unsaved = 0;
    const fs::path target = _measurement.file();
    try {
        write_atomically(target, temporary_name(target), brightness_json(*_disk));
    } catch (const Error&) {
        // Kept in memory; the next write after a new measurement tries again.
    }
}

}  // namespace timelapse::gui
