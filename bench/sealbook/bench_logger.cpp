// Writes the same records through a logger on the encrypted sink and through
// one on spdlog's basic_file_sink, with 1 and with 4 threads, in one run, and
// times decrypt_file on the encrypted result. Then, for a log that several
// processes share, a tenth as many records from 4 processes with a sink of
// their own each, every record flushed, so that each append takes its turn
// with the others'. Prints records per second for each and the
// encrypted/plain ratio.
// Usage: bench_logger <folder> [records] [rounds]

#include "ZoFileCryptoUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <spdlog/sinks/basic_file_sink.h>

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string Pattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] %v";
const std::string RawKey(32, 'k');

std::shared_ptr<spdlog::logger> plainLogger(const fs::path& file) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
    auto logger = std::make_shared<spdlog::logger>("plain", std::move(sink));
    logger->set_pattern(Pattern, spdlog::pattern_time_type::local);
    return logger;
}

// Seconds to write `records` records split over `threads` threads, flush
// included.
double writeRecords(spdlog::logger& logger, int records, int threads) {
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&logger, records, threads, t] {
            for (int i = t; i < records; i += threads)
                logger.info("Hello logger: msg number {}", i);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    logger.flush();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double bestOf(int rounds, double (*run)(const fs::path&, int, int), const fs::path& file,
              int records, int threads) {
    double best = 0;
    for (int round = 0; round < rounds; ++round) {
        const double seconds = run(file, records, threads);
        best = round == 0 ? seconds : std::min(best, seconds);
    }
    return best;
}

double runEncrypted(const fs::path& file, int records, int threads) {
    ZoSecureLogger logger(file.string(), RawKey);
    return writeRecords(*logger.get(), records, threads);
}

double runPlain(const fs::path& file, int records, int threads) {
    return writeRecords(*plainLogger(file), records, threads);
}

// Seconds for `processes` processes, started together, to write `records`
// records between them to `file`, each through a logger of its own that
// `open` makes on the file without emptying it, every record flushed.
template <typename Open>
double writeShared(const fs::path& file, int records, int processes, Open open) {
    fs::remove(file);
    int gate[2];
    if (pipe(gate) != 0)
        std::exit(1);
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = fork();
        if (child < 0)
            std::exit(1);
        if (child == 0) {
            close(gate[1]);
            auto logger = open(file);
            logger->set_pattern(Pattern, spdlog::pattern_time_type::local);
            char byte = 0;
            while (read(gate[0], &byte, 1) > 0) {
            }
            for (int i = p; i < records; i += processes) {
                logger->info("Hello logger: msg number {}", i);
                logger->flush();
            }
            _exit(0);
        }
        children.push_back(child);
    }
    close(gate[0]);
    const auto start = Clock::now();
    close(gate[1]);
    bool failed = false;
    for (const pid_t child : children) {
        int status = 0;
        failed |= waitpid(child, &status, 0) != child || status != 0;
    }
    if (failed) {
        std::fprintf(stderr, "a writing process failed\n");
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double runSharedEncrypted(const fs::path& file, int records, int processes) {
    return writeShared(file, records, processes, [](const fs::path& log) {
        return std::make_shared<spdlog::logger>(
            "shared", std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(
                          log.string(), RawKey, false));
    });
}

double runSharedPlain(const fs::path& file, int records, int processes) {
    return writeShared(file, records, processes, [](const fs::path& log) {
        return std::make_shared<spdlog::logger>(
            "shared", std::make_shared<spdlog::sinks::basic_file_sink_mt>(log.string(), false));
    });
}

std::string toHex(const std::string& bytes) {
    std::string hex;
    char pair[3];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", c);
        hex += pair;
    }
    return hex;
}

double timeDecrypt(const fs::path& input, const fs::path& output) {
    const auto start = Clock::now();
    // The tool's closing line is not part of the figures.
    std::fflush(stderr);
    const int saved = dup(2);
    std::freopen("/dev/null", "w", stderr);
    const int result = ZoFileCryptoUtils::decrypt_file(input, toHex(RawKey), output);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (result != 0) {
        std::fprintf(stderr, "decrypt_file failed\n");
        std::exit(1);
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [RECORDS] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const fs::path folder = argv[1];
    const int records = argc > 2 ? std::atoi(argv[2]) : 1000000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    std::printf("%d records, best of %d rounds\n", records, rounds);
    for (int threads : {1, 4}) {
        const double encrypted =
            bestOf(rounds, runEncrypted, folder / "encrypted.log", records, threads);
        const double plain = bestOf(rounds, runPlain, folder / "plain.log", records, threads);
        std::printf(
            "%d thread(s): encrypted %10.0f records/s   plain %10.0f records/s   ratio %.2f\n",
            threads, records / encrypted, records / plain, plain / encrypted);
    }
    const double seconds = timeDecrypt(folder / "encrypted.log", folder / "decrypted.log");
    std::printf("decrypt_file: %10.0f records/s, %.1f MiB/s of log\n", records / seconds,
                fs::file_size(folder / "encrypted.log") / seconds / (1024 * 1024));
    const int shared = std::max(records / 10, 4);
    const double encrypted =
        bestOf(rounds, runSharedEncrypted, folder / "shared_encrypted.log", shared, 4);
    const double plain = bestOf(rounds, runSharedPlain, folder / "shared_plain.log", shared, 4);
    std::printf("shared log, 4 processes, each record flushed, %d records: encrypted %10.0f "
                "records/s   plain %10.0f records/s   ratio %.2f\n",
                shared, shared / encrypted, shared / plain, plain / encrypted);
    return 0;
}
