#pragma once
// net/ (vesk::net): HTTP, addresses, proxies, failover between mirrors, the CA bundle.
// One GET request per call, its body pulled as a stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vesk::net {

struct Transfer;

/// The decoded body of a response (gzip and chunking removed), pulled piece by piece.
class BodyStream {
public:
    explicit BodyStream(std::unique_ptr<Transfer> transfer);
    BodyStream(BodyStream&&) noexcept;
    BodyStream& operator=(BodyStream&&) noexcept;
    ~BodyStream();

    /// Copies up to `capacity` body bytes into `buffer`: their count, 0 at the end of the body,
    /// or the I/O error ("io: {}", or the decoder's text for a corrupt gzip body).
    Result<std::size_t> read(char* buffer, std::size_t capacity);

private:
    std::unique_ptr<Transfer> transfer_;
};

struct Header {
    std::string name;
    std::string value;
};

struct Response {
    long status = 0;
    std::vector<Header> headers;  // of the final response, in the order received
    BodyStream body;
};

/// GETs the absolute http(s) address `url`, following redirects, and returns the final response
/// once its head has arrived, giving up after `timeout_seconds` without a byte (0: never); fails
/// with the transfer error ("http status: 404", ...). `headers` ("Name: value") go with the
/// request; when there are any, a 304 answer is a response too (with an empty body), and with a
/// "Range:" among them a 206 answer is, whatever ranges it holds (the caller checks them).
Result<Response> http_get(const std::string& url, unsigned timeout_seconds,
                          const std::vector<std::string>& headers = {});

/// The value of the first header named `name` (any case), or nullopt.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

/// A response's validators for a later conditional request.
struct Validators {
    std::string etag;
    std::string last_modified;
};

/// The response's ETag and Last-Modified, when they can tell a later change apart. A file
/// changed again within the second it was served keeps its Last-Modified (and, with many
/// servers, an ETag made from it) and would be answered "not modified": so when Last-Modified
/// is not older than the response's Date (or either cannot be read), neither is given.
Validators stable_validators(const std::vector<Header>& headers);

/// Writes the body at `url` to the file `path`; fails with "ERROR: Unable to download from {}"
/// over the transfer error, the OS error when the file cannot be created, or "ERROR: Failed to
/// download archive" over the read or write error (the partial file stays).
/// `progress`, when set, is told the bytes written so far and the body's length when known.
using DownloadProgress =
    std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
Result<void> download_to_file(const std::string& url, const std::string& path,
                              unsigned timeout_seconds, const DownloadProgress& progress = {});

/// One download of a DownloadPool that has ended, with download_to_file's outcome.
struct FinishedDownload {
    std::size_t id = 0;
    Result<void> outcome;
    bool resumed = false;  // the file was continued (206), or found whole already (416)
};

/// Where a running download of a DownloadPool stands.
struct DownloadState {
    std::size_t id = 0;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;             // the body's length, when announced
    std::chrono::steady_clock::duration elapsed{};  // since the download started
};

/// Several downloads into files at once, over connections that later requests to the same
/// server reuse. One thread drives a pool; only wake() may be called from another.
class DownloadPool {
public:
    /// Each download gives up after `timeout_seconds` without receiving a byte (0: never).
    explicit DownloadPool(unsigned timeout_seconds);
    DownloadPool(const DownloadPool&) = delete;
    DownloadPool& operator=(const DownloadPool&) = delete;
    ~DownloadPool();  // downloads still running are abandoned, their files left as they are

    /// Starts GETting `url` into `path`, which is created (or truncated) only once the request
    /// has succeeded, as download_to_file does; fails with download_to_file's errors when the
    /// request cannot even start. With `offset` the request asks for the bytes from there on:
    /// a 206 answer is appended to the file, any other success replaces it, and a 416 answer
    /// leaves the file as it is (it is whole already).
    Result<void> start(std::size_t id, const std::string& url, const std::string& path,
                       std::uint64_t offset = 0);

    /// Moves the downloads on, waiting at most `wait` for the network when nothing is ready,
    /// and returns those that ended.
    std::vector<FinishedDownload> run(std::chrono::milliseconds wait);

    std::size_t running() const;
    std::vector<DownloadState> states() const;

    /// Ends a run() that is waiting, from any thread.
    void wake();

    struct Pool;  // defined where it is used only

private:
    std::unique_ptr<Pool> pool_;
};

}  // namespace vesk::net
