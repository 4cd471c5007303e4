#pragma once
// repo/ (vesk::repo): the vesk-repo program: pack, index, keygen, sign, chunks.
// The command-line grammar of vesk-repo.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace vesk::repo {

struct Pack {
    std::string source;
    std::string output_folder;  // empty: the current folder
    int level = 19;
};
struct Index {
    std::string folder;
    std::string base_url;
    std::string output;    // empty: "{folder}/index.json"
    std::string sign_key;  // empty: no signature
    std::string repository;
    int valid_days = 30;
};
struct Keygen {
    std::string prefix;
};
struct Sign {
    std::string index;
    std::string key;
    std::string repository;
    int valid_days = 30;
};

struct Chunks {
    std::string index;
};

using RepoCommand = std::variant<Pack, Index, Keygen, Sign, Chunks>;

/// What the process does instead of running a command: print `text` on standard output
/// (`to_stdout`) or standard error, then exit with `status`.
struct RepoExit {
    std::string text;
    bool to_stdout = false;
    int status = 0;
};

/// Parses the arguments after the program name into a command, or into a RepoExit for help,
/// version and command-line errors (status 2).
std::variant<RepoCommand, RepoExit> parse_repo_cli(const std::vector<std::string>& args);

/// The value of SOURCE_DATE_EPOCH (null or empty: none); fails unless it is a whole number
/// of seconds, 0 or more.
Result<std::optional<std::int64_t>> parse_source_date_epoch(const char* value);

}  // namespace vesk::repo
