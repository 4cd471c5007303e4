/*
 * Builds error values and turns them into text. Each wrapping moves the current message to the
 * front of the causes, so the chain always reads from the outermost failure to the innermost, and
 * the report prints it in that order.
 */
#include "base/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace vesk {

std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message), {}});
}

Error wrap(Error inner, std::string message) {
    Error outer{std::move(message), {}};
    outer.causes.reserve(inner.causes.size() + 1);
    outer.causes.push_back(std::move(inner.message));
    for (auto& cause : inner.causes) outer.causes.push_back(std::move(cause));
    return outer;
}

std::unexpected<Error> fail_over(Error inner, std::string message) {
    return std::unexpected(wrap(std::move(inner), std::move(message)));
}

Error os_error(int errnum) { return Error{std::strerror(errnum), {}}; }

std::string format_report(const Error& error) {
    std::string report = error.message;
    if (error.causes.empty()) return report;
    report += "\n\nCaused by:";
    // A single cause is indented without a number; several are numbered from 0, right-aligned to
    // five columns, as in "    0: ".
    if (error.causes.size() == 1) {
        report += "\n    " + error.causes.front();
        return report;
    }
    for (std::size_t i = 0; i < error.causes.size(); ++i) {
        report += fmt::format("\n{:>5}: {}", i, error.causes[i]);
    }
    return report;
}

}  // namespace vesk
