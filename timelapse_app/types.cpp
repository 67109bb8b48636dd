#include "types.h"

#include <thread>

namespace timelapse {

int processor_count() {
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? static_cast<int>(count) : 4;
}

int worker_count(std::optional<int> workers) {
    return workers && *workers > 0 ? *workers : processor_count();
}

}  // namespace timelapse
