#include "ZoUtility_Haulmaster.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>

#include "ZoString/ZoString.h"

namespace {

// Asked before opening: opening a FIFO would wait for a writer.
bool isRegularFile(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The source, after links, is the very file that the target entry names: a
// rename would then do nothing, or replace the file with a link to itself.
bool isSameFile(const std::string& source, const std::string& target) {
    struct stat sourceStatus;
    struct stat targetStatus;
    return stat(source.c_str(), &sourceStatus) == 0 && lstat(target.c_str(), &targetStatus) == 0 &&
           sourceStatus.st_dev == targetStatus.st_dev && sourceStatus.st_ino == targetStatus.st_ino;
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

bool ZoUtilTransfer::removeFile(const std::string& path) {
    if (path.empty())
        return false;
    std::remove(path.c_str());
    return true;
}

bool ZoUtilTransfer::fileExist(const std::string& path) {
    if (path.empty() || !isRegularFile(path))
        return false;
    FILE* file = nullptr;
    if (fopen_s_utf8(&file, path.c_str(), "rb") != 0)
        return false;
    std::fclose(file);
    return true;
}

int64_t ZoUtilTransfer::fileSize(const std::string& path) {
    if (path.empty() || !isRegularFile(path))
        return 0;
    FILE* file = nullptr;
    if (fopen_s_utf8(&file, path.c_str(), "rb") != 0)
        return 0;
    int64_t size = 0;
    if (fseeko(file, 0, SEEK_END) == 0)
        size = ftello(file);
    std::fclose(file);
    return size > 0 ? size : 0;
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
