#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

// A program run as a child process with its standard output on a pipe.
// An orphanable child is started through an intermediate process, so that
// the test can take its parent away while it runs.
class ChildProcess {
public:
    enum class Parent { Test, Intermediate };

    // `closedDescriptor`, one of 0 to 2, starts the child without it (only a
    // child of the test); -1 for none.
    ChildProcess(const std::string& program, const std::vector<std::string>& environment,
                 const std::string& workingFolder, Parent parent = Parent::Test,
                 int closedDescriptor = -1);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Reads standard output until it holds `text`; false at the time limit.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit);
    const std::string& output() const { return output_; }

    // Closes the reading end of the child's standard output, as a host that
    // stops listening does.
    void closeOutput();

    bool isRunning();
    void signal(int number);

    // Ends the intermediate process; the child is then adopted.
    void orphan();

    // The child's wait status, or -1 when it has not ended in time. The rest
    // of its standard output is read.
    int waitForExit(std::chrono::milliseconds limit);

private:
    // Appends what arrives within the time; false when nothing more came.
    bool readAvailable(int timeoutMs);

    pid_t pid_ = -1;
    pid_t intermediate_ = -1;
    int outFd_ = -1;
    bool reaped_ = false;
    std::string output_;
};

// The state letter of a process in /proc, 0 when it is gone.
char stateOf(pid_t pid);

// The current environment less the helper's variables, plus `extra`.
std::vector<std::string> cleanEnvironment(const std::vector<std::string>& extra);

std::string base64Encode(const std::string& bytes);
