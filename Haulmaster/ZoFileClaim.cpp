#include "ZoFileClaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ZoUtility_Haulmaster.h"

namespace {

// Another engine may remove the claim file between our open and our lock,
// as it lets the claim go; each such turn is taken again, a few times.
constexpr int kTakeTurns = 8;

// The whole file: any engine's claim on the name conflicts with it.
int lockWholeFile(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    whole.l_start = 0;
    whole.l_len = 0;
    if (fcntl(fd, F_OFD_SETLK, &whole) == 0)
        return 0;
    return errno == EACCES ? EAGAIN : errno;
}

} // namespace

ZoFileClaim::ZoFileClaim(const std::string& name) : mPath(claimFilePath(name)) {}

ZoFileClaim::~ZoFileClaim() {
    release();
}

std::string ZoFileClaim::claimFilePath(const std::string& name) {
    return ZoUtilTransfer::hiddenSiblingPath(name, ".haulmaster-claim");
}

int ZoFileClaim::take() {
    if (isHeld())
        return 0;
    release();
    const int error = lockClaimFile();
    mUnavailable = error != 0 && error != EAGAIN;
    return error;
}

// The lock is checked to be on the file the claim's path names, so that a
// file removed between its opening and its lock is not taken for the claim.
int ZoFileClaim::lockClaimFile() {
    for (int turn = 0; turn < kTakeTurns; ++turn) {
        const int fd = ZoUtilTransfer::openRegularDescriptor(mPath, O_RDWR | O_CREAT);
        if (fd < 0)
            return errno;
        if (const int error = lockWholeFile(fd)) {
            close(fd);
            return error;
        }
        mFd = fd;
        if (namesLockedFile())
            return 0;
        close(std::exchange(mFd, -1));
    }
    return EAGAIN;
}

void ZoFileClaim::release() {
    mUnavailable = false;
    if (mFd < 0)
        return;
    if (namesLockedFile())
        unlink(mPath.c_str());
    close(std::exchange(mFd, -1));
}

bool ZoFileClaim::namesLockedFile() const {
    const auto locked = ZoUtilTransfer::identityOf(mFd);
    return locked && locked == ZoUtilTransfer::identityAt(mPath);
}
