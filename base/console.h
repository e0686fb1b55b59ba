#pragma once

// A program's command line, environment and console as UTF-8 on every system. On Windows, main's
// argv and getenv carry the ANSI code page, so a teacher's "--room Třída" would arrive broken, and
// a console shows bytes in a code page of its own; these read the system's UTF-16 instead and
// switch the console to UTF-8. On Linux the bytes pass through unchanged.
// Utf8Args and UseUtf8Console belong to main's thread before other threads start; EnvUtf8 and
// ReadStdin may be called from any thread (ReadStdin from one at a time). Nothing here fails
// loudly: a text that cannot be converted arrives with U+FFFD in place of what was lost.

#include <optional>
#include <string>
#include <vector>

namespace tunelov {

// main's arguments in UTF-8, kept alive for as long as this object, in argv's shape.
class Utf8Args {
public:
    Utf8Args(int argc, char** argv);
    Utf8Args(const Utf8Args&) = delete;
    Utf8Args& operator=(const Utf8Args&) = delete;

    int argc() const { return static_cast<int>(ptrs_.size()) - 1; }
    char** argv() { return ptrs_.data(); }

private:
    std::vector<std::string> store_;
    std::vector<char*> ptrs_; // into store_, ending with a null pointer as argv does
};

// The environment variable name in UTF-8, or nothing when it is unset.
std::optional<std::string> EnvUtf8(const char* name);

// Makes the console this program writes to (if any) show UTF-8 and, when typed into, give it.
void UseUtf8Console();

// Up to n (at least 4) bytes of standard input in UTF-8, as they come: 0 at its end, negative on
// an error. Interrupted reads are retried.
long ReadStdin(char* buf, unsigned n);

} // namespace tunelov
