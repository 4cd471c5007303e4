#pragma once
// Installing a package archive from disk: what `vesk add ./hello-1.1.tar.zst` starts from.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/cache_db.hpp"

namespace vesk::add {

/// True for a request that names an archive on disk rather than a package: it holds a "/".
bool is_archive_request(std::string_view request);

/// An archive unpacked for installation: the record its metadata.json gives, with the
/// archive's SHA-256 as its digest and no address, and the working folder it was unpacked into.
struct LocalArchive {
    store::PackageRecord record;
    std::string folder;
};

/// Unpacks the archive at `path` into the working folder of the package it holds
/// ("{extracted}/{name}" in the running user's extraction folder, replacing an earlier one),
/// hashing it on the way, and reads its metadata.json: name and version each one safe path
/// component, and the `depends` array. The archive itself is only read, once. Fails with
/// "ERROR: {path} is not a package archive: {why}" (the system error for a file that cannot
/// be opened or read), leaving no working folder, or with the working folder's error.
Result<LocalArchive> open_local_archive(const std::string& path);

}  // namespace vesk::add
