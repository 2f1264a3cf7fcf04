#include "AppDelegate.h"

#include "ZoLoaderLog.h"
#include "ZoLoaderSettings.h"
#include "platform/ZoDynamicLoader.h"
#include "platform/ZoThread.h"

#include <cstdlib>
#include <unistd.h>

namespace {

// The loaded library, held while the helper lives; nullptr when none is.
void* hWidevine = nullptr;

void log(const char* message) {
    ZoLoaderLog::outLog("", "%s", message);
}

} // namespace

void AppDelegate::applicationDidFinishLaunching() {
    ZoLoaderSettings* settings = ZoLoaderSettings::defaultLoaderSettings();
    ZoLoaderLog::ZoLoaderLog_init(settings->utf8TempDir(), "");
    ZoLoaderLog::setIsOutLog(settings->isOutLog());

    log("start loader.");
    const std::string libraryPath = settings->utf8LoadLibraryFullPath();
    log("start loader._3_");
    hWidevine = ZoDynamicLoader::load(libraryPath);
    if (hWidevine) {
        log("start loader._4");
        log("Succeed to loader.");
    } else {
        log("start loader._5");
        log("Failed to load library.");
    }
    log("start loader._6");
    log("start loader._7");
    log("start loader._8");
    ZoThread::detachNewThread(&AppDelegate::backgroundTask);
    log("start loader._9");
}

void AppDelegate::applicationWillTerminate() {
    log("The loader has exited.");
    if (hWidevine) {
        ZoDynamicLoader::unload(hWidevine);
        hWidevine = nullptr;
    }
}

void AppDelegate::backgroundTask() {
    const pid_t parent = getppid();
    do {
        ZoThread::sleepForTimeInterval(kZoParentWatchInterval);
    } while (getppid() == parent);
    // Adopted by another process: the host has gone. The terminate handler
    // is skipped on purpose; the library stays loaded until the process ends.
    std::exit(0);
}
