#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ZoFileClaim.h"

// Leaves `name` as an engine leaves it when its process dies while it
// writes the name as `role`: the claim file stays beside it, unlocked.
// Whether the dead engine had taken its claim.
inline bool leaveDeadEngineClaim(const std::string& name, ZoFileClaim::Role role) {
    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        ZoFileClaim claim(name, role);
        _exit(claim.take() == 0 ? 0 : 1);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
