#pragma once

// The few calls the operating system offers differently on Linux and on Windows, one place each,
// so that no other file has to know which system it runs on. Any thread may call them; none
// keeps state. Failures that only lose a convenience (a thread's name) are ignored; the random
// source falls back rather than fail, since a room must still be foundable.

#include <cstdint>
#include <ctime>
#include <span>
#include <string>

namespace tunelov {

// Fills out from the system's cryptographic source (getrandom, BCryptGenRandom); should that
// fail, from std::random_device.
void SystemRandom(std::span<std::uint8_t> out);
// bytes random bytes from SystemRandom as lower-case hex: a secret that travels as text.
std::string RandomHex(std::size_t bytes);

// The local calendar time of t.
std::tm LocalTime(std::time_t t);

// Names the calling thread for debuggers and top -H (at most 15 bytes are kept on Linux).
void NameThisThread(const char* name);

// Sets the environment variable name to value unless it is already set: a preset the user can
// override from outside.
void PresetEnv(const char* name, const char* value);

} // namespace tunelov
