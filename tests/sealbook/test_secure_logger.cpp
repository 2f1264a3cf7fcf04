#include "LogFiles.h"
#include "SmallFileSystem.h"
#include "ZoFileCryptoUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class SecureLoggerTest : public ::testing::Test {
protected:
    fs::path logPath(const std::string& name = "app_20240102030405.log") const {
        return scratch_.path() / name;
    }

    std::vector<std::string> records(const fs::path& file) const {
        const LogContent content = readLog(file, testRawKey());
        EXPECT_TRUE(content.whole);
        return content.plaintexts;
    }

    ScratchFolder scratch_;
};

TEST_F(SecureLoggerTest, InfoRecordsDecryptToPatternLinesAndDebugIsDropped) {
    ZoSecureLogger logger(logPath().string(), testRawKey());
    ASSERT_TRUE(fs::exists(logPath()));
    EXPECT_EQ(fs::file_size(logPath()), 0u);
    auto log = logger.get();
    log->info("first {}", 1);
    log->debug("not written");
    log->warn("second");
    log->info("third");
    log->flush();

    const std::vector<std::string> lines = records(logPath());
    ASSERT_EQ(lines.size(), 3u);
    const std::regex pattern(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(info|warning)\] [a-z 1]+\n)");
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, pattern)) << line;
    EXPECT_NE(lines[0].find("] [info] first 1\n"), std::string::npos);
    EXPECT_NE(lines[1].find("] [warning] second\n"), std::string::npos);
}

TEST_F(SecureLoggerTest, RecordsReachTheFileOnFlushNotOneByOne) {
    ZoSecureLogger logger(logPath().string(), testRawKey());
    logger.get()->info("buffered");
    EXPECT_EQ(fs::file_size(logPath()), 0u);
    logger.get()->flush();
    EXPECT_EQ(records(logPath()).size(), 1u);
}

TEST_F(SecureLoggerTest, MessageWithLineEndStaysOneRecord) {
    ZoSecureLogger logger(logPath().string(), testRawKey());
    logger.get()->info("upper\nlower");
    logger.get()->flush();
    const std::vector<std::string> lines = records(logPath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("] [info] upper\nlower\n"), std::string::npos);
}

TEST_F(SecureLoggerTest, KeyOfWrongSizeIsRefusedBeforeTheFileIsMade) {
    for (std::size_t size : {31u, 33u}) {
        SCOPED_TRACE(size);
        try {
            spdlog::sinks::encrypted_file_sink<std::mutex> sink(logPath().string(),
                                                                std::string(size, 'k'), true);
            FAIL() << "no exception";
        } catch (const spdlog::spdlog_ex& error) {
            EXPECT_STREQ(error.what(), "encrypted_file_sink: Key must be 32 bytes for AES-256");
        }
        EXPECT_THROW(ZoSecureLogger(logPath().string(), std::string(size, 'k')), spdlog::spdlog_ex);
        EXPECT_FALSE(fs::exists(logPath()));
    }
}

TEST_F(SecureLoggerTest, LoggerHoldsOneEncryptedSinkAHostCanRecognise) {
    ZoSecureLogger logger(logPath().string(), testRawKey());
    const auto& sinks = logger.get()->sinks();
    ASSERT_EQ(sinks.size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::encrypted_file_sink<std::mutex>>(sinks[0]),
              nullptr);
    EXPECT_EQ(logger.get()->name().rfind("secure_logger_", 0), 0u);
}

// A link at the log path is not followed, whether its target exists or not:
// the sink neither writes into a file elsewhere nor makes one there.
TEST_F(SecureLoggerTest, LinkAtTheLogPathIsRefused) {
    const fs::path existing = logPath("existing.log");
    writeFile(existing, "kept");
    const struct {
        const char* name;
        fs::path target;
    } links[] = {{"dangling", logPath("elsewhere.log")}, {"to an existing file", existing}};
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        fs::remove(logPath());
        fs::create_symlink(link.target, logPath());
        for (const bool truncate : {true, false}) {
            try {
                spdlog::sinks::encrypted_file_sink<std::mutex> sink(logPath().string(),
                                                                    testRawKey(), truncate);
                ADD_FAILURE() << "no exception, truncate " << truncate;
            } catch (const spdlog::spdlog_ex& error) {
                EXPECT_EQ(std::string(error.what()).rfind("Failed opening file ", 0), 0u)
                    << error.what();
            }
        }
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(logPath())));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(logPath("elsewhere.log"))));
    EXPECT_EQ(readFile(existing), "kept");
}

