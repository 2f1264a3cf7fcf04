/*
 * Helpers shared by the network tests. Position-derived file contents let any block be regenerated
 * from its offset alone, and SHA-256 hex digests compare whole files. Loopback ports and child
 * processes run the real servers. spawn forks and execs with output sent to a log. ChildProcess
 * polls and reaps that child, and startListening combines free-port picking, spawning and
 * waitForPort into a retry loop.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace haulmaster_test {

namespace fs = std::filesystem;

namespace {

// A 64-bit bit mixer: the additive constant and two xor-shift-multiply rounds spread each input
// bit over the whole word, so neighbouring word indices give unrelated bytes.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void fillGenerated(char* out, uint64_t offset, uint64_t length, uint32_t seed) {
    for (uint64_t i = 0; i < length; ++i) {
        const uint64_t position = offset + i;
        // Every 8 positions share one mixed word, and the seed sits in the high bits so different
        // seeds give different streams. For example, position 13 with seed 0 takes byte 5 (bits 40
        // to 47) of mix(1). Any range can therefore be produced from its offset without generating
        // what comes before it.
        const uint64_t word = mix((position >> 3) ^ (uint64_t{seed} << 40));
        out[i] = static_cast<char>(word >> ((position & 7) * 8));
    }
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string digestHex(EVP_MD_CTX* context) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

DigestContext newSha256() {
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    return context;
}

// The char* array is built before fork, so the child only calls open, dup2 and exec. The pointers
// stay valid because argv outlives the call.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& logFile) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The log is opened for appending, so successive attempts and processes sharing one log
        // file add to it rather than overwrite it.
        const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = open("/dev/null", O_RDONLY);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        execvp(args[0], args.data());
        // Exit status 127 marks a program that could not be executed. _exit skips the parent's
        // atexit handlers and stream flushes, which the forked copy must not run.
        _exit(127);
    }
    if (pid < 0)
        throw std::runtime_error("fork failed");
    return pid;
}

} // namespace

std::string generatedContent(uint64_t size, uint32_t seed) {
    std::string content(size, '\0');
    fillGenerated(content.data(), 0, size, seed);
    return content;
}

void writeGeneratedFile(const fs::path& path, uint64_t size, uint32_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Writes in 1 MiB chunks, so files of any size need only one buffer. The last chunk is cut to
    // what remains: a 2.5 MiB file ends with a 0.5 MiB write, and size 0 writes nothing and leaves
    // an empty file.
    std::string chunk(uint64_t{1} << 20, '\0');
    for (uint64_t offset = 0; offset < size; offset += chunk.size()) {
        const uint64_t length = std::min<uint64_t>(chunk.size(), size - offset);
        fillGenerated(chunk.data(), offset, length, seed);
        out.write(chunk.data(), static_cast<std::streamsize>(length));
    }
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string sha256Hex(const std::string& bytes) {
    DigestContext context = newSha256();
    EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
    return digestHex(context.get());
}

std::string sha256HexOfFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable or missing file gives an empty string, which never equals a real 64-character
    // digest.
    if (!in)
        return std::string();
    DigestContext context = newSha256();
    std::string chunk(uint64_t{1} << 20, '\0');
    // The final read of a file not a multiple of 1 MiB sets failbit but still reports a gcount.
    // The second test makes sure that last partial chunk is hashed.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(in.gcount()));
    }
    return digestHex(context.get());
}

uint16_t freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    // Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one.
    // The socket is closed before returning, so the port is only free as of that moment.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("no free loopback port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

bool acceptsConnections(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = loopback(port);
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& logFile)
    : mPid(spawn(argv, logFile)) {}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::isRunning() {
    if (mPid <= 0)
        return false;
    int status = 0;
    // A zero from WNOHANG means the child is still running. Exit or error clears mPid, so the
    // child is reaped once and a later stop never signals a reused process id.
    if (waitpid(mPid, &status, WNOHANG) == 0)
        return true;
    mPid = -1;
    return false;
}

bool ChildProcess::waitForPort(uint16_t port, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!isRunning())
            return false;
        if (acceptsConnections(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ChildProcess::stop() {
    if (!isRunning())
        return;
    kill(mPid, SIGTERM);
    // Gives the child 250 polls of 20 ms, about five seconds, to exit on SIGTERM before SIGKILL.
    // The blocking waitpid then reaps it.
    for (int i = 0; i < 250; ++i) {
        if (!isRunning())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
    mPid = -1;
}

std::unique_ptr<ChildProcess>
startListening(const std::function<std::vector<std::string>(uint16_t)>& argvFor,
               const fs::path& logFile, uint16_t& port) {
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        port = freeLoopbackPort();
        // A process that fails waitForPort is destroyed at the end of its iteration, which stops
        // it before the next port is tried. Every attempt appends to the same log.
        auto process = std::make_unique<ChildProcess>(argvFor(port), logFile);
        if (process->waitForPort(port))
            return process;
    }
    return nullptr;
}

bool runProgram(const std::vector<std::string>& argv, const fs::path& logFile) {
    const pid_t pid = spawn(argv, logFile);
    int status = 0;
    // Any outcome other than a normal exit with code 0 returns false, including death by a signal
    // or a failed waitpid.
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace haulmaster_test
