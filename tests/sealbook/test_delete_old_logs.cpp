/*
 * Tests the log clean-up functions and the date predicates they rest on. Each test names files
 * with a 14-digit stamp taken from now plus an offset, creates them in its own scratch folder,
 * runs a clean-up with a day count and checks which paths remain. The cases show that only names
 * ending exactly in ".log" are removed. Such a name stays only when its stamp lies within the
 * given days of now, in the past or the future. Links, loops, subfolders, missing or locked
 * folders and out-of-range dates each get their own test. Checks that need root given up run in a
 * forked child, which reports back as text through a pipe.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BerlinTime.h"
#include "ScratchFolder.h"
#include "ZoDeleteOldLogs/ZoBackgroundCleanUp.h"
#include "ZoDeleteOldLogs/ZoDeleteOldLogs.h"
#include "ZoTimeStamp/ZoTimeStamp.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::seconds;

// Multiplied to make offsets for stampIn; a negative offset gives a stamp in the past.
constexpr hours kDay{24};

// The local 14-digit stamp of now + offset.
std::string stampIn(Clock::duration offset) {
    return ZoTimeStamp::timeStampString(Clock::to_time_t(Clock::now() + offset));
}

// One byte, so the file exists; the stream closes at the end of the statement.
void touch(const fs::path& file) {
    std::ofstream(file) << "x";
}

// What `work` reports in a forked child process, for checks that must give
// up root first; the child's status must be a clean exit.
std::string reportFromChild(const std::function<std::string()>& work) {
    int reportPipe[2];
    if (pipe(reportPipe) != 0)
        return "no pipe";
    const pid_t child = fork();
    // The child runs work, writes its report in one call and ends with _exit, so it runs no atexit
    // handlers or test teardown copied from the parent.
    if (child == 0) {
        close(reportPipe[0]);
        const std::string report = work();
        (void)!write(reportPipe[1], report.data(), report.size());
        _exit(0);
    }
    // The parent must close its write end, or read below would never see end of file once the
    // child is gone.
    close(reportPipe[1]);
    std::string report;
    char buffer[512];
    // Reads in 512-byte pieces until end of file, so a longer report arrives whole.
    for (ssize_t count; (count = read(reportPipe[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(count));
    close(reportPipe[0]);
    int status = 0;
    // If fork failed, the read above saw end of file at once, waitpid is skipped by the
    // short-circuit, and the report is just "child did not end cleanly".
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        report += "child did not end cleanly";
    return report;
}

class DeleteOldLogsTest : public BerlinTimeTest {
protected:
    // Creates a one-byte file of that name in the scratch folder and returns its full path.
    fs::path make(const std::string& name) {
        const fs::path file = folder_.path() / name;
        touch(file);
        return file;
    }
    const fs::path& folder() const { return folder_.path(); }

private:
    ScratchFolder folder_;
};

TEST_F(DeleteOldLogsTest, KeepsLogsStampedWithinTheDaysAndRemovesTheRest) {
    const std::string old = stampIn(-8 * kDay);
    const std::string recent = stampIn(-6 * kDay);
    // With 7 days, stamps six days back or ahead stay, eight days either way go, and a minute
    // either side of seven days falls on the expected side. An unstamped "app.log" goes. With two
    // stamps the first decides, and digits after a stamp do not hide it. A name with another
    // ending or case is kept whatever its stamp.
    const struct {
        std::string name;
        bool kept;
    } cases[] = {
        {"app_" + old + ".log", false},
        {"app_" + recent + ".log", true},
        {"app_" + stampIn(-7 * kDay + seconds(60)) + ".log", true},
        {"app_" + stampIn(-7 * kDay - seconds(60)) + ".log", false},
        {"app_" + stampIn(6 * kDay) + ".log", true},
        {"app_" + stampIn(7 * kDay - seconds(60)) + ".log", true},
        {"app_" + stampIn(8 * kDay) + ".log", false},
        {"app.log", false},
        {"app_" + recent + "_" + old + ".log", true},
        {"app_" + old + "_" + recent + ".log", false},
        {"app_" + recent + "123.log", true},
        {"app_" + old + "123.log", false},
        {"app_" + old + ".LOG", true},
        {"app_" + old + ".txt", true},
        {"app_" + old + ".log.bak", true},
        {"app_" + old, true},
    };
    // Every file exists before the single clean-up run, so each case sees the same run.
    for (const auto& c : cases) {
        make(c.name);
    }

    deleteOldLogs(folder(), 7);

    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(folder() / c.name), c.kept) << c.name;
    }
}

TEST_F(DeleteOldLogsTest, LeavesSubfoldersAndLinkTargetsAlone) {
    const std::string old = stampIn(-30 * kDay);
    // A folder with a log's name, and the old log inside it, must both survive: the walk neither
    // removes folders nor goes into them.
    fs::create_directory(folder() / ("sub_" + old + ".log"));
    touch(folder() / ("sub_" + old + ".log") / ("app_" + old + ".log"));
    const fs::path target = make("target_" + old + ".dat");
    fs::create_symlink(target, folder() / ("link_" + old + ".log"));
    fs::create_symlink(folder() / "missing.dat", folder() / ("dangling_" + old + ".log"));

    deleteOldLogs(folder(), 7);

    EXPECT_TRUE(fs::exists(folder() / ("sub_" + old + ".log") / ("app_" + old + ".log")));
    EXPECT_TRUE(fs::exists(target));
    // The link with a log's name is removed like a log, while the file it leads to stays.
    EXPECT_FALSE(fs::is_symlink(folder() / ("link_" + old + ".log")));
    // A link whose target is missing is not taken for a file and stays.
    EXPECT_TRUE(fs::is_symlink(folder() / ("dangling_" + old + ".log")));
}

TEST_F(DeleteOldLogsTest, ZeroDaysRemovesEveryStampedLog) {
    // With zero days, even a stamp two seconds ahead is outside the range, so both logs go and
    // only the .txt file remains, giving a count of 1.
    make("app_" + stampIn(seconds(0)) + ".log");
    make("app_" + stampIn(seconds(2)) + ".log");
    make("keep_" + stampIn(seconds(0)) + ".txt");

    deleteOldLogs(folder(), 0);

    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(DeleteOldLogsTest, MissingFolderIsReportedQuoted) {
    // The quote and backslash in this name must come back escaped inside the quotes of the
    // message.
    const fs::path missing = folder() / "no \"such\\ folder";
    const fs::path file = make("app.log");
    const struct {
        fs::path path;
        std::string quoted;
    } cases[] = {
        {missing, "\"" + folder().string() + "/no \\\"such\\\\ folder\""},
        {file, "\"" + file.string() + "\""},
        {folder() / "loop", "\"" + folder().string() + "/loop\""},
        {folder() / std::string(300, 'n'),
         "\"" + folder().string() + "/" + std::string(300, 'n') + "\""},
    };
    // Made after the cases array only because the array holds paths, not checks; the link must
    // exist before the loop runs.
    fs::create_symlink("loop", folder() / "loop");
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        delete_old_logs_by_filename(c.path, 7);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Directory does not exist: " + c.quoted + "\n");
    }
    // Passing a file where a folder is expected must not remove it.
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(DeleteOldLogsTest, LinkLoopsBesideTheLogsStopNothing) {
    const std::string recent = stampIn(-kDay);
    const fs::path old = make("app_" + stampIn(-30 * kDay) + ".log");
    const fs::path kept = make("app_" + recent + ".log");
    fs::create_symlink("loop", folder() / "loop");
    // A self-loop link named like a recent log: stat on it fails, yet the old log beside it must
    // still be removed.
    fs::create_symlink("loop_" + recent + ".log", folder() / ("loop_" + recent + ".log"));

    deleteOldLogs(folder(), 7);

    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::is_symlink(folder() / "loop"));
    EXPECT_TRUE(fs::is_symlink(folder() / ("loop_" + recent + ".log")));
}

// The folder is renamed and a link to another folder put in its place while
// the clean-up walks it, over and over: no log of the other folder is ever
// removed, and the walk goes on in the folder it opened.
TEST_F(DeleteOldLogsTest, FolderSwappedForALinkMidWalkKeepsTheRemovalsInTheOpenedFolder) {
    constexpr int logs = 1000;
    constexpr int watched = 50;
    const std::string old = stampIn(-30 * kDay);
    // The same 1000 old names are used in walked and in other, so a removal through the swapped
    // link would empty a file of other.
    auto name = [&old](int i) { return "app" + std::to_string(i) + "_" + old + ".log"; };
    const fs::path walked = folder() / "walked";
    const fs::path moved = folder() / "moved";
    const fs::path other = folder() / "other";
    // Other is filled only once, before the rounds, so a removal there in any of the three rounds
    // shows in its count.
    fs::create_directory(other);
    for (int i = 0; i < logs; ++i)
        touch(other / name(i));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The previous round left walked as a link and moved as a folder; remove takes away only
        // the link, not other's logs.
        fs::remove_all(moved);
        fs::remove(walked);
        fs::create_directory(walked);
        for (int i = 0; i < logs; ++i)
            touch(walked / name(i));
        std::atomic<bool> ended{false};
        std::thread cleanUp([&walked, &ended] {
            try {
                // An error raised once the folder is swapped is allowed; only the files removed up
                // to that point are checked.
                deleteOldLogs(walked, 7);
            } catch (const fs::filesystem_error&) {
                // What was removed up to the error is what is checked.
            }
            ended = true;
        });
        // Once a watched log is gone, the walk has begun.
        auto walkBegun = [&] {
            // Samples every twentieth log (1000 / 50), fifty names in all.
            for (int i = 0; i < logs; i += logs / watched)
                if (!fs::exists(walked / name(i)))
                    return true;
            return false;
        };
        // Stops waiting when the walk has removed a sampled log, or when it has already ended, so
        // the loop cannot spin forever.
        while (!walkBegun() && !ended)
            std::this_thread::yield();
        // The rename comes first, so the link can take the old name; from then on the path leads
        // to other.
        fs::rename(walked, moved);
        fs::create_directory_symlink(other, walked);
        cleanUp.join();
        // All 1000 logs of other must remain, or the walk followed the new link.
        ASSERT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), logs);
        // An empty moved folder shows the walk finished its removals in the folder it first
        // opened.
        EXPECT_EQ(std::distance(fs::directory_iterator(moved), fs::directory_iterator()), 0);
    }
}

TEST_F(DeleteOldLogsTest, NegativeDayCountIsRefused) {
    make("app.log");
    make("app_" + stampIn(-30 * kDay) + ".log");

    testing::internal::CaptureStderr();
    // A negative day count must remove nothing and print one line.
    deleteOldLogs(folder(), -1);
    const std::string message = testing::internal::GetCapturedStderr();

    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2);
    EXPECT_FALSE(message.empty());
    // The only newline is the last character, so the message is exactly one line.
    EXPECT_EQ(message.find('\n'), message.size() - 1);
}

TEST_F(DeleteOldLogsTest, LargeDayCountsSaturateInsteadOfWrapping) {
    // Stamps a century back, two centuries ahead, and the largest and smallest dates the stamp
    // allows.
    const std::string names[] = {
        "app_" + stampIn(-100 * 365 * kDay) + ".log",
        "app_" + stampIn(200 * 365 * kDay) + ".log",
        "app_99991231235959.log",
        "app_10000101000000.log",
    };
    // For each of these day counts, every one of the four names counts as within range and none as
    // older.
    for (const int days : {89478485, 89478486, INT_MAX}) {
        for (const auto& name : names) {
            EXPECT_TRUE(is_file_within_days_range(name, days)) << name << " " << days;
            EXPECT_FALSE(is_file_older_than_days(name, days)) << name << " " << days;
        }
    }
    // About 410 years either way: bounds past the clock's range stay exact.
    EXPECT_TRUE(is_file_within_days_range("app_17000101000000.log", 150000));
    // A stamp just past the 150000-day bound in the past is both outside the range and older than
    // it.
    EXPECT_FALSE(is_file_within_days_range("app_15000101000000.log", 150000));
    EXPECT_TRUE(is_file_older_than_days("app_15000101000000.log", 150000));
    EXPECT_TRUE(is_file_within_days_range("app_23000101000000.log", 150000));
    EXPECT_FALSE(is_file_within_days_range("app_25000101000000.log", 150000));

    // With 7 days none of the four is within range, yet INT_MAX keeps all four, which gives the
    // count of 4.
    for (const auto& name : names) {
        EXPECT_FALSE(is_file_within_days_range(name, 7)) << name;
        make(name);
    }
    deleteOldLogs(folder(), INT_MAX);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 4);
}

TEST_F(DeleteOldLogsTest, RangePredicates) {
    const std::string old = "app_" + stampIn(-8 * kDay) + ".log";
    const std::string recent = "app_" + stampIn(-6 * kDay) + ".log";
    const std::string ahead = "app_" + stampIn(30 * kDay) + ".log";

    EXPECT_TRUE(is_file_older_than_days(old, 7));
    EXPECT_FALSE(is_file_older_than_days(recent, 7));
    // A stamp thirty days ahead is outside a 7-day range but is not older, since it lies in the
    // future.
    EXPECT_FALSE(is_file_older_than_days(ahead, 7));
    EXPECT_FALSE(is_file_older_than_days("app.log", 7));
    EXPECT_FALSE(is_file_within_days_range("app.log", 7));
    // A negative day count makes no stamp lie within range, not even one six days back.
    EXPECT_FALSE(is_file_within_days_range(recent, -7));
    // A stamp in a folder of the path, not in the file name, is not read.
    EXPECT_FALSE(is_file_within_days_range("/logs/" + stampIn(seconds(0)) + "/app.log", 7));
}

TEST_F(DeleteOldLogsTest, TimestampToTimepoint) {
    using TimePoint = Clock::time_point;
    // A stamp of 13 or 15 digits yields the earliest time point, as does a date before the clock's
    // range, while one past it yields the latest.
    EXPECT_EQ(timestamp_to_timepoint("2024010100000"), TimePoint::min());
    EXPECT_EQ(timestamp_to_timepoint("202401010000000"), TimePoint::min());
    EXPECT_EQ(timestamp_to_timepoint("20240101000000"), Clock::from_time_t(1704063600));
    EXPECT_EQ(timestamp_to_timepoint("20240715120000"), Clock::from_time_t(1721037600));
    EXPECT_EQ(timestamp_to_timepoint("99991231235959"), TimePoint::max());
    EXPECT_EQ(timestamp_to_timepoint("10000101000000"), TimePoint::min());
    // A stamp of the right length with letters throws rather than yielding a time point.
    EXPECT_THROW(timestamp_to_timepoint("abcd0101000000"), std::invalid_argument);
}

// A link that leads to itself is no file, as a link whose target is
// missing: it is left alone, and the clean-up goes on beside it.
TEST_F(DeleteOldLogsTest, LinkThatLoopsIsLeftAloneAndTheCleanUpGoesOn) {
    // x.log leads to itself, so it is a link whose target cannot be reached.
    fs::create_symlink("x.log", folder() / "x.log");
    const std::string old = "app_" + stampIn(-8 * kDay) + ".log";
    const std::string recent = "app_" + stampIn(-6 * kDay) + ".log";
    using CleanUp = void (*)(const fs::path&, int);
    for (const CleanUp cleanUp : {CleanUp{deleteOldLogs}, CleanUp{delete_old_logs_by_filename},
                                  CleanUp{cleanUpInBackground}}) {
        // Recreated for each clean-up, since the previous run removed the old log.
        make(old);
        make(recent);
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(cleanUp(folder(), 7));
        // The loop must cause neither an exception nor any message.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(fs::exists(folder() / old));
        EXPECT_TRUE(fs::exists(folder() / recent));
        EXPECT_TRUE(fs::is_symlink(folder() / "x.log"));
    }
}

TEST_F(DeleteOldLogsTest, BackgroundCleanUpReportsAMissingFolderAsTheCallersWould) {
    testing::internal::CaptureStderr();
    cleanUpInBackground(folder() / "missing", 7);
    // The message matches the one delete_old_logs_by_filename prints for a missing folder.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Directory does not exist: \"" + (folder() / "missing").string() + "\"\n");
}

// A folder that exists but cannot be listed is no missing folder: its error
// reaches the caller. Root lists any folder, so the check runs in a child
// process that has given up root.
TEST_F(DeleteOldLogsTest, FolderThatCannotBeListedReachesTheCaller) {
    const fs::path locked = folder() / "locked";
    fs::create_directory(locked);
    touch(locked / "app.log");
    // Others may pass through the folder but not list it, and the locked folder inside grants
    // nobody anything.
    fs::permissions(folder(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(locked, fs::perms::none);

    const std::string report = reportFromChild([&] {
        std::string report;
        const uid_t nobody = 65534;
        // Skipped when root cannot be given up, or when the user can still read the folder, so the
        // test would show nothing.
        if ((geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) ||
            access(locked.c_str(), R_OK) == 0) {
            report = "skip";
        } else {
            // A permission_denied error is the expected outcome. Returning normally, any other
            // error, or printed text is added to the report.
            auto check = [&](const char* name, void (*cleanUp)(const fs::path&, int)) {
                testing::internal::CaptureStderr();
                try {
                    cleanUp(locked, 7);
                    report += std::string(name) + " returned normally; ";
                } catch (const fs::filesystem_error& error) {
                    if (error.code() != std::errc::permission_denied)
                        report += std::string(name) + " threw " + error.what() + "; ";
                }
                const std::string printed = testing::internal::GetCapturedStderr();
                if (!printed.empty())
                    report += std::string(name) + " printed " + printed;
            };
            check("deleteOldLogs", deleteOldLogs);
            check("delete_old_logs_by_filename", delete_old_logs_by_filename);
            // The background clean-up is called without a try, so an exception would end the child
            // uncleanly; anything it prints goes into the report.
            testing::internal::CaptureStderr();
            cleanUpInBackground(locked, 7);
            const std::string printed = testing::internal::GetCapturedStderr();
            if (!printed.empty())
                report += "the background clean-up printed " + printed;
        }
        return report;
    });
    // Gives back the folder's permissions so it can be listed and removed after the test.
    fs::permissions(locked, fs::perms::owner_all);
    if (report == "skip")
        GTEST_SKIP() << "no user here is refused the folder";
    EXPECT_EQ(report, "");
    EXPECT_TRUE(fs::exists(locked / "app.log"));
}

// A log that may not be removed, in a folder whose sticky bit keeps another
// user's files, concerns that log alone: it is reported, and the clean-up
// goes on. Root may remove it, so the clean-up runs as another user.
TEST_F(DeleteOldLogsTest, LogThatMayNotBeRemovedIsReportedAndTheCleanUpGoesOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's files need root to make";
    const uid_t nobody = 65534;
    const fs::path stuck = make("a_" + stampIn(-8 * kDay) + ".log");
    const fs::path own = make("b_" + stampIn(-8 * kDay) + ".log");
    // The own log belongs to nobody, who may remove it. The stuck log stays root's, and the sticky
    // bit set below keeps nobody from removing it although the folder is writable by all.
    ASSERT_EQ(chown(own.c_str(), nobody, nobody), 0);
    fs::permissions(folder(), fs::perms::all | fs::perms::sticky_bit);

    const std::string report = reportFromChild([&] {
        // Stays as the report when giving up root fails, so the checks below fail with a clear
        // reason.
        std::string report = "cannot become another user";
        if (setgid(nobody) == 0 && setuid(nobody) == 0) {
            testing::internal::CaptureStderr();
            try {
                deleteOldLogs(folder(), 7);
                report.clear();
            } catch (const std::exception& error) {
                report = std::string("threw ") + error.what() + "\n";
            }
            report += testing::internal::GetCapturedStderr();
        }
        return report;
    });
    // The report must begin with "Error: " and name the stuck log and the EPERM text. The stuck
    // log must remain, and the own log must be gone, which shows the walk went on past it.
    EXPECT_EQ(report.rfind("Error: ", 0), 0u) << report;
    EXPECT_NE(report.find(stuck.string()), std::string::npos) << report;
    EXPECT_NE(report.find(std::strerror(EPERM)), std::string::npos) << report;
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_FALSE(fs::exists(own));
}

TEST_F(DeleteOldLogsTest, AsyncCleanUpRemovesOldLogs) {
    const fs::path old = make("app_" + stampIn(-8 * kDay) + ".log");
    const fs::path recent = make("app_" + stampIn(-6 * kDay) + ".log");

    deleteOldLogsAsync(folder(), 7);

    // Polls every 10 ms for at most ten seconds, since the removal happens on another thread.
    const auto deadline = Clock::now() + seconds(10);
    while (fs::exists(old) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(recent));
}

} // namespace
