// vesk-repo: packing source folders, reading archives back, and writing repository indexes.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/handles.hpp"
#include "base/sha256.hpp"
#include "commands/update/index.hpp"
#include "formats/zstd_stream.hpp"
#include "repo/cli.hpp"
#include "repo/index.hpp"
#include "repo/metadata.hpp"
#include "repo/pack.hpp"
#include "test_support.hpp"

namespace vesk::repo {
namespace {

namespace stdfs = std::filesystem;
using test_support::noise;

using ArchiveReader = std::unique_ptr<struct archive, Closer<archive_read_free>>;
using ArchiveWriter = std::unique_ptr<struct archive, Closer<archive_write_free>>;
using Entry = std::unique_ptr<archive_entry, Closer<archive_entry_free>>;

// Fixed times keep the expected listings constant. kNew is later than kOld and marks members
// touched after packing.
constexpr time_t kOld = 1'500'000'000;
constexpr time_t kNew = 1'700'000'000;

// The mode is set with chmod because the umask would trim a mode given at creation, and the time
// is set last because writing changes it. The ASSERT macros return from the function on failure,
// which is why it must return void.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644,
                time_t mtime = kOld) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the time is set.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void set_mtime(const std::string& path, time_t mtime) {
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // AT_SYMLINK_NOFOLLOW stamps a symbolic link itself; without it the time would go to the
    // link's target.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so a missing file shows up in the
    // caller's comparison.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // Hidden files and folders are listed too, which lets tests notice leftover temporary files.
    std::ranges::sort(names);
    return names;
}

// `extra` is pasted in behind the last field and must bring its own leading comma. Name and
// version are not escaped, so they have to be valid inside a JSON string already.
std::string metadata_json(const std::string& name, const std::string& version,
                          const std::string& extra = "") {
    return R"({"name": ")" + name + R"(", "version": ")" + version +
           R"(", "description": "d", "maintainer": "m", "arch": "all")" + extra + "}";
}

// One member of an archive as read back: "path type perm uid:gid uname mtime [-> target]".
std::vector<std::string> list_archive(const std::string& path) {
    std::vector<std::string> members;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Decompression goes through vesk's own zstd reader and libarchive sees only the tar inside,
    // so listing an archive also checks that vesk can read what pack wrote.
    auto stream = formats::open_zstd_stream(std::move(fd));
    EXPECT_TRUE(stream);
    if (!stream) return members;
    // Declared after `stream`, so it is freed first: the read callback holds a pointer to the
    // stream.
    ArchiveReader reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    // Hands libarchive one decompressed piece per call. A size of 0 tells it that the data has
    // ended, and -1 that reading failed. The lambda captures nothing, so that it converts to the C
    // function pointer libarchive wants; the stream travels through `data` instead.
    auto read = [](struct archive*, void* data, const void** buffer) -> la_ssize_t {
        auto piece = formats::pull_zstd(*static_cast<formats::ZstdStream*>(data));
        if (!piece) return -1;
        *buffer = piece->data();
        return static_cast<la_ssize_t>(piece->size());
    };
    EXPECT_EQ(archive_read_open(reader.get(), &*stream, nullptr, read, nullptr), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    // Any result other than ARCHIVE_OK ends the loop, the normal end included, so a stream that
    // breaks off gives a shorter list and fails the caller's comparison.
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const mode_t type = archive_entry_filetype(entry);
        std::string line = std::string(archive_entry_pathname(entry)) + " " +
                           (type == AE_IFDIR   ? "dir"
                            : type == AE_IFLNK ? "link"
                                               : "file") +
                           " " + fmt::format("{:o}", archive_entry_perm(entry)) + " " +
                           std::to_string(archive_entry_uid(entry)) + ":" +
                           std::to_string(archive_entry_gid(entry)) + " " +
                           archive_entry_uname(entry) + " " +
                           std::to_string(archive_entry_mtime(entry));
        if (type == AE_IFLNK) line += std::string(" -> ") + archive_entry_symlink(entry);
        // Only regular files get their content appended, in square brackets, so an empty file
        // still shows as "[]".
        if (type == AE_IFREG) {
            std::string content(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
            archive_read_data(reader.get(), content.data(), content.size());
            line += " [" + content + "]";
        }
        members.push_back(line);
    }
    return members;
}

// Write callback that collects the tar in a string. Returning the full size tells libarchive that
// everything was taken.
la_ssize_t append(struct archive*, void* out, const void* buffer, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
}

// A zstd-compressed tar of plain files, for archives that pack would never write.
std::string tar_zst_of(const std::vector<std::pair<std::string, std::string>>& files) {
    // Must outlive `writer`, whose callback appends to it, so it is declared first.
    std::string tar;
    ArchiveWriter writer(archive_write_new());
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_open(writer.get(), &tar, nullptr, append, nullptr);
    for (const auto& [path, content] : files) {
        Entry entry(archive_entry_new());
        archive_entry_copy_pathname(entry.get(), path.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // A tar header carries the size ahead of the data, so it has to be known before the header
        // is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
        archive_write_header(writer.get(), entry.get());
        archive_write_data(writer.get(), content.data(), content.size());
    }
    // Closing writes the padding and the end-of-archive blocks through the callback; compressing
    // `tar` before this would leave them out.
    archive_write_close(writer.get());
    // The buffer starts at zstd's worst-case size, since the result can be larger than the input,
    // and is then cut to the length really written.
    std::string out(ZSTD_compressBound(tar.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), tar.data(), tar.size(), 3));
    return out;
}

// Gives each test its own folder under /tmp and a known umask, with helpers to build a package
// source and pack it. Sources, archives and repositories all live below `root_`, so removing that
// one folder cleans up after a test.
class RepoTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and `pattern`
        // then holds the real folder name.
        std::string pattern = "/tmp/vesk-repo-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The expected modes, 755 for new folders and 644 for archives, hold only under this
        // umask. It belongs to the whole process, so the old one is kept for TearDown.
        old_mask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_mask_);
        // With an error code, a failed cleanup neither throws nor fails the test.
        std::error_code ec;
        stdfs::remove_all(root_, ec);
    }

    // A package source with every kind of member: hooks, an executable, a symlink, a private
    // folder, and files whose names sort differently from their creation order.
    std::string make_source(const std::string& name = "tool", const std::string& version = "1.0",
                            const std::string& extra = R"(, "pre_install": true,)"
                                                       R"( "post_install": true,)"
                                                       R"( "depends": ["libx", "base@2"])") {
        // The name and version are part of the folder name, so one test can build several sources
        // side by side. Both hook scripts are written whatever `extra` says; a caller that
        // replaces the default flags gets hooks that are present but not enabled.
        const std::string source = root_ + "/src-" + name + "-" + version;
        write_file(source + "/metadata.json", metadata_json(name, version, extra));
        write_file(source + "/hooks/pre_install.sh", "echo pre\n");
        write_file(source + "/hooks/post_install.sh", "echo post\n");
        write_file(source + "/data/usr/local/bin/tool", "#!/bin/sh\necho tool\n", 0755);
        write_file(source + "/data/usr/local/share/tool/b.txt", "b");
        write_file(source + "/data/usr/local/share/tool/a.txt", "a", 0600);
        // The target is relative and names the sibling file, and the listing has to show it
        // unresolved.
        EXPECT_EQ(::symlink("tool", (source + "/data/usr/local/bin/t").c_str()), 0);
        // An empty folder with a mode of its own: it can reach the archive only if folders are
        // packed as members in their own right. chmod is needed because create_directories follows
        // the umask.
        stdfs::create_directories(source + "/data/etc/tool");
        EXPECT_EQ(::chmod((source + "/data/etc/tool").c_str(), 0750), 0);
        // Not a member: only metadata.json, hooks/ and data/ are packed.
        write_file(source + "/README", "notes");
        // Stamping has to wait until the tree is complete, since adding an entry changes its
        // folder's time. The iteration does not descend through symbolic links, and set_mtime
        // stamps the link itself.
        for (const auto& entry : stdfs::recursive_directory_iterator(source)) {
            set_mtime(entry.path().string(), kOld);
        }
        set_mtime(source + "/data", kOld);
        set_mtime(source + "/hooks", kOld);
        return source;
    }

    // A fast level keeps the tests quick; the determinism test also runs the default one.
    Packed pack(const std::string& source, const std::string& out,
                std::optional<std::int64_t> epoch = std::nullopt, int level = 3) {
        auto packed = pack_package({source, out, level, epoch});
        // EXPECT and not ASSERT, because the function returns a value. After a failure the caller
        // gets an empty Packed, whose empty path then reads as empty text.
        EXPECT_TRUE(packed) << (packed ? "" : packed.error().message);
        return packed ? *packed : Packed{};
    }

    std::string root_;
    mode_t old_mask_ = 0;
};

