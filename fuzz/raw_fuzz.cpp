// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz entry for the RAW path: arbitrary bytes as a RAW file through its embedded preview, its size and the
// development at half size.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "timelapse_app/raw.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::InputFile file(".dng");
    const std::filesystem::path& path = file.holding(data, size);
    fuzz::tolerate_refusal([&] { timelapse::raw_preview(path); });
    fuzz::tolerate_refusal([&] { timelapse::raw_upright_size(path); });
    fuzz::tolerate_refusal([&] { timelapse::decode_raw(path, 8); });
    return 0;
}
