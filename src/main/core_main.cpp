// vesk-core: every command, those that download, unpack or change the system included. The
// `vesk` program hands those over to it.

#include <string>
#include <vector>

#include "main/cli.hpp"
#include "main/outcome.hpp"
#include "main/run.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = vesk::cli::parse(args);
    if (auto* exit = std::get_if<vesk::cli::Exit>(&parsed)) return vesk::finish(*exit);
    return vesk::finish(vesk::run(std::get<vesk::cli::Cli>(parsed)));
}
