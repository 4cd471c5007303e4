/*
 * Checks a package archive against its expected digest and unpacks it into a folder. The two steps
 * are independent: extract_archive does not look at the hash, so a caller that wants the check
 * must run verify_archive first and stop if it fails. Extraction chains the opened file, the zstd
 * stream and the tar reader, and reports errors in layers, with the package name outermost.
 */
#include "commands/add/archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "base/fs.hpp"
#include "base/handles.hpp"
#include "base/sha256.hpp"
#include "formats/tar.hpp"
#include "formats/zstd_stream.hpp"

namespace vesk::add {
namespace {

// Whatever an earlier failed run left in the folder must not reach the new installation.
Result<void> make_fresh_folder(const std::string& folder) {
    if (auto removed = remove_tree(folder); !removed) {
        return fail_over(std::move(removed.error()), fmt::format("failed to remove `{}`", folder));
    }
    if (auto created = create_folders(folder); !created) {
        return fail_over(std::move(created.error()), fmt::format("failed to create `{}`", folder));
    }
    return {};
}

Result<void> unpack_into(formats::ZstdStream& stream, const std::string& folder,
                         WrittenFiles* written) {
    // The folder is emptied before the first byte is unpacked. The tar reader then pulls
    // decompressed data through the callback, which holds stream by reference, so stream must live
    // until unpack_tar returns.
    if (auto fresh = make_fresh_folder(folder); !fresh) return fresh;
    return formats::unpack_tar([&stream] { return formats::pull_zstd(stream); }, folder, written);
}

}  // namespace

Result<void> verify_archive(const std::string& archive_path, const std::string& expected_hash) {
    auto digest = sha256_file(archive_path);
    if (!digest) {
        // The step recorded by sha256_file picks the message; the other branch also covers digest
        // failures reported as the read step.
        if (digest.error().step == DigestStep::open) {
            return fail_over(
                std::move(digest.error().error),
                fmt::format("ERROR: Unable to open {} for hash verification", archive_path));
        }
        return fail_over(std::move(digest.error().error), "ERROR: Unable to read hash file");
    }
    // The comparison is exact and the digest is lowercase, so an expected hash with uppercase
    // digits is a mismatch.
    if (*digest != expected_hash) {
        return fail(fmt::format("ERROR: Hash mismatch for {}. \nExpected: {}\nFound {}",
                                archive_path, expected_hash, *digest));
    }
    return {};
}

Result<void> extract_archive(const std::string& archive_path, const std::string& extraction_folder,
                             const std::string& package_name, WrittenFiles* written) {
    const std::string message = fmt::format("ERROR: Unable to extract {}", package_name);

    UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // errno is captured before the message is formatted, because formatting may allocate and
        // change it.
        const Error os = os_error(errno);
        return fail_over(wrap(os, fmt::format("ERROR: Unable to open archive {}", archive_path)),
                         message);
    }
    // The stream takes over the descriptor here; fd must not be used afterwards.
    auto stream = formats::open_zstd_stream(std::move(fd));
    if (!stream) {
        return fail_over(
            wrap(std::move(stream.error()), "ERROR: Failed to initialize Zstandard decoder"),
            message);
    }
    // Nothing here removes a partly filled folder on failure; make_fresh_folder clears it on the
    // next attempt.
    if (auto unpacked = unpack_into(*stream, extraction_folder, written); !unpacked) {
        return fail_over(
            wrap(std::move(unpacked.error()),
                 fmt::format("ERROR: Failed to extract archive {}", extraction_folder)),
            message);
    }
    return {};
}

}  // namespace vesk::add
