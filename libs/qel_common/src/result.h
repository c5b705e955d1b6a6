#pragma once
// The one value-or-error type of the code base. Errors carry the system's exact error text; an
// I/O error also carries its kind, which callers test (a missing file is not logged, say).

#include <cerrno>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel_common {

enum class ErrorKind {
    Other,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
};

class Error {
  public:
    Error() = default;
    Error(ErrorKind kind, std::string message, int os_code = 0)
        : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

    // An error of the operating system, displayed as "<strerror> (os error N)".
    static Error from_errno(int code);
    static Error last_os_error() { return from_errno(errno); }

    ErrorKind kind() const { return kind_; }
    int os_code() const { return os_code_; }
    const std::string& message() const { return message_; }

    // Wraps this error as the cause of a new one: "context: cause".
    Error context(std::string_view what) const;

    friend bool operator==(const Error&, const Error&) = default;

  private:
    ErrorKind kind_ = ErrorKind::Other;
    int os_code_ = 0;
    std::string message_;
};

// An I/O error of the given kind whose text is exactly the message.
inline Error io_error_with_message(ErrorKind kind, std::string message) {
    return Error(kind, std::move(message));
}

// Wraps an error object into an I/O error of kind "invalid data", keeping its text.
inline Error io_error_from_boxed(const Error& error) {
    return Error(ErrorKind::InvalidData, error.message(), error.os_code());
}

ErrorKind error_kind_from_errno(int code);

// The name of the kind as the detailed error form spells it ("NotFound", "Uncategorized" for
// Other).
std::string_view error_kind_name(ErrorKind kind);

// The detailed form of a system error: kind, code and the system's message.
std::string detailed_os_error(int code);

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

    template <typename U>
    T value_or(U&& fallback) const& {
        return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { return error_; }
    Error&& error() && { return std::move(error_); }

  private:
    Error error_;
    bool failed_ = false;
};

inline Result<void> ok_result() {
    return {};
}

}  // namespace qel_common
