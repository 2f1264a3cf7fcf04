/*
 * Converts local calendar fields, given directly or read from a digit stamp, to seconds, and
 * checks that seconds fit a system-clock time point.
 */
#include "ZoTimeStamp/ZoLocalTime.h"

#include <chrono>

namespace ZoLocalTime {
namespace {

int field(const std::string& stamp, std::string::size_type position,
          std::string::size_type length) {
    return std::stoi(stamp.substr(position, length), nullptr, 10);
}

} // namespace

std::time_t secondsOf(std::tm fields) {
    fields.tm_isdst = -1;
    return std::mktime(&fields);
}

std::time_t secondsOfStamp(const std::string& stamp) {
    std::tm fields{};
    // tm counts years from 1900 and months from 0, hence the two subtractions.
    fields.tm_year = field(stamp, 0, 4) - 1900;
    fields.tm_mon = field(stamp, 4, 2) - 1;
    fields.tm_mday = field(stamp, 6, 2);
    fields.tm_hour = field(stamp, 8, 2);
    fields.tm_min = field(stamp, 10, 2);
    fields.tm_sec = field(stamp, 12, 2);
    return secondsOf(fields);
}

bool fitsTimePoint(std::time_t seconds) {
    using std::chrono::system_clock;
    constexpr auto limit =
        std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
    // The strict bounds leave room for the part under a second allowed either way.
    return seconds > -limit && seconds < limit;
}

} // namespace ZoLocalTime
