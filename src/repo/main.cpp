// The entry of vesk-repo: parse, run the command, and turn the outcome into output and an
// exit status the way vesk does.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "repo/cli.hpp"
#include "repo/index.hpp"
#include "repo/pack.hpp"
#include "util/error.hpp"

namespace {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

vesk::Result<void> run_pack(const vesk::repo::Pack& pack) {
    auto epoch = vesk::repo::parse_source_date_epoch(std::getenv("SOURCE_DATE_EPOCH"));
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    auto packed = vesk::repo::pack_package({pack.source, pack.output_folder, pack.level, *epoch});
    if (!packed) return std::unexpected(std::move(packed.error()));
    for (const auto& warning : packed->warnings) fmt::print(stderr, "warning: {}\n", warning);
    fmt::print("Wrote {} ({} {})\n", packed->path, packed->name, packed->version);
    return {};
}

vesk::Result<void> run_index(const vesk::repo::Index& index) {
    auto indexed = vesk::repo::index_repository(index.folder, index.base_url, index.output);
    if (!indexed) return std::unexpected(std::move(indexed.error()));
    fmt::print("Wrote {} ({} {})\n", indexed->path, indexed->count,
               indexed->count == 1 ? "archive" : "archives");
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = vesk::repo::parse_repo_cli(args);
    if (auto* exit = std::get_if<vesk::repo::RepoExit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->to_stdout ? stdout : stderr);
        return exit->status;
    }
    auto result =
        std::visit(Overloaded{[](const vesk::repo::Pack& pack) { return run_pack(pack); },
                              [](const vesk::repo::Index& index) { return run_index(index); }},
                   std::get<vesk::repo::RepoCommand>(parsed));
    std::fflush(stdout);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", vesk::format_report(result.error()).c_str());
        return 1;
    }
    return 0;
}
