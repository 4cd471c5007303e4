/*
 * These tests cut a generated package index into chunks and check that the pieces cover it, start
 * at entries and carry the right hashes. many_packages and render build the index text in name
 * order, make_chunk_list divides it, and difference compares two lists through the digests of
 * their chunks. Comparing by digest ignores position, so a chunk that merely moved does not count
 * as changed. The last two tests feed the index scanner and the list reader hand-written text,
 * both well formed and broken.
 */
#include "formats/chunk_list.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "base/sha256.hpp"

namespace vesk::formats {
namespace {

using Packages = std::map<std::string, std::string>;  // name -> its versions, as written

// Four padded digits make the map's string order match the numeric order, which holds up to
// pkg9999. The hash is 64 copies of one letter from a to f, so i = 8 gives 'c'. The url for i = 7
// reads "u\"7\\", with an escaped quote inside and an escaped backslash just before the closing
// quote, so a scanner that mishandles escapes loses its place.
Packages many_packages(int count) {
    Packages packages;
    for (int i = 0; i < count; ++i) {
        packages[fmt::format("pkg{:04}", i)] =
            fmt::format(R"([{{"version": "1.{}", "hash": "{}", "url": "u\"{}\\"}}])", i,
                        std::string(64, 'a' + static_cast<char>(i % 6)), i);
    }
    return packages;
}

// The comma closes the previous line instead of opening the next one, and the last entry has none.
// Adding a package after the last one therefore also changes the bytes that follow the old last
// entry.
std::string render(const Packages& packages) {
    std::string text = "{\n";
    for (auto it = packages.begin(); it != packages.end(); ++it) {
        if (it != packages.begin()) text += ",\n";
        text += fmt::format(" \"{}\": {}", it->first, it->second);
    }
    return text + "\n}\n";
}

// A multiset keeps chunks with equal content apart, so a repeated digest stays in the count.
std::multiset<std::string> digests(const ChunkList& list) {
    std::multiset<std::string> out;
    for (const auto& chunk : list.chunks) out.insert(chunk.sha256);
    return out;
}

// Chunks of `after` that `before` lacks, and the other way round.
std::pair<std::size_t, std::size_t> difference(const ChunkList& before, const ChunkList& after) {
    const auto a = digests(before);
    const auto b = digests(after);
    std::size_t added = 0;
    std::size_t gone = 0;
    // Each comparison adds 1 or 0. A digest found on both sides counts as kept, however many
    // copies either list has.
    for (const auto& d : b) added += a.count(d) == 0;
    for (const auto& d : a) gone += b.count(d) == 0;
    return {added, gone};
}

TEST(ChunkList, ChunksAreWholeEntriesAndAddUpToTheIndex) {
    const std::string index = render(many_packages(300));
    auto list = make_chunk_list(index);
    ASSERT_TRUE(list) << list.error().message;
    EXPECT_EQ(list->index_sha256, sha256_hex(index));
    ASSERT_GT(list->chunks.size(), 5u);
    auto entries = scan_index_entries(index);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 300u);
    std::set<std::size_t> starts;
    for (const auto& entry : *entries) starts.insert(entry.begin);
    std::uint64_t offset = 0;
    for (const auto& chunk : list->chunks) {
        // Offset 0 is left out because the first chunk starts at the opening brace, ahead of any
        // entry.
        if (offset > 0) {
            EXPECT_TRUE(starts.contains(offset)) << offset;
        }
        EXPECT_EQ(chunk.sha256, sha256_hex(std::string_view(index).substr(offset, chunk.length)));
        offset += chunk.length;
    }
    // Equal totals mean the last chunk also takes in the closing brace and the final line break.
    EXPECT_EQ(offset, index.size());
    auto read = read_chunk_list(render_chunk_list(*list));
    ASSERT_TRUE(read) << read.error().message;
    // Comparing the rendered texts checks everything the written form holds without needing an
    // equality operator on the list.
    EXPECT_EQ(render_chunk_list(*read), render_chunk_list(*list));
}

