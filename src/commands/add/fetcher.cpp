#include "commands/add/fetcher.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/fs.hpp"
#include "base/sha256.hpp"
#include "commands/add/archive.hpp"
#include "commands/add/files.hpp"
#include "commands/add/progress.hpp"
#include "system/paths.hpp"
#include "system/placed_files.hpp"

namespace vesk::add {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr int kAheadNiceness = 10;

// The steps that follow a download, in the order the install takes them; `verified` when the
// digest was already found right. The files' digests are taken as they are written, so that
// listing the data folder reads none of them again.
Result<void> verify_and_unpack(const FetchJob& job, bool verified, WrittenFiles& written) {
    if (!verified) {
        if (auto checked = verify_archive(job.archive, job.hash); !checked) return checked;
    }
    if (auto ready = ensure_private_folder(system::kExtractedFolder, ""); !ready) {
        return fail_over(ready.error(), fmt::format("ERROR: Unable to extract {}", job.name));
    }
    return extract_archive(job.archive, job.extraction_folder, job.name, &written);
}

// The data folder's lines and file facts, taken here so the install does not have to; nullopt
// leaves them, and the report of whatever fails in them, to the install.
std::optional<Listing> list_data_folder(const FetchJob& job, const WrittenFiles& written) {
    const std::string data_folder = job.extraction_folder + "/data";
    if (!exists(data_folder) || is_symlink(data_folder)) return std::nullopt;
    auto lines = list_package_files(data_folder);
    if (!lines) return std::nullopt;
    auto facts = system::collect(data_folder, *lines, &written);
    if (!facts) return std::nullopt;
    return Listing{std::move(*lines), std::move(*facts)};
}

void record(Fetcher& f, std::size_t index, Result<void> outcome,
            std::optional<Listing> listing = std::nullopt) {
    {
        std::lock_guard lock(f.mutex);
        f.outcomes[index] = std::move(outcome);
        f.listings[index] = std::move(listing);
    }
    f.changed.notify_all();
}

// Removes the working files of the packages installed since the last call.
void remove_discarded(Fetcher& f) {
    std::vector<std::size_t> discarded;
    {
        std::lock_guard lock(f.mutex);
        discarded.swap(f.discarded);
    }
    // Leftovers are harmless: the next install of the package replaces them.
    for (const std::size_t index : discarded) {
        (void)remove_tree(f.jobs[index].extraction_folder);
        unlink(f.jobs[index].archive.c_str());
    }
}

// Work ahead only pays while the install it feeds goes on: on a busy machine the install and
// the cp it waits for come first. Linux gives each thread its own nice value.
void yield_to_the_install() {
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kAheadNiceness);
}

// Waits until a transfer runs or the next job lies within the window; the end of the window,
// or nullopt when the fetcher is to stop.
std::optional<std::size_t> wait_for_room(Fetcher& f, std::size_t next) {
    std::unique_lock lock(f.mutex);
    const std::size_t ahead = 2 * static_cast<std::size_t>(f.parallel);
    f.changed.wait(lock, [&] {
        return f.stopping || f.pool.running() > 0 || !f.again.empty() ||
               (next < f.jobs.size() && next < f.turn + ahead);
    });
    if (f.stopping) return std::nullopt;
    return f.turn + ahead;
}

