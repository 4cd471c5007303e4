/*
 * Tests checking an archive's digest and unpacking a zstd-compressed tar into a folder, against
 * real files in a temporary tree. A test lists members, which are turned into tar bytes in memory,
 * compressed, written to disk and handed to the extractor; the test then looks at the resulting
 * tree with lstat, or at the error's message and chain of causes. Tars that libarchive's writer
 * would not produce are put together by hand, header by header. The fixtures build on one base
 * that makes the temporary folder before a test and removes it afterwards, and a sibling folder
 * beside the extraction folder shows whether anything landed outside.
 */
#include "commands/add/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/handles.hpp"
#include "base/sha256.hpp"
#include "test_support.hpp"

namespace vesk::add {
namespace {

namespace stdfs = std::filesystem;
using test_support::noise;
using test_support::write_file;

using ArchiveWriter = std::unique_ptr<struct archive, Closer<archive_write_free>>;
using Entry = std::unique_ptr<archive_entry, Closer<archive_entry_free>>;

// A fixed time in the past, so that a file carrying it must have got it from the archive and not
// from the clock. It also fits the eleven octal digits of a ustar time field.
constexpr time_t kMtime = 1'600'000'000;

enum class Kind { file, folder, symlink, hard_link, char_device, fifo };

// One tar member exactly as written, so that hostile paths can be expressed.
struct Member {
    Kind kind;
    std::string path;
    // Left empty for folders, devices and fifos.
    std::string data;  // a file's content or a link's target
    // May hold setuid, setgid and sticky bits as well; they are written to the header unchanged.
    mode_t mode = 0644;
    time_t mtime = kMtime;
};

Member file(std::string path, std::string content, mode_t mode = 0644, time_t mtime = kMtime) {
    return {Kind::file, std::move(path), std::move(content), mode, mtime};
}
Member folder(std::string path, mode_t mode = 0755, time_t mtime = kMtime) {
    return {Kind::folder, std::move(path), "", mode, mtime};
}
Member symlink(std::string path, std::string target) {
    return {Kind::symlink, std::move(path), std::move(target), 0777};
}
Member hard_link(std::string path, std::string target) {
    return {Kind::hard_link, std::move(path), std::move(target)};
}

// Write callback for libarchive: `out` is the std::string given as client data at open. Returning
// the full size reports that the whole block was taken; a smaller value would count as a short
// write.
la_ssize_t append(struct archive*, void* out, const void* buffer, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
}

// Writes the members in the order given, repeated paths included, since several tests depend on a
// later entry meeting what an earlier one left behind.
std::string tar_of(const std::vector<Member>& members) {
    std::string out;
    ArchiveWriter writer(archive_write_new());
    archive_write_set_format_pax_restricted(writer.get());
    archive_write_open(writer.get(), &out, nullptr, append, nullptr);
    for (const Member& member : members) {
        Entry entry(archive_entry_new());
        archive_entry_copy_pathname(entry.get(), member.path.c_str());
        archive_entry_set_mtime(entry.get(), member.mtime, 0);
        switch (member.kind) {
            case Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // A tar header stores the size ahead of the data, so it has to be known before the
                // header is written.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.data.size()));
                break;
            case Kind::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_copy_symlink(entry.get(), member.data.c_str());
                break;
            case Kind::hard_link:
                // In libarchive a hard link is a regular file entry with a link target set; no
                // size is given and no data follows.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_copy_hardlink(entry.get(), member.data.c_str());
                break;
            case Kind::char_device:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                // Major 1, minor 3 is the null device on Linux.
                archive_entry_set_rdev(entry.get(), makedev(1, 3));
                break;
            case Kind::fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        // Sets the permission bits and leaves the file type chosen above alone.
        archive_entry_set_perm(entry.get(), member.mode);
        // ARCHIVE_OK is 0, ARCHIVE_WARN is -20 and ARCHIVE_FAILED is -25, so a mere warning passes
        // here, and real failures do not.
        EXPECT_GE(archive_write_header(writer.get(), entry.get()), ARCHIVE_WARN)
            << archive_error_string(writer.get());
        if (member.kind == Kind::file) {
            archive_write_data(writer.get(), member.data.data(), member.data.size());
        }
    }
    // Closing writes the end-of-archive blocks through `append`. It is done by hand so that they
    // are in `out` before the return, rather than whenever the writer is destroyed.
    archive_write_close(writer.get());
    return out;
}

// One ustar member written byte by byte, `content` padded after its header: libarchive's
// writers leave out what a hostile archive may hold, such as data carried by a hard link.
std::string ustar_member(const std::string& name, char type, const std::string& link,
                         const std::string& content) {
    // Starts as one zeroed 512-byte block. `put` replaces as many bytes as it writes, so the block
    // keeps its length and unused fields stay NUL, as long as each text fits its field: the name
    // has 100 bytes before the mode begins.
    std::string header(512, '\0');
    auto put = [&](std::size_t at, const std::string& text) {
        header.replace(at, text.size(), text);
    };
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    // Eleven octal digits, the twelfth byte staying NUL: 15 bytes of content give 00000000017.
    put(124, fmt::format("{:011o}", content.size()));
    put(136, fmt::format("{:011o}", kMtime));
    // The checksum is defined over the header with its own eight bytes taken as spaces, so these
    // must be in place before the sum is made.
    put(148, std::string(8, ' '));
    header[156] = type;
    put(157, link);
    // The explicit length keeps the NUL inside the magic from ending the string. The literal is in
    // two parts because "\000" would be read as a single octal escape, losing both zeros of the
    // version.
    put(257, std::string("ustar\0"
                         "00",
                         8));
    unsigned sum = 0;
    // Summed as unsigned bytes; a plain char may be negative for bytes from 0x80 up.
    for (const char c : header) sum += static_cast<unsigned char>(c);
    put(148, fmt::format("{:06o}", sum));
    // The field ends up as six octal digits, a NUL at 154 and the space still left at 155.
    header[154] = '\0';
    std::string padded = content;
    // Rounds up to whole 512-byte blocks: 5 bytes become 512, while empty content stays at 0 and
    // adds no block.
    padded.resize((content.size() + 511) / 512 * 512, '\0');
    return header + padded;
}

// Compresses into a single frame. The buffer starts at zstd's worst-case size, so the output fits
// even when the input does not shrink, and is then cut to the length really used.
std::string zstd_of(const std::string& raw) {
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with "" would not tell a
// missing file from an empty one.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Looks at a symlink itself, not its target. On failure the test is marked failed but goes on,
// with a zeroed status.
struct stat lstat_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The mask keeps setuid, setgid and sticky next to the permission bits, so a test notices when one
// of them survives unpacking.
mode_t mode_of(const std::string& path) { return lstat_of(path).st_mode & 07777; }

// Uses lstat, so a dangling symlink counts as existing.
bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// A private temporary tree; read-only folders left by a test are opened up before removal.
class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = "/tmp/vesk-archive-test-XXXXXX";
        // mkdtemp replaces the X characters inside `pattern`, which afterwards holds the real
        // path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    // Works through error codes, so a failed cleanup does not throw out of the test.
    void TearDown() override {
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(root_, ec);
             !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
            // The iterator hands out a folder before it enters it, so the owner gets access here
            // just in time for the next increment. Symlinks are left out because changing
            // permissions follows them and would alter the target.
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                stdfs::permissions(it->path(), stdfs::perms::owner_all, stdfs::perm_options::add,
                                   ec);
            }
        }
        stdfs::remove_all(root_, ec);
    }

