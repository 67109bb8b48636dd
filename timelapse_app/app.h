// The dispatch entry: arguments run the command line, none would open the desktop window.
#pragma once

#include <string>
#include <vector>

namespace timelapse {

inline constexpr const char* VERSION = "1.0.0";

int app_main(const std::vector<std::string>& argv);
int app_main(int argc, char** argv);

}  // namespace timelapse
