#include "commands/update/chunked.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "base/large_buffer.hpp"
#include "base/sha256.hpp"
#include "commands/update/chunk_fetch.hpp"
#include "commands/update/index.hpp"
#include "commands/update/store.hpp"
#include "commands/update/verify.hpp"

namespace vesk::update {
namespace {

struct Located {
    std::size_t chunk = 0;
    std::uint64_t offset = 0;
};

// Each chunk of `list` by its digest, with its place.
std::unordered_map<std::string_view, Located> by_digest(const formats::ChunkList& list) {
    std::unordered_map<std::string_view, Located> found;
    std::uint64_t offset = 0;
    for (std::size_t c = 0; c < list.chunks.size(); ++c) {
        found.try_emplace(list.chunks[c].sha256, Located{c, offset});
        offset += list.chunks[c].length;
    }
    return found;
}

std::vector<std::uint64_t> offsets_of(const formats::ChunkList& list) {
    std::vector<std::uint64_t> offsets;
    std::uint64_t offset = 0;
    for (const auto& chunk : list.chunks) {
        offsets.push_back(offset);
        offset += chunk.length;
    }
    return offsets;
}

// The index whole again, or nullopt when a chunk is nowhere or its kept frame is damaged.
std::optional<LargeBuffer> rebuild(const formats::ChunkList& list, const KeptIndex& kept,
                                   const std::unordered_map<std::string_view, Located>& old,
                                   const std::vector<std::string>& missing,
                                   std::vector<std::size_t>& source) {
    auto index = make_large_buffer(list.index_size);
    if (!index) return std::nullopt;
    std::uint64_t offset = 0;
    for (std::size_t c = 0; c < list.chunks.size(); ++c) {
        const auto& chunk = list.chunks[c];
        char* out = index->data() + offset;
        offset += chunk.length;
        if (!missing[c].empty()) {
            std::memcpy(out, missing[c].data(), chunk.length);
            source.push_back(kFetched);
            continue;
        }
        auto found = old.find(chunk.sha256);
        if (found == old.end()) return std::nullopt;
        if (!decompress_frame(kept.frames[found->second.chunk], out, chunk.length)) {
            return std::nullopt;
        }
        source.push_back(found->second.chunk);
    }
    return std::move(*index);
}

// Hashes of the names of an index's entries; false when a name is listed twice (two equal
// hashes are taken for that: at worst a rare full update).
bool unique_names(std::vector<std::uint64_t>& names) {
    std::ranges::sort(names);
    return std::ranges::adjacent_find(names) == names.end();
}

// The entries of the new index that lie in chunks the kept index lacks. Nullopt unless every
// chunk starts where a package entry does and no name is listed twice: only then are the
// packages of unchanged chunks exactly those stored last time.
std::optional<std::vector<formats::IndexEntry>> entries_in_new_chunks(
    std::string_view index, const formats::ChunkList& list,
    const std::unordered_set<std::string_view>& before) {
    const std::vector<std::uint64_t> offsets = offsets_of(list);
    std::size_t next = 1;  // chunks started so far: the first at the file's start
    bool cut_inside = false;
    std::vector<std::uint64_t> names;
    names.reserve(list.chunks.size() * 16);
    std::vector<formats::IndexEntry> entries;
    auto visited = formats::visit_index_entries(index, [&](const formats::IndexEntry& entry) {
        while (next < offsets.size() && offsets[next] < entry.begin) {
            cut_inside = true;
            ++next;
        }
        if (next < offsets.size() && offsets[next] == entry.begin) ++next;
        names.push_back(formats::name_hash(entry.name));
        if (!before.contains(list.chunks[next - 1].sha256)) entries.push_back(entry);
    });
    if (!visited || cut_inside || next != offsets.size() || !unique_names(names)) {
        return std::nullopt;
    }
    return entries;
}

// The entries of one chunk cut out of its index, as a document of their own.
std::string chunk_document(std::string_view chunk, bool first, bool last) {
    if (!last) {
        while (!chunk.empty() && (chunk.back() == ' ' || chunk.back() == '\n' ||
                                  chunk.back() == '\t' || chunk.back() == '\r')) {
            chunk.remove_suffix(1);
        }
        if (chunk.ends_with(',')) chunk.remove_suffix(1);
    }
    std::string text;
    text.reserve(chunk.size() + 2);
    if (!first) text += '{';
    text += chunk;
    if (!last) text += '}';
    return text;
}

// The versions of one entry ("NAME": [...]).
Result<void> read_entry(std::string_view entry, const PackageSink& sink) {
    std::string text;
    text.reserve(entry.size() + 2);
    text += '{';
    text += entry;
    text += '}';
    return read_index_packages(formats::json_source_from_string(text), sink);
}

// What changed: names whose rows go (dropped, or changed in a signed repository) and the
// versions they had, and the packages whose rows are written.
struct Changes {
    std::vector<std::string> dropped;
    std::size_t dropped_count = 0;
    PackageList packages;
    std::size_t added_count = 0;
};

// Compares the entries of the chunks gone with those of the chunks new: an entry whose bytes
// are the same in both has the same rows already and is left alone.
bool collect_changes(const formats::ChunkList& old_list, const KeptIndex& kept,
                     std::string_view index, const std::vector<formats::IndexEntry>& fresh,
                     const std::unordered_set<std::string_view>& now, Changes& changes) {
    std::vector<std::string> documents;  // the old chunks' text, which `gone` points into
    std::unordered_map<std::string_view, std::string_view> gone;  // name -> old entry
    for (std::size_t c = 0; c < old_list.chunks.size(); ++c) {
        const auto& chunk = old_list.chunks[c];
        if (now.contains(chunk.sha256)) continue;
        std::string old(chunk.length, '\0');
        if (!decompress_frame(kept.frames[c], old.data(), old.size())) return false;
        std::string& text =
            documents.emplace_back(chunk_document(old, c == 0, c + 1 == old_list.chunks.size()));
        auto visited = formats::visit_index_entries(text, [&](const formats::IndexEntry& entry) {
            gone.emplace(entry.name,
                         std::string_view(text).substr(entry.begin, entry.end - entry.begin));
        });
        if (!visited) return false;
    }
    auto count_dropped = [&](std::string& name, std::vector<PackageVersion>& versions) {
        changes.dropped.push_back(std::move(name));
        changes.dropped_count += versions.size();
        return Result<void>{};
    };
    auto add = [&](std::string& name, std::vector<PackageVersion>& versions) {
        changes.added_count += versions.size();
        changes.packages.emplace_back(std::move(name), std::move(versions));
        return Result<void>{};
    };
    for (const auto& entry : fresh) {
        const std::string_view bytes = index.substr(entry.begin, entry.end - entry.begin);
        auto old = gone.find(entry.name);
        if (old != gone.end()) {
            const bool same = old->second == bytes;
            if (!same && !read_entry(old->second, count_dropped)) return false;
            gone.erase(old);
            if (same) continue;
        }
        if (!read_entry(bytes, add)) return false;
    }
    for (const auto& [name, bytes] : gone) {
        if (!read_entry(bytes, count_dropped)) return false;
    }
    return true;
}

}  // namespace

bool lists_each_name_once(std::string_view index) {
    std::vector<std::uint64_t> names;
    auto visited = formats::visit_index_entries(index, [&](const formats::IndexEntry& entry) {
        names.push_back(formats::name_hash(entry.name));
    });
    return visited && unique_names(names);
}

Result<void> prepare_chunks(sqlite3* cache_db, const std::string& folder, FetchPlan& plan,
                            bool listed_once) {
    auto state = store::find_chunk_state(cache_db, plan.repository);
    if (!state) return std::unexpected(state.error());
    plan.ask_for_chunks = listed_once;
    plan.chunk_state = std::move(*state);
    if (!plan.ask_for_chunks || !plan.stored || !plan.chunk_state ||
        plan.chunk_state->index_sha256.empty()) {
        return {};
    }
    // A signed repository's rows are exactly its index only once a signed update stored them:
    // rows an unsigned one left behind would otherwise outlive the chunks that changed.
    if (plan.keys && !plan.trust) return {};
    auto list = read_kept_list(folder, plan.repository);
    if (list && list->index_sha256 == plan.chunk_state->index_sha256 &&
        list->index_size >= kMinChunkedIndexSize) {
        plan.kept_list = std::make_shared<const formats::ChunkList>(std::move(*list));
    }
    return {};
}

Result<std::optional<Rebuilt>> update_by_chunks(sqlite3* cache_db, const std::string& folder,
                                                const FetchPlan& plan, const FetchedList& fetched,
                                                const std::vector<std::string>& missing,
                                                const formats::SignatureFile* signature,
                                                bool replace) {
    const formats::ChunkList& list = fetched.list;
    if (!plan.kept_list || !plan.stored || missing.size() != list.chunks.size()) {
        return std::nullopt;
    }
    const formats::ChunkList& old_list = *plan.kept_list;
    auto kept = read_kept_index(folder, plan.repository, old_list);
    if (!kept) return std::nullopt;
    Rebuilt rebuilt{std::move(*kept), {}, 0};
    auto rebuilt_index = rebuild(list, rebuilt.kept, by_digest(old_list), missing, rebuilt.source);
    if (!rebuilt_index) return std::nullopt;
    const std::string_view index = rebuilt_index->view();
    // Never trusted unchecked: the kept index may have been damaged on disk, and a chunk
    // may hold what its digest says but sit where another should.
    if (index.size() != list.index_size || sha256_hex(index) != list.index_sha256) {
        return std::nullopt;
    }
    if (signature && !check_index(index, *signature)) return std::nullopt;
    std::unordered_set<std::string_view> before;
    for (const auto& chunk : old_list.chunks) before.insert(chunk.sha256);
    std::unordered_set<std::string_view> now;
    for (const auto& chunk : list.chunks) now.insert(chunk.sha256);
    auto fresh = entries_in_new_chunks(index, list, before);
    if (!fresh) return std::nullopt;
    Changes changes;
    if (!collect_changes(old_list, rebuilt.kept, index, *fresh, now, changes)) {
        return std::nullopt;
    }
    const auto stored = static_cast<std::size_t>(plan.stored->count);
    if (changes.dropped_count > stored) return std::nullopt;
    if (!replace) changes.dropped.clear();
    if (auto written = store_changes(cache_db, plan.repository, changes.dropped, changes.packages);
        !written) {
        return std::unexpected(written.error());
    }
    rebuilt.count = stored - changes.dropped_count + changes.added_count;
    return rebuilt;
}

Result<void> keep_rebuilt(const std::string& folder, std::string_view repository,
                          const Rebuilt& rebuilt, const FetchedList& fetched,
                          const std::vector<std::string>& missing) {
    std::vector<std::string> compressed;
    std::vector<std::string_view> frames;
    frames.reserve(rebuilt.source.size());
    compressed.reserve(rebuilt.source.size());
    for (std::size_t c = 0; c < rebuilt.source.size(); ++c) {
        if (rebuilt.source[c] == kFetched) {
            frames.push_back(compressed.emplace_back(compress_frame(missing[c])));
        } else {
            frames.push_back(rebuilt.kept.frames[rebuilt.source[c]]);
        }
    }
    return write_kept_index(folder, repository, frames, fetched.text);
}

}  // namespace vesk::update
