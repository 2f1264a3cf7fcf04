#pragma once

// Reading a file at an offset, whole or as far as it goes. Internal to
// libsealbook.

#include <cstddef>
#include <cstdint>

// Reads up to `size` bytes at `offset` of the file open on `fd` into `into`,
// again after a short read or a signal, until the file's end or an error.
// Returns how many bytes were read.
std::size_t readAt(int fd, std::uintmax_t offset, void* into, std::size_t size);
