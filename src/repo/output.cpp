/*
 * Writes a file under a temporary name beside its final path and renames it into place once
 * complete. Callers create the pending file, write bytes, then commit; one destroyed without a
 * commit removes its temporary file, so an early return leaves the old output as it was.
 */
#include "repo/output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vesk::repo {
namespace {

// "index.json" gives ".", "/index.json" gives "/", and "a/b.json" gives "a".
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::unexpected<Error> write_failure(const std::string& path, int errnum) {
    return fail(fmt::format("cannot write {}: {}", path, std::strerror(errnum)));
}

}  // namespace

// The source is marked committed so that its destructor cannot unlink the file the new object now
// owns.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : path(std::move(other.path)),
      temp_path(std::move(other.temp_path)),
      fd(std::move(other.fd)),
      committed(std::exchange(other.committed, true)) {}

PendingFile::~PendingFile() {
    if (!committed && !temp_path.empty()) ::unlink(temp_path.c_str());
}

Result<PendingFile> create_pending_file(const std::string& path) {
    const std::string folder = folder_of(path);
    // Hidden and without the final suffix, so that neither an index run nor a shell glob
    // over the folder picks it up while it is written.
    std::string temp = fmt::format("{}/.{}.XXXXXX", folder, name_of(path));
    // mkostemp replaces the X characters in place, so temp holds the real name afterwards.
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        return fail(fmt::format("cannot create a file in {}: {}", folder, std::strerror(errno)));
    }
    PendingFile file;
    file.path = path;
    file.temp_path = std::move(temp);
    file.fd = std::move(fd);
    return file;
}

Result<void> write_bytes(PendingFile& file, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return write_failure(file.temp_path, errno);
        }
        // write may take fewer bytes than asked, so the loop goes on with the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> commit_pending_file(PendingFile& file) {
    // mkstemp makes the file private; a published file is readable like any other new file.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(file.fd.get(), 0666 & ~mask) != 0 || ::fsync(file.fd.get()) != 0) {
        return write_failure(file.path, errno);
    }
    // release gives up ownership, so the descriptor is not closed again by its owner.
    if (::close(file.fd.release()) != 0) return write_failure(file.path, errno);
    // Both names lie in one folder, so rename replaces the target in one step.
    if (::rename(file.temp_path.c_str(), file.path.c_str()) != 0) {
        return write_failure(file.path, errno);
    }
    file.committed = true;
    return {};
}

}  // namespace vesk::repo
