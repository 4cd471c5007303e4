/*
 * Turns a package source folder into a zstd-compressed tar file. pack_package lists the members,
 * checks metadata and hooks and opens a Sink; write_archive then feeds each member to libarchive,
 * whose output comes back through write_piece and compress into the pending file. libarchive holds
 * a plain pointer to the Sink, so it has to stay in place while the writer lives. The order at the
 * end matters: the tar writer is closed, then the zstd frame is ended, then the file is committed.
 * An earlier return drops the Sink and the temporary file.
 */
#include "repo/pack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fs.hpp"
#include "base/handles.hpp"
#include "repo/metadata.hpp"
#include "repo/output.hpp"
#include "repo/tree.hpp"

namespace vesk::repo {
namespace {

using Writer = std::unique_ptr<struct archive, Closer<archive_write_free>>;
using Entry = std::unique_ptr<archive_entry, Closer<archive_entry_free>>;
using ZstdCCtx = std::unique_ptr<ZSTD_CCtx, Closer<ZSTD_freeCCtx>>;

constexpr std::size_t kReadSize = 64 * 1024;

// The compressed side of the tar writer: everything libarchive writes goes through zstd into
// the pending file. The first failure is kept, since libarchive only passes on its own text.
struct Sink {
    PendingFile file;
    ZstdCCtx context;
    std::unique_ptr<std::byte[]> buffer;
    std::size_t capacity = 0;
    std::optional<Error> failure;
};

// Runs zstd until the request in mode is met, emptying the output buffer into the file after each
// round. A full buffer can leave input unread or output unflushed, hence the loop.
Result<void> compress(Sink& sink, ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    for (;;) {
        ZSTD_outBuffer out{sink.buffer.get(), sink.capacity, 0};
        const std::size_t left = ZSTD_compressStream2(sink.context.get(), &out, &in, mode);
        if (ZSTD_isError(left)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(left)));
        if (auto written = write_bytes(sink.file, {sink.buffer.get(), out.pos}); !written) {
            return written;
        }
        // For ZSTD_e_end the return value counts what is still to be flushed, so 0 means the frame
        // is complete. For ZSTD_e_continue it is just a hint: the call is done once the input is
        // used up, though zstd may still hold some of it back.
        const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
        if (done) return {};
    }
}

// libarchive's write callback; data is the Sink given to archive_write_open2. The whole length is
// reported as taken, since compress succeeds only after using up its input.
la_ssize_t write_piece(struct archive* writer, void* data, const void* buffer, size_t length) {
    auto& sink = *static_cast<Sink*>(data);
    ZSTD_inBuffer in{buffer, length, 0};
    if (auto done = compress(sink, in, ZSTD_e_continue); !done) {
        // The text is formatted before the error is moved away below, and passed through "%s" so
        // that a percent sign in a path is not read as a format.
        archive_set_error(writer, EIO, "%s", done.error().message.c_str());
        sink.failure = std::move(done.error());
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

Result<Sink> open_sink(const std::string& path, int level) {
    auto file = create_pending_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    Sink sink{std::move(*file), ZstdCCtx(ZSTD_createCCtx()), {}, ZSTD_CStreamOutSize(), {}};
    if (!sink.context) return fail("zstd: cannot allocate a compression context");
    // One thread and a content checksum: the same input always gives the same frame, and vesk's
    // decoder checks the checksum as it unpacks.
    for (auto [parameter, value] :
         {std::pair{ZSTD_c_compressionLevel, level}, std::pair{ZSTD_c_checksumFlag, 1}}) {
        if (const std::size_t rc = ZSTD_CCtx_setParameter(sink.context.get(), parameter, value);
            ZSTD_isError(rc)) {
            return fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
        }
    }
    sink.buffer = std::make_unique_for_overwrite<std::byte[]>(sink.capacity);
    return sink;
}

// Picks the error to report after a libarchive call failed. On a full disk, for example, the kept
// failure is the "cannot write" message from write_bytes, which says more than "cannot pack".
// libarchive's text may be null when it has set none.
std::unexpected<Error> writer_failure(const Sink& sink, struct archive* writer,
                                      const std::string& path) {
    if (sink.failure) return std::unexpected(*sink.failure);
    const char* text = archive_error_string(writer);
    return fail(fmt::format("cannot pack {}: {}", path, text != nullptr ? text : "unknown error"));
}

// With an epoch of 1000, an mtime of 1500 becomes 1000 and one of 900 stays 900; without an epoch
// both are kept.
std::int64_t clamp_mtime(std::int64_t mtime, const PackOptions& options) {
    if (options.source_date_epoch) return std::min(mtime, *options.source_date_epoch);
    return mtime;
}

// The header of one member: only what vesk uses or what a reader needs, so nothing of the
// machine (owner, device, inode, access time) leaks into the bytes.
Entry make_header(const TreeEntry& member, const struct stat& status, const PackOptions& options) {
    // status is passed beside member because for a regular file it comes from the open descriptor,
    // not from the earlier lstat. An empty Entry means the allocation failed, which write_member
    // checks.
    Entry header(archive_entry_new());
    if (!header) return header;
    archive_entry_copy_pathname(header.get(), member.archive_path.c_str());
    archive_entry_set_filetype(header.get(), status.st_mode & S_IFMT);
    archive_entry_set_perm(header.get(), status.st_mode & 07777);
    archive_entry_set_uid(header.get(), 0);
    archive_entry_set_gid(header.get(), 0);
    archive_entry_copy_uname(header.get(), "root");
    archive_entry_copy_gname(header.get(), "root");
    // Whole seconds: a fraction would add a pax record that depends on the file system.
    archive_entry_set_mtime(header.get(), clamp_mtime(status.st_mtim.tv_sec, options), 0);
    // Only regular files are followed by content here; a folder's st_size depends on the file
    // system and would make the bytes differ between machines.
    if (S_ISREG(status.st_mode)) archive_entry_set_size(header.get(), status.st_size);
    if (S_ISLNK(status.st_mode))
        archive_entry_copy_symlink(header.get(), member.link_target.c_str());
    return header;
}

// Copies the open file into the current member and checks that exactly size bytes came, the number
// already written in the header. If the header says 100, a file grown to 150 stops at the read
// that passes 100, and one cut to 60 ends with 60; both give the "changed while it was packed"
// error.
Result<void> copy_content(Sink& sink, struct archive* writer, int fd, const TreeEntry& member,
                          std::int64_t size) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
    std::int64_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), kReadSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(
                fmt::format("cannot read {}: {}", member.source_path, std::strerror(errno)));
        }
        if (n == 0) break;
        copied += n;
        // Checked before the write: libarchive would take just the bytes the header left room for,
        // and the short count would be reported as a writer failure.
        if (copied > size) break;
        if (archive_write_data(writer, buffer.get(), static_cast<std::size_t>(n)) != n) {
            return writer_failure(sink, writer, member.source_path);
        }
    }
    if (copied != size) {
        return fail(fmt::format("{}: changed while it was packed", member.source_path));
    }
    return {};
}

