#pragma once
// The record of every run that changed the system: tables `transactions` (one row per run,
// with its command line and how it ended) and `transaction_packages` (what it did to each
// package, in order) of the local database.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vesk::store {

// How a recorded run stands. A run is recorded as interrupted until it ends, so that one
// killed part-way reads as what it is.
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kInterrupted = "interrupted";
inline constexpr std::string_view kUndone = "undone";

struct TransactionRow {
    std::int64_t id = 0;
    std::string started;  // "YYYY-MM-DD HH:MM:SS", UTC
    std::string state;
    std::string command;  // the arguments after "vesk", as typed, joined by blanks
};

/// What a run did to one package.
struct TransactionPackage {
    std::string action;       // installed, reinstalled, upgraded, removed, replaced
    std::string name;
    std::string old_version;  // empty when it was not installed
    std::string new_version;  // empty when it is no longer installed
    std::string reason;       // explicit or dependency; empty when unknown
    std::string digest;       // the archive's SHA-256; empty when none
    std::string other;        // the package that replaced it
};

/// Creates both tables when missing. The error is SQLite's text.
Result<void> create_transaction_tables(sqlite3* db);

/// Starts the record of a run: a new id above every earlier one, state interrupted.
Result<std::int64_t> begin_transaction(sqlite3* db, std::string_view started,
                                       std::string_view command);

/// Adds what the run did to one package, after what it recorded before; meant for the
/// transaction that writes the package's rows.
Result<void> record_transaction_package(sqlite3* db, std::int64_t id,
                                        const TransactionPackage& package);

/// Sets the state of the record `id`.
Result<void> set_transaction_state(sqlite3* db, std::int64_t id, std::string_view state);

/// Every recorded run, oldest first; none without the tables.
Result<std::vector<TransactionRow>> list_transactions(sqlite3* db);

/// The record `id`; nullopt when there is none.
Result<std::optional<TransactionRow>> find_transaction(sqlite3* db, std::int64_t id);

/// What the run `id` did, in its order.
Result<std::vector<TransactionPackage>> transaction_packages(sqlite3* db, std::int64_t id);

/// The interrupted runs not reported yet, oldest first; each is marked as reported.
Result<std::vector<std::int64_t>> take_unreported_interruptions(sqlite3* db,
                                                                std::int64_t except);

}  // namespace vesk::store
