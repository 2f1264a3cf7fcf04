/*
 * Two minutes pass between the helper's checks of its parent process.
 */
#include "AppDelegate.h"

const double kZoParentWatchInterval = 120.0;
