/*
 * Puts system calls behind one set of functions, the Windows or POSIX variant being picked by the
 * preprocessor. Random bytes pass from osRandom, which reports how many it got, through
 * SystemRandom, which makes up the shortfall, to RandomHex, which spells them as text. The
 * remaining functions stand alone.
 */
#include "base/os.h"

#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <bcrypt.h>
#else
#include <cerrno>
#include <pthread.h>
#include <sys/random.h>
#endif

namespace tunelov {

namespace {

// Fills out from the system's source; how many bytes it gave.
std::size_t osRandom(std::span<std::uint8_t> out) {
#ifdef _WIN32
    const auto n = static_cast<ULONG>(out.size());
    const NTSTATUS st = BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return st >= 0 ? out.size() : 0;
#else
    // getrandom may be interrupted or deliver fewer bytes than asked for.
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // Any other error ends the loop; the bytes delivered so far still count, and
            // SystemRandom supplies the rest.
            break;
        }
    }
    return got;
#endif
}

} // namespace

void SystemRandom(std::span<std::uint8_t> out) {
    std::size_t got = osRandom(out);
    std::random_device dev;
    // Continues where osRandom stopped: with 16 bytes wanted and 10 delivered, only indexes 10 to
    // 15 come from dev.
    for (; got < out.size(); ++got) {
        out[got] = static_cast<std::uint8_t>(dev());
    }
}

std::string RandomHex(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    SystemRandom(raw);
    constexpr std::string_view hex = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes);
    for (const std::uint8_t b : raw) {
        // The high nibble goes first: 0xA7 becomes "a7".
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

std::tm LocalTime(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

void NameThisThread(const char* name) {
#ifdef _WIN32
    // Looked up at run time: older Windows has no SetThreadDescription, and MinGW's headers do
    // not declare it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto set = kernel ? reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
                                  GetProcAddress(kernel, "SetThreadDescription")))
                            : nullptr;
    // The limit of 63 below includes the terminator; a longer name makes the conversion return 0,
    // and the thread stays unnamed.
    wchar_t wide[64] = {};
    if (set && MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 63) > 0) {
        (void)set(GetCurrentThread(), wide);
    }
#else
    (void)pthread_setname_np(pthread_self(), name);
#endif
}

void PresetEnv(const char* name, const char* value) {
#ifdef _WIN32
    // _putenv_s overwrites, so the check must come first; setenv does it itself through its final
    // 0.
    if (std::getenv(name) == nullptr) {
        (void)_putenv_s(name, value);
    }
#else
    (void)setenv(name, value, 0);
#endif
}

} // namespace tunelov
