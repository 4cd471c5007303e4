/*
 * Turns a folder of package archives into one JSON index and puts it in place. The scan reads each
 * archive's metadata and digest into a record; rendering sorts the records, refuses a repeated
 * name and version, and builds the text by hand; the last step writes that text through a pending
 * file. Each stage hands its error back as a Result, so the output path is replaced only after
 * scanning, rendering and writing have all succeeded.
 */
#include "repo/index.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "repo/inspect.hpp"
#include "repo/metadata.hpp"
#include "repo/output.hpp"

namespace vesk::repo {
namespace {

// A leading dot rules a name out even when the suffix fits: "a.tar.zst" is taken, ".a.tar.zst" is
// not.
bool is_archive_name(std::string_view name) {
    return !name.starts_with('.') && name.ends_with(".tar.zst");
}

Result<IndexedArchive> read_archive(const std::string& folder, const std::string& file) {
    const std::string path = fmt::format("{}/{}", folder, file);
    auto text = read_archive_metadata(path);
    if (!text) return fail(fmt::format("{}: {}", path, text.error().message));
    // A successful read can still yield nothing: the Result wraps an optional, empty when no
    // metadata.json was found. This test has to come before the double dereference below.
    if (!*text) return fail(fmt::format("{}: the archive holds no metadata.json", path));
    auto metadata = parse_repo_metadata(**text);
    if (!metadata)
        return fail(fmt::format("{}: metadata.json: {}", path, metadata.error().message));
    // The digest is a separate pass over the file, made only once its metadata has been accepted.
    auto hash = sha256_file(path);
    if (!hash) return fail(fmt::format("{}: cannot read: {}", path, hash.error().error.message));
    // Values follow the field order of IndexedArchive; name and version are both strings, so
    // swapping them would still compile.
    return IndexedArchive{file,
                          std::move(metadata->package.name),
                          std::move(metadata->package.version),
                          std::move(*hash),
                          std::move(metadata->depends),
                          std::move(metadata->relations)};
}

// JSON string syntax: quotes, backslashes and control characters escaped; the texts are
// valid UTF-8 already (the metadata reader checked them), so everything else stays as it is.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// A file name as one URL path segment: every byte but the unreserved ones percent-encoded,
// so spaces, "#", "?", "%" and bytes that are not UTF-8 survive the trip.
std::string url_segment(std::string_view name) {
    std::string segment;
    for (const char c : name) {
        // The unsigned value keeps high bytes within two hex digits: "a b+é" in UTF-8 becomes
        // "a%20b%2B%C3%A9".
        const auto b = static_cast<unsigned char>(c);
        const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                                (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                                b == '~';
        if (unreserved) {
            segment += c;
        } else {
            segment += fmt::format("%{:02X}", b);
        }
    }
    return segment;
}

// Returns a view into the caller's text, which must outlive it. "repo//" gives "repo", and a text
// of slashes alone gives an empty view.
std::string_view without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return url;
}

// Starts with a comma, so it must follow another member of the object. The key is written
// unescaped and has to be plain text; an empty list gives "[]".
void append_list(std::string& out, std::string_view key, const std::vector<std::string>& list) {
    out += fmt::format(", \"{}\": [", key);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        append_json_string(out, list[i]);
    }
    out += "]";
}

// Ends without a comma or newline, because render_index chooses the separator once it knows what
// follows.
void append_version(std::string& out, const IndexedArchive& archive, std::string_view base) {
    out += "    {\"version\": ";
    append_json_string(out, archive.version);
    out += ", \"hash\": ";
    append_json_string(out, archive.hash);
    out += ", \"url\": ";
    append_json_string(out, fmt::format("{}/{}", base, url_segment(archive.file)));
    append_list(out, "depends", archive.depends);
    // Written only when present, so an index without relations reads as it always did.
    const store::Relations& relations = archive.relations;
    if (!relations.provides.empty()) append_list(out, "provides", relations.provides);
    if (!relations.conflicts.empty()) append_list(out, "conflicts", relations.conflicts);
    if (!relations.replaces.empty()) append_list(out, "replaces", relations.replaces);
    out += "}";
}

}  // namespace

