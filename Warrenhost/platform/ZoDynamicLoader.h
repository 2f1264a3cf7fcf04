#pragma once

#include <string>

// Loading and unloading of an outside library by its path.
class ZoDynamicLoader {
public:
    ZoDynamicLoader() = delete;

    // Binds lazily and keeps the library's symbols to itself. An empty path
    // fails: here the dynamic loader would hand back the main program. So
    // does a path holding a zero byte. Returns nullptr on failure.
    static void* load(const std::string& path);
    static void unload(void* handle);
};