class PackPackage : public RepoTree {};

TEST_F(PackPackage, WritesSortedRootOwnedMembersKeepingModesLinksAndTimes) {
    const std::string source = make_source();
    // The trailing slashes must not show up doubled in the reported path, and the output folder
    // does not exist yet, so packing has to create it.
    const Packed packed = pack(source + "/", root_ + "/out/");
    EXPECT_EQ(packed.path, root_ + "/out/tool-1.0.tar.zst");
    EXPECT_EQ(packed.name, "tool");
    EXPECT_EQ(packed.version, "1.0");
    EXPECT_TRUE(packed.warnings.empty());
    // The temporary file is gone and the archive is readable like any new file.
    EXPECT_EQ(names_in(root_ + "/out"), std::vector<std::string>{"tool-1.0.tar.zst"});
    struct stat status {};
    ASSERT_EQ(::stat(packed.path.c_str(), &status), 0);
    // The mask drops the file type bits. 0644 is 0666 less the umask 022 from SetUp.
    EXPECT_EQ(status.st_mode & 07777, 0644u);

    const std::string t = std::to_string(kOld);
    // Members come in byte order of their paths, each folder ahead of its content and with a
    // trailing slash. a.txt precedes b.txt although it was created later, and metadata.json comes
    // last. Owner and group are 0 and root whoever runs the test, and README is absent.
    EXPECT_EQ(list_archive(packed.path),
              (std::vector<std::string>{
                  "data/ dir 755 0:0 root " + t,
                  "data/etc/ dir 755 0:0 root " + t,
                  "data/etc/tool/ dir 750 0:0 root " + t,
                  "data/usr/ dir 755 0:0 root " + t,
                  "data/usr/local/ dir 755 0:0 root " + t,
                  "data/usr/local/bin/ dir 755 0:0 root " + t,
                  "data/usr/local/bin/t link 777 0:0 root " + t + " -> tool",
                  "data/usr/local/bin/tool file 755 0:0 root " + t + " [#!/bin/sh\necho tool\n]",
                  "data/usr/local/share/ dir 755 0:0 root " + t,
                  "data/usr/local/share/tool/ dir 755 0:0 root " + t,
                  "data/usr/local/share/tool/a.txt file 600 0:0 root " + t + " [a]",
                  "data/usr/local/share/tool/b.txt file 644 0:0 root " + t + " [b]",
                  "hooks/ dir 755 0:0 root " + t,
                  "hooks/post_install.sh file 644 0:0 root " + t + " [echo post\n]",
                  "hooks/pre_install.sh file 644 0:0 root " + t + " [echo pre\n]",
                  "metadata.json file 644 0:0 root " + t + " [" +
                      read_file(source + "/metadata.json") + "]",
              }));
}

