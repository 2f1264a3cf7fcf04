// The claim on a name, between two engines in two processes: the lock is
// taken only on the file that the claim's path names at that moment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ZoFileClaim.h"
#include "engine_test_files.h"

namespace {

// Whether the traced child stopped at the entry of a system call that takes
// an open-file-description lock.
bool atLockEntry(pid_t child) {
    __ptrace_syscall_info call{};
    return ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call) > 0 &&
           call.op == PTRACE_SYSCALL_INFO_ENTRY && call.entry.nr == SYS_fcntl &&
           call.entry.args[1] == F_OFD_SETLK;
}

// Engine A opens the claim file that engine B holds. Before A's lock, B lets
// the claim go (its file is removed) and engine C takes it anew, in a file
// of the same name. A's lock then succeeds on a file that no path names any
// more: A must see that and find the claim C's, not hold it beside C. A runs
// in a child that the test traces and stops exactly at its lock.
TEST(FileClaim, AClaimFileRemovedBetweenItsOpeningAndItsLockIsTakenAnew) {
    ScratchFolder folder;
    const std::string name = folder.file("shared.bin");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The bound of a test that must not hang: an alarm ends the child.
        alarm(60);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0)
            _exit(2);
        ZoFileClaim engineA(name, ZoFileClaim::Role::File);
        _exit(engineA.take() == EAGAIN && !engineA.isHeld() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    // Taken after the fork: a child's copy of B's descriptor would keep B's
    // lock when B lets it go.
    ZoFileClaim engineB(name, ZoFileClaim::Role::File);
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD) != 0 ||
        engineB.take() != 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child cannot be traced, or B cannot take the claim";
    }

    ZoFileClaim engineC(name, ZoFileClaim::Role::File);
    bool raced = false;
    int signal = 0;
    while (ptrace(PTRACE_SYSCALL, child, nullptr, signal) == 0 &&
           waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        signal = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);
            continue;
        }
        if (!raced && atLockEntry(child)) {
            engineB.release();
            EXPECT_EQ(engineC.take(), 0);
            raced = true;
        }
    }
    EXPECT_TRUE(raced) << "engine A never came to its lock";
    ASSERT_TRUE(WIFEXITED(status)) << "engine A did not end by itself";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "engine A held the claim beside engine C";
    EXPECT_TRUE(engineC.isHeld());
}

} // namespace