// A log its user may write but not read is appended to as before: the
// checks that read the log's end are passed over, not the log.
TEST_F(SecureLoggerTest, LogThatMayBeWrittenButNotReadIsAppendedTo) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's files need root to make";
    const uid_t nobody = 65534;
    {
        ZoSecureLogger logger(logPath().string(), testRawKey());
        logger.get()->info("before");
    }
    fs::permissions(scratch_.path(), fs::perms::owner_all | fs::perms::others_exec);
    ASSERT_EQ(chown(logPath().c_str(), nobody, nobody), 0);
    fs::permissions(logPath(), fs::perms::owner_write);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(2);
        try {
            spdlog::sinks::encrypted_file_sink<std::mutex> sink(logPath().string(), testRawKey(),
                                                                false);
            sink.log(spdlog::details::log_msg("test", spdlog::level::info, "after"));
            sink.flush();
        } catch (const std::exception&) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> lines = records(logPath());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("before"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("after"), std::string::npos) << lines[1];
}

TEST_F(SecureLoggerTest, ThreadsWriteWholeRecords) {
    constexpr int perThread = 1000;
    ZoSecureLogger logger(logPath().string(), testRawKey());
    auto writer = [&](char name) {
        auto log = logger.get();
        for (int i = 0; i < perThread; ++i)
            log->info("thread {} record {}", name, i);
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    logger.get()->flush();

    const std::vector<std::string> lines = records(logPath());
    ASSERT_EQ(lines.size(), 2u * perThread);
    int next[2] = {0, 0};
    const std::regex pattern(R"(.*\] \[info\] thread ([ab]) record (\d+)\n)");
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
        int& expected = next[match[1] == "a" ? 0 : 1];
        EXPECT_EQ(std::stoi(match[2]), expected++);
    }
}

TEST_F(SecureLoggerTest, ForkedChildAndParentAppendEveryRecordWholeAndOnce) {
    constexpr int perProcess = 20000;
    ZoSecureLogger logger(logPath().string(), testRawKey());
    auto log = logger.get();
    for (int i = 0; i < 10; ++i)
        log->info("before {}", i);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const char* self = child == 0 ? "child" : "parent";
    for (int i = 0; i < perProcess; ++i)
        log->info("{} {}", self, i);
    log->flush();
    if (child == 0)
        _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);

    std::map<std::string, int> seen;
    const std::regex pattern(R"(.*\] \[info\] (.*)\n)");
    for (const std::string& line : records(logPath())) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
        ++seen[match[1]];
    }
    EXPECT_EQ(seen.size(), 10u + 2 * perProcess);
    for (const auto& [message, count] : seen)
        ASSERT_EQ(count, 1) << message;
}

// A forked child keeps the log open and logs on (above), but a program that
// the host runs holds no descriptor of it.
TEST_F(SecureLoggerTest, ProgramsTheHostRunsHoldNoDescriptorOfTheLog) {
    ZoSecureLogger logger(logPath().string(), testRawKey());
    logger.get()->info("before the program");
    const fs::path listing = scratch_.path() / "descriptors";
    const std::string command = "ls -l /proc/self/fd > '" + listing.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string descriptors = readFile(listing);
    EXPECT_NE(descriptors.find(" -> "), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find(logPath().string()), std::string::npos) << descriptors;
}

// Threads that log without pause until the object ends.
class BusyWriters {
public:
    BusyWriters(spdlog::logger& log, int threads) {
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, &log, t] {
                for (int i = 0; !stop_; ++i)
                    log.info("thread {} record {}", t, i);
            });
    }
    ~BusyWriters() {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The message of a record made with the logger's own pattern.
std::string messageOf(const std::string& line) {
    const std::string level = "] [info] ";
    const std::size_t at = line.find(level);
    if (at == std::string::npos || line.empty() || line.back() != '\n')
        return {};
    return line.substr(at + level.size(), line.size() - at - level.size() - 1);
}

// The IVs of a log's records, in file order.
std::vector<std::string> ivsOf(const fs::path& file) {
    const std::string bytes = readFile(file);
    std::vector<std::string> ivs;
    for (std::size_t offset = 0; offset + ZoRecordLengthSize + ZoRecordIvSize <= bytes.size();
         offset += ZoRecordLengthSize +
                   getRecordLength(reinterpret_cast<const unsigned char*>(bytes.data() + offset)))
        ivs.push_back(bytes.substr(offset + ZoRecordLengthSize, ZoRecordIvSize));
    return ivs;
}

// Whatever another thread held when the process forked, each child logs at
// once, and every record of parent and children lands whole and once.
TEST_F(SecureLoggerTest, ChildrenForkedWhileThreadsLogCanLogAtOnce) {
    constexpr int children = 20;
    constexpr int threads = 3;
    ZoSecureLogger logger(logPath().string(), testRawKey());
    auto log = logger.get();
    {
        BusyWriters writers(*log, threads);
        for (int c = 0; c < children; ++c) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // A child that hangs is ended, so the test reports it.
                alarm(20);
                log->info("child {}", c);
                log->flush();
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "child " << c << " ended with status " << status;
        }
    }
    log->flush();

    std::vector<int> next(threads, 0);
    std::map<int, int> childRecords;
    for (const std::string& line : records(logPath())) {
        const std::string message = messageOf(line);
        int who = 0;
        int number = 0;
        if (std::sscanf(message.c_str(), "thread %d record %d", &who, &number) == 2) {
            ASSERT_TRUE(who >= 0 && who < threads) << line;
            ASSERT_EQ(number, next[who]++) << line;
        } else {
            ASSERT_EQ(std::sscanf(message.c_str(), "child %d", &number), 1) << line;
            ++childRecords[number];
        }
    }
    ASSERT_EQ(childRecords.size(), std::size_t{children});
    for (const auto& [child, count] : childRecords)
        EXPECT_EQ(count, 1) << "child " << child;
    const std::vector<std::string> ivs = ivsOf(logPath());
    EXPECT_EQ(std::set<std::string>(ivs.begin(), ivs.end()).size(), ivs.size());
}