Result<void> write_member(Sink& sink, struct archive* writer, const TreeEntry& member,
                          const PackOptions& options) {
    struct stat status = member.status;
    UniqueFd fd;
    if (S_ISREG(status.st_mode)) {
        // The size in the header must be the size of what is read, so take both from the file
        // as opened.
        fd.reset(::open(member.source_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // O_NOFOLLOW makes the open fail if the file was swapped for a symbolic link since it was
        // listed. fstat then replaces the lstat result, so size, mode and mtime describe the
        // descriptor being read.
        if (!fd || ::fstat(fd.get(), &status) != 0) {
            return fail(
                fmt::format("cannot read {}: {}", member.source_path, std::strerror(errno)));
        }
        if (!S_ISREG(status.st_mode)) {
            return fail(fmt::format("{}: changed while it was packed", member.source_path));
        }
    }
    Entry header = make_header(member, status, options);
    if (!header) return fail("cannot allocate an archive entry");
    if (archive_write_header(writer, header.get()) != ARCHIVE_OK) {
        return writer_failure(sink, writer, member.source_path);
    }
    // fd is empty for folders and symbolic links, which consist of a header alone.
    if (fd) {
        if (auto copied = copy_content(sink, writer, fd.get(), member, status.st_size); !copied) {
            return copied;
        }
    }
    if (archive_write_finish_entry(writer) != ARCHIVE_OK) {
        return writer_failure(sink, writer, member.source_path);
    }
    return {};
}

Result<void> write_archive(Sink& sink, const std::vector<TreeEntry>& members,
                           const PackOptions& options) {
    // Freed when this function returns, while the caller's sink still exists. That matters after
    // an error, since freeing an archive that was not closed may close it and call write_piece
    // again.
    Writer writer(archive_write_new());
    if (!writer) return fail("cannot allocate an archive writer");
    // Raw path bytes: names are copied as they are, whatever the locale, and need no
    // conversion when vesk unpacks them.
    if (archive_write_set_format_pax(writer.get()) != ARCHIVE_OK ||
        archive_write_set_format_option(writer.get(), "pax", "hdrcharset", "BINARY") !=
            ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
        archive_write_open2(writer.get(), &sink, nullptr, write_piece, nullptr, nullptr) !=
            ARCHIVE_OK) {
        return writer_failure(sink, writer.get(), sink.file.path);
    }
    for (const auto& member : members) {
        if (auto written = write_member(sink, writer.get(), member, options); !written) {
            return written;
        }
    }
    // Closing writes the end-of-archive blocks through write_piece, so it has to come before the
    // frame is ended. It is called explicitly because the destructor of writer cannot report a
    // failure.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return writer_failure(sink, writer.get(), sink.file.path);
    }
    // No new input: this flushes what zstd still holds and adds the checksum, without which the
    // frame is incomplete.
    ZSTD_inBuffer none{nullptr, 0, 0};
    return compress(sink, none, ZSTD_e_end);
}

// Hook scripts run only when the metadata enables them, and vesk runs an enabled one even
// when it is missing, which then fails the installation.
Result<void> check_hooks(const PackOptions& options, const RepoMetadata& metadata,
                         const std::vector<TreeEntry>& members, Packed& packed) {
    struct Hook {
        std::string_view key;
        std::string_view path;
        const std::optional<bool>& enabled;
    };
    const Hook hooks[] = {{"pre_install", "hooks/pre_install.sh", metadata.package.pre_install},
                          {"post_install", "hooks/post_install.sh", metadata.package.post_install}};
    for (const auto& hook : hooks) {
        // Of the four cases, enabled and missing is an error, present and not enabled is a
        // warning, and the other two pass silently. A key that is not set counts as not enabled.
        const bool present = std::ranges::any_of(
            members, [&](const TreeEntry& m) { return m.archive_path == hook.path; });
        const bool enabled = hook.enabled.value_or(false);
        if (enabled && !present) {
            return fail(fmt::format("{}/metadata.json: \"{}\" is true but {}/{} is missing",
                                    options.source, hook.key, options.source, hook.path));
        }
        if (present && !enabled) {
            packed.warnings.push_back(fmt::format(
                "{}/{} is packed but vesk will not run it: metadata.json does not set \"{}\": true",
                options.source, hook.path, hook.key));
        }
    }
    return {};
}

// "src/" and "src" name the same folder; without the slash, messages name "src/metadata.json".
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    // "out//" has become "out", while "/" stays as it is. An empty output folder stays empty and
    // so still means the current folder.
    return path;
}

}  // namespace

