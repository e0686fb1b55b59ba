// The line splitter fed a stream cut into arbitrary chunks, under the server's limit, the client's
// limit or a small one. Whatever the cuts, it must deliver exactly the lines of the whole stream,
// fail exactly at the first line longer than its limit, and deliver nothing after that.
//
// Input: one byte picks the limit, then a list of operations. An operation byte below 0x80 feeds
// that many of the following input bytes as one chunk; from 0x80 on it feeds a run of filler
// bytes whose length lies within a few bytes of the limit, in one chunk or two, so that both
// limits are reached at their exact edges without inputs of megabytes.

#include "proto/lines.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using tunelov::proto::LineSplitter;

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// A line as its length and hash: lines of megabytes are compared without keeping copies.
using Print = std::pair<std::size_t, std::size_t>;
Print print(std::string_view l) {
    return {l.size(), std::hash<std::string_view>{}(l)};
}

struct Expected {
    std::vector<Print> lines;
    bool fails = false;
};

// The lines of the whole stream, by the rules in proto/lines.h, computed the plain way.
Expected reference(std::string_view s, std::size_t max) {
    Expected e;
    for (;;) {
        const std::size_t nl = s.find('\n');
        std::string_view raw = s.substr(0, nl);
        if (raw.size() > max) {
            e.fails = true;
            return e;
        }
        if (nl == std::string_view::npos) {
            if (!raw.empty()) {
                if (raw.back() == '\r') {
                    raw.remove_suffix(1);
                }
                e.lines.push_back(print(raw));
            }
            return e;
        }
        if (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        e.lines.push_back(print(raw));
        s.remove_prefix(nl + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::size_t max = 0;
    int runsLeft = 4;
    // The client's limit costs megabytes per run, so it gets one input in eight.
    switch (data[0] % 8) {
    case 0:
        max = tunelov::proto::ServerMaxLine;
        break;
    case 1:
        max = tunelov::proto::ClientMaxLine;
        runsLeft = 1; // a run is megabytes
        break;
    default:
        max = data[0] / 8 % 16;
        break;
    }

    LineSplitter split(max);
    std::string stream;
    std::vector<Print> got;
    bool failed = false;
    const auto feed = [&](std::string_view chunk) {
        stream.append(chunk);
        const bool ok = split.Feed(chunk, [&](std::string_view l) { got.push_back(print(l)); });
        check(!(failed && ok)); // a spent splitter stays spent
        failed = failed || !ok;
    };

    std::size_t i = 1;
    while (i < size) {
        const std::uint8_t op = data[i++];
        if (op < 0x80) {
            const std::size_t n = std::min<std::size_t>(op, size - i);
            feed(std::string_view(reinterpret_cast<const char*>(data) + i, n));
            i += n;
        } else if (runsLeft > 0) {
            --runsLeft;
            const std::size_t len = max + 4 > (op & 7u) ? max + 4 - (op & 7u) : 0;
            static const std::string as(tunelov::proto::ClientMaxLine + 4, 'a');
            static const std::string crs(tunelov::proto::ClientMaxLine + 4, '\r');
            const std::string_view run = std::string_view(op & 0x10 ? crs : as).substr(0, len);
            if (op & 8) {
                feed(run.substr(0, len / 2));
                feed(run.substr(len / 2));
            } else {
                feed(run);
            }
        }
    }

    std::string last;
    const bool hasLast = split.Finish(last);
    check(!(failed && hasLast));
    if (hasLast) {
        got.push_back(print(last));
    }

    const Expected want = reference(stream, max);
    check(failed == want.fails);
    check(got == want.lines);
    return 0;
}
