#include "ZoTimeStamp/ZoTimeStamp.h"

#include <iomanip>
#include <regex>
#include <sstream>

#include "ZoTimeStamp/ZoLocalTime.h"

namespace {

constexpr std::string::size_type kStampLength = 14;
constexpr std::string::size_type kMilliStampLength = 17;
constexpr char kStampFormat[] = "%Y%m%d%H%M%S";

// The local time of `seconds` in the 14-digit form, or empty when it cannot
// be computed or its year does not have four digits.
std::string localStamp(std::time_t seconds) {
    std::tm fields{};
    if (localtime_r(&seconds, &fields) == nullptr) {
        return {};
    }
    const long year = 1900L + fields.tm_year;
    if (year < 1000 || year > 9999) {
        return {};
    }
    std::ostringstream text;
    text << std::put_time(&fields, kStampFormat);
    return text.str();
}

// A stamp followed by the milliseconds in three zero-filled digits, or empty
// when the stamp is.
std::string withMilliseconds(const std::string& stamp, long long milliseconds) {
    if (stamp.empty()) {
        return {};
    }
    std::ostringstream text;
    text << stamp << std::setw(3) << std::setfill('0') << milliseconds;
    return text.str();
}

} // namespace

std::string ZoTimeStamp::extractTimeStampString(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    // The first 14 digits of the first run of at least 14. Only the capture
    // counts, so the rest of the run is not matched: the library's matcher
    // recurses once per repeated character and would exhaust the stack on a
    // long run of digits.
    thread_local const std::regex timePattern(R"((\d{14}))", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(text, match, timePattern)) {
        return {};
    }
    return match[1].str();
}

std::time_t ZoTimeStamp::timeStamp(const std::string& text) {
    if (text.size() < kStampLength) {
        return -1;
    }
    std::tm fields{};
    std::istringstream input(text.substr(0, kStampLength));
    input >> std::get_time(&fields, kStampFormat);
    if (input.fail()) {
        return -1;
    }
    return ZoLocalTime::secondsOf(fields);
}

std::string ZoTimeStamp::timeStampString(std::time_t seconds) {
    if (seconds == -1) {
        return {};
    }
    return localStamp(seconds);
}

std::time_t ZoTimeStamp::currentTimeStamp() {
    return std::time(nullptr);
}

std::string ZoTimeStamp::currentTimeStampString() {
    return timeStampString(std::time(nullptr));
}

std::string ZoTimeStamp::extractMilliTimeStampString(const std::string& text) {
    const std::regex milliPattern(R"(\d{17})", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(text, match, milliPattern)) {
        return {};
    }
    return match.str();
}

ZoTimeStamp::TimePoint ZoTimeStamp::milliTimeStamp(const std::string& text) {
    if (text.size() != kMilliStampLength) {
        return TimePoint{};
    }
    try {
        const std::time_t seconds = ZoLocalTime::secondsOfStamp(text);
        const int milliseconds = std::stoi(text.substr(kStampLength, 3), nullptr, 10);
        if (seconds == -1 || !ZoLocalTime::fitsTimePoint(seconds)) {
            return TimePoint{};
        }
        return std::chrono::system_clock::from_time_t(seconds) +
               std::chrono::milliseconds(milliseconds);
    } catch (const std::exception&) {
        return TimePoint{};
    }
}

std::time_t ZoTimeStamp::milliTimeStampToTimeT(const std::string& text) {
    return std::chrono::system_clock::to_time_t(milliTimeStamp(text));
}

std::string ZoTimeStamp::milliTimeStampString(const TimePoint& timePoint) {
    // Whole seconds are floored so that an instant before the epoch keeps a
    // millisecond part of 0 to 999, like any other. The arithmetic is done
    // in milliseconds: the clock's own ticks of the floored seconds would
    // overflow near the ends of its range.
    const auto milliseconds =
        std::chrono::floor<std::chrono::milliseconds>(timePoint.time_since_epoch());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(milliseconds);
    return withMilliseconds(localStamp(static_cast<std::time_t>(seconds.count())),
                            (milliseconds - seconds).count());
}

std::string ZoTimeStamp::milliTimeStampString(std::time_t seconds) {
    return withMilliseconds(localStamp(seconds), 0);
}

ZoTimeStamp::TimePoint ZoTimeStamp::currentMilliTimeStamp() {
    return std::chrono::system_clock::now();
}

std::time_t ZoTimeStamp::currentMilliTimeStampAsTimeT() {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

std::string ZoTimeStamp::currentMilliTimeStampString() {
    return milliTimeStampString(std::chrono::system_clock::now());
}

int ZoTimeStamp::extractMilliseconds(const std::string& text) {
    if (text.size() < kMilliStampLength) {
        return 0;
    }
    try {
        return std::stoi(text.substr(kStampLength, 3), nullptr, 10);
    } catch (const std::exception&) {
        return 0;
    }
}
