/*
 * Fills closed standard descriptors before anything opens a file, then runs the delegate's
 * application loop, which never returns.
 */
#include "AppDelegate.h"
#include "platform/ZoApplication.h"
#include "platform/ZoStandardDescriptors.h"

#include <cstdlib>

int main() {
    if (!ZoStandardDescriptors::openClosedOnNullDevice())
        return EXIT_FAILURE;
    AppDelegate delegate;
    ZoApplication& application = ZoApplication::sharedApplication();
    application.setDelegate(&delegate);
    application.run();
}
