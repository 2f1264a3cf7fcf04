#include "ZoOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

// A hidden name with an ending that no log or user file carries, short
// enough for any final name the folder takes. The runs writing one output
// at the same time each take a slot of their own, the lowest one free.
const std::string TemporaryPrefix = ".";
const std::string TemporarySuffix = ".sealbook-partial";
constexpr std::size_t NameMax = 255;
constexpr int Slots = 100;
constexpr std::size_t SlotDigits = 2;

std::string temporaryName(const std::string& name, int slot) {
    const std::size_t room =
        NameMax - TemporaryPrefix.size() - 1 - SlotDigits - TemporarySuffix.size();
    return TemporaryPrefix + name.substr(0, room) + "." + std::to_string(slot) + TemporarySuffix;
}

[[noreturn]] void throwError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Locks the whole file `fd` is open on, for as long as that open file
// lives: the lock goes when the last descriptor to it is closed, by the
// process or by its end.
bool lockFile(int fd, short type, int command) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int result;
    do
        result = ::fcntl(fd, command, &lock);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

// Whether `name` in `folder` is the file open on `fd`.
bool namesFile(int folder, const std::string& name, int fd) {
    struct stat byName {};
    struct stat byDescriptor {};
    return ::fstatat(folder, name.c_str(), &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &byDescriptor) == 0 && byName.st_dev == byDescriptor.st_dev &&
           byName.st_ino == byDescriptor.st_ino;
}

enum class Slot { absent, taken, freed };

// Removes the temporary file `name` when its writer is gone: no lock is held
// on it, and none can be taken while this one holds its own.
Slot freeSlot(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Slot::absent : Slot::taken;
    struct stat status {};
    const bool leftover = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                          lockFile(fd, F_RDLCK, F_OFD_SETLK) && namesFile(folder, name, fd) &&
                          ::unlinkat(folder, name.c_str(), 0) == 0;
    ::close(fd);
    return leftover ? Slot::freed : Slot::taken;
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

// The permissions of a regular file at the final name, which must be
// writable; none when there is none.
std::optional<mode_t> ZoOutputFile::replacedMode() const {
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
    return status.st_mode & 07777;
}

void ZoOutputFile::create(mode_t mode) {
    const std::optional<mode_t> replaced = replacedMode();
    for (int slot = 0; slot < Slots; ++slot) {
        if (!claim(temporaryName(name_, slot), replaced.value_or(mode) & 0777))
            continue;
        removeLeftoversAfter(slot);
        if (replaced)
            setPermissions(*replaced);
        return;
    }
    throwError("cannot create output file", path_, EBUSY);
}

// Takes `temporary` for this run, in place of a leftover; false when a
// living run holds it.
bool ZoOutputFile::claim(const std::string& temporary, mode_t mode) {
    const auto create = [&] {
        return ::openat(folder_, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    };
    int fd = create();
    if (fd < 0 && errno == EEXIST) {
        if (freeSlot(folder_, temporary) != Slot::freed)
            return false;
        fd = create();
    }
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throwError("cannot create output file", path_, errno);
    }
    // Until it is locked the new file may be taken for a leftover and
    // removed; the name is trusted only once the lock is held. A lock held
    // by another, who may hold it for ever, leaves the file to that holder.
    if (!lockFile(fd, F_WRLCK, F_OFD_SETLK)) {
        const int error = errno;
        ::close(fd);
        if (error == EAGAIN || error == EACCES)
            return false;
        throwError("cannot lock output file", path_, error);
    }
    if (!namesFile(folder_, temporary, fd)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    temporary_ = temporary;
    return true;
}

// A killed run leaves its temporary file in its slot; the slots above this
// run's are cleared of such files up to the first free one.
void ZoOutputFile::removeLeftoversAfter(int slot) const {
    for (int next = slot + 1; next < Slots; ++next) {
        if (freeSlot(folder_, temporaryName(name_, next)) == Slot::absent)
            return;
    }
}

void ZoOutputFile::setPermissions(mode_t mode) {
    if (::fchmod(fd_, mode) != 0)
        throwError("cannot set permissions", path_, errno);
}

void ZoOutputFile::commit() {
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
    freeSlot(AT_FDCWD, file.string());
}
