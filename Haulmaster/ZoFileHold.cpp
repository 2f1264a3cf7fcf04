#include "ZoFileHold.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

ZoFileHold::~ZoFileHold() {
    release();
}

int ZoFileHold::take(int fd) {
    const std::optional<ZoFileIdentity> file = ZoUtilTransfer::identityOf(fd);
    if (mFd >= 0 && file && file == mFile)
        return 0;
    // A descriptor of the same open file description, which holds its lock
    // when the stream's descriptor is closed.
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0)
        return 0;
    const int error = ZoUtilTransfer::lockForWriting(held, std::numeric_limits<off_t>::max(), 1);
    if (error != 0) {
        close(held);
        return error == EAGAIN ? EAGAIN : 0;
    }
    release();
    mFd = held;
    mFile = file;
    return 0;
}

void ZoFileHold::release() {
    if (mFd >= 0)
        close(std::exchange(mFd, -1));
    mFile.reset();
}
