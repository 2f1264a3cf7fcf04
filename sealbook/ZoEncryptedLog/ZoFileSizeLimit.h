#pragma once

// The process's file-size limit, met by writers that must fail at it rather
// than end the process. Internal to libsealbook.

#include <cstdint>
#include <optional>

// The process's file-size limit in bytes; none when it has none.
std::optional<std::uintmax_t> fileSizeLimit();

// Whether a regular file that ends at `end` has reached the process's
// file-size limit. A write that begins there raises the signal that ends the
// process instead of failing; one that begins below it is cut short at the
// limit.
bool reachesFileSizeLimit(std::uintmax_t end);
