/*
 * Checks ZoTimeStamp's conversions between instants and local-time stamps, fourteen digits
 * "YYYYMMDDhhmmss" or seventeen with three digits of milliseconds added, under the BerlinTimeTest
 * fixture that the Berlin constants below assume. Tables of text and expected results drive the
 * extracting and parsing checks, and a sweep over a whole year checks that a stamp written and
 * read back gives the same instant. Each failure has its own value: -1 from timeStamp, the epoch
 * and 0 from the milli readers, and empty text from the writers and extractors.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "BerlinTime.h"
#include "ZoTimeStamp/ZoTimeStamp.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = ZoTimeStamp::TimePoint;

// 15 July 2024 12:00:00 in Berlin (summer time, UTC+2) and 15 January 2024
// 12:00:00 (standard time, UTC+1).
constexpr std::time_t kSummerNoon = 1721037600;
constexpr std::time_t kWinterNoon = 1705316400;

// Adds nothing to the fixture it derives from.
class TimeStampTest : public BerlinTimeTest {};

TEST_F(TimeStampTest, ExtractFindsTheFirstRunOfFourteenDigits) {
    // The first run of at least fourteen digits wins and gives its first fourteen: a 13-digit run
    // gives nothing, a 17-digit run is cut to 14, the short run "12345" and a 13-digit run ahead
    // of a full one are passed over, and a stamp in a folder name beats the one in the file name.
    const struct {
        std::string text;
        std::string stamp;
    } cases[] = {
        {"app_20240105093000.log", "20240105093000"},
        {"app_2024010509300.log", ""},
        {"app_20240105093000123.log", "20240105093000"},
        {"v12345_build_20240105093000.log", "20240105093000"},
        {"/logs/20230101000000/app_20240105093000.log", "20230101000000"},
        {"2024010509300_20240105093001", "20240105093001"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoTimeStamp::extractTimeStampString(c.text), c.stamp) << c.text;
    }
}

TEST_F(TimeStampTest, ExtractCopesWithALongRunOfDigits) {
    // A run of a million digits still gives just its first 14 or 17 digits.
    const std::string run(1000000, '7');
    EXPECT_EQ(ZoTimeStamp::extractTimeStampString("x" + run), run.substr(0, 14));
    EXPECT_EQ(ZoTimeStamp::extractMilliTimeStampString("x" + run), run.substr(0, 17));
}

TEST_F(TimeStampTest, TimeStampReadsOnlyValidFields) {
    // timeStamp reads the first fourteen characters and ignores what follows, such as milliseconds
    // or ".log"; it gives -1 for fewer than fourteen, a letter among them, month 13 or 00, hour 24
    // or minute 60.
    const struct {
        std::string text;
        std::time_t seconds;
    } cases[] = {
        {"20240715120000", kSummerNoon},
        {"20240115120000", kWinterNoon},
        {"20240715120000123", kSummerNoon},
        {"20240715120000.log", kSummerNoon},
        {"2024071512000", -1},
        {"20241315120000", -1},
        {"20240715240000", -1},
        {"20240715126000", -1},
        {"20240015120000", -1},
        {"x0240715120000", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoTimeStamp::timeStamp(c.text), c.seconds) << c.text;
    }
}

TEST_F(TimeStampTest, DaysTheMonthLacksCarryOver) {
    // The day is not checked against its month, so surplus days carry on: 31 February 2024 is two
    // days past the leap day 29 February, so 2 March; 2023 has 28 days, so three days on, 3 March;
    // 31 April is one past 30 April, so 1 May.
    EXPECT_EQ(ZoTimeStamp::timeStampString(ZoTimeStamp::timeStamp("20240231120000")),
              "20240302120000");
    EXPECT_EQ(ZoTimeStamp::timeStampString(ZoTimeStamp::timeStamp("20230231120000")),
              "20230303120000");
    EXPECT_EQ(ZoTimeStamp::timeStampString(ZoTimeStamp::timeStamp("20240431120000")),
              "20240501120000");
}

TEST_F(TimeStampTest, StampsWrittenAndReadBackGiveTheSameInstantInEverySeason) {
    EXPECT_EQ(ZoTimeStamp::timeStampString(kSummerNoon), "20240715120000");
    EXPECT_EQ(ZoTimeStamp::timeStampString(kWinterNoon), "20240115120000");

    // Every half hour of a leap year, both changes of the clocks included;
    // only the hour that repeats in autumn cannot be told apart by its stamp.
    constexpr std::time_t kYearStart = 1704063600; // 2024-01-01 00:00:00 local
    // 366 days in half-hour steps is 17568 instants, covering the spring hour that is skipped and
    // the autumn hour that repeats.
    for (std::time_t t = kYearStart; t < kYearStart + 366 * 86400; t += 1800) {
        const std::string stamp = ZoTimeStamp::timeStampString(t);
        // A stamp shared with the instant an hour before or after lies in the repeated autumn
        // hour, where reading it back can give either instant, so it is passed over.
        if (stamp == ZoTimeStamp::timeStampString(t - 3600) ||
            stamp == ZoTimeStamp::timeStampString(t + 3600)) {
            continue;
        }
        ASSERT_EQ(ZoTimeStamp::timeStamp(stamp), t) << stamp;
        // The 123 ms check that the milli writer and reader keep the part below the second.
        const TimePoint point = std::chrono::system_clock::from_time_t(t) + milliseconds(123);
        ASSERT_EQ(ZoTimeStamp::milliTimeStamp(ZoTimeStamp::milliTimeStampString(point)), point)
            << stamp;
    }
}

TEST_F(TimeStampTest, MilliTimeStampReadsSeventeenCharacters) {
    const TimePoint epoch{};
    const TimePoint summer =
        std::chrono::system_clock::from_time_t(kSummerNoon) + milliseconds(123);
    EXPECT_EQ(ZoTimeStamp::milliTimeStamp("20240715120000123"), summer);
    EXPECT_EQ(ZoTimeStamp::milliTimeStampToTimeT("20240715120000123"), kSummerNoon);
    // Unlike timeStamp, the milli reader does not refuse month 13 but carries it into January of
    // the next year.
    EXPECT_EQ(ZoTimeStamp::milliTimeStamp("20231301120000000"),
              ZoTimeStamp::milliTimeStamp("20240101120000000"));

    // Each of these gives the epoch and 0: lengths of 16 and 18, letters in the date or in the
    // milliseconds, empty text, and this year-9999 stamp.
    for (const std::string text : {"2024071512000012", "202407151200001234", "abcd0715120000123",
                                   "20240715120000x12", "", "99990715120000123"}) {
        EXPECT_EQ(ZoTimeStamp::milliTimeStamp(text), epoch) << text;
        EXPECT_EQ(ZoTimeStamp::milliTimeStampToTimeT(text), 0) << text;
    }
}

TEST_F(TimeStampTest, MilliTimeStampStringTruncatesToMilliseconds) {
    const TimePoint point =
        std::chrono::system_clock::from_time_t(kWinterNoon) + std::chrono::microseconds(5678);
    // 5678 microseconds are 5.678 ms, written as 005: truncated, not rounded to 006.
    EXPECT_EQ(ZoTimeStamp::milliTimeStampString(point), "20240115120000005");
    EXPECT_EQ(ZoTimeStamp::milliTimeStampString(kSummerNoon), "20240715120000000");
    // The instant -1 is 23:59:59 UTC on the last day of 1969, which is 00:59:59 in Berlin at
    // UTC+1; half a second before the epoch likewise writes 500 ms past the lower whole second.
    EXPECT_EQ(ZoTimeStamp::milliTimeStampString(std::time_t{-1}), "19700101005959000");
    EXPECT_EQ(ZoTimeStamp::milliTimeStampString(TimePoint{} - milliseconds(500)),
              "19700101005959500");
    // The ends of the clock's range, 0.145224192 s past a whole second at the
    // bottom and 0.854775807 s at the top.
    EXPECT_EQ(ZoTimeStamp::milliTimeStampString(TimePoint::min()),
              ZoTimeStamp::timeStampString(-9223372037) + "145");
    EXPECT_EQ(ZoTimeStamp::milliTimeStampString(TimePoint::max()),
              ZoTimeStamp::timeStampString(9223372036) + "854");
}

TEST_F(TimeStampTest, InstantsWithoutAFourDigitYearGiveEmptyText) {
    // timeStampString gives empty text for -1, the failure value of timeStamp, although
    // milliTimeStampString above writes that very instant.
    EXPECT_EQ(ZoTimeStamp::timeStampString(-1), "");
    const std::time_t year10000 = 253402300800; // 10000-01-01 UTC
    const std::time_t year999 = -30610224000;   // 1000-01-01 UTC
    EXPECT_EQ(ZoTimeStamp::timeStampString(year10000), "");
    EXPECT_EQ(ZoTimeStamp::timeStampString(year999 - 86400), "");
    EXPECT_EQ(ZoTimeStamp::milliTimeStampString(year10000), "");
    // One day before year 10000 is 9999-12-31 00:00 UTC, which is 01:00 in Berlin and still has a
    // four-digit year.
    EXPECT_EQ(ZoTimeStamp::timeStampString(year10000 - 86400), "99991231010000");
}

TEST_F(TimeStampTest, ExtractMilliStampAndMilliseconds) {
    // A 20-digit run gives its first 17 digits; a 16-digit run is too short and gives nothing.
    EXPECT_EQ(ZoTimeStamp::extractMilliTimeStampString("app_20240715120000123456.log"),
              "20240715120000123");
    EXPECT_EQ(ZoTimeStamp::extractMilliTimeStampString("app_2024071512000012.log"), "");
    EXPECT_EQ(ZoTimeStamp::extractMilliTimeStampString(""), "");

    // extractMilliseconds reads characters 15 to 17 as the milliseconds, and gives 0 when there
    // are fewer than seventeen or they are not digits; "987654" past the seconds gives 987.
    const struct {
        std::string text;
        int milliseconds;
    } cases[] = {
        {"2024071512000012", 0},
        {"20240715120000007", 7},
        {"20240715120000abc", 0},
        {"20240715120000987654", 987},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoTimeStamp::extractMilliseconds(c.text), c.milliseconds) << c.text;
    }
}

TEST_F(TimeStampTest, CurrentValuesAgree) {
    // `before` is taken first and `after` last, so each seconds value read in between must lie
    // between them; one second of slack is allowed above.
    const std::time_t before = std::time(nullptr);
    const std::time_t stamped = ZoTimeStamp::timeStamp(ZoTimeStamp::currentTimeStampString());
    const std::time_t milliStamped =
        ZoTimeStamp::milliTimeStampToTimeT(ZoTimeStamp::currentMilliTimeStampString());
    const std::time_t after = ZoTimeStamp::currentMilliTimeStampAsTimeT();
    for (const std::time_t t : {stamped, milliStamped, ZoTimeStamp::currentTimeStamp()}) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, after + 1);
    }
    const TimePoint current = ZoTimeStamp::currentMilliTimeStamp();
    EXPECT_LE(current, std::chrono::system_clock::now());
}

} // namespace
