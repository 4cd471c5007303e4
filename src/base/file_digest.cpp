/*
 * Computes SHA-256 through libcrypto functions looked up at run time, either over a whole
 * descriptor or piece by piece through a stream. The first use in the process loads the library
 * and keeps the outcome, success or failure, for all later calls. Each thread then fetches the
 * algorithm once and shares it between both ways of hashing. A stream must be started before data
 * is added, and finishing it yields the hex text.
 */
#include "base/file_digest.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace vesk {
namespace {

constexpr std::size_t kPieceSize = 64 * 1024;

// The few libcrypto functions hashing needs, looked up once; the library stays loaded until
// the process ends.
struct Crypto {
    std::string error;  // empty when everything was found
    // decltype takes only the type from the OpenSSL header and never evaluates the name, so these
    // members create no link-time reference to libcrypto.
    decltype(&EVP_MD_fetch) md_fetch = nullptr;
    decltype(&EVP_MD_CTX_new) context_new = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
    decltype(&EVP_MD_free) md_free = nullptr;
    decltype(&EVP_MD_CTX_free) context_free = nullptr;
};

template <typename F>
void find(void* library, const char* name, F& function, std::string& error) {
    function = reinterpret_cast<F>(dlsym(library, name));
    // Keeps the first missing name only; later lookups still run but leave that message in place.
    if (function == nullptr && error.empty()) error = fmt::format("{}: not found", name);
}

Crypto load_crypto() {
    Crypto crypto;
    // The version comes from the headers compiled against, so the loaded library matches the
    // function types above: a value of 3 gives "libcrypto.so.3".
    const std::string soname = fmt::format("libcrypto.so.{}", OPENSSL_SHLIB_VERSION);
    void* library = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        crypto.error = why != nullptr ? why : soname;
        return crypto;
    }
    find(library, "EVP_MD_fetch", crypto.md_fetch, crypto.error);
    find(library, "EVP_MD_CTX_new", crypto.context_new, crypto.error);
    find(library, "EVP_DigestInit_ex", crypto.init, crypto.error);
    find(library, "EVP_DigestUpdate", crypto.update, crypto.error);
    find(library, "EVP_DigestFinal_ex", crypto.final, crypto.error);
    find(library, "EVP_MD_free", crypto.md_free, crypto.error);
    find(library, "EVP_MD_CTX_free", crypto.context_free, crypto.error);
    return crypto;
}

const Crypto& crypto() {
    // A static local is initialised once even when several threads arrive together. A failed load
    // is kept as well and is not tried again.
    static const Crypto loaded = load_crypto();
    return loaded;
}

// One digest and context per thread, freed when the thread ends: fetching the algorithm again
// for every file costs more than hashing a small one.
struct Hasher {
    // Must stay the first member: members are initialised in declaration order, and the two below
    // call through it.
    const Crypto& c;
    EVP_MD* md = c.md_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* context = c.context_new();
    std::array<unsigned char, kPieceSize> piece{};

    explicit Hasher(const Crypto& crypto) : c(crypto) {}
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    ~Hasher() {
        c.context_free(context);
        c.md_free(md);
    }
};

// Call only after `c.error` was found empty, since building the Hasher calls through the function
// pointers. The argument matters just on a thread's first call; later ones return the existing
// instance.
Hasher& hasher(const Crypto& c) {
    thread_local Hasher instance(c);
    return instance;
}

std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(2 * length, '0');
    for (unsigned i = 0; i < length; ++i) {
        // High four bits first, so the byte 0xaf becomes "af".
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    return text;
}

Result<std::string> final_hex(const Crypto& c, EVP_MD_CTX* context) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    if (c.final(context, digest.data(), &length) != 1) return std::unexpected(os_error(ENOMEM));
    return hex(digest.data(), length);
}

}  // namespace

Sha256Stream::~Sha256Stream() {
    // A context exists only if `start` got past the load check, so the function pointer is valid
    // here.
    if (context_ != nullptr) crypto().context_free(context_);
}

Result<void> Sha256Stream::start() {
    const Crypto& c = crypto();
    if (!c.error.empty()) return fail(c.error);
    // The context is kept from one digest to the next; initialising it again below discards
    // whatever an unfinished digest had gathered.
    if (context_ == nullptr) context_ = c.context_new();
    // The algorithm comes from this thread's hasher: fetched once, not once per file.
    const Hasher& h = hasher(c);
    if (h.md == nullptr || context_ == nullptr || c.init(context_, h.md, nullptr) != 1) {
        return std::unexpected(os_error(ENOMEM));
    }
    return {};
}

Result<void> Sha256Stream::add(const void* data, std::size_t size) {
    // No context means `start` never succeeded in creating one, so this is reported as a misuse
    // (EINVAL) rather than as lack of memory.
    if (context_ == nullptr) return std::unexpected(os_error(EINVAL));
    if (size == 0) return {};
    if (crypto().update(context_, data, size) != 1) return std::unexpected(os_error(ENOMEM));
    return {};
}

Result<void> Sha256Stream::add_zeros(std::uint64_t count) {
    static constexpr std::array<unsigned char, kPieceSize> kZeros{};
    // Feeds one shared block of zeros repeatedly instead of allocating `count` bytes. A count of
    // 150000 is added as 65536, 65536 and 18928; a count of 0 adds nothing.
    while (count > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, kPieceSize));
        if (auto added = add(kZeros.data(), piece); !added) return added;
        count -= piece;
    }
    return {};
}

Result<std::string> Sha256Stream::finish() {
    if (context_ == nullptr) return std::unexpected(os_error(EINVAL));
    // The context stays allocated for reuse, but it needs another `start` before more data is
    // added.
    return final_hex(crypto(), context_);
}

Result<std::string> sha256_of_fd(int fd) {
    const Crypto& c = crypto();
    if (!c.error.empty()) return fail(c.error);
    // Uses the thread's own context, separate from any Sha256Stream's, so a file can be hashed
    // while a stream on the same thread is still unfinished.
    Hasher& h = hasher(c);
    // OpenSSL only fails here when it cannot allocate.
    if (h.md == nullptr || h.context == nullptr || c.init(h.context, h.md, nullptr) != 1) {
        return std::unexpected(os_error(ENOMEM));
    }
    for (;;) {
        // Reading begins at the descriptor's current offset and leaves it at the end of the file.
        // A short read is hashed as it comes, and only a read of 0 bytes ends the loop; an empty
        // file therefore gives the digest of no data.
        const ssize_t n = ::read(fd, h.piece.data(), h.piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        if (c.update(h.context, h.piece.data(), static_cast<std::size_t>(n)) != 1) {
            return std::unexpected(os_error(ENOMEM));
        }
    }
    return final_hex(c, h.context);
}

}  // namespace vesk
