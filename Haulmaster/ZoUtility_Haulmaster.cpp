#include "ZoUtility_Haulmaster.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "ZoString/ZoString.h"

namespace {

struct OpenWay {
    int flags;
    const char* mode; // for the stream
};

OpenWay openWay(ZoOpenMode mode) {
    switch (mode) {
    case ZoOpenMode::Read:
        return {O_RDONLY, "rb"};
    case ZoOpenMode::Update:
        return {O_RDWR, "rb+"};
    case ZoOpenMode::Append:
        return {O_WRONLY | O_APPEND | O_CREAT, "ab"};
    case ZoOpenMode::Anew:
        break;
    }
    return {O_RDWR | O_CREAT | O_TRUNC, "wb+"};
}

// The error of a file that is there but no regular file.
int notRegularFileError(mode_t type) {
    if (S_ISLNK(type))
        return ELOOP;
    return S_ISDIR(type) ? EISDIR : ENXIO;
}

// Opens the path without following a link in its place; the descriptor of
// the regular file opened, else -1 with errno set. O_NONBLOCK keeps a FIFO
// there from holding the open.
int openRegularDescriptorOf(const std::string& path, int flags, struct stat& status) {
    int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    int error = fstat(fd, &status) != 0 ? errno : 0;
    if (error == 0 && !S_ISREG(status.st_mode))
        error = notRegularFileError(status.st_mode);
    if (error == 0)
        return fd;
    close(fd);
    errno = error;
    return -1;
}

// The regular file's descriptor as a blocking stream; 0 or the system's
// error number.
int streamOf(FILE** file, int fd, const char* mode) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return errno;
    *file = fdopen(fd, mode);
    return *file ? 0 : errno;
}

// The longest name of a folder entry.
constexpr size_t kNameMax = 255;

// The source is the very file that the target entry names: a rename would
// then do nothing.
bool isSameFile(const std::string& source, const std::string& target) {
    struct stat sourceStatus;
    struct stat targetStatus;
    return stat(source.c_str(), &sourceStatus) == 0 && lstat(target.c_str(), &targetStatus) == 0 &&
           sourceStatus.st_dev == targetStatus.st_dev && sourceStatus.st_ino == targetStatus.st_ino;
}

// Before a new file is made, a regular file there is removed, so the new
// file is no file that another name shares; anything else stays. Where the
// folder refuses the removal, `inPlace` says that the file may still be
// emptied where it is, once it is shown to have no other name.
int removeForNewFile(const std::string& path, bool& inPlace) {
    inPlace = false;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return 0;
    if (!S_ISREG(status.st_mode))
        return notRegularFileError(status.st_mode);
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return 0;
    inPlace = errno == EACCES || errno == EPERM;
    return inPlace ? 0 : errno;
}

// Empties the file opened in place of a new one, when the file has no other
// name: it is then nobody else's file. Else the folder's refusal stands.
int emptyInPlace(int fd, const struct stat& status) {
    if (status.st_nlink != 1)
        return EACCES;
    return ftruncate(fd, 0) == 0 ? 0 : errno;
}

// A hidden name made of `entry` fits the folder entry and a system call.
bool fitsFolderEntry(const std::string& folder, const std::string& entry) {
    return entry.size() <= kNameMax && folder.size() + entry.size() < PATH_MAX;
}

// The first byte of the UTF-8 character that holds byte `at` of the text
// (`at` itself past its end), so that a name cut there stays whole text.
size_t characterStart(const std::string& text, size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

// 64-bit FNV-1a of the text, as 16 hexadecimal digits: the same in every
// process and build, so that engines of two processes make the same name.
std::string digestText(const std::string& text) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return digits;
}

} // namespace

int ZoUtilTransfer::fopen_s_utf8(FILE** file, const char* path, const char* mode) {
    if (!file)
        return EINVAL;
    errno = 0;
    *file = (path && mode) ? std::fopen(path, mode) : nullptr;
    if (*file)
        return 0;
    return errno ? errno : EINVAL;
}

