#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/handles.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using test_support::TempDir;
using test_support::write_file;

void make_file(const std::string& path, mode_t mode) {
    write_file(path, "#!/bin/sh\nexit 3\n");
    ::chmod(path.c_str(), mode);
}

TEST(FindProgram, TakesTheFirstExecutableFileAlongThePath) {
    TempDir tmp;
    const std::string plain = tmp.path + "/plain", folder = tmp.path + "/folder",
                      runnable = tmp.path + "/runnable", empty = tmp.path + "/empty";
    for (const auto& dir : {plain, folder, runnable, empty}) std::filesystem::create_directory(dir);
    make_file(plain + "/tool", 0644);
    std::filesystem::create_directory(folder + "/tool");
    make_file(runnable + "/tool", 0755);

    struct Case {
        std::string path;
        std::string found;  // empty: fails with `error`
        int error;
    };
    const Case cases[] = {
        {plain + ":" + folder + ":" + runnable, runnable + "/tool", 0},
        {empty + ":" + plain, "", EACCES},
        {empty + ":" + folder, "", ENOENT},
        {"", "", ENOENT},
    };
    for (const auto& c : cases) {
        auto found = find_program("tool", c.path.c_str());
        if (c.found.empty()) {
            ASSERT_FALSE(found) << c.path;
            EXPECT_EQ(found.error().message, std::strerror(c.error)) << c.path;
        } else {
            ASSERT_TRUE(found) << c.path << ": " << found.error().message;
            EXPECT_EQ(*found, c.found);
        }
    }
    EXPECT_EQ(find_program("/some/where/tool", "").value_or(""), "/some/where/tool");
}

TEST(FindProgram, TheProgramFoundRunsWithItsArguments) {
    TempDir tmp;
    make_file(tmp.path + "/tool", 0755);
    auto found = find_program("tool", (tmp.path + ":/bin").c_str());
    ASSERT_TRUE(found) << found.error().message;
    auto exit = run_program_at(*found, {"tool"});
    ASSERT_TRUE(exit) << exit.error().message;
    EXPECT_TRUE(exit->exited_normally);
    EXPECT_EQ(exit->status, 3);
}

// Exit status 0 when fd `held` is open in the script, fd `closed` is not, and the script
// leads a process group of its own.
std::string descriptors_and_group(int held, int closed) {
    return "test -e /proc/self/fd/" + std::to_string(held) + " && ! test -e /proc/self/fd/" +
           std::to_string(closed) + " && set -- $(cat /proc/$$/stat) && test \"$5\" = $$";
}

TEST(RunProgram, KeepsOnlyTheHeldDescriptorOpenInAGroupOfItsOwn) {
    TempDir tmp;
    write_file(tmp.path + "/f", "");
    UniqueFd held(::open((tmp.path + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd other(::open((tmp.path + "/f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held && other);
    const std::string script = descriptors_and_group(held.get(), other.get());
    auto exit = run_program({"sh", "-c", script}, held.get());
    ASSERT_TRUE(exit) << exit.error().message;
    EXPECT_TRUE(exit->succeeded()) << exit->status;
    // The descriptor stays close-on-exec for everything else vesk starts.
    auto unheld = run_program({"sh", "-c", script});
    ASSERT_TRUE(unheld) << unheld.error().message;
    EXPECT_FALSE(unheld->succeeded());
}

// Runs in a child process of the test, since the interruption stays for the process.
void interrupted_program(int signal, const std::string& marker) {
    const std::string script =
        "kill -" + std::to_string(signal) + " $PPID; sleep 5; touch " + marker;
    auto exit = run_program({"sh", "-c", script});
    const bool reported = !exit && exit.error().message == "ERROR: Interrupted" &&
                          exit.error().causes.empty() && was_interrupted();
    std::_Exit(reported && !std::filesystem::exists(marker) ? 0 : 1);
}

TEST(RunProgramDeathTest, ASignalGoesOnToTheProgramAndEndsTheRunAsInterrupted) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime holds a signal back while the thread is blocked waiting for
    // the child, so it would reach the program only once the program has ended of itself.
    GTEST_SKIP() << "ThreadSanitizer defers signal handlers during the wait";
#endif
    for (const int signal : {SIGTERM, SIGINT}) {
        // A signal ignored since start-up stays ignored, in vesk and in what it starts.
        struct sigaction now {};
        sigaction(signal, nullptr, &now);
        if (now.sa_handler == SIG_IGN) continue;
        TempDir tmp;
        const std::string marker = tmp.path + "/marker";
        EXPECT_EXIT(interrupted_program(signal, marker), ::testing::ExitedWithCode(0), "")
            << signal;
        EXPECT_FALSE(std::filesystem::exists(marker));
    }
}

}  // namespace
}  // namespace vesk
