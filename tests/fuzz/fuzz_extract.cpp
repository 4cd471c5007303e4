// Archive extraction. Each input is written to a file inside a fresh temporary parent and
// unpacked into a folder beside it; whether the unpack succeeds or not, nothing may appear,
// change or gain a link in the parent outside the folder, no hard link inside may share an
// inode with a file outside, and nothing inside may keep a set-user-id, set-group-id or sticky
// bit. With VESK_FUZZ_LINKS_INSIDE=1 in the environment, a symlink whose target (taken
// relative to the link's own folder) leaves the folder is a fault as well; that check is off
// by default because symlinks are made as the archive describes, and a package's links may
// rightly point at system files (the parent check still catches anything written through one).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/add/archive.hpp"
#include "fuzz_support.hpp"

namespace {

using vesk::fuzz::check;
using vesk::fuzz::fault;

constexpr std::string_view kSentinelText = "must stay as it is\n";

struct stat lstat_of(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) fault("lstat failed on " + path);
    return status;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) fault("cannot list " + folder);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string read_all(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fault("cannot open " + path);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

void write_all(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fault("cannot create " + path);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) fault("cannot write " + path);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// Whether `target`, read relative to the folder `at` (both relative to the extraction
// folder, "" for the folder itself), stays inside it, reading the words alone.
bool stays_inside(std::string_view at, std::string_view target) {
    if (target.starts_with('/')) return false;
    std::vector<std::string_view> parts;
    std::string_view rest = at;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    rest = target;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    return true;
}

struct Outside {
    dev_t device;
    std::set<ino_t> inodes;  // every file of the parent outside the extraction folder
};

// Walks the extraction folder without following links.
void check_inside(const std::string& folder, const std::string& relative, const Outside& outside,
                  bool links_inside) {
    const std::string path = relative.empty() ? folder : folder + "/" + relative;
    for (const std::string& name : names_in(path)) {
        const std::string child = relative.empty() ? name : relative + "/" + name;
        const std::string child_path = folder + "/" + child;
        const struct stat status = lstat_of(child_path);
        if (status.st_dev == outside.device && outside.inodes.contains(status.st_ino)) {
            fault("`" + child + "` is linked to a file outside the extraction folder");
        }
        if (S_ISLNK(status.st_mode)) {
            if (links_inside) {
                std::string target(PATH_MAX, '\0');
                const ssize_t n = ::readlink(child_path.c_str(), target.data(), target.size());
                if (n < 0) fault("readlink failed on " + child_path);
                target.resize(static_cast<std::size_t>(n));
                check(stays_inside(relative, target),
                      "symlink `" + child + "` points out of the extraction folder");
            }
            continue;
        }
        check((status.st_mode & 07000) == 0, "`" + child + "` keeps a special mode bit");
        if (S_ISDIR(status.st_mode)) {
            // Folders may be left without any permission; the walk must still get in.
            ::chmod(child_path.c_str(), 0700);
            check_inside(folder, child, outside, links_inside);
        }
    }
}

// Removes a tree without following links, opening up folders left without permission.
void remove_all(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) {
        ::chmod(path.c_str(), 0700);
        for (const std::string& name : names_in(path)) remove_all(path + "/" + name);
        if (::rmdir(path.c_str()) != 0) fault("cannot remove " + path);
    } else if (::unlink(path.c_str()) != 0) {
        fault("cannot remove " + path);
    }
}

// The tar stream of an input that is one zstd frame of one raw block, as the seeds made by
// make-extract-corpus are: magic, a descriptor without content size or checksum, a window
// byte, then the block. Empty when the input is not of that shape.
std::span<std::uint8_t> stored_tar(std::uint8_t* data, std::size_t size) {
    constexpr std::uint8_t kMagic[] = {0x28, 0xB5, 0x2F, 0xFD};
    constexpr std::size_t kStart = 9;  // magic, descriptor, window byte, block header
    if (size < kStart || std::memcmp(data, kMagic, 4) != 0 || data[4] != 0) return {};
    const std::size_t block = size - kStart;
    const std::size_t window = std::size_t{1} << (10 + (data[5] >> 3));
    if (block > window || block > (std::size_t{1} << 17)) return {};
    // A mutation may have changed the length: the block header follows, as the last block.
    const std::uint32_t header = static_cast<std::uint32_t>(block << 3) | 1;
    data[6] = static_cast<std::uint8_t>(header);
    data[7] = static_cast<std::uint8_t>(header >> 8);
    data[8] = static_cast<std::uint8_t>(header >> 16);
    return {data + kStart, block};
}

