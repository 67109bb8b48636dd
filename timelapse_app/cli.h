// The command line: parse and check the options, run one build or one darkness report, print.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "types.h"

namespace timelapse {

int run_cli(const std::vector<std::string>& argv);

void print_usage(std::ostream& out);

// One "X,Y,W,H" argument in percent; throws Error with the user's message when rejected.
AnchorRegion _parse_anchor(const std::string& text);

}  // namespace timelapse