TEST_F(SecureLoggerTest, MessagesBeyondOneRecordAreSplitAndLaterRecordsStillRead) {
    // With the bare message as pattern, a line is the message and its "\n";
    // the largest plaintext a reader takes is 1,048,559 bytes.
    const struct {
        std::size_t size;
        std::size_t records;
    } cases[] = {{1048558, 1}, {1048559, 2}, {1048560, 2}, {std::size_t{3} << 20, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path file = logPath("app_" + std::to_string(c.size) + ".log");
        std::string message(c.size, 'm');
        message[c.size / 2] = '|';
        {
            ZoSecureLogger logger(file.string(), testRawKey());
            logger.get()->set_pattern("%v");
            logger.get()->info(message);
            logger.get()->info("later");
        }
        EXPECT_EQ(records(file).size(), c.records + 1);
        testing::internal::CaptureStderr();
        const int result =
            ZoFileCryptoUtils::decrypt_file(file, testKeyHex(), file.string() + ".txt");
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(readFile(file.string() + ".txt") == message + "\nlater\n");
    }
}

// Lowers the file-size limit of the process for the scope, so that writes
// to the log fail as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(SecureLoggerTest, FailedWritesLeaveEveryLaterRecordReadable) {
    ZoSecureLogger logger(logPath().string(), testRawKey());
    auto log = logger.get();
    std::vector<std::string> errors;
    log->set_error_handler([&errors](const std::string& message) { errors.push_back(message); });
    {
        FileSizeLimit limit(6000);
        for (int i = 0; i < 300; ++i) {
            log->info("before {:04d} {}", i, std::string(40, '.'));
            if (i % 7 == 0)
                log->flush();
        }
    }
    for (int i = 0; i < 5; ++i)
        log->info("after {}", i);
    log->flush();

    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("Failed ", 0), 0u) << errors[0];
    const std::vector<std::string> lines = records(logPath());
    ASSERT_GT(lines.size(), 5u);
    int previous = -1;
    for (std::size_t i = 0; i + 5 < lines.size(); ++i) {
        const std::size_t at = lines[i].find("] before ");
        ASSERT_NE(at, std::string::npos) << lines[i];
        const int number = std::stoi(lines[i].substr(at + 9, 4));
        EXPECT_GT(number, previous);
        previous = number;
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(lines[lines.size() - 5 + i].find("] after " + std::to_string(i) + "\n"),
                  std::string::npos);
}

// A write that the full disk cuts short is reported with the system's reason,
// as a write that fails outright is.
TEST_F(SecureLoggerTest, FullDiskIsReportedWithTheSystemsReason) {
    SmallFileSystem small(scratch_.path() / "small", "16k");
    if (!small.mounted())
        GTEST_SKIP() << "mounting a small file system needs root";
    ZoSecureLogger logger((scratch_.path() / "small/app.log").string(), testRawKey());
    auto log = logger.get();
    std::vector<std::string> errors;
    log->set_error_handler([&errors](const std::string& message) { errors.push_back(message); });
    for (int i = 0; i < 10; ++i) {
        log->info("record {:03d} {}", i, std::string(3000, '.'));
        log->flush();
    }
    ASSERT_FALSE(errors.empty());
    for (const std::string& error : errors)
        EXPECT_NE(error.find(std::strerror(ENOSPC)), std::string::npos) << error;
    EXPECT_FALSE(records(scratch_.path() / "small/app.log").empty());
}

