// SPDX-License-Identifier: GPL-3.0-or-later
// One build at a time per video file.
#pragma once

#include <filesystem>

namespace timelapse {

// Held while a build writes `output`: a second build of the same file, in this process or another, is refused
// (Error) instead of replacing the first one's video. The lock is the system's advisory lock on a small file in
// the temporary folder named after the output's resolved path; it ends with the object (which removes the file) or
// the process.
class OutputLock {
public:
    explicit OutputLock(const std::filesystem::path& output);
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

private:
    // The file at the lock's name is the one locked: not one its previous holder removed after it was opened.
    bool names_locked_file() const;

    std::filesystem::path _file;
    int _fd = -1;
};

}  // namespace timelapse
