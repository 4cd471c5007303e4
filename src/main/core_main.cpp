// vesk-core: every command, those that download, unpack or change the system included. The
// `vesk` program hands those over to it.

#include <string>
#include <vector>

#include "main/cli.hpp"
#include "main/outcome.hpp"
#include "main/run.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = vesk::main::parse(args);
    if (auto* exit = std::get_if<vesk::main::Exit>(&parsed)) return vesk::main::finish(*exit);
    return vesk::main::finish(vesk::main::run(std::get<vesk::main::Cli>(parsed)));
}