// Runs `body` with a new logger of `file` in a child process that SIGXFSZ
// ends and whose file-size limit is `limit` bytes. Returns the child's wait
// status, an exit with 0 when the error handler got failures and each named
// the limit as its reason.
template <typename Body> int logUnderSizeLimit(const fs::path& file, rlim_t limit, Body body) {
    const pid_t child = fork();
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit lowered{};
        getrlimit(RLIMIT_FSIZE, &lowered);
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
        ZoSecureLogger logger(file.string(), testRawKey());
        auto log = logger.get();
        int reasons = 0;
        int others = 0;
        log->set_error_handler([&](const std::string& message) {
            ++(message.find(std::strerror(EFBIG)) != std::string::npos ? reasons : others);
        });
        body(*log);
        _exit(reasons > 0 && others == 0 ? 0 : 1);
    }
    int status = -1;
    EXPECT_GT(child, 0);
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return status;
}

// A process whose file-size limit the log reaches gets the error, not the
// signal that ends it, and the reason names the limit.
TEST_F(SecureLoggerTest, FileSizeLimitIsReportedWithoutEndingTheProcess) {
    const int status = logUnderSizeLimit(logPath(), 6000, [](spdlog::logger& log) {
        for (int i = 0; i < 100; ++i) {
            log.info("record {:03d} {}", i, std::string(400, '.'));
            log.flush();
        }
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(records(logPath()).empty());
}

// A log that ends exactly at the file-size limit, after a flush or after a
// write cut short there, refuses the next append as too large instead of
// raising the signal that ends the process. Each record takes 68 bytes, so
// ten reach the limit.
TEST_F(SecureLoggerTest, AppendAtTheFileSizeLimitIsRefusedWithoutTheSignal) {
    const struct {
        const char* name;
        std::vector<int> flushedAfter;
    } cases[] = {
        {"flushed up to the limit", {10, 11}},
        {"cut short at the limit", {9, 11, 12}},
    };
    for (const auto& run : cases) {
        SCOPED_TRACE(run.name);
        const fs::path file = logPath(std::string(run.name) + ".log");
        const int status = logUnderSizeLimit(file, 680, [&run](spdlog::logger& log) {
            log.set_pattern("%v");
            int logged = 0;
            for (const int records : run.flushedAfter) {
                for (; logged < records; ++logged)
                    log.info("record {:02d} {}", logged, std::string(30, '.'));
                log.flush();
            }
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        const std::vector<std::string> lines = records(file);
        ASSERT_EQ(lines.size(), 10u);
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], fmt::format("record {:02d} {}\n", i, std::string(30, '.')));
    }
}

TEST_F(SecureLoggerTest, FailedWriteAtCloseLeavesOnlyWholeRecords) {
    {
        FileSizeLimit limit(3000);
        ZoSecureLogger logger(logPath().string(), testRawKey());
        for (int i = 0; i < 100; ++i)
            logger.get()->info("record {:03d} {}", i, std::string(40, '.'));
    }
    const std::vector<std::string> lines = records(logPath());
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(fmt::format("] [info] record {:03d} ", i)), std::string::npos)
            << lines[i];
}

// Records logged while the process exits, from a global object's destructor,
// reach the file with all those before them, and the process ends normally.
TEST_F(SecureLoggerTest, RecordsLoggedWhileTheProcessExitsReachTheFile) {
    const std::string file = logPath().string();
    const std::string key = testKeyHex();
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        execl(ZO_EXIT_LOGGING_HOST, ZO_EXIT_LOGGING_HOST, file.c_str(), key.c_str(), "1000", "300",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    const std::vector<std::string> lines = records(logPath());
    ASSERT_EQ(lines.size(), 1300u);
    for (int i = 0; i < 1300; ++i)
        EXPECT_EQ(messageOf(lines[i]), i < 1000 ? "in main " + std::to_string(i)
                                                : "at exit " + std::to_string(i - 1000));
}

// A tmpfs of 256 KiB under the scratch folder, for a disk that fills; only
// root can mount one.
class SmallFileSystem {
public:
    explicit SmallFileSystem(const fs::path& point) : point_(point) {
        fs::create_directory(point_);
        mounted_ = geteuid() == 0 && mount("tmpfs", point_.c_str(), "tmpfs", 0, "size=256k") == 0;
        if (!mounted_)
            why_ =
                geteuid() != 0 ? "mounting a small file system needs root" : std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (mounted_)
            umount2(point_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    fs::path point_;
    bool mounted_ = false;
    std::string why_;
};

// Logs until the error handler has seen a few failed writes.
void logUntilFull(spdlog::logger& log, const std::string& who, const int& failures) {
    for (int i = 0; failures < 3 && i < 100000; ++i) {
        log.info("{} {} {}", who, i, std::string(60, '.'));
        if (i % 4 == 3)
            log.flush();
    }
}

// Parent and child append to one log on a disk that fills: whichever write
// is cut short, the other process's records are not cut with it, and the
// log stays readable to its end once space comes back.
TEST_F(SecureLoggerTest, ProcessesFillingOneDiskLeaveTheLogReadable) {
    SmallFileSystem small(scratch_.path() / "small");
    if (!small.mounted())
        GTEST_SKIP() << small.why();
    const fs::path file = scratch_.path() / "small" / "app_20240102030405.log";
    const fs::path filler = scratch_.path() / "small" / "filler";
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        fs::remove(file);
        writeFile(filler, std::string(64 * 1024, 'f'));
        ASSERT_EQ(fs::file_size(filler), 64u * 1024);
        ZoSecureLogger logger(file.string(), testRawKey());
        auto log = logger.get();
        int failures = 0;
        log->set_error_handler([&failures](const std::string&) { ++failures; });
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            logUntilFull(*log, "child", failures);
            _exit(0);
        }
        logUntilFull(*log, "parent", failures);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0);
        ASSERT_GE(failures, 3);

        fs::remove(filler);
        for (int i = 0; i < 10; ++i)
            log->info("after {}", i);
        log->flush();
        const std::vector<std::string> lines = records(file);
        ASSERT_GT(lines.size(), 10u);

        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(messageOf(lines[lines.size() - 10 + i]), "after " + std::to_string(i));
    }
}

// The records of one line, split as the sink splits a line longer than a
// reader takes.
std::vector<std::string> recordsOfLine(const std::string& line) {
    std::vector<std::string> records;
    for (std::size_t at = 0; at < line.size(); at += ZoRecordMaxPlaintext) {
        records.emplace_back();
        EXPECT_TRUE(appendEncryptedRecord(line.substr(at, ZoRecordMaxPlaintext), testRawKey(),
                                          records.back()));
    }
    return records;
}

// A crash in the middle of a write leaves the log ending in part of a
// record, or in part of a line that took several records; a power cut can
// leave it ending in zero bytes instead of the last records. Opened to
// append, the sink cuts all that off, back to the last line that arrived
// whole, so the records it appends still read; a file that does not read as
// records is left as it is.
TEST_F(SecureLoggerTest, AppendingFirstCutsOffATornTail) {
    std::string whole;
    std::size_t lastStart = 0;
    for (int i = 0; i < 5; ++i) {
        lastStart = whole.size();
        ASSERT_TRUE(appendEncryptedRecord("old " + std::to_string(i) + "\n", testRawKey(), whole));
    }
    const std::string zeros(64 * 1024, '\0');
    // A line of three records; and one that fills its only record exactly.
    const std::vector<std::string> longLine =
        recordsOfLine(std::string(2 * ZoRecordMaxPlaintext + 4, 'l') + "\n");
    const std::size_t second = whole.size() + longLine[0].size();
    const std::size_t third = second + longLine[1].size();
    const std::string withLongLine = whole + longLine[0] + longLine[1] + longLine[2];
    const std::string withFullLine =
        whole + recordsOfLine(std::string(ZoRecordMaxPlaintext - 1, 'f') + "\n")[0];

    // Records under another key decrypt nowhere; none of them is cut.
    std::string otherKeys;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(appendEncryptedRecord("other " + std::to_string(i) + "\n",
                                          std::string(ZoRawKeySize, 'o'), otherKeys));
    const std::string notRecords[] = {"a plain line of text\n", otherKeys,
                                      whole.substr(0, lastStart) + std::string("\x05\0\0\0rest", 8),
                                      whole + zeros + "x"};
    const struct {
        const char* name;
        std::string content;
        std::size_t kept;
    } torn[] = {
        {"whole", whole, whole.size()},
        {"cut in the ciphertext", whole.substr(0, whole.size() - 5), lastStart},
        {"cut in the IV", whole.substr(0, lastStart + 10), lastStart},
        {"cut in the length", whole.substr(0, lastStart + 2), lastStart},
        {"first record cut", whole.substr(0, 30), 0},
        {"zeros behind the last record", whole + zeros, whole.size()},
        {"zeros from within the last record's length", whole.substr(0, lastStart + 1) + zeros,
         lastStart},
        {"zeros from the last record's IV", whole.substr(0, lastStart + 4) + zeros, lastStart},
        {"zeros behind a length of a record without ciphertext",
         whole + std::string("\x10", 1) + zeros, whole.size()},
        {"nothing but zeros", zeros, 0},
        {"long line whole", withLongLine, withLongLine.size()},
        {"long line cut between its records", withLongLine.substr(0, second), whole.size()},
        {"long line cut within a record", withLongLine.substr(0, second + 1000), whole.size()},
        {"long line without its last record", withLongLine.substr(0, third), whole.size()},
        {"line filling its record", withFullLine, withFullLine.size()},
    };
    auto appendThree = [](const fs::path& file) {
        auto sink = std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(
            file.string(), testRawKey(), false);
        spdlog::logger log("append", sink);
        log.set_pattern("%v");
        for (int i = 0; i < 3; ++i)
            log.info("new {}", i);
    };
    const fs::path kept = logPath("kept.log");
    const fs::path text = logPath("text.log");
    for (const auto& c : torn) {
        SCOPED_TRACE(c.name);
        writeFile(kept, c.content.substr(0, c.kept));
        std::string expected;
        for (const std::string& line : readLog(kept, testRawKey()).plaintexts)
            expected += line;
        writeFile(logPath(), c.content);

        appendThree(logPath());
        EXPECT_EQ(readFile(logPath()).compare(0, c.kept, c.content, 0, c.kept), 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int result = ZoFileCryptoUtils::decrypt_file(logPath(), testKeyHex(), text);
        const std::string err = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, 0) << err;
        EXPECT_TRUE(readFile(text) == expected + "new 0\nnew 1\nnew 2\n");
    }
    for (const std::string& content : notRecords) {
        SCOPED_TRACE(content.substr(0, 40));
        writeFile(logPath(), content);
        appendThree(logPath());
        const std::string after = readFile(logPath());
        EXPECT_EQ(after.compare(0, content.size(), content), 0);
        EXPECT_GT(after.size(), content.size());
    }
}

// A power cut can leave zeros over the end of the last record with the
// file's size unchanged, as it leaves the tail of a page, or over a block
// within it. Reopened to append, the sink cuts off a last record that a
// reader would stop at, whatever its bytes, so that the records it appends
// still read. Each record takes 68 bytes: its length, a 16-byte IV and three
// blocks of ciphertext. Up to 67 zeros at the end leave its length as it
// was, 68 take the whole record, and more reach into the record before it.
TEST_F(SecureLoggerTest, AppendingFirstCutsOffALastRecordThatZerosSpoiled) {
    auto logRecords = [this](bool truncate, const char* what, int count) {
        auto sink = std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(
            logPath().string(), testRawKey(), truncate);
        spdlog::logger log("zeros", sink);
        log.set_pattern("%v");
        for (int i = 0; i < count; ++i)
            log.info("{} {:02d} {}", what, i, std::string(30, '.'));
    };
    const std::size_t recordSize = 68;
    // Zeros `count` bytes from `fromEnd` bytes before the end.
    auto zeroAndAppend = [&](std::size_t fromEnd, std::size_t count) {
        logRecords(true, "old", 10);
        std::string bytes = readFile(logPath());
        ASSERT_EQ(bytes.size(), 10 * recordSize);
        bytes.replace(bytes.size() - fromEnd, count, count, '\0');
        writeFile(logPath(), bytes);

        logRecords(false, "new", 5);
        const LogContent content = readLog(logPath(), testRawKey());
        EXPECT_TRUE(content.whole);
        // Zeros that leave a record's padding valid by chance leave it to be
        // read, as a line of its own.
        const std::size_t intact = 10 - (fromEnd + recordSize - 1) / recordSize;
        ASSERT_GE(content.plaintexts.size(), intact + 5);
        ASSERT_LE(content.plaintexts.size(), intact + 6);
        for (std::size_t i = 0; i < intact; ++i)
            EXPECT_EQ(content.plaintexts[i],
                      fmt::format("old {:02d} {}\n", i, std::string(30, '.')));
        for (std::size_t i = 0; i < 5; ++i)
            EXPECT_EQ(content.plaintexts[content.plaintexts.size() - 5 + i],
                      fmt::format("new {:02d} {}\n", i, std::string(30, '.')));
    };
    for (const std::size_t zeros :
         {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 66, 67, 68, 69, 100, 136}) {
        SCOPED_TRACE(zeros);
        zeroAndAppend(zeros, zeros);
    }
    // Zeros within the last record that stop short of its end.
    const struct {
        const char* name;
        std::size_t fromEnd;
        std::size_t count;
    } within[] = {
        {"the block before the last", 32, 16},
        {"the first two blocks", 48, 32},
        {"the IV", 64, 16},
        {"the IV and the first block", 64, 32},
        {"the end of the IV and the start of the ciphertext", 49, 2},
    };
    for (const auto& zeros : within) {
        SCOPED_TRACE(zeros.name);
        zeroAndAppend(zeros.fromEnd, zeros.count);
    }
}

// A process killed within a long append leaves part of it, cut at a page,
// with no cut-back: the sink of another process that appends to the same
// log next cuts that part off before it appends, so its records and those
// that follow still read. The bytes the killed process left are written
// here as it would have left them.
TEST_F(SecureLoggerTest, AppendingAfterAnotherProcessLeftPartOfARecordCutsItOff) {
    auto sink = std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(
        logPath().string(), testRawKey(), true);
    spdlog::logger log("torn", sink);
    log.set_pattern("%v");
    std::string other;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            appendEncryptedRecord("other " + std::to_string(i) + "\n", testRawKey(), other));
    const std::vector<std::string> longLine =
        recordsOfLine(std::string(ZoRecordMaxPlaintext + 10, 'l') + "\n");
    const struct {
        const char* name;
        std::string left;
    } cuts[] = {
        {"within a record", longLine[0].substr(0, 4096)},
        {"within the length", longLine[0].substr(0, 2)},
        {"after whole records", other + longLine[0].substr(0, 8192)},
    };
    std::string expected;
    for (const auto& cut : cuts) {
        SCOPED_TRACE(cut.name);
        log.info("before {}", cut.name);
        log.flush();
        expected += std::string("before ") + cut.name + "\n";
        {
            std::ofstream append(logPath(), std::ios::binary | std::ios::app);
            append << cut.left;
        }
        if (cut.left.compare(0, other.size(), other) == 0)
            expected += "other 0\nother 1\nother 2\n";
        log.info("after {}", cut.name);
        log.flush();
        expected += std::string("after ") + cut.name + "\n";
        const LogContent content = readLog(logPath(), testRawKey());
        EXPECT_TRUE(content.whole);
        std::string text;
        for (const std::string& line : content.plaintexts)
            text += line;
        EXPECT_EQ(text, expected);
    }
}

