#include "net/net.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>
#else
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace tunelov::net {

namespace {

// The system's reason, starting with a small letter so that it reads well after a colon.
Error listError(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return Error{"route ip+net: " + text};
}

std::vector<std::uint8_t> addrBytes(const sockaddr* sa, int family) {
    if (sa == nullptr || sa->sa_family != family) {
        return {};
    }
    if (family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
        return {p, p + 4};
    }
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
    return {p, p + 16};
}

#ifdef _WIN32

std::string utf8Of(const wchar_t* wide) {
    if (wide == nullptr || *wide == L'\0') {
        return "";
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) {
        return "";
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.pop_back(); // the terminating zero
    return out;
}

std::string systemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n > 0 ? utf8Of(text) : "error " + std::to_string(code);
    LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
        out.pop_back();
    }
    return out;
}

// The mask of a prefix length, as many bytes as the address has.
std::vector<std::uint8_t> maskOf(unsigned prefix, std::size_t bytes) {
    std::vector<std::uint8_t> mask(bytes, 0);
    for (std::size_t i = 0; i < bytes && prefix > 0; ++i) {
        const unsigned bits = std::min(prefix, 8U);
        mask[i] = static_cast<std::uint8_t>(0xFF00U >> bits);
        prefix -= bits;
    }
    return mask;
}

Interface interfaceOf(const IP_ADAPTER_ADDRESSES& a) {
    Interface itf;
    itf.name = utf8Of(a.FriendlyName);
    itf.up = a.OperStatus == IfOperStatusUp;
    itf.loopback = a.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // Windows names no broadcast flag; point-to-point links and tunnels have no broadcast.
    itf.broadcast = !itf.loopback && a.IfType != IF_TYPE_PPP && a.IfType != IF_TYPE_TUNNEL;
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
        const sockaddr* sa = u->Address.lpSockaddr;
        if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) {
            continue;
        }
        IfAddr addr{.ip = addrBytes(sa, sa->sa_family), .mask = {}};
        addr.mask = maskOf(u->OnLinkPrefixLength, addr.ip.size());
        itf.addrs.push_back(std::move(addr));
    }
    return itf;
}

} // namespace

// The buffer GetAdaptersAddresses needs is only known by asking; adapters may appear between the
// calls, so it is asked a few times.
Result<std::vector<Interface>> Interfaces() {
    constexpr ULONG flags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<std::uint64_t> buf; // 8-byte aligned, as the records need
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.assign(size / sizeof(std::uint64_t) + 1, 0);
        size = static_cast<ULONG>(buf.size() * sizeof(std::uint64_t));
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc == ERROR_NO_DATA) {
        return std::vector<Interface>{};
    }
    if (rc != NO_ERROR) {
        return listError(systemText(rc));
    }
    std::vector<Interface> list;
    for (const auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr;
         a = a->Next) {
        list.push_back(interfaceOf(*a));
    }
    return list;
}

#else

Interface& interfaceNamed(std::vector<Interface>& list, const char* name) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [name](const Interface& i) { return i.name == name; });
    if (it != list.end()) {
        return *it;
    }
    Interface fresh;
    fresh.name = name;
    list.push_back(std::move(fresh));
    return list.back();
}

} // namespace

// getifaddrs lists one entry per interface and address (plus one per link-layer address); they
// are merged by name so that each interface appears once, in the order first seen.
Result<std::vector<Interface>> Interfaces() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        return listError(std::generic_category().message(errno));
    }
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> all(raw, freeifaddrs);
    std::vector<Interface> list;
    for (const ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) {
            continue;
        }
        Interface& itf = interfaceNamed(list, a->ifa_name);
        itf.up = itf.up || (a->ifa_flags & IFF_UP) != 0;
        itf.broadcast = itf.broadcast || (a->ifa_flags & IFF_BROADCAST) != 0;
        itf.loopback = itf.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (a->ifa_addr == nullptr) {
            continue;
        }
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        IfAddr addr{.ip = addrBytes(a->ifa_addr, family),
                    .mask = addrBytes(a->ifa_netmask, family)};
        itf.addrs.push_back(std::move(addr));
    }
    return list;
}

#endif

} // namespace tunelov::net
