// SPDX-License-Identifier: GPL-3.0-or-later
// What a photo's head tells without decoding it: when it was taken, how it stands, how it was exposed.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "types.h"

namespace timelapse {

using CaptureInstant = std::chrono::sys_time<std::chrono::microseconds>;

// Where a capture time came from: the camera's EXIF record, or the file's modification time when the photo has none.
enum class TimeSource { exif, file };

struct CaptureTime {
    // On one clock for a whole card, for ordering and intervals: the camera's clock reading taken as UTC, moved to
    // real UTC when the photo records its offset; the modification time for `file`.
    CaptureInstant instant;
    // The photo's OffsetTimeOriginal (local time minus UTC), when recorded.
    std::optional<std::chrono::minutes> utc_offset;
    TimeSource source = TimeSource::exif;
};

// "YYYY:MM:DD HH:MM:SS" as a camera writes it, as a clock reading with no zone; absent for anything else (the
// blank or zeroed dates some cameras write).
std::optional<std::chrono::sys_seconds> clock_reading(const std::string& text);

// The camera's capture time from the texts of DateTimeOriginal, SubSecTimeOriginal and OffsetTimeOriginal as
// recorded (the last two absent when not); absent when the first is no clock reading.
std::optional<CaptureTime> camera_time(const std::optional<std::string>& original,
                                       const std::optional<std::string>& sub_seconds,
                                       const std::optional<std::string>& offset);

// The camera body as one name from Make, Model and the body's serial number ("Canon EOS R6 #0123"): a model name
// that repeats its make says it once; empty when all three are.
std::string camera_name(const std::string& make, const std::string& model, const std::string& serial);

// Seconds from `earlier` to `later`; negative when time runs backwards.
double seconds_between(const CaptureTime& earlier, const CaptureTime& later);

// The clock reading to show: the camera's own for EXIF times, this machine's local time for modification times.
std::tm shown_time(const CaptureTime& time);

// The exposure settings a camera records; each absent when the photo does not carry it.
struct Exposure {
    std::optional<double> seconds;   // ExposureTime
    std::optional<double> f_number;  // FNumber
    std::optional<double> iso;       // PhotographicSensitivity (ISOSpeedRatings)
    std::optional<int> program;      // ExposureProgram 1..8; 0 (not defined) is absent
    std::optional<int> mode;         // ExposureMode 0 auto, 1 manual, 2 auto bracket

    // Exposure value at ISO 100, log2(N^2 / t) - log2(ISO / 100): one less lets in twice the light. An absent
    // aperture counts as f/1 and an absent ISO as 100 (lenses without contacts record none), so values compare only
    // between photos that carry the same tags. Absent without an exposure time.
    std::optional<double> value() const;

    // Whether the camera chose the exposure: its program when recorded (anything but 1, manual), else its mode (auto
    // or auto bracket); absent when the photo records neither.
    std::optional<bool> automatic() const;
};

// ExposureProgram and ExposureMode as recorded, absent where undefined or out of range.
std::optional<int> exposure_program(std::optional<long> recorded);
std::optional<int> exposure_mode(std::optional<long> recorded);

// A RAW file's white balance: the multipliers of its red and blue against its green.
struct WhiteBalance {
    double red = 1.0, blue = 1.0;
    bool operator==(const WhiteBalance&) const = default;
};

struct PhotoInfo {
    // Absent only when the file cannot be read at all; then `error` says why.
    std::optional<CaptureTime> time;
    int orientation = 1;  // EXIF Orientation 1..8
    // Width and height after the orientation, from the JPEG's frame header; absent when the head has none.
    std::optional<int> upright_width, upright_height;
    Exposure exposure;
    // The balance the camera chose for a RAW file (as shot); absent for a JPEG, whose camera applied it already.
    std::optional<WhiteBalance> white_balance;
    // The camera body that took it: Make and Model, and the serial number where recorded ("Canon EOS R6 #0123");
    // empty when the photo records none of them.
    std::string camera;
    std::string error;
};

// Reads the photo's head only (its EXIF block and frame header, never its picture data; a RAW file's metadata
// through LibRaw). Never throws for a
// damaged or missing file: that is a value.
PhotoInfo read_photo_info(const std::filesystem::path& photo);

// read_photo_info of every photo, index-aligned, on a pool of `workers` threads (absent or 0: one per processor),
// joined before it returns. Progress and cancel_check run on the calling thread once per photo; absent when
// cancelled.
std::optional<std::vector<PhotoInfo>> read_photo_infos(const std::vector<std::filesystem::path>& photos,
                                                       std::optional<int> workers = {},
                                                       const ProgressCallback& progress = {},
                                                       const CancelCheck& cancel_check = {});

}  // namespace timelapse