// A sink that remembered where the log ended, after its own records, finds
// the log emptied and written anew by others since: by a second sink that
// opened it emptying it (as a second instance of a host does), or by a
// truncation from outside (as copy-and-truncate rotation does) and a writer
// that appended. Their records are longer than its own, so the remembered
// end lies within one of theirs. It walks the log from its start, cuts
// nothing, and every record of both reads.
TEST_F(SecureLoggerTest, AppendingAfterOthersEmptiedAndRewroteTheLogCutsNothing) {
    auto logLines = [](spdlog::logger& log, const char* who, int count, std::size_t width) {
        for (int i = 0; i < count; ++i)
            log.info("{} {:02d} {}", who, i, std::string(width, '.'));
        log.flush();
    };
    auto logger = [this](bool truncate) {
        auto log = std::make_shared<spdlog::logger>(
            "rewritten", std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(
                             logPath().string(), testRawKey(), truncate));
        log->set_pattern("%v");
        return log;
    };
    for (const bool fromOutside : {false, true}) {
        SCOPED_TRACE(fromOutside ? "truncated from outside" : "emptied by a second sink");
        const auto first = logger(true);
        logLines(*first, "first", 20, 10);
        std::shared_ptr<spdlog::logger> second;
        if (fromOutside) {
            fs::resize_file(logPath(), 0);
            second = logger(false);
        } else {
            second = logger(true);
        }
        logLines(*second, "second", 40, 50);
        logLines(*first, "again", 20, 10);

        std::vector<std::string> expected;
        for (int i = 0; i < 40; ++i)
            expected.push_back(fmt::format("second {:02d} {}\n", i, std::string(50, '.')));
        for (int i = 0; i < 20; ++i)
            expected.push_back(fmt::format("again {:02d} {}\n", i, std::string(10, '.')));
        EXPECT_EQ(records(logPath()), expected);
    }
}

