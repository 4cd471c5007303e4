#include "formats/signature.hpp"

#include <gtest/gtest.h>

#include <string>

#include "commands/update/verify.hpp"
#include "formats/time.hpp"

namespace vesk::formats {

std::string replace(std::string text, const std::string& from, const std::string& to);

namespace {

SignatureFile sample() {
    return SignatureFile{"core", 1700000005,           1700000000,         1702592000,
                         1234,   std::string(64, 'a'), "0123456789abcdef", std::string(128, 'b')};
}

}  // namespace

std::string replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

namespace {

TEST(SignatureFile, RendersTheFixedLinesAndReadsThemBack) {
    const std::string text = render_signature_file(sample());
    EXPECT_EQ(text,
              "vesk-index-signature 1\nrepository core\nserial 1700000005\ncreated 1700000000\n"
              "expires 1702592000\nindex-size 1234\nindex-sha256 " +
                  std::string(64, 'a') + "\nkey 0123456789abcdef\nsignature " +
                  std::string(128, 'b') + "\n");
    EXPECT_EQ(signed_text(sample()), text.substr(0, text.rfind("\nsignature ") + 1));
    auto parsed = parse_signature_file(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(render_signature_file(*parsed), text);

    // A repository name keeps its spaces.
    SignatureFile spaced = sample();
    spaced.repository = " core extra";
    EXPECT_EQ(parse_signature_file(render_signature_file(spaced))->repository, " core extra");
}

TEST(SignatureFile, ReadsStrictly) {
    const std::string good = render_signature_file(sample());
    const std::string no_lf = good.substr(0, good.size() - 1);
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "line 1: `vesk-index-signature` is missing"},
        {replace(good, "signature 1\n", "signature 2\n"), "unsupported format version"},
        {replace(good, "repository core\n", ""), "line 2: expected `repository`"},
        {replace(good, "repository core\n", "repository \n"), "line 2: bad value of `repository`"},
        {replace(good, "serial 1700000005\n", "origin x\nserial 1700000005\n"),
         "line 3: expected `serial`"},
        {replace(good, "created", "serial 1\ncreated"), "line 4: expected `created`"},
        {replace(good, "created 1700000000\nexpires 1702592000\n",
                 "expires 1702592000\ncreated 1700000000\n"),
         "line 4: expected `created`"},
        {replace(good, "serial 1700000005", "serial 01700000005"), "line 3: bad value of `serial`"},
        {replace(good, "serial 1700000005", "serial +1700000005"), "line 3: bad value of `serial`"},
        {replace(good, "serial 1700000005", "serial  1700000005"), "line 3: bad value of `serial`"},
        {replace(good, "created 1700000000", "created 253402300800"),
         "line 4: bad value of `created`"},
        {replace(good, "expires 1702592000", "expires 1700000000"),
         "the expiry is not later than the creation"},
        {replace(good, "index-size 1234", "index-size 99999999999999999999"),
         "line 6: bad value of `index-size`"},
        {replace(good, std::string(64, 'a'), std::string(64, 'A')),
         "line 7: bad value of `index-sha256`"},
        {replace(good, "key 0123456789abcdef", "key 0123456789abcde"),
         "line 8: bad value of `key`"},
        {replace(good, std::string(128, 'b'), std::string(127, 'b')),
         "line 9: bad value of `signature`"},
        {replace(good, "\n", "\r\n"), "line 1: control character"},
        {replace(good, "core", "co\tre"), "line 2: control character"},
        {no_lf, "line 9 does not end with a line feed"},
        {good + "signature " + std::string(128, 'b') + "\n", "text after the signature line"},
        {good + "\n", "text after the signature line"},
        {good + std::string(4096 - good.size() + 1, '\n'), "larger than 4096 bytes"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_signature_file(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message, c.error) << c.text;
    }
}

TEST(SignatureKeys, SignVerifyAndKeyIdsAgreeBetweenTheTwoHalves) {
    auto key = generate_key();
    ASSERT_TRUE(key) << key.error().message;
    auto secret = private_key_pem(key->get());
    auto pub = public_key_pem(key->get());
    ASSERT_TRUE(secret && pub);
    EXPECT_TRUE(secret->starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pub->starts_with("-----BEGIN PUBLIC KEY-----\n"));

    auto public_key = read_public_key(*pub);
    auto private_key = read_private_key(*secret);
    ASSERT_TRUE(public_key && private_key);
    EXPECT_EQ(*key_id(public_key->get()), *key_id(private_key->get()));
    EXPECT_EQ(key_id(public_key->get())->size(), 16u);

    auto signature = sign(private_key->get(), "message");
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(signature->size(), 128u);
    EXPECT_TRUE(verify(public_key->get(), "message", *signature));
    EXPECT_FALSE(verify(public_key->get(), "messagE", *signature));
    std::string flipped = *signature;
    flipped[5] = flipped[5] == '0' ? '1' : '0';
    EXPECT_FALSE(verify(public_key->get(), "message", flipped));
    auto other = generate_key();
    EXPECT_FALSE(verify(other->get(), "message", *signature));

    // The halves are not interchangeable, and other texts are not keys.
    EXPECT_EQ(read_public_key(*secret).error().message, "not an Ed25519 public key");
    EXPECT_EQ(read_private_key(*pub).error().message, "not an Ed25519 private key");
    EXPECT_EQ(read_public_key("not a key").error().message, "not an Ed25519 public key");
}

TEST(SignatureTime, FormatsUtc) {
    EXPECT_EQ(utc_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(utc_text(1702592000), "2023-12-14 22:13:20");
    EXPECT_EQ(utc_text(kLatestTime), "9999-12-31 23:59:59");
}

}  // namespace
}  // namespace vesk::formats

namespace vesk::update {
namespace {

// Checks run in a fixed order: with several faults at once, the first in that order is the one
// reported.
TEST(CheckSignature, ReportsTheFirstFailingCheckInOrder) {
    auto key = formats::generate_key();
    ASSERT_TRUE(key);
    const std::string id = *formats::key_id(key->get());
    KeyRing keys;
    keys.push_back(TrustedKey{
        id, "/k.pub", formats::read_public_key(*formats::public_key_pem(key->get())).value()});
    auto signed_file = [&](formats::SignatureFile file) {
        file.key_id = id;
        file.signature = *formats::sign(key->get(), formats::signed_text(file));
        return formats::render_signature_file(file);
    };
    const std::int64_t now = 1700100000;
    formats::SignatureFile base{"core", 100, 1700000000, 1700200000, 3, std::string(64, 'a'),
                                id,     ""};
    const store::TrustState trusted{"core", id, 100, 1700000000, 1700200000, std::string(64, 'a')};
    auto with = [&](auto change) {
        formats::SignatureFile file = base;
        change(file);
        return file;
    };
    struct Case {
        std::string name;
        std::string text;
        std::optional<store::TrustState> trust;
        std::string error;  // empty: passes
    } cases[] = {
        {"good", signed_file(base), trusted, ""},
        {"no trust yet", signed_file(base), std::nullopt, ""},
        {"the same serial again with the same index", signed_file(base), trusted, ""},
        {"malformed before anything", signed_file(base).substr(1), trusted,
         "malformed signature file (line 1: expected `vesk-index-signature`)"},
        {"unknown key before the signature",
         formats::replace(signed_file(base), "key " + id, "key 0000000000000000"), trusted,
         "signed by unknown key 0000000000000000"},
        {"bad signature before the repository",
         formats::replace(signed_file(base), "repository core", "repository cora"), trusted,
         "bad signature by key " + id},
        {"repository before serial and expiry", signed_file(with([](auto& f) {
             f.repository = "extra";
             f.serial = 1;
             f.expires = 1700000001;
         })),
         trusted, "signed for repository 'extra'"},
        {"serial before expiry", signed_file(with([](auto& f) {
             f.serial = 99;
             f.expires = 1700000001;
         })),
         trusted, "serial 99 is older than the trusted serial 100"},
        {"same serial, other index",
         signed_file(with([](auto& f) { f.index_sha256 = std::string(64, 'b'); })), trusted,
         "serial 100 was already trusted with a different index"},
        {"expired now", signed_file(with([](auto& f) {
             f.serial = 101;
             f.expires = now;
         })),
         trusted, "expired on 2023-11-16 02:00:00 UTC"},
        {"expired before the trusted creation (clock set back)", signed_file(with([](auto& f) {
             f.serial = 101;
             f.created = 1600000000;
             f.expires = 1700000000;
         })),
         trusted, "expired on 2023-11-14 22:13:20 UTC"},
    };
    for (const auto& c : cases) {
        auto checked = check_signature(c.text, keys, "core", c.trust, now);
        if (c.error.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message, "signature check failed: " + c.error) << c.name;
        }
    }
}

TEST(CheckIndex, NeedsTheSignedSizeAndDigest) {
    formats::SignatureFile file{};
    file.index_size = 3;
    file.index_sha256 = "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356";
    EXPECT_TRUE(check_index("{}\n", file));
    for (const char* other : {"{}", "{}\n\n", "[]\n"}) {
        EXPECT_EQ(check_index(other, file).error().message,
                  "signature check failed: the index does not match its signature")
            << other;
    }
}

}  // namespace
}  // namespace vesk::update
