// The entry: parse, run, and turn the outcome into output and an exit status.

#include <cstdio>
#include <string>
#include <vector>

#include "main/cli.hpp"
#include "main/run.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = vesk::cli::parse(args);
    if (auto* exit = std::get_if<vesk::cli::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->to_stdout ? stdout : stderr);
        return exit->status;
    }
    auto result = vesk::run(std::get<vesk::cli::Cli>(parsed));
    std::fflush(stdout);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", vesk::format_report(result.error()).c_str());
        return 1;
    }
    return *result ? 0 : 1;
}
