/*
 * Runs the HTTP client against real local servers: a Python script serves files, injects faults by
 * path prefix and acts as a proxy. One set of servers is shared by the suite, with their logs as
 * evidence of which requests arrived, while each test gets its own output folder and environment
 * changes. The tests follow a transfer from address check through head, body and file, and pin
 * down at which stage each failure shows and how it is worded. DownloadPool is held to the same
 * outcomes as single downloads, and the validator rules are tested on plain header lists.
 */
#include "net/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/handles.hpp"
#include "config/settings.hpp"

extern char** environ;

namespace vesk::net {
namespace {

namespace stdfs = std::filesystem;

constexpr unsigned kTimeout = config::kDefaultTimeoutSeconds;

// The script is located from this source file's path as the compiler recorded it, so the source
// tree has to be present when the tests run.
const stdfs::path kServerScript = stdfs::path(__FILE__).parent_path() / "../support/repo_server.py";

std::string read_file(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const stdfs::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> read_lines(const stdfs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Bytes that do not compress, so the transfer moves the whole size.
std::string noise(std::size_t size) {
    std::string data(size, '\0');
    // The start value must not be zero: shifts and xors of zero give zero, and the data would be
    // all NUL bytes. A fixed start also yields the same bytes in every run.
    std::uint32_t state = 2463534242u;
    for (char& c : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
    }
    return data;
}

// The lines are alike enough to compress well, yet the number in each differs, so a lost or
// repeated stretch shows up in a comparison.
std::string numbered_lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + " of the index\n";
    return text;
}

struct TempDir {
    stdfs::path path;
    TempDir() {
        std::string pattern = (stdfs::temp_directory_path() / "vesk-http-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        stdfs::remove_all(path, ignored);
    }
};

// A helper program started by the test; stopped and reaped when it goes.
struct Child {
    pid_t pid = -1;
    // argv holds pointers into the strings of args and ends with a null pointer, as the exec
    // family requires. args outlives the call, and that is long enough because the child gets its
    // own copy. The const_cast is there because posix_spawnp takes char* const[] although it does
    // not modify the strings.
    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    // Two copies would both signal and reap the same process id.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // This check matters: kill with pid -1 signals every process the user may signal, and with
        // 0 the whole process group. After a real SIGTERM, waitpid collects the child so that no
        // zombie stays behind.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// Debian's interpreter when present: a version manager's wrapper on the path can take a
// second to start.
std::string python() { return stdfs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Runs repo_server.py with `args`; wait_for_port() gives the port it reports, 0 if none.
struct ServerProcess {
    stdfs::path port_file;
    // Child can be neither copied nor moved, so it is built on the heap once the full argument
    // list is known.
    std::unique_ptr<Child> child;
    int port = 0;
    ServerProcess(const stdfs::path& port_file_path, std::vector<std::string> args)
        : port_file(port_file_path) {
        // The interpreter must come first, since Child runs args[0]; the script and its port file
        // follow, then the options of the caller.
        args.insert(args.begin(),
                    {python(), kServerScript.string(), "--port-file", port_file.string()});
        child = std::make_unique<Child>(args);
    }
    // Polls up to 1000 times with 10 ms pauses, so it gives up after about ten seconds. While the
    // file is missing or empty, the extraction fails and port stays 0, which keeps the loop going.
    // It does not start when the child could not be spawned, and once a port is known a further
    // call returns at once.
    int wait_for_port() {
        for (int i = 0; i < 1000 && port == 0 && child->pid > 0; ++i) {
            std::ifstream in(port_file);
            if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return port;
    }
};

// Sets or unsets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    ~ScopedEnv() {
        // Values go back in reverse order, because one name may be saved twice: SetUp unsets
        // HTTPS_PROXY and a test then sets it. Restoring the newest entry first lets the oldest,
        // which holds the original value, have the last word.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = ::getenv(name.c_str());
        // The old value is copied into a string before the change, since setenv and unsetenv may
        // invalidate the pointer that getenv returned. nullopt records that the variable was not
        // set, which differs from set but empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reads until a count of 0, which marks the end of the body. If a read fails, its error is
// returned and the bytes gathered so far are dropped, so callers see either the whole body or the
// error.
Result<std::string> read_all(BodyStream& body, std::size_t chunk) {
    std::string data;
    std::vector<char> buffer(chunk);
    for (;;) {
        auto count = body.read(buffer.data(), buffer.size());
        if (!count) return std::unexpected(count.error());
        if (*count == 0) return data;
        data.append(buffer.data(), *count);
    }
}

// The files served and the repository server, shared by the whole suite; the proxies start
// when a test first asks for them.
struct Servers {
    // Must stay the first member: the paths below are built from it, and since members are
    // destroyed in reverse order, the server processes are stopped before their folder is removed.
    TempDir dir;
    stdfs::path root = dir.path / "root";
    stdfs::path log = dir.path / "served.log";
    stdfs::path proxy_log = dir.path / "proxy.log";
    stdfs::path refusing_log = dir.path / "refusing.log";
    std::string big = noise(3 * 1024 * 1024);
    std::string text = numbered_lines(100000);
    // Optional, so that the process can start in the constructor body, after the files it serves
    // have been written.
    std::optional<ServerProcess> server;

    Servers() {
        stdfs::create_directory(root);
        write_file(root / "hello.txt", "hello, world\n");
        write_file(root / "big.bin", big);
        write_file(root / "text.txt", text);
        write_file(root / "empty", "");
        server.emplace(dir.path / "server.port",
                       std::vector<std::string>{"--root", root.string(), "--log-file", log});
        server->wait_for_port();
    }

    // Starts the proxy on the first call and returns the same process afterwards. Its log
    // therefore grows across tests, which is why they compare line counts or look at the last
    // line.
    ServerProcess& proxy() {
        if (!proxy_) {
            proxy_.emplace(dir.path / "proxy.port",
                           std::vector<std::string>{"--proxy", "--log-file", proxy_log});
            proxy_->wait_for_port();
        }
        return *proxy_;
    }

    ServerProcess& refusing_proxy() {
        if (!refusing_) {
            refusing_.emplace(dir.path / "refusing.port",
                              std::vector<std::string>{"--proxy", "--refuse-connect", "--log-file",
                                                       refusing_log});
            refusing_->wait_for_port();
        }
        return *refusing_;
    }

private:
    std::optional<ServerProcess> proxy_;
    std::optional<ServerProcess> refusing_;
};

class HttpTransfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { servers_ = std::make_unique<Servers>(); }
    // Resetting the pointer stops the server and any proxy that was started, then deletes the
    // served files.
    static void TearDownTestSuite() { servers_.reset(); }

    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so a server that did not start gives this
        // one message instead of a string of connection errors.
        ASSERT_NE(servers_->server->port, 0) << "repo_server.py did not start";
        // The transfers must not depend on the proxy settings of whoever runs the tests.
        for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy",
                                 "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
            env_.set(name, std::nullopt);
        }
    }

    static std::string url(const std::string& path, const std::string& host = "127.0.0.1") {
        return "http://" + host + ":" + std::to_string(servers_->server->port) + path;
    }
    static std::string proxy_url(ServerProcess& proxy) {
        // EXPECT instead of ASSERT, because the function returns a value; the test goes on with
        // port 0 and fails on its request.
        EXPECT_NE(proxy.port, 0) << "the proxy did not start";
        return "http://127.0.0.1:" + std::to_string(proxy.port);
    }
    static Servers& s() { return *servers_; }

    // gtest builds a new fixture object for each test, so the environment is restored and the
    // output folder removed between tests.
    ScopedEnv env_;
    TempDir out_;

private:
    static inline std::unique_ptr<Servers> servers_;
};

TEST_F(HttpTransfer, StreamsTheBodyInSmallReads) {
    for (const char* path : {"/big.bin", "/chunked/big.bin"}) {
        auto response = http_get(url(path), kTimeout);
        ASSERT_TRUE(response) << path << ": " << response.error().message;
        EXPECT_EQ(response->status, 200);
        // Reads of at most 1000 bytes need at least 3146 calls for the 3145728 bytes, so the
        // stream has to keep its place between many small reads.
        auto body = read_all(response->body, 1000);
        ASSERT_TRUE(body) << body.error().message;
        // Compared inside EXPECT_TRUE so that a mismatch prints a byte count; EXPECT_EQ would
        // print megabytes of noise. The other large bodies are compared the same way.
        EXPECT_TRUE(*body == s().big) << path << ": got " << body->size() << " bytes";
        // The end of the body stays the end.
        char byte;
        EXPECT_EQ(response->body.read(&byte, 1), 0u);
    }
}

TEST_F(HttpTransfer, KeepsTheFinalResponsesHeaders) {
    auto response = http_get(url("/big.bin"), kTimeout);
    ASSERT_TRUE(response) << response.error().message;
    auto length =
        std::ranges::find(response->headers, std::string("Content-Length"), &Header::name);
    ASSERT_NE(length, response->headers.end());
    EXPECT_EQ(length->value, std::to_string(s().big.size()));
}

TEST_F(HttpTransfer, ReturnsOnceTheHeadHasArrived) {
    // The server sends half the body and then waits: the response must be usable already.
    auto response = http_get(url("/stall/big.bin"), kTimeout);
    ASSERT_TRUE(response) << response.error().message;
    std::string half;
    std::vector<char> buffer(64 * 1024);
    while (half.size() < s().big.size() / 2) {
        // Never asks for more than is left of the first half, here 1572864 bytes, because a read
        // past that point would wait for data the server holds back.
        std::size_t want = std::min(buffer.size(), s().big.size() / 2 - half.size());
        auto count = response->body.read(buffer.data(), want);
        ASSERT_TRUE(count) << count.error().message;
        ASSERT_GT(*count, 0u);
        half.append(buffer.data(), *count);
    }
    EXPECT_TRUE(half == s().big.substr(0, half.size()));
}

TEST_F(HttpTransfer, DecodesGzipBodies) {
    auto response = http_get(url("/gzip/text.txt"), kTimeout);
    ASSERT_TRUE(response) << response.error().message;
    auto body = read_all(response->body, 8192);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_TRUE(*body == s().text) << "got " << body->size() << " bytes";

    // The file has to hold the decoded text too, not the gzip bytes that came over the wire.
    stdfs::path file = out_.path / "text.txt";
    auto downloaded = download_to_file(url("/gzip/text.txt"), file, kTimeout);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_TRUE(read_file(file) == s().text);
}

TEST_F(HttpTransfer, FollowsRedirectsUpToTen) {
    // Ten redirects are the most that may be followed. The next test asks for eleven and expects
    // an error.
    for (const char* path :
         {"/moved/hello.txt", "/redirect/1/hello.txt", "/redirect/10/hello.txt"}) {
        auto response = http_get(url(path), kTimeout);
        ASSERT_TRUE(response) << path << ": " << response.error().message;
        EXPECT_EQ(response->status, 200);
        // value_or turns a failed read into "(error)", which then shows in the mismatch instead of
        // stopping the test.
        EXPECT_EQ(read_all(response->body, 100).value_or("(error)"), "hello, world\n") << path;
    }
}

TEST_F(HttpTransfer, TurnsFailedResponsesIntoTransferErrors) {
    // For these addresses http_get itself fails, so a caller gets no response object for an error
    // status. The message stands alone, with no causes. The last rows show that a redirect to
    // another scheme, or to a host that does not parse, ends in an error and is not followed.
    const std::pair<std::string, std::string> cases[] = {
        {"/missing", "http status: 404"},
        {"/status/403", "http status: 403"},
        {"/status/500", "http status: 500"},
        {"/redirect/11/hello.txt", "too many redirects"},
        {"/status/301", "redirect failed"},
        {"/status/302", "redirect failed"},
        {"/to?url=ftp://127.0.0.1/hello.txt", "redirect failed"},
        {"/to?url=file:///etc/passwd", "redirect failed"},
        {"/to?url=http://exa%20mple/", "redirect failed"},
    };
    for (const auto& [path, expected] : cases) {
        auto response = http_get(url(path), kTimeout);
        ASSERT_FALSE(response) << path;
        EXPECT_EQ(response.error().message, expected) << path;
        EXPECT_TRUE(response.error().causes.empty());
    }
}

TEST_F(HttpTransfer, RejectsAddressesItCannotFetch) {
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://127.0.0.1/hello.txt", "bad uri: unsupported scheme ftp"},
        {"file:///etc/passwd", "bad uri: unsupported scheme file"},
        {"", "bad uri: "},
        {"index.json", "bad uri: "},
        {"http://", "bad uri: "},
        {"http://exa mple/index.json", "bad uri: "},
    };
    // Where the text after "bad uri: " is not part of the contract, the table gives just the
    // prefix. The two scheme errors are given in full.
    for (const auto& [address, prefix] : cases) {
        auto response = http_get(address, kTimeout);
        ASSERT_FALSE(response) << address;
        EXPECT_TRUE(response.error().message.starts_with(prefix))
            << address << ": " << response.error().message;
    }
}

TEST_F(HttpTransfer, LimitsTheResponseHeaderBlock) {
    auto response = http_get(url("/big-header"), kTimeout);
    ASSERT_FALSE(response);
    std::smatch match;
    // A reference to the stored string, because match keeps iterators into it and is read after
    // the regex_match call; a temporary would be gone by then.
    const std::string& message = response.error().message;
    ASSERT_TRUE(std::regex_match(message, match,
                                 std::regex("response header is too big: ([0-9]+) > 65536")))
        << message;
    // Counted up to the line that crossed the limit; each filler line is about 1 KiB.
    long size = std::stol(match[1]);
    EXPECT_GT(size, 65536);
    // One filler line of about 1 KiB may carry the count past 65536, so the figure must stay below
    // 66636. A larger one would mean that reading went on after the limit was crossed.
    EXPECT_LT(size, 65536 + 1100);
}

TEST_F(HttpTransfer, ReportsAnUnreachableServer) {
    // A port that was free a moment ago: nothing listens there.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed sin_port asks the kernel to pick a free port, and getsockname then reads back
    // which one it chose. The socket never listens, and closing it below gives the port back
    // before the request.
    ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    int port = ntohs(address.sin_port);
    probe.reset();
    auto response = http_get("http://127.0.0.1:" + std::to_string(port) + "/index.json", kTimeout);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "connection failed");
}

TEST_F(HttpTransfer, ReportsBodyFailuresAsReadErrors) {
    // In these cases the head arrives intact, so http_get succeeds and the failure surfaces in a
    // later read. /drop sends half of the 3145728 bytes, so the message must name the other
    // 1572864 as missing.
    const std::pair<std::string, std::string> cases[] = {
        {"/reset/big.bin", "io: Connection reset by peer"},
        {"/drop/big.bin", "io: transfer closed with " +
                              std::to_string(s().big.size() - s().big.size() / 2) +
                              " bytes remaining to read"},
        {"/corrupt-gzip", "Error while processing content unencoding: incorrect header check"},
    };
    for (const auto& [path, expected] : cases) {
        auto response = http_get(url(path), kTimeout);
        ASSERT_TRUE(response) << path << ": " << response.error().message;
        auto body = read_all(response->body, 8192);
        ASSERT_FALSE(body) << path;
        EXPECT_EQ(body.error().message, expected) << path;
    }
}

TEST_F(HttpTransfer, DownloadsIntoATruncatedFile) {
    const std::pair<std::string, std::string*> cases[] = {
        {"/big.bin", &s().big},
        {"/empty", nullptr},
    };
    for (const auto& [path, expected] : cases) {
        stdfs::path file = out_.path / "archive.tar.zst";
        // Leaves longer content in the file before the download. For /empty, a file opened without
        // truncation would still hold this text afterwards.
        write_file(file, "an older, longer download of the same package");
        auto downloaded = download_to_file(url(path), file, kTimeout);
        ASSERT_TRUE(downloaded) << path << ": " << downloaded.error().message;
        EXPECT_TRUE(read_file(file) == (expected ? *expected : std::string())) << path;
    }
}

TEST_F(HttpTransfer, CreatesTheFileWithModeSixSixSixLessUmask) {
    stdfs::path file = out_.path / "fresh.tar.zst";
    // The mask is set around the download alone: 0666 without the bits of 022 is 0644. The file
    // must not exist beforehand, since the creation mode has no effect on an existing one.
    mode_t old_mask = ::umask(022);
    auto downloaded = download_to_file(url("/hello.txt"), file, kTimeout);
    ::umask(old_mask);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(HttpTransfer, LeavesNoFileWhenTheRequestFails) {
    stdfs::path file = out_.path / "missing.tar.zst";
    auto downloaded = download_to_file(url("/missing"), file, kTimeout);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message, "ERROR: Unable to download from " + url("/missing"));
    EXPECT_EQ(downloaded.error().causes, std::vector<std::string>{"http status: 404"});
    // The 404 is known before the file would be opened, so a failed request creates nothing.
    EXPECT_FALSE(stdfs::exists(file));
}

TEST_F(HttpTransfer, MasksUserinfoInTheDownloadMessage) {
    auto downloaded =
        download_to_file(url("/missing", "user:secret@127.0.0.1"), out_.path / "never", kTimeout);
    ASSERT_FALSE(downloaded);
    // The address in the message keeps host, port and path, while the user name and password are
    // replaced as one by "***".
    EXPECT_EQ(downloaded.error().message,
              "ERROR: Unable to download from " + url("/missing", "***@127.0.0.1"));
}

TEST_F(HttpTransfer, KeepsThePartialFileWhenTheConnectionDrops) {
    stdfs::path file = out_.path / "partial.tar.zst";
    auto downloaded = download_to_file(url("/drop/big.bin"), file, kTimeout);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message, "ERROR: Failed to download archive");
    ASSERT_EQ(downloaded.error().causes.size(), 1u);
    EXPECT_TRUE(downloaded.error().causes[0].starts_with("io: ")) << downloaded.error().causes[0];
    // The half that arrived stays on disk, so after this error a caller finds an incomplete file
    // at the path and must not take its presence for success.
    EXPECT_TRUE(read_file(file) == s().big.substr(0, s().big.size() / 2));
}

TEST_F(HttpTransfer, CreatesTheFileOnlyAfterTheRequestSucceeded) {
    // The query string makes this log line differ from other requests for /hello.txt in the shared
    // log.
    auto downloaded = download_to_file(url("/hello.txt?missing-folder"),
                                       out_.path / "no-such-folder" / "hello.tar.zst", kTimeout);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message, "No such file or directory");
    EXPECT_TRUE(downloaded.error().causes.empty());
    auto served = read_lines(s().log);
    // Proves the order of the two steps: the request reached the server although the file could
    // not be opened afterwards.
    EXPECT_NE(std::ranges::find(served, std::string("/hello.txt?missing-folder")), served.end());
}

