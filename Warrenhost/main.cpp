#include "AppDelegate.h"
#include "platform/ZoApplication.h"

int main() {
    AppDelegate delegate;
    ZoApplication& application = ZoApplication::sharedApplication();
    application.setDelegate(&delegate);
    application.run();
}
