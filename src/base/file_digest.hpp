#pragma once
// SHA-256 of whole files for the file facts, with libcrypto loaded only once a file is hashed:
// linked into `vesk`, loading it would cost every query about as much again as its start-up,
// and only `check` among the queries hashes anything.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/error.hpp"

struct evp_md_ctx_st;

namespace vesk {

/// The SHA-256 of what is left to read from `fd`, as 64 lowercase hex digits. Fails with the
/// loader's text when libcrypto cannot be loaded, or with the OS error of a read.
Result<std::string> sha256_of_fd(int fd);

/// A SHA-256 fed piece by piece, for data hashed while it passes through on its way elsewhere.
/// One stream serves one digest after another on the thread that made it.
class Sha256Stream {
public:
    Sha256Stream() = default;
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    ~Sha256Stream();

    /// Starts a new digest, dropping any unfinished one. Fails with the loader's text when
    /// libcrypto cannot be loaded, or with ENOMEM.
    Result<void> start();
    /// Adds `size` bytes; fails with ENOMEM.
    Result<void> add(const void* data, std::size_t size);
    /// Adds `count` zero bytes (a hole of a sparse file); fails with ENOMEM.
    Result<void> add_zeros(std::uint64_t count);
    /// The digest of everything added since `start`, as 64 lowercase hex digits.
    Result<std::string> finish();

private:
    evp_md_ctx_st* context_ = nullptr;
};

/// What a file held when it was written: its size and SHA-256 (64 lowercase hex digits).
struct WrittenFile {
    std::uint64_t size = 0;
    std::string sha256;
};

/// Files written by this process, by (device, inode) of what was written: a hard link made
/// to one of them finds it too, and a path written again names another inode.
using WrittenFiles = std::map<std::pair<dev_t, ino_t>, WrittenFile>;

}  // namespace vesk
