#pragma once

// Shared pieces of the engine's network tests: private temporary folders,
// generated file contents, digests, loopback ports and child processes.

#include "ScratchFolder.h"
#include "WholeFile.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace haulmaster_test {

using ::readFile;
using ::ScratchFolder;

// Deterministic, position-dependent bytes, so a block written at the wrong
// offset never matches.
std::string generatedContent(uint64_t size, uint32_t seed = 0);
void writeGeneratedFile(const std::filesystem::path& path, uint64_t size, uint32_t seed = 0);

std::string sha256Hex(const std::string& bytes);
std::string sha256HexOfFile(const std::filesystem::path& path);

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool acceptsConnections(uint16_t port);

// A program started with its output going to a log file; stopped with
// SIGTERM (then SIGKILL) when the object goes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& logFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool isRunning();
    // Waits until the program accepts connections on the port; false when it
    // ended or did not listen within the time-out.
    bool waitForPort(uint16_t port, int timeoutMs = 10000);
    void stop();

private:
    pid_t mPid = -1;
};

// Starts a server program on a port of 127.0.0.1 that was free a moment
// ago, and on another one when it does not listen there (another program may
// have taken the port first). argvFor gives the command line for a port.
// Null when no try worked; `port` is the last one tried.
std::unique_ptr<ChildProcess>
startListening(const std::function<std::vector<std::string>(uint16_t)>& argvFor,
               const std::filesystem::path& logFile, uint16_t& port);

// Runs a program to its end; true when it exited with status 0.
bool runProgram(const std::vector<std::string>& argv, const std::filesystem::path& logFile);

} // namespace haulmaster_test
