#include "ZoLiveLogMark.h"

#include "ZoFileLock.h"
#include "ZoFileRead.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

struct flock markByte(short type) {
    return lockRange(type, ZoLiveLogMarkOffset, 1);
}

} // namespace

ZoLiveLogMark::~ZoLiveLogMark() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The sink appends through a descriptor opened for writing alone, which
// cannot hold a read lock; the mark has an open file of its own, which a
// program that the host executes does not inherit.
ZoLiveLogMark::ZoLiveLogMark(int fd) {
    if (fd < 0)
        return;
    struct flock mark = markByte(F_RDLCK);
    if (applyLock(fd, F_OFD_SETLK, mark) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

bool isLiveLog(int folder, const char* name) {
    const int fd = openForReading(folder, name);
    if (fd < 0)
        return false;
    const bool live = isLiveLogFile(fd);
    ::close(fd);
    return live;
}

// Asks whether a write lock on the marked byte could be taken: any sink's
// read lock on it stands in the way.
bool isLiveLogFile(int fd) {
    struct flock mark = markByte(F_WRLCK);
    return applyLock(fd, F_OFD_GETLK, mark) == 0 && mark.l_type != F_UNLCK;
}
