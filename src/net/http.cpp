#include "net/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/handles.hpp"
#include "net/proxy.hpp"
#include "net/url.hpp"

// The PEM bundle of trusted roots, from ca_bundle.S.
extern "C" const char vesk_ca_bundle_begin[];
extern "C" const char vesk_ca_bundle_end[];

namespace vesk::net {
namespace {

constexpr std::size_t kBodyBufferSize = 512 * 1024;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr long kMaxRedirects = 10;
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr int kPollMilliseconds = 1000;
constexpr std::size_t kCopyBufferSize = 8 * 1024;

using Easy = std::unique_ptr<CURL, Closer<curl_easy_cleanup>>;
using Multi = std::unique_ptr<CURLM, Closer<curl_multi_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Closer<curl_slist_free_all>>;
using Clock = std::chrono::steady_clock;

}  // namespace

struct Transfer {
    Multi own_multi;  // http_get's own; a pool's transfers share the pool's
    CURLM* multi = nullptr;
    Easy easy;
    bool attached = false;
    std::string url;
    char error_text[CURL_ERROR_SIZE] = {};
    HeaderList request_headers;
    bool conditional = false;       // a 304 answer ends the head
    bool ranges_asked = false;      // the caller's own Range header: a 206 is its answer
    std::uint64_t resume_from = 0;  // a Range request from this byte on
    std::string range;              // its "N-" text, which curl reads while the transfer runs

    // The head is received one block at a time (interim, redirect, final response).
    std::size_t block_bytes = 0;
    std::vector<Header> headers;
    bool block_has_location = false;
    bool following_redirect = false;
    bool head_done = false;
    long status = 0;
    std::optional<std::string> refusal;  // why a callback stopped the transfer

    // Body bytes that read() has not taken yet: [begin, end) of buffer.
    std::unique_ptr<char[]> buffer;
    std::size_t capacity = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    bool paused = false;

    bool done = false;
    std::optional<Error> failure;  // set when the transfer ended in an error

    // Seconds without a byte after which the transfer fails (0: none), and the last byte.
    unsigned timeout_seconds = 0;
    Clock::time_point started;
    Clock::time_point last_byte;

    // A pool's download writes the body straight into its file, opened at the first byte.
    std::size_t id = 0;
    std::string path;
    UniqueFd file;
    std::optional<Error> file_failure;
    std::uint64_t received = 0;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (attached) curl_multi_remove_handle(multi, easy.get());
    }
};

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool is_followed_redirect(long status) {
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
           status == 308;
}

// A 206 answer must hold exactly the bytes asked for: "bytes {offset}-...".
bool continues_at_offset(const Transfer& t) {
    if (t.resume_from == 0) return false;
    for (const auto& header : t.headers) {
        if (strcasecmp(header.name.c_str(), "Content-Range") != 0) continue;
        return header.value.starts_with(fmt::format("bytes {}-", t.resume_from));
    }
    return false;
}

// Judges a complete header block: an interim response or a redirect that curl follows waits
// for the next block; a final 2xx ends the head. curl alone would hand over a 3xx it cannot
// follow as the final response, so that is refused here.
bool end_header_block(Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;
    if (status == 304 && t.conditional) {
        t.status = status;
        t.head_done = true;
        return true;
    }
    if (status >= 300 && status < 400) {
        if (t.block_has_location && is_followed_redirect(status)) {
            t.following_redirect = true;
            return true;
        }
        t.refusal = "redirect failed";
        return false;
    }
    if (status >= 400) {
        t.refusal = fmt::format("http status: {}", status);
        return false;
    }
    if (status == 206 && !t.ranges_asked && !continues_at_offset(t)) {
        t.refusal = "protocol: the partial answer does not continue the file";
        return false;
    }
    t.status = status;
    t.head_done = true;
    return true;
}

