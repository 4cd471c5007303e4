/*
 * Appends stamped lines to a history log inside the managed root and builds the text of install
 * events. A recorded event gets its time from now and its prefix from stamp, then passes through
 * append_in_root, which checks the folder and notes the changes, to append_line, which does the
 * writing. Failures on that path come back as values and end in warn_once, so the caller's command
 * goes on. The `warned` flag is shared by record and record_unknown, so whichever fails first uses
 * up the single warning.
 */
#include "commands/history.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/fs.hpp"
#include "base/handles.hpp"
#include "formats/time.hpp"
#include "system/beneath.hpp"
#include "system/stamp.hpp"

namespace vesk::commands {
namespace {

// One warning a run: a log that cannot be written once will not be written later either.
bool warned = false;

Result<void> append_line(const std::string& path, std::string_view line) {
    const std::size_t slash = path.rfind('/');
    // A slash at position 0 means the file sits directly in the root folder, which needs no
    // creating.
    if (slash != std::string::npos && slash > 0) {
        if (auto folder = create_folders(path.substr(0, slash)); !folder) return folder;
    }
    // Created here: 0644 whatever the umask. Found: appended to as it is.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd) {
        if (fchmod(fd.get(), 0644) != 0) return std::unexpected(os_error(errno));
    } else if (errno == EEXIST) {
        // The file was there already, so O_CREAT is left out: one deleted between the two opens
        // gives an error, not a file whose mode the umask has cut.
        fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    }
    if (!fd) return std::unexpected(os_error(errno));
    // One write, so that lines of runs on other roots never interleave within a line.
    const ssize_t written = ::write(fd.get(), line.data(), line.size());
    if (written < 0) return std::unexpected(os_error(errno));
    if (static_cast<std::size_t>(written) != line.size()) return fail("short write");
    return {};
}

}  // namespace

std::string stamp(std::int64_t seconds) {
    return fmt::format("[{}] ", formats::utc_iso_text(seconds));
}

std::int64_t now() {
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
        const char* end = epoch + std::strlen(epoch);
        std::int64_t seconds = 0;
        const auto [last, error] = std::from_chars(epoch, end, seconds);
        // The whole text must parse: "12x" leaves `last` short of `end`, and "", "-5" or an
        // overflowing number is refused too; the clock then serves.
        if (epoch != end && error == std::errc{} && last == end && seconds >= 0) return seconds;
    }
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string install_event(std::string_view name, const std::optional<std::string>& previous,
                          std::string_view version) {
    if (!previous) return fmt::format("installed {} ({})", name, version);
    if (*previous == version) return fmt::format("reinstalled {} ({})", name, version);
    return fmt::format("upgraded {} ({} -> {})", name, *previous, version);
}

namespace {

// Appends to the log inside the root, never through a link that leads out of it, noting what
// it creates and changes for SOURCE_DATE_EPOCH.
Result<void> append_in_root(const commands::Context& context, const std::string& file,
                            std::string_view line) {
    // "/var/log/vesk.log" gives "/var/log"; for "/vesk.log" the slash is at 0 and the max keeps
    // one character, "/".
    const std::string folder = file.substr(0, std::max<std::size_t>(file.rfind('/'), 1));
    auto outside = system::leads_outside(context.root, folder);
    if (!outside) return std::unexpected(outside.error());
    if (*outside) return fail(fmt::format("{} leads outside the root", folder));
    // Must come before append_line, which creates the missing folders; afterwards none would be
    // found missing.
    vesk::system::note_missing_folders(context.touched, context.root, folder);
    vesk::system::note_touched(context.touched, folder);
    vesk::system::note_touched(context.touched, file);
    return append_line(context.root.at(file), line);
}

}  // namespace

namespace {

void warn_once(const std::string& file, const Error& error) {
    if (warned) return;
    warned = true;
    // Flushed first so that the warning follows what was already printed when both streams share a
    // terminal.
    std::fflush(stdout);
    fmt::print(stderr, "WARN: Unable to write {}: {}\n", file, error.message);
    std::fflush(stderr);
}

}  // namespace

void record(const commands::Context& context, std::string_view event) {
    const std::string& file = context.settings.log;
    if (file.empty()) return;
    auto appended = append_in_root(context, file, fmt::format("{}{}\n", stamp(now()), event));
    if (!appended) warn_once(file, appended.error());
}

void record_unknown(const commands::Context& context, const Error& why) {
    if (!context.settings.log.empty()) warn_once(context.settings.log, why);
}

}  // namespace vesk::commands
