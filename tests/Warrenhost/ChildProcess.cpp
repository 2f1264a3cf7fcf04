#include "ChildProcess.h"

#include <csignal>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (const std::string& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// The child starts with every signal at its default and none blocked, as a
// host would start it, whatever the test runner left in place.
pid_t spawn(const std::string& program, const std::vector<std::string>& environment,
            const std::string& workingFolder, int outFd, int closedDescriptor) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (closedDescriptor != STDOUT_FILENO)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    if (closedDescriptor >= 0)
        posix_spawn_file_actions_addclose(&actions, closedDescriptor);
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> argvTexts{program};
    auto argv = pointersTo(argvTexts);
    auto envp = pointersTo(environment);
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Forks a process that starts the program, reports its id and then waits to
// be killed.
pid_t spawnThroughIntermediate(const std::string& program,
                               const std::vector<std::string>& environment,
                               const std::string& workingFolder, int outFd, pid_t& intermediate) {
    int idPipe[2];
    if (pipe2(idPipe, O_CLOEXEC) != 0)
        return -1;
    intermediate = fork();
    if (intermediate == 0) {
        const pid_t pid = spawn(program, environment, workingFolder, outFd, -1);
        (void)!write(idPipe[1], &pid, sizeof pid);
        for (;;)
            pause();
    }
    close(idPipe[1]);
    pid_t pid = -1;
    if (intermediate < 0 || read(idPipe[0], &pid, sizeof pid) != sizeof pid)
        pid = -1;
    close(idPipe[0]);
    return pid;
}

} // namespace

char stateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t nameEnd = text.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < text.size() ? text[nameEnd + 2] : 0;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& environment,
                           const std::string& workingFolder, Parent parent, int closedDescriptor) {
    int outPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    pid_ = parent == Parent::Test
               ? spawn(program, environment, workingFolder, outPipe[1], closedDescriptor)
               : spawnThroughIntermediate(program, environment, workingFolder, outPipe[1],
                                          intermediate_);
    close(outPipe[1]);
    outFd_ = outPipe[0];
    if (pid_ < 0) {
        close(outFd_);
        throw std::runtime_error("cannot start " + program);
    }
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    orphan();
    closeOutput();
}

void ChildProcess::closeOutput() {
    if (outFd_ >= 0)
        close(outFd_);
    outFd_ = -1;
}

bool ChildProcess::readAvailable(int timeoutMs) {
    pollfd entry{outFd_, POLLIN, 0};
    if (poll(&entry, 1, timeoutMs) <= 0)
        return false;
    char buffer[4096];
    const ssize_t count = read(outFd_, buffer, sizeof buffer);
    if (count <= 0)
        return false;
    output_.append(buffer, static_cast<size_t>(count));
    return true;
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        readAvailable(20);
    }
    return true;
}

bool ChildProcess::isRunning() {
    if (reaped_)
        return false;
    if (intermediate_ <= 0)
        return waitpid(pid_, nullptr, WNOHANG) == 0;
    // Not our child yet: an ended child stays a zombie of the intermediate.
    return stateOf(pid_) != 'Z';
}

void ChildProcess::signal(int number) {
    kill(pid_, number);
}

void ChildProcess::orphan() {
    if (intermediate_ <= 0)
        return;
    kill(intermediate_, SIGKILL);
    waitpid(intermediate_, nullptr, 0);
    intermediate_ = -1;
}

int ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        readAvailable(20);
    }
    reaped_ = true;
    while (readAvailable(200)) {
    }
    return status;
}

std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LOG_DIR=", 0) != 0 && text.rfind("DECRYPT_LIB_DIR=", 0) != 0)
            environment.push_back(text);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

std::string base64Encode(const std::string& bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}
