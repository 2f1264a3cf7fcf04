#pragma once

// Opening a file for reading without waiting, and reading it at an offset.
// Internal to libsealbook.

#include <cstddef>
#include <cstdint>

// Reads up to `size` bytes at `offset` of the file open on `fd` into `into`,
// again after a short read or a signal, until the file's end or an error.
// Returns how many bytes were read.
std::size_t readAt(int fd, std::uintmax_t offset, void* into, std::size_t size);

// Opens `name`, relative to the open folder `folder` (AT_FDCWD for the
// working folder), for reading, without waiting: a FIFO opens at once, and
// the caller judges what it opened. -1 with errno set.
int openForReading(int folder, const char* name);
