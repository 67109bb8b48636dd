// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz entry for the capture reader: arbitrary bytes as a photo whose head (JPEG segments, EXIF block, frame
// header) is read for its capture time, orientation, size and exposure, and the time shown as the camera showed it.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "timelapse_app/capture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::InputFile file(".jpg");
    const timelapse::PhotoInfo info = timelapse::read_photo_info(file.holding(data, size));
    if (info.time) timelapse::shown_time(*info.time);
    static_cast<void>(info.exposure.value());
    return 0;
}