// Every download of a pool ends as download_to_file would have ended it, whatever runs
// beside it.
TEST_F(HttpTransfer, PoolDownloadsTogetherWithDownloadToFilesOutcomes) {
    struct Case {
        std::string path;     // on the server
        stdfs::path file;     // written to
        std::string message;  // empty: success
        std::string cause;    // a prefix of the first cause
    };
    const stdfs::path missing_folder = out_.path / "no-such-folder" / "x";
    const Case cases[] = {
        {"/big.bin", out_.path / "big", "", ""},
        {"/empty", out_.path / "empty", "", ""},
        {"/chunked/text.txt", out_.path / "text", "", ""},
        {"/missing", out_.path / "missing", "ERROR: Unable to download from " + url("/missing"),
         "http status: 404"},
        {"/drop/big.bin", out_.path / "drop", "ERROR: Failed to download archive", "io: "},
        {"/hello.txt?pool", missing_folder, "No such file or directory", ""},
    };
    // Gives each target old content, to tell a file that was left alone from one that was
    // truncated. For missing_folder the stream cannot open, as the parent folder does not exist,
    // and nothing is written.
    for (const auto& c : cases) write_file(c.file, "an older, longer download of the same file");
    DownloadPool pool(kTimeout);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The index serves as the id, which lets a finished download find its slot in outcomes
        // whatever the order of completion.
        ASSERT_TRUE(pool.start(i, url(cases[i].path), cases[i].file));
    }
    // An address that cannot be fetched is refused by start itself. It must not count as running,
    // so the number stays at the six cases started above.
    auto bad = pool.start(99, "ftp://127.0.0.1/x", out_.path / "never");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "ERROR: Unable to download from ftp://127.0.0.1/x");
    EXPECT_EQ(pool.running(), std::size(cases));

    // The outer optional tells a download that was never reported from one that finished, whether
    // with success or with an error.
    std::vector<std::optional<Result<void>>> outcomes(std::size(cases));
    // The round limit turns a pool that never finishes into a failed assertion below instead of a
    // hanging test.
    for (int rounds = 0; pool.running() > 0 && rounds < 1000; ++rounds) {
        for (auto& finished : pool.run(std::chrono::milliseconds(100))) {
            // at() throws for an index out of range, so an outcome reported for the refused id 99
            // would not go unnoticed.
            outcomes.at(finished.id) = std::move(finished.outcome);
        }
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(outcomes[i]) << c.path;
        const auto& outcome = *outcomes[i];
        // An empty message in the table marks an expected success; for these the content is
        // compared after the loop.
        if (c.message.empty()) {
            ASSERT_TRUE(outcome) << c.path << ": " << outcome.error().message;
            continue;
        }
        ASSERT_FALSE(outcome) << c.path;
        EXPECT_EQ(outcome.error().message, c.message) << c.path;
        if (!c.cause.empty()) {
            ASSERT_FALSE(outcome.error().causes.empty()) << c.path;
            EXPECT_TRUE(outcome.error().causes[0].starts_with(c.cause)) << c.path;
        }
    }
    EXPECT_TRUE(read_file(out_.path / "big") == s().big);
    EXPECT_EQ(read_file(out_.path / "empty"), "");
    EXPECT_TRUE(read_file(out_.path / "text") == s().text);
    // A failed request leaves the file as it was; a broken body leaves what arrived.
    EXPECT_EQ(read_file(out_.path / "missing"), "an older, longer download of the same file");
    EXPECT_TRUE(read_file(out_.path / "drop") == s().big.substr(0, s().big.size() / 2));
}

