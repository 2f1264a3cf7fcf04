/*
 * Wraps the POSIX setenv, getenv and unsetenv calls with a null-or-empty check on the name, and on
 * the value for setenv, and prints the environ array.
 */
#include "environment/ZoEnvironment.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

bool isMissing(const char* text) {
    return text == nullptr || *text == '\0';
}

} // namespace

bool setupEnviromentValue(const char* name, const char* value) {
    if (isMissing(name) || isMissing(value))
        return false;
    // A third argument of 1 overwrites any value already set.
    return setenv(name, value, 1) == 0;
}

const char* getEnviromentValue(const char* name) {
    return isMissing(name) ? nullptr : getenv(name);
}

void removeEnviromentValue(const char* name) {
    if (!isMissing(name))
        unsetenv(name);
}

void dumpEnviroment(void) {
    if (environ == nullptr)
        return;
    for (char** entry = environ; *entry != nullptr; ++entry)
        std::printf("%s\r\n", *entry);
}
