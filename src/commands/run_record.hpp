#pragma once
// The record a writing run keeps of what it changed (store/transactions): begun when the first
// package is about to change, each package's step added as it is done, closed with how the
// run ended. Nothing is recorded with KeepTransactions = 0.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "commands/context.hpp"
#include "store/transactions.hpp"

namespace vesk::commands {

struct RunRecord {
    std::optional<std::int64_t> id;  // set once the run changed something
};

/// Begins the run's record, unless it began already or the run keeps none: called before a
/// package's files change, so that a run killed then is recorded as interrupted.
Result<void> begin_record(const Context& context);

/// Adds what the run did to one package, beginning the run's record on its first change. A
/// run without a record (KeepTransactions = 0) records nothing.
Result<void> record_step(const Context& context, const store::TransactionPackage& step);

/// Closes the run's record, if it began, as complete or failed.
Result<void> close_record(const Context& context, bool succeeded);

/// What a registration did: installed, reinstalled (same version) or upgraded (another).
store::TransactionPackage install_step(std::string_view name,
                                       const std::optional<std::string>& before,
                                       std::string_view version, std::string_view reason,
                                       std::string_view digest);

}  // namespace vesk::commands
