#pragma once
// Archives downloaded, verified and unpacked ahead of the install, on two threads of their
// own: one runs the transfers, the other verifies, unpacks and lists each archive downloaded
// and removes the working files of the packages installed. They touch nothing but their
// transfers, the archive files and the extraction folders: the install itself, all output and
// the databases stay with the caller.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "net/failover.hpp"
#include "net/http.hpp"
#include "system/placed_files.hpp"

namespace vesk::add {

/// One archive to fetch: where from, where to, the digest it must have and where it unpacks.
struct FetchJob {
    std::string name;
    std::vector<std::string> urls;   // its own address, then the same path on each mirror
    std::vector<std::string> bases;  // the base address each of urls lies under
    std::string archive;
    std::string hash;
    std::string extraction_folder;
};

/// A data folder as listed once unpacked: its manifest lines and the facts of its files and
/// links.
struct Listing {
    std::vector<std::string> lines;
    std::vector<system::PlacedFile> facts;
};

/// The fetching thread and what it shares with the install, under `mutex`. Going out of
/// scope stops it: transfers in flight are abandoned, files on disk stay as they are.
struct Fetcher {
    explicit Fetcher(unsigned timeout_seconds) : pool(timeout_seconds) {}

    std::vector<FetchJob> jobs;
    unsigned parallel = 1;
    net::DownloadPool pool;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<Result<void>>> outcomes;  // by job, once it is ready or failed
    // By job, once ready: the listing of its data folder, when it has one to list.
    std::vector<std::optional<Listing>> listings;
    std::vector<std::size_t> discarded;            // installed jobs whose working files are to go
    std::deque<net::FinishedDownload> downloaded;  // waiting to be verified and unpacked
    std::vector<net::DownloadState> in_flight;
    // By job: the address tried now, whether a resumed file was fetched again from the start,
    // and the WARN lines of the addresses passed over, printed when the install reaches it.
    struct Attempts {
        std::size_t at = 0;
        bool restarted = false;
        std::vector<std::string> warnings;
    };
    std::vector<Attempts> attempts;
    std::deque<std::pair<std::size_t, bool>> again;  // jobs to fetch anew (true: from byte 0)
    net::FailureTally tally;
    std::size_t turn = 0;  // the job the install waits for
    bool watched = false;  // the install draws in_flight: tell it of every change
    bool stopping = false;

    // Declared last: they start once everything above exists.
    std::thread unpacker;
    std::thread thread;  // the transfers

    Fetcher() = default;
    Fetcher(const Fetcher&) = delete;
    Fetcher& operator=(const Fetcher&) = delete;
    ~Fetcher();
};

/// Starts fetching `jobs` in order, at most `parallel` transfers at once and never more than
/// twice that many jobs ahead of the one the install waits for.
void start_fetcher(Fetcher& fetcher, std::vector<FetchJob> jobs, unsigned parallel);

/// The listing of job `index`'s data folder made once it was unpacked (after `await_job`
/// succeeded), or nullopt when it has none or listing it failed.
std::optional<Listing> take_listing(Fetcher& fetcher, std::size_t index);

/// Has the thread remove job `index`'s archive and extraction folder, once installed; the
/// removals still pending when the fetcher stops are done before it ends.
void discard_working_files(Fetcher& fetcher, std::size_t index);

/// Waits until job `index` is downloaded, verified and unpacked (drawing the transfers in
/// flight on a terminal meanwhile); fails with the download's, the digest's or the unpack's
/// error, exactly as the steps would fail one after the other.
Result<void> await_job(Fetcher& fetcher, std::size_t index);

}  // namespace vesk::add