Result<Packed> pack_package(const PackOptions& given) {
    PackOptions options = given;
    options.source = without_trailing_slashes(given.source);
    options.output_folder = without_trailing_slashes(given.output_folder);
    if (!is_folder(options.source)) {
        struct stat status;
        // When stat succeeds the path exists but is no folder, so errno says nothing about it and
        // ENOTDIR is reported instead.
        const int errnum = ::stat(options.source.c_str(), &status) != 0 ? errno : ENOTDIR;
        return fail(fmt::format("cannot read {}: {}", options.source, std::strerror(errnum)));
    }
    const std::string metadata_path = fmt::format("{}/metadata.json", options.source);
    // Listing comes before reading, so a metadata.json that is missing or a symbolic link is
    // refused by list_package_tree before read_file opens it.
    auto members = list_package_tree(options.source);
    if (!members) return std::unexpected(std::move(members.error()));
    auto text = read_file(metadata_path);
    if (!text) {
        return fail(fmt::format("cannot read {}: {}", metadata_path, text.error().message));
    }
    auto metadata = parse_repo_metadata(*text);
    if (!metadata) {
        return fail(fmt::format("{}: {}", metadata_path, metadata.error().message));
    }

    Packed packed;
    packed.name = metadata->package.name;
    packed.version = metadata->package.version;
    // Done before the output folder and the temporary file are created, so a missing hook leaves
    // nothing on disk.
    if (auto hooks = check_hooks(options, *metadata, *members, packed); !hooks) {
        return std::unexpected(std::move(hooks.error()));
    }

    const std::string file = fmt::format("{}-{}.tar.zst", packed.name, packed.version);
    packed.path = file;
    if (!options.output_folder.empty()) {
        if (auto created = create_folders(options.output_folder); !created) {
            return fail(fmt::format("cannot create {}: {}", options.output_folder,
                                    created.error().message));
        }
        packed.path = fmt::format("{}/{}", options.output_folder, file);
    }
    auto sink = open_sink(packed.path, options.level);
    if (!sink) return std::unexpected(std::move(sink.error()));
    if (auto written = write_archive(*sink, *members, options); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (auto committed = commit_pending_file(sink->file); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    return packed;
}

}  // namespace vesk::repo
