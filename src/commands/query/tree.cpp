/*
 * Renders a dependency graph as indented lines or in the dot language by a depth-first walk. The
 * named package is resolved first, and whether it is installed decides where its dependencies may
 * come from. From there visit() prints a node, asks children() for names, resolves each one and
 * recurses, with the Walk carrying the lookup tables, the names already expanded and the output.
 * The text is printed at the end, so a failed lookup leaves no partial tree.
 */
#include "commands/query/tree.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "commands/installed.hpp"
#include "store/cache_db.hpp"
#include "store/ownership.hpp"
#include "store/queries.hpp"

namespace vesk::query {
namespace {

// One package as the tree shows it.
struct Node {
    std::string version;
    bool installed = false;
    bool is_explicit = false;
    std::vector<std::string> depends;  // of an available version: its record's names
};

// State shared by one walk. `facts` and `options` are references, so both must outlive it.
struct Walk {
    const commands::Installed& facts;
    const TreeOptions& options;
    bool available_allowed;  // dependencies may be satisfied by versions not installed
    std::unordered_map<std::string, store::InstalledDetail> installed;
    std::unordered_set<std::string> shown;
    std::string out;
};

// The package `name` stands for, or nullopt when nothing satisfies it.
Result<std::optional<Node>> resolve(const Walk& walk, const std::string& name) {
    // Installed packages come first, even when a repository has another version. `depends` stays
    // empty for them because children() reads their dependencies from the installed facts.
    if (const auto found = walk.installed.find(name); found != walk.installed.end()) {
        return Node{found->second.row.version, true, found->second.reason != store::kDependency,
                    {}};
    }
    if (!walk.available_allowed) return std::nullopt;
    // The order of the repositories decides: the first one that has the name wins, even if a later
    // one holds a newer version.
    for (const auto& repository : walk.facts.repositories) {
        auto record = store::find_newest_version(walk.facts.cache_db, name, repository);
        if (!record) return commands::read_failure(record.error());
        if (*record) {
            return Node{(*record)->version, false, false, store::dependency_names((*record)->depends)};
        }
    }
    return std::nullopt;
}

Result<std::vector<std::string>> children(const Walk& walk, const std::string& name,
                                          const Node& node) {
    // Tested first, since a reversed walk follows installed dependents whether or not the package
    // itself is installed.
    if (walk.options.reverse) return commands::installed_dependents(walk.facts, name);
    if (!node.installed) return node.depends;
    return commands::installed_depends(walk.facts, {name, node.version});
}

std::string dot_name(std::string_view name) {
    std::string quoted = "\"";
    for (const char c : name) {
        // A bare quote would end the dot string early: a"b is written as "a\"b".
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

void print_node(Walk& walk, const std::string& name, const std::optional<Node>& node,
                std::size_t level, bool seen) {
    if (walk.options.dot) {
        // A dot node is declared at its first visit only; later visits add just the edge that
        // visit() prints.
        if (seen) return;
        const std::string label =
            node ? fmt::format("{} {}", name, node->version) : fmt::format("{} (missing)", name);
        const std::string_view shape = !node                ? ", style=dashed"
                                       : node->is_explicit ? ", shape=box"
                                                           : "";
        fmt::format_to(std::back_inserter(walk.out), "  {} [label={}{}];\n", dot_name(name),
                       dot_name(label), shape);
        return;
    }
    const std::string indent(level * 2, ' ');
    if (!node) {
        fmt::format_to(std::back_inserter(walk.out), "{}{} (missing)\n", indent, name);
        return;
    }
    fmt::format_to(std::back_inserter(walk.out), "{}{} {}{}\n", indent, name, node->version,
                   seen ? " (see above)" : "");
}

void print_edge(Walk& walk, const std::string& parent, const std::string& child) {
    if (!walk.options.dot) return;
    // Arrows always run from the package that depends to its dependency.
    const bool up = walk.options.reverse;
    // In a reversed walk the child is the dependent, so the ends swap: bash listed under libc
    // still gives "bash" -> "libc".
    fmt::format_to(std::back_inserter(walk.out), "  {} -> {};\n", dot_name(up ? child : parent),
                   dot_name(up ? parent : child));
}

Result<void> visit(Walk& walk, const std::string& name, const std::optional<Node>& node,
                   std::size_t level) {
    // A missing package is never marked as seen, so it is printed as missing wherever it is
    // needed.
    const bool seen = node && walk.shown.contains(name);
    print_node(walk, name, node, level, seen);
    if (!node || seen) return {};
    // Must come before the recursion: with a needing b and b needing a, the second visit to a
    // finds it here and stops instead of recursing forever.
    walk.shown.insert(name);
    // The named package is level 0, so a depth of 0 shows it alone and a depth of 1 adds its
    // direct children.
    if (walk.options.depth && level >= *walk.options.depth) return {};
    auto names = children(walk, name, *node);
    if (!names) return std::unexpected(names.error());
    for (const auto& child : *names) {
        auto resolved = resolve(walk, child);
        if (!resolved) return std::unexpected(resolved.error());
        print_edge(walk, name, child);
        if (auto done = visit(walk, child, *resolved, level + 1); !done) return done;
    }
    return {};
}

}  // namespace

Result<void> show_tree(const std::string& name, const TreeOptions& options,
                       const commands::Context& context) {
    auto facts = commands::load_installed(context);
    if (!facts) return std::unexpected(facts.error());
    auto installed = store::list_installed_details(context.local_db, facts->tables);
    if (!installed) return commands::read_failure(installed.error());
    Walk walk{*facts, options, true, {}, {}, {}};
    // The key is copied before the detail is moved from: std::move is only a cast, and the map's
    // pair builds its first member before its second.
    for (auto& detail : *installed) walk.installed.emplace(detail.row.name, std::move(detail));
    auto root = resolve(walk, name);
    if (!root) return std::unexpected(root.error());
    if (!*root) return fail(fmt::format("ERROR: Package '{}' was not found", name));
    // Resolving the named package itself may fall back to the repositories. Once it proves to be
    // installed, the fallback is switched off, so a dependency that isn't installed shows as
    // missing even if a repository offers it.
    walk.available_allowed = !(*root)->installed;
    if (options.dot) walk.out = "digraph vesk {\n";
    if (auto done = visit(walk, name, *root, 0); !done) return done;
    if (options.dot) walk.out += "}\n";
    // The text is passed as an argument, not as the format, so braces in it are not parsed.
    fmt::print("{}", walk.out);
    return {};
}

}  // namespace vesk::query
