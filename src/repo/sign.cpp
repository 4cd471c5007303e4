/*
 * Creates key pairs, reads secret keys back and writes the signature file of an index. sign_index
 * loads the key, settles the creation time, takes a serial from next_serial, fills a SignatureFile
 * with the size and hash of the index bytes, signs its text and replaces the .sig file through a
 * pending file. The old signature has to be read before that replacement, since its serial is a
 * lower bound for the new one. Key files take another route: create_exclusive and write_whole
 * write them directly under their final names.
 */
#include "repo/sign.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fs.hpp"
#include "base/handles.hpp"
#include "base/sha256.hpp"
#include "formats/signature.hpp"
#include "repo/output.hpp"

namespace vesk::repo {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::unexpected<Error> file_error(std::string_view path, std::string_view what) {
    return fail(fmt::format("{}: {}", path, what));
}

// O_EXCL makes the open fail with EEXIST when anything is at the path already, a dangling symbolic
// link included. With a umask of 0077, mode 0644 would come out as 0600; the fchmod restores the
// mode asked for.
Result<UniqueFd> create_exclusive(const std::string& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return file_error(path, std::strerror(errno));
    // The umask may take bits away; it must never leave the secret key readable by others.
    if (::fchmod(fd.get(), mode) != 0) return file_error(path, std::strerror(errno));
    return fd;
}

// A write may take fewer bytes than offered, so the part written is cut off the front and the rest
// tried again. The fsync makes a disk error show up here instead of after success was reported.
Result<void> write_whole(int fd, std::string_view text, const std::string& path) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return file_error(path, std::strerror(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return file_error(path, std::strerror(errno));
    return {};
}

// The serial a new signature at `path` gets: `created`, or one more than the serial already
// there when that one is not lower, so that clients never see the serial go back.
Result<std::int64_t> next_serial(const std::string& path, std::int64_t created) {
    // With created at 1000, no file gives 1000, an existing serial of 900 gives 1000, 1000 gives
    // 1001 and 1500 gives 1501. An unreadable signature is an error, because starting over from
    // created could lower the serial.
    if (!exists(path)) return created;
    auto text = read_file(path);
    if (!text) return file_error(path, text.error().message);
    auto existing = formats::parse_signature_file(*text);
    if (!existing) {
        return file_error(path, fmt::format("cannot read the signature already there: {}",
                                            existing.error().message));
    }
    if (existing->serial >= created) return existing->serial + 1;
    return created;
}

}  // namespace

Result<std::string> generate_key_pair(const std::string& prefix) {
    const std::string key_path = prefix + ".key";
    const std::string public_path = prefix + ".pub";
    auto key = formats::generate_key();
    if (!key) return std::unexpected(key.error());
    // Both texts and the id are made in memory before a file is created, so a failure up to here
    // leaves nothing to clean up.
    auto secret = formats::private_key_pem(key->get());
    auto public_pem = formats::public_key_pem(key->get());
    auto id = formats::key_id(key->get());
    if (!secret) return std::unexpected(secret.error());
    if (!public_pem) return std::unexpected(public_pem.error());
    if (!id) return std::unexpected(id.error());

    auto key_fd = create_exclusive(key_path, 0600);
    if (!key_fd) return std::unexpected(key_fd.error());
    auto public_fd = create_exclusive(public_path, 0644);
    // written carries the first failure, including that of creating the public file. The public
    // key is written only while it holds success, which also guarantees that public_fd can be
    // dereferenced.
    Result<void> written = public_fd ? write_whole(key_fd->get(), *secret, key_path)
                                     : Result<void>(std::unexpected(public_fd.error()));
    if (written) written = write_whole(public_fd->get(), *public_pem, public_path);
    if (!written) {
        // Nothing half made stays behind; a file that was there before is not ours to remove.
        ::unlink(key_path.c_str());
        if (public_fd) ::unlink(public_path.c_str());
        return std::unexpected(written.error());
    }
    return *id;
}

Result<formats::PKey> read_secret_key(const std::string& key_path) {
    // stat follows a symbolic link, so the mode tested is that of the key file itself. Mode 0640
    // is refused, 0600 passes.
    struct stat st {};
    if (::stat(key_path.c_str(), &st) != 0) return file_error(key_path, std::strerror(errno));
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        return file_error(key_path, "the secret key is readable by group or others (chmod 600)");
    }
    auto pem = read_file(key_path);
    if (!pem) return file_error(key_path, pem.error().message);
    auto key = formats::read_private_key(*pem);
    if (!key) return file_error(key_path, key.error().message);
    return key;
}

Result<Signed> sign_index(const SignRequest& request, std::string_view index) {
    if (!formats::is_valid_repository_name(request.repository)) {
        return fail("the repository name must not be empty nor hold control characters");
    }
    auto key = read_secret_key(request.key_path);
    if (!key) return std::unexpected(key.error());
    auto id = formats::key_id(key->get());
    if (!id) return std::unexpected(id.error());

    const std::string path = request.index_path + ".sig";
    const std::int64_t created = request.created.value_or(std::time(nullptr));
    // Subtracting from the limit avoids an overflow from adding to a very large created. For
    // example, created 1700000000 with 30 days, or 2592000 seconds, gives an expiry of 1702592000.
    if (created > formats::kLatestTime - request.valid_days * kSecondsPerDay) {
        return fail("the expiry would be later than the year 9999");
    }
    auto serial = next_serial(path, created);
    if (!serial) return std::unexpected(serial.error());
    formats::SignatureFile file{.repository = request.repository,
                                .serial = *serial,
                                .created = created,
                                .expires = created + request.valid_days * kSecondsPerDay,
                                .index_size = index.size(),
                                .index_sha256 = sha256_hex(index),
                                .key_id = *id,
                                .signature = {}};
    // The signature field is still empty when signed_text sees the struct; it is filled in before
    // the file is rendered.
    auto signature = formats::sign(key->get(), formats::signed_text(file));
    if (!signature) return std::unexpected(signature.error());
    file.signature = std::move(*signature);

    const std::string text = formats::render_signature_file(file);
    auto pending = create_pending_file(path);
    if (!pending) return std::unexpected(pending.error());
    if (auto written = write_bytes(*pending, std::as_bytes(std::span(text))); !written) {
        return std::unexpected(written.error());
    }
    if (auto committed = commit_pending_file(*pending); !committed) {
        return std::unexpected(committed.error());
    }
    return Signed{path, file.serial, file.expires};
}

Result<Signed> sign_index_file(const SignRequest& request) {
    auto index = read_file(request.index_path);
    if (!index) return file_error(request.index_path, index.error().message);
    return sign_index(request, *index);
}

}  // namespace vesk::repo
