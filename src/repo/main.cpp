// The entry of vesk-repo: parse, run the command, and turn the outcome into output and an
// exit status the way vesk does.

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "formats/signature.hpp"
#include "formats/time.hpp"
#include "repo/chunks.hpp"
#include "repo/cli.hpp"
#include "repo/index.hpp"
#include "repo/pack.hpp"
#include "repo/sign.hpp"

namespace {

// Merges the call operators of several lambdas into one overload set, so std::visit picks one by
// the command's type. A command type without a matching lambda fails to compile.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

vesk::Result<void> run_pack(const vesk::repo::Pack& pack) {
    // Read before packing, so a malformed date stops the run before pack_package is called. An
    // unset variable gives null, which counts as no date.
    auto epoch = vesk::repo::parse_source_date_epoch(std::getenv("SOURCE_DATE_EPOCH"));
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    auto packed = vesk::repo::pack_package({pack.source, pack.output_folder, pack.level, *epoch});
    if (!packed) return std::unexpected(std::move(packed.error()));
    // Warnings go to standard error, which leaves standard output to the result line.
    for (const auto& warning : packed->warnings) fmt::print(stderr, "warning: {}\n", warning);
    fmt::print("Wrote {} ({} {})\n", packed->path, packed->name, packed->version);
    return {};
}

// Takes the whole Result so that both signing commands can end with one call. The reference is
// const, so the error is copied out, not moved.
vesk::Result<void> print_signed(const vesk::Result<vesk::repo::Signed>& signed_index) {
    if (!signed_index) return std::unexpected(signed_index.error());
    fmt::print("Wrote {} (serial {}, expires {} UTC)\n", signed_index->path, signed_index->serial,
               vesk::formats::utc_text(signed_index->expires));
    return {};
}

// Fails only on a bad SOURCE_DATE_EPOCH; the key and index paths are passed on unchecked.
vesk::Result<vesk::repo::SignRequest> sign_request(std::string index, std::string key,
                                                   std::string repository, int valid_days) {
    auto epoch = vesk::repo::parse_source_date_epoch(std::getenv("SOURCE_DATE_EPOCH"));
    if (!epoch) return std::unexpected(std::move(epoch.error()));
    return vesk::repo::SignRequest{std::move(index), std::move(key), std::move(repository),
                                   valid_days, *epoch};
}

vesk::Result<void> run_index(const vesk::repo::Index& index) {
    // Stays empty when no key was given, and is tested again after indexing to decide whether to
    // sign.
    std::optional<vesk::repo::SignRequest> request;
    if (!index.sign_key.empty()) {
        // A key that cannot sign stops the run before the index is replaced.
        auto made = sign_request({}, index.sign_key, index.repository, index.valid_days);
        if (!made) return std::unexpected(std::move(made.error()));
        // The key is loaded here only as a check and then dropped; the request carries its path.
        if (auto key = vesk::repo::read_secret_key(index.sign_key); !key) {
            return std::unexpected(std::move(key.error()));
        }
        request = std::move(*made);
    }
    auto indexed = vesk::repo::index_repository(index.folder, index.base_url, index.output);
    if (!indexed) return std::unexpected(std::move(indexed.error()));
    // Written before the signature, which names the same index: a machine that sees the new
    // signature finds the list of the index it signs.
    if (auto chunked = vesk::repo::write_chunk_list(indexed->path, indexed->text); !chunked) {
        return std::unexpected(std::move(chunked.error()));
    }
    // Printed before signing, so the line still appears if the signature then fails.
    fmt::print("Wrote {} ({} {})\n", indexed->path, indexed->count,
               indexed->count == 1 ? "archive" : "archives");
    if (!request) return {};
    // The request was made with an empty index path, since the final one, perhaps the default
    // inside the folder, comes from index_repository.
    request->index_path = indexed->path;
    return print_signed(vesk::repo::sign_index(*request, indexed->text));
}

// Prints the id alone on its line, without a "Wrote" message, so a script can capture it directly.
vesk::Result<void> run_keygen(const vesk::repo::Keygen& keygen) {
    auto id = vesk::repo::generate_key_pair(keygen.prefix);
    if (!id) return std::unexpected(std::move(id.error()));
    fmt::print("{}\n", *id);
    return {};
}

// Signs an index already on disk: the request carries its path, whereas run_index also hands over
// the text.
vesk::Result<void> run_sign(const vesk::repo::Sign& sign) {
    auto request = sign_request(sign.index, sign.key, sign.repository, sign.valid_days);
    if (!request) return std::unexpected(std::move(request.error()));
    return print_signed(vesk::repo::sign_index_file(*request));
}

vesk::Result<void> run_chunks(const vesk::repo::Chunks& chunks) {
    auto chunked = vesk::repo::chunk_index_file(chunks.index);
    if (!chunked) return std::unexpected(std::move(chunked.error()));
    fmt::print("Wrote {} ({} {})\n", chunked->path, chunked->chunks,
               chunked->chunks == 1 ? "chunk" : "chunks");
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = vesk::repo::parse_repo_cli(args);
    // Help, version and command-line errors end here, before any command runs.
    if (auto* exit = std::get_if<vesk::repo::RepoExit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->to_stdout ? stdout : stderr);
        return exit->status;
    }
    // Past the check above, the variant must hold a RepoCommand, so std::get cannot throw.
    // std::visit needs one return type, which is why each command returns Result<void>.
    auto result =
        std::visit(Overloaded{[](const vesk::repo::Pack& pack) { return run_pack(pack); },
                              [](const vesk::repo::Index& index) { return run_index(index); },
                              [](const vesk::repo::Keygen& keygen) { return run_keygen(keygen); },
                              [](const vesk::repo::Sign& sign) { return run_sign(sign); },
                              [](const vesk::repo::Chunks& c) { return run_chunks(c); }},
                   std::get<vesk::repo::RepoCommand>(parsed));
    // Standard output may be buffered; flushing first keeps a "Wrote" line ahead of the error when
    // both streams go to the same place.
    std::fflush(stdout);
    if (!result) {
        std::fprintf(stderr, "Error: %s\n", vesk::format_report(result.error()).c_str());
        // Status 1 marks a command that failed, apart from the 2 used for command-line errors.
        return 1;
    }
    return 0;
}
