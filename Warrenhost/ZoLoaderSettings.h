#pragma once

#include <mutex>
#include <string>

// The helper's settings, read once from the environment on first use.
class ZoLoaderSettings {
public:
    static ZoLoaderSettings* defaultLoaderSettings();

    std::string utf8TempDir() const;
    std::string utf8LoadLibraryFullPath() const;
    bool isOutLog() const;

    // LOG_DIR: the log folder, also when set to the empty text.
    void parseEnviroments();
    // DECRYPT_LIB_DIR: the folder that holds the library; unset or empty
    // leaves the library path empty.
    void parseLoadLibraryFullPath();

    ZoLoaderSettings(const ZoLoaderSettings&) = delete;
    ZoLoaderSettings& operator=(const ZoLoaderSettings&) = delete;

private:
    ZoLoaderSettings();

    static ZoLoaderSettings* mStcLoaderSettings;
    static std::once_flag mStcOnce;

    std::string mUtf8TempDir;
    std::string mUtf8LoadLibraryFullPath;
    bool mIsOutLog = true;
};
