#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/file_digest.hpp"

namespace vesk {
namespace {

TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
    const std::string whole(200000, 'x');
    const struct {
        std::string_view text;
        std::size_t piece;
        std::string_view expected;
    } cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {whole, 65536, ""},
        {whole, 7, ""},
    };
    for (const auto& c : cases) {
        Sha256Stream stream;
        ASSERT_TRUE(stream.start().has_value());
        for (std::size_t at = 0; at < c.text.size(); at += c.piece) {
            const std::string_view piece = c.text.substr(at, c.piece);
            ASSERT_TRUE(stream.add(piece.data(), piece.size()).has_value());
        }
        auto digest = stream.finish();
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(*digest, c.expected.empty() ? sha256_hex(c.text) : std::string(c.expected))
            << c.text.size() << " bytes in pieces of " << c.piece;
    }
}

}  // namespace
}  // namespace vesk
