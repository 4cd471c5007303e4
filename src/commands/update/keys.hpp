#pragma once
// The trusted keys of one repository: /etc/vesk/keys/{REPOSITORY}/*.pub.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "formats/signature.hpp"

namespace vesk::update {

struct TrustedKey {
    std::string id;
    std::string path;
    formats::PKey key;
};

using KeyRing = std::vector<TrustedKey>;

/// The keys of `repository` under `keys_folder`: nullopt when it has no folder there or the
/// folder holds no "*.pub" file (the repository is unsigned). Fails with "unusable key {path}:
/// {why}" when the folder or a key file is a symlink, not owned by root, writable by group
/// or others, or a key is not an Ed25519 public key; with "the repository name '{name}' is
/// not one path component, ..." for a name that is empty, "." or "..", or holds a "/".
Result<std::optional<KeyRing>> load_trusted_keys(std::string_view keys_folder,
                                                 std::string_view repository);

/// The key of `id` in `keys`, or null.
const TrustedKey* find_key(const KeyRing& keys, std::string_view id);

}  // namespace vesk::update
