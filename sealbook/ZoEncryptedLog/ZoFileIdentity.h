#pragma once

// Telling whether two names or descriptors lead to one file: by its device
// and inode, which no other file shares while it exists. Internal to
// libsealbook.

#include <sys/stat.h>

// Whether two status records describe one file.
bool isSameFile(const struct stat& one, const struct stat& other);

// Whether the open descriptors `one` and `other` are open on one file.
bool isSameFile(int one, int other);

// Whether `name`, taken relative to the open folder `folder` (AT_FDCWD for
// the working folder) and followed or not as fstatat's `flags` say, leads to
// the file `file` describes.
bool namesFile(int folder, const char* name, int flags, const struct stat& file);
