// The single logger from its making to the end of the process, in hosts run
// as child processes: records kept up to exit, in the parent and in forked
// children, and a logger that other threads see whole or not at all.

#include "ChildWait.h"
#include "LogFiles.h"
#include "ZoLiveLogMark.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class LoggerLifetimeTest : public ::testing::Test {
protected:
    // Runs the exit host in the way `how` names on a new log; returns its
    // wait status.
    int runHost(const std::string& how, bool exitsFromASignal = false) const {
        fs::remove(logPath());
        const pid_t host = startHost(how, exitsFromASignal);
        EXPECT_GT(host, 0);
        return waitForChild(host, 60);
    }

    // Starts the exit host on the log in the way `how` names, with `input`
    // and `output` (when given) as its standard input and output.
    pid_t startHost(const std::string& how, bool exitsFromASignal, int input = -1,
                    int output = -1) const {
        const std::string file = logPath().string();
        const std::string key = testKeyHex();
        const std::vector<std::string> environment = hostEnvironment(exitsFromASignal);
        std::vector<char*> variables;
        for (const std::string& variable : environment)
            variables.push_back(const_cast<char*>(variable.c_str()));
        variables.push_back(nullptr);
        const pid_t host = fork();
        if (host == 0) {
            if ((input >= 0 && dup2(input, STDIN_FILENO) < 0) ||
                (output >= 0 && dup2(output, STDOUT_FILENO) < 0))
                _exit(127);
            char* const arguments[] = {
                const_cast<char*>(ZO_EXIT_LOGGING_HOST), const_cast<char*>(file.c_str()),
                const_cast<char*>(key.c_str()), const_cast<char*>(how.c_str()), nullptr};
            execve(ZO_EXIT_LOGGING_HOST, arguments, variables.data());
            _exit(127);
        }
        return host;
    }

    // This process's environment, but for the sanitizers, where the host
    // runs under them. ThreadSanitizer does not report exit handlers run from
    // a signal handler: hosts that exit so do it on purpose. Nor, for them,
    // does AddressSanitizer check for leaks at exit: the signal may stop a
    // thread within the allocator, whose lock the leak check would wait for
    // for ever. The options are put last, so that they hold.
    static std::vector<std::string> hostEnvironment(bool exitsFromASignal) {
        std::map<std::string, std::string> ours = {{"TSAN_OPTIONS=", "report_signal_unsafe=0"}};
        if (exitsFromASignal)
            ours["ASAN_OPTIONS="] = "detect_leaks=0";
        std::map<std::string, std::string> options;
        std::vector<std::string> environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string text = *variable;
            const std::string name = text.substr(0, text.find('=') + 1);
            if (ours.count(name) != 0)
                options[name] = text.substr(name.size()) + ":";
            else
                environment.push_back(text);
        }
        for (const auto& [name, value] : ours)
            environment.push_back(name + options[name] + value);
        return environment;
    }

    fs::path logPath() const { return scratch_.path() / "app_20240102030405.log"; }

    // The messages of the log's records, which must all be whole.
    std::vector<std::string> messages() const {
        const LogContent content = readLog(logPath(), testRawKey());
        EXPECT_TRUE(content.whole);
        const std::regex pattern(R"(\[[-0-9 :.]+\] \[info\] (.*)\n)");
        std::vector<std::string> found;
        for (const std::string& line : content.plaintexts) {
            std::smatch match;
            EXPECT_TRUE(std::regex_match(line, match, pattern)) << line;
            found.push_back(match[1]);
        }
        return found;
    }

    ScratchFolder scratch_;
};

// Whether `ready` (a pipe) or `ended` (the host's pidfd) is ready within a
// minute; a host that takes longer, however loaded the machine, hangs.
bool readyBeforeTheEnd(int ready, int ended) {
    pollfd waits[] = {{ready, POLLIN, 0}, {ended, POLLIN, 0}};
    int result = 0;
    do {
        result = poll(waits, 2, 60 * 1000);
    } while (result < 0 && errno == EINTR);
    EXPECT_GT(result, 0) << "the host hangs";
    return result > 0 && (waits[0].revents & POLLIN) != 0;
}

// A line the host writes to `from`, without its line end; empty when the
// host ends first.
std::string readLine(int from, int ended) {
    std::string line;
    char byte = 0;
    while (readyBeforeTheEnd(from, ended) && read(from, &byte, 1) == 1 && byte != '\n')
        line += byte;
    return line;
}