// The size of what an earlier attempt or run left of the archive; 0 when nothing.
std::uint64_t partial_size(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

// Starts job `id` at the address it is at, continuing what is on disk unless `from_start`;
// a request that cannot even start is returned as a finished download.
std::optional<net::FinishedDownload> start_job(Fetcher& f, std::size_t id, bool from_start) {
    const FetchJob& job = f.jobs[id];
    std::size_t at = 0;
    {
        std::lock_guard lock(f.mutex);
        // An address that failed three times in this run is passed over without a request.
        std::size_t& current = f.attempts[id].at;
        if (!net::usable(f.tally, job.bases[current])) {
            const std::size_t next = net::next_usable(f.tally, job.bases, current);
            if (next < job.urls.size()) current = next;
        }
        at = current;
    }
    if (from_start) unlink(job.archive.c_str());
    auto started = f.pool.start(id, job.urls[at], job.archive, partial_size(job.archive));
    if (!started) return net::FinishedDownload{id, std::move(started), false};
    return std::nullopt;
}

// Moves job `id` to its next usable address after a failure of the current one, with the
// WARN line; false when there is none left.
bool move_on(Fetcher& f, std::size_t id, std::string_view cause) {
    const FetchJob& job = f.jobs[id];
    std::lock_guard lock(f.mutex);
    Fetcher::Attempts& attempts = f.attempts[id];
    net::count_failure(f.tally, job.bases[attempts.at]);
    const std::size_t next = net::next_usable(f.tally, job.bases, attempts.at);
    if (next == job.urls.size()) return false;
    attempts.warnings.push_back(fmt::format("WARN: Unable to download {}: {}; trying {}",
                                            job.urls[attempts.at], cause, job.urls[next]));
    attempts.at = next;
    return true;
}

// The transfers. Every finished download goes to the unpacking thread, and the transfers
// that ended are replaced at once, never waiting behind an unpack. A failed transfer moves to
// the next address, keeping what it received.
void fetch_all(Fetcher& f) {
    yield_to_the_install();
    std::size_t next = 0;
    for (;;) {
        const auto window_end = wait_for_room(f, next);
        if (!window_end) return;
        std::vector<net::FinishedDownload> finished;
        auto start_transfers = [&] {
            std::deque<std::pair<std::size_t, bool>> again;
            {
                std::lock_guard lock(f.mutex);
                again.swap(f.again);
            }
            for (const auto& [id, from_start] : again) {
                if (auto failed = start_job(f, id, from_start)) {
                    finished.push_back(std::move(*failed));
                }
            }
            while (f.pool.running() < f.parallel && next < f.jobs.size() && next < *window_end) {
                if (auto failed = start_job(f, next, false)) finished.push_back(std::move(*failed));
                ++next;
            }
        };
        // A failed transfer (or start) with an address left goes back to the queue.
        std::vector<net::FinishedDownload> done;
        auto settle = [&] {
            for (auto& download : finished) {
                if (!download.outcome &&
                    move_on(f, download.id, net::cause_text(download.outcome.error()))) {
                    std::lock_guard lock(f.mutex);
                    f.again.emplace_back(download.id, false);
                    continue;
                }
                done.push_back(std::move(download));
            }
            finished.clear();
        };
        start_transfers();
        for (auto& download : f.pool.run(kPollInterval)) finished.push_back(std::move(download));
        settle();
        start_transfers();
        settle();
        std::unique_lock lock(f.mutex);
        for (auto& download : done) f.downloaded.push_back(std::move(download));
        f.in_flight = f.pool.states();
        const bool notify = f.watched || !done.empty();
        lock.unlock();
        if (notify) f.changed.notify_all();
    }
}

// Has the transfer thread fetch job `id` again from byte 0.
void fetch_again(Fetcher& f, std::size_t id) {
    {
        std::lock_guard lock(f.mutex);
        f.again.emplace_back(id, true);
    }
    f.changed.notify_all();
    f.pool.wake();
}

// Checks the digest of a downloaded archive. A resumed file that does not match is fetched
// once more from the start before the mismatch counts; then the next address is tried. False
// when the job was handed back to the transfers; `verified` tells a match.
bool check_digest(Fetcher& f, const net::FinishedDownload& download, bool& verified) {
    const FetchJob& job = f.jobs[download.id];
    auto digest = sha256_file(job.archive);
    if (!digest) return true;  // verify_archive reports it
    verified = *digest == job.hash;
    if (verified) return true;
    if (download.resumed) {
        std::unique_lock lock(f.mutex);
        if (!std::exchange(f.attempts[download.id].restarted, true)) {
            lock.unlock();
            fetch_again(f, download.id);
            return false;
        }
    }
    if (!move_on(f, download.id,
                 fmt::format("digest mismatch (expected {}, got {})", job.hash, *digest))) {
        return true;
    }
    fetch_again(f, download.id);
    return false;
}

// What the unpacking thread is to do next: a finished download to verify and unpack, or
// (nullopt) only working files to remove. False when the fetcher is to stop.
bool wait_for_unpacking(Fetcher& f, std::optional<net::FinishedDownload>& download) {
    std::unique_lock lock(f.mutex);
    f.changed.wait(lock,
                   [&] { return f.stopping || !f.downloaded.empty() || !f.discarded.empty(); });
    if (f.stopping) return false;
    if (!f.downloaded.empty()) {
        download = std::move(f.downloaded.front());
        f.downloaded.pop_front();
    }
    return true;
}

// Verifies, unpacks and lists each download in the order they finished, and removes the
// working files of the packages installed; those still to be removed when the fetcher
// stops go before the thread ends.
void unpack_all(Fetcher& f) {
    yield_to_the_install();
    for (;;) {
        std::optional<net::FinishedDownload> download;
        if (!wait_for_unpacking(f, download)) break;
        remove_discarded(f);
        if (!download) continue;
        std::optional<Listing> listing;
        if (download->outcome) {
            bool verified = false;
            if (!check_digest(f, *download, verified)) continue;
            WrittenFiles written;
            download->outcome = verify_and_unpack(f.jobs[download->id], verified, written);
            if (download->outcome) listing = list_data_folder(f.jobs[download->id], written);
        }
        record(f, download->id, std::move(download->outcome), std::move(listing));
    }
    remove_discarded(f);
}

std::vector<Transfer> shown_transfers(const Fetcher& f) {
    std::vector<Transfer> shown;
    for (const auto& state : f.in_flight) {
        shown.push_back({f.jobs[state.id].name, state.received, state.total,
                         std::chrono::duration<double>(state.elapsed).count()});
    }
    return shown;
}

}  // namespace

