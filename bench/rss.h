#pragma once

// The resident memory of this process, for the benchmarks that report memory per connection.

#include <cstdlib>
#include <fstream>
#include <string>

namespace tunelov::bench {

// Kibibytes resident now, from /proc; -1 when the system does not say.
inline long RssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

} // namespace tunelov::bench
