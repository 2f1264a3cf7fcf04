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

    // Called by the delegate while launching, once the rest of it cannot
    // block: from then on a terminate request waits for the loop. Until then
    // one ends the process at once, the default way (the status of that
    // signal), as launching may be inside a step that never returns, such as
    // a library's load, and the loop would never take it.
    void holdTerminateRequestsForLoop();

    // Ends the process with `status` without the terminate handler; called
    // from any thread. Once the loop runs, through exit, which runs the
    // process's exit handlers; before, at once through _exit, as the main
    // thread may hold a lock that they take, such as the dynamic loader's.
    [[noreturn]] void exitWithoutTerminating(int status);

    // Launches, then runs the loop on the calling (main) thread. A terminate
    // request that waits for the loop calls the delegate's terminate handler
    // on this thread and ends the process with status 0, so this does not
    // return. A write to a closed pipe fails without ending the process.
    // Ends it with status 1 at once when the requests cannot be taken.
    [[noreturn]] void run();

    ZoApplication(const ZoApplication&) = delete;
    ZoApplication& operator=(const ZoApplication&) = delete;

private:
    ZoApplication() = default;

    ZoApplicationDelegate* delegate_ = nullptr;
};
