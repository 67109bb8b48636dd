#include "app.h"

#include <iostream>

#include "cli.h"

namespace timelapse {

int app_main(const std::vector<std::string>& argv) {
    if (!argv.empty()) return run_cli(argv);
    print_usage(std::cerr);
    std::cerr << "timelapse: the desktop window is not built yet; pass a DCIM folder to build from the command line.\n";
    return 2;
}

int app_main(int argc, char** argv) { return app_main(std::vector<std::string>(argv + 1, argv + argc)); }

}  // namespace timelapse