// Whether a lock request waits on `log`, as the system's list of locks shows
// it, before the host ends or a minute has passed. The sinks' turns are
// open-file-description locks, which that list shows without a process, so
// the request is known by the log's inode: the host is the only one that
// asks for a lock there.
bool waitsForALock(const fs::path& log, int ended) {
    struct stat status {};
    if (stat(log.c_str(), &status) != 0) {
        ADD_FAILURE() << log << ": " << std::strerror(errno);
        return false;
    }
    const std::string inode = ":" + std::to_string(status.st_ino);
    for (int tries = 0; tries < 6000; ++tries) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream fields(line);
            std::string number, arrow, kind, advisory, type, owner, file;
            if (fields >> number >> arrow >> kind >> advisory >> type >> owner >> file &&
                arrow == "->" && file.size() > inode.size() &&
                file.compare(file.size() - inode.size(), inode.size(), inode) == 0)
                return true;
        }
        pollfd wait{ended, POLLIN, 0};
        if (poll(&wait, 1, 10) > 0) {
            ADD_FAILURE() << "the host ended before it waited for the lock";
            return false;
        }
    }
    ADD_FAILURE() << "the host never waits for the lock";
    return false;
}

// A handle still held when the process ends, by main's stack or by a thread
// that never lets go, keeps the logger from being destroyed; its records
// reach the file all the same.
TEST_F(LoggerLifetimeTest, RecordsOfHandlesHeldAtExitReachTheFile) {
    const struct {
        const char* how;
        std::vector<std::string> expected;
    } cases[] = {
        {"exit", {"main 0", "main 1", "main 2"}},
        {"thread", {"thread 0", "thread 1", "thread 2"}},
    };
    for (const auto& run : cases) {
        SCOPED_TRACE(run.how);
        EXPECT_TRUE(exitedWithZero(runHost(run.how)));
        EXPECT_EQ(messages(), run.expected);
    }
}

TEST_F(LoggerLifetimeTest, ForkedChildrenThatCallExitKeepTheirRecords) {
    ASSERT_TRUE(exitedWithZero(runHost("fork")));
    std::map<int, int> next;
    const std::regex pattern(R"(child (\d+) (\d+))");
    for (const std::string& message : messages()) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(message, match, pattern)) << message;
        EXPECT_EQ(std::stoi(match[2]), next[std::stoi(match[1])]++) << message;
    }
    ASSERT_EQ(next.size(), 20u);
    for (const auto& [child, records] : next)
        EXPECT_EQ(records, 5) << "child " << child;
}

// quick_exit skips the destructors and atexit handlers, but the records
// still held reach the file, with one that the host logs from its own
// at_quick_exit handler, which runs before the library's.
TEST_F(LoggerLifetimeTest, QuickExitKeepsTheRecords) {
    ASSERT_TRUE(exitedWithZero(runHost("quick_exit")));
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i)
        expected.push_back("main " + std::to_string(i));
    expected.push_back("at quick exit");
    const std::vector<std::string> found = messages();
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_EQ(found, expected);
}

// A host whose signal handler calls exit, whether the signal comes while it
// logs, from one thread or two, or from within a log call, ends; so does one
// whose handler interrupts an append of one sink while another thread waits
// for the turn on that log through a second sink. The records that a sink
// held by the exiting thread still held are lost with the call, and so are
// those of other sinks on the log whose turn it held; those written before
// stay whole. Where a timer's signal lands is chance, so those runs are
// repeated.
TEST_F(LoggerLifetimeTest, ExitFromASignalHandlerThatInterruptsALogCallEnds) {
    const struct {
        const char* how;
        int runs;
    } cases[] = {{"raise", 1}, {"alarm", 10}, {"alarm_threads", 20}, {"alarm_two_sinks", 10}};
    const std::regex numbered(R"((before|after|other) (\d+))");
    for (const auto& signal : cases) {
        for (int run = 0; run < signal.runs; ++run) {
            SCOPED_TRACE(std::string(signal.how) + " run " + std::to_string(run));
            ASSERT_TRUE(exitedWithZero(runHost(signal.how, true)));
            const std::vector<std::string> found = messages();
            std::map<std::string, int> next;
            for (const std::string& message : found) {
                std::smatch match;
                ASSERT_TRUE(std::regex_match(message, match, numbered)) << message;
                ASSERT_EQ(std::stoi(match[2]), next[match[1]]++) << message;
                ASSERT_TRUE(match[1] == "before" || next["before"] == 100) << message;
            }
            EXPECT_EQ(next["before"], 100);
        }
    }
}

