#include "app.h"

#include "cli.h"

namespace timelapse {

int app_main(const std::vector<std::string>& argv, const std::function<void()>& run_gui) {
    if (!argv.empty()) return run_cli(argv);
    run_gui();
    return 0;
}

int app_main(int argc, char** argv, const std::function<void()>& run_gui) {
    return app_main(std::vector<std::string>(argv + 1, argv + argc), run_gui);
}

}  // namespace timelapse
