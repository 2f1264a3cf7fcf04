#include "ZoOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A hidden name with an ending that no log or user file carries, short
// enough for any final name the folder takes.
const std::string TemporaryPrefix = ".";
const std::string TemporarySuffix = ".sealbook-partial";
constexpr std::size_t NameMax = 255;

std::string temporaryName(const std::string& name) {
    const std::size_t room = NameMax - TemporaryPrefix.size() - TemporarySuffix.size();
    return TemporaryPrefix + name.substr(0, room) + TemporarySuffix;
}

[[noreturn]] void throwError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

} // namespace

ZoOutputFolder ZoOutputFolder::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwError("cannot open directory", path, errno);
    return ZoOutputFolder(fd);
}

ZoOutputFolder ZoOutputFolder::containing(const fs::path& file) {
    const fs::path folder = file.parent_path();
    return open(folder.empty() ? "." : folder);
}

ZoOutputFolder::~ZoOutputFolder() {
    if (fd_ >= 0)
        ::close(fd_);
}

ZoOutputFolder::ZoOutputFolder(ZoOutputFolder&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

ZoOutputFolder ZoOutputFolder::duplicate() const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throwError("cannot duplicate directory descriptor", fs::path(), errno);
    return ZoOutputFolder(fd);
}

std::optional<ZoOutputFolder> ZoOutputFolder::child(const std::string& name,
                                                    const fs::path& shown) const {
    if (::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST)
        throwError("cannot create directory", shown, errno);
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return ZoOutputFolder(fd);
    if (errno == ELOOP || errno == ENOTDIR)
        return std::nullopt;
    throwError("cannot open directory", shown, errno);
}

ZoOutputFolder::Entry ZoOutputFolder::entry(const std::string& name) const {
    struct stat status {};
    if (::fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Entry::absent : Entry::other;
    return S_ISREG(status.st_mode) ? Entry::regularFile : Entry::other;
}

ZoOutputFile::ZoOutputFile(int folder, const std::string& name, bool durable)
    : folder_(folder), name_(name), temporary_(temporaryName(name)), durable_(durable) {}

ZoOutputFile::~ZoOutputFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (created_)
        ::unlinkat(folder_, temporary_.c_str(), 0);
}

bool ZoOutputFile::keepMode(std::optional<mode_t>& mode) const {
    struct stat status {};
    if (::fstatat(folder_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISREG(status.st_mode))
        return true;
    if (::faccessat(folder_, name_.c_str(), W_OK, AT_EACCESS) != 0)
        return false;
    if (!mode)
        mode = status.st_mode & 07777;
    return true;
}

bool ZoOutputFile::create(std::optional<mode_t> mode) {
    if (!keepMode(mode))
        return false;
    if (::unlinkat(folder_, temporary_.c_str(), 0) != 0 && errno != ENOENT)
        return false;
    fd_ = ::openat(folder_, temporary_.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0)
        return false;
    created_ = true;
    return !mode || ::fchmod(fd_, *mode) == 0;
}

bool ZoOutputFile::commit() {
    if (durable_ && ::fsync(fd_) != 0)
        return false;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        return false;
    if (::renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0)
        return false;
    created_ = false;
    return !durable_ || ::fsync(folder_) == 0;
}

bool isTemporaryOutputName(const std::string& name) {
    return name.size() > TemporaryPrefix.size() + TemporarySuffix.size() &&
           name.compare(0, TemporaryPrefix.size(), TemporaryPrefix) == 0 &&
           name.compare(name.size() - TemporarySuffix.size(), TemporarySuffix.size(),
                        TemporarySuffix) == 0;
}