TEST_F(PackPackage, SameTreeGivesSameBytes) {
    const std::string source = make_source();
    const std::string first = read_file(pack(source, root_ + "/a").path);
    EXPECT_EQ(read_file(pack(source, root_ + "/b").path), first);
    // Run twice at the default level too, since a stronger level could bring its own source of
    // differences between runs.
    const std::string strong = read_file(pack(source, root_ + "/s", {}, kDefaultLevel).path);
    EXPECT_EQ(read_file(pack(source, root_ + "/t", {}, kDefaultLevel).path), strong);
    // Another compression level is another stream, so the level really is applied.
    EXPECT_NE(strong, first);

    // With SOURCE_DATE_EPOCH, later times are clamped to it, so touching the tree after the
    // epoch changes nothing...
    const std::int64_t epoch = kOld - 5;
    // The epoch lies 5 seconds before kOld, so every member gets the epoch as its time. Moving
    // some of them on to kNew below therefore cannot change the bytes.
    const std::string clamped = read_file(pack(source, root_ + "/c", epoch).path);
    set_mtime(source + "/data/usr/local/bin/tool", kNew);
    set_mtime(source + "/metadata.json", kNew);
    set_mtime(source + "/data", kNew);
    EXPECT_EQ(read_file(pack(source, root_ + "/d", epoch).path), clamped);
    // ...while without it, times are kept as they are.
    EXPECT_NE(read_file(pack(source, root_ + "/e").path), first);

    // Times before the epoch are kept.
    const std::string later = std::to_string(kOld + 1000);
    // This epoch lies between kOld and kNew: the three touched members come down from
    // 1,700,000,000 to 1,500,001,000, while the others stay at 1,500,000,000.
    for (const auto& member : list_archive(pack(source, root_ + "/f", kOld + 1000).path)) {
        // The space at the end of each prefix limits the match to that very member; "data/" alone
        // would match everything below the folder.
        const bool touched = member.starts_with("data/ ") ||
                             member.starts_with("data/usr/local/bin/tool ") ||
                             member.starts_with("metadata.json ");
        const std::string time = touched ? later : std::to_string(kOld);
        EXPECT_NE(member.find(" root " + time), std::string::npos) << member;
    }
}

TEST_F(PackPackage, KeepsNamesThatNeedExtendedHeadersByteForByte) {
    const std::string source = root_ + "/src";
    write_file(source + "/metadata.json", metadata_json("names", "1"));
    // The folder's own name of 120 bytes does not fit the 100-byte name field of a ustar header,
    // so it has to go into an extended header.
    const std::string long_name = "data/" + std::string(120, 'l') + "/file";
    write_file(source + "/" + long_name, "long");
    // The literal is split because a hex escape takes in every hex digit that follows: "\x9fe"
    // would be read as one escape with the "e" in it.
    write_file(source +
                   "/data/gr\xc3\xbc\xc3\x9f"
                   "e",
               "utf-8");
    // The byte 0xFF never occurs in UTF-8, so this name cannot be converted as text and must pass
    // through as raw bytes.
    write_file(source + "/data/raw\xff", "not utf-8");
    // The folders were created just now and carry the present time; the epoch brings them down to
    // kOld.
    const auto first = pack(source, root_ + "/a", kOld);
    const auto members = list_archive(first.path);
    // The six are data/, the UTF-8 name, the long folder, the file in it, the raw name and
    // metadata.json. The indexes below rely on that byte order.
    ASSERT_EQ(members.size(), 6u);
    EXPECT_EQ(members[1],
              "data/gr\xc3\xbc\xc3\x9f"
              "e file 644 0:0 root " +
                  std::to_string(kOld) + " [utf-8]");
    EXPECT_EQ(members[3], long_name + " file 644 0:0 root " + std::to_string(kOld) + " [long]");
    EXPECT_EQ(members[4],
              "data/raw\xff file 644 0:0 root " + std::to_string(kOld) + " [not utf-8]");
    EXPECT_EQ(read_file(pack(source, root_ + "/b", kOld).path), read_file(first.path));
}

TEST_F(PackPackage, WarnsAboutHooksThatVeskWillNotRun) {
    // One flag is absent and the other is false; both mean the hook will not run, so each gets a
    // warning, pre_install first. Packing itself still succeeds.
    const std::string source = make_source("quiet", "1", R"(, "post_install": false)");
    const Packed packed = pack(source, root_ + "/out");
    EXPECT_EQ(packed.warnings,
              (std::vector<std::string>{
                  source + "/hooks/pre_install.sh is packed but vesk will not run it: "
                           "metadata.json does not set \"pre_install\": true",
                  source + "/hooks/post_install.sh is packed but vesk will not run it: "
                           "metadata.json does not set \"post_install\": true"}));
}

