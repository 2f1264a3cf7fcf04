#include "AppDelegate.h"

// The helper built for the tests checks its parent five times a second.
const double kZoParentWatchInterval = 0.2;
