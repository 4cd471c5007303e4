#pragma once
// Key pairs for signed repositories and the signature file beside an index.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "formats/signature.hpp"

namespace vesk::repo {

inline constexpr int kDefaultValidDays = 30;
inline constexpr int kMaxValidDays = 36500;

/// Writes a new key pair: "{prefix}.key" (PKCS#8 PEM, mode 0600) and "{prefix}.pub" (PEM),
/// both created exclusively (an existing file is never overwritten). Returns the key id.
Result<std::string> generate_key_pair(const std::string& prefix);

struct SignRequest {
    std::string index_path;  // the index to sign; the signature goes to "{index_path}.sig"
    std::string key_path;    // the secret key
    std::string repository;
    int valid_days = kDefaultValidDays;
    std::optional<std::int64_t> created;  // SOURCE_DATE_EPOCH; the current time otherwise
};

/// Reads the secret key: an Ed25519 private key in a file that neither group nor others can
/// read. Fails with one line naming the file.
Result<formats::PKey> read_secret_key(const std::string& key_path);

struct Signed {
    std::string path;
    std::int64_t serial;
    std::int64_t expires;
};

/// Signs the index bytes `index` (the content of request.index_path) and writes the
/// signature file through a temporary file and a rename. The serial is the creation time,
/// raised to one more than the serial of a signature already at that path when that one is
/// not lower (a malformed one there is an error).
Result<Signed> sign_index(const SignRequest& request, std::string_view index);

/// Reads request.index_path and signs it.
Result<Signed> sign_index_file(const SignRequest& request);

}  // namespace vesk::repo
