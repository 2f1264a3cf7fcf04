#include "ZoOutputFile.h"

#include "ZoFileIdentity.h"
#include "ZoFileLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A hidden name beside the final name, with an ending that no log or user
// file carries: the final name, cut to leave room, then the process id and a
// random number. Living runs never share one, since each makes its own with
// O_EXCL, and a name that a dead run left is not made again once removed, so
// a name is only ever one run's, whatever the final name's length.
const std::string TemporaryPrefix = ".";
const std::string TemporarySuffix = ".sealbook-partial";
constexpr std::size_t NameMax = 255;
// ".", a process id of up to 10 digits, "-", 16 hexadecimal digits.
constexpr std::size_t UniqueMax = 1 + 10 + 1 + 16;
// A new temporary file can be lost only to a run clearing leftovers in the
// instant before it is locked; each attempt makes a new name.
constexpr int Attempts = 16;
// What a temporary file is made with: no one but its writer reads or writes
// a part of an output, whatever the output's bits become.
constexpr mode_t PrivateMode = 0600;

// What every temporary name of the final name `name` begins with.
std::string temporaryStart(const std::string& name) {
    const std::size_t room = NameMax - TemporaryPrefix.size() - UniqueMax - TemporarySuffix.size();
    return TemporaryPrefix + name.substr(0, room) + ".";
}

// The system's random number; the clock's where it has none to give, since
// O_EXCL keeps living runs apart anyway.
std::uint64_t randomNumber() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) == sizeof value)
        return value;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

std::string temporaryName(const std::string& name) {
    char unique[UniqueMax + 1];
    std::snprintf(unique, sizeof unique, "%d-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(randomNumber()));
    return temporaryStart(name) + unique + TemporarySuffix;
}

[[noreturn]] void throwError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Locks the whole file `fd` is open on, for as long as that open file
// lives: the lock goes when the last descriptor to it is closed, by the
// process or by its end.
bool lockFile(int fd, short type, int command) {
    struct flock lock = lockRange(type);
    return applyLock(fd, command, lock) == 0;
}

// Removes the temporary file `name` when its writer is gone: no lock is held
// on it, and none can be taken while this one holds its own. The name is
// removed only while it still names the file so locked, and no other run
// makes that name again.
void removeIfLeftover(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        lockFile(fd, F_RDLCK, F_OFD_SETLK) &&
        namesFile(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, status))
        ::unlinkat(folder, name.c_str(), 0);
    ::close(fd);
}

} // namespace

ZoOutputFolder ZoOutputFolder::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwError("cannot open directory", path, errno);
    return ZoOutputFolder(fd, path);
}

ZoOutputFolder ZoOutputFolder::containing(const fs::path& file) {
    const fs::path folder = file.parent_path();
    return open(folder.empty() ? "." : folder);
}

ZoOutputFolder::~ZoOutputFolder() {
    if (fd_ >= 0)
        ::close(fd_);
}

ZoOutputFolder::ZoOutputFolder(ZoOutputFolder&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

ZoOutputFolder ZoOutputFolder::duplicate() const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throwError("cannot duplicate directory descriptor", path_, errno);
    return ZoOutputFolder(fd, path_);
}

ZoOutputFolder ZoOutputFolder::child(const std::string& name) const {
    const fs::path path = path_ / name;
    if (::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST)
        throwError("cannot create directory", path, errno);
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throwError("cannot open directory", path, errno);
    return ZoOutputFolder(fd, path);
}