TEST(ChunkList, OneChangedPackageChangesOneOrTwoChunksAndNoOtherBoundary) {
    const Packages base = many_packages(400);
    const auto before = make_chunk_list(render(base));
    ASSERT_TRUE(before);
    struct Case {
        const char* what;
        Packages packages;
    };
    std::vector<Case> cases;
    // The first, a middle and the last package, since the ends of the index also touch the braces
    // around it.
    for (const char* name : {"pkg0000", "pkg0200", "pkg0399"}) {
        Packages changed = base;
        changed[name] = R"([{"version": "9", "hash": "x", "url": "y"}])";
        cases.push_back({name, changed});
        Packages dropped = base;
        dropped.erase(name);
        cases.push_back({name, dropped});
    }
    // These sort before every package, directly after pkg0200 and after every package.
    for (const char* name : {"aaa", "pkg0200x", "zzz"}) {
        Packages added = base;
        added[name] = "[]";
        cases.push_back({name, added});
    }
    for (const auto& c : cases) {
        const auto after = make_chunk_list(render(c.packages));
        ASSERT_TRUE(after);
        const auto [added, gone] = difference(*before, *after);
        // The text differs, so at least one chunk must be new. The upper limit of two would break
        // if boundaries depended on the distance from the start, because an early edit would then
        // shift every later chunk.
        EXPECT_GE(added, 1u) << c.what;
        EXPECT_LE(added, 2u) << c.what;
        EXPECT_LE(gone, 2u) << c.what;
        // Taking the smaller size from the larger keeps the unsigned subtraction from wrapping.
        EXPECT_LE(std::max(before->chunks.size(), after->chunks.size()) -
                      std::min(before->chunks.size(), after->chunks.size()),
                  1u)
            << c.what;
    }
}

TEST(ChunkList, ScanFindsEntriesThroughEscapesAndSpaces) {
    // The string value holds a brace, a bracket and a comma that must not end the entry, then an
    // escaped backslash right before its closing quote.
    const std::string index =
        " {\r\n\t\"a\\\"b\" : [ {\"x\": \"}],\\\\\"} ] ,\"c\":[[\"1\",\"2\",\"3\"]]}\n";
    auto entries = scan_index_entries(index);
    ASSERT_TRUE(entries) << entries.error().message;
    ASSERT_EQ(entries->size(), 2u);
    // The name is compared as written in the index, with its backslash still in place.
    EXPECT_EQ((*entries)[0].name, "a\\\"b");
    EXPECT_EQ((*entries)[1].name, "c");
    EXPECT_EQ(index.substr((*entries)[1].begin, (*entries)[1].end - (*entries)[1].begin),
              "\"c\":[[\"1\",\"2\",\"3\"]]");
    auto empty = chunk_lengths("{}");
    ASSERT_TRUE(empty);
    // An index without entries still forms one chunk, the two bytes of "{}". The braces build a
    // vector with the single element 2.
    EXPECT_EQ(*empty, std::vector<std::uint64_t>{2});
    for (const char* bad : {"", "[]", "{\"a\" [1]}", "{\"a\": [1}", "{\"a\": \"x}", "{\"a\":1"}) {
        EXPECT_FALSE(scan_index_entries(bad)) << bad;
    }
}

TEST(ChunkList, ReaderRefusesEveryOtherForm) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    // The first line after the heading gives the size and hash of the index, and the others give
    // chunks whose lengths add up to it: 4 + 6 = 10.
    const std::string good = fmt::format("# vesk chunks 1\n10 {}\n4 {}\n6 {}\n", a, b, a);
    ASSERT_TRUE(read_chunk_list(good));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "line 1: no index size"},
        {"# vesk chunks 2\n", "line 1: not a vesk chunk list"},
        {"# vesk chunks 1\n", "line 2: no index size"},
        {fmt::format("# vesk chunks 1\n10 {}", a), "line 2: no end of line"},
        {fmt::format("# vesk chunks 1\n010 {}\n", a), "line 2: expected a number and a SHA-256"},
        {fmt::format("# vesk chunks 1\n10 {}\n", std::string(64, 'A')),
         "line 2: expected a number and a SHA-256"},
        {fmt::format("# vesk chunks 1\n10 {} \n", a), "line 2: expected a number and a SHA-256"},
        {fmt::format("# vesk chunks 1\n10 {}\n0 {}\n10 {}\n", a, b, b), "line 3: empty chunk"},
        {fmt::format("# vesk chunks 1\n10 {}\n11 {}\n", a, b),
         "line 3: chunks longer than the index"},
        {fmt::format("# vesk chunks 1\n10 {}\n4 {}\n", a, b),
         "line 4: chunks shorter than the index"},
        {fmt::format("# vesk chunks 1\r\n10 {}\n10 {}\n", a, b), "line 1: not a vesk chunk list"},
    };
    for (const auto& [text, error] : cases) {
        auto list = read_chunk_list(text);
        ASSERT_FALSE(list) << text;
        EXPECT_EQ(list.error().message, error) << text;
    }
}

}  // namespace
}  // namespace vesk::formats
