#pragma once

// Failures as values: every fallible call across a module boundary returns a Result<T> (or
// Result<void>) holding either the value or an Error, one line of text for people. No exception
// crosses a module or a thread. Plain values: as thread-safe as the T they hold.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tunelov {

// An error that crosses a module boundary as a value: one line of text for people. refused: the
// peer turned us down and text is its own reason, to be shown as it stands.
struct Error {
    std::string text;
    bool refused = false;
};

// Either a value or an Error. Modules return these instead of throwing.
template <class T> class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *err_; }

private:
    std::optional<Error> err_;
};

inline Result<void> Ok() {
    return {};
}

} // namespace tunelov