TEST_F(PackPackage, RefusesBadSourcesWithOneLineNamingTheFault) {
    struct Case {
        const char* what;
        // Builds the faulty source at the given path and returns the exact error expected for it,
        // so that the message can contain the path.
        std::function<std::string(const std::string& source)> prepare;  // returns the message
    };
    const Case cases[] = {
        {"no such folder",
         [](const std::string& s) { return "cannot read " + s + ": No such file or directory"; }},
        {"no metadata",
         [](const std::string& s) {
             stdfs::create_directories(s + "/data");
             return "cannot read " + s + "/metadata.json: No such file or directory";
         }},
        {"metadata is a folder",
         [](const std::string& s) {
             stdfs::create_directories(s + "/metadata.json");
             return s + "/metadata.json: must be a regular file";
         }},
        {"invalid metadata",
         [](const std::string& s) {
             write_file(s + "/metadata.json",
                        "{\"name\": \"a\", \"version\": \"1\",\n \"description\": \"\", "
                        "\"maintainer\": \"\"}");
             return s + "/metadata.json: missing field `arch` at line 2 column 37";
         }},
        {"unsafe name",
         [](const std::string& s) {
             write_file(s + "/metadata.json", metadata_json("..", "1"));
             return s +
                    "/metadata.json: invalid package name `..`: it must be one path "
                    "component without \"@\" or \",\"";
         }},
        {"enabled hook missing",
         [](const std::string& s) {
             // The opposite of the unused-hook warning: a flag without its script is an error,
             // because the package asks for something the archive would not hold.
             write_file(s + "/metadata.json", metadata_json("a", "1", R"(, "pre_install": true)"));
             return s + "/metadata.json: \"pre_install\" is true but " + s +
                    "/hooks/pre_install.sh is missing";
         }},
        {"data is a file",
         [](const std::string& s) {
             write_file(s + "/metadata.json", metadata_json("a", "1"));
             write_file(s + "/data", "");
             return s + "/data: must be a folder";
         }},
        {"a fifo in data",
         [](const std::string& s) {
             write_file(s + "/metadata.json", metadata_json("a", "1"));
             stdfs::create_directories(s + "/data/run");
             // Opening a fifo for reading normally blocks until a writer appears, so the packer
             // has to go by the file type instead of trying to read it. EXPECT is used because a
             // lambda returning a string cannot hold an ASSERT.
             EXPECT_EQ(::mkfifo((s + "/data/run/pipe").c_str(), 0644), 0);
             return s +
                    "/data/run/pipe: not a file, folder or symbolic link, so it cannot be "
                    "packed";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has a folder of its own, named after its description, so nothing is left over
        // from the case before.
        const std::string source = root_ + "/" + c.what;
        const std::string expected = c.prepare(source);
        auto packed = pack_package({source, root_ + "/out", kDefaultLevel, std::nullopt});
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error().message, expected);
        EXPECT_TRUE(packed.error().causes.empty());
        // The output folder may or may not have been created, but a refused source must leave
        // nothing in it, not even a temporary file. All cases share this folder.
        EXPECT_FALSE(stdfs::exists(root_ + "/out") && !stdfs::is_empty(root_ + "/out"));
    }
}

TEST(ParseRepoMetadata, ValidatesLikeVeskAndReadsDepends) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;  // "name|version|dep,dep" or "error: {message}"
    };
    // These 63 bytes follow the 14 of `{"name": "a", `, so they end at column 77. Adding `,
    // "depends": ` reaches column 90, and a wrong value "b" then ends at column 93, as expected
    // below. Changing this text shifts the columns in the cases.
    const std::string base = R"("version": "1", "description": "", "maintainer": "", "arch": "")";
    // The array form gives the fields by position and yields no dependencies. In the case with
    // other keys, the "depends" nested in "x" is skipped along with it: it counts neither as a
    // wrong type nor as a duplicate. Dependencies are checked one by one, and the message quotes
    // the entry at fault.
    const Case cases[] = {
        {"depends read", R"({"name": "a", )" + base + R"(, "depends": ["b", "c@2"]})", "a|1|b,c@2"},
        {"no depends", R"({"name": "a", )" + base + "}", "a|1|"},
        {"array form has none", R"(["a", "1", "", "", "", true])", "a|1|"},
        {"depends before the fields, other keys skipped",
         R"({"depends": [], "x": {"depends": 1}, "name": "a", )" + base + "}", "a|1|"},
        {"vesk's own text and position", R"({"name": "a", "version": "1"})",
         "error: missing field `description` at line 1 column 29"},
        {"flag of the wrong type", R"({"name": "a", )" + base + R"(, "pre_install": "yes"})",
         "error: invalid type: string \"yes\", expected a boolean at line 1 column 99"},
        {"depends not an array", R"({"name": "a", )" + base + R"(, "depends": "b"})",
         "error: invalid type: string \"b\", expected a sequence at line 1 column 93"},
        {"depends of numbers", R"({"name": "a", )" + base + R"(, "depends": [1]})",
         "error: invalid type: integer `1`, expected a string at line 1 column 92"},
        {"depends twice", R"({"name": "a", )" + base + R"(, "depends": [], "depends": []})",
         "error: duplicate field `depends` at line 1 column 104"},
        {"empty dependency", R"({"name": "a", )" + base + R"(, "depends": [""]})",
         "error: invalid dependency ``: expected \"name\" or \"name@version\" without \",\""},
        {"comma in a dependency", R"({"name": "a", )" + base + R"(, "depends": ["b,c"]})",
         "error: invalid dependency `b,c`: expected \"name\" or \"name@version\" without \",\""},
        {"version only", R"({"name": "a", )" + base + R"(, "depends": ["@1"]})",
         "error: invalid dependency `@1`: expected \"name\" or \"name@version\" without \",\""},
        {"not UTF-8", "{\"name\": \"\xff\"}", "error: metadata.json is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto metadata = parse_repo_metadata(c.text);
        // Success and failure are both written as one string, so a single comparison covers either
        // outcome and a mismatch shows what was parsed.
        std::string got;
        if (!metadata) {
            got = "error: " + metadata.error().message;
        } else {
            got = metadata->package.name + "|" + metadata->package.version + "|";
            for (std::size_t i = 0; i < metadata->depends.size(); ++i) {
                got += (i > 0 ? "," : "") + metadata->depends[i];
            }
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }

    const std::string rest =
        R"(", "version": "1", "description": "", "maintainer": "", "arch": ""})";
    // The doubled backslash puts a JSON escape into the text, which the parser turns into a real
    // NUL byte, so the check has to look at the decoded name. "@" and "," are refused because
    // dependencies are written as "name@version" and may not hold a comma.
    for (const std::string name : {"", ".", "..", "a/b", "/", "a\\u0000b", "a@b", "a,b"}) {
        auto metadata = parse_repo_metadata(R"({"name": ")" + name + rest);
        ASSERT_FALSE(metadata) << name;
        EXPECT_TRUE(metadata.error().message.starts_with("invalid package name `")) << name;
    }
    // The version becomes part of the archive's file name, {name}-{version}.tar.zst, where a slash
    // would point into another folder.
    for (const std::string version : {"", "1/2", "\\u0000"}) {
        auto metadata =
            parse_repo_metadata(R"({"name": "a", "version": ")" + version +
                                R"(", "description": "", "maintainer": "", "arch": ""})");
        ASSERT_FALSE(metadata) << version;
        EXPECT_TRUE(metadata.error().message.starts_with("invalid version `")) << version;
    }
    // Dots, "@" in versions and other bytes are fine.
    EXPECT_TRUE(parse_repo_metadata(R"({"name": ".hidden..x", "version": "1.0@rc~2 beta", )"
                                    R"("description": "", "maintainer": "", "arch": ""})"));
}

