// Times encrypt_folder and then decrypt_folder, both in place, on a folder of
// small time-stamped logs, a fresh folder each round. Prints the median of
// each tool's time and the time per file.
// Usage: bench_folder_tools <folder> [logs] [rounds]

#include "ZoFolderCryptoUtils.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string KeyHex(64, 'a');

// `logs` plain logs of 20 lines each, named as a logger names them.
void makeLogs(const fs::path& folder, int logs) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (int i = 0; i < logs; ++i) {
        std::ofstream out(folder / ("app" + std::to_string(i) + "_20240102030405.log"));
        for (int line = 0; line < 20; ++line)
            out << "[2024-01-02 03:04:05.678] [info] benchmark line " << line << " of log " << i
                << '\n';
    }
}

using FolderTool = int (*)(const fs::path&, const std::string&, const fs::path&);

// Seconds of one in-place run; the tools' lines are not part of the figures.
double timeTool(FolderTool tool, const fs::path& folder) {
    std::fflush(stdout);
    std::fflush(stderr);
    const int savedOut = dup(1);
    const int savedErr = dup(2);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    const auto start = Clock::now();
    const int result = tool(folder, KeyHex, "");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    if (result != 0) {
        std::fprintf(stderr, "a folder tool failed\n");
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [LOGS] [ROUNDS]\n", argv[0]);
        return 2;
    }
    const fs::path folder = fs::path(argv[1]) / "logs";
    const int logs = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    std::vector<double> encrypt;
    std::vector<double> decrypt;
    for (int round = 0; round < rounds; ++round) {
        makeLogs(folder, logs);
        encrypt.push_back(timeTool(ZoFolderCryptoUtils::encrypt_folder, folder));
        decrypt.push_back(timeTool(ZoFolderCryptoUtils::decrypt_folder, folder));
    }
    std::printf("%d logs in place, median of %d rounds\n", logs, rounds);
    for (const auto& [name, times] :
         {std::pair{"encrypt_folder", encrypt}, {"decrypt_folder", decrypt}}) {
        const double seconds = median(times);
        std::printf("%s: %.3f s, %.3f ms per log\n", name, seconds, seconds * 1000 / logs);
    }
    fs::remove_all(folder);
    return 0;
}
