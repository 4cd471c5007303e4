/*
 * Reads and writes the line-based signature file, and wraps OpenSSL for making, storing and using
 * Ed25519 keys. Parsing takes the fields in one fixed order and checks their form alone; whether
 * the signature matches is decided by `verify` over the text from `signed_text`. Because the
 * parser accepts just one spelling of each value, that rebuilt text equals the bytes that were
 * read. To write a file, the other fields, key id included, must be set before `signed_text` is
 * signed and the result stored in `signature`.
 */
#include "formats/signature.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <climits>
#include <ctime>
#include <optional>

namespace vesk::formats {
namespace {

using Bio = std::unique_ptr<BIO, Closer<BIO_free_all>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Closer<EVP_MD_CTX_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Closer<EVP_PKEY_CTX_free>>;

constexpr std::size_t kRawKeySize = 32;
constexpr std::size_t kRawSignatureSize = 64;

std::unexpected<Error> openssl_failure(std::string_view what) {
    // Takes the oldest queued error, then empties the queue so that leftovers can't be reported by
    // a later failure.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    // The queue can be empty, as when a caller fails on its own size check; then `what` stands
    // alone.
    if (code == 0) return fail(std::string(what));
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    return fail(fmt::format("{}: {}", what, text.data()));
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0xF];
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Uppercase digits give -1, which keeps a single spelling for each hex value.
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_lower_hex(std::string_view text, std::size_t size) {
    if (text.size() != size) return false;
    for (const char c : text) {
        if (hex_value(c) < 0) return false;
    }
    return true;
}

bool has_control_byte(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return true;
    }
    return false;
}

// A whole number without sign or leading zeros, at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
    // `0` passes, `07` does not.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // `from_chars` stops at the first non-digit, so the end check is what refuses `12a`; a value
    // too big for 64 bits comes back in `ec`.
    if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Walks the file line by line, each line required to be "{field} {value}\n".
struct LineReader {
    std::string_view text;
    std::size_t pos = 0;
    int line = 0;

    Result<std::string_view> next(std::string_view field) {
        // Counted before any check, so errors here and a later `bad_value` name the same line,
        // starting from 1.
        ++line;
        if (pos == text.size()) return fail(fmt::format("line {}: `{}` is missing", line, field));
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            return fail(fmt::format("line {} does not end with a line feed", line));
        }
        const std::string_view content = text.substr(pos, end - pos);
        pos = end + 1;
        // This also refuses files with CRLF line ends, as the carriage return is still part of the
        // content.
        if (has_control_byte(content)) {
            return fail(fmt::format("line {}: control character", line));
        }
        // The size test keeps the index after it in range. For field `serial`, `serial 7` yields
        // `7` and `serials 7` fails at the second `s`. A line ending right after the space yields
        // an empty value, which is left to the caller to judge.
        if (!content.starts_with(field) || content.size() <= field.size() ||
            content[field.size()] != ' ') {
            return fail(fmt::format("line {}: expected `{}`", line, field));
        }
        return content.substr(field.size() + 1);
    }

    std::unexpected<Error> bad_value(std::string_view field) const {
        return fail(fmt::format("line {}: bad value of `{}`", line, field));
    }
};

Result<std::uint64_t> number_field(LineReader& reader, std::string_view field, std::uint64_t max) {
    auto value = reader.next(field);
    if (!value) return std::unexpected(value.error());
    auto number = parse_number(*value, max);
    if (!number) return reader.bad_value(field);
    return *number;
}

Result<std::string> hex_field(LineReader& reader, std::string_view field, std::size_t digits) {
    auto value = reader.next(field);
    if (!value) return std::unexpected(value.error());
    if (!is_lower_hex(*value, digits)) return reader.bad_value(field);
    return std::string(*value);
}

Result<void> read_fields(LineReader& reader, SignatureFile& file) {
    auto format = reader.next("vesk-index-signature");
    if (!format) return std::unexpected(format.error());
    if (*format != "1") return fail("unsupported format version");
    auto repository = reader.next("repository");
    if (!repository) return std::unexpected(repository.error());
    if (repository->empty()) return reader.bad_value("repository");
    file.repository = std::string(*repository);

    constexpr auto kMaxTime = static_cast<std::uint64_t>(kLatestTime);
    // Capping at the signed maximum lets the casts to `int64_t` below keep the value unchanged.
    constexpr auto kMaxSigned = static_cast<std::uint64_t>(INT64_MAX);
    auto serial = number_field(reader, "serial", kMaxSigned);
    if (!serial) return std::unexpected(serial.error());
    auto created = number_field(reader, "created", kMaxTime);
    if (!created) return std::unexpected(created.error());
    auto expires = number_field(reader, "expires", kMaxTime);
    if (!expires) return std::unexpected(expires.error());
    // Equal times are refused too: created 100 with expires 100 fails.
    if (*expires <= *created) return fail("the expiry is not later than the creation");
    auto size = number_field(reader, "index-size", kMaxSigned);
    if (!size) return std::unexpected(size.error());
    file.serial = static_cast<std::int64_t>(*serial);
    file.created = static_cast<std::int64_t>(*created);
    file.expires = static_cast<std::int64_t>(*expires);
    file.index_size = *size;

    auto digest = hex_field(reader, "index-sha256", 64);
    if (!digest) return std::unexpected(digest.error());
    auto key = hex_field(reader, "key", 16);
    if (!key) return std::unexpected(key.error());
    auto signature = hex_field(reader, "signature", kRawSignatureSize * 2);
    if (!signature) return std::unexpected(signature.error());
    file.index_sha256 = std::move(*digest);
    file.key_id = std::move(*key);
    file.signature = std::move(*signature);
    return {};
}

}  // namespace

