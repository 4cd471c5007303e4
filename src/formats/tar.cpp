#include "formats/tar.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/handles.hpp"

namespace vesk::formats {
namespace {

using Reader = std::unique_ptr<struct archive, Closer<archive_read_free>>;
using Writer = std::unique_ptr<struct archive, Closer<archive_write_free>>;
using Entry = std::unique_ptr<archive_entry, Closer<archive_entry_free>>;

// The source of one unpack_tar and the first error it reported: libarchive may put a message of
// its own (such as "Unrecognized archive format") over the error of the read callback.
struct Feed {
    const ArchiveSource* source;
    std::optional<Error> failure;
};

la_ssize_t read_piece(struct archive* reader, void* data, const void** buffer) {
    auto& feed = *static_cast<Feed*>(data);
    auto piece = (*feed.source)();
    if (!piece) {
        archive_set_error(reader, EIO, "%s", piece.error().message.c_str());
        feed.failure = std::move(piece.error());
        return -1;
    }
    *buffer = piece->data();
    return static_cast<la_ssize_t>(piece->size());
}

// The extraction folder as given (for every path handed to the writer) and as resolved (for
// the inside check).
struct Root {
    std::string path;
    std::string real;
};

struct Folder {
    std::string relative;
    Entry entry;
};

struct Unpack {
    Root root;
    Feed feed;
    Reader reader;
    Writer writer;
    std::vector<Folder> folders;
    // Folders already found to resolve inside the root: most entries share their parent with
    // an entry before, and resolving a path in full costs a readlink per component.
    std::set<std::string, std::less<>> inside;
    // Where the digests of the files written go, when asked for.
    WrittenFiles* written = nullptr;
    Sha256Stream digest = {};
};

// The digest of the file being written, taken from the blocks handed to the writer, where
// they lie in the file (the gaps of a sparse entry are the zeros the file reads as).
struct Hashing {
    bool on = false;
    std::uint64_t length = 0;  // bytes hashed so far: the offset the next block must start at
};

void hash_block(Unpack& unpack_tar, Hashing& hashing, const void* block, std::size_t size,
                la_int64_t offset) {
    if (!hashing.on) return;
    if (offset < 0 || static_cast<std::uint64_t>(offset) < hashing.length) {
        hashing.on = false;  // overlapping blocks: the file is read back instead
        return;
    }
    hashing.on = unpack_tar.digest.add_zeros(static_cast<std::uint64_t>(offset) - hashing.length) &&
                 unpack_tar.digest.add(block, size);
    hashing.length = static_cast<std::uint64_t>(offset) + size;
}

// Records the digest of the regular file just written at `destination`, under its inode; an
// inode whose digest was not taken loses any digest an earlier file of that number left.
void record_digest(Unpack& unpack_tar, Hashing& hashing, archive_entry* entry,
                   const std::string& destination) {
    struct stat status;
    if (::lstat(destination.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    const std::pair key{status.st_dev, status.st_ino};
    // The writer extends the file to the entry's size past a trailing hole.
    if (hashing.on && archive_entry_size_is_set(entry) != 0) {
        const auto size = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (size > hashing.length) {
            hashing.on = static_cast<bool>(unpack_tar.digest.add_zeros(size - hashing.length));
            hashing.length = size;
        }
    }
    std::optional<std::string> sha256;
    if (hashing.on && hashing.length == static_cast<std::uint64_t>(status.st_size)) {
        if (auto done = unpack_tar.digest.finish()) sha256 = std::move(*done);
    }
    if (!sha256) {
        unpack_tar.written->erase(key);
        return;
    }
    (*unpack_tar.written)[key] = WrittenFile{hashing.length, std::move(*sha256)};
}

Error library_error(struct archive* a) {
    const char* text = archive_error_string(a);
    return Error{text != nullptr ? text : "unknown error", {}};
}

std::unexpected<Error> iterate_failure(const Unpack& unpack_tar) {
    Error cause =
        unpack_tar.feed.failure ? *unpack_tar.feed.failure : library_error(unpack_tar.reader.get());
    return fail_over(std::move(cause), "failed to iterate over archive");
}

std::unexpected<Error> unpack_failure(const std::string& path, Error cause) {
    return fail_over(std::move(cause), fmt::format("failed to unpack `{}`", path));
}

std::unexpected<Error> create_failure(const std::string& path, Error cause) {
    return fail_over(std::move(cause), fmt::format("failed to create `{}`", path));
}

// The path without empty and "." components, joined by single slashes ("" for the folder
// itself); nullopt when a component is "..".
std::optional<std::string> normalize(std::string_view path) {
    std::string relative;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!relative.empty()) relative += '/';
        relative += part;
    }
    return relative;
}

std::string parent_of(std::string_view relative) {
    const std::size_t slash = relative.rfind('/');
    return std::string(slash == std::string_view::npos ? "" : relative.substr(0, slash));
}

std::string absolute(const Root& root, std::string_view relative) {
    return relative.empty() ? root.path : fmt::format("{}/{}", root.path, relative);
}

bool is_inside(const Root& root, std::string_view resolved) {
    if (resolved == root.real) return true;
    if (root.real == "/") return true;
    return resolved.starts_with(root.real) && resolved.size() > root.real.size() &&
           resolved[root.real.size()] == '/';
}

// Whether the deepest existing ancestor of the folder `relative`, with symlinks resolved,
// lies inside the root: what does not exist yet is made by the writer below that ancestor,
// and the writer never follows a symlink in the last component of what it creates.
Result<bool> resolves_inside(const Root& root, std::string relative) {
    for (;;) {
        const std::string path = absolute(root, relative);
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved) != nullptr) return is_inside(root, resolved);
        if ((errno != ENOENT && errno != ENOTDIR) || relative.empty()) {
            return std::unexpected(os_error(errno));
        }
        relative = parent_of(relative);
    }
}

