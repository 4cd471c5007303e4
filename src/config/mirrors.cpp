/*
 * Reads the mirror list and applies it to addresses. read_mirrors loads and checks the file,
 * parse_mirrors turns its lines into pairs, and bases_of picks the pairs whose base equals a given
 * one. replace_base moves an address from one base to another. Slashes at the end of a base do not
 * count when matching, since both sides go through without_trailing_slashes or are cut at a "/".
 */
#include "config/mirrors.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "config/comments.hpp"

namespace vesk::config {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

}  // namespace

ParsedMirrors parse_mirrors(std::string_view text, std::string_view shown) {
    ParsedMirrors parsed;
    std::size_t number = 0;
    while (!text.empty()) {
        // Counts skipped lines too, so a warning names the line as an editor shows it.
        ++number;
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trim_white_space(without_comment(text.substr(0, end)));
        // The last line may lack a newline; then end + 1 would pass the end of text, which
        // remove_prefix must not do.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.empty() || line.starts_with('#')) continue;
        const auto fields = split_fields(line);
        if (fields.size() != 2) {
            parsed.warnings.push_back(
                fmt::format("WARN: {}:{}: expected 'BASE_URL MIRROR_BASE_URL'", shown, number));
            continue;
        }
        parsed.mirrors.push_back({std::string(fields[0]), std::string(fields[1])});
    }
    return parsed;
}

Result<std::vector<MirrorEntry>> read_mirrors(const system::Root& root) {
    const std::string path = root.at(system::kMirrorsConf);
    if (!exists(path)) return std::vector<MirrorEntry>{};
    const std::string message = fmt::format("ERROR: Cannot read {}", system::kMirrorsConf);
    auto text = read_file(path);
    if (!text) return fail_over(text.error(), message);
    if (!is_valid(*text)) {
        return fail_over(Error{"stream did not contain valid UTF-8", {}}, message);
    }
    auto parsed = parse_mirrors(*text, system::kMirrorsConf);
    if (!parsed.warnings.empty()) {
        // Flushing standard output first keeps earlier output ahead of the warnings when both go
        // to one terminal.
        std::fflush(stdout);
        for (const auto& warning : parsed.warnings) fmt::print(stderr, "{}\n", warning);
        std::fflush(stderr);
    }
    return std::move(parsed.mirrors);
}

std::string_view without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return url;
}

std::vector<std::string> bases_of(std::string_view base_url,
                                  const std::vector<MirrorEntry>& mirrors) {
    // The configured base comes first and keeps its own trailing slashes; a mirror listed twice is
    // returned twice.
    std::vector<std::string> bases{std::string(base_url)};
    const std::string_view key = without_trailing_slashes(base_url);
    for (const auto& mirror : mirrors) {
        if (without_trailing_slashes(mirror.base_url) == key) bases.push_back(mirror.mirror_url);
    }
    return bases;
}

std::string replace_base(std::string_view url, std::string_view from, std::string_view to) {
    from = without_trailing_slashes(from);
    if (from.empty() || !url.starts_with(from)) return {};
    const std::string_view rest = url.substr(from.size());
    // Stops a match inside a name: "h/x" does not match "h/xy/f", whose rest is "y/f", while
    // "h/x/f" leaves "/f" to put after the new base.
    if (!rest.empty() && !rest.starts_with('/')) return {};
    return fmt::format("{}{}", without_trailing_slashes(to), rest);
}

}  // namespace vesk::config
