#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "ZoSealbookExport.h"

// The two text forms of a local date and time used by the encrypted log:
// the 14-digit stamp (year, month, day, hour, minute, second) and the
// 17-digit stamp, which adds three digits of milliseconds. Local means the
// process's time zone at the moment of conversion; the readers let the C
// library decide daylight saving, so a stamp written from an instant reads
// back as the same instant (but for the hour that repeats when the clocks
// go back, which a stamp cannot tell apart).
//
// Failure values: -1 and 0 seconds, the epoch, 0 milliseconds and an empty
// text; each is also a value that a valid input can give.
class ZO_SEALBOOK_EXPORT ZoTimeStamp {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    ZoTimeStamp() = delete;

    // First 14 digits of the first run of at least 14 digits, or empty.
    static std::string extractTimeStampString(const std::string& text);

    // Seconds of the 14-digit stamp that begins `text`, or -1 when it is
    // shorter or not readable (month 1-12, day 1-31, hour 0-23, minute 0-59,
    // second 0-60; days the month lacks carry over).
    static std::time_t timeStamp(const std::string& text);

    // 14-digit stamp of `seconds`, or empty for -1 and for instants whose
    // local year does not have four digits.
    static std::string timeStampString(std::time_t seconds);

    static std::time_t currentTimeStamp();
    static std::string currentTimeStampString();

    // First 17 digits of the first run of at least 17 digits, or empty.
    static std::string extractMilliTimeStampString(const std::string& text);

    // Time point of a text of exactly 17 characters whose fields are read
    // with std::stoi and carried over as the calendar needs (month 13 is
    // January of the next year); the epoch when a field holds no number or
    // the time cannot be represented.
    static TimePoint milliTimeStamp(const std::string& text);

    // Whole seconds of milliTimeStamp(text); 0 when it cannot be read.
    static std::time_t milliTimeStampToTimeT(const std::string& text);

    // 17-digit stamp; milliseconds are truncated. Empty when the local year
    // does not have four digits.
    static std::string milliTimeStampString(const TimePoint& timePoint);

    // 14-digit stamp of `seconds` followed by "000"; -1 is the second before
    // the epoch. Empty when the local year does not have four digits.
    static std::string milliTimeStampString(std::time_t seconds);

    static TimePoint currentMilliTimeStamp();
    static std::time_t currentMilliTimeStampAsTimeT();
    static std::string currentMilliTimeStampString();

    // Characters 15 to 17 as a number, or 0 when the text is shorter or
    // they hold no number.
    static int extractMilliseconds(const std::string& text);
};
