/*
 * Counts failures per base under one mutex and picks the next base to try; recording and lookup
 * strip trailing slashes alike, so both spellings share one count.
 */
#include "net/failover.hpp"

#include "config/mirrors.hpp"

namespace vesk::net {

void count_failure(FailureTally& tally, std::string_view base) {
    std::lock_guard lock(tally.mutex);
    // A new key starts at 0, so the first failure makes it 1.
    ++tally.failures[std::string(config::without_trailing_slashes(base))];
}

bool usable(FailureTally& tally, std::string_view base) {
    std::lock_guard lock(tally.mutex);
    auto found = tally.failures.find(config::without_trailing_slashes(base));
    return found == tally.failures.end() || found->second < kFailuresBeforeSkipping;
}

std::size_t next_usable(FailureTally& tally, const std::vector<std::string>& bases,
                        std::size_t current) {
    // Never wraps round: with three bases and current 2, the result is 3.
    for (std::size_t i = current + 1; i < bases.size(); ++i) {
        if (usable(tally, bases[i])) return i;
    }
    return bases.size();
}

std::string cause_text(const Error& error) {
    return error.causes.empty() ? error.message : error.causes.back();
}

}  // namespace vesk::net
