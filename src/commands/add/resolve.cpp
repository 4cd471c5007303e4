#include "commands/add/resolve.hpp"

#include <fmt/format.h>

#include "store/find_package.hpp"
#include "store/local_db.hpp"

namespace vesk::add {
namespace {

// A package whose dependencies are being resolved.
struct Frame {
    store::PackageRecord record;
    std::size_t next_dependency = 0;
};

struct Walk {
    const commands::Context& context;
    Resolution& resolution;
    bool force;
    std::vector<Frame> stack;
    std::unordered_set<std::string> in_progress;
};

bool is_installed(sqlite3* local_db, std::string_view name) {
    // A failed check counts as not installed: the package is then simply installed again.
    auto count = store::count_installed(local_db, name);
    return count && *count > 0;
}

// The chain from the package met again back to itself, "a -> b -> a".
std::string cycle_text(const Walk& walk, const std::string& name) {
    std::string chain;
    bool inside = false;
    for (const auto& frame : walk.stack) {
        inside = inside || frame.record.name == name;
        if (inside) chain += frame.record.name + " -> ";
    }
    return chain + name;
}

Result<void> warn_cycle(const Walk& walk, const std::string& name) {
    fmt::print("WARN: Dependency cycle: {}; installing in the order shown\n",
               cycle_text(walk, name));
    return {};
}

// A request that no package of its name satisfies: its provider stands in for it.
Result<void> enter_provider(Walk& walk, std::string_view request, const std::string& name) {
    const auto not_found = fmt::format("ERROR: Package {} not found in repositories.", name);
    auto provider = find_provider(walk.context, walk.resolution.install_list,
                                  walk.resolution.installed_relations, request);
    if (!provider) return fail_over(provider.error(), not_found);
    if (!*provider) return fail_over(store::package_not_listed(), not_found);
    switch ((*provider)->source) {
        case ProvidedBy::Planned:
            walk.resolution.providers.emplace(name, (*provider)->name);
            return {};
        case ProvidedBy::Installed:
            fmt::print("Dependency '{}' already satified\n", name);
            return {};
        case ProvidedBy::Repository:
            break;
    }
    store::PackageRecord& record = *(*provider)->record;
    walk.resolution.providers.emplace(name, record.name);
    if (walk.resolution.visited.contains(record.name)) return {};
    if (walk.in_progress.contains(record.name)) return warn_cycle(walk, record.name);
    // Installed, but at a version that does not provide the request: the provider's version
    // takes its place.
    if (is_installed(walk.context.local_db, record.name)) {
        fmt::print("WARN: '{}' is already installed. It will be re-installed\n", record.name);
    }
    walk.in_progress.insert(record.name);
    walk.stack.push_back({std::move(record), 0});
    return {};
}

// The first half of resolving a request: up to looking it up. Pushes a frame when its
// dependencies still have to be resolved.
Result<void> enter(Walk& walk, std::string_view request, bool requested) {
    PackageRequest split = split_request(request);
    if (walk.resolution.visited.contains(split.name)) return {};
    const LockedSet* locked = walk.resolution.locked;
    if (locked != nullptr && locked->kept.contains(split.name)) {
        // Once per run: every package of a lock is requested, and many are met again.
        fmt::print("Dependency '{}' already satified\n", split.name);
        walk.resolution.visited.insert(split.name);
        return {};
    }
    // A package met again while its own dependencies are resolved counts as planned: it is
    // placed once resolution finishes it, and its partners in the cycle go before it. A
    // lock's packages are checked here, before the installed check has warned again.
    const bool cycle = walk.in_progress.contains(split.name);
    if (cycle && locked != nullptr) return warn_cycle(walk, split.name);
    if (is_installed(walk.context.local_db, split.name)) {
        if (locked == nullptr && !requested && !walk.force) {
            fmt::print("Dependency '{}' already satified\n", split.name);
            return {};
        }
        fmt::print("WARN: '{}' is already installed. It will be re-installed\n", split.name);
    }
    if (cycle) return warn_cycle(walk, split.name);
    if (locked != nullptr) {
        // The lock was checked to list every dependency before resolution began.
        const auto found = locked->records.find(split.name);
        if (found == locked->records.end()) {
            // A name that only packages provide: the lock's provider stands in for it.
            const store::PackageRecord* provider = locked_provider(*locked, request);
            if (provider == nullptr) {
                return fail(
                    fmt::format("ERROR: Package {} not found in repositories.", split.name));
            }
            walk.resolution.providers.emplace(split.name, provider->name);
            return enter(walk, provider->name, requested);
        }
        walk.in_progress.insert(split.name);
        walk.stack.push_back({found->second, 0});
        return {};
    }
    auto record = store::find_listed_package(walk.context.cache_db, walk.context.root, split.name,
                                             split.version, walk.context.settings.version_order);
    if (!record) {
        return fail_over(record.error(),
                         fmt::format("ERROR: Package {} not found in repositories.", split.name));
    }
    if (!*record) return enter_provider(walk, request, split.name);
    walk.in_progress.insert(split.name);
    walk.stack.push_back({std::move(**record), 0});
    return {};
}

void finish(Walk& walk) {
    store::PackageRecord record = std::move(walk.stack.back().record);
    walk.stack.pop_back();
    walk.in_progress.erase(record.name);
    if (walk.resolution.visited.contains(record.name)) return;
    walk.resolution.visited.insert(record.name);
    walk.resolution.install_list.push_back(std::move(record));
}

// Resolves the dependencies of the frames on the stack, and the frames after them.
Result<void> walk_on(Walk& walk) {
    // An explicit stack in place of recursion, so a long dependency chain cannot exhaust
    // the call stack; it visits requests in exactly the recursive order.
    while (!walk.stack.empty()) {
        Frame& top = walk.stack.back();
        if (top.next_dependency == top.record.depends.size()) {
            finish(walk);
            continue;
        }
        const std::string dependency = top.record.depends[top.next_dependency++];
        if (auto entered = enter(walk, dependency, false); !entered) return entered;
    }
    return {};
}

}  // namespace

PackageRequest split_request(std::string_view request) {
    const std::size_t at = request.find('@');
    if (at == std::string_view::npos) return {std::string(request), std::nullopt};
    return {std::string(request.substr(0, at)), std::string(request.substr(at + 1))};
}

Result<void> resolve_package(const commands::Context& context, std::string_view request,
                             Resolution& resolution, bool requested, bool force) {
    Walk walk{context, resolution, force, {}, {}};
    if (auto entered = enter(walk, request, requested); !entered) return entered;
    return walk_on(walk);
}

Result<void> resolve_record(const commands::Context& context, store::PackageRecord record,
                            Resolution& resolution, bool force) {
    if (resolution.visited.contains(record.name)) return {};
    if (is_installed(context.local_db, record.name)) {
        fmt::print("WARN: '{}' is already installed. It will be re-installed\n", record.name);
    }
    Walk walk{context, resolution, force, {}, {record.name}};
    walk.stack.push_back({std::move(record), 0});
    return walk_on(walk);
}

}  // namespace vesk::add
