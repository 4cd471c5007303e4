#include "repo/inspect.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/handles.hpp"
#include "formats/zstd_stream.hpp"

namespace vesk::repo {
namespace {

using Reader = std::unique_ptr<struct archive, Closer<archive_read_free>>;

// Metadata is a few hundred bytes; the bound keeps a hostile archive from filling memory.
constexpr std::size_t kMaxMetadataSize = 1 << 20;

struct Feed {
    formats::ZstdStream* stream;
    std::optional<Error> failure;  // zstd's or the OS's error, over which libarchive puts its own
};

la_ssize_t read_piece(struct archive* reader, void* data, const void** buffer) {
    auto& feed = *static_cast<Feed*>(data);
    auto piece = formats::pull_zstd(*feed.stream);
    if (!piece) {
        archive_set_error(reader, EIO, "%s", piece.error().message.c_str());
        feed.failure = std::move(piece.error());
        return -1;
    }
    *buffer = piece->data();
    return static_cast<la_ssize_t>(piece->size());
}

std::string reader_text(const Feed& feed, struct archive* reader) {
    if (feed.failure) return feed.failure->message;
    const char* text = archive_error_string(reader);
    return text != nullptr ? text : "unknown error";
}

// Whether an entry path names the top-level metadata.json the way vesk's unpack places it:
// empty and "." components do not count.
bool is_metadata_path(std::string_view path) {
    std::string_view last;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (!last.empty()) return false;
        last = part;
    }
    return last == "metadata.json";
}

Result<std::string> read_content(struct archive* reader, const Feed& feed, la_int64_t size) {
    if (size < 0 || static_cast<std::size_t>(size) > kMaxMetadataSize) {
        return fail(fmt::format("metadata.json is larger than {} bytes", kMaxMetadataSize));
    }
    std::string content(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const la_ssize_t n =
            archive_read_data(reader, content.data() + filled, content.size() - filled);
        if (n < 0) return fail(fmt::format("damaged archive: {}", reader_text(feed, reader)));
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    return content;
}

}  // namespace

Result<std::optional<std::string>> read_archive_metadata(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(fmt::format("cannot read: {}", std::strerror(errno)));
    auto stream = formats::open_zstd_stream(std::move(fd));
    if (!stream) return fail(fmt::format("zstd: {}", stream.error().message));

    Feed feed{&*stream, {}};
    Reader reader(archive_read_new());
    if (!reader) return fail("cannot allocate an archive reader");
    archive_read_support_format_tar(reader.get());
    // Opening reads the first piece to detect the format: this is where a file that is not
    // zstd, or zstd around something other than tar, fails.
    if (const int opened = archive_read_open(reader.get(), &feed, nullptr, read_piece, nullptr);
        opened != ARCHIVE_OK && opened != ARCHIVE_WARN) {
        return fail(fmt::format("not a valid zstd-compressed tar archive: {}",
                                reader_text(feed, reader.get())));
    }

    std::optional<std::string> metadata;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            return fail(fmt::format("damaged archive: {}", reader_text(feed, reader.get())));
        }
        const char* name = archive_entry_pathname(entry);
        if (name != nullptr && archive_entry_filetype(entry) == AE_IFREG &&
            archive_entry_hardlink(entry) == nullptr && is_metadata_path(name)) {
            auto content = read_content(reader.get(), feed, archive_entry_size(entry));
            if (!content) return std::unexpected(std::move(content.error()));
            metadata = std::move(*content);
            continue;
        }
        // Read through every entry anyway, so that a damaged archive is caught before it is
        // published.
        if (archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
            return fail(fmt::format("damaged archive: {}", reader_text(feed, reader.get())));
        }
    }
    // The tar reader stops at the end marker; what follows must still end the zstd frame,
    // whose checksum covers the whole stream.
    for (;;) {
        auto rest = formats::pull_zstd(*stream);
        if (!rest) return fail(fmt::format("damaged archive: {}", rest.error().message));
        if (rest->empty()) return metadata;
    }
}

}  // namespace vesk::repo