    std::string root_;
};

class VerifyArchive : public TempTree {};

// The comparison is exact: another letter case, a surrounding blank, a missing digit or an empty
// text is a mismatch. The message repeats the expected text as it was given, newline included, and
// the mismatch has no causes.
TEST_F(VerifyArchive, AcceptsOnlyTheExactLowercaseDigest) {
    const std::string path = root_ + "/abc.tar.zst";
    write_file(path, "abc");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_TRUE(verify_archive(path, digest));

    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& expected :
         {upper, " " + digest, digest + " ", digest + "\n", digest.substr(1), std::string()}) {
        const auto result = verify_archive(path, expected);
        ASSERT_FALSE(result) << "[" << expected << "]";
        EXPECT_EQ(result.error().message, "ERROR: Hash mismatch for " + path +
                                              ". \nExpected: " + expected + "\nFound " + digest);
        EXPECT_TRUE(result.error().causes.empty());
    }
}

TEST_F(VerifyArchive, DigestsAFileOfManyPieces) {
    const std::string path = root_ + "/million.tar.zst";
    write_file(path, std::string(1'000'000, 'a'));
    EXPECT_TRUE(
        verify_archive(path, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

// The digest "00" can match nothing, but it plays no part: both calls fail before there is a
// digest to compare.
TEST_F(VerifyArchive, SeparatesOpenAndReadFailures) {
    const std::string missing = root_ + "/missing.tar.zst";
    const auto not_opened = verify_archive(missing, "00");
    ASSERT_FALSE(not_opened);
    EXPECT_EQ(not_opened.error().message,
              "ERROR: Unable to open " + missing + " for hash verification");
    EXPECT_EQ(not_opened.error().causes, std::vector<std::string>{"No such file or directory"});

    // A folder opens for reading but fails at the first read.
    const auto not_read = verify_archive(root_, "00");
    ASSERT_FALSE(not_read);
    EXPECT_EQ(not_read.error().message, "ERROR: Unable to read hash file");
    EXPECT_EQ(not_read.error().causes, std::vector<std::string>{"Is a directory"});
}

// Lays out a temporary root with the archive, the extraction folder and a folder outside it. The
// extraction folder and its parent are not made here, so the extractor has to create both.
class ExtractArchive : public TempTree {
protected:
    void SetUp() override {
        TempTree::SetUp();
        folder_ = root_ + "/extracted/foo";
        archive_ = root_ + "/foo-1.0.tar.zst";
        outside_ = root_ + "/outside";
        ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
        // mkdir's mode is cut by the umask; chmod makes it exactly 0755, which a later test
        // compares against.
        ASSERT_EQ(::chmod(outside_.c_str(), 0755), 0);
    }

    // Overwrites the same archive and extracts to the same folder each time, so tests that call it
    // in a loop depend on the extractor clearing the previous result.
    Result<void> extract_bytes(const std::string& bytes) {
        write_file(archive_, bytes);
        return extract_archive(archive_, folder_, "foo");
    }
    Result<void> extract(const std::vector<Member>& members) {
        return extract_bytes(zstd_of(tar_of(members)));
    }
    std::string at(const std::string& relative) const { return folder_ + "/" + relative; }

    // The causes of a failed unpack: the extraction folder's line, then `below`.
    std::vector<std::string> unpack_causes(std::vector<std::string> below) const {
        below.insert(below.begin(), "ERROR: Failed to extract archive " + folder_);
        return below;
    }

    // Two levels below the root, so that a path climbing out by one or two steps still lands
    // inside the temporary tree, where a test can look for it.
    std::string folder_;
    std::string archive_;
    std::string outside_;
};

// gtest evaluates the streamed part only when the assertion fails, so error() is not called on a
// success. More text can be streamed after the macro.
#define ASSERT_OK(result) ASSERT_TRUE(result) << format_report((result).error())

TEST_F(ExtractArchive, UnpacksTreeWithModesTimesAndLinks) {
    // With a umask of 022, files made as 0666 and 0777 would come out as 0644 and 0755; finding
    // the full modes below shows that they are set explicitly. The old umask is put back before
    // the first assertion that could leave the test.
    const mode_t old_umask = ::umask(022);
    const auto result = extract({
        file("metadata.json", "{}"),
        file("hooks/pre_install.sh", "#!/bin/sh\n", 0755),
        folder("data/usr", 0750, kMtime - 50),
        file("data/usr/bin/tool", "binary", 0755, kMtime - 100),
        file("data/usr/share/open", "rw for all", 0666),
        folder("data/usr/share/wide", 0777),
        symlink("data/usr/lib/tool", "../bin/tool"),
        hard_link("data/usr/bin/tool2", "data/usr/bin/tool"),
        hard_link("data/usr/bin/tool3", "/./data/usr/bin/tool"),
        file("data/bad\xff", "raw bytes"),
    });
    ::umask(old_umask);
    ASSERT_OK(result);

    EXPECT_EQ(read_file(at("metadata.json")), "{}");
    EXPECT_EQ(mode_of(at("hooks/pre_install.sh")), 0755);
    EXPECT_EQ(read_file(at("data/usr/bin/tool")), "binary");
    EXPECT_EQ(mode_of(at("data/usr/bin/tool")), 0755);
    EXPECT_EQ(lstat_of(at("data/usr/bin/tool")).st_mtime, kMtime - 100);
    EXPECT_EQ(mode_of(at("data/usr/share/open")), 0666);
    EXPECT_EQ(mode_of(at("data/usr/share/wide")), 0777);
    // The folder was listed before the files inside it, yet keeps its own mode and time although
    // creating them changed it.
    EXPECT_EQ(mode_of(at("data/usr")), 0750);
    EXPECT_EQ(lstat_of(at("data/usr")).st_mtime, kMtime - 50);
    EXPECT_EQ(stdfs::read_symlink(at("data/usr/lib/tool")), "../bin/tool");
    // Equal inodes prove real hard links and not copies. The target of tool3 is written with a
    // leading "/./", which has to be dropped for it to resolve inside the folder.
    const ino_t tool = lstat_of(at("data/usr/bin/tool")).st_ino;
    EXPECT_EQ(lstat_of(at("data/usr/bin/tool2")).st_ino, tool);
    EXPECT_EQ(lstat_of(at("data/usr/bin/tool3")).st_ino, tool);
    EXPECT_EQ(read_file(at("data/bad\xff")), "raw bytes");
}

TEST_F(ExtractArchive, LeadingSlashAndDotComponentsLandAtTheSamePlace) {
    for (const std::string path : {"data/a", "./data/a", "/data/a", ".//data/./a", "data//a"}) {
        const auto result = extract({file(path, "content")});
        ASSERT_OK(result) << path;
        EXPECT_EQ(read_file(at("data/a")), "content") << path;
        // Looks at the top of the extraction folder, where "data" should be and no folder named
        // after a stray component.
        EXPECT_EQ(stdfs::directory_iterator(folder_)->path(), at("data")) << path;
    }
}

// An entry with a ".." component is passed over without an error. From the extraction folder,
// data/../../escaped2 would be extracted/escaped2, one level above it.
TEST_F(ExtractArchive, SkipsDotDotEntriesAndUnpacksTheRest) {
    ASSERT_OK(extract({
        file("../escaped", "x"),
        file("data/../../escaped2", "x"),
        folder("data/../../escaped_folder"),
        file("data/kept", "kept"),
    }));
    EXPECT_EQ(read_file(at("data/kept")), "kept");
    EXPECT_FALSE(exists(root_ + "/extracted/escaped"));
    EXPECT_FALSE(exists(root_ + "/extracted/escaped2"));
    EXPECT_FALSE(exists(root_ + "/extracted/escaped_folder"));
    // Would exist if the climb were stopped at the extraction folder instead of the entry being
    // skipped.
    EXPECT_FALSE(exists(at("escaped2")));
}

// Unsupported kinds are passed over as well, and the file after them still unpacks.
TEST_F(ExtractArchive, SkipsDeviceNodesAndFifos) {
    ASSERT_OK(extract({
        {Kind::char_device, "data/dev/null-copy", "", 0666},
        {Kind::fifo, "data/run/pipe", "", 0666},
        file("data/kept", "kept"),
    }));
    EXPECT_EQ(read_file(at("data/kept")), "kept");
    EXPECT_FALSE(exists(at("data/dev/null-copy")));
    EXPECT_FALSE(exists(at("data/run/pipe")));
}

// Unlike a ".." entry, a path that leaves through a symlink ends the extraction with an error. In
// each case the offending entry is the last member, so those before it have to unpack for the
// expected path to be the one reported.
TEST_F(ExtractArchive, StopsAtAnEntryLeadingOutThroughASymlink) {
    struct Case {
        std::vector<Member> members;
        std::string entry;
        // What would appear if the symlink were followed: the file itself, or the first folder
        // that would be made on the way to it.
        std::string landed_outside;
    };
    // In the second case the link sits in extracted/foo/data, so "../../.." leads to foo, then
    // extracted, then the root, and the file would land at the root's "pwned". The cases with a
    // replaced link guard against trusting an earlier check of the same path.
    const Case cases[] = {
        {{symlink("data/link", outside_), file("data/link/pwned", "x")},
         "data/link/pwned",
         outside_ + "/pwned"},
        {{symlink("data/up", "../../.."), file("data/up/pwned", "x")},
         "data/up/pwned",
         root_ + "/pwned"},
        {{symlink("data/link", outside_), file("data/link/new/deeper/pwned", "x")},
         "data/link/new/deeper/pwned",
         outside_ + "/new"},
        {{symlink("data/link", outside_), folder("data/link/sub")},
         "data/link/sub",
         outside_ + "/sub"},
        // A link that stayed inside, used by one entry, then replaced by one that leads out.
        {{file("data/real/a", "a"), symlink("data/l", "real"), file("data/l/b", "b"),
          symlink("data/l", outside_), file("data/l/pwned", "x")},
         "data/l/pwned",
         outside_ + "/pwned"},
        // A link out checked right after an entry whose folders the writer had to make.
        {{symlink("data/link", outside_), file("data/a/b/c", "c"), file("data/link/pwned", "x")},
         "data/link/pwned",
         outside_ + "/pwned"},
        // A folder reached through a link that stayed inside, the link then replaced.
        {{file("data/real/s/a", "a"), symlink("data/l", "real"), file("data/l/s/b", "b"),
          symlink("data/l", outside_), file("data/l/s/pwned", "x")},
         "data/l/s/pwned",
         outside_ + "/s"},
        // A real folder below a link that stays inside, then a link out below that folder.
        {{file("data/real/sub/a", "a"), symlink("data/l", "real"), file("data/l/sub/b", "b"),
          symlink("data/real/sub/out", outside_), file("data/l/sub/out/pwned", "x")},
         "data/l/sub/out/pwned",
         outside_ + "/pwned"},
    };
    for (const auto& c : cases) {
        const auto result = extract(c.members);
        ASSERT_FALSE(result) << c.entry;
        EXPECT_EQ(result.error().message, "ERROR: Unable to extract foo");
        // The causes run from the outside in: the extraction folder, the full path on disk, then
        // the entry as named in the archive with the reason.
        EXPECT_EQ(result.error().causes,
                  unpack_causes({"failed to unpack `" + at(c.entry) + "`",
                                 "`" + c.entry + "` lies outside of `" + folder_ + "`"}));
        EXPECT_FALSE(exists(c.landed_outside)) << c.landed_outside;
    }
}

// The symlink comes after the folder in the archive, yet the folder is what remains, which fits
// folders being put in place after the other entries.
TEST_F(ExtractArchive, FolderEntryReplacesASymlinkWithoutTouchingItsTarget) {
    ASSERT_OK(extract({folder("data/d", 0700), symlink("data/d", outside_)}));
    EXPECT_TRUE(S_ISDIR(lstat_of(at("data/d")).st_mode));
    EXPECT_EQ(mode_of(at("data/d")), 0700);
    // A chmod or time change that went through the symlink would have given the outside folder
    // mode 0700 or the archive's time.
    EXPECT_EQ(mode_of(outside_), 0755);
    EXPECT_NE(lstat_of(outside_).st_mtime, kMtime);
}

// The first target leaves through a symlink, the second by its own text: from extracted/foo,
// "../../outside/secret" is the real secret file. The two are refused with different wording.
TEST_F(ExtractArchive, RefusesHardLinksToTargetsOutside) {
    write_file(outside_ + "/secret", "secret");
    struct Case {
        std::vector<Member> members;
        std::string reason;
    };
    const Case cases[] = {
        {{symlink("data/l", outside_), hard_link("data/h", "data/l/secret")},
         "`data/l/secret` lies outside of `" + folder_ + "`"},
        {{hard_link("data/h", "../../outside/secret")},
         "hard link target `../../outside/secret` lies outside of `" + folder_ + "`"},
    };
    for (const auto& c : cases) {
        const auto result = extract(c.members);
        ASSERT_FALSE(result) << c.reason;
        EXPECT_EQ(result.error().causes,
                  unpack_causes({"failed to unpack `" + at("data/h") + "`", c.reason}));
        // A link count of 1 shows that no second name was made for the file.
        EXPECT_EQ(lstat_of(outside_ + "/secret").st_nlink, 1u);
    }
}

// A hard link to a symlink that leads out names the symlink itself. Were the link's data
// taken, the writer would carry its mode over through the symlink (chmod follows it) to what
// lies outside; the data is skipped instead and the rest unpacks.
TEST_F(ExtractArchive, HardLinkDataNeverReachesWhatALinkedSymlinkPointsAt) {
    write_file(outside_ + "/secret", "secret");
    // Differs from the 0644 that the handmade headers carry, so a mode applied through the symlink
    // would show.
    ASSERT_EQ(::chmod((outside_ + "/secret").c_str(), 0600), 0);
    // The type bytes are '2' for a symlink, 'x' for a pax header, '1' for a hard link and '0' for
    // a plain file. A pax record begins with its own total length: "15 path=data/h" and its
    // newline are 15 bytes. The closing 1024 zero bytes are the two blocks that end a tar.
    const std::string tar = ustar_member("data/s", '2', outside_ + "/secret", "") +
                            // The reader takes a hard link's data only in a pax archive.
                            ustar_member("pax", 'x', "", "15 path=data/h\n") +
                            ustar_member("data/h", '1', "data/s", "pwned") +
                            ustar_member("data/after", '0', "", "after") + std::string(1024, '\0');
    const auto result = extract_bytes(zstd_of(tar));
    // The outside file is checked before the result, so damage to it is reported even if the
    // extraction failed.
    EXPECT_EQ(read_file(outside_ + "/secret"), "secret");
    EXPECT_EQ(mode_of(outside_ + "/secret"), 0600);
    EXPECT_EQ(lstat_of(outside_ + "/secret").st_nlink, 1u);
    ASSERT_OK(result);
    EXPECT_TRUE(S_ISLNK(lstat_of(at("data/h")).st_mode));
    EXPECT_EQ(read_file(at("data/after")), "after");
}

// Setuid, setgid and sticky are dropped and the rest is kept: 04755 becomes 0755, and 01777
// becomes 0777.
TEST_F(ExtractArchive, KeepsOnlyThePermissionBits) {
    ASSERT_OK(extract({
        file("data/setuid", "", 04755),
        file("data/setgid", "", 02755),
        folder("data/sticky", 01777),
    }));
    EXPECT_EQ(mode_of(at("data/setuid")), 0755);
    EXPECT_EQ(mode_of(at("data/setgid")), 0755);
    EXPECT_EQ(mode_of(at("data/sticky")), 0777);
}

// For an ordinary user a 0555 or 0500 folder accepts no new files, so its mode has to wait until
// the contents are in. The time has to wait too, since each file made inside changes it; that part
// holds for root as well.
TEST_F(ExtractArchive, AppliesFolderModesAndTimesAfterTheirContents) {
    ASSERT_OK(extract({
        folder("data/ro", 0555, kMtime - 10),
        folder("data/ro/sub", 0500, kMtime - 20),
        file("data/ro/sub/file", "inside"),
        file("data/ro/other", "beside"),
    }));
    EXPECT_EQ(read_file(at("data/ro/sub/file")), "inside");
    EXPECT_EQ(read_file(at("data/ro/other")), "beside");
    EXPECT_EQ(mode_of(at("data/ro")), 0555);
    EXPECT_EQ(mode_of(at("data/ro/sub")), 0500);
    EXPECT_EQ(lstat_of(at("data/ro")).st_mtime, kMtime - 10);
    EXPECT_EQ(lstat_of(at("data/ro/sub")).st_mtime, kMtime - 20);
}

TEST_F(ExtractArchive, LaterEntriesReplaceEarlierOnes) {
    ASSERT_OK(extract({
        file("data/x", "old"),
        file("data/x", "new"),
        symlink("data/y", outside_),
        file("data/y", "real"),
    }));
    EXPECT_EQ(read_file(at("data/x")), "new");
    EXPECT_TRUE(S_ISREG(lstat_of(at("data/y")).st_mode));
    EXPECT_EQ(read_file(at("data/y")), "real");
}

// data/l stands for data/real, and the link "up" in data/real/sub leads back to data/real, so
// data/l/sub/up/y ends up as data/real/y.
TEST_F(ExtractArchive, EntriesThroughALinkThatStaysInsideLandAtItsTarget) {
    ASSERT_OK(extract({
        file("data/real/sub/a", "a"),
        symlink("data/l", "real"),
        file("data/l/sub/deeper/x", "x"),
        symlink("data/real/sub/up", ".."),
        file("data/l/sub/up/y", "y"),
    }));
    EXPECT_EQ(read_file(at("data/real/sub/deeper/x")), "x");
    EXPECT_EQ(read_file(at("data/real/y")), "y");
}

// The first tar ends in zero blocks, so the second one behind it in the same stream is ignored
// without an error.
TEST_F(ExtractArchive, StopsAtTheFirstZeroBlock) {
    const std::string first = tar_of({file("data/before", "1")});
    const std::string second = tar_of({file("data/after", "2")});
    ASSERT_OK(extract_bytes(zstd_of(first + second)));
    EXPECT_TRUE(exists(at("data/before")));
    EXPECT_FALSE(exists(at("data/after")));
}

// The second extraction replaces the first instead of merging with it, and a read-only folder left
// over does not stop it.
TEST_F(ExtractArchive, StartsFromAFreshFolder) {
    ASSERT_OK(extract({file("data/old", "1"), folder("data/old_folder", 0555)}));
    ASSERT_OK(extract({file("data/new", "2")}));
    EXPECT_FALSE(exists(at("data/old")));
    EXPECT_FALSE(exists(at("data/old_folder")));
    EXPECT_EQ(read_file(at("data/new")), "2");
}

// Damage to the compression and damage to the tar inside it are reported through the same three
// causes. An empty file counts as an incomplete frame, not as an archive without entries, and
// bytes after a complete frame are an error too.
TEST_F(ExtractArchive, ReportsDamagedStreams) {
    const std::string tar = tar_of({file("data/big", noise(300'000))});
    const std::string compressed = zstd_of(tar);
    struct Case {
        std::string name;
        std::string bytes;
        std::string reason;  // empty: libarchive's own wording, not checked
    };
    const Case cases[] = {
        {"plain tar", tar, "Unknown frame descriptor"},
        {"empty file", "", "incomplete frame"},
        {"cut zstd frame", compressed.substr(0, compressed.size() / 2), "incomplete frame"},
        {"garbage after the frame", compressed + "garbage!", "Unknown frame descriptor"},
        {"cut tar", zstd_of(tar.substr(0, 100'000)), ""},
        {"not a tar", zstd_of("just some text, no header at all"), ""},
    };
    for (const auto& c : cases) {
        const auto result = extract_bytes(c.bytes);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, "ERROR: Unable to extract foo") << c.name;
        // Must be an ASSERT: the lines below index the causes.
        ASSERT_EQ(result.error().causes.size(), 3u) << c.name;
        EXPECT_EQ(result.error().causes[0], "ERROR: Failed to extract archive " + folder_);
        EXPECT_EQ(result.error().causes[1], "failed to iterate over archive") << c.name;
        if (!c.reason.empty()) {
            EXPECT_EQ(result.error().causes[2], c.reason) << c.name;
        }
    }
}

// The name of 300 bytes is past the 255 that Linux file systems commonly allow. The last cause
// comes from the system and only its presence is checked.
TEST_F(ExtractArchive, ReportsAFolderThatCannotBeMade) {
    const std::string long_name = "data/" + std::string(300, 'n');
    const auto result = extract({folder(long_name)});
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().causes.size(), 3u);
    EXPECT_EQ(result.error().causes[1], "failed to create `" + at(long_name) + "`");
}

// A file of `size` bytes holding `regions` (offset, bytes) and zeros elsewhere, as a sparse
// pax entry: only the regions' bytes are stored, and the reader hands them over with gaps.
std::string sparse_tar(const std::string& path, std::size_t size,
                       const std::vector<std::pair<std::size_t, std::string>>& regions,
                       std::string& content) {
    // `content` is an output: it receives the full file as it should look once unpacked, with
    // zeros in the gaps.
    content.assign(size, '\0');
    std::string out;
    ArchiveWriter writer(archive_write_new());
    archive_write_set_format_pax(writer.get());
    archive_write_open(writer.get(), &out, nullptr, append, nullptr);
    Entry entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), path.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    for (const auto& [offset, bytes] : regions) {
        content.replace(offset, bytes.size(), bytes);
        // The regions have to be declared before the header is written, as the header part carries
        // the sparse map.
        archive_entry_sparse_add_entry(entry.get(), static_cast<la_int64_t>(offset),
                                       static_cast<la_int64_t>(bytes.size()));
    }
    EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK);
    // The whole content is passed, gaps included; the writer stores just the declared regions.
    archive_write_data(writer.get(), content.data(), content.size());
    archive_write_close(writer.get());
    return out;
}

TEST_F(ExtractArchive, DigestsAreTakenAsTheFilesAreWritten) {
    // Every regular file unpacked is found by its inode, with its size and the digest of what
    // it holds; `count` files in all.
    auto expect_digests = [this](const std::string& tar, std::size_t count) {
        write_file(archive_, zstd_of(tar));
        WrittenFiles written;
        ASSERT_OK(extract_archive(archive_, folder_, "foo", &written));
        std::size_t files = 0;
        for (const auto& entry : stdfs::recursive_directory_iterator(folder_)) {
            // is_regular_file() follows symlinks, so a link to a file would be counted without the
            // second test.
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            ++files;
            const struct stat status = lstat_of(entry.path());
            // Files are keyed by device and inode, so both names of a hard-linked file find the
            // same record. For the path written twice, the record must describe the second,
            // shorter version.
            const auto found = written.find({status.st_dev, status.st_ino});
            ASSERT_NE(found, written.end()) << entry.path();
            EXPECT_EQ(found->second.size, static_cast<std::uint64_t>(status.st_size))
                << entry.path();
            const auto digest = sha256_file(entry.path());
            ASSERT_TRUE(digest);
            EXPECT_EQ(found->second.sha256, *digest) << entry.path();
        }
        EXPECT_EQ(files, count);
    };
    expect_digests(tar_of({
                       file("metadata.json", "{}"),
                       file("data/empty", ""),
                       file("data/small", "a"),
                       file("data/big", noise(300'000)),
                       file("data/again", "first version, longer"),
                       file("data/again", "second"),
                       symlink("data/link", "small"),
                       hard_link("data/hard", "data/small"),
                   }),
                   6);  // the link is no file; the hard link is one more path to one

    // Holes inside and at the end: the reader hands over only the regions, at their offsets.
    std::string content;
    // Data lies at 0 to 4 and at 131,072 to 136,072; the rest up to 200,000 is a gap, the end of
    // the file included. A digest over the stored bytes alone would be wrong.
    const std::string tar =
        sparse_tar("data/sparse", 200'000, {{0, "head"}, {131'072, noise(5'000)}}, content);
    // A tar smaller than the file proves that the gaps were really left out; otherwise this part
    // would test an ordinary file.
    ASSERT_LT(tar.size(), content.size());
    expect_digests(tar, 1);
    // Reads the tree that the last expect_digests call left in place.
    EXPECT_EQ(read_file(at("data/sparse")), content);
}

// The archive is opened before any unpacking, so the causes lack the extraction folder's line that
// unpack_causes() puts first.
TEST_F(ExtractArchive, ReportsAMissingArchive) {
    const auto result = extract_archive(root_ + "/missing.tar.zst", folder_, "foo");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "ERROR: Unable to extract foo");
    EXPECT_EQ(result.error().causes, (std::vector<std::string>{"ERROR: Unable to open archive " +
                                                                   root_ + "/missing.tar.zst",
                                                               "No such file or directory"}));
}

}  // namespace
}  // namespace vesk::add
