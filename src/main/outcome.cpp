/*
 * Turns an early exit or a run's result into output and an exit status.
 */
#include "main/outcome.hpp"

#include <cstdio>

namespace vesk::main {

int finish(const main::Exit& exit) {
    std::fputs(exit.text.c_str(), exit.to_stdout ? stdout : stderr);
    return exit.status;
}

int finish(const Result<bool>& result) {
    // Buffered output goes out first, so it precedes the error where both streams share a
    // terminal.
    std::fflush(stdout);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", format_report(result.error()).c_str());
        return 1;
    }
    return *result ? 0 : 1;
}

}  // namespace vesk::main
