// SPDX-License-Identifier: GPL-3.0-or-later
#include "output_lock.h"

#include <fcntl.h>
#include <sys/file.h>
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

OutputLock::OutputLock(const fs::path& output) {
    const fs::path file = lock_file_for(output);
    // Read-only is enough for the lock, and opens the file another user of the machine created.
    _fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (_fd < 0) return;  // no lock to be had (a read-only temporary folder): builds go on unguarded
    if (::flock(_fd, LOCK_EX | LOCK_NB) == 0) return;
    const int reason = errno;
    ::close(_fd);
    _fd = -1;
    if (reason == EWOULDBLOCK)
        throw Error("Another build is writing " + output.string() +
                    " right now; wait for it to end or choose another output file.");
}

OutputLock::~OutputLock() {
    if (_fd >= 0) ::close(_fd);
}

}  // namespace timelapse
