// SPDX-License-Identifier: GPL-3.0-or-later
#include "output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "cache.h"
#include "types.h"

namespace fs = std::filesystem;

namespace timelapse {
namespace {

// One name for every spelling of the output (relative, through links), whatever the folder it is in.
fs::path lock_file_for(const fs::path& output) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(output, ec), ec);
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    return folder / ("framewright-" + hash_text(resolved.string()) + ".lock");
}

}  // namespace

OutputLock::OutputLock(const fs::path& output) : _file(lock_file_for(output)) {
    for (;;) {
        // Read-only is enough for the lock, and opens the file another user of the machine created.
        _fd = ::open(_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (_fd < 0) return;  // no lock to be had (a read-only temporary folder): builds go on unguarded
        if (::flock(_fd, LOCK_EX | LOCK_NB) != 0) break;
        if (names_locked_file()) return;
        ::close(_fd);  // its holder removed the file meanwhile: lock the one there now
    }
    const int reason = errno;
    ::close(_fd);
    _fd = -1;
    if (reason == EWOULDBLOCK)
        throw Error("Another build is writing " + output.string() +
                    " right now; wait for it to end or choose another output file.");
}

// Removed while still locked, so that lock files do not pile up in the temporary folder; a build that opened it
// meanwhile finds it gone and locks a new one.
OutputLock::~OutputLock() {
    if (_fd < 0) return;
    ::unlink(_file.c_str());
    ::close(_fd);
}

bool OutputLock::names_locked_file() const {
    struct stat locked {}, named {};
    return ::fstat(_fd, &locked) == 0 && ::stat(_file.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
           locked.st_ino == named.st_ino;
}

}  // namespace timelapse
