#pragma once
// SHA-256 of whole files for the file facts, with libcrypto loaded only once a file is hashed:
// linked into `vesk`, loading it would cost every query about as much again as its start-up,
// and only `check` among the queries hashes anything.

#include <string>

#include "base/error.hpp"

namespace vesk {

/// The SHA-256 of what is left to read from `fd`, as 64 lowercase hex digits. Fails with the
/// loader's text when libcrypto cannot be loaded, or with the OS error of a read.
Result<std::string> sha256_of_fd(int fd);

}  // namespace vesk