Result<std::vector<IndexedArchive>> scan_repository(const std::string& folder) {
    auto names = list_folder(folder);
    if (!names) return fail(fmt::format("cannot read {}: {}", folder, names.error().message));
    // Sorting fixes the order of the scan, and so which archive is reported first when several are
    // at fault.
    std::ranges::sort(*names);
    std::vector<IndexedArchive> archives;
    for (const auto& name : *names) {
        // The name is tested first, so the folder check runs only for names that look like
        // archives.
        if (!is_archive_name(name) || is_folder(fmt::format("{}/{}", folder, name))) continue;
        auto archive = read_archive(folder, name);
        // The first archive at fault ends the scan; no partial list is returned.
        if (!archive) return std::unexpected(std::move(archive.error()));
        archives.push_back(std::move(*archive));
    }
    return archives;
}

Result<std::string> render_index(std::vector<IndexedArchive> archives, std::string_view base_url) {
    // Versions compare as text, so "1.10" comes before "1.9". The file name as last key makes the
    // order of the two files in the duplicate message predictable.
    std::ranges::sort(archives, {},
                      [](const IndexedArchive& a) { return std::tie(a.name, a.version, a.file); });
    for (std::size_t i = 1; i < archives.size(); ++i) {
        const auto& a = archives[i - 1];
        const auto& b = archives[i];
        // After the sort, equal name and version pairs are neighbours, so comparing each record
        // with the one before it finds every duplicate.
        if (a.name == b.name && a.version == b.version) {
            return fail(fmt::format("{} and {} both hold {} version {}", a.file, b.file, a.name,
                                    a.version));
        }
    }
    const std::string_view base = without_trailing_slashes(base_url);
    std::string out = "{";
    for (std::size_t i = 0; i < archives.size(); ++i) {
        // A change of name closes the previous array and opens a new one. For a 1, a 2, b 1: "a"
        // opens, a comma joins the second version, then "]," closes "a" before "b" opens.
        const bool new_name = i == 0 || archives[i].name != archives[i - 1].name;
        if (new_name) {
            out += i == 0 ? "\n  " : "\n  ],\n  ";
            append_json_string(out, archives[i].name);
            out += ": [\n";
        } else {
            out += ",\n";
        }
        append_version(out, archives[i], base);
    }
    // The last array is still open here unless there were no archives, in which case the document
    // is "{}".
    out += archives.empty() ? "}\n" : "\n  ]\n}\n";
    return out;
}

Result<Indexed> index_repository(const std::string& folder, std::string_view base_url,
                                 const std::string& output) {
    // "repo/" and "repo" name the same folder; messages and the default path use the latter.
    const std::string_view trimmed = without_trailing_slashes(folder);
    // A folder of "/" trims to nothing, so the original text is kept to go on naming the root.
    const std::string dir = trimmed.empty() ? folder : std::string(trimmed);
    auto archives = scan_repository(dir);
    if (!archives) return std::unexpected(std::move(archives.error()));
    // Path and count are taken now because the next step moves the archives away.
    Indexed indexed{
        output.empty() ? fmt::format("{}/index.json", dir) : output, archives->size(), {}};
    auto text = render_index(std::move(*archives), base_url);
    if (!text) return std::unexpected(std::move(text.error()));
    auto file = create_pending_file(indexed.path);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = write_bytes(*file, std::as_bytes(std::span(*text))); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (auto committed = commit_pending_file(*file); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    // The text can be moved only after the write, whose span points into it. The caller gets the
    // same text that went to the file.
    indexed.text = std::move(*text);
    return indexed;
}

}  // namespace vesk::repo
