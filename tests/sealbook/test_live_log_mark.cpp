#include "LogFiles.h"
#include "ZoDeleteOldLogs/ZoDeleteOldLogs.h"
#include "ZoFolderCryptoUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"
#include "ZoTimeStamp/ZoTimeStamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr int RecordsBefore = 873;
constexpr int RecordsAfter = 2127;

std::string stampIn(Clock::duration offset) {
    return ZoTimeStamp::timeStampString(Clock::to_time_t(Clock::now() + offset));
}

void logRecords(spdlog::logger& log, int from, int to) {
    for (int i = from; i < to; ++i)
        log.info("record {}", i);
    log.flush();
}

// A logger that writes its first records to a log, then waits while the
// test looks at the log, then writes the rest and closes: in this process,
// or in a child process of its own.
class LiveLogger {
public:
    virtual ~LiveLogger() = default;
    // Returns once the first records are in the file.
    virtual void start(const fs::path& file) = 0;
    // Returns once the rest are in the file and the logger is closed.
    virtual void finish() = 0;
};

class LoggerInThisProcess : public LiveLogger {
public:
    void start(const fs::path& file) override {
        logger_.emplace(file.string(), testRawKey());
        logger_->get()->set_pattern("%v");
        logRecords(*logger_->get(), 0, RecordsBefore);
    }
    void finish() override {
        logRecords(*logger_->get(), RecordsBefore, RecordsBefore + RecordsAfter);
        logger_.reset();
    }

private:
    std::optional<ZoSecureLogger> logger_;
};

class LoggerInAChild : public LiveLogger {
public:
    ~LoggerInAChild() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        for (int fd : {ready_[0], ready_[1], go_[0], go_[1]})
            if (fd >= 0)
                close(fd);
    }
    void start(const fs::path& file) override {
        ASSERT_EQ(pipe(ready_), 0);
        ASSERT_EQ(pipe(go_), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0)
            runChild(file);
        char byte = 0;
        ASSERT_EQ(read(ready_[0], &byte, 1), 1);
    }
    void finish() override {
        ASSERT_EQ(write(go_[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(waitpid(child_, &status, 0), child_);
        child_ = 0;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

private:
    [[noreturn]] void runChild(const fs::path& file) {
        // A child that hangs is ended, so the test reports it.
        alarm(120);
        {
            ZoSecureLogger logger(file.string(), testRawKey());
            logger.get()->set_pattern("%v");
            logRecords(*logger.get(), 0, RecordsBefore);
            char byte = 0;
            if (write(ready_[1], "r", 1) != 1 || read(go_[0], &byte, 1) != 1)
                _exit(1);
            logRecords(*logger.get(), RecordsBefore, RecordsBefore + RecordsAfter);
        }
        _exit(0);
    }

    int ready_[2] = {-1, -1};
    int go_[2] = {-1, -1};
    pid_t child_ = 0;
};

struct ToolOutput {
    std::string out;
    std::string err;
};

ToolOutput runTool(const std::function<void()>& tool) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tool();
    const std::string err = testing::internal::GetCapturedStderr();
    return {testing::internal::GetCapturedStdout(), err};
}

// A log that a logger holds open, in this process or another, is left where
// it is by the tools that convert logs in place and by the clean-up, and
// every record the logger writes reads back; once the logger has closed it,
// it is taken like any other log.
TEST(LiveLogMarkTest, LogsHeldOpenAreLeftToTheirLoggers) {
    const struct {
        const char* tool;
        std::string name;
        std::function<void(const fs::path&)> run;
        bool removedOnceClosed;
    } tools[] = {
        {"decrypt_folder in place", "live_" + stampIn({}) + ".log",
         [](const fs::path& folder) {
             ZoFolderCryptoUtils::decrypt_folder(folder, testKeyHex(), "");
         },
         true},
        {"encrypt_folder in place", "live_" + stampIn({}) + ".log",
         [](const fs::path& folder) {
             ZoFolderCryptoUtils::encrypt_folder(folder, testKeyHex(), "");
         },
         false},
        {"deleteOldLogs", "live_" + stampIn(-std::chrono::hours(8 * 24)) + ".log",
         [](const fs::path& folder) { deleteOldLogs(folder, 7); }, true},
    };
    const std::function<std::unique_ptr<LiveLogger>()> holders[] = {
        [] { return std::make_unique<LoggerInThisProcess>(); },
        [] { return std::make_unique<LoggerInAChild>(); },
    };
    for (const auto& tool : tools) {
        for (std::size_t h = 0; h < std::size(holders); ++h) {
            SCOPED_TRACE(std::string(tool.tool) + (h == 0 ? ", this process" : ", a child"));
            ScratchFolder folder;
            const fs::path file = folder.path() / tool.name;
            const std::unique_ptr<LiveLogger> logger = holders[h]();
            ASSERT_NO_FATAL_FAILURE(logger->start(file));

            const ToolOutput live = runTool([&] { tool.run(folder.path()); });
            EXPECT_NE((live.out + live.err).find("Skipping live log: " + quoted(file) + "\n"),
                      std::string::npos)
                << live.out << live.err;
            ASSERT_TRUE(fs::exists(file));

            ASSERT_NO_FATAL_FAILURE(logger->finish());
            const LogContent content = readLog(file, testRawKey());
            EXPECT_TRUE(content.whole);
            ASSERT_EQ(content.plaintexts.size(), std::size_t{RecordsBefore + RecordsAfter});
            for (int i = 0; i < RecordsBefore + RecordsAfter; ++i)
                ASSERT_EQ(content.plaintexts[i], "record " + std::to_string(i) + "\n");

            const ToolOutput closed = runTool([&] { tool.run(folder.path()); });
            EXPECT_EQ((closed.out + closed.err).find("Skipping live log: "), std::string::npos)
                << closed.out << closed.err;
            EXPECT_EQ(fs::exists(file), !tool.removedOnceClosed);
        }
    }
}

// Any number of sinks may hold one log: it stays live until the last of
// them has closed it.
TEST(LiveLogMarkTest, ALogStaysLiveWhileAnyOfItsSinksHoldsIt) {
    ScratchFolder folder;
    const fs::path file = folder.path() / ("live_" + stampIn(-std::chrono::hours(8 * 24)) + ".log");
    auto first = std::make_unique<ZoSecureLogger>(file.string(), testRawKey());
    auto second = std::make_unique<spdlog::sinks::encrypted_file_sink<std::mutex>>(
        file.string(), testRawKey(), false);
    first.reset();
    const ToolOutput live = runTool([&] { deleteOldLogs(folder.path(), 7); });
    EXPECT_EQ(live.err, "Skipping live log: " + quoted(file) + "\n");
    EXPECT_TRUE(fs::exists(file));

    second.reset();
    const ToolOutput closed = runTool([&] { deleteOldLogs(folder.path(), 7); });
    EXPECT_EQ(closed.err, "");
    EXPECT_FALSE(fs::exists(file));
}

} // namespace
