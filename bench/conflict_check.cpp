// The ownership work that installing one package adds, timed inside one process: looking
// for untracked packages to take in, then the conflict check of the package's data folder,
// each time on a freshly opened local.db as one vesk run meets it.
//
// Usage: conflict_check LOCAL_DB DATA_FOLDER REPEATS
// Prints the median, minimum and maximum in milliseconds, and the first run's time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/add/files.hpp"
#include "commands/add/ownership.hpp"
#include "store/ownership.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: conflict_check LOCAL_DB DATA_FOLDER REPEATS\n");
        return 2;
    }
    const std::string file = argv[1];
    const std::string data_folder = argv[2];
    const int repeats = std::max(1, std::atoi(argv[3]));
    auto lines = vesk::add::list_package_files(data_folder);
    if (!lines) return 1;

    std::vector<double> ms;
    for (int i = 0; i < repeats; ++i) {
        auto local = vesk::store::open(file);
        auto cache = vesk::store::open(":memory:");
        if (!local || !cache) return 1;
        const auto start = std::chrono::steady_clock::now();
        auto taken = vesk::store::take_in_untracked(local->get(), cache->get(), {}, "/nonexistent");
        auto checked = vesk::add::warn_conflicts(local->get(), "bench-probe", data_folder, *lines);
        const auto end = std::chrono::steady_clock::now();
        if (!taken || !checked) {
            std::fprintf(stderr, "failed\n");
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    std::printf("%zu %.3f %.3f %.3f %.3f\n", lines->size(), ms[ms.size() / 2], ms.front(),
                ms.back(), first);
    return 0;
}
