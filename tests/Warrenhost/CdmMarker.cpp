// Stands in for the outside library in the tests: marks its load and its
// unload in the file named by ZO_TEST_CDM_MARKER.
#include <cstdio>
#include <cstdlib>

namespace {

void mark(const char* line) {
    const char* path = std::getenv("ZO_TEST_CDM_MARKER");
    if (!path)
        return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fputs(line, file);
        std::fclose(file);
    }
}

__attribute__((constructor)) void markLoad() {
    mark("loaded\n");
}

__attribute__((destructor)) void markUnload() {
    mark("unloaded\n");
}

} // namespace
