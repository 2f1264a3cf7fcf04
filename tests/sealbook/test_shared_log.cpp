// Logs that several sinks append to at once: of several processes, each
// with threads of its own, of a forked child and its parent, and of one
// process. Every append takes its turn with all the others, so every record
// of every writer arrives whole and once, and the log reads to its end.
// Which writer gets its turn when is chance; the tests check only what must
// hold whatever the order.

#include "ChildWait.h"
#include "LogFiles.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A log's records, by who wrote them: process (or sink) and thread.
struct Seen {
    int records = 0;
    // The next record number of each writer, counted from 0.
    std::map<std::pair<long, int>, int> next;
    // The first record that is not the next of its writer or not one of the
    // test's at all, if any.
    std::string firstAmiss;
};

// Reads `file`, which must read whole to its end, and takes each writer's
// records, which must arrive once and in order. Messages are "<process>
// <log index> <thread> <record>", as shared_log_host makes them; `index` is
// the log's.
Seen readShared(const fs::path& file, int index) {
    Seen seen;
    const LogContent content = readLog(file, testRawKey());
    EXPECT_TRUE(content.whole) << file << " stops reading after " << content.plaintexts.size()
                               << " records";
    const std::regex pattern(R"((\d+) (\d+) (\d+) (\d+)\n)");
    for (const std::string& line : content.plaintexts) {
        std::smatch match;
        const bool ours = std::regex_match(line, match, pattern) && std::stoi(match[2]) == index;
        int* next = ours ? &seen.next[{std::stol(match[1]), std::stoi(match[3])}] : nullptr;
        if ((!ours || std::stoi(match[4]) != *next) && seen.firstAmiss.empty())
            seen.firstAmiss = line;
        if (ours)
            *next = std::stoi(match[4]) + 1;
        ++seen.records;
    }
    EXPECT_EQ(seen.firstAmiss, "");
    return seen;
}

// Checks that `seen` holds `writers` writers of `records` records each.
void expectEveryRecord(const Seen& seen, std::size_t writers, int records) {
    EXPECT_EQ(seen.next.size(), writers);
    EXPECT_EQ(seen.records, static_cast<int>(writers) * records);
    for (const auto& [writer, next] : seen.next)
        EXPECT_EQ(next, records) << "process " << writer.first << " thread " << writer.second;
}

// A logger of its own over a sink on `file`, opened without emptying it,
// whose records hold the bare message.
std::shared_ptr<spdlog::logger> appendingLogger(const fs::path& file) {
    auto log = std::make_shared<spdlog::logger>(
        "shared", std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(
                      file.string(), testRawKey(), false));
    log->set_pattern("%v");
    return log;
}

// Logs `records` records through `log`, each flushed on its own, with the
// messages of readShared.
void logFlushed(spdlog::logger& log, long process, int index, int thread, int records) {
    for (int i = 0; i < records; ++i) {
        log.info("{} {} {} {}", process, index, thread, i);
        log.flush();
    }
}

class SharedLogTest : public ::testing::Test {
protected:
    fs::path logPath(const std::string& name) const { return scratch_.path() / name; }

    ScratchFolder scratch_;
};

// Three processes of four threads each, every process holding a sink on
// each of two logs, two threads logging through each sink and flushing every
// record. A process whose threads wait for the turn on one log while another
// of its threads holds the turn on the other is no deadlock, and no process
// appends or cuts without its turn, so no record is lost. Runs are repeated:
// which turns overlap is chance.
TEST_F(SharedLogTest, ProcessesWithThreadsOnTwoLogsLoseNoRecord) {
    constexpr int Hosts = 3;
    constexpr int Threads = 2;
    constexpr int Records = 300;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const fs::path logs[] = {logPath("first.log"), logPath("second.log")};
        for (const fs::path& log : logs)
            fs::remove(log);
        int gate[2];
        ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
        const std::string key = testKeyHex();
        const std::string threads = std::to_string(Threads);
        const std::string records = std::to_string(Records);
        std::vector<pid_t> hosts;
        for (int h = 0; h < Hosts; ++h) {
            const pid_t host = fork();
            ASSERT_GE(host, 0);
            if (host == 0) {
                if (dup2(gate[0], STDIN_FILENO) < 0)
                    _exit(127);
                execl(ZO_SHARED_LOG_HOST, ZO_SHARED_LOG_HOST, key.c_str(), threads.c_str(),
                      records.c_str(), logs[0].c_str(), logs[1].c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            hosts.push_back(host);
        }
        close(gate[0]);
        close(gate[1]);
        for (const pid_t host : hosts)
            EXPECT_TRUE(exitedWithZero(waitForChild(host, 120))) << "host " << host;
        for (int index = 0; index < 2; ++index) {
            SCOPED_TRACE(logs[index].filename().string());
            expectEveryRecord(readShared(logs[index], index), Hosts * Threads, Records);
        }
    }
}

// Two sinks of one process on one log, each with two threads that flush
// every record, take turns as sinks of two processes do.
TEST_F(SharedLogTest, TwoSinksOfOneProcessOnOneLogTakeTurns) {
    constexpr int Threads = 2;
    constexpr int Records = 1000;
    const fs::path file = logPath("one.log");
    const std::shared_ptr<spdlog::logger> logs[] = {appendingLogger(file), appendingLogger(file)};
    std::vector<std::thread> writers;
    for (int sink = 0; sink < 2; ++sink) {
        for (int thread = 0; thread < Threads; ++thread)
            writers.emplace_back(
                [&logs, sink, thread] { logFlushed(*logs[sink], sink, 0, thread, Records); });
    }
    for (std::thread& writer : writers)
        writer.join();
    expectEveryRecord(readShared(file, 0), 2 * Threads, Records);
}

// A forked child shares its parent's open files; its sink takes turns with
// its parent's all the same, with two threads in each process flushing
// every record.
TEST_F(SharedLogTest, ForkedChildTakesTurnsWithItsParent) {
    constexpr int Threads = 2;
    constexpr int Records = 1000;
    const fs::path file = logPath("forked.log");
    const std::shared_ptr<spdlog::logger> log = appendingLogger(file);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const long self = child == 0 ? 1 : 0;
    std::vector<std::thread> writers;
    for (int thread = 0; thread < Threads; ++thread)
        writers.emplace_back([&log, self, thread] { logFlushed(*log, self, 0, thread, Records); });
    for (std::thread& writer : writers)
        writer.join();
    if (child == 0)
        _exit(0);
    ASSERT_TRUE(exitedWithZero(waitForChild(child, 120)));
    expectEveryRecord(readShared(file, 0), 2 * Threads, Records);
}

} // namespace
