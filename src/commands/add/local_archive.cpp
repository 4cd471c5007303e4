#include "commands/add/local_archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>

#include "base/file_digest.hpp"
#include "base/fs.hpp"
#include "base/handles.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "commands/add/metadata.hpp"
#include "formats/tar.hpp"
#include "formats/zstd_stream.hpp"
#include "system/manifest.hpp"
#include "system/paths.hpp"

namespace vesk::add {
namespace {

// Unpacks the archive behind `fd` into `folder` and gives its SHA-256. The file is read once,
// so the digest is that of exactly what was unpacked, and a pipe works as well as a file.
Result<std::string> unpack(UniqueFd fd, const std::string& folder) {
    auto stream = formats::open_zstd_stream(std::move(fd));
    if (!stream) return std::unexpected(stream.error());
    Sha256Stream digest;
    if (auto started = digest.start(); !started) return std::unexpected(started.error());
    std::optional<Error> failure;
    stream->on_read = [&](std::span<const std::byte> piece) {
        if (auto added = digest.add(piece.data(), piece.size()); !added && !failure) {
            failure = added.error();
        }
    };
    if (auto unpacked =
            formats::unpack_tar([&stream] { return formats::pull_zstd(*stream); }, folder);
        !unpacked) {
        return std::unexpected(unpacked.error());
    }
    // Whatever follows the end of the tar is part of the archive's digest all the same.
    std::array<std::byte, 64 * 1024> piece;
    for (;;) {
        const ssize_t n = ::read(stream->fd.get(), piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) break;
        if (auto added = digest.add(piece.data(), static_cast<std::size_t>(n)); !added) {
            return std::unexpected(added.error());
        }
    }
    if (failure) return std::unexpected(std::move(*failure));
    return digest.finish();
}

// The dependency requests must name packages: "name" or "name@version".
Result<void> check_depends(const std::vector<std::string>& depends) {
    for (const auto& request : depends) {
        const std::string_view name = std::string_view(request).substr(0, request.find('@'));
        if (name.empty() || !system::is_safe_name(name)) {
            return fail(fmt::format("invalid dependency '{}'", request));
        }
    }
    return {};
}

// The record of the unpacked `folder`; the error is the why of the refusal.
Result<store::PackageRecord> read_record(const std::string& folder) {
    const std::string file = folder + "/metadata.json";
    if (!exists(file)) return fail("no metadata.json");
    auto text = read_file(file);
    if (!text) return fail(fmt::format("metadata.json: {}", text.error().message));
    if (!is_valid(*text)) return fail("metadata.json is not valid UTF-8");
    auto metadata = parse_package_metadata(*text);
    if (!metadata) return fail(fmt::format("metadata.json: {}", metadata.error().message));
    auto depends = parse_package_depends(*text);
    if (!depends) return fail(fmt::format("metadata.json: {}", depends.error().message));
    // Both become single components of the working and manifest paths.
    if (metadata->name.empty() || !system::is_safe_name(metadata->name)) {
        return fail(fmt::format("unsafe package name '{}'", metadata->name));
    }
    if (metadata->version.empty() || !system::is_safe_name(metadata->version)) {
        return fail(fmt::format("unsafe version '{}'", metadata->version));
    }
    if (auto checked = check_depends(*depends); !checked) return std::unexpected(checked.error());
    auto relations = parse_package_relations(*text);
    if (!relations) return fail(fmt::format("metadata.json: {}", relations.error().message));
    return store::PackageRecord{metadata->name,      metadata->version,    "", "",
                                std::move(*depends), std::move(*relations)};
}

// A fresh folder of its own below the extraction folder `parent`, named once the package is
// known.
Result<std::string> make_unnamed_folder(const std::string& parent) {
    if (auto ready = ensure_private_folder(parent, ""); !ready) {
        return std::unexpected(ready.error());
    }
    std::string folder = fmt::format("{}/.archive-XXXXXX", parent);
    if (mkdtemp(folder.data()) == nullptr) return std::unexpected(os_error(errno));
    return folder;
}

Result<std::string> name_folder(const std::string& folder, const std::string& parent,
                                const std::string& name) {
    const std::string named = fmt::format("{}/{}", parent, name);
    if (auto removed = remove_tree(named); !removed) return std::unexpected(removed.error());
    if (std::rename(folder.c_str(), named.c_str()) != 0) return std::unexpected(os_error(errno));
    return named;
}

}  // namespace

bool is_archive_request(std::string_view request) {
    return request.find('/') != std::string_view::npos;
}

Result<LocalArchive> open_local_archive(const std::string& path) {
    const auto refuse = [&](std::string_view why) {
        return fail(fmt::format("ERROR: {} is not a package archive: {}", path, why));
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return refuse(os_error(errno).message);
    // The running user's own: root's working folder is no place for another user's dry run.
    const std::string parent = system::extracted_folder_of(geteuid());
    auto folder = make_unnamed_folder(parent);
    if (!folder) {
        return fail_over(folder.error(), fmt::format("ERROR: Unable to extract {}", path));
    }
    auto record = [&]() -> Result<store::PackageRecord> {
        auto digest = unpack(std::move(fd), *folder);
        if (!digest) return std::unexpected(digest.error());
        auto read = read_record(*folder);
        if (read) read->hash = std::move(*digest);
        return read;
    }();
    if (!record) {
        (void)remove_tree(*folder);
        return refuse(record.error().message);
    }
    auto named = name_folder(*folder, parent, record->name);
    if (!named) {
        (void)remove_tree(*folder);
        return fail_over(named.error(), fmt::format("ERROR: Unable to extract {}", path));
    }
    return LocalArchive{std::move(*record), std::move(*named)};
}

}  // namespace vesk::add