void add_header(Transfer& t, std::string_view line) {
    if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
        t.headers.back().value += ' ';
        t.headers.back().value += trim(line);
        return;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    Header header{std::string(trim(line.substr(0, colon))),
                  std::string(trim(line.substr(colon + 1)))};
    if (strcasecmp(header.name.c_str(), "Location") == 0 && !header.value.empty()) {
        t.block_has_location = true;
    }
    t.headers.push_back(std::move(header));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    t.last_byte = Clock::now();
    if (t.head_done || n == 0) return n;  // trailers of a chunked body
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t.block_bytes = 0;
        t.headers.clear();
        t.block_has_location = false;
        t.following_redirect = false;
    }
    t.block_bytes += n;
    if (t.block_bytes > kHeaderLimit) {
        t.refusal = fmt::format("response header is too big: {} > {}", t.block_bytes, kHeaderLimit);
        return 0;
    }
    if (trim(line).empty()) return end_header_block(t) ? n : 0;
    if (!line.starts_with("HTTP/")) add_header(t, line);
    return n;
}

Result<void> write_all(int fd, const char* data, std::size_t size);

// A pool's download: the file is made only now that the response is known to be a success.
std::size_t write_to_file(Transfer& t, const char* data, std::size_t n) {
    if (!t.file) {
        // A 206 answer continues the file left by an earlier attempt.
        const int keep = t.status == 206 ? O_APPEND : O_TRUNC;
        t.file.reset(::open(t.path.c_str(), O_CREAT | keep | O_WRONLY | O_CLOEXEC, 0666));
        if (!t.file) {
            t.file_failure = os_error(errno);
            return 0;
        }
    }
    if (auto written = write_all(t.file.get(), data, n); !written) {
        t.file_failure = wrap(written.error(), "ERROR: Failed to download archive");
        return 0;
    }
    t.received += n;
    return n;
}

// Keeps at most one buffer of body bytes: when the piece does not fit, curl holds it and stops
// reading the connection until read() has drained the buffer and resumed the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (n == 0) return 0;
    t.last_byte = Clock::now();
    if (!t.path.empty()) return write_to_file(t, data, n);
    if (n > t.capacity - t.end && t.begin > 0) {
        std::memmove(t.buffer.get(), t.buffer.get() + t.begin, t.end - t.begin);
        t.end -= t.begin;
        t.begin = 0;
    }
    if (n > t.capacity - t.end) {
        if (t.end > 0) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t.capacity = std::max(kBodyBufferSize, n);
        t.buffer = std::make_unique_for_overwrite<char[]>(t.capacity);
    }
    std::memcpy(t.buffer.get() + t.end, data, n);
    t.end += n;
    return n;
}

std::string curl_text(const Transfer& t, CURLcode code) {
    return t.error_text[0] != '\0' ? std::string(t.error_text) : curl_easy_strerror(code);
}

// A failed socket call leaves its errno with curl; its text is what the user can act on.
std::string socket_error_text(const Transfer& t, CURLcode code) {
    long os_errno = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno != 0) return fmt::format("io: {}", std::strerror(static_cast<int>(os_errno)));
    return fmt::format("io: {}", curl_text(t, code));
}

std::string transfer_error_text(const Transfer& t, CURLcode code) {
    if (t.refusal) return *t.refusal;
    // A refused tunnel surfaces from curl as a connect or receive failure; the proxy's answer
    // says more.
    long connect_code = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (connect_code >= 300) return fmt::format("CONNECT proxy failed: response {}", connect_code);
    switch (code) {
        case CURLE_URL_MALFORMAT:
            if (t.following_redirect) return "redirect failed";
            return fmt::format("http: {}", curl_text(t, code));
        case CURLE_UNSUPPORTED_PROTOCOL:
            if (t.following_redirect) return "redirect failed";
            return fmt::format("protocol: {}", curl_text(t, code));
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "host not found";
        case CURLE_COULDNT_CONNECT:
            return "connection failed";
        case CURLE_TOO_MANY_REDIRECTS:
            return "too many redirects";
        case CURLE_OPERATION_TIMEDOUT:
            if (t.timeout_seconds == 0) return fmt::format("other: {}", curl_text(t, code));
            return fmt::format("no data received for {} seconds", t.timeout_seconds);
        case CURLE_HTTP_RETURNED_ERROR: {
            long status = 0;
            curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
            return fmt::format("http status: {}", status);
        }
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return socket_error_text(t, code);
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            return fmt::format("io: {}", curl_text(t, code));
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return fmt::format("protocol: {}", curl_text(t, code));
        case CURLE_PROXY:
            return fmt::format("CONNECT proxy failed: {}", curl_text(t, code));
        // The TLS layer's and the decoder's own descriptions stand alone.
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
        case CURLE_BAD_CONTENT_ENCODING:
            return curl_text(t, code);
        default:
            return fmt::format("other: {}", curl_text(t, code));
    }
}

