/*
 * Exercises the file system helpers against real temporary trees: creating folders, judging owner
 * and mode before a path is used, removing trees and reading files. Cases about foreign owners run
 * as root, since they need chown, and are skipped otherwise. Two guards change process-wide state,
 * the umask and the descriptor limit, and put it back when their scope ends. Refusals are compared
 * word for word with the text that refusal builds, which also fixes which path a message names.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vesk {
namespace {

using test_support::TempDir;
using test_support::write_file;

namespace stdfs = std::filesystem;

// The id that plays the other user. The expected messages spell it out as 65534, and 65533 for
// kOther - 1, so a change here has to reach those texts too.
constexpr uid_t kOther = 65534;

// The umask belongs to the whole process, and umask() returns the mask it replaces, so the
// constructor can set and save in one call.
struct UmaskGuard {
    mode_t saved;
    explicit UmaskGuard(mode_t mask) : saved(umask(mask)) {}
    ~UmaskGuard() { umask(saved); }
};

// Uses lstat, so a link reports its own mode instead of its target's. 07777 keeps the sticky,
// setuid and setgid bits beside the nine permission bits. After a failed lstat the zeroed struct
// yields 0 and the test is marked as failed.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << path;
    return st.st_mode & 07777;
}

std::string refusal(const std::string& path, const std::string& reason) {
    return "ERROR: Refusing to use " + path + ": " + reason;
}

class PrivateFolder : public ::testing::Test {
protected:
    TempDir tmp;
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running.
        if (geteuid() != 0) GTEST_SKIP() << "ownership cases need root to chown";
    }
    // Makes a folder with exactly the given owner and mode. chmod comes last, because the umask
    // applies to mkdir but not to chmod. The checks are EXPECT since a gtest ASSERT returns
    // without a value and does not compile in a function that returns a string.
    std::string make_folder(const std::string& name, mode_t mode, uid_t owner = 0) {
        const std::string path = tmp.path + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        EXPECT_EQ(chown(path.c_str(), owner, owner), 0) << path;
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
        return path;
    }
};

struct FolderCase {
    mode_t mode;
    uid_t owner;
    std::string reason;  // empty when the folder is trusted
};

TEST_F(PrivateFolder, AFolderOnTheWayIsJudgedByOwnerAndMode) {
    const FolderCase cases[] = {
        {0755, 0, ""},
        {0700, 0, ""},
        {0750, 0, ""},
        {01777, 0, ""},  // root-owned and sticky, like /tmp
        {01775, 0, ""},
        {0775, 0, "writable by group or others"},
        {0757, 0, "writable by group or others"},
        {0777, 0, "writable by group or others"},
        {0755, kOther, "owned by uid 65534"},
        {0700, kOther, "owned by uid 65534"},
        {01777, kOther, "owned by uid 65534"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " uid " << c.owner);
        // The counter gives way0, way1 and so on, because mkdir fails on a name that an earlier
        // case has used.
        const std::string way = make_folder("way" + std::to_string(n++), c.mode, c.owner);
        // Both lib and vesk are missing, so the folder under test is a parent on the way and not
        // the target itself.
        const std::string target = way + "/lib/vesk";
        auto ready = ensure_private_folder(target, "ERROR: create failed");
        if (c.reason.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a result that holds success.
            EXPECT_TRUE(ready) << ready.error().message;
            EXPECT_TRUE(stdfs::is_directory(target));
        } else {
            ASSERT_FALSE(ready);
            EXPECT_EQ(ready.error().message, refusal(way, c.reason));
            EXPECT_TRUE(ready.error().causes.empty());
            // The refusal has to come before the first mkdir: no part of the target may appear
            // below a refused folder.
            EXPECT_FALSE(stdfs::exists(way + "/lib"));
        }
    }
}

TEST_F(PrivateFolder, TheTargetItselfIsCheckedToo) {
    const std::string foreign = make_folder("foreign", 0755, kOther);
    auto owned = ensure_private_folder(foreign, "ERROR: create failed");
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().message, refusal(foreign, "owned by uid 65534"));

    // Group write alone, without any access for others, is enough for a refusal.
    const std::string shared = make_folder("shared", 0770);
    auto writable = ensure_private_folder(shared, "ERROR: create failed");
    ASSERT_FALSE(writable);
    EXPECT_EQ(writable.error().message, refusal(shared, "writable by group or others"));
}

TEST_F(PrivateFolder, AFolderOfTheRunningUserIsTrusted) {
    // The calls below run as uid 65534, which needs search permission on the temporary folder to
    // reach anything in it.
    ASSERT_EQ(chmod(tmp.path.c_str(), 0755), 0);
    const std::string mine = make_folder("mine", 0755, kOther);
    const std::string rootish = make_folder("rootish", 0755);
    const std::string foreign = make_folder("foreign", 0777);
    // A third owner, 65533, who is neither root nor the user that the test switches to. The chmod
    // that follows removes the write bits, so the owner is the one remaining reason to refuse.
    ASSERT_EQ(chown(foreign.c_str(), kOther - 1, kOther - 1), 0);
    ASSERT_EQ(chmod(foreign.c_str(), 0755), 0);

    // Only the effective uid changes, which lets seteuid(0) take it back. The three results are
    // collected first and judged after the return to root, since an ASSERT that failed in between
    // would leave the process running as 65534 for later tests.
    ASSERT_EQ(seteuid(kOther), 0);
    auto in_mine = ensure_private_folder(mine + "/a/b", "ERROR: create failed");
    auto in_foreign = ensure_private_folder(foreign + "/a", "ERROR: create failed");
    // Nothing has to be created here, as uid 65534 could not write into a root-owned 0755 folder.
    // The case shows that root counts as an accepted owner for another user too.
    auto in_root = ensure_private_folder(rootish, "ERROR: create failed");
    ASSERT_EQ(seteuid(0), 0);

    EXPECT_TRUE(in_mine) << in_mine.error().message;
    struct stat st {};
    ASSERT_EQ(stat((mine + "/a/b").c_str(), &st), 0);
    // The folders made on the way carry the effective uid of the caller.
    EXPECT_EQ(st.st_uid, kOther);
    ASSERT_FALSE(in_foreign);
    EXPECT_EQ(in_foreign.error().message, refusal(foreign, "owned by uid 65533"));
    EXPECT_TRUE(in_root) << in_root.error().message;
}

TEST_F(PrivateFolder, ASymlinkOnTheWayIsFollowedOnlyWhenRootOwnsIt) {
    const std::string real = make_folder("real", 0755);
    const std::string good = tmp.path + "/good";
    const std::string bad = tmp.path + "/bad";
    ASSERT_EQ(symlink(real.c_str(), good.c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), bad.c_str()), 0);
    // lchown changes the link itself, while chown would follow it and hand over the real folder.
    ASSERT_EQ(lchown(bad.c_str(), kOther, kOther), 0);

    auto refused = ensure_private_folder(bad + "/vesk", "ERROR: create failed");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, refusal(bad, "symlink owned by uid 65534"));
    // Looked up through the real path, to show that nothing was created on the far side of the
    // link.
    EXPECT_FALSE(stdfs::exists(real + "/vesk"));

    // The link is now the last component, where it is judged by the same rule as on the way.
    auto at_link = ensure_private_folder(bad, "ERROR: create failed");
    ASSERT_FALSE(at_link);
    EXPECT_EQ(at_link.error().message, refusal(bad, "symlink owned by uid 65534"));

    auto followed = ensure_private_folder(good + "/vesk", "ERROR: create failed");
    EXPECT_TRUE(followed) << followed.error().message;
    EXPECT_TRUE(stdfs::is_directory(real + "/vesk"));
    EXPECT_TRUE(ensure_private_folder(good, "ERROR: create failed"));
}

TEST_F(PrivateFolder, ARootSymlinkToAForeignFolderIsStillRefused) {
    const std::string foreign = make_folder("foreign", 0755, kOther);
    const std::string link = tmp.path + "/link";
    ASSERT_EQ(symlink(foreign.c_str(), link.c_str()), 0);
    auto ready = ensure_private_folder(link + "/vesk", "ERROR: create failed");
    ASSERT_FALSE(ready);
    // The message names the link that the caller passed, but the uid is that of the folder behind
    // it: passing the check on the link does not excuse its target.
    EXPECT_EQ(ready.error().message, refusal(link, "owned by uid 65534"));
    EXPECT_FALSE(stdfs::exists(foreign + "/vesk"));
}

// A plain mkdir with 0755 would give 0700 under umask 077 and 0 under 0777. These cases therefore
// pass only if the mode is brought to 0755 whatever the mask, for the parents as well as the
// target.
TEST(PrivateFolderCreate, CreatedFoldersGet0755WhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}, mode_t{0777}}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        TempDir tmp;
        const std::string target = tmp.path + "/var/lib/vesk";
        // Declared outside the block so that the result outlives the guard, and the old umask is
        // back before the modes are checked.
        Result<void> ready;
        {
            UmaskGuard guard(mask);
            ready = ensure_private_folder(target, "ERROR: create failed");
        }
        ASSERT_TRUE(ready) << ready.error().message;
        for (const char* part : {"/var", "/var/lib", "/var/lib/vesk"}) {
            EXPECT_EQ(mode_of(tmp.path + part), 0755u) << part;
        }
    }
}

TEST(PrivateFolderCreate, AnExistingFolderIsKeptAsItIs) {
    TempDir tmp;
    const std::string target = tmp.path + "/vesk";
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    write_file(target + "/kept", "x");
    EXPECT_TRUE(ensure_private_folder(target, "ERROR: create failed"));
    // An existing folder keeps its 0700; the 0755 rule applies to folders that the call creates.
    EXPECT_EQ(mode_of(target), 0700u);
    EXPECT_TRUE(stdfs::exists(target + "/kept"));
}

TEST(PrivateFolderCreate, APlainFileAtTheTargetIsLeftForTheCaller) {
    TempDir tmp;
    const std::string target = tmp.path + "/vesk";
    write_file(target, "plain");
    // Success here does not mean that the target is a folder: a caller has to be ready for a plain
    // file at that path.
    EXPECT_TRUE(ensure_private_folder(target, "ERROR: create failed"));
    EXPECT_TRUE(stdfs::is_regular_file(target));
}

TEST(PrivateFolderCreate, APlainFileOnTheWayFailsWithTheCallersMessage) {
    TempDir tmp;
    write_file(tmp.path + "/var", "plain");
    const std::string target = tmp.path + "/var/lib/vesk";
    auto with_message = ensure_private_folder(target, "ERROR: Unable to create folder X");
    ASSERT_FALSE(with_message);
    EXPECT_EQ(with_message.error().message, "ERROR: Unable to create folder X");
    // The caller's text becomes the message and the system's reason moves down into the causes.
    EXPECT_EQ(with_message.error().causes, std::vector<std::string>{"Not a directory"});

    auto bare = ensure_private_folder(target, "");
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message, "Not a directory");
    EXPECT_TRUE(bare.error().causes.empty());
}

class PrivateFile : public ::testing::Test {
protected:
    TempDir tmp;
    // Built from tmp, so tmp must stay declared above it: members are initialised in declaration
    // order.
    std::string file = tmp.path + "/local.db";
};

TEST_F(PrivateFile, AMissingFileOrAPrivateOnePasses) {
    EXPECT_TRUE(check_private_file(file));
    write_file(file, "");
    // None of these modes has a write bit for group or others. Read and execute bits make no
    // difference to the result.
    for (mode_t mode : {0644, 0600, 0444, 0755}) {
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        EXPECT_TRUE(check_private_file(file)) << std::oct << mode;
    }
}

TEST_F(PrivateFile, AFileWritableByOthersIsRefused) {
    write_file(file, "");
    // 0664 and 0620 open the file to the group, 0646 to others and 0666 to both, so each of the
    // two bits is also tested alone.
    for (mode_t mode : {0664, 0646, 0666, 0620}) {
        ASSERT_EQ(chmod(file.c_str(), mode), 0);
        auto checked = check_private_file(file);
        ASSERT_FALSE(checked) << std::oct << mode;
        EXPECT_EQ(checked.error().message, refusal(file, "writable by group or others"));
    }
}

TEST_F(PrivateFile, AFileOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to chown";
    write_file(file, "");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(chown(file.c_str(), kOther, kOther), 0);
    auto checked = check_private_file(file);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, refusal(file, "owned by uid 65534"));
}

TEST_F(PrivateFile, ASymlinkInPlaceOfTheFileIsRefused) {
    write_file(tmp.path + "/elsewhere.db", "");
    // The target is an ordinary file of the running user, so the link itself is the reason to
    // refuse. This is stricter than for folders, where a link owned by root is followed.
    ASSERT_EQ(symlink((tmp.path + "/elsewhere.db").c_str(), file.c_str()), 0);
    auto checked = check_private_file(file);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, refusal(file, "a symlink"));
}

TEST(CreateFolders, MakesEveryMissingParentAndAcceptsWhatExists) {
    TempDir tmp;
    const std::string deep = tmp.path + "/a/b/c";
    EXPECT_TRUE(create_folders(deep, 0700));
    EXPECT_TRUE(stdfs::is_directory(deep));
    // 0700 grants nothing to group or others, so a usual umask such as 022 or 077 does not alter
    // it.
    EXPECT_EQ(mode_of(deep), 0700u);
    EXPECT_TRUE(create_folders(deep));
    // A doubled slash, a "." and a trailing slash all lead to the existing a/b and must not count
    // as errors.
    EXPECT_TRUE(create_folders(tmp.path + "//a/./b/"));
}

TEST(CreateFolders, APlainFileOnTheWayOrAtTheEndFails) {
    TempDir tmp;
    write_file(tmp.path + "/plain", "x");
    // mkdir on an existing plain file reports "File exists", so the first path needs a look at
    // what is there to end with the same text as the second.
    for (const std::string& path : {tmp.path + "/plain", tmp.path + "/plain/sub"}) {
        auto made = create_folders(path);
        ASSERT_FALSE(made) << path;
        EXPECT_EQ(made.error().message, "Not a directory") << path;
    }
}

// Lowers the soft limit on open descriptors for the length of a test.
struct FdLimitGuard {
    rlimit saved{};
    explicit FdLimitGuard(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        // Only the soft limit moves. The hard limit keeps its value, which is what allows the
        // destructor to raise the soft one again without privileges.
        lowered.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FdLimitGuard() { setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(RemoveTree, RemovesAVeryDeepTreeWithFewDescriptors) {
    TempDir tmp;
    const std::string top = tmp.path + "/deep";
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    // Built with *at calls: the full path is far beyond PATH_MAX.
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Each level adds the two characters "/d", so the deepest path is about 10000 characters long,
    // against a PATH_MAX of 4096 on Linux.
    constexpr int kDepth = 5000;
    for (int i = 0; i < kDepth; ++i) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << "level " << i;
        // Levels 0, 1000, 2000, 3000 and 4000 also get a file, so removal meets mixed folders on
        // the way as well as at the bottom.
        if (i % 1000 == 0) close(openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The parent is closed as soon as its child is open, and before the check on next, so
        // building the tree holds few descriptors and a failed level does not leak one.
        close(fd);
        ASSERT_GE(next, 0) << "level " << i;
        fd = next;
    }
    close(openat(fd, "bottom", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    close(fd);

    // The usual default soft limit is 1024; the depth must not need a descriptor per level.
    Result<void> removed;
    {
        // 256 descriptors against 5000 levels: a removal that kept one open for each level would
        // run out. The guard covers just the removal, and its block ends before the checks.
        FdLimitGuard guard(256);
        removed = remove_tree(top);
    }
    EXPECT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(stdfs::exists(top));
}

TEST(RemoveTree, RemovesAWideTreeWithOddNames) {
    TempDir tmp;
    const std::string top = tmp.path + "/wide";
    for (int i = 0; i < 40; ++i) {
        // Forty folders with 30 files each make 1200 files, plus 40 directly in top.
        // create_directories also makes top on the first round, before a file is written into it.
        const std::string sub = top + "/sub" + std::to_string(i) + "/inner";
        ASSERT_TRUE(stdfs::create_directories(sub));
        for (int j = 0; j < 30; ++j) write_file(sub + "/f" + std::to_string(j), "x");
        write_file(top + "/file" + std::to_string(i), "x");
    }
    // "..." is an ordinary name, unlike "." and "..", so skipping whatever starts with dots would
    // leave it behind and the parent could not be removed.
    for (const char* odd : {"-rf", "line\nbreak", " space", "..."}) {
        write_file(top + "/" + odd, "x");
        stdfs::create_directory(top + "/sub0/" + odd);
    }
    // Without the write bit, a user other than root cannot unlink inner from sub1, so the removal
    // has to deal with the mode first. Root is not held back by it.
    ASSERT_EQ(chmod((top + "/sub1").c_str(), 0500), 0);  // read-only folders go too
    EXPECT_TRUE(remove_tree(top));
    EXPECT_FALSE(stdfs::exists(top));
}

TEST(RemoveTree, SymlinksAreRemovedNeverFollowed) {
    TempDir tmp;
    const std::string outside = tmp.path + "/outside";
    ASSERT_TRUE(stdfs::create_directories(outside + "/nested"));
    write_file(outside + "/keep", "precious");
    write_file(outside + "/nested/keep", "precious");

    const std::string top = tmp.path + "/tree";
    ASSERT_TRUE(stdfs::create_directories(top + "/sub"));
    stdfs::create_directory_symlink(outside, top + "/to_folder");
    stdfs::create_directory_symlink(outside + "/nested", top + "/sub/to_nested");
    stdfs::create_symlink(outside + "/keep", top + "/sub/to_file");
    stdfs::create_symlink(tmp.path + "/nowhere", top + "/dangling");

    EXPECT_TRUE(remove_tree(top));
    // symlink_status looks at the entry itself. A plain exists follows links and would report a
    // leftover dangling link as gone.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(top)));
    EXPECT_TRUE(stdfs::exists(outside + "/keep"));
    EXPECT_TRUE(stdfs::exists(outside + "/nested/keep"));

    // A symlink as the path itself goes, its target stays.
    const std::string link = tmp.path + "/link";
    stdfs::create_directory_symlink(outside, link);
    EXPECT_TRUE(remove_tree(link));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(link)));
    EXPECT_TRUE(stdfs::exists(outside + "/nested/keep"));
}

TEST(RemoveTree, APlainFileGoesAndAMissingPathSucceeds) {
    TempDir tmp;
    write_file(tmp.path + "/plain", "x");
    EXPECT_TRUE(remove_tree(tmp.path + "/plain"));
    EXPECT_FALSE(stdfs::exists(tmp.path + "/plain"));
    // The same path again: a missing entry counts as removed, so a removal can be repeated.
    EXPECT_TRUE(remove_tree(tmp.path + "/plain"));
    EXPECT_TRUE(remove_tree(tmp.path + "/no/such/path"));
}

TEST(ReadFile, ReadsTheWholeContentAcrossBuffers) {
    TempDir tmp;
    std::string content(200000, '\0');
    // Because 7 is odd, i * 7 runs through all 256 byte values, so the content holds NUL and
    // newline bytes that a text-based read could stop at or change.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    write_file(tmp.path + "/big", content);
    write_file(tmp.path + "/empty", "");
    // An expected that holds an error compares unequal to a value, so a failed read fails this
    // check as well.
    EXPECT_EQ(read_file(tmp.path + "/big"), content);
    EXPECT_EQ(read_file(tmp.path + "/empty"), "");
}

TEST(ReadFile, FailsWithTheSystemsText) {
    TempDir tmp;
    auto missing = read_file(tmp.path + "/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");
    // On Linux a folder can be opened for reading and it is the read that fails with this text, so
    // a check of the open alone would not produce it.
    auto folder = read_file(tmp.path);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Is a directory");
}

}  // namespace
}  // namespace vesk
