/*
 * Reads, replaces and deletes the one row a repository may have in `repo_chunk_state`. Storing is
 * the only step that creates the table, so reading and deleting go through read_if_present and
 * treat a cache without it as one with nothing stored. read_row turns the selected columns into a
 * ChunkState by position, which ties it to the column order of the SELECT in find_chunk_state.
 */
#include "store/chunk_state.hpp"

namespace vesk::store {
namespace {

constexpr std::string_view kTable = "repo_chunk_state";

Result<ChunkState> read_row(sqlite3_stmt* stmt, std::string_view repository) {
    ChunkState found{std::string(repository), {}, {}, {}, {}, false};
    // The pointers stand in the order of columns 0 to 3 of the SELECT. A swapped pair would still
    // compile and would put one text in the other's field.
    std::string* texts[] = {&found.index_sha256, &found.base_url, &found.etag,
                            &found.last_modified};
    for (int i = 0; i < 4; ++i) {
        auto text = column_text(stmt, i);
        if (!text) return std::unexpected(text.error());
        *texts[i] = std::move(*text);
    }
    // The flag follows the four texts as column 4; a number other than 0 reads as true.
    auto missing = column_int64(stmt, 4);
    if (!missing) return std::unexpected(missing.error());
    found.no_chunks = *missing != 0;
    return found;
}

}  // namespace

Result<std::optional<ChunkState>> find_chunk_state(sqlite3* db, std::string_view repository) {
    return read_if_present(db, {kTable}, [&] {
        return find_row(db,
                        "SELECT index_sha256, base_url, etag, last_modified, no_chunks FROM "
                        "repo_chunk_state WHERE repository = ?1",
                        {repository},
                        [&](sqlite3_stmt* stmt) { return read_row(stmt, repository); });
    });
}

Result<void> store_chunk_state(sqlite3* db, const ChunkState& state) {
    if (auto created = execute(db,
                               "CREATE TABLE IF NOT EXISTS repo_chunk_state (\n"
                               "    repository TEXT NOT NULL PRIMARY KEY,\n"
                               "    index_sha256 TEXT NOT NULL,\n"
                               "    base_url TEXT NOT NULL,\n"
                               "    etag TEXT NOT NULL,\n"
                               "    last_modified TEXT NOT NULL,\n"
                               "    no_chunks INTEGER NOT NULL\n"
                               ")");
        !created) {
        return created;
    }
    // `repository` is the primary key, so the earlier row goes as a whole: an empty etag in
    // `state` overwrites a former one. The flag is bound as text, which the INTEGER column turns
    // into 1 or 0.
    return execute(db,
                   "INSERT OR REPLACE INTO repo_chunk_state (repository, index_sha256, base_url, "
                   "etag, last_modified, no_chunks) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   {state.repository, state.index_sha256, state.base_url, state.etag,
                    state.last_modified, state.no_chunks ? "1" : "0"});
}

Result<void> forget_chunk_state(sqlite3* db, std::string_view repository) {
    return read_if_present(db, {kTable}, [&] {
        return execute(db, "DELETE FROM repo_chunk_state WHERE repository = ?1", {repository});
    });
}

}  // namespace vesk::store
