#pragma once
// Small helpers shared by the unit tests.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesk::test_support {

// A fresh folder under /tmp, removed with everything below it when the test ends.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/vesk-unit-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` with sqlite3_exec and returns every row, NULL shown as "<null>".
inline Rows query(sqlite3* db, const std::string& sql) {
    Rows rows;
    auto collect = [](void* out, int n, char** values, char**) {
        auto& all = *static_cast<Rows*>(out);
        all.emplace_back();
        for (int i = 0; i < n; ++i) all.back().push_back(values[i] ? values[i] : "<null>");
        return 0;
    };
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), collect, &rows, &message) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
    return rows;
}

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Bytes that do not compress away, so that a cut lands in the middle of a zstd frame.
inline std::string noise(std::size_t size) {
    std::string out(size, '\0');
    std::uint32_t state = 12345;
    for (char& c : out) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return out;
}

}  // namespace vesk::test_support