// Builds index input without any file on disk. The hash is a fixed filler of 64 characters, the
// length of a SHA-256 in hex.
IndexedArchive archive(std::string file, std::string name, std::string version,
                       std::vector<std::string> depends = {}) {
    return {std::move(file), std::move(name), std::move(version), std::string(64, 'a'),
            std::move(depends)};
}

// Parses rendered text with the reader that vesk's update command uses, so the tests check what a
// client gets and not just the wording. After a failed parse it returns an empty index, and the
// caller's lookups then fail as well.
update::RepositoryIndex read_back(const std::string& text) {
    auto index = update::read_index(formats::json_source_from_string(text));
    EXPECT_TRUE(index) << (index ? "" : index.error().message) << "\n" << text;
    return index ? *index : update::RepositoryIndex{};
}

TEST(RenderIndex, SortsNamesAndVersionsAsText) {
    auto text =
        render_index({archive("z-1.9.tar.zst", "zeta", "1.9"),
                      archive("a-2.tar.zst", "alpha", "2", {"zeta@1.10", "beta"}),
                      archive("z-1.10.tar.zst", "zeta", "1.10"), archive("b.tar.zst", "Beta", "0")},
                     "http://repo.test/core");
    ASSERT_TRUE(text) << text.error().message;
    const std::string h(64, 'a');
    EXPECT_EQ(*text,
              "{\n"
              "  \"Beta\": [\n"
              "    {\"version\": \"0\", \"hash\": \"" +
                  h +
                  "\", \"url\": \"http://repo.test/core/b.tar.zst\", \"depends\": []}\n"
                  "  ],\n"
                  "  \"alpha\": [\n"
                  "    {\"version\": \"2\", \"hash\": \"" +
                  h +
                  "\", \"url\": \"http://repo.test/core/a-2.tar.zst\", "
                  "\"depends\": [\"zeta@1.10\", \"beta\"]}\n"
                  "  ],\n"
                  "  \"zeta\": [\n"
                  "    {\"version\": \"1.10\", \"hash\": \"" +
                  h +
                  "\", \"url\": \"http://repo.test/core/z-1.10.tar.zst\", \"depends\": []},\n"
                  "    {\"version\": \"1.9\", \"hash\": \"" +
                  h +
                  "\", \"url\": \"http://repo.test/core/z-1.9.tar.zst\", \"depends\": []}\n"
                  "  ]\n"
                  "}\n");
    // Without archives the object closes on the same line, which is still a valid index.
    EXPECT_EQ(*render_index({}, "http://h"), "{}\n");
}

TEST(RenderIndex, EscapesTextsAndJoinsUrlsSoVeskReadsThemBack) {
    struct Case {
        std::string base;
        std::string file;
        std::string url;
    };
    // The base keeps its own characters, such as "u:t@h:8080", apart from trailing slashes, which
    // become exactly one. In the file name every byte outside letters, digits and "-", ".", "_",
    // "~" is percent-encoded: a space becomes %20, "%" becomes %25, and the lone byte 0xFF becomes
    // %FF.
    const Case cases[] = {
        {"http://h/r", "a-1.tar.zst", "http://h/r/a-1.tar.zst"},
        {"http://h/r/", "a-1.tar.zst", "http://h/r/a-1.tar.zst"},
        {"https://u:t@h:8080/r///", "a-1.tar.zst", "https://u:t@h:8080/r/a-1.tar.zst"},
        {"http://h", "a b#1%?+@\xc3\xa9\xff.tar.zst",
         "http://h/a%20b%231%25%3F%2B%40%C3%A9%FF.tar.zst"},
        {"http://h/", "x_~y.tar.zst", "http://h/x_~y.tar.zst"},
    };
    for (const auto& c : cases) {
        auto text = render_index({archive(c.file, "a", "1")}, c.base);
        ASSERT_TRUE(text);
        const auto index = read_back(*text);
        ASSERT_EQ(index.count("a"), 1u) << c.file;
        EXPECT_EQ(index.at("a").at(0).url, c.url) << c.base << " " << c.file;
    }

    // Holds a quote, a backslash, a slash, control characters, a two-byte letter and the line
    // separator U+2028. parse_repo_metadata would refuse such a name for its slash, but
    // render_index takes names as given and has to escape them correctly by itself.
    const std::string odd = "q\"b\\s/n\nt\tc\x01\x1f u\xc3\xa9 \xe2\x80\xa8";
    auto text = render_index({archive("x.tar.zst", odd, odd, {odd, "plain"})}, "http://h");
    ASSERT_TRUE(text);
    const auto index = read_back(*text);
    ASSERT_EQ(index.count(odd), 1u) << *text;
    const auto& version = index.at(odd).at(0);
    EXPECT_EQ(version.version, odd);
    EXPECT_EQ(version.hash, std::string(64, 'a'));
    EXPECT_EQ(version.depends, (std::vector<std::string>{odd, "plain"}));
    // One version entry per line: control characters never break a line.
    EXPECT_EQ(std::ranges::count(*text, '\n'), 5);
}

TEST(RenderIndex, RefusesTwoArchivesOfOneVersionNamingBoth) {
    auto text = render_index(
        {archive("hello-1.0.tar.zst", "hello", "1.0"), archive("other.tar.zst", "other", "1.0"),
         archive("copy-of-hello.tar.zst", "hello", "1.0")},
        "http://h");
    // The files are named in sorted order, not in the order given, so the message does not depend
    // on how the folder was listed. "other" has the same version 1.0 but another name and does not
    // clash.
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message,
              "copy-of-hello.tar.zst and hello-1.0.tar.zst both hold hello version 1.0");
}

class IndexRepository : public RepoTree {};