Result<SignatureFile> parse_signature_file(std::string_view text) {
    if (text.size() > kMaxSignatureFileSize) {
        return fail(fmt::format("larger than {} bytes", kMaxSignatureFileSize));
    }
    LineReader reader{text};
    SignatureFile file;
    if (auto read = read_fields(reader, file); !read) return std::unexpected(read.error());
    // `pos` is just past the signature line's line feed, so even one extra blank line fails.
    if (reader.pos != text.size()) return fail("text after the signature line");
    return file;
}

std::string signed_text(const SignatureFile& file) {
    // The order and spacing must match `read_fields`, and a change to either changes the bytes
    // that are signed. The repository name is written as it stands, so it has to satisfy
    // `is_valid_repository_name` beforehand.
    return fmt::format(
        "{}\nrepository {}\nserial {}\ncreated {}\nexpires {}\nindex-size {}\n"
        "index-sha256 {}\nkey {}\n",
        kFormatLine, file.repository, file.serial, file.created, file.expires, file.index_size,
        file.index_sha256, file.key_id);
}

std::string render_signature_file(const SignatureFile& file) {
    return fmt::format("{}signature {}\n", signed_text(file), file.signature);
}

bool is_valid_repository_name(std::string_view name) {
    // The same conditions the parser puts on the repository value; bytes from 0x80 up pass, so
    // UTF-8 names are allowed.
    return !name.empty() && !has_control_byte(name);
}

Result<PKey> generate_key() {
    PKeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    // Starts null so that keygen allocates the key; the returned `PKey` then owns it.
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
        return openssl_failure("cannot generate a key");
    }
    return PKey(raw);
}

namespace {

// Runs `write` on a memory BIO and returns what it wrote; `write` must return 1 on success, as the
// PEM functions do.
template <typename Write>
Result<std::string> write_pem(Write write) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return openssl_failure("cannot write the key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own memory, so the bytes are copied before `bio` is freed.
    return std::string(data, static_cast<std::size_t>(size));
}

// Gives null when `read` finds no key. The BIO reads the caller's bytes in place, so `pem` has to
// stay alive only during the call.
template <typename Read>
PKey read_pem(std::string_view pem, Read read) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    PKey key(read(bio.get()));
    // A failed PEM read leaves queued errors that would otherwise show up in a later
    // `openssl_failure`; the callers report their own text instead.
    ERR_clear_error();
    return key;
}

}  // namespace

Result<std::string> private_key_pem(EVP_PKEY* key) {
    return write_pem([key](BIO* bio) {
        // No cipher or passphrase is passed, so the PEM holds the key unencrypted.
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

Result<std::string> public_key_pem(EVP_PKEY* key) {
    return write_pem([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

Result<PKey> read_public_key(std::string_view pem) {
    PKey key =
        read_pem(pem, [](BIO* bio) { return PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr); });
    // The PEM reader accepts other key types such as RSA, so the type is checked as well as null.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        return fail("not an Ed25519 public key");
    }
    return key;
}

Result<PKey> read_private_key(std::string_view pem) {
    PKey key = read_pem(
        pem, [](BIO* bio) { return PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr); });
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        return fail("not an Ed25519 private key");
    }
    return key;
}

Result<std::string> key_id(EVP_PKEY* key) {
    std::array<unsigned char, kRawKeySize> raw{};
    // Holds the buffer's capacity going in and the number of bytes written coming out.
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
        return openssl_failure("cannot read the public key");
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(raw.data(), raw.size(), digest.data());
    // The 32-byte digest gives 64 digits, of which the first 16 stand for its first 8 bytes.
    return to_hex(digest.data(), digest.size()).substr(0, 16);
}

Result<std::string> sign(EVP_PKEY* key, std::string_view message) {
    MdCtx ctx(EVP_MD_CTX_new());
    std::array<unsigned char, kRawSignatureSize> signature{};
    std::size_t size = signature.size();
    // The digest argument stays null because Ed25519 does its own hashing, and the message is
    // passed whole in one call for the same reason.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        return openssl_failure("cannot sign");
    }
    return to_hex(signature.data(), size);
}

bool verify(EVP_PKEY* key, std::string_view message, std::string_view signature_hex) {
    // Must come before decoding: it guarantees 128 characters, so the indexes stay in range and
    // `hex_value` never gives -1.
    if (!is_lower_hex(signature_hex, kRawSignatureSize * 2)) return false;
    std::array<unsigned char, kRawSignatureSize> signature{};
    for (std::size_t i = 0; i < signature.size(); ++i) {
        // Two digits make one byte: `1f` becomes 1 * 16 + 15 = 31.
        signature[i] = static_cast<unsigned char>(hex_value(signature_hex[2 * i]) * 16 +
                                                  hex_value(signature_hex[2 * i + 1]));
    }
    MdCtx ctx(EVP_MD_CTX_new());
    // OpenSSL returns 1 for a match and 0 or a negative number otherwise, so the result is
    // compared with 1. A failed setup therefore counts as no match.
    const bool good = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
                      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size()) == 1;
    // A mismatch can queue errors, which are dropped here since the caller gets just true or
    // false.
    ERR_clear_error();
    return good;
}

}  // namespace vesk::formats
