// SPDX-License-Identifier: GPL-3.0-or-later
// What the fuzz entries share: damaged input refused with a message is the behaviour wanted, and readers that open
// paths get the fuzzer's bytes as a file.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fuzz {

template <class Step>
void tolerate_refusal(Step step) {
    try {
        step();
    } catch (const std::runtime_error&) {
        // a damaged file is refused with a message: that is the behaviour wanted
    }
}

// One file per process and suffix, rewritten for every input and removed when the process ends.
class InputFile {
public:
    explicit InputFile(const std::string& suffix)
        : _path(std::filesystem::temp_directory_path() / ("timelapse-fuzz-" + std::to_string(::getpid()) + suffix)) {}
    ~InputFile() {
        std::error_code ignored;
        std::filesystem::remove(_path, ignored);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::filesystem::path& holding(const std::uint8_t* data, std::size_t size) const {
        std::ofstream(_path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                       static_cast<std::streamsize>(size));
        return _path;
    }

private:
    std::filesystem::path _path;
};

}  // namespace fuzz
