// vesk: parses the command line, answers help, version and the queries itself, and hands
// every other command to vesk-core. Queries run often and from scripts, so this program
// links only what they need and starts without loading the network and archive libraries.

#include <string>
#include <vector>

#include "main/cli.hpp"
#include "main/handoff.hpp"
#include "main/outcome.hpp"
#include "main/run_query.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = vesk::main::parse(args);
    if (auto* exit = std::get_if<vesk::main::Exit>(&parsed)) return vesk::main::finish(*exit);
    const auto& cli = std::get<vesk::main::Cli>(parsed);
    if (vesk::main::is_query(cli.command)) return vesk::main::finish(vesk::main::run_query(cli));
    // Returns only when vesk-core could not be started.
    return vesk::main::finish(vesk::main::hand_over(argv));
}