void conclude(Transfer& t, CURLcode code) {
    t.done = true;
    if (code != CURLE_OK) t.failure = Error{mask_userinfo(transfer_error_text(t, code)), {}};
}

// Ends a transfer that has received nothing for its timeout. A paused transfer waits for its
// reader, not for the server.
void check_idle(Transfer& t) {
    if (t.done || t.paused || t.timeout_seconds == 0) return;
    if (Clock::now() - t.last_byte < std::chrono::seconds(t.timeout_seconds)) return;
    t.done = true;
    t.failure = Error{fmt::format("no data received for {} seconds", t.timeout_seconds), {}};
}

// Lets curl do the work that is ready now, without waiting; notes the end of the transfer.
void pump(Transfer& t) {
    int running = 0;
    CURLMcode rc = curl_multi_perform(t.multi, &running);
    if (rc != CURLM_OK) {
        t.done = true;
        t.failure = Error{fmt::format("other: {}", curl_multi_strerror(rc)), {}};
        return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(t.multi, &queued)) {
        if (message->msg == CURLMSG_DONE) conclude(t, message->data.result);
    }
}

// Sleeps until the connection has something for curl (or curl's own timer is due).
void wait_for_activity(Transfer& t) {
    CURLMcode rc = curl_multi_poll(t.multi, nullptr, 0, kPollMilliseconds, nullptr);
    if (rc != CURLM_OK) {
        t.done = true;
        t.failure = Error{fmt::format("other: {}", curl_multi_strerror(rc)), {}};
    }
    check_idle(t);
}

void resume(Transfer& t) {
    t.paused = false;
    t.last_byte = Clock::now();
    // curl hands the piece it held back to on_body from inside this call.
    CURLcode rc = curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
    if (rc != CURLE_OK) conclude(t, rc);
}

Result<void> init_curl_once() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) return fail(fmt::format("other: {}", curl_easy_strerror(rc)));
    return {};
}

Result<void> check_address(const std::string& url) {
    auto address = parse_address(url);
    if (!address) return fail(fmt::format("bad uri: {}", address.error().message));
    if (address->scheme != "http" && address->scheme != "https") {
        return fail(fmt::format("bad uri: unsupported scheme {}", address->scheme));
    }
    return {};
}

curl_blob trusted_roots() {
    auto begin = reinterpret_cast<std::uintptr_t>(vesk_ca_bundle_begin);
    auto end = reinterpret_cast<std::uintptr_t>(vesk_ca_bundle_end);
    return curl_blob{const_cast<char*>(vesk_ca_bundle_begin), end - begin, CURL_BLOB_NOCOPY};
}

Result<void> configure(Transfer& t, const std::string& url, const ProxySettings& proxy,
                       unsigned timeout_seconds) {
    CURL* easy = t.easy.get();
    curl_blob roots = trusted_roots();
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_ERRORBUFFER, t.error_text);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    // curl has no "never" for connecting (0 means its default of 300 s); the OS gives up on an
    // unanswered connection long before this. With a timeout, check_idle also counts the
    // connection's set-up, since no byte arrives before it is made.
    set(CURLOPT_CONNECTTIMEOUT_MS, timeout_seconds == 0
                                       ? static_cast<long>(INT_MAX)
                                       : static_cast<long>(timeout_seconds) * 1000);
    // Always set, so that curl never applies its own reading of the environment.
    set(CURLOPT_PROXY, proxy.proxy.c_str());
    set(CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CAINFO, nullptr);
    set(CURLOPT_CAPATH, nullptr);
    set(CURLOPT_PROXY_CAINFO, nullptr);
    set(CURLOPT_PROXY_CAPATH, nullptr);
    set(CURLOPT_CAINFO_BLOB, &roots);
    set(CURLOPT_PROXY_CAINFO_BLOB, &roots);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    if (rc != CURLE_OK) return fail(fmt::format("other: {}", curl_easy_strerror(rc)));
    return {};
}

