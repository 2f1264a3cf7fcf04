#pragma once

// The process's file-creation mask, read without changing it. Internal to
// libsealbook.

#include <sys/types.h>

// The permission bits the process's umask takes from a new file; 077, the
// most private, where the system does not tell it.
mode_t fileCreationMask();
