/*
 * Reads the soft RLIMIT_FSIZE, treating a failed query like no limit.
 */
#include "ZoFileSizeLimit.h"

#include <sys/resource.h>

std::optional<std::uintmax_t> fileSizeLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::nullopt;
    return limit.rlim_cur;
}

bool reachesFileSizeLimit(std::uintmax_t end) {
    const std::optional<std::uintmax_t> limit = fileSizeLimit();
    // With a 1000-byte limit, a file ending at 1000 has reached it.
    return limit && end >= *limit;
}
