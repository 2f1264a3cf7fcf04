#pragma once

#include "ScratchFolder.h"
#include "WholeFile.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// Bytes whose value depends on their offset, so a misplaced range shows.
inline std::string patternBytes(int64_t offset, int64_t count) {
    std::string bytes(static_cast<size_t>(count), '\0');
    for (int64_t i = 0; i < count; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(((offset + i) * 131 + 7) % 251);
    return bytes;
}

inline bool fileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

// Another file takes the path's place, as a rename puts it there: it is made
// while the old file still is, so it never gets the old file's number.
inline void replaceFile(const std::string& path, const std::string& content) {
    const std::string other = path + ".other";
    writeFile(other, content);
    std::filesystem::rename(other, path);
}

// Runs check() in a forked child (for process-wide changes such as a dropped
// privilege or a resource limit) and tells whether it returned true there.
template <typename Check> bool trueInChild(Check check) {
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0)
        _exit(check() ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