// Adds the request headers, and the Range of a resumed download.
Result<void> configure_request(Transfer& t, const std::vector<std::string>& headers,
                               std::uint64_t resume_from) {
    CURLcode rc = CURLE_OK;
    for (const auto& header : headers) {
        // The list keeps its head; only the first append makes one.
        curl_slist* head = curl_slist_append(t.request_headers.get(), header.c_str());
        if (head == nullptr) return fail("other: out of memory");
        if (!t.request_headers) t.request_headers.reset(head);
    }
    t.conditional = !headers.empty();
    t.ranges_asked = std::ranges::any_of(headers, [](const std::string& header) {
        return strncasecmp(header.c_str(), "Range:", 6) == 0;
    });
    if (t.request_headers) {
        rc = curl_easy_setopt(t.easy.get(), CURLOPT_HTTPHEADER, t.request_headers.get());
    }
    if (resume_from > 0 && rc == CURLE_OK) {
        t.resume_from = resume_from;
        t.range = fmt::format("{}-", resume_from);
        rc = curl_easy_setopt(t.easy.get(), CURLOPT_RANGE, t.range.c_str());
    }
    if (rc != CURLE_OK) return fail(fmt::format("other: {}", curl_easy_strerror(rc)));
    return {};
}

// A transfer of `url` started on `multi`, or on a multi handle of its own when null.
Result<std::unique_ptr<Transfer>> start_transfer(const std::string& url, CURLM* multi,
                                                 unsigned timeout_seconds,
                                                 const std::vector<std::string>& headers = {},
                                                 std::uint64_t resume_from = 0) {
    if (auto checked = check_address(url); !checked) return std::unexpected(checked.error());
    if (auto ready = init_curl_once(); !ready) return std::unexpected(ready.error());
    auto transfer = std::make_unique<Transfer>();
    if (multi == nullptr) {
        transfer->own_multi.reset(curl_multi_init());
        multi = transfer->own_multi.get();
    }
    transfer->multi = multi;
    transfer->easy.reset(curl_easy_init());
    transfer->url = url;
    if (!transfer->multi || !transfer->easy) return fail("other: out of memory");
    transfer->timeout_seconds = timeout_seconds;
    transfer->started = transfer->last_byte = Clock::now();
    auto configured = configure(*transfer, url, select_proxy(::getenv), transfer->timeout_seconds);
    if (!configured) return std::unexpected(configured.error());
    if (auto request = configure_request(*transfer, headers, resume_from); !request) {
        return std::unexpected(request.error());
    }
    CURLMcode rc = curl_multi_add_handle(transfer->multi, transfer->easy.get());
    if (rc != CURLM_OK) return fail(fmt::format("other: {}", curl_multi_strerror(rc)));
    transfer->attached = true;
    return transfer;
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

BodyStream::BodyStream(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

Result<std::size_t> BodyStream::read(char* buffer, std::size_t capacity) {
    if (!transfer_ || capacity == 0) return 0;
    Transfer& t = *transfer_;
    while (t.begin == t.end) {
        if (t.done) {
            if (t.failure) return std::unexpected(*t.failure);
            return 0;
        }
        if (t.paused) resume(t);
        if (!t.done) pump(t);
        if (t.begin == t.end && !t.done && !t.paused) wait_for_activity(t);
    }
    std::size_t n = std::min(capacity, t.end - t.begin);
    std::memcpy(buffer, t.buffer.get() + t.begin, n);
    t.begin += n;
    if (t.begin == t.end) t.begin = t.end = 0;
    return n;
}

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& header : headers) {
        if (header.name.size() == name.size() &&
            strncasecmp(header.name.c_str(), name.data(), name.size()) == 0) {
            return header.value;
        }
    }
    return std::nullopt;
}