TEST_F(IndexRepository, IndexesWhatPackWroteAndNothingElse) {
    const std::string repo = root_ + "/repo";
    // Two versions of one package and one of another, so the index must group the archives by
    // name.
    pack(make_source("tool", "1.0"), repo);
    pack(make_source("tool", "1.1", R"(, "depends": ["libx"])"), repo);
    pack(make_source("libx", "3", ""), repo);
    // Only visible *.tar.zst files count: a half-written or hidden file, other files and a
    // folder are passed over.
    write_file(repo + "/.tool-1.2.tar.zst.Ab12Cd", "partial");
    write_file(repo + "/notes.txt", "notes");
    // A folder whose name ends like an archive's: the entry's type has to be checked, not just its
    // name.
    stdfs::create_directories(repo + "/old.tar.zst");

    // The empty last argument selects index.json inside the repository folder. The slash after the
    // folder must not be doubled in the reported path.
    auto indexed = index_repository(repo + "/", "http://127.0.0.1:8000/core/", "");
    ASSERT_TRUE(indexed) << indexed.error().message;
    // Counts archives, not packages: three files, but two names in the index.
    EXPECT_EQ(indexed->count, 3u);
    EXPECT_EQ(indexed->path, repo + "/index.json");
    const auto index = read_back(read_file(repo + "/index.json"));
    ASSERT_EQ(index.size(), 2u);
    const auto& tool = index.at("tool");
    ASSERT_EQ(tool.size(), 2u);
    EXPECT_EQ(tool[0].version, "1.0");
    EXPECT_EQ(tool[0].url, "http://127.0.0.1:8000/core/tool-1.0.tar.zst");
    // The hash covers the compressed archive as it lies on disk, which is the file the URL leads
    // to.
    EXPECT_EQ(tool[0].hash, *sha256_file(repo + "/tool-1.0.tar.zst"));
    EXPECT_EQ(tool[0].depends, (std::vector<std::string>{"libx", "base@2"}));
    EXPECT_EQ(tool[1].version, "1.1");
    EXPECT_EQ(tool[1].hash, *sha256_file(repo + "/tool-1.1.tar.zst"));
    EXPECT_EQ(tool[1].depends, std::vector<std::string>{"libx"});
    EXPECT_TRUE(index.at("libx").at(0).depends.empty());

    // -o writes elsewhere; the URLs still point into the folder's address.
    ASSERT_TRUE(index_repository(repo, "http://h", root_ + "/elsewhere.json"));
    EXPECT_EQ(read_back(read_file(root_ + "/elsewhere.json")).at("libx").at(0).url,
              "http://h/libx-3.tar.zst");
    // After two runs the folder holds the packed archives, the files added by hand and one
    // index.json, so writing an index leaves no temporary file behind.
    EXPECT_EQ(names_in(repo),
              (std::vector<std::string>{".tool-1.2.tar.zst.Ab12Cd", "index.json", "libx-3.tar.zst",
                                        "notes.txt", "old.tar.zst", "tool-1.0.tar.zst",
                                        "tool-1.1.tar.zst"}));
}

