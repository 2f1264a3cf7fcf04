/*
 * Wraps pread and openat so that callers get whole reads at an offset and read-only opens that
 * never wait, each retried after a signal.
 */
#include "ZoFileRead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

std::size_t readAt(int fd, std::uintmax_t offset, void* into, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t read = ::pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
        if (read < 0 && errno == EINTR)
            continue;
        // Zero marks the file's end, and any other error stops too; the caller sees only a smaller
        // count.
        if (read <= 0)
            break;
        got += static_cast<std::size_t>(read);
    }
    return got;
}

int openForReading(int folder, const char* name) {
    int fd = -1;
    do {
        fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
