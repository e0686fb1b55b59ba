#pragma once

// Line framing for the game stream: the longest line each side reads, and the splitter that cuts
// a byte stream into lines. A splitter belongs to one reader (no locking) and holds at most one
// line that is not whole yet, so it bounds its memory by the limit it is given; a line past that
// limit is reported by Feed returning false, after which the splitter is spent.

#include <cstddef>
#include <string>
#include <string_view>

namespace tunelov::proto {

inline constexpr std::size_t ServerMaxLine = 65535;   // server reads lines up to this long
inline constexpr std::size_t ClientMaxLine = 4194303; // client reads lines up to this long

// Splits a byte stream into lines, however the bytes are cut into reads. A line ends at '\n'; one
// '\r' right before it is dropped; a last line without '\n' counts at the end of the stream.
// A line longer than maxLine bytes (not counting its '\n') is an error that ends the stream.
// Used by one reader thread; no locking.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLine) : max_(maxLine) {}

    // Calls onLine(std::string_view) for every line completed by data, in order. Returns false
    // when a line grew past the limit; the splitter is then spent.
    template <class F> bool Feed(std::string_view data, F&& onLine);

    // At the end of the stream: the last line when bytes remain without a newline.
    bool Finish(std::string& last);

    // Gives back the buffer of a line that spanned reads, once no such line is held, so that
    // an idle reader keeps no memory.
    void Shrink() {
        if (partial_.empty() && partial_.capacity() > 256) {
            std::string().swap(partial_);
        }
    }

private:
    // Holds the start of a line until its end arrives; false past the longest line.
    bool Keep(std::string_view start);
    // Hands on the line that `end` completes, after what was held of it; false past the longest.
    template <class F> bool Complete(std::string_view end, F& onLine);

    std::size_t max_;
    std::string partial_;
    bool failed_ = false;
};

template <class F> bool LineSplitter::Feed(std::string_view data, F&& onLine) {
    if (failed_) {
        return false;
    }
    while (!data.empty()) {
        const std::size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
            return Keep(data);
        }
        const std::string_view end = data.substr(0, nl);
        data.remove_prefix(nl + 1);
        if (!Complete(end, onLine)) {
            return false;
        }
    }
    return true;
}

inline bool LineSplitter::Keep(std::string_view start) {
    if (partial_.size() + start.size() > max_) {
        failed_ = true;
        return false;
    }
    partial_.append(start);
    return true;
}

template <class F> bool LineSplitter::Complete(std::string_view end, F& onLine) {
    if (partial_.size() + end.size() > max_) {
        failed_ = true;
        return false;
    }
    std::string_view line = end;
    if (!partial_.empty()) {
        partial_.append(end);
        line = partial_;
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    onLine(line);
    partial_.clear();
    return true;
}

inline bool LineSplitter::Finish(std::string& last) {
    if (failed_ || partial_.empty()) {
        return false;
    }
    last = std::move(partial_);
    partial_.clear();
    if (!last.empty() && last.back() == '\r') {
        last.pop_back();
    }
    return true;
}

} // namespace tunelov::proto
