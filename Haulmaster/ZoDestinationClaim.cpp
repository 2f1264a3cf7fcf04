#include "ZoDestinationClaim.h"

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

// The whole file: any engine's claim on the destination conflicts with it.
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

ZoDestinationClaim::ZoDestinationClaim(std::string destination)
    : mPath(claimFilePath(destination)) {}

ZoDestinationClaim::~ZoDestinationClaim() {
    release();
}

std::string ZoDestinationClaim::claimFilePath(const std::string& destination) {
    return ZoUtilTransfer::hiddenSiblingPath(destination, ".haulmaster-claim");
}

int ZoDestinationClaim::take() {
    if (isHeld())
        return 0;
    release();
    for (int turn = 0; turn < kTakeTurns; ++turn) {
        const int fd = ZoUtilTransfer::openRegularDescriptor(mPath, O_RDWR | O_CREAT);
        if (fd < 0)
            return errno;
        const int error = lockWholeFile(fd);
        if (error != 0) {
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

void ZoDestinationClaim::release() {
    if (mFd < 0)
        return;
    if (namesLockedFile())
        unlink(mPath.c_str());
    close(std::exchange(mFd, -1));
}

bool ZoDestinationClaim::namesLockedFile() const {
    const auto locked = ZoUtilTransfer::identityOf(mFd);
    return locked && locked == ZoUtilTransfer::identityAt(mPath);
}
