#include "ZoFileSizeLimit.h"

#include <sys/resource.h>

bool reachesFileSizeLimit(std::uintmax_t end) {
    rlimit limit{};
    return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
           end >= limit.rlim_cur;
}
