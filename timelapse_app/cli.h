// SPDX-License-Identifier: GPL-3.0-or-later
// The command line: parse and check the options, run one build or one darkness report, print.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "types.h"

namespace boost::program_options {
class options_description;
}

namespace timelapse {

int run_cli(const std::vector<std::string>& argv);

void print_usage(std::ostream& out);

// What --help prints, as declared: the man page and the shell completion are made from it at build time.
struct HelpDeclaration {
    const char* usage;
    const char* description;
    const boost::program_options::options_description& options;
};
HelpDeclaration help_declaration();

// One "X,Y,W,H" argument in percent; throws Error with the user's message when rejected.
AnchorRegion _parse_anchor(const std::string& text);

}  // namespace timelapse
