#pragma once

#include <ctime>
#include <string>

// Local-time conversions shared by the stamp readers. Internal to
// libsealbook.
namespace ZoLocalTime {

// Seconds of a calendar record in local time. Daylight saving is decided by
// the C library for the date in question, never assumed off: a summer stamp
// taken as standard time would come back one hour away from the instant
// that wrote it. Out-of-range fields carry over; -1 when mktime fails.
std::time_t secondsOf(std::tm fields);

// Seconds of the 14 characters at the start of `stamp` (at least 14 long),
// read as year, month, day, hour, minute and second, each with std::stoi in
// base 10. Throws what std::stoi throws for a field without a number.
std::time_t secondsOfStamp(const std::string& stamp);

// Whether `seconds`, plus less than one second either way, fits a
// system-clock time point without overflow.
bool fitsTimePoint(std::time_t seconds);

} // namespace ZoLocalTime
