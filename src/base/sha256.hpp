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

/// A SHA-256 digest of bytes that come piece by piece: add each piece in order, then take the
/// digest once.
class Sha256Stream {
public:
    Sha256Stream();
    /// Hashes `bytes` after what came before.
    void add(std::span<const std::byte> bytes);
    /// The digest of everything added, as 64 lowercase hex digits; fails with the OS error
    /// ENOMEM when OpenSSL could not allocate on the way.
    Result<std::string> digest();

private:
    std::unique_ptr<EVP_MD_CTX, Closer<EVP_MD_CTX_free>> context_;
    bool failed_ = false;
};

}  // namespace vesk
