/*
 * Computes SHA-256 digests through OpenSSL and writes them as lowercase hex. sha256_file feeds a
 * file piece by piece into a digest context, so its memory use does not grow with the file, and
 * its error tells a failed open from any later failure. sha256_hex hashes bytes already in memory
 * with one call.
 */
#include "base/sha256.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/handles.hpp"

namespace vesk {
namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, Closer<EVP_MD_CTX_free>>;

constexpr std::size_t kPieceSize = 8192;

// Everything that fails after the open is reported as the read step. That includes OpenSSL's
// failures, which carry no errno and are given ENOMEM.
std::unexpected<DigestError> read_failure(int errnum) {
    return std::unexpected(DigestError{DigestStep::read, os_error(errnum)});
}

}  // namespace

std::expected<std::string, DigestError> sha256_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(DigestError{DigestStep::open, os_error(errno)});

    // OpenSSL only fails here when it cannot allocate.
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return read_failure(ENOMEM);
    }
    std::array<unsigned char, kPieceSize> piece;
    for (;;) {
        // An interrupted read is a failure like any other: no retry.
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) return read_failure(errno);
        if (n == 0) break;
        // Only the first n bytes belong to this read; a short read leaves older or unset bytes
        // behind them.
        if (EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(n)) != 1) {
            return read_failure(ENOMEM);
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        return read_failure(ENOMEM);
    }

    std::string hex;
    hex.reserve(2 * length);
    // The array has room for OpenSSL's longest digest, so length, not its size, bounds the loop.
    // Zero padding keeps two digits per byte: 0x0a becomes "0a".
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    std::string hex;
    for (const unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

}  // namespace vesk
