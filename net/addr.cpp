/*
 * Turns addresses, errno values and the system's interface list into the text and records the rest
 * of the module uses, and opens bound IPv4 sockets. The sys helpers build on each other:
 * errnoError wraps errnoText, and addrText asks the kernel for an address and hands it to
 * sockaddrText. Interfaces walks the getifaddrs list once, with interfaceNamed finding or adding
 * the record and addrBytes copying the raw address bytes. Nothing is kept between calls, and
 * failures come back as a Result or as empty text.
 */
#include "net/net.h"
#include "net/sys.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace tunelov::net {

namespace sys {

// Uses the pointer strerror_r returns, not buf, because the GNU form may answer with a static
// string and leave buf untouched. Only an ASCII capital is lowered: "Connection refused" becomes
// "connection refused".
std::string errnoText(int e) {
    char buf[256];
    std::string text = strerror_r(e, buf, sizeof buf);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

Error errnoError(std::string_view prefix, int e) {
    return Error{std::string(prefix) + ": " + errnoText(e)};
}

// Each length check comes before its memcpy, so a truncated address is never read past its end.
// Copying into a local struct also avoids depending on the alignment of sa.
std::string sockaddrText(const sockaddr* sa, socklen_t len) {
    char host[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        // Appended piece by piece: g++ 12 at -O3 warns falsely about "[" + std::string(...).
        std::string text = "[";
        text.append(host).append("]:").append(std::to_string(ntohs(in6.sin6_port)));
        return text;
    }
    return "";
}

// An unconnected socket has no peer, so getpeername fails and the text is empty. sockaddr_storage
// has room for either family.
std::string addrText(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    if (fd < 0 || (peer ? getpeername(fd, sa, &len) : getsockname(fd, sa, &len)) != 0) {
        return "";
    }
    return sockaddrText(sa, len);
}

// With port 0 the system picks a free port, so the port in Bound is read back with getsockname,
// not copied from the argument. The option must be set before bind to affect it.
Result<Bound> bindAny(int type, int option, std::uint16_t port, std::string_view prefix) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errnoError(prefix, errno);
    }
    // From here each early return closes the socket. The Error is built before the guard's
    // destructor runs, so close cannot overwrite the errno being reported.
    FdGuard guard(fd);
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) != 0) {
        return errnoError(prefix, errno);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return errnoError(prefix, errno);
    }
    return Bound{guard.release(), ntohs(addr.sin_port)};
}

// Setting fd to -1 makes a second call harmless; otherwise it could close an unrelated descriptor
// that had been given the same number.
void closeFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void setNoDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

} // namespace sys

std::string Ipv4::Text() const {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// Strict dotted decimal: four parts of one to three digits, each at most 255, and no leading
// zeros, which some systems would read as octal.
Result<Ipv4> ParseIpv4(std::string_view text) {
    const Error bad{"invalid IPv4 address: " + std::string(text)};
    Ipv4 ip;
    std::string_view rest = text;
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t dot = rest.find('.');
        // The last part takes everything left, so extra text is caught below: in "1.2.3.4.5" it is
        // "4.5", where from_chars stops at the dot and the end check fails.
        const std::string_view part = i < 3 ? rest.substr(0, dot) : rest;
        // "0" passes but "00" and "01" do not. The limit of three characters keeps the value at
        // 999 or less, so the conversion cannot overflow.
        if ((i < 3 && dot == std::string_view::npos) || part.empty() || part.size() > 3 ||
            (part.size() > 1 && part[0] == '0')) {
            return bad;
        }
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Stopping short of the part's end means a non-digit, as in "1a"; "256" converts but fails
        // the range test.
        if (ec != std::errc{} || end != part.data() + part.size() || value > 255) {
            return bad;
        }
        ip.b[i] = static_cast<std::uint8_t>(value);
        if (i < 3) {
            rest.remove_prefix(dot + 1);
        }
    }
    return ip;
}

namespace {

// Gives 4 or 16 bytes in network order. A missing netmask, or one of another family, becomes an
// empty vector, which is how IfAddr marks an unknown mask.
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

// The returned reference points into list and is good only until the next push_back there, so the
// caller looks the name up again for each entry.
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
        return sys::errnoError("route ip+net", errno);
    }
    // Frees the whole system list on every way out, including an exception; the names and bytes
    // kept in list are copies.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> all(raw, freeifaddrs);
    std::vector<Interface> list;
    for (const ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) {
            continue;
        }
        Interface& itf = interfaceNamed(list, a->ifa_name);
        // Flags are combined over all entries of a name, so one entry with the flag is enough.
        itf.up = itf.up || (a->ifa_flags & IFF_UP) != 0;
        itf.broadcast = itf.broadcast || (a->ifa_flags & IFF_BROADCAST) != 0;
        itf.loopback = itf.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
        // The interface is already recorded by now, so one without any IP address still appears in
        // the result, with empty addrs.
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

} // namespace tunelov::net