ZoOutputFolder::Entry ZoOutputFolder::entry(const std::string& name) const {
    struct stat status {};
    if (::fstatat(fd_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISREG(status.st_mode) ? Entry::regularFile : Entry::other;
    if (errno != ENOENT)
        throwError("cannot check output file", path_ / name, errno);
    return Entry::absent;
}

ZoOutputFile::ZoOutputFile(int folder, const fs::path& path, bool durable, Existing existing)
    : folder_(folder), path_(path), name_(path.filename().string()), durable_(durable),
      existing_(existing) {}

ZoOutputFile::~ZoOutputFile() {
    // Removed while still locked, so that the name is this run's own.
    if (!temporary_.empty())
        ::unlinkat(folder_, temporary_.c_str(), 0);
    if (fd_ >= 0)
        ::close(fd_);
}

// The permission bits of a regular file at the final name, which must be
// writable, without its set-id and sticky bits; none when there is none, or
// when the output replaces nothing: then a file that another run put there
// meanwhile only stops the rename.
std::optional<mode_t> ZoOutputFile::replacedMode() const {
    if (existing_ == Existing::keep)
        return std::nullopt;
    struct stat status {};
    if (::fstatat(folder_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            throwError("cannot create output file", path_, errno);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode))
        return std::nullopt;
    if (::faccessat(folder_, name_.c_str(), W_OK, AT_EACCESS) != 0)
        throwError("cannot create output file", path_, errno);
    return status.st_mode & 0777;
}

// A replaced output whose file was more open than its input may be read by
// no one its input may not.
void ZoOutputFile::create(mode_t mode) {
    const std::optional<mode_t> replaced = replacedMode();
    mode_ = replaced.value_or(0777) & mode & 0777;
    for (int attempt = 0; attempt < Attempts; ++attempt) {
        if (claim(temporaryName(name_)))
            return;
    }
    throwError("cannot create output file", path_, EBUSY);
}

// Makes `temporary` this run's file; false when it was lost before it was
// locked, or the name exists.
bool ZoOutputFile::claim(const std::string& temporary) {
    const int fd = ::openat(folder_, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, PrivateMode);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throwError("cannot create output file", path_, errno);
    }
    // Until it is locked the new file may be taken for a leftover, by a run
    // that then removes it; the name is trusted only once the lock is held
    // and the name still leads to the file. Nothing was written to a file
    // so lost.
    if (!lockFile(fd, F_WRLCK, F_OFD_SETLK)) {
        const int error = errno;
        ::close(fd);
        if (error == EAGAIN || error == EACCES)
            return false;
        throwError("cannot lock output file", path_, error);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 ||
        !namesFile(folder_, temporary.c_str(), AT_SYMLINK_NOFOLLOW, status)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    temporary_ = temporary;
    createdMode_ = status.st_mode & 0777;
    return true;
}

void ZoOutputFile::setPermissions(mode_t mode) {
    mode_ = mode & 0777;
}

void ZoOutputFile::commit() {
    // The file is whole: only now may others read it, if its bits say so.
    if (mode_ != createdMode_ && ::fchmod(fd_, mode_) != 0)
        throwError("cannot set permissions", path_, errno);
    if (durable_ && ::fsync(fd_) != 0)
        throwError("cannot write output file", path_, errno);
    // Closing reports a write that failed late; a second descriptor keeps
    // the lock until the rename, so that no run takes the file for a
    // leftover in between.
    const int held = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (held < 0)
        throwError("cannot write output file", path_, errno);
    if (::close(std::exchange(fd_, held)) != 0)
        throwError("cannot write output file", path_, errno);
    const unsigned int flags = existing_ == Existing::keep ? RENAME_NOREPLACE : 0;
    if (::renameat2(folder_, temporary_.c_str(), folder_, name_.c_str(), flags) != 0)
        throwError("cannot rename output file", path_, errno);
    temporary_.clear();
    ::close(std::exchange(fd_, -1));
    if (durable_ && ::fsync(folder_) != 0)
        throwError("cannot write output file", path_, errno);
}

bool isTemporaryOutputName(const std::string& name) {
    return name.size() > TemporaryPrefix.size() + TemporarySuffix.size() &&
           name.compare(0, TemporaryPrefix.size(), TemporaryPrefix) == 0 &&
           name.compare(name.size() - TemporarySuffix.size(), TemporarySuffix.size(),
                        TemporarySuffix) == 0;
}

void removeLeftoverOutput(const fs::path& file) {
    removeIfLeftover(AT_FDCWD, file.string());
}

void removeLeftoverOutputs(int folder, const std::string& name) {
    const std::string start = name.empty() ? TemporaryPrefix : temporaryStart(name);
    std::vector<std::string> found;
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (listing == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string candidate = entry->d_name;
        if (isTemporaryOutputName(candidate) && candidate.compare(0, start.size(), start) == 0)
            found.push_back(candidate);
    }
    ::closedir(listing);
    for (const std::string& leftover : found)
        removeIfLeftover(folder, leftover);
}