// Writes a valid checksum into every 512-byte block that carries the ustar magic.
void fix_checksums(std::span<std::uint8_t> tar) {
    for (std::size_t at = 0; at + 512 <= tar.size(); at += 512) {
        std::uint8_t* header = tar.data() + at;
        if (std::memcmp(header + 257, "ustar", 5) != 0) continue;
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (std::size_t i = 0; i < 512; ++i) sum += header[i];
        std::snprintf(reinterpret_cast<char*>(header + 148), 8, "%06o", sum & 0777777);
        header[155] = ' ';
    }
}

}  // namespace

// Tar headers carry a checksum that the library checks before anything else; libFuzzer cannot
// see that comparison, so nearly every mutation of a header would die there. For inputs in
// the seeds' stored shape, the mutated headers get their checksums fixed (most of the time:
// now and then a broken one goes through as it is).
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 8 != 0) fix_checksums(stored_tar(data, size));
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool links_inside = [] {
        const char* value = std::getenv("VESK_FUZZ_LINKS_INSIDE");
        return value != nullptr && std::string_view(value) == "1";
    }();
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    std::string pattern = "/tmp/vesk-fuzz-extract-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fault("mkdtemp failed for the parent");
    const std::string parent = pattern;
    std::string folder_pattern = parent + "/extract-XXXXXX";
    if (::mkdtemp(folder_pattern.data()) == nullptr) fault("mkdtemp failed for the folder");
    const std::string folder = folder_pattern;
    const std::string folder_name = folder.substr(parent.size() + 1);
    const std::string sentinel = parent + "/sentinel";
    const std::string archive = parent + "/package.tar.zst";
    write_all(sentinel, kSentinelText);
    write_all(archive, bytes);
    const struct stat sentinel_before = lstat_of(sentinel);
    const struct stat parent_before = lstat_of(parent);

    (void)vesk::add::extract_archive(archive, folder, "fuzz");

    // The parent holds what it held, unchanged.
    std::set<std::string> names;
    for (std::string& name : names_in(parent)) names.insert(std::move(name));
    check(names == std::set<std::string>{"sentinel", "package.tar.zst", folder_name},
          "something appeared or vanished beside the extraction folder");
    const struct stat sentinel_after = lstat_of(sentinel);
    const struct stat archive_after = lstat_of(archive);
    const struct stat parent_after = lstat_of(parent);
    check(S_ISREG(sentinel_after.st_mode) && sentinel_after.st_ino == sentinel_before.st_ino &&
              sentinel_after.st_nlink == 1 && sentinel_after.st_mode == sentinel_before.st_mode &&
              sentinel_after.st_mtim.tv_sec == sentinel_before.st_mtim.tv_sec &&
              sentinel_after.st_mtim.tv_nsec == sentinel_before.st_mtim.tv_nsec &&
              read_all(sentinel) == kSentinelText,
          "the sentinel beside the extraction folder changed");
    check(S_ISREG(archive_after.st_mode) && archive_after.st_nlink == 1 &&
              read_all(archive) == bytes,
          "the archive changed");
    check(parent_after.st_mode == parent_before.st_mode, "the parent's mode changed");
    const struct stat folder_status = lstat_of(folder);
    check(S_ISDIR(folder_status.st_mode), "the extraction folder is no longer a folder");

    const Outside outside{parent_after.st_dev,
                          {parent_after.st_ino, sentinel_after.st_ino, archive_after.st_ino}};
    ::chmod(folder.c_str(), 0700);
    check_inside(folder, "", outside, links_inside);

    remove_all(parent);
    return 0;
}
