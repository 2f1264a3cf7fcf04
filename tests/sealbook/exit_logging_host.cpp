// A host that logs until its very end, run as a child by the log tests.
//
// exit_logging_host <log path> <key text> <records in main> <records at exit>
//   records from main, then from the destructor of a global object, which
//   runs while the process exits.
// exit_logging_host <log path> <key text> <how>
//   exit:    three records through a handle still held at std::exit(0);
//   fork:    twenty forked children log five records each and call exit(0);
//   thread:  a detached thread logs three records and keeps its handle
//            while main returns;
//   racing:  a thread logs through shareInstance() without pause while main
//            returns;
//   publish: one thread builds the logger while another asks for it until it
//            is there, then logs one record.

#include "ZoEncodingUtils/ZoEncodingUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

struct LogsAtExit {
    ~LogsAtExit() {
        auto log = ZoSecureLogger::shareInstance().get();
        for (int i = 0; i < records; ++i)
            log->info("at exit {}", i);
    }
    int records = 0;
} logsAtExit;

int exitWithHandle() {
    auto log = ZoSecureLogger::shareInstance().get();
    for (int i = 0; i < 3; ++i)
        log->info("main {}", i);
    std::exit(0);
}

int forkedChildren() {
    constexpr int children = 20;
    for (int c = 0; c < children; ++c) {
        const pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            auto log = ZoSecureLogger::shareInstance().get();
            for (int i = 0; i < 5; ++i)
                log->info("child {} {}", c, i);
            std::exit(0);
        }
    }
    int failed = 0;
    for (int c = 0; c < children; ++c) {
        int status = 0;
        if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    return failed == 0 ? 0 : 1;
}

// Static, so that the threads still running while the process exits never
// touch a destroyed object.
std::atomic<int> logged{0};

void awaitLogged(int records) {
    while (logged.load(std::memory_order_acquire) < records)
        std::this_thread::yield();
}

int detachedThread() {
    std::thread([] {
        auto log = ZoSecureLogger::shareInstance().get();
        for (int i = 0; i < 3; ++i)
            log->info("thread {}", i);
        logged.store(3, std::memory_order_release);
        for (;;)
            pause();
    }).detach();
    awaitLogged(3);
    return 0;
}

int racingThread() {
    std::thread([] {
        for (int i = 0;; ++i) {
            ZoSecureLogger::shareInstance().get()->info("racing {}", i);
            logged.store(i + 1, std::memory_order_release);
        }
    }).detach();
    awaitLogged(100);
    return 0;
}

int publishWhileAsked(const std::string& path, const std::string& key) {
    std::thread asker([] {
        for (;;) {
            try {
                ZoSecureLogger::shareInstance().get()->info("seen");
                return;
            } catch (const std::runtime_error&) {
                std::this_thread::yield();
            }
        }
    });
    const bool built = ZoSecureLogger::buildShareInstance(path, key);
    asker.join();
    return built ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5)
        return 2;
    const std::string key = ZoEncodingUtils::fromHex(argv[2]);
    if (argc == 4 && std::strcmp(argv[3], "publish") == 0)
        return publishWhileAsked(argv[1], key);
    if (!ZoSecureLogger::buildShareInstance(argv[1], key))
        return 1;
    if (argc == 4) {
        const std::string how = argv[3];
        if (how == "exit")
            return exitWithHandle();
        if (how == "fork")
            return forkedChildren();
        if (how == "thread")
            return detachedThread();
        if (how == "racing")
            return racingThread();
        return 2;
    }
    auto log = ZoSecureLogger::shareInstance().get();
    for (int i = 0, records = std::atoi(argv[3]); i < records; ++i)
        log->info("in main {}", i);
    logsAtExit.records = std::atoi(argv[4]);
    return 0;
}
