#pragma once
// The mirror list: /etc/vesk/mirrors.conf, one "BASE_URL MIRROR_BASE_URL" line per mirror,
// tried in file order after the repository's configured address.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "system/paths.hpp"

namespace vesk::config {

struct MirrorEntry {
    std::string base_url;  // a repository's configured base address
    std::string mirror_url;
};

/// The mirrors of a text and its warnings about lines that are not mirrors.
struct ParsedMirrors {
    std::vector<MirrorEntry> mirrors;
    std::vector<std::string> warnings;  // "WARN: {shown}:{line}: {why}"
};

/// The lines of the mirror list of `root`, in file order (its warnings printed on standard
/// error); none when the file is missing. Fails with "ERROR: Cannot read
/// /etc/vesk/mirrors.conf" over the OS error (or over "stream did not contain valid UTF-8").
Result<std::vector<MirrorEntry>> read_mirrors(const system::Root& root);

/// The lines of an already read text, named `shown` in warnings: blank lines, whole-line
/// comments and what follows a "#" after a blank are passed over, blanks around fields
/// ignored; a line without exactly two fields is passed over with a warning.
ParsedMirrors parse_mirrors(std::string_view text, std::string_view shown);

/// `url` without its trailing "/".
std::string_view without_trailing_slashes(std::string_view url);

/// `base_url` followed by its mirrors in file order (trailing "/" ignored when matching).
std::vector<std::string> bases_of(std::string_view base_url,
                                  const std::vector<MirrorEntry>& mirrors);

/// `url` with the prefix `from` replaced by `to` when `url` begins with `from` at a "/"
/// boundary (both compared without trailing "/"); empty when it does not.
std::string replace_base(std::string_view url, std::string_view from, std::string_view to);

}  // namespace vesk::config
