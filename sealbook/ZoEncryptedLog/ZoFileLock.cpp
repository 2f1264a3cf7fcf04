/*
 * Builds whole-file or ranged lock descriptions, applies or tests them with retries, and reopens
 * an open file through /proc for a separate open file description.
 */
#include "ZoFileLock.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

struct flock lockRange(short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return lock;
}

int applyLock(int fd, int command, struct flock& lock) {
    int result = 0;
    do {
        result = ::fcntl(fd, command, &lock);
    } while (result != 0 && errno == EINTR);
    // errno is read straight after the last failing fcntl, before another call can change it.
    return result == 0 ? 0 : errno;
}

int reopenOpenFile(int fd, int flags) {
    char own[32];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
    int reopened = -1;
    do {
        reopened = ::open(own, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (reopened < 0 && errno == EINTR);
    return reopened;
}
