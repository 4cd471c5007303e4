#pragma once
// Ed25519 keys and the signature file of a repository index (index.json.sig): writing it,
// reading it strictly, and checking its signature. OpenSSL EVP only.
//
// The file is LF-terminated lines, in this order and no other:
//   vesk-index-signature 1
//   repository NAME
//   serial N
//   created SECONDS      (UTC seconds since 1970)
//   expires SECONDS
//   index-size BYTES
//   index-sha256 HEX64
//   key HEX16            (key id: first 16 hex digits of SHA-256 of the raw public key)
//   signature HEX128     (Ed25519 over every byte before this line)

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/handles.hpp"

namespace vesk::formats {

using PKey = std::unique_ptr<EVP_PKEY, Closer<EVP_PKEY_free>>;

inline constexpr std::size_t kMaxSignatureFileSize = 4096;
inline constexpr std::string_view kFormatLine = "vesk-index-signature 1";
// 9999-12-31 23:59:59 UTC: the latest creation or expiry time a signature file may hold.
inline constexpr std::int64_t kLatestTime = 253402300799;

struct SignatureFile {
    std::string repository;
    std::int64_t serial = 0;
    std::int64_t created = 0;
    std::int64_t expires = 0;
    std::uint64_t index_size = 0;
    std::string index_sha256;  // 64 lowercase hex digits
    std::string key_id;        // 16 lowercase hex digits
    std::string signature;     // 128 lowercase hex digits
};

/// Reads a signature file strictly; the error says what is wrong ("line 3: expected
/// `serial`", "larger than 4096 bytes", ...).
Result<SignatureFile> parse_signature_file(std::string_view text);

/// The lines the signature covers (every line but the last), each ending in LF.
std::string signed_text(const SignatureFile& file);

/// The whole file: signed_text, then the signature line.
std::string render_signature_file(const SignatureFile& file);

/// True when `name` can be written on the repository line (not empty, no control bytes).
bool is_valid_repository_name(std::string_view name);

/// A new Ed25519 key pair.
Result<PKey> generate_key();

/// The private key as PKCS#8 PEM, the public key as PEM.
Result<std::string> private_key_pem(EVP_PKEY* key);
Result<std::string> public_key_pem(EVP_PKEY* key);

/// Reads a PEM public key; fails with "not an Ed25519 public key" for anything else.
Result<PKey> read_public_key(std::string_view pem);

/// Reads a PEM private key; fails with "not an Ed25519 private key" for anything else.
Result<PKey> read_private_key(std::string_view pem);

/// The key id of a key (public or private): 16 lowercase hex digits.
Result<std::string> key_id(EVP_PKEY* key);

/// The Ed25519 signature of `message` as 128 lowercase hex digits.
Result<std::string> sign(EVP_PKEY* key, std::string_view message);

/// True when `signature_hex` is a valid signature of `message` by `key`.
bool verify(EVP_PKEY* key, std::string_view message, std::string_view signature_hex);

}  // namespace vesk::formats
