// SPDX-License-Identifier: GPL-3.0-or-later
#include "app.h"

#include <malloc.h>

#include "cli.h"

namespace timelapse {

// Keeping freed memory in the heap spares the page faults (and the kernel's zeroing) of fetching it again, about a
// tenth of a build's time. What is kept is bounded by the largest working set, which the pools and caches bound.
void keep_freed_buffers() {
#if defined(__GLIBC__)
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

int app_main(const std::vector<std::string>& argv, const std::function<void()>& run_gui) {
    keep_freed_buffers();
    if (!argv.empty()) return run_cli(argv);
    run_gui();
    return 0;
}

int app_main(int argc, char** argv, const std::function<void()>& run_gui) {
    return app_main(std::vector<std::string>(argv + 1, argv + argc), run_gui);
}

}  // namespace timelapse
