// SPDX-License-Identifier: GPL-3.0-or-later
// The dispatch entry: arguments run the command line, none open the desktop window.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace timelapse {

inline constexpr const char* VERSION = "1.0.0";
// The program's licence: its SPDX identifier (packages read it from here) and its name as --version and About show it.
inline constexpr const char* LICENSE = "GPL-3.0-or-later";
inline constexpr const char* LICENSE_NAME = "GNU General Public License, version 3 or later";

// Keeps freed frame buffers in the heap for the process's life (both faces call it first): builds and the preview
// allocate and free frame-sized buffers for every photo, and fetching that memory again costs page faults.
void keep_freed_buffers();

// `run_gui` opens the window; it is passed in so that the core stays free of the desktop library.
int app_main(const std::vector<std::string>& argv, const std::function<void()>& run_gui);
int app_main(int argc, char** argv, const std::function<void()>& run_gui);

}  // namespace timelapse
