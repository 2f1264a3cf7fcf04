// A host of libsealbook: opens the encrypted log under the default key of
// its file name, writes a few records from two threads, then reads the file
// back with the file tool, which finds the same key from the name alone.
// Usage: sealbook_host <folder>

#include "ZoEncodingUtils/ZoEncodingUtils.h"
#include "ZoFileCryptoUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"
#include "ZoTimeStamp/ZoTimeStamp.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path logPath =
        std::filesystem::path(argv[1]) / ("host_" + ZoTimeStamp::currentTimeStampString() + ".log");
    const std::string key =
        ZoEncodingUtils::fromHex(ZoFileCryptoUtils::defaultKeyHex(logPath.string()));
    // A failed check gives false; a log file that cannot be opened (a
    // read-only file system, a link at the path) throws, saying why.
    try {
        if (!ZoSecureLogger::buildShareInstance(logPath.string(), key)) {
            std::fprintf(stderr, "cannot open the log %s\n", logPath.c_str());
            return 1;
        }
    } catch (const spdlog::spdlog_ex& error) {
        std::fprintf(stderr, "cannot open the log: %s\n", error.what());
        return 1;
    }

    auto log = ZoSecureLogger::shareInstance().get();
    log->info("host started, log file {}", logPath.filename().string());
    std::thread worker([] {
        auto workerLog = ZoSecureLogger::shareInstance().get();
        for (int i = 1; i <= 3; ++i)
            workerLog->info("worker step {} of 3", i);
    });
    worker.join();
    log->debug("debug records stay out of the log");
    log->warn("a warning");
    log->error("an error");
    log->flush();

    std::cout << "-- " << logPath.string() << " holds " << std::filesystem::file_size(logPath)
              << " encrypted bytes; decrypt_file with an empty key gives:" << std::endl;
    return ZoFileCryptoUtils::decrypt_file(logPath, "", "");
}
