#include "ZoStandardDescriptors.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool isOpen(int descriptor) {
    return fcntl(descriptor, F_GETFD) != -1 || errno != EBADF;
}

} // namespace

bool ZoStandardDescriptors::openClosedOnNullDevice() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (isOpen(descriptor))
            continue;
        // The lowest free descriptor: the lower ones are open by now.
        if (open("/dev/null", O_RDWR) != descriptor)
            return false;
    }
    return true;
}
