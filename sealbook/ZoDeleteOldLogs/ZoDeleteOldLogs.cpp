#include "ZoDeleteOldLogs/ZoDeleteOldLogs.h"

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <optional>
#include <regex>
#include <thread>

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
    if (!std::filesystem::is_directory(std::filesystem::status(folder))) {
        std::cerr << "Directory does not exist: " << std::quoted(folder.string()) << std::endl;
        return;
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().extension() == ".log" &&
            !is_file_within_days_range(entry.path(), days)) {
            std::filesystem::remove(entry.path());
        }
    }
}

void deleteOldLogs(const std::filesystem::path& folder, int days) {
    delete_old_logs_by_filename(folder, days);
}

void deleteOldLogsAsync(const std::filesystem::path& folder, int days) {
    std::thread([folder, days] {
        try {
            delete_old_logs_by_filename(folder, days);
        } catch (...) {
            // Nobody waits for this thread; an error ends the clean-up alone.
        }
    }).detach();
}
