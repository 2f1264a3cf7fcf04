#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

// Waiting for the child processes of the log tests.

// The child's wait status; a child that has not ended after `seconds`,
// however loaded the machine, hangs, and is killed (-1).
inline int waitForChild(pid_t child, int seconds) {
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    EXPECT_GE(ended, 0) << std::strerror(errno);
    pollfd wait{ended, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&wait, 1, seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    close(ended);
    if (ready == 0) {
        ADD_FAILURE() << "process " << child << " hangs";
        kill(child, SIGKILL);
    }
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return ready == 0 ? -1 : status;
}

inline bool exitedWithZero(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
