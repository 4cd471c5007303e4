/*
 * Decides whether a signature file and the index it describes may be accepted, using only its
 * arguments, the current time included. check_signature works from the raw text to a parsed file,
 * check_index then ties the index bytes to that file, and trust_state turns the file into the
 * record that later serial and expiry checks compare against.
 */
#include "commands/update/verify.hpp"

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "formats/time.hpp"

namespace vesk::update {
namespace {

// Returns the bare unexpected, which converts to the Result of whichever check calls it.
std::unexpected<Error> check_failed(std::string_view what) {
    return fail(fmt::format("signature check failed: {}", what));
}

// Rollback: an older index replayed by a mirror. The same serial passes only for the very
// index that was trusted with it.
Result<void> check_serial(const formats::SignatureFile& file,
                          const std::optional<store::TrustState>& trust) {
    // With no earlier state there is nothing to compare, so any serial is accepted. After serial
    // 7, 6 is refused, 7 needs the same hash and 8 passes.
    if (!trust) return {};
    if (file.serial < trust->serial) {
        return check_failed(fmt::format("serial {} is older than the trusted serial {}",
                                        file.serial, trust->serial));
    }
    if (file.serial == trust->serial && file.index_sha256 != trust->index_sha256) {
        return check_failed(
            fmt::format("serial {} was already trusted with a different index", file.serial));
    }
    return {};
}

// Freeze: an index no longer refreshed. Comparing with the last trusted creation time as well
// keeps a clock set back from reviving an old index.
Result<void> check_expiry(const formats::SignatureFile& file,
                          const std::optional<store::TrustState>& trust, std::int64_t now) {
    // An index expiring exactly at now is already expired. If the trusted creation time is 1000
    // and the clock is set back to 800, a file expiring at 900 passes the first test but fails the
    // second.
    if (file.expires <= now || (trust && file.expires <= trust->created)) {
        return check_failed(fmt::format("expired on {} UTC", formats::utc_text(file.expires)));
    }
    return {};
}

}  // namespace

Result<formats::SignatureFile> check_signature(std::string_view text, const KeyRing& keys,
                                               std::string_view repository,
                                               const std::optional<store::TrustState>& trust,
                                               std::int64_t now) {
    auto file = formats::parse_signature_file(text);
    if (!file) {
        return check_failed(fmt::format("malformed signature file ({})", file.error().message));
    }
    // The key id comes from the still unverified text; it merely selects a key from the ring, and
    // the signature must then hold under that key.
    const TrustedKey* key = find_key(keys, file->key_id);
    if (key == nullptr) return check_failed(fmt::format("signed by unknown key {}", file->key_id));
    if (!formats::verify(key->key.get(), formats::signed_text(*file), file->signature)) {
        return check_failed(fmt::format("bad signature by key {}", file->key_id));
    }
    // One key may sign for several repositories, so a valid signature alone does not show that the
    // file belongs to this one.
    if (file->repository != repository) {
        return check_failed(fmt::format("signed for repository '{}'", file->repository));
    }
    if (auto fresh = check_freshness(*file, trust, now); !fresh) {
        return std::unexpected(fresh.error());
    }
    return file;
}

Result<void> check_freshness(const formats::SignatureFile& file,
                             const std::optional<store::TrustState>& trust, std::int64_t now) {
    if (auto serial = check_serial(file, trust); !serial) return serial;
    return check_expiry(file, trust, now);
}

Result<void> check_index(std::string_view index, const formats::SignatureFile& signature) {
    // The size is compared first, so an index of the wrong length is refused without hashing it.
    if (index.size() != signature.index_size || sha256_hex(index) != signature.index_sha256) {
        return check_failed("the index does not match its signature");
    }
    return {};
}

store::TrustState trust_state(std::string_view repository,
                              const formats::SignatureFile& signature) {
    return store::TrustState{std::string(repository), signature.key_id,  signature.serial,
                             signature.created,       signature.expires, signature.index_sha256};
}

}  // namespace vesk::update
