// SPDX-License-Identifier: GPL-3.0-or-later
#include "capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include <libexif/exif-data.h>

#include "images.h"
#include "pool.h"
#include "raw.h"

namespace timelapse {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono;

// One read covers the EXIF block (at most 64 KB) and the frame header of most cameras' files; a segment reaching
// past what was read is read on its own, with some bytes after it for the markers that follow.
constexpr std::size_t HEAD_BYTES = 64 * 1024;
constexpr std::size_t READ_AHEAD = 4 * 1024;

// Owns one file descriptor until it goes out of scope. Copying is deleted because two owners would
// close the same descriptor twice.
class OpenFile {
public:
    // A failed open leaves `_fd` at -1 and the reason in errno. read_photo_info turns that errno
    // into text, so no other system call may come between the two.
    explicit OpenFile(const std::filesystem::path& path) : _fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OpenFile() {
        if (_fd >= 0) ::close(_fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    bool is_open() const { return _fd >= 0; }

    // Up to `count` bytes from `offset` into `out`; fewer at the end of the file or on a read error.
    std::size_t read(std::size_t offset, std::size_t count, std::uint8_t* out) const {
        // pread may hand back less than was asked, so the loop goes on until `count` is reached or
        // the file ends. It takes its offset as an argument, so reads may jump about in any order.
        std::size_t used = 0;
        while (used < count) {
            const ssize_t got = ::pread(_fd, out + used, count - used, static_cast<off_t>(offset + used));
            // A signal that interrupts the call is no end of file. Without this retry a photo
            // could look cut short.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            used += static_cast<std::size_t>(got);
        }
        return used;
    }

    std::optional<CaptureInstant> modified() const {
        struct stat info {};
        if (::fstat(_fd, &info) != 0) return std::nullopt;
        // Nanoseconds are cut, not rounded, to microseconds: 123,456,789 ns becomes 123,456 µs.
        const auto since_epoch = seconds(info.st_mtim.tv_sec) + microseconds(info.st_mtim.tv_nsec / 1000);
        return CaptureInstant(duration_cast<microseconds>(since_epoch));
    }

private:
    int _fd;
};

// The file's bytes as needed: a window of them in memory, moved on when a read falls outside it. Left
// uninitialised: zeroing it would cost as much as reading it.
class Head {
public:
    explicit Head(const OpenFile& file) : _file(file) { fill(0, HEAD_BYTES); }

    // Returns a copy that is shorter than `count`, or empty, where the file ends. Callers have to
    // check its size before indexing into it.
    Bytes bytes(std::size_t offset, std::size_t count) {
        // A request that is even partly outside the window reloads it from the request's own
        // offset. Four bytes at 65,534 end at 65,538, past the first 65,536, so 4 + 4,096 bytes
        // are read from 65,534.
        if (offset < _offset || offset + count > _offset + _size) fill(offset, count + READ_AHEAD);
        // Both ends are held to what was really read. In a file of 1,000 bytes, ten bytes asked at
        // 995 reload the window with 5, and the range becomes 0 to 5.
        const std::size_t start = std::min(offset - _offset, _size);
        const std::size_t end = std::min(start + count, _size);
        return Bytes(_window.get() + start, _window.get() + end);
    }

private:
    void fill(std::size_t offset, std::size_t count) {
        // The buffer grows when needed and is otherwise reused. Its old contents need no copying,
        // since the read below overwrites them.
        if (count > _capacity) _window.reset(new std::uint8_t[_capacity = count]);
        _offset = offset;
        _size = _file.read(offset, count, _window.get());
    }

    // Held by reference, so the OpenFile has to outlive this object.
    const OpenFile& _file;
    std::unique_ptr<std::uint8_t[]> _window;
    std::size_t _capacity = 0, _offset = 0, _size = 0;
};

struct JpegHead {
    Bytes exif;  // the APP1 payload, from "Exif\0\0"
    std::optional<int> width, height;
};

// JPEG's start-of-frame codes run from 0xC0 to 0xCF with three gaps: 0xC4 holds Huffman tables,
// 0xC8 is reserved and 0xCC sets arithmetic coding. Taking one of those for a frame would read a
// nonsense size.
bool is_frame_marker(std::uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The caller makes sure that `at + 1` is inside `b`. The bytes 0x01 0x2C give 256 + 44 = 300.
int big_endian16(const Bytes& b, std::size_t at) { return b[at] << 8 | b[at + 1]; }

// Walks the segments before the picture data, keeping the first EXIF block and the frame's size.
JpegHead walk_segments(Head& head) {
    JpegHead found;
    const Bytes start = head.bytes(0, 2);
    // Anything that does not open with JPEG's start-of-image marker gives an empty result, not an
    // error; the photo then falls back to its modification time.
    if (start.size() < 2 || start[0] != 0xFF || start[1] != 0xD8) return found;
    std::size_t at = 2;
    for (;;) {
        // Four bytes hold 0xFF, the marker code and the segment's two-byte length.
        const Bytes marker = head.bytes(at, 4);
        // A file that ends here or has lost step with its segments stops the walk, and what was
        // found before is still returned.
        if (marker.size() < 4 || marker[0] != 0xFF) return found;
        if (marker[1] == 0xFF) {  // fill byte before a marker
            ++at;
            continue;
        }
        // After start of scan (0xDA) comes compressed picture data, which has no segment lengths
        // to step by; 0xD9 ends the image.
        if (marker[1] == 0xDA || marker[1] == 0xD9) return found;
        const auto length = static_cast<std::size_t>(big_endian16(marker, 2));
        // The length counts its own two bytes. A smaller value is damage, and `length - 2` below
        // would wrap round to a huge unsigned count.
        if (length < 2) return found;
        // APP1 segments also carry other metadata such as XMP, so the payload is kept only if it
        // starts with the EXIF signature. Once one is kept, later APP1 segments are stepped over.
        if (marker[1] == 0xE1 && found.exif.empty()) {
            Bytes payload = head.bytes(at + 4, length - 2);
            if (payload.size() > 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) found.exif = std::move(payload);
        } else if (is_frame_marker(marker[1])) {
            // The payload starts with one byte of sample precision, then two bytes of height and
            // two of width, hence offsets 1 and 3. The walk ends here, so an EXIF block has to
            // stand before the frame header to be found.
            const Bytes frame = head.bytes(at + 4, 5);
            if (frame.size() == 5) found.height = big_endian16(frame, 1), found.width = big_endian16(frame, 3);
            return found;
        }
        // The length leaves out the two marker bytes. A segment at 2 with length 16 puts the next
        // marker at 20.
        at += 2 + length;
    }
}

using ExifPtr = std::unique_ptr<ExifData, void (*)(ExifData*)>;

ExifPtr load_exif(const Bytes& payload) {
    ExifPtr data(exif_data_new(), exif_data_unref);
    if (!data) return data;
    // As recorded: no tags invented to complete the record.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    // The option has to be cleared before this call, because libexif applies it while loading. The
    // payload still has its "Exif" signature, which the loader expects at the front.
    exif_data_load_data(data.get(), payload.data(), static_cast<unsigned>(payload.size()));
    return data;
}

std::optional<std::string> ascii(ExifData* data, ExifTag tag) {
    const ExifEntry* entry = exif_data_get_entry(data, tag);
    if (!entry || entry->format != EXIF_FORMAT_ASCII || !entry->data) return std::nullopt;
    // Bounded by the entry's size, since the recorded text need not end in a NUL. The next line
    // then cuts at the first NUL if there is one, so padding is dropped. A blank field comes out
    // as an empty string, not as absent.
    std::string text(reinterpret_cast<const char*>(entry->data), entry->size);
    text.resize(std::strlen(text.c_str()));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::optional<double> rational(ExifData* data, ExifTag tag) {
    const ExifEntry* entry = exif_data_get_entry(data, tag);
    if (!entry || entry->format != EXIF_FORMAT_RATIONAL || entry->components < 1 || entry->size < 8) return std::nullopt;
    const ExifRational r = exif_get_rational(entry->data, exif_data_get_byte_order(data));
    // Zero counts as not recorded, for an exposure time as for an f-number. That also keeps
    // Exposure::value from dividing by a zero time read here. 1/250 gives 0.004.
    if (r.denominator == 0 || r.numerator == 0) return std::nullopt;
    return static_cast<double>(r.numerator) / r.denominator;
}

// Accepts both SHORT and LONG, and reads the first component when there are several. The size
// checks keep a damaged entry from being read past its end.
std::optional<long> whole_number(ExifData* data, ExifTag tag) {
    const ExifEntry* entry = exif_data_get_entry(data, tag);
    if (!entry || entry->components < 1 || !entry->data) return std::nullopt;
    const ExifByteOrder order = exif_data_get_byte_order(data);
    if (entry->format == EXIF_FORMAT_SHORT && entry->size >= 2) return exif_get_short(entry->data, order);
    if (entry->format == EXIF_FORMAT_LONG && entry->size >= 4) return exif_get_long(entry->data, order);
    return std::nullopt;
}

// Digits at `text[at, at + count)`, or absent.
std::optional<int> digits(const std::string& text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        // The cast matters: isdigit is undefined for a negative char, which bytes above 0x7F can
        // be.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<sys_seconds> clock_reading(const std::string& text) {
    // Fields are taken at fixed positions, so a text shorter than 19 characters fails in digits()
    // and gives no reading.
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    // A second of 60 is let through for leap seconds and rolls over in the sum below: 23:59:60
    // becomes 00:00:00 of the next day.
    if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // Refuses zeroed dates, whose month is 0, and days that do not exist, such as 30 February.
    if (!date.ok()) return std::nullopt;
    return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s);
}

namespace {

// SubSecTimeOriginal: the digits of a decimal fraction of a second ("045" is 45 ms).
microseconds fraction(const std::optional<std::string>& text) {
    if (!text) return microseconds(0);
    // `scale` is the worth of the latest digit in microseconds. For "045" it falls to 100,000,
    // 10,000 and 1,000, so the sum is 0 + 40,000 + 5,000 = 45,000 µs. Digits after the sixth are
    // dropped.
    long long value = 0, scale = 1'000'000;
    for (char c : *text) {
        if (!std::isdigit(static_cast<unsigned char>(c)) || scale == 1) break;
        scale /= 10;
        value += (c - '0') * scale;
    }
    return microseconds(value);
}

// OffsetTimeOriginal: "+HH:MM" or "-HH:MM".
std::optional<minutes> utc_offset(const std::optional<std::string>& text) {
    if (!text || text->size() != 6 || ((*text)[0] != '+' && (*text)[0] != '-') || (*text)[3] != ':')
        return std::nullopt;
    const auto h = digits(*text, 1, 2), m = digits(*text, 4, 2);
    // UTC+14 is the furthest offset in civil use.
    if (!h || !m || *h > 14 || *m > 59) return std::nullopt;
    const minutes offset = hours(*h) + minutes(*m);
    // The sign covers hours and minutes together: "-03:30" is -210 minutes.
    return (*text)[0] == '-' ? -offset : offset;
}

std::optional<CaptureTime> exif_time(ExifData* data) {
    return camera_time(ascii(data, EXIF_TAG_DATE_TIME_ORIGINAL), ascii(data, EXIF_TAG_SUB_SEC_TIME_ORIGINAL),
                       ascii(data, EXIF_TAG_OFFSET_TIME_ORIGINAL));
}

int orientation(ExifData* data) {
    const std::optional<long> value = whole_number(data, EXIF_TAG_ORIENTATION);
    // A missing or out-of-range tag counts as 1, which is upright.
    return value && *value >= 1 && *value <= 8 ? static_cast<int>(*value) : 1;
}

Exposure exposure(ExifData* data) {
    const std::optional<long> iso = whole_number(data, EXIF_TAG_ISO_SPEED_RATINGS);
    return {.seconds = rational(data, EXIF_TAG_EXPOSURE_TIME),
            .f_number = rational(data, EXIF_TAG_FNUMBER),
            .iso = iso && *iso > 0 ? std::optional<double>(static_cast<double>(*iso)) : std::nullopt,
            .program = exposure_program(whole_number(data, EXIF_TAG_EXPOSURE_PROGRAM)),
            .mode = exposure_mode(whole_number(data, EXIF_TAG_EXPOSURE_MODE))};
}

std::string camera(ExifData* data) {
    return camera_name(ascii(data, EXIF_TAG_MAKE).value_or(""), ascii(data, EXIF_TAG_MODEL).value_or(""),
                       ascii(data, EXIF_TAG_BODY_SERIAL_NUMBER).value_or(""));
}

void read_jpeg_head(const JpegHead& head, PhotoInfo& info) {
    if (!head.exif.empty()) {
        const ExifPtr data = load_exif(head.exif);
        if (data) {
            info.time = exif_time(data.get());
            info.orientation = orientation(data.get());
            info.exposure = exposure(data.get());
            info.camera = camera(data.get());
        }
    }
    if (head.width && head.height && *head.width > 0 && *head.height > 0) {
        // Orientations 5 to 8 include a quarter turn, which swaps the sides: 6000 x 4000 with
        // orientation 6 stands 4000 x 6000. The EXIF part above must therefore run first; without
        // it the orientation stays 1.
        const bool turned = info.orientation >= 5;
        info.upright_width = turned ? head.height : head.width;
        info.upright_height = turned ? head.width : head.height;
    }
}

}  // namespace

std::optional<CaptureTime> camera_time(const std::optional<std::string>& original,
                                       const std::optional<std::string>& sub_seconds,
                                       const std::optional<std::string>& offset) {
    const std::optional<sys_seconds> reading = original ? clock_reading(*original) : std::nullopt;
    if (!reading) return std::nullopt;
    CaptureTime time{.instant = *reading + fraction(sub_seconds), .utc_offset = utc_offset(offset), .source = TimeSource::exif};
    // The offset is local time minus UTC, so it is taken away: 14:30 at +02:00 is 12:30 UTC.
    // shown_time adds it back.
    if (time.utc_offset) time.instant -= *time.utc_offset;
    return time;
}

std::string camera_name(const std::string& make, const std::string& model, const std::string& serial) {
    // Without a model the make stands alone. Without a make, or when the model already begins with
    // it, the model stands alone; otherwise both are joined. The comparison is case-sensitive.
    std::string name = model.empty() ? make : make.empty() || model.starts_with(make) ? model : make + " " + model;
    if (!serial.empty()) name += (name.empty() ? "#" : " #") + serial;
    return name;
}

double seconds_between(const CaptureTime& earlier, const CaptureTime& later) {
    return duration<double>(later.instant - earlier.instant).count();
}

// File times go through this machine's time zone, EXIF times do not. The instant is floored, not
// truncated, so a moment half a second before 1970 shows as 23:59:59.
std::tm shown_time(const CaptureTime& time) {
    // Not through system_clock: its nanoseconds overflow outside the years 1678-2261.
    const std::time_t at = static_cast<std::time_t>(floor<seconds>(time.instant).time_since_epoch().count());
    std::tm out{};
    if (time.source == TimeSource::file) return *::localtime_r(&at, &out);
    // Without a recorded offset the instant already is the camera's own reading. With one it is
    // added back: 12:30 UTC at +02:00 shows 14:30.
    const std::time_t camera = at + (time.utc_offset ? duration_cast<seconds>(*time.utc_offset).count() : 0);
    return *::gmtime_r(&camera, &out);
}

std::optional<int> exposure_program(std::optional<long> recorded) {
    return recorded && *recorded >= 1 && *recorded <= 8 ? std::optional(static_cast<int>(*recorded)) : std::nullopt;
}

std::optional<int> exposure_mode(std::optional<long> recorded) {
    return recorded && *recorded >= 0 && *recorded <= 2 ? std::optional(static_cast<int>(*recorded)) : std::nullopt;
}

std::optional<bool> Exposure::automatic() const {
    if (program) return *program != 1;
    if (mode) return *mode != 1;
    return std::nullopt;
}

std::optional<double> Exposure::value() const {
    if (!seconds) return std::nullopt;
    // For f/8, 1/125 s and ISO 200 this gives log2(64 x 125) - log2(2), about 12.97 - 1 = 11.97.
    const double n = f_number.value_or(1.0);
    return std::log2(n * n / *seconds) - std::log2(iso.value_or(100.0) / 100.0);
}

PhotoInfo read_photo_info(const std::filesystem::path& photo) {
    PhotoInfo info;
    const OpenFile file(photo);
    // Asked for RAW files too, so that a missing file is reported the same way for both kinds and
    // the fallback time below is at hand.
    const std::optional<CaptureInstant> modified = file.is_open() ? file.modified() : std::nullopt;
    if (!modified) {
        info.error = std::strerror(errno);
        return info;
    }
    if (has_raw_extension(photo)) {
        // Replaces the whole record, so anything set for both kinds of photo has to come after
        // this branch.
        info = raw_photo_info(photo);
    } else {
        Head bytes(file);
        read_jpeg_head(walk_segments(bytes), info);
    }
    if (!info.time) info.time = CaptureTime{.instant = *modified, .source = TimeSource::file};
    return info;
}

std::optional<std::vector<PhotoInfo>> read_photo_infos(const std::vector<std::filesystem::path>& photos,
                                                       std::optional<int> workers, const ProgressCallback& progress,
                                                       const CancelCheck& cancel_check) {
    std::vector<PhotoInfo> infos(photos.size());
    // A plain counter is enough, because results are collected on the calling thread. They are
    // stored by index, so the order they arrive in does not matter.
    long long done = 0;
    const bool finished = run_collecting<PhotoInfo>(
        worker_count(workers), photos.size(), [&](std::size_t i) { return read_photo_info(photos[i]); },
        [&](std::size_t i, PhotoInfo info) {
            infos[i] = std::move(info);
            if (progress) progress(++done, static_cast<long long>(photos.size()), "reading capture times");
        },
        [&] { return cancel_check && cancel_check(); });
    if (!finished) return std::nullopt;
    return infos;
}

}  // namespace timelapse