// The deepest of `folder` and its ancestors known to resolve inside the root ("" is the root).
std::string deepest_known(const Unpack& unpack_tar, std::string folder) {
    while (!folder.empty() && !unpack_tar.inside.contains(folder)) folder = parent_of(folder);
    return folder;
}

// Whether `folder` resolves inside the root, walking down from its deepest ancestor known to:
// a real folder below one inside is inside, and so is a path nothing exists at yet below one
// inside (the writer makes it there), which costs one lstat per folder not seen before. Only
// a symlink, or anything else unusual on the way, is resolved in full. Each real folder found
// is remembered.
Result<bool> folder_inside(Unpack& unpack_tar, const std::string& folder) {
    std::string path = deepest_known(unpack_tar, folder);
    while (path.size() < folder.size()) {
        const std::size_t slash = folder.find('/', path.empty() ? 0 : path.size() + 1);
        path = folder.substr(0, slash);
        struct stat status;
        const bool found = ::lstat(absolute(unpack_tar.root, path).c_str(), &status) == 0;
        if (found && S_ISDIR(status.st_mode)) {
            unpack_tar.inside.insert(path);
            continue;
        }
        // errno speaks only for a failed lstat: a symlink found leaves it as it was.
        if (!found && errno == ENOENT) return true;
        return resolves_inside(unpack_tar.root, folder);
    }
    return true;
}

// Fails unless the parent of `relative` (the path of entry `name`) stays inside the root.
Result<void> check_parent(Unpack& unpack_tar, const std::string& relative, std::string_view name,
                          const std::string& destination) {
    std::string parent = parent_of(relative);
    if (unpack_tar.inside.contains(parent)) return {};
    auto inside = folder_inside(unpack_tar, parent);
    if (!inside) return unpack_failure(destination, std::move(inside.error()));
    if (!*inside) {
        return unpack_failure(
            destination,
            Error{fmt::format("`{}` lies outside of `{}`", name, unpack_tar.root.path), {}});
    }
    unpack_tar.inside.insert(std::move(parent));
    return {};
}

// What is written at `relative` (a symlink above all) changes how every path through it
// resolves: those must be checked again.
void forget_below(Unpack& unpack_tar, const std::string& relative) {
    unpack_tar.inside.erase(relative);
    const std::string prefix = relative + '/';
    auto it = unpack_tar.inside.lower_bound(prefix);
    while (it != unpack_tar.inside.end() && it->starts_with(prefix))
        it = unpack_tar.inside.erase(it);
}

// Points a hard link at its target inside the root, which it must not leave.
Result<void> place_hard_link(Unpack& unpack_tar, archive_entry* entry,
                             const std::string& destination) {
    const std::string name = archive_entry_hardlink(entry);
    const auto target = normalize(name);
    if (!target || target->empty()) {
        return unpack_failure(destination,
                              Error{fmt::format("hard link target `{}` lies outside of `{}`", name,
                                                unpack_tar.root.path),
                                    {}});
    }
    if (auto checked = check_parent(unpack_tar, *target, name, destination); !checked) {
        return checked;
    }
    archive_entry_copy_hardlink(entry, absolute(unpack_tar.root, *target).c_str());
    return {};
}

Result<void> copy_data(Unpack& unpack_tar, Hashing& hashing, const std::string& destination) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(unpack_tar.reader.get(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) return {};
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return iterate_failure(unpack_tar);
        if (archive_write_data_block(unpack_tar.writer.get(), block, size, offset) != ARCHIVE_OK) {
            return unpack_failure(destination, library_error(unpack_tar.writer.get()));
        }
        hash_block(unpack_tar, hashing, block, size, offset);
    }
}

