#pragma once

// The command line of the console programs (the headless host and the bot), read the same way
// for both: options from a table, "--name VALUE" or "--name=VALUE", switches alone, "--help" (or
// "-h") and "--version" before anything else is checked. Runs on the program's main thread before
// anything starts. A line it cannot take is said on the errors stream in Czech, with the
// program's name and its hint, and gives the exit status 2; nothing throws.

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace tunelov::cmd {

// Takes one value (empty for a switch); an error text refuses the command line with that reason.
using Take = std::function<std::optional<std::string>(std::string_view value)>;

// Takes that only store: a value into a string, a switch into a flag.
Take Into(std::string& to);
Take Switch(bool& on);

struct Option {
    std::string_view name; // "--room"
    bool value = true;     // false: a switch, which takes nothing
    Take take;
};

struct Program {
    std::string_view name;  // "tunelov-bot", before every error and before the version
    std::string_view usage; // what --help prints
    std::string_view hint;  // the line after an error (ends with a newline)
    // Arguments that are not options; unset, each of them is an unknown option.
    Take positional;
};

// Reads argv[1..]. Nothing when the program goes on; otherwise the status to exit with, after
// printing the help or the version on out (0) or the reason on errors (2).
std::optional<int> ParseCommandLine(const Program& p, std::span<const Option> options, int argc,
                                    char** argv, std::ostream& out, std::ostream& errors);

} // namespace tunelov::cmd
