#include "ZoApplication.h"

#include <csignal>
#include <cstdlib>

namespace {

sigset_t terminateSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Blocks until a terminate request arrives; the signals are blocked in every
// thread, so only this wait receives them.
void waitForTerminateRequest(const sigset_t& set) {
    int signal = 0;
    sigwait(&set, &signal);
}

} // namespace

ZoApplication& ZoApplication::sharedApplication() {
    static ZoApplication application;
    return application;
}

void ZoApplication::setDelegate(ZoApplicationDelegate* delegate) {
    delegate_ = delegate;
}

void ZoApplication::run() {
    // Blocked before launching finishes, so that every thread started from
    // here on inherits the mask and the requests reach the main thread.
    const sigset_t set = terminateSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (delegate_)
        delegate_->applicationDidFinishLaunching();
    waitForTerminateRequest(set);
    if (delegate_)
        delegate_->applicationWillTerminate();
    std::exit(0);
}