Result<void> write_entry(Unpack& unpack_tar, archive_entry* entry, const std::string& relative) {
    const std::string destination = absolute(unpack_tar.root, relative);
    if (auto checked = check_parent(unpack_tar, relative, relative, destination); !checked) {
        return checked;
    }
    forget_below(unpack_tar, relative);
    const bool hard_link = archive_entry_hardlink(entry) != nullptr;
    if (hard_link) {
        if (auto placed = place_hard_link(unpack_tar, entry, destination); !placed) return placed;
        // Data carried by a hard link would be written into its target, opened by name, and
        // so through the symlink that target may be, to whatever it points at: a hard link
        // only ever names what is already there, and its data is skipped.
        archive_entry_set_size(entry, 0);
    }
    archive_entry_copy_pathname(entry, destination.c_str());
    if (archive_write_header(unpack_tar.writer.get(), entry) != ARCHIVE_OK) {
        return unpack_failure(destination, library_error(unpack_tar.writer.get()));
    }
    const bool regular = !hard_link && archive_entry_filetype(entry) == AE_IFREG;
    Hashing hashing{regular && unpack_tar.written != nullptr && unpack_tar.digest.start(), 0};
    if (!hard_link) {
        if (auto copied = copy_data(unpack_tar, hashing, destination); !copied) return copied;
    }
    if (archive_write_finish_entry(unpack_tar.writer.get()) != ARCHIVE_OK) {
        return unpack_failure(destination, library_error(unpack_tar.writer.get()));
    }
    if (regular && unpack_tar.written != nullptr) {
        record_digest(unpack_tar, hashing, entry, destination);
    }
    return {};
}

Result<void> write_folder(Unpack& unpack_tar, Folder& folder) {
    const std::string destination = absolute(unpack_tar.root, folder.relative);
    if (auto checked = check_parent(unpack_tar, folder.relative, folder.relative, destination);
        !checked) {
        return checked;
    }
    forget_below(unpack_tar, folder.relative);
    // The writer treats a symlink to a folder as the folder and would chmod its target: put
    // a real folder in place of anything that is not one.
    struct stat status;
    if (::lstat(destination.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) &&
        ::unlink(destination.c_str()) != 0) {
        return create_failure(destination, os_error(errno));
    }
    archive_entry_copy_pathname(folder.entry.get(), destination.c_str());
    if (archive_write_header(unpack_tar.writer.get(), folder.entry.get()) != ARCHIVE_OK ||
        archive_write_finish_entry(unpack_tar.writer.get()) != ARCHIVE_OK) {
        return create_failure(destination, library_error(unpack_tar.writer.get()));
    }
    return {};
}

// Device nodes, FIFOs and sockets are no package content: copied on into "/" as root, a
// device node would hand its mode's readers and writers the device itself.
bool is_special_file(archive_entry* entry) {
    const auto type = archive_entry_filetype(entry);
    return archive_entry_hardlink(entry) == nullptr &&
           (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK);
}

Result<void> unpack_entries(Unpack& unpack_tar) {
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(unpack_tar.reader.get(), &entry);
        if (rc == ARCHIVE_EOF) return {};
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return iterate_failure(unpack_tar);

        const char* name = archive_entry_pathname(entry);
        const auto relative = normalize(name != nullptr ? name : "");
        if (!relative || relative->empty()) continue;
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        if (is_special_file(entry)) continue;

        const bool folder =
            archive_entry_filetype(entry) == AE_IFDIR && archive_entry_hardlink(entry) == nullptr;
        if (folder) {
            unpack_tar.folders.push_back({*relative, Entry(archive_entry_clone(entry))});
            if (!unpack_tar.folders.back().entry)
                return create_failure(*relative, os_error(ENOMEM));
            continue;
        }
        if (auto written = write_entry(unpack_tar, entry, *relative); !written) return written;
    }
}

}  // namespace

Result<void> unpack_tar(const ArchiveSource& source, const std::string& folder,
                        WrittenFiles* written) {
    char real[PATH_MAX];
    if (::realpath(folder.c_str(), real) == nullptr) {
        return create_failure(folder, os_error(errno));
    }
    Unpack unpack_tar{Root{folder, real},
                      Feed{&source, {}},
                      Reader(archive_read_new()),
                      Writer(archive_write_disk_new()),
                      {},
                      {},
                      written};
    if (!unpack_tar.reader || !unpack_tar.writer) {
        return fail_over(os_error(ENOMEM), "failed to iterate over archive");
    }
    archive_read_support_format_tar(unpack_tar.reader.get());
    // PERM applies the masked mode as given instead of reducing it by the umask; owners,
    // extended attributes and ACLs are left alone by leaving their flags out.
    archive_write_disk_set_options(unpack_tar.writer.get(),
                                   ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);

    // Opening already reads: the first piece of the stream is decoded to detect the format.
    const int opened =
        archive_read_open(unpack_tar.reader.get(), &unpack_tar.feed, nullptr, read_piece, nullptr);
    if (opened != ARCHIVE_OK && opened != ARCHIVE_WARN) return iterate_failure(unpack_tar);
    if (auto entries = unpack_entries(unpack_tar); !entries) return entries;

    // Deepest first, so that a folder's own mode never blocks the making of what it holds.
    std::ranges::stable_sort(unpack_tar.folders, std::ranges::greater{}, &Folder::relative);
    for (auto& entry : unpack_tar.folders) {
        if (auto written = write_folder(unpack_tar, entry); !written) return written;
    }
    // Closing applies the folders' modes and times, which the writer holds back until now.
    if (archive_write_close(unpack_tar.writer.get()) != ARCHIVE_OK) {
        return create_failure(folder, library_error(unpack_tar.writer.get()));
    }
    return {};
}

}  // namespace vesk::formats
