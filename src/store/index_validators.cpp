/*
 * Reads, replaces and deletes the one row a repository may have in `repo_validators`.
 * store_validators creates the table on demand, while find_validators and forget_validators go
 * through read_if_present, so a cache that never stored validators gives nullopt or has nothing to
 * delete. read_row picks the columns by position and so depends on the order of the SELECT in
 * find_validators.
 */
#include "store/index_validators.hpp"

namespace vesk::store {
namespace {

constexpr std::string_view kTable = "repo_validators";

Result<IndexValidators> read_row(sqlite3_stmt* stmt, std::string_view repository) {
    IndexValidators found{std::string(repository), {}, {}, {}, {}, 0};
    // Entry i receives column i of the SELECT, so a column added or moved there needs the same
    // change here and in the loop bound. The repository is not selected, as the caller already has
    // it.
    std::string* texts[] = {&found.base_url, &found.document, &found.etag, &found.last_modified};
    for (int i = 0; i < 4; ++i) {
        auto text = column_text(stmt, i);
        if (!text) return std::unexpected(text.error());
        *texts[i] = std::move(*text);
    }
    // The count comes after the four texts, as column 4, and is read as 64 bits to match the
    // field. A failed read fails the whole lookup instead of giving a half-filled record.
    auto count = column_int64(stmt, 4);
    if (!count) return std::unexpected(count.error());
    found.count = *count;
    return found;
}

}  // namespace

Result<std::optional<IndexValidators>> find_validators(sqlite3* db, std::string_view repository) {
    return read_if_present(db, {kTable}, [&] {
        return find_row(db,
                        "SELECT base_url, document, etag, last_modified, count FROM "
                        "repo_validators WHERE repository = ?1",
                        {repository},
                        [&](sqlite3_stmt* stmt) { return read_row(stmt, repository); });
    });
}

Result<void> store_validators(sqlite3* db, const IndexValidators& validators) {
    if (auto created = execute(db,
                               "CREATE TABLE IF NOT EXISTS repo_validators (\n"
                               "    repository TEXT NOT NULL PRIMARY KEY,\n"
                               "    base_url TEXT NOT NULL,\n"
                               "    document TEXT NOT NULL,\n"
                               "    etag TEXT NOT NULL,\n"
                               "    last_modified TEXT NOT NULL,\n"
                               "    count INTEGER NOT NULL\n"
                               ")");
        !created) {
        return created;
    }
    // Bound as text; the INTEGER column stores it as an integer.
    const std::string count = std::to_string(validators.count);
    // The primary key on `repository` makes this replace the whole earlier row, so validators of a
    // former base address or document cannot stay behind beside the new ones.
    return execute(db,
                   "INSERT OR REPLACE INTO repo_validators (repository, base_url, document, etag, "
                   "last_modified, count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   {validators.repository, validators.base_url, validators.document,
                    validators.etag, validators.last_modified, count});
}

Result<void> forget_validators(sqlite3* db, std::string_view repository) {
    return read_if_present(db, {kTable}, [&] {
        return execute(db, "DELETE FROM repo_validators WHERE repository = ?1", {repository});
    });
}

}  // namespace vesk::store