TEST_F(IndexRepository, ReportsTheArchiveAtFaultAndKeepsTheOldIndex) {
    // The line break puts the error on the second line, where the closing brace is the 15th
    // character.
    const std::string bad_metadata = "{\"name\": \"a\",\n\"version\": \"1\"}";
    const std::string packed = read_file(pack(make_source(), root_ + "/packed").path);
    struct Case {
        const char* what;
        std::string content;
        std::string problem;
    };
    // The wording depends on how far reading gets. Content that is not recognised as a
    // zstd-compressed tar from its start is "not a valid" archive, while one that starts well and
    // then breaks off is "damaged". In the last case the archive is sound and its metadata is at
    // fault.
    const Case cases[] = {
        {"no metadata", tar_zst_of({{"data/x", "x"}}), "the archive holds no metadata.json"},
        {"not zstd", "plain text\n",
         "not a valid zstd-compressed tar archive: Unknown frame descriptor"},
        {"empty", "", "not a valid zstd-compressed tar archive: incomplete frame"},
        {"zstd but not tar",
         [] {
             // A complete zstd frame around five bytes of text: decompression succeeds, so the
             // complaint has to come from the tar reader.
             std::string out(64, '\0');
             out.resize(ZSTD_compress(out.data(), out.size(), "hello", 5, 3));
             return out;
         }(),
         "not a valid zstd-compressed tar archive: Unrecognized archive format"},
        {"cut short",
         [] {
             // metadata.json is the first member, so an indexer that stopped once it had read it
             // could miss that the rest is gone. Half an archive must still be refused.
             const std::string whole = tar_zst_of(
                 {{"metadata.json", metadata_json("a", "1")}, {"data/big", noise(400'000)}});
             return whole.substr(0, whole.size() / 2);
         }(),
         "damaged archive: incomplete frame"},
        // The tar stream ends before the frame does: only the frame's checksum is missing.
        {"checksum cut off", packed.substr(0, packed.size() - 4),
         "damaged archive: incomplete frame"},
        {"invalid metadata", tar_zst_of({{"metadata.json", bad_metadata}}),
         "metadata.json: missing field `description` at line 2 column 15"},
    };
    const std::string repo = root_ + "/repo";
    stdfs::create_directories(repo);
    // Not a valid index at all, so finding these very bytes after each case shows that the file
    // was not rewritten.
    write_file(repo + "/index.json", "old");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case overwrites the same file, so the folder holds one archive at a time and the
        // error can only be about that one.
        write_file(repo + "/pkg.tar.zst", c.content);
        auto indexed = index_repository(repo, "http://h", "");
        ASSERT_FALSE(indexed);
        EXPECT_EQ(indexed.error().message, repo + "/pkg.tar.zst: " + c.problem);
        EXPECT_EQ(read_file(repo + "/index.json"), "old");
    }

    // The metadata found at "./metadata.json" counts, as vesk's unpack places it there too.
    write_file(repo + "/pkg.tar.zst", tar_zst_of({{"./metadata.json", metadata_json("a", "1")}}));
    // Success replaces the "old" text that every failure above had left in place.
    ASSERT_TRUE(index_repository(repo, "http://h", ""));
    EXPECT_EQ(read_back(read_file(repo + "/index.json")).at("a").at(0).version, "1");

    auto missing = index_repository(root_ + "/none", "http://h", "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "cannot read " + root_ + "/none: No such file or directory");
}

// The whole message of a command-line error, as vesk prints its own.
std::string usage_error(const std::string& problem, const std::string& usage) {
    // `problem` and `usage` are the only parts that vary; the blank lines and the final line break
    // are part of the exact comparison.
    return "error: " + problem + "\n\nUsage: " + usage +
           "\n\nFor more information, try '--help'.\n";
}

TEST(ParseRepoCli, ParsesCommandsAndOptionsInEveryForm) {
    using Args = std::vector<std::string>;
    // Unwraps two layers: the parser returns either a command to run or a text to exit with, and a
    // command is in turn one of several kinds. An unexpected exit is recorded as a failure
    // together with its text, and an empty Pack keeps the test going.
    auto pack_of = [](const Args& args) {
        auto parsed = parse_repo_cli(args);
        auto* command = std::get_if<RepoCommand>(&parsed);
        if (command == nullptr) {
            ADD_FAILURE() << std::get<RepoExit>(parsed).text;
            return Pack{};
        }
        return std::get<Pack>(*command);
    };
    const Pack defaults = pack_of({"pack", "src"});
    EXPECT_EQ(defaults.source, "src");
    // An empty folder name stands for "-o was not given".
    EXPECT_EQ(defaults.output_folder, "");
    EXPECT_EQ(defaults.level, 19);
    // One set of values in four spellings: separate arguments, long options joined with "=", short
    // options with the value attached ("-oout" gives "out"), and options on both sides of the
    // source folder.
    for (const Args& args : {Args{"pack", "-o", "out", "-l", "3", "src"},
                             Args{"pack", "src", "--output=out", "--level=3"},
                             Args{"pack", "-oout", "-l3", "--", "src"},
                             Args{"pack", "--output", "out", "src", "--level", "3"}}) {
        const Pack pack = pack_of(args);
        EXPECT_EQ(pack.source, "src");
        EXPECT_EQ(pack.output_folder, "out");
        EXPECT_EQ(pack.level, 3);
    }
    // After "--" nothing is an option any more, so a folder may start with a dash.
    EXPECT_EQ(pack_of({"pack", "--", "-dash"}).source, "-dash");
    // Folder names are file names: any bytes.
    EXPECT_EQ(pack_of({"pack", "src\xff"}).source, "src\xff");

    auto parsed = parse_repo_cli({"index", "repo", "-u", "https://h/x/", "-o", "i.json"});
    const auto& index = std::get<Index>(std::get<RepoCommand>(parsed));
    EXPECT_EQ(index.folder, "repo");
    EXPECT_EQ(index.base_url, "https://h/x/");
    EXPECT_EQ(index.output, "i.json");
}

TEST(ParseRepoCli, EndsWithHelpVersionOrUsageErrors) {
    const std::string pack_usage = "vesk-repo pack [OPTIONS] <SRC_DIR>";
    const std::string index_usage = "vesk-repo index [OPTIONS] --base-url <URL> <REPO_DIR>";
    struct Case {
        std::vector<std::string> args;
        std::string text;  // exact, or the first line for help texts
        bool to_stdout;
        int status;
    };
    // Help that was asked for goes to standard output with status 0; the same text shown because
    // no command was given goes to standard error with status 2, like every usage error. The usage
    // line is that of the command reached so far. "-o x --output=y" counts as one option given
    // twice, and "9x" is refused because the whole value must be a number.
    const Case cases[] = {
        {{"-V"}, "vesk-repo 1.1.0\n", true, 0},
        {{"--version"}, "vesk-repo 1.1.0\n", true, 0},
        {{}, "Repository tool for vesk: builds package archives and repository indexes", false, 2},
        {{"--help"},
         "Repository tool for vesk: builds package archives and repository indexes",
         true,
         0},
        {{"help"},
         "Repository tool for vesk: builds package archives and repository indexes",
         true,
         0},
        {{"help", "index"}, "Write index.json for a folder of package archives", true, 0},
        {{"pack", "src", "-h"},
         "Build {name}-{version}.tar.zst from a package source folder",
         true,
         0},
        {{"frob"}, usage_error("unrecognized subcommand 'frob'", "vesk-repo <COMMAND>"), false, 2},
        {{"--frob"},
         usage_error("unexpected argument '--frob' found", "vesk-repo <COMMAND>"),
         false,
         2},
        {{"help", "frob"},
         usage_error("unrecognized subcommand 'frob'", "vesk-repo help [COMMAND]"),
         false,
         2},
        {{"pack"},
         usage_error("the following required arguments were not provided: <SRC_DIR>", pack_usage),
         false,
         2},
        {{"pack", "a", "b"}, usage_error("unexpected argument 'b' found", pack_usage), false, 2},
        {{"pack", "a", "-x"}, usage_error("unexpected argument '-x' found", pack_usage), false, 2},
        {{"pack", "a", "-o"},
         usage_error("a value is required for '--output <OUT_DIR>' but none was supplied",
                     pack_usage),
         false,
         2},
        {{"pack", "a", "-o", "x", "--output=y"},
         usage_error("the argument '--output <OUT_DIR>' cannot be used multiple times", pack_usage),
         false,
         2},
        {{"pack", "a", "-l", "0"},
         usage_error("invalid value '0' for '--level <LEVEL>': expected a whole number from 1 "
                     "to 22",
                     pack_usage),
         false,
         2},
        {{"pack", "a", "--level=9x"},
         usage_error("invalid value '9x' for '--level <LEVEL>': expected a whole number from 1 "
                     "to 22",
                     pack_usage),
         false,
         2},
        {{"index", "repo"},
         usage_error("the following required arguments were not provided: --base-url <URL>",
                     index_usage),
         false,
         2},
        {{"index", "--base-url", "http://h"},
         usage_error("the following required arguments were not provided: <REPO_DIR>", index_usage),
         false,
         2},
        {{"index", "repo", "--base-url", "ftp://h"},
         usage_error("invalid value 'ftp://h' for '--base-url <URL>': expected an http:// or "
                     "https:// address",
                     index_usage),
         false,
         2},
        {{"index", "repo", "--base-url", "http://h/a b"},
         usage_error("invalid value 'http://h/a b' for '--base-url <URL>': expected an http:// "
                     "or https:// address",
                     index_usage),
         false,
         2},
    };
    for (const auto& c : cases) {
        // Each argument is bracketed so that the failure output shows where one ends, even when it
        // holds spaces.
        std::string shown;
        for (const auto& arg : c.args) shown += " [" + arg + "]";
        auto parsed = parse_repo_cli(c.args);
        auto* exit = std::get_if<RepoExit>(&parsed);
        ASSERT_NE(exit, nullptr) << shown;
        const std::string first_line = exit->text.substr(0, exit->text.find('\n'));
        // Help texts run over several lines and are matched by their first line alone. The version
        // and error texts contain line breaks themselves, so they can match only as a whole.
        EXPECT_TRUE(exit->text == c.text || first_line == c.text) << shown << "\n" << exit->text;
        EXPECT_EQ(exit->to_stdout, c.to_stdout) << shown;
        EXPECT_EQ(exit->status, c.status) << shown;
    }
}

TEST(ParseRepoCli, SigningOptionsGoTogether) {
    // std::get throws if the parser returned an exit or another command, which fails the test.
    auto index = std::get<Index>(std::get<RepoCommand>(parse_repo_cli(
        {"index", "repo", "-u", "http://h", "--sign", "k.key", "--repo", " core x", "-d", "7"})));
    EXPECT_EQ(index.sign_key, "k.key");
    // The leading space survives: the name is taken exactly as typed.
    EXPECT_EQ(index.repository, " core x");
    EXPECT_EQ(index.valid_days, 7);
    auto sign = std::get<Sign>(std::get<RepoCommand>(
        parse_repo_cli({"sign", "repo/index.json", "-k", "k.key", "-r", "core"})));
    EXPECT_EQ(sign.index, "repo/index.json");
    EXPECT_EQ(sign.key, "k.key");
    // No -d was given here, so this is the default number of days.
    EXPECT_EQ(sign.valid_days, 30);
    EXPECT_EQ(std::get<Keygen>(std::get<RepoCommand>(parse_repo_cli({"keygen", "-o", "k"}))).prefix,
              "k");

    const std::string index_usage = "vesk-repo index [OPTIONS] --base-url <URL> <REPO_DIR>";
    const std::string sign_usage = "vesk-repo sign [OPTIONS] --key <KEY> --repo <NAME> <INDEX>";
    const std::string keygen_usage = "vesk-repo keygen --output <PREFIX>";
    // On index, --sign and --repo need each other, and the two mistakes read differently: --repo
    // alone is refused as unusable without --sign, while --sign alone reports --repo as missing.
    // On sign both the key and the name are required. The days must be a whole number from 1 to
    // 36500, so 0 and 1.5 get the same message.
    struct Case {
        std::vector<std::string> args;
        std::string problem;
        std::string usage;
    } cases[] = {
        {{"index", "r", "-u", "http://h", "--repo", "core"},
         "'--repo <NAME>' can only be used with '--sign <KEY>'",
         index_usage},
        {{"index", "r", "-u", "http://h", "--sign", "k"},
         "the following required arguments were not provided: --repo <NAME>",
         index_usage},
        {{"sign", "i", "-r", "core"},
         "the following required arguments were not provided: --key <KEY>",
         sign_usage},
        {{"sign", "i", "-k", "k", "-r", "core", "--valid-days", "0"},
         "invalid value '0' for '--valid-days <N>': expected a whole number from 1 to 36500",
         sign_usage},
        {{"sign", "i", "-k", "k", "-r", "core", "-d", "1.5"},
         "invalid value '1.5' for '--valid-days <N>': expected a whole number from 1 to 36500",
         sign_usage},
        {{"sign", "i", "-k", "k", "-r", ""},
         "invalid value '' for '--repo <NAME>': expected a repository name without control "
         "characters",
         sign_usage},
        {{"keygen"},
         "the following required arguments were not provided: --output <PREFIX>",
         keygen_usage},
        {{"keygen", "-o", "k", "extra"}, "unexpected argument 'extra' found", keygen_usage},
    };
    for (const auto& c : cases) {
        auto parsed = parse_repo_cli(c.args);
        auto* exit = std::get_if<RepoExit>(&parsed);
        // The problem text identifies the case, since the table has no separate description.
        // ASSERT is needed because the pointer is used right below.
        ASSERT_NE(exit, nullptr) << c.problem;
        EXPECT_EQ(exit->text, "error: " + c.problem + "\n\nUsage: " + c.usage +
                                  "\n\nFor more information, try '--help'.\n");
        EXPECT_EQ(exit->status, 2);
    }
}

TEST(ParseSourceDateEpoch, AcceptsWholeSecondsOnly) {
    // The star unwraps the result, which leaves an optional: a null pointer and an empty text both
    // mean that no epoch is set, and neither is an error. "0" below is different, a real time of
    // zero seconds.
    EXPECT_EQ(*parse_source_date_epoch(nullptr), std::nullopt);
    EXPECT_EQ(*parse_source_date_epoch(""), std::nullopt);
    EXPECT_EQ(*parse_source_date_epoch("0"), 0);
    EXPECT_EQ(*parse_source_date_epoch("1700000000"), 1'700'000'000);
    // The whole text must be digits, so a sign, a fraction, a unit or a leading space is refused.
    // The 20-digit number is above 9,223,372,036,854,775,807, the largest 64-bit signed value, and
    // must be reported instead of being wrapped or cut to fit.
    for (const char* bad : {"-1", "1.5", "12s", " 1", "soon", "99999999999999999999"}) {
        auto epoch = parse_source_date_epoch(bad);
        ASSERT_FALSE(epoch) << bad;
        EXPECT_EQ(
            epoch.error().message,
            std::string("SOURCE_DATE_EPOCH must be a whole number of seconds, not `") + bad + "`");
    }
}

}  // namespace
}  // namespace vesk::repo
