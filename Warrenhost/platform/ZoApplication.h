#pragma once

// A minimal application shell for a windowless helper: the main thread runs
// the loop, the delegate hears when launching has finished and when the
// application is asked to terminate (SIGTERM or SIGINT).
class ZoApplicationDelegate {
public:
    virtual ~ZoApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    virtual void applicationWillTerminate() = 0;
};

class ZoApplication {
public:
    static ZoApplication& sharedApplication();

    void setDelegate(ZoApplicationDelegate* delegate);

    // Runs the loop on the calling (main) thread. A terminate request calls
    // the delegate's terminate handler on this thread and ends the process
    // with status 0, so this does not return. A write to a closed pipe fails
    // without ending the process. Ends it with status 1 at once when the
    // requests cannot be taken.
    [[noreturn]] void run();

    ZoApplication(const ZoApplication&) = delete;
    ZoApplication& operator=(const ZoApplication&) = delete;

private:
    ZoApplication() = default;

    ZoApplicationDelegate* delegate_ = nullptr;
};
