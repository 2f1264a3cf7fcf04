#include "LogFiles.h"
#include "SmallFileSystem.h"
#include "ZoFileCryptoUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <regex>
#include <sys/resource.h>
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

// A process whose file-size limit the log reaches gets the error, not the
// signal that ends it, and the reason names the limit.
TEST_F(SecureLoggerTest, FileSizeLimitIsReportedWithoutEndingTheProcess) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit lowered{};
        getrlimit(RLIMIT_FSIZE, &lowered);
        lowered.rlim_cur = 6000;
        setrlimit(RLIMIT_FSIZE, &lowered);
        ZoSecureLogger logger(logPath().string(), testRawKey());
        auto log = logger.get();
        int reasons = 0;
        int others = 0;
        log->set_error_handler([&](const std::string& message) {
            ++(message.find(std::strerror(EFBIG)) != std::string::npos ? reasons : others);
        });
        for (int i = 0; i < 100; ++i) {
            log->info("record {:03d} {}", i, std::string(400, '.'));
            log->flush();
        }
        _exit(reasons > 0 && others == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(records(logPath()).empty());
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

} // namespace
