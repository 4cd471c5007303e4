#pragma once
// Failures of each base address in one run: after its third a base gets no new request.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vesk::net {

inline constexpr int kFailuresBeforeSkipping = 3;

/// Shared by the threads of one command; every call takes the lock.
struct FailureTally {
    std::mutex mutex;
    std::map<std::string, int, std::less<>> failures;  // by base, trailing "/" removed
};

/// Counts one failure of `base`.
void count_failure(FailureTally& tally, std::string_view base);

/// True while `base` has failed fewer than three times.
bool usable(FailureTally& tally, std::string_view base);

/// The first index after `current` whose base is usable; `bases.size()` when there is none.
std::size_t next_usable(FailureTally& tally, const std::vector<std::string>& bases,
                        std::size_t current);

/// The innermost cause of `error` (the transfer's own text), or its message when it has none.
std::string cause_text(const Error& error);

}  // namespace vesk::net
