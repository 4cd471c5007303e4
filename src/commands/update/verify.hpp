#pragma once
// The checks a signed repository's signature file and index must pass before anything of
// them is stored.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "commands/update/keys.hpp"
#include "formats/signature.hpp"
#include "store/cache_db.hpp"
#include "store/trust.hpp"

namespace vesk::update {

/// Reads and checks the signature file of `repository`, in this order: format, known key,
/// signature, repository name, serial against `trust`, expiry against `now` and the trusted
/// creation time. Fails with the "signature check failed: ..." text.
Result<formats::SignatureFile> check_signature(std::string_view text, const KeyRing& keys,
                                               std::string_view repository,
                                               const std::optional<store::TrustState>& trust,
                                               std::int64_t now);

/// The serial and expiry checks alone, against `trust` as it is now: check_signature ran them
/// against the trust state read before the fetches started, and an earlier entry of the same
/// repository name may have stored a newer one since.
Result<void> check_freshness(const formats::SignatureFile& file,
                             const std::optional<store::TrustState>& trust, std::int64_t now);

/// Checks that `index` is exactly the bytes the signature names (size and SHA-256).
Result<void> check_index(std::string_view index, const formats::SignatureFile& signature);

/// The trust state to store once the index of `signature` is stored.
store::TrustState trust_state(std::string_view repository, const formats::SignatureFile& signature);

}  // namespace vesk::update
