#include "ZoCreationMask.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr mode_t MostPrivate = 077;

} // namespace

// umask() can only be read by setting it, which would give files that other
// threads make meanwhile the wrong mask; the kernel shows it in the
// process's status instead.
mode_t fileCreationMask() {
    int fd = -1;
    do
        fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return MostPrivate;
    char text[4096];
    ssize_t got = 0;
    do
        got = ::read(fd, text, sizeof text - 1);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return MostPrivate;
    text[got] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (line == nullptr)
        return MostPrivate;
    char* end = nullptr;
    const long mask = std::strtol(line + std::strlen("\nUmask:"), &end, 8);
    return end != line + std::strlen("\nUmask:") ? static_cast<mode_t>(mask) & 0777 : MostPrivate;
}
