#include "ZoDynamicLoader.h"

#include <dlfcn.h>

void* ZoDynamicLoader::load(const std::string& path) {
    // The loader reads the path up to its first zero byte, so a path that
    // starts with one is empty as well.
    if (path.c_str()[0] == '\0')
        return nullptr;
    return dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

void ZoDynamicLoader::unload(void* handle) {
    dlclose(handle);
}
