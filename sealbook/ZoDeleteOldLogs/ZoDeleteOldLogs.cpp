#include "ZoDeleteOldLogs/ZoDeleteOldLogs.h"
#include "ZoDeleteOldLogs/ZoBackgroundCleanUp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

#include "ZoLiveLogMark.h"
#include "ZoTimeStamp/ZoLocalTime.h"

namespace {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Clock ticks counted wide enough for any stamp and any supported span, so
// that range bounds far beyond the clock's own range compare exactly.
__extension__ typedef __int128 WideTicks;

constexpr std::string::size_type kStampLength = 14;
constexpr WideTicks kTicksPerSecond =
    std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();

// The largest day count whose hours (days x 24) fit a signed 32-bit value;
// larger counts are taken as this one.
constexpr std::int64_t kMaxDays = 89478485;

WideTicks spanTicks(int days) {
    const std::int64_t limited = std::clamp<std::int64_t>(days, -kMaxDays, kMaxDays);
    return WideTicks{limited} * 24 * 3600 * kTicksPerSecond;
}

WideTicks nowTicks() {
    return Clock::now().time_since_epoch().count();
}

// Ticks of the first 14-digit run in the file name, if there is one.
std::optional<WideTicks> stampTicks(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    const std::regex stampPattern(R"(\d{14})", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(name, match, stampPattern)) {
        return std::nullopt;
    }
    return WideTicks{ZoLocalTime::secondsOfStamp(match.str())} * kTicksPerSecond;
}

[[noreturn]] void throwFileSystemError(const char* what, const std::filesystem::path& path,
                                       int error) {
    throw std::filesystem::filesystem_error(what, path,
                                            std::error_code(error, std::generic_category()));
}

// A folder opened once, whose entries are looked at and removed by name
// relative to that handle: renaming the folder, or putting a link in its
// place, cannot send a removal elsewhere.
class OpenFolder {
public:
    explicit OpenFolder(const std::filesystem::path& folder) : path_(folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            error_ = errno;
            return;
        }
        dir_ = ::fdopendir(fd);
        if (dir_ == nullptr) {
            error_ = errno;
            ::close(fd);
        }
    }
    ~OpenFolder() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    bool isOpen() const { return dir_ != nullptr; }

    // Whether the open failed because no folder is there to open: nothing
    // at the path, no folder, a loop of links or a name too long to lead
    // anywhere. Anything else, a folder that may not be listed among them,
    // is a file-system error.
    bool isMissing() const {
        return error_ == ENOENT || error_ == ENOTDIR || error_ == ELOOP || error_ == ENAMETOOLONG;
    }

    [[noreturn]] void throwOpenError() const {
        throwFileSystemError("cannot open directory", path_, error_);
    }

    // The next entry's name, "." and ".." passed over; null at the end.
    const char* nextName() {
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir_);
            if (entry == nullptr) {
                if (errno != 0) {
                    throwFileSystemError("cannot read directory", path_, errno);
                }
                return nullptr;
            }
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
                return entry->d_name;
            }
        }
    }

    // Links followed; an entry that is gone, or a link that leads to no
    // file (its target missing, or a loop of links), is no regular file.
    bool isRegularFile(const char* name) const {
        struct stat status {};
        if (::fstatat(::dirfd(dir_), name, &status, 0) == 0) {
            return S_ISREG(status.st_mode);
        }
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            return false;
        }
        throwFileSystemError("cannot get file status", path_ / name, errno);
    }

    // Whether a sink holds the entry open as its log.
    bool isLive(const char* name) const { return isLiveLog(::dirfd(dir_), name); }

    // A link is removed itself, never its target; an entry removed by
    // someone else meanwhile is no error.
    void remove(const char* name) const {
        if (::unlinkat(::dirfd(dir_), name, 0) != 0 && errno != ENOENT) {
            throwFileSystemError("cannot remove", path_ / name, errno);
        }
    }

private:
    std::filesystem::path path_;
    DIR* dir_ = nullptr;
    int error_ = 0;
};

// A log whose name carries the start of a long-running writer outlives its
// days while that writer still appends to it.
void removeUnlessLive(const OpenFolder& opened, const std::filesystem::path& folder,
                      const char* name) {
    if (!opened.isLive(name)) {
        opened.remove(name);
        return;
    }
    std::cerr << "Skipping live log: " << std::quoted((folder / name).string()) << std::endl;
}

// What concerns one entry alone, a log that may not be removed among them,
// is reported, and the clean-up goes on with the next.
void cleanUpEntry(const OpenFolder& opened, const std::filesystem::path& folder, const char* name,
                  int days) {
    try {
        if (std::filesystem::path(name).extension() == ".log" &&
            !is_file_within_days_range(name, days) && opened.isRegularFile(name)) {
            removeUnlessLive(opened, folder, name);
        }
    } catch (const std::filesystem::filesystem_error& error) {
        std::cerr << "Error: " << error.what() << std::endl;
    }
}

} // namespace

TimePoint timestamp_to_timepoint(const std::string& stamp) {
    if (stamp.size() != kStampLength) {
        return TimePoint::min();
    }
    const std::time_t seconds = ZoLocalTime::secondsOfStamp(stamp);
    if (!ZoLocalTime::fitsTimePoint(seconds)) {
        return seconds < 0 ? TimePoint::min() : TimePoint::max();
    }
    return Clock::from_time_t(seconds);
}

bool is_file_within_days_range(const std::filesystem::path& file, int days) {
    const std::optional<WideTicks> stamp = stampTicks(file);
    if (!stamp) {
        return false;
    }
    const WideTicks now = nowTicks();
    const WideTicks span = spanTicks(days);
    return now - span <= *stamp && *stamp <= now + span;
}

bool is_file_older_than_days(const std::filesystem::path& file, int days) {
    const std::optional<WideTicks> stamp = stampTicks(file);
    if (!stamp) {
        return false;
    }
    return *stamp < nowTicks() - spanTicks(days);
}

void delete_old_logs_by_filename(const std::filesystem::path& folder, int days) {
    // A negative count leaves no range at all, so every ".log" file would go.
    if (days < 0) {
        std::cerr << "Day count must not be negative: " << days << std::endl;
        return;
    }
    OpenFolder opened(folder);
    if (!opened.isOpen()) {
        if (!opened.isMissing()) {
            opened.throwOpenError();
        }
        std::cerr << "Directory does not exist: " << std::quoted(folder.string()) << std::endl;
        return;
    }
    while (const char* name = opened.nextName()) {
        cleanUpEntry(opened, folder, name, days);
    }
}

void deleteOldLogs(const std::filesystem::path& folder, int days) {
    delete_old_logs_by_filename(folder, days);
}

void cleanUpInBackground(const std::filesystem::path& folder, int days) noexcept {
    try {
        delete_old_logs_by_filename(folder, days);
    } catch (...) {
        // An error ends this clean-up alone.
    }
}

void deleteOldLogsAsync(const std::filesystem::path& folder, int days) {
    std::thread([folder, days] { cleanUpInBackground(folder, days); }).detach();
}
