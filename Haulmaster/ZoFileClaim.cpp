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

// A claim file holds its role's one byte, or none yet while its maker
// locks it; a longer file was made by something else.
constexpr off_t kLongestClaimFile = 1;

// The whole file: any engine's claim on the name conflicts with it.
int lockWholeFile(int fd) {
    return ZoUtilTransfer::lockForWriting(fd, 0, 0);
}

bool isLockedElsewhere(int fd) {
    return ZoUtilTransfer::isLockedElsewhere(fd, 0, 0);
}

// The role byte of a claim file, or 0 when it holds none.
char roleMark(int fd) {
    struct stat status {};
    char mark = 0;
    if (fstat(fd, &status) != 0 || status.st_size != kLongestClaimFile ||
        pread(fd, &mark, 1, 0) != 1)
        return 0;
    return mark;
}

// What an engine can have left under a name: a regular file, no link.
std::optional<ZoFileIdentity> leftRegularFile(const std::string& name) {
    struct stat status {};
    if (lstat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return ZoFileIdentity{status.st_dev, status.st_ino};
}

// Opens the claim file that is there, else makes it; -1 with errno set.
// `made` tells which.
int openClaimFile(const std::string& path, bool& made) {
    made = false;
    int fd = ZoUtilTransfer::openRegularDescriptor(path, O_RDWR);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = ZoUtilTransfer::openRegularDescriptor(path, O_RDWR | O_CREAT | O_EXCL);
    made = fd >= 0;
    return fd;
}

} // namespace

ZoFileClaim::ZoFileClaim(const std::string& name, Role role)
    : mName(name), mPath(claimFilePath(name)), mRole(role) {}

ZoFileClaim::~ZoFileClaim() {
    release();
}

std::string ZoFileClaim::claimFilePath(const std::string& name) {
    return ZoUtilTransfer::hiddenSiblingPath(name, ZoUtilTransfer::kClaimSuffix);
}

bool ZoFileClaim::isEngineName(const std::string& name, Role role) {
    const int fd = ZoUtilTransfer::openRegularDescriptor(claimFilePath(name), O_RDONLY);
    if (fd < 0)
        return false;
    const bool engine = isLockedElsewhere(fd) || roleMark(fd) == static_cast<char>(role);
    close(fd);
    return engine;
}

int ZoFileClaim::take() {
    if (isHeld())
        return 0;
    release();
    const int error = lockClaimFile();
    mUnavailable = error != 0 && error != EAGAIN && error != EEXIST;
    return error;
}

// The lock is checked to be on the file the claim's path names, so that a
// file removed between its opening and its lock is not taken for the claim.
int ZoFileClaim::lockClaimFile() {
    for (int turn = 0; turn < kTakeTurns; ++turn) {
        bool made = false;
        const int fd = openClaimFile(mPath, made);
        if (fd < 0 && errno == EEXIST)
            continue; // made by another engine since we looked
        if (fd < 0)
            return errno;
        if (const int error = lockWholeFile(fd)) {
            close(fd);
            return error;
        }
        mFd = fd;
        if (namesLockedFile())
            return settleClaimFile(made);
        close(std::exchange(mFd, -1));
    }
    return EAGAIN;
}

// Under the lock. A claim file found there was left by an engine that no
// longer runs, or by one that is still making it and has not locked it yet;
// only a left one carries its role. The file then says this engine's role.
int ZoFileClaim::settleClaimFile(bool made) {
    struct stat status {};
    if (fstat(mFd, &status) != 0 || status.st_size > kLongestClaimFile) {
        close(std::exchange(mFd, -1));
        return EEXIST;
    }
    const char role = static_cast<char>(mRole);
    mLeftByDeadEngine = !made && roleMark(mFd) == role;
    mLeftFile = mLeftByDeadEngine ? leftRegularFile(mName) : std::nullopt;
    if (!mLeftByDeadEngine && pwrite(mFd, &role, 1, 0) != 1) {
        // Unmarked, the claim leaves a later engine nothing to take over,
        // which is no worse.
    }
    return 0;
}

void ZoFileClaim::release() {
    mUnavailable = false;
    mLeftByDeadEngine = false;
    mLeftFile.reset();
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