TEST_F(HttpTransfer, EndsTransfersThatReceiveNothingForTheTimeout) {
    const std::string expected = "no data received for 1 seconds";
    // Nothing at all, then nothing after half the body.
    auto silent = http_get(url("/silent/hello.txt"), 1);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().message, expected);
    // Half the body is sent, so the head arrives in time and http_get succeeds. The one second
    // without data then ends a read, with the same text as for the silent server.
    auto stalled = http_get(url("/stall/big.bin"), 1);
    ASSERT_TRUE(stalled) << stalled.error().message;
    auto body = read_all(stalled->body, 8192);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, expected);

    DownloadPool pool(1);
    ASSERT_TRUE(pool.start(0, url("/silent/big.bin"), out_.path / "silent"));
    std::vector<FinishedDownload> finished;
    // Up to 100 rounds of 100 ms leave about ten seconds for a timeout of one second.
    for (int rounds = 0; finished.empty() && rounds < 100; ++rounds) {
        finished = pool.run(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_FALSE(finished[0].outcome);
    // In a pool the timeout text is the cause below the download message, whereas http_get gives
    // it as the message itself.
    EXPECT_EQ(finished[0].outcome.error().causes, std::vector<std::string>{expected});
}

TEST_F(HttpTransfer, GoesThroughTheProxyFromTheEnvironment) {
    // The request below is plain http, so HTTPS_PROXY has to apply to that scheme as well for this
    // test to pass.
    env_.set("HTTPS_PROXY", proxy_url(s().proxy()));
    std::size_t before = read_lines(s().proxy_log).size();
    // Only the proxy can reach repo.test: it sends every request to 127.0.0.1.
    auto response = http_get(url("/hello.txt", "repo.test"), kTimeout);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(read_all(response->body, 100).value_or("(error)"), "hello, world\n");
    auto requests = read_lines(s().proxy_log);
    // The proxy's log is shared with other tests, so it is the growth by one line that counts and
    // not the total.
    ASSERT_EQ(requests.size(), before + 1);
    // A plain http request is forwarded as a GET; a tunnel would have logged CONNECT, as the https
    // tests expect.
    EXPECT_EQ(requests.back(), "GET repo.test:" + std::to_string(s().server->port));
}

TEST_F(HttpTransfer, BypassesTheProxyForNoProxyHosts) {
    env_.set("HTTPS_PROXY", proxy_url(s().proxy()));
    // The second entry of the list matches the server's address, so the whole list has to be
    // searched and not just its start.
    env_.set("NO_PROXY", "example.org,127.0.0.1");
    std::size_t before = read_lines(s().proxy_log).size();
    auto response = http_get(url("/hello.txt"), kTimeout);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(read_all(response->body, 100).value_or("(error)"), "hello, world\n");
    // The body would be the same through the proxy, so the unchanged log is what shows that the
    // connection was direct.
    EXPECT_EQ(read_lines(s().proxy_log).size(), before);
}

TEST_F(HttpTransfer, ReportsARefusedTunnel) {
    env_.set("HTTPS_PROXY", proxy_url(s().refusing_proxy()));
    // https needs a tunnel, and the proxy answers the CONNECT with 403. No server for repo.test is
    // involved, and 443 in the log is the default port of the scheme.
    auto response = http_get("https://repo.test/index.json", kTimeout);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "CONNECT proxy failed: response 403");
    auto requests = read_lines(s().refusing_log);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), "CONNECT repo.test:443");
}

