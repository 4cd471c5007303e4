#pragma once
// SHA-256 digests of files and of bytes in memory.

#include <openssl/evp.h>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/handles.hpp"

namespace vesk {

/// Which step of hashing a file failed.
enum class DigestStep { open, read };

struct DigestError {
    DigestStep step;
    Error error;  // the OS error
};

/// The file's SHA-256 digest as 64 lowercase hex digits, read in pieces of at most 8192
/// bytes; fails with the step (open or read) and the OS error.
std::expected<std::string, DigestError> sha256_file(const std::string& path);

/// The SHA-256 digest of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace vesk
