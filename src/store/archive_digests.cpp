/*
 * Lists the installed packages, joined with their digests when the package_digests table exists,
 * by stepping one statement and copying its columns into rows until none is left; the first error
 * ends the call.
 */
#include "store/archive_digests.hpp"

namespace vesk::store {
Result<std::vector<ArchiveDigest>> installed_archive_digests(sqlite3* local_db) {
    auto tables = has_table(local_db, "package_digests");
    if (!tables) return std::unexpected(tables.error());
    // The left join keeps a package that has no digest row. Both queries yield the same three
    // columns, so one loop reads either.
    auto stmt =
        prepare(local_db, *tables ? "SELECT p.name, p.version, d.sha256 FROM packages p LEFT JOIN "
                                    "package_digests d ON d.name = p.name ORDER BY p.name"
                                  : "SELECT name, version, NULL FROM packages ORDER BY name");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<ArchiveDigest> rows;
    for (;;) {
        auto row = step(stmt->get());
        if (!row) return std::unexpected(row.error());
        if (!*row) return rows;
        auto name = column_text(stmt->get(), 0);
        if (!name) return std::unexpected(name.error());
        auto version = column_text(stmt->get(), 1);
        if (!version) return std::unexpected(version.error());
        ArchiveDigest digest{std::move(*name), std::move(*version), std::nullopt};
        // NULL is tested before the text is read, so a missing digest stays nullopt.
        if (sqlite3_column_type(stmt->get(), 2) != SQLITE_NULL) {
            auto sha256 = column_text(stmt->get(), 2);
            if (!sha256) return std::unexpected(sha256.error());
            digest.sha256 = std::move(*sha256);
        }
        rows.push_back(std::move(digest));
    }
}

}  // namespace vesk::store