// Whole records after which the four bytes at `at` lie within the next
// record's IV and read as a length that runs far past the file's end: a walk
// that starts at `at` takes them for a record cut short. Their count in
// `count`.
std::string recordsWithALengthAt(std::size_t at, std::size_t& count) {
    // A record of 36 + 16m bytes holds a plaintext of 16m.
    constexpr std::size_t Smallest = 36;
    std::string bytes;
    for (count = 0;; ++count) {
        const std::size_t left = at - bytes.size();
        if (left >= 4 && left <= 16)
            break;
        const std::size_t fitting = (left - 4 - 4) / 16 * 16 + 4;
        const std::size_t size = fitting >= left - 16 && fitting >= Smallest ? fitting : Smallest;
        EXPECT_GE(left, size + 4) << "no record fits before the remembered end";
        if (left < size + 4)
            return bytes;
        EXPECT_TRUE(appendEncryptedRecord(std::string(size - Smallest, 'r'), testRawKey(), bytes));
    }
    EXPECT_TRUE(appendEncryptedRecord(std::string(40, 'l') + "\n", testRawKey(), bytes));
    ++count;
    putRecordLength(reinterpret_cast<unsigned char*>(&bytes[at]), 0xF0000);
    return bytes;
}

// Another writer empties the log and writes records of its own in place, so
// that where the sink last saw the file end now lies within one of them, at
// bytes that read as a length running past the end: the sink, finding the
// bytes before that point changed, walks from the file's start, and cuts
// none of them.
TEST_F(SecureLoggerTest, AppendingAfterAnotherWriterRewroteTheLogWalksFromAProvenBoundary) {
    auto sink = std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(
        logPath().string(), testRawKey(), true);
    spdlog::logger log("rewritten", sink);
    log.set_pattern("%v");
    for (int i = 0; i < 20; ++i)
        log.info("first {:02d} {}", i, std::string(10, '.'));
    log.flush();
    std::size_t count = 0;
    const std::string other = recordsWithALengthAt(fs::file_size(logPath()), count);
    {
        std::ofstream rewrite(logPath(), std::ios::binary | std::ios::trunc);
        rewrite << other;
    }
    for (int i = 0; i < 20; ++i)
        log.info("again {:02d}", i);
    log.flush();

    const std::string bytes = readFile(logPath());
    EXPECT_EQ(bytes.substr(0, other.size()), other) << "the other writer's records were cut";
    const std::vector<std::string> lines = records(logPath());
    ASSERT_EQ(lines.size(), count + 20);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(lines[count + static_cast<std::size_t>(i)], fmt::format("again {:02d}\n", i));
}