Validators stable_validators(const std::vector<Header>& headers) {
    Validators validators{find_header(headers, "ETag").value_or(""), {}};
    const auto modified = find_header(headers, "Last-Modified");
    if (!modified) return validators;
    const auto date = find_header(headers, "Date");
    const time_t modified_at = curl_getdate(modified->c_str(), nullptr);
    const time_t served_at = date ? curl_getdate(date->c_str(), nullptr) : -1;
    if (modified_at < 0 || served_at < 0 || modified_at >= served_at) return {};
    validators.last_modified = *modified;
    return validators;
}

Result<Response> http_get(const std::string& url, unsigned timeout_seconds,
                          const std::vector<std::string>& request_headers) {
    auto started = start_transfer(url, nullptr, timeout_seconds, request_headers);
    if (!started) return std::unexpected(started.error());
    std::unique_ptr<Transfer> transfer = std::move(*started);
    Transfer& t = *transfer;
    while (!t.head_done && !t.done) {
        pump(t);
        if (!t.head_done && !t.done) wait_for_activity(t);
    }
    if (!t.head_done) {
        if (t.failure) return std::unexpected(*t.failure);
        return fail("protocol: the response ended before its head");
    }
    std::vector<Header> headers = std::move(t.headers);
    return Response{t.status, std::move(headers), BodyStream(std::move(transfer))};
}

namespace {

// The decoded body's length, when the final response announces it and nothing re-codes it.
std::optional<std::uint64_t> body_length(const std::vector<Header>& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& header : headers) {
        if (strcasecmp(header.name.c_str(), "Content-Encoding") == 0) return std::nullopt;
        if (strcasecmp(header.name.c_str(), "Content-Length") == 0) {
            std::uint64_t value = 0;
            const char* end = header.value.data() + header.value.size();
            if (std::from_chars(header.value.data(), end, value).ptr == end) length = value;
        }
    }
    return length;
}

}  // namespace

Result<void> download_to_file(const std::string& url, const std::string& path,
                              unsigned timeout_seconds, const DownloadProgress& progress) {
    auto response = http_get(url, timeout_seconds);
    if (!response) {
        return fail_over(std::move(response.error()),
                         fmt::format("ERROR: Unable to download from {}", mask_userinfo(url)));
    }
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error(errno));
    UniqueFd file(fd);
    std::array<char, kCopyBufferSize> buffer;
    const std::optional<std::uint64_t> total = body_length(response->headers);
    std::uint64_t received = 0;
    for (;;) {
        auto count = response->body.read(buffer.data(), buffer.size());
        if (!count) return fail_over(std::move(count.error()), "ERROR: Failed to download archive");
        if (*count == 0) break;
        if (auto written = write_all(file.get(), buffer.data(), *count); !written) {
            return fail_over(std::move(written.error()), "ERROR: Failed to download archive");
        }
        received += *count;
        if (progress) progress(received, total);
    }
    // A delayed write error (a full disk over NFS, say) shows only here. EINTR still closed it.
    if (::close(file.release()) != 0 && errno != EINTR) {
        return fail_over(os_error(errno), "ERROR: Failed to download archive");
    }
    return {};
}

struct DownloadPool::Pool {
    unsigned timeout_seconds = 0;
    Multi multi;  // declared first: the transfers leave it before it goes
    std::vector<std::unique_ptr<Transfer>> transfers;
};

