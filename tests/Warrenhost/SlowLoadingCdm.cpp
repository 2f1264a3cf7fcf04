// Stands in for an outside library whose load takes long: its constructor
// marks that the load has begun in the file named by ZO_TEST_CDM_MARKER, then
// waits until the test opens the FIFO named by ZO_TEST_CDM_GATE for writing;
// without a gate it waits for ever, as a load that never returns.
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void waitAtTheGate() {
    const char* marker = std::getenv("ZO_TEST_CDM_MARKER");
    if (!marker)
        return;
    if (FILE* file = std::fopen(marker, "a")) {
        std::fputs("loading\n", file);
        std::fclose(file);
    }
    const char* gate = std::getenv("ZO_TEST_CDM_GATE");
    if (!gate) {
        for (;;)
            pause();
    }
    const int fd = open(gate, O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
}

} // namespace