// A FIFO at the log's path neither holds the sink's opening, which would
// read it for ever, nor its first write, which would hold every other sink
// of the log waiting for its turn: the sink refuses it at once as no regular
// file. Opened in a child, which a hang would leave to its alarm.
TEST_F(SecureLoggerTest, FifoAtTheLogPathIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo(logPath().c_str(), 0600), 0) << std::strerror(errno);
    for (const bool truncate : {true, false}) {
        SCOPED_TRACE(truncate ? "emptied" : "appended to");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);
            try {
                auto sink = std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(
                    logPath().string(), testRawKey(), truncate);
                spdlog::logger log("fifo", sink);
                for (int i = 0; i < 10000; ++i)
                    log.info("record {}", i);
                log.flush();
                _exit(1);
            } catch (const spdlog::spdlog_ex& error) {
                const std::string expected = "Failed opening file " + logPath().string() +
                                             " for writing: not a regular file";
                _exit(error.what() == expected ? 0 : 2);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(fs::status(logPath()).type(), fs::file_type::fifo);
}

// A log written under one key and opened to append under another is left
// whole, also where chance makes its records look spoiled under that key: a
// last record that ends in a zero byte, or one whose record before it
// decrypts under the other key (its padding checks out by chance, about once
// in 256 records). Such logs are sought among fresh records. A record that
// zeros as long as a cipher block spoiled is still cut, whatever the key.
TEST_F(SecureLoggerTest, LogUnderAnotherKeyIsLeftWholeWhereChanceMakesItLookSpoiled) {
    const std::string otherKey(ZoRawKeySize, 'o');
    auto decryptsUnder = [](const std::string& record, const std::string& key) {
        ZoRecordIv iv;
        std::copy(record.begin() + ZoRecordLengthSize,
                  record.begin() + ZoRecordLengthSize + ZoRecordIvSize, iv.begin());
        return !decrypt_aes_cbc(record.substr(ZoRecordLengthSize + ZoRecordIvSize), key, iv)
                    .empty();
    };
    // A record of "line <i>" under testRawKey() for which `wanted` holds.
    auto seek = [&](const std::function<bool(const std::string&)>& wanted) {
        for (int i = 0; i < 100000; ++i) {
            std::string record;
            EXPECT_TRUE(
                appendEncryptedRecord("line " + std::to_string(i) + "\n", testRawKey(), record));
            if (wanted(record))
                return record;
        }
        ADD_FAILURE() << "no such record";
        return std::string();
    };
    auto spoiledUnderOther = [&](const std::string& record) {
        return !decryptsUnder(record, otherKey);
    };
    const std::string endsInZero = seek([&](const std::string& record) {
        return record.back() == '\0' && spoiledUnderOther(record);
    });
    const std::string decryptsByChance =
        seek([&](const std::string& record) { return decryptsUnder(record, otherKey); });
    const std::string plain = seek(spoiledUnderOther);
    std::string cut = plain;
    cut.replace(cut.size() - 16, 16, 16, '\0');
    const struct {
        const char* name;
        std::string content;
        std::size_t kept;
    } cases[] = {
        {"one record that ends in a zero byte", endsInZero, endsInZero.size()},
        {"a record before the last that decrypts by chance", plain + decryptsByChance + plain,
         3 * plain.size()},
        {"zeros over the last cipher block", plain + cut, plain.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(logPath(), c.content);
        {
            auto sink = std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(
                logPath().string(), otherKey, false);
            spdlog::logger log("other key", sink);
            log.info("appended");
        }
        const std::string after = readFile(logPath());
        ASSERT_GT(after.size(), c.kept);
        EXPECT_EQ(after.compare(0, c.kept, c.content, 0, c.kept), 0);
        writeFile(logPath("appended.log"), after.substr(c.kept));
        const LogContent appended = readLog(logPath("appended.log"), otherKey);
        EXPECT_TRUE(appended.whole);
        EXPECT_EQ(appended.plaintexts.size(), 1u);
    }
}

} // namespace
