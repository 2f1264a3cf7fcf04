// Stands in for an outside library that starts processes of its own while it
// is loaded: one runs a new program, the other stays a copy of the process
// that loaded the library. Their ids go to the file named by
// ZO_TEST_CDM_CHILDREN, one a line.
#include <cstdio>
#include <cstdlib>

#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace {

pid_t startProgram() {
    char program[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

pid_t startCopy() {
    const pid_t pid = fork();
    if (pid == 0) {
        for (;;)
            pause();
    }
    return pid;
}

__attribute__((constructor)) void startProcesses() {
    const char* path = std::getenv("ZO_TEST_CDM_CHILDREN");
    if (!path)
        return;
    const pid_t program = startProgram();
    const pid_t copy = startCopy();
    if (FILE* file = std::fopen(path, "w")) {
        std::fprintf(file, "%d\n%d\n", static_cast<int>(program), static_cast<int>(copy));
        std::fclose(file);
    }
}

} // namespace
