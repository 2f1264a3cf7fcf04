#pragma once

#include "platform/ZoApplication.h"

// Seconds between two checks of the parent process; defined apart from the
// delegate so that a test build of the helper can link a shorter period.
extern const double kZoParentWatchInterval;

// Opens the log, loads the library and watches the parent process.
class AppDelegate : public ZoApplicationDelegate {
public:
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;

    // Ends the process with status 0 once the parent it had when the process
    // began has gone; never returns.
    [[noreturn]] static void backgroundTask();
};