Fetcher::~Fetcher() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    pool.wake();
    if (thread.joinable()) thread.join();
    if (unpacker.joinable()) unpacker.join();
}

void start_fetcher(Fetcher& fetcher, std::vector<FetchJob> jobs, unsigned parallel) {
    fetcher.jobs = std::move(jobs);
    fetcher.parallel = parallel;
    fetcher.outcomes.resize(fetcher.jobs.size());
    fetcher.listings.resize(fetcher.jobs.size());
    fetcher.attempts.resize(fetcher.jobs.size());
    fetcher.unpacker = std::thread(unpack_all, std::ref(fetcher));
    fetcher.thread = std::thread(fetch_all, std::ref(fetcher));
}

std::optional<Listing> take_listing(Fetcher& fetcher, std::size_t index) {
    std::lock_guard lock(fetcher.mutex);
    return std::exchange(fetcher.listings[index], std::nullopt);
}

void discard_working_files(Fetcher& fetcher, std::size_t index) {
    {
        std::lock_guard lock(fetcher.mutex);
        fetcher.discarded.push_back(index);
    }
    fetcher.changed.notify_all();
}

Result<void> await_job(Fetcher& fetcher, std::size_t index) {
    {
        std::lock_guard lock(fetcher.mutex);
        fetcher.turn = index;
    }
    fetcher.changed.notify_all();
    fetcher.pool.wake();

    ProgressLine progress = start_progress();
    std::unique_lock lock(fetcher.mutex);
    fetcher.watched = progress.active;
    while (!fetcher.outcomes[index]) {
        if (progress.active) {
            auto shown = shown_transfers(fetcher);
            lock.unlock();
            show_progress(progress, shown);
            lock.lock();
            if (fetcher.outcomes[index]) break;
        }
        fetcher.changed.wait_for(lock, kPollInterval);
    }
    fetcher.watched = false;
    Result<void> outcome = std::move(*fetcher.outcomes[index]);
    std::vector<std::string> warnings = std::move(fetcher.attempts[index].warnings);
    lock.unlock();
    end_progress(progress);
    if (!warnings.empty()) {
        std::fflush(stdout);
        for (const auto& line : warnings) fmt::print(stderr, "{}\n", line);
    }
    return outcome;
}

}  // namespace vesk::add
