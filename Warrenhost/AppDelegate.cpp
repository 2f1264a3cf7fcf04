#include "AppDelegate.h"

#include "ZoLoaderLog.h"
#include "ZoLoaderSettings.h"
#include "platform/ZoDynamicLoader.h"
#include "platform/ZoThread.h"

#include <unistd.h>

namespace {

// The loaded library, held while the helper lives; nullptr when none is.
void* hWidevine = nullptr;

// The parent as the process began, read before the library is loaded: a load
// may take long, and a parent that ends meanwhile must still be seen to go.
const pid_t parentAtStart = getppid();

void report(const char* message) {
    ZoLoaderLog::outLog("", "%s", message);
}

} // namespace

void AppDelegate::applicationDidFinishLaunching() {
    // Watched from the start: a load may never return, and the helper must
    // still end once its parent has gone.
    ZoThread::detachNewThread(&AppDelegate::backgroundTask);
    ZoLoaderSettings* settings = ZoLoaderSettings::defaultLoaderSettings();
    ZoLoaderLog::ZoLoaderLog_init(settings->utf8TempDir(), "");
    ZoLoaderLog::setIsOutLog(settings->isOutLog());

    report("start loader.");
    const std::string libraryPath = settings->utf8LoadLibraryFullPath();
    report("start loader._3_");
    hWidevine = ZoDynamicLoader::load(libraryPath);
    ZoApplication::sharedApplication().holdTerminateRequestsForLoop();
    if (hWidevine) {
        report("start loader._4");
        report("Succeed to loader.");
    } else {
        report("start loader._5");
        report("Failed to load library.");
    }
    report("start loader._6");
    report("start loader._7");
    report("start loader._8");
    report("start loader._9");
}

void AppDelegate::applicationWillTerminate() {
    report("The loader has exited.");
    if (hWidevine) {
        ZoDynamicLoader::unload(hWidevine);
        hWidevine = nullptr;
    }
}

void AppDelegate::backgroundTask() {
    do {
        ZoThread::sleepForTimeInterval(kZoParentWatchInterval);
    } while (getppid() == parentAtStart);
    // Adopted by another process: the host has gone. The terminate handler
    // is skipped on purpose; the library stays loaded until the process ends.
    ZoApplication::sharedApplication().exitWithoutTerminating(0);
}
