#include "ZoDynamicLoader.h"

#include <dlfcn.h>

void* ZoDynamicLoader::load(const std::string& path) {
    // The loader reads the path only up to its first zero byte, which would
    // make a path holding one name another file.
    if (path.empty() || path.find('\0') != std::string::npos)
        return nullptr;
    return dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

void ZoDynamicLoader::unload(void* handle) {
    dlclose(handle);
}
