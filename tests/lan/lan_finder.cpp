// A room finder on its own, for the classroom network test: runs the real Finder on the real
// interfaces of the computer (network namespace) it is started in and prints the list whenever it
// changes, one line per list: the milliseconds since start, then each room as
// "ADDR,PLAYERS,PHASE,NAME" separated by ";". Ends after the given number of seconds, or when
// its standard input closes.

#include "client/finder.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    using namespace std::chrono;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    auto finder = tunelov::client::NewFinder();
    const auto t0 = steady_clock::now();
    std::string last = "-";
    while (steady_clock::now() - t0 < duration<double>(seconds)) {
        std::string line;
        for (const auto& r : finder->Rooms()) {
            line += (line.empty() ? "" : ";") + r.Addr + "," + std::to_string(r.Players) + "," +
                    std::string(tunelov::proto::PhaseText(r.Phase)) + "," + r.Name;
        }
        if (line != last) {
            const auto ms = duration_cast<milliseconds>(steady_clock::now() - t0).count();
            std::cout << ms << " " << line << std::endl;
            last = line;
        }
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 50) > 0) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0) {
                break;
            }
        }
    }
    return 0;
}
