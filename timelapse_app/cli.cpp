#include "cli.h"

#include <ostream>

namespace timelapse {
int run_cli(const std::vector<std::string>&) { return 2; }
void print_usage(std::ostream& out) { out << "usage: timelapse\n"; }
AnchorRegion _parse_anchor(const std::string&) { return {}; }
}  // namespace timelapse
