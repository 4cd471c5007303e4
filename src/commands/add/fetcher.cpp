#include "commands/add/fetcher.hpp"

#include <fmt/format.h>

#include <chrono>
#include <deque>

#include "commands/add/archive.hpp"
#include "commands/add/progress.hpp"
#include "util/fs.hpp"
#include "util/paths.hpp"

namespace vesk::add {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);

// The steps that follow a download, in the order the install takes them.
Result<void> verify_and_unpack(const FetchJob& job) {
    if (auto verified = verify_archive(job.archive, job.hash); !verified) return verified;
    if (auto ready = fs::ensure_private_folder(paths::kExtractedFolder, ""); !ready) {
        return fail_over(ready.error(), fmt::format("ERROR: Unable to extract {}", job.name));
    }
    return extract_archive(job.archive, job.extraction_folder, job.name);
}

void record(Fetcher& f, std::size_t index, Result<void> outcome) {
    {
        std::lock_guard lock(f.mutex);
        f.outcomes[index] = std::move(outcome);
    }
    f.changed.notify_all();
}

bool stopping(Fetcher& f) {
    std::lock_guard lock(f.mutex);
    return f.stopping;
}

// Waits while there is nothing to do and the next job lies beyond the window; the end of the
// window, or nullopt when the fetcher is to stop.
std::optional<std::size_t> wait_for_room(Fetcher& f, std::size_t next, bool busy) {
    std::unique_lock lock(f.mutex);
    const std::size_t ahead = 2 * static_cast<std::size_t>(f.parallel);
    f.changed.wait(lock, [&] {
        return f.stopping || busy || f.pool.running() > 0 || next < f.turn + ahead;
    });
    if (f.stopping) return std::nullopt;
    return f.turn + ahead;
}

void fetch_all(Fetcher& f) {
    std::size_t next = 0;
    std::deque<net::FinishedDownload> downloaded;
    while (next < f.jobs.size() || f.pool.running() > 0 || !downloaded.empty()) {
        const auto window_end = wait_for_room(f, next, !downloaded.empty());
        if (!window_end) return;
        while (f.pool.running() < f.parallel && next < f.jobs.size() && next < *window_end) {
            const FetchJob& job = f.jobs[next];
            if (auto started = f.pool.start(next, job.url, job.archive); !started) {
                record(f, next, std::move(started));
            }
            ++next;
        }
        // One archive is checked and unpacked per round, so that the transfers that end
        // meanwhile are replaced at once instead of after every archive of the batch.
        for (auto& finished : f.pool.run(downloaded.empty() ? kPollInterval
                                                            : std::chrono::milliseconds(0))) {
            downloaded.push_back(std::move(finished));
        }
        if (!downloaded.empty()) {
            net::FinishedDownload finished = std::move(downloaded.front());
            downloaded.pop_front();
            if (finished.outcome && stopping(f)) return;
            if (finished.outcome) finished.outcome = verify_and_unpack(f.jobs[finished.id]);
            record(f, finished.id, std::move(finished.outcome));
        }
        std::unique_lock lock(f.mutex);
        f.in_flight = f.pool.states();
        const bool watched = f.watched;
        lock.unlock();
        if (watched) f.changed.notify_all();
    }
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
}

void start_fetcher(Fetcher& fetcher, std::vector<FetchJob> jobs, unsigned parallel) {
    fetcher.jobs = std::move(jobs);
    fetcher.parallel = parallel;
    fetcher.outcomes.resize(fetcher.jobs.size());
    fetcher.thread = std::thread(fetch_all, std::ref(fetcher));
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
    lock.unlock();
    end_progress(progress);
    return outcome;
}

}  // namespace vesk::add