// A server whose self-signed certificate is offered to the process as trusted through
// SSL_CERT_FILE and SSL_CERT_DIR: only the built-in roots may count.
TEST_F(HttpTransfer, TrustsOnlyTheBuiltInRoots) {
    stdfs::path cert = out_.path / "cert.pem";
    stdfs::path key = out_.path / "key.pem";
    {
        Child openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                       cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                       "subjectAltName=IP:127.0.0.1"});
        int status = 0;
        ASSERT_GT(openssl.pid, 0);
        ASSERT_EQ(::waitpid(openssl.pid, &status, 0), openssl.pid);
        // The test has already reaped this process to read its exit status. Clearing the id keeps
        // the destructor from signalling a number that the system may have given to another
        // process.
        openssl.pid = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no openssl";
    }
    // A local object, so this server stops when the test returns, before the fixture removes the
    // folder that holds its certificate and key.
    ServerProcess tls(out_.path / "tls.port",
                      {"--root", s().root.string(), "--tls-cert", cert, "--tls-key", key});
    ASSERT_NE(tls.wait_for_port(), 0);
    env_.set("SSL_CERT_FILE", cert.string());
    env_.set("SSL_CERT_DIR", out_.path.string());
    const std::string address = "https://127.0.0.1:" + std::to_string(tls.port) + "/hello.txt";

    auto direct = http_get(address, kTimeout);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, "SSL certificate problem: self-signed certificate");

    // Through a proxy the same check runs inside the tunnel.
    env_.set("HTTPS_PROXY", proxy_url(s().proxy()));
    auto tunnelled = http_get(address, kTimeout);
    ASSERT_FALSE(tunnelled);
    EXPECT_EQ(tunnelled.error().message, "SSL certificate problem: self-signed certificate");
    // The last log line shows that the second attempt did go through the proxy, so the same error
    // text was not just another direct connection.
    EXPECT_EQ(read_lines(s().proxy_log).back(), "CONNECT 127.0.0.1:" + std::to_string(tls.port));
}

