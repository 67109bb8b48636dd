// SPDX-License-Identifier: GPL-3.0-or-later
// Files being written that a program ending at once (a second Ctrl-C, a second kill) must not leave behind.
#pragma once

#include <filesystem>

namespace timelapse {

// Registers `path` while the object lives; a path too long to keep, or more files than kept at once, go
// unregistered (their writer still removes them whenever it unwinds).
class PendingFile {
public:
    explicit PendingFile(const std::filesystem::path& path);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

private:
    int _slot = -1;
};

// Removes every registered file. Async-signal-safe: for a signal handler about to end the program.
void remove_pending_files();

}  // namespace timelapse
