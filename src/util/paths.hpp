/*
 * Holds the fixed paths as compile-time constants, so code that needs a location shares one
 * spelling of it.
 */
#pragma once
// Every fixed location vesk uses.

#include <string_view>

namespace vesk::paths {

inline constexpr std::string_view kRepositoriesConf = "/etc/vesk/repositories.conf";
// One folder of trusted *.pub keys per repository name.
inline constexpr std::string_view kKeysFolder = "/etc/vesk/keys";
// Each file constant repeats its folder's text instead of being built from it, so a folder and the
// files below it have to be changed together.
inline constexpr std::string_view kLocalDbFolder = "/tmp/var/lib/vesk";
inline constexpr std::string_view kLocalDb = "/tmp/var/lib/vesk/local.db";
inline constexpr std::string_view kLockFile = "/tmp/var/lib/vesk/lock";
inline constexpr std::string_view kCacheDbFolder = "/tmp/var/cache/vesk";
inline constexpr std::string_view kCacheDb = "/tmp/var/cache/vesk/sync.db";
inline constexpr std::string_view kWorkFolder = "/tmp/vesk";
inline constexpr std::string_view kDownloadsFolder = "/tmp/vesk/downloads";
inline constexpr std::string_view kExtractedFolder = "/tmp/vesk/extracted";
inline constexpr std::string_view kManifestFolder = "/var/lib/vesk/manifest";

}  // namespace vesk::paths
