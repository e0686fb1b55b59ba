#include "base/console.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace tunelov {

namespace {

#ifdef _WIN32
std::string toUtf8(const wchar_t* w, int len) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, w, len, out.data(), n, nullptr, nullptr);
    }
    return out;
}

// A console's input read as UTF-16 and handed on as UTF-8. The high half of a surrogate pair
// that ends one read waits for its low half in the next, so no letter is cut in two.
long readConsole(HANDLE in, char* buf, unsigned n) {
    static wchar_t carried = 0;
    wchar_t wide[1366]; // 4096 / 3: every UTF-16 unit becomes at most three bytes
    DWORD max = static_cast<DWORD>(n / 3 < 1366 ? n / 3 : 1366);
    DWORD got = 0;
    DWORD start = 0;
    if (carried != 0) {
        wide[start++] = carried;
        carried = 0;
    }
    if (!ReadConsoleW(in, wide + start, max - start, &got, nullptr)) {
        return -1;
    }
    got += start;
    if (got == 0 || wide[0] == 0x1a) { // Ctrl+Z at a line's start ends the input, as on a pipe
        return 0;
    }
    if (got > 1 && wide[got - 1] >= 0xd800 && wide[got - 1] < 0xdc00) {
        carried = wide[--got];
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(got), buf,
                                          static_cast<int>(n), nullptr, nullptr);
    return bytes > 0 ? bytes : -1;
}
#endif

} // namespace

Utf8Args::Utf8Args(int argc, char** argv) {
#ifdef _WIN32
    int wargc = 0;
    if (wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc)) {
        for (int i = 0; i < wargc; ++i) {
            store_.push_back(toUtf8(wargv[i], static_cast<int>(wcslen(wargv[i]))));
        }
        LocalFree(wargv);
    }
    if (store_.empty())
#endif
    {
        store_.assign(argv, argv + argc);
    }
    for (auto& s : store_) {
        ptrs_.push_back(s.data());
    }
    ptrs_.push_back(nullptr);
}

std::optional<std::string> EnvUtf8(const char* name) {
#ifdef _WIN32
    const std::wstring wname(name, name + std::char_traits<char>::length(name)); // names are ASCII
    if (const wchar_t* v = _wgetenv(wname.c_str())) {
        return toUtf8(v, static_cast<int>(std::char_traits<wchar_t>::length(v)));
    }
    return std::nullopt;
#else
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}

void UseUtf8Console() {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
#endif
}

long ReadStdin(char* buf, unsigned n) {
#ifdef _WIN32
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) {
        return readConsole(in, buf, n);
    }
#endif
    for (;;) {
#ifdef _WIN32
        const long got = _read(0, buf, n);
#else
        const long got = ::read(STDIN_FILENO, buf, n);
#endif
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

} // namespace tunelov
