#pragma once
// base/ (vesk): error values, C handles, files, processes, UTF-8, SHA-256 and file digests.
// Error values: a message over an ordered chain of causes, outermost first.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct Error {
    std::string message;
    std::vector<std::string> causes;
};

template <typename T = void>
using Result = std::expected<T, Error>;

/// An error with a message and no cause, ready to return from a Result function.
std::unexpected<Error> fail(std::string message);

/// Puts `message` over `inner`: the old message becomes the first cause.
Error wrap(Error inner, std::string message);

/// Shorthand for `std::unexpected(wrap(inner, message))`.
std::unexpected<Error> fail_over(Error inner, std::string message);

/// The operating system's text for `errnum` (strerror), as an error without causes.
Error os_error(int errnum);

/// The multi-line report printed after "Error: ": message, then "Caused by:" and the causes.
std::string format_report(const Error& error);

}  // namespace vesk
