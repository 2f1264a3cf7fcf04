/*
 * Compares files by device and inode, from status records, two open descriptors, or a name under
 * an open folder.
 */
#include "ZoFileIdentity.h"

#include <fcntl.h>

bool isSameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool isSameFile(int one, int other) {
    struct stat first {};
    struct stat second {};
    // A failed fstat on either descriptor gives false.
    return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 && isSameFile(first, second);
}

bool namesFile(int folder, const char* name, int flags, const struct stat& file) {
    struct stat byName {};
    return ::fstatat(folder, name, &byName, flags) == 0 && isSameFile(byName, file);
}