int ZoUtilTransfer::openRegularFile(FILE** file, const std::string& path, ZoOpenMode mode) {
    *file = nullptr;
    bool inPlace = false;
    if (mode == ZoOpenMode::Anew) {
        if (int error = removeForNewFile(path, inPlace))
            return error;
    }
    const OpenWay way = openWay(mode);
    // O_NOFOLLOW and the check of the opened file hold even when the path
    // changes meanwhile; a file emptied in place is judged as opened.
    struct stat status;
    int fd = openRegularDescriptorOf(path, inPlace ? O_RDWR : way.flags, status);
    if (fd < 0)
        return errno;
    int error = inPlace ? emptyInPlace(fd, status) : 0;
    if (error == 0)
        error = streamOf(file, fd, way.mode);
    if (error != 0)
        close(fd);
    return error;
}

int64_t ZoUtilTransfer::regularFileSize(const std::string& path) {
    struct stat status;
    int fd = openRegularDescriptorOf(path, O_RDONLY, status);
    if (fd < 0)
        return -1;
    close(fd);
    return status.st_size;
}

bool ZoUtilTransfer::nameFitsFolder(const std::string& path) {
    if (path.size() >= PATH_MAX)
        return false;
    const std::filesystem::path file(path);
    std::filesystem::path folder = file.parent_path();
    std::error_code missing;
    while (folder.has_relative_path() && !std::filesystem::exists(folder, missing))
        folder = folder.parent_path();
    long longest = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    if (longest <= 0)
        longest = NAME_MAX;
    return file.filename().native().size() <= static_cast<size_t>(longest);
}

bool ZoUtilTransfer::removeFile(const std::string& path) {
    if (path.empty())
        return false;
    std::remove(path.c_str());
    return true;
}

bool ZoUtilTransfer::fileExist(const std::string& path) {
    return regularFileSize(path) >= 0;
}

int64_t ZoUtilTransfer::fileSize(const std::string& path) {
    return std::max<int64_t>(regularFileSize(path), 0);
}

bool ZoUtilTransfer::moveFile(const std::string& source, const std::string& target) {
    if (source.empty() || target.empty())
        return false;
    if (ZoString::caseInsensitiveCompare(source, target))
        return false;
    if (!fileExist(source) || isSameFile(source, target))
        return false;
    // rename() replaces the target atomically, so a failed move keeps it.
    return std::rename(source.c_str(), target.c_str()) == 0;
}

int ZoUtilTransfer::openRegularDescriptor(const std::string& path, int flags) {
    struct stat status;
    return openRegularDescriptorOf(path, flags, status);
}

std::optional<ZoFileIdentity> ZoUtilTransfer::identityAt(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    return ZoFileIdentity{status.st_dev, status.st_ino};
}

std::optional<ZoFileIdentity> ZoUtilTransfer::identityOf(int fd) {
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0)
        return std::nullopt;
    return ZoFileIdentity{status.st_dev, status.st_ino};
}

namespace {

struct flock writeLock(off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return lock;
}

} // namespace

int ZoUtilTransfer::lockForWriting(int fd, off_t start, off_t length) {
    struct flock lock = writeLock(start, length);
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0)
        return 0;
    return errno == EACCES ? EAGAIN : errno;
}

bool ZoUtilTransfer::isLockedElsewhere(int fd, off_t start, off_t length) {
    struct flock probe = writeLock(start, length);
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

std::string ZoUtilTransfer::hiddenSiblingPath(const std::string& path, const std::string& suffix) {
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const std::string folder = path.substr(0, nameStart);
    const std::string name = path.substr(nameStart);
    if (fitsFolderEntry(folder, "." + name + suffix))
        return folder + "." + name + suffix;
    // Names cut alike stay apart by a digest of the whole name.
    const std::string tail = "~" + digestText(name) + suffix;
    const size_t added = 1 + tail.size();
    const size_t pathRoom = PATH_MAX - 1 > nameStart + added ? PATH_MAX - 1 - nameStart - added : 0;
    return folder + "." +
           name.substr(0, characterStart(name, std::min(kNameMax - added, pathRoom))) + tail;
}

bool ZoUtilTransfer::isHiddenName(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const auto endsWith = [&name](const std::string& suffix) {
        return name.size() > suffix.size() &&
               name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return name.size() > 1 && name[0] == '.' &&
           (endsWith(kClaimSuffix) || endsWith(kFreshCopySuffix));
}
