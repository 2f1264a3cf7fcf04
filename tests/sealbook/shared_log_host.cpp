// A host that appends to logs other processes append to as well, run as one
// of several child processes by the shared-log tests.
//
// shared_log_host <key text> <threads per log> <records per thread> <log>...
//   waits until its standard input ends, so that the processes a test
//   starts begin together; then opens a sink on each log without emptying
//   it, and logs from <threads per log> threads on each, every thread
//   <records per thread> records, each flushed on its own. The message of a
//   record, its whole line, is "<process id> <log index> <thread> <record>".
//   Exits with 0 once every thread is done, with 1 when a sink reported a
//   failure.

#include "ZoEncodingUtils/ZoEncodingUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5)
        return 2;
    const std::string key = ZoEncodingUtils::fromHex(argv[1]);
    const int threads = std::atoi(argv[2]);
    const int records = std::atoi(argv[3]);
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::atomic<int> failures{0};
    std::vector<std::shared_ptr<spdlog::logger>> logs;
    for (int log = 4; log < argc; ++log) {
        auto sink =
            std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(argv[log], key, false);
        logs.push_back(std::make_shared<spdlog::logger>("shared", std::move(sink)));
        logs.back()->set_pattern("%v");
        logs.back()->set_error_handler([&failures](const std::string& message) {
            std::fprintf(stderr, "%s\n", message.c_str());
            ++failures;
        });
    }
    const long self = static_cast<long>(getpid());
    std::vector<std::thread> writers;
    for (std::size_t log = 0; log < logs.size(); ++log) {
        for (int thread = 0; thread < threads; ++thread)
            writers.emplace_back([&, log, thread] {
                for (int i = 0; i < records; ++i) {
                    logs[log]->info("{} {} {} {}", self, log, thread, i);
                    logs[log]->flush();
                }
            });
    }
    for (std::thread& writer : writers)
        writer.join();
    return failures == 0 ? 0 : 1;
}