TEST(Validators, LastModifiedCountsOnlyWhenOlderThanTheAnswer) {
    // The two times are one second apart, the smallest step that HTTP dates can express.
    constexpr const char* kEarlier = "Wed, 16 Dec 2026 10:00:00 GMT";
    constexpr const char* kLater = "Wed, 16 Dec 2026 10:00:01 GMT";
    // Empty strings in the expected fields mean that the validator is dropped.
    struct Case {
        std::vector<Header> headers;
        std::string etag;
        std::string last_modified;
    };
    // Last-Modified 10:00:00 with Date 10:00:01 keeps both validators. Equal times drop both,
    // because a second change within that second would carry the same stamp. A Last-Modified that
    // cannot be parsed, or that has no Date to be compared with, also takes the entity tag down
    // with it.
    const Case cases[] = {
        {{{"ETag", "\"a\""}, {"Last-Modified", kEarlier}, {"Date", kLater}}, "\"a\"", kEarlier},
        // Changed again within the second it was served: neither validator can show it.
        {{{"ETag", "\"a\""}, {"Last-Modified", kLater}, {"Date", kLater}}, "", ""},
        {{{"etag", "\"a\""}, {"last-modified", kLater}, {"date", kEarlier}}, "", ""},
        {{{"ETag", "\"a\""}, {"Last-Modified", kEarlier}}, "", ""},
        {{{"ETag", "\"a\""}, {"Last-Modified", "yesterday-ish"}, {"Date", kLater}}, "", ""},
        // An entity tag alone says nothing about time and is kept.
        {{{"ETag", "\"a\""}, {"Date", kLater}}, "\"a\"", ""},
        {{{"Date", kLater}}, "", ""},
    };
    for (const auto& c : cases) {
        const Validators got = stable_validators(c.headers);
        EXPECT_EQ(got.etag, c.etag);
        EXPECT_EQ(got.last_modified, c.last_modified);
    }
}

}  // namespace
}  // namespace vesk::net