// A host whose signal handler calls exit or quick_exit while its main
// thread is within the fork handlers, which hold the list of sinks, ends,
// while eight threads log; so does a forked child whose handler does so. The
// records written before stay whole; those the sinks still held may be lost.
TEST_F(LoggerLifetimeTest, ExitFromASignalHandlerWithinTheForkHandlersEnds) {
    const std::regex numbered(R"((before|thread \d) (\d+))");
    for (const char* handler : {"prepare", "parent", "child"}) {
        for (const char* end : {"", "_quick"}) {
            const std::string how = std::string("fork_") + handler + end;
            SCOPED_TRACE(how);
            ASSERT_TRUE(exitedWithZero(runHost(how, true)));
            std::map<std::string, int> next;
            for (const std::string& message : messages()) {
                std::smatch match;
                ASSERT_TRUE(std::regex_match(message, match, numbered)) << message;
                ASSERT_EQ(std::stoi(match[2]), next[match[1]]++) << message;
            }
            EXPECT_EQ(next["before"], 100);
        }
    }
}

// A thread within a flush waits for the log's lock, which another process
// holds, while main calls exit: exit waits for that flush as long as the lock
// is held, and every record arrives. The lock is taken only once the host
// has logged, is seen to be waited for before the host is told to exit, and
// is held until the host has ended or for 3 s.
TEST_F(LoggerLifetimeTest, ExitWaitsForAFlushThatWaitsForTheLogsLock) {
    fs::remove(logPath());
    int toHost[2];
    int fromHost[2];
    ASSERT_EQ(pipe2(toHost, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromHost, O_CLOEXEC), 0);
    const pid_t host = startHost("held_flush", false, toHost[0], fromHost[1]);
    ASSERT_GT(host, 0);
    close(toHost[0]);
    close(fromHost[1]);
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, host, 0));
    EXPECT_GE(ended, 0) << std::strerror(errno);

    const bool logged = readLine(fromHost[0], ended) == "logged";
    EXPECT_TRUE(logged);
    const int lock = open(logPath().c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(lock, 0) << std::strerror(errno);
    struct flock appends {};
    appends.l_type = F_WRLCK;
    appends.l_whence = SEEK_SET;
    appends.l_len = ZoLiveLogMarkOffset;
    EXPECT_EQ(fcntl(lock, F_OFD_SETLK, &appends), 0) << std::strerror(errno);
    if (logged && write(toHost[1], "f", 1) == 1 && waitsForALock(logPath(), ended)) {
        EXPECT_EQ(write(toHost[1], "x", 1), 1);
    }
    pollfd wait{ended, POLLIN, 0};
    while (poll(&wait, 1, 3000) < 0 && errno == EINTR) {
    }
    close(lock);
    close(toHost[1]);
    close(fromHost[0]);
    close(ended);

    ASSERT_TRUE(exitedWithZero(waitForChild(host, 60)));
    std::vector<std::string> expected;
    for (int i = 0; i < 1000; ++i)
        expected.push_back("main " + std::to_string(i));
    EXPECT_EQ(messages(), expected);
}

// A thread that logs on while main returns may lose the records logged after
// the logger's last write, but tears none and does not bring the process
// down. The race is won or lost anew in each run.
TEST_F(LoggerLifetimeTest, ThreadLoggingWhileMainReturnsTearsNothing) {
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(exitedWithZero(runHost("racing")));
        const std::vector<std::string> found = messages();
        ASSERT_GE(found.size(), 100u);
        for (std::size_t i = 0; i < found.size(); ++i)
            ASSERT_EQ(found[i], "racing " + std::to_string(i));
    }
}

// A thread that asks for the logger while another builds it sees none or
// the whole one (ThreadSanitizer fails the host on a race).
TEST_F(LoggerLifetimeTest, LoggerBuiltWhileAskedForIsSeenWhole) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(exitedWithZero(runHost("publish")));
        EXPECT_EQ(messages(), std::vector<std::string>{"seen"});
    }
}

} // namespace
