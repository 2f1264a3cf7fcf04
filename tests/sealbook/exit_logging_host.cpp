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
//            is there, then logs one record;
//   quick_exit: a thousand records, then std::quick_exit(0), with one more
//            record from the host's own at_quick_exit handler;
//   alarm:   a hundred records and a flush, then records without pause until
//            a timer's SIGALRM, whose handler calls std::exit(0);
//   raise:   as alarm, but SIGALRM is raised from within the fiftieth log
//            call after the flush, by the formatter, with the sink held;
//   alarm_threads: as alarm, with a second thread logging too.
//   alarm_two_sinks: as alarm, each record flushed, with a second thread
//            logging through a second sink on the same log, each record
//            flushed too, so that the signal finds main within its sink's
//            turn about as often as not, with the other thread waiting for
//            it.
//   held_flush: a thousand records, then "logged" on standard output; at a
//            byte on standard input a thread flushes the log, and at a
//            second byte main calls std::exit(0).
//   fork_prepare, fork_parent, fork_child and each with "_quick": a hundred
//            records and a flush, then eight threads log while main forks;
//            the fork handler the name gives, run while the library's hold
//            its sinks, raises SIGALRM, whose handler calls std::exit(0)
//            (std::quick_exit(0) with "_quick"). After fork_child the parent
//            returns the child's exit code.

#include "ZoEncodingUtils/ZoEncodingUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <spdlog/pattern_formatter.h>

#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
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

int quickExit() {
    auto log = ZoSecureLogger::shareInstance().get();
    for (int i = 0; i < 1000; ++i)
        log->info("main {}", i);
    if (std::at_quick_exit([] { ZoSecureLogger::shareInstance().get()->info("at quick exit"); }) !=
        0)
        return 1;
    std::quick_exit(0);
}

extern "C" void exitOnSignal(int) {
    std::exit(0);
}

extern "C" void quickExitOnSignal(int) {
    std::quick_exit(0);
}

bool readByte() {
    char byte = 0;
    return read(STDIN_FILENO, &byte, 1) == 1;
}

int exitWhileAFlushWaits() {
    auto log = ZoSecureLogger::shareInstance().get();
    for (int i = 0; i < 1000; ++i)
        log->info("main {}", i);
    const char logged[] = "logged\n";
    if (write(STDOUT_FILENO, logged, sizeof logged - 1) != sizeof logged - 1 || !readByte())
        return 1;
    std::thread([log] { log->flush(); }).detach();
    if (!readByte())
        return 1;
    std::exit(0);
}

extern "C" void raiseAlarm() {
    std::raise(SIGALRM);
}

bool quickExits(const std::string& how) {
    return how.size() > 6 && how.compare(how.size() - 6, 6, "_quick") == 0;
}

// Set before the logger is built, so that the host's fork handlers are
// registered before the library's: its prepare handler runs after the
// library's, and its parent and child handlers before them.
bool prepareForkSignal(const std::string& how) {
    if (how.rfind("fork_", 0) != 0)
        return true;
    std::signal(SIGALRM, quickExits(how) ? quickExitOnSignal : exitOnSignal);
    const auto in = [&how](const char* handler) {
        return how.rfind(handler, 0) == 0 ? raiseAlarm : nullptr;
    };
    return pthread_atfork(in("fork_prepare"), in("fork_parent"), in("fork_child")) == 0;
}

// Ends in SIGALRM's handler, or, after fork_child, with the child's code.
int forkUntilTheSignal() {
    auto log = ZoSecureLogger::shareInstance().get();
    for (int i = 0; i < 100; ++i)
        log->info("before {}", i);
    log->flush();
    for (int t = 0; t < 8; ++t)
        std::thread([log, t] {
            for (int i = 0;; ++i)
                log->info("thread {} {}", t, i);
        }).detach();
    const pid_t child = fork();
    if (child <= 0)
        return 1;
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Adds nothing to the line, but raises SIGALRM while formatting the record
// numbered `at`, counted from the formatter's making.
class RaiseAlarm : public spdlog::custom_flag_formatter {
public:
    explicit RaiseAlarm(int at) : at_(at) {}

    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t&) override {
        if (++formatted_ == at_)
            std::raise(SIGALRM);
    }

    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<RaiseAlarm>(at_);
    }

private:
    int at_;
    int formatted_ = 0;
};

// Logs until SIGALRM, raised by a timer or from within a log call, ends the
// process through std::exit in its handler.
int exitFromSignal(const std::string& how, const std::string& path, const std::string& key) {
    std::signal(SIGALRM, exitOnSignal);
    auto log = ZoSecureLogger::shareInstance().get();
    for (int i = 0; i < 100; ++i)
        log->info("before {}", i);
    log->flush();
    const bool flushEach = how == "alarm_two_sinks";
    if (flushEach) {
        auto other = std::make_shared<spdlog::logger>(
            "other",
            std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(path, key, false));
        other->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
        std::thread([other] {
            for (int i = 0;; ++i) {
                other->info("other {}", i);
                other->flush();
            }
        }).detach();
    }
    if (how == "raise") {
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        formatter->add_flag<RaiseAlarm>('*', 50).set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v%*");
        log->set_formatter(std::move(formatter));
    } else {
        if (how == "alarm_threads")
            std::thread([log] {
                for (int i = 0;; ++i)
                    log->info("other {}", i);
            }).detach();
        itimerval timer{};
        timer.it_value.tv_usec = 10000;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    for (int i = 0;; ++i) {
        log->info("after {}", i);
        if (flushEach)
            log->flush();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5)
        return 2;
    const std::string key = ZoEncodingUtils::fromHex(argv[2]);
    if (argc == 4 && std::strcmp(argv[3], "publish") == 0)
        return publishWhileAsked(argv[1], key);
    if (argc == 4 && !prepareForkSignal(argv[3]))
        return 1;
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
        if (how == "quick_exit")
            return quickExit();
        if (how == "alarm" || how == "raise" || how == "alarm_threads" || how == "alarm_two_sinks")
            return exitFromSignal(how, argv[1], key);
        if (how == "held_flush")
            return exitWhileAFlushWaits();
        if (how.rfind("fork_", 0) == 0)
            return forkUntilTheSignal();
        return 2;
    }
    auto log = ZoSecureLogger::shareInstance().get();
    for (int i = 0, records = std::atoi(argv[3]); i < records; ++i)
        log->info("in main {}", i);
    logsAtExit.records = std::atoi(argv[4]);
    return 0;
}