namespace {

long response_code(const Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// A 416 answer to a Range request from the file's end: nothing is missing.
bool is_whole_already(const Transfer& t) {
    return t.resume_from > 0 && !t.file && response_code(t) == 416;
}

// download_to_file's outcome for a download that ended.
Result<void> finish_download(Transfer& t) {
    if (t.file_failure) return std::unexpected(std::move(*t.file_failure));
    if (t.failure && is_whole_already(t)) return {};
    if (t.failure) {
        if (!t.head_done) {
            return fail_over(std::move(*t.failure), fmt::format("ERROR: Unable to download from {}",
                                                                mask_userinfo(t.url)));
        }
        return fail_over(std::move(*t.failure), "ERROR: Failed to download archive");
    }
    if (!t.head_done) {
        return fail_over(Error{"protocol: the response ended before its head", {}},
                         fmt::format("ERROR: Unable to download from {}", mask_userinfo(t.url)));
    }
    if (!t.file) {  // an empty body
        t.file.reset(::open(t.path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666));
        if (!t.file) return std::unexpected(os_error(errno));
    }
    // A delayed write error (a full disk over NFS, say) shows only here. EINTR still closed it.
    if (::close(t.file.release()) != 0 && errno != EINTR) {
        return fail_over(os_error(errno), "ERROR: Failed to download archive");
    }
    return {};
}

// Lets curl do what is ready and notes every transfer that ended.
void perform(DownloadPool::Pool& pool) {
    int running = 0;
    const CURLMcode rc = curl_multi_perform(pool.multi.get(), &running);
    if (rc != CURLM_OK) {
        for (auto& t : pool.transfers) {
            t->done = true;
            t->failure = Error{fmt::format("other: {}", curl_multi_strerror(rc)), {}};
        }
        return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(pool.multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        conclude(*static_cast<Transfer*>(owner), message->data.result);
    }
}

}  // namespace

DownloadPool::DownloadPool(unsigned timeout_seconds) : pool_(std::make_unique<Pool>()) {
    pool_->timeout_seconds = timeout_seconds;
    // Made here, not at the first start(), since wake() reads it from another thread.
    if (init_curl_once()) pool_->multi.reset(curl_multi_init());
}
DownloadPool::~DownloadPool() = default;

Result<void> DownloadPool::start(std::size_t id, const std::string& url, const std::string& path,
                                 std::uint64_t offset) {
    if (!pool_->multi) {
        Error cause =
            init_curl_once() ? Error{"other: out of memory", {}} : init_curl_once().error();
        return fail_over(std::move(cause),
                         fmt::format("ERROR: Unable to download from {}", mask_userinfo(url)));
    }
    auto started = start_transfer(url, pool_->multi.get(), pool_->timeout_seconds, {}, offset);
    if (!started) {
        return fail_over(std::move(started.error()),
                         fmt::format("ERROR: Unable to download from {}", mask_userinfo(url)));
    }
    (*started)->id = id;
    (*started)->path = path;
    pool_->transfers.push_back(std::move(*started));
    return {};
}

std::vector<FinishedDownload> DownloadPool::run(std::chrono::milliseconds wait) {
    Pool& pool = *pool_;
    std::vector<FinishedDownload> finished;
    if (pool.transfers.empty()) return finished;
    auto any_done = [&pool] {
        return std::ranges::any_of(pool.transfers, [](const auto& t) { return t->done; });
    };
    perform(pool);
    if (!any_done()) {
        const CURLMcode rc =
            curl_multi_poll(pool.multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        if (rc == CURLM_OK) perform(pool);
    }
    for (auto& t : pool.transfers) check_idle(*t);
    std::erase_if(pool.transfers, [&finished](std::unique_ptr<Transfer>& t) {
        if (!t->done) return false;
        const bool resumed = t->resume_from > 0 && (t->status == 206 || is_whole_already(*t));
        finished.push_back({t->id, finish_download(*t), resumed});
        return true;
    });
    return finished;
}

std::size_t DownloadPool::running() const { return pool_->transfers.size(); }

std::vector<DownloadState> DownloadPool::states() const {
    std::vector<DownloadState> states;
    const auto now = Clock::now();
    for (const auto& t : pool_->transfers) {
        // A continued file shows its whole length.
        const std::uint64_t before = t->status == 206 ? t->resume_from : 0;
        std::optional<std::uint64_t> total = t->head_done ? body_length(t->headers) : std::nullopt;
        if (total) *total += before;
        states.push_back({t->id, before + t->received, total, now - t->started});
    }
    return states;
}

void DownloadPool::wake() {
    if (pool_->multi) curl_multi_wakeup(pool_->multi.get());
}

}  // namespace vesk::net
