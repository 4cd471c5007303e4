#pragma once
// system/ (vesk::system): the managed root: paths and Root, staying beneath it, the run lock,
// stamps, manifests, placed files as seen on disk.
// Every fixed location vesk uses, and the root they are placed under.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vesk::system {

inline constexpr std::string_view kRepositoriesConf = "/etc/vesk/repositories.conf";
// "{base URL} {mirror base URL}" lines: the other addresses of a configured repository.
inline constexpr std::string_view kMirrorsConf = "/etc/vesk/mirrors.conf";
// One folder of trusted *.pub keys per repository name.
inline constexpr std::string_view kKeysFolder = "/etc/vesk/keys";
inline constexpr std::string_view kLocalDbFolder = "/var/lib/vesk";
inline constexpr std::string_view kLocalDb = "/var/lib/vesk/local.db";
inline constexpr std::string_view kCacheDbFolder = "/var/cache/vesk";
inline constexpr std::string_view kCacheDb = "/var/cache/vesk/sync.db";
inline constexpr std::string_view kManifestFolder = "/var/lib/vesk/manifest";
// Where vesk 1.1.0 kept the databases, below a /tmp that a reboot or a cleaner may empty.
inline constexpr std::string_view kOldLocalDb = "/tmp/var/lib/vesk/local.db";
inline constexpr std::string_view kOldCacheDb = "/tmp/var/cache/vesk/sync.db";

// On the host whatever the root: the run lock (in a folder only root can write, so no other
// user can create or hold it first) and the working folders.
inline constexpr std::string_view kLockFolder = "/run";
inline constexpr std::string_view kLockFile = "/run/vesk.lock";
inline constexpr std::string_view kWorkFolder = "/tmp/vesk";
inline constexpr std::string_view kDownloadsFolder = "/tmp/vesk/downloads";
inline constexpr std::string_view kExtractedFolder = "/tmp/vesk/extracted";

/// The extraction folder of the user `uid`: kExtractedFolder for root, whose /tmp/vesk it
/// is; "/tmp/vesk-{uid}/extracted" for another user, who unpacks an archive on disk there to
/// read its metadata for a dry run.
std::string extracted_folder_of(uid_t uid);

/// The system vesk manages: the running one ("/"), or the one installed in a folder given
/// with --root. Fixed locations and package paths are placed under it with `at`.
struct Root {
    std::string dir;  // empty for "/"; otherwise absolute, resolved, without a trailing "/"

    bool is_host() const { return dir.empty(); }
    /// `inside`, an absolute path as the managed system sees it, as seen from the host.
    std::string at(std::string_view inside) const;
    /// The root folder itself: "/" or the folder.
    std::string top() const { return dir.empty() ? std::string("/") : dir; }
};

/// The root named by --root `option` (relative to the working folder; nullopt for none):
/// it must be an existing folder. "/" and every name of it give the host's root. Fails with
/// "ERROR: Unable to use {option} as the root" over the OS error.
Result<Root> make_root(const std::optional<std::string>& option);

}  // namespace vesk::system
