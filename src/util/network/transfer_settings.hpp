#pragma once
// The environment variables that shape transfers: VESK_TIMEOUT and VESK_PARALLEL_DOWNLOADS.

#include "util/error.hpp"

namespace vesk::net {

constexpr unsigned kDefaultTimeoutSeconds = 30;
constexpr unsigned kDefaultParallelDownloads = 5;
constexpr unsigned kMaxParallelDownloads = 20;

/// Seconds a transfer may go without receiving a byte (0: no limit) from VESK_TIMEOUT's
/// `value` (null when unset: the default); fails unless it is a whole number.
Result<unsigned> parse_timeout(const char* value);

/// Downloads at once (1 to 20) from VESK_PARALLEL_DOWNLOADS's `value` (null: the default).
Result<unsigned> parse_parallel_downloads(const char* value);

/// The two read from the environment of this process.
Result<unsigned> transfer_timeout();
Result<unsigned> parallel_downloads();

}  // namespace vesk::net
