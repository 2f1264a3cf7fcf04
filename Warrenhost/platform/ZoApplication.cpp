#include "ZoApplication.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Terminate requests travel from the signal handler to the loop through this
// pipe, so that no signal has to be blocked: a blocked mask would be passed
// on to every thread and process that the loaded library starts.
int requestPipe[2] = {-1, -1};
pid_t applicationProcess = 0;

// Read by the signal handler, so lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);
// Whether a terminate request waits for the loop; until then launching may
// be inside a step that never returns, and the request ends the process.
std::atomic<bool> requestsWaitForLoop{false};
// Whether the main thread has reached the loop, where it holds no lock.
std::atomic<bool> loopRuns{false};

void restoreDefaultAndRaise(int number) {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(number, &byDefault, nullptr);
    raise(number);
}

void onTerminateRequest(int number) {
    // A copy of this process forked by the library, running no program of
    // its own: the request is meant for the copy and ends it the default way.
    // So does a request that the loop might never take.
    if (getpid() != applicationProcess || !requestsWaitForLoop.load()) {
        restoreDefaultAndRaise(number);
        return;
    }
    const int savedErrno = errno;
    const char request = 1;
    // A full pipe already holds a request.
    (void)!write(requestPipe[1], &request, 1);
    errno = savedErrno;
}

// A write to a pipe whose reader has gone then fails with EPIPE instead of
// ending the process. Caught rather than ignored: an ignored signal stays
// ignored in the programs that the library's processes run.
void onBrokenPipe(int) {}

bool handle(int number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(number, &action, nullptr) == 0;
}

bool takeSignals() {
    applicationProcess = getpid();
    return pipe2(requestPipe, O_CLOEXEC) == 0 && fcntl(requestPipe[1], F_SETFL, O_NONBLOCK) == 0 &&
           handle(SIGTERM, onTerminateRequest) && handle(SIGINT, onTerminateRequest) &&
           handle(SIGPIPE, onBrokenPipe);
}

void waitForTerminateRequest() {
    char request = 0;
    while (read(requestPipe[0], &request, 1) < 0 && errno == EINTR) {
    }
}

} // namespace

ZoApplication& ZoApplication::sharedApplication() {
    static ZoApplication application;
    return application;
}

void ZoApplication::setDelegate(ZoApplicationDelegate* delegate) {
    delegate_ = delegate;
}

void ZoApplication::holdTerminateRequestsForLoop() {
    requestsWaitForLoop.store(true);
}

void ZoApplication::exitWithoutTerminating(int status) {
    if (!loopRuns.load())
        _exit(status);
    std::exit(status);
}

void ZoApplication::run() {
    // Taken before launching, so that the process copies that the library
    // forks meanwhile take requests the default way too.
    if (!takeSignals())
        std::exit(EXIT_FAILURE);
    if (delegate_)
        delegate_->applicationDidFinishLaunching();
    holdTerminateRequestsForLoop();
    loopRuns.store(true);
    waitForTerminateRequest();
    if (delegate_)
        delegate_->applicationWillTerminate();
    std::exit(0);
}
