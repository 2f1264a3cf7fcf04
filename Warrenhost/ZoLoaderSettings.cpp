#include "ZoLoaderSettings.h"

#include "ZoLoaderUtility.h"

#include <cstdlib>

namespace {

// The name under which the host ships the library in the folder it passes.
const char kLibraryFileName[] = "/libwidevinecdm.dylib";

} // namespace

ZoLoaderSettings* ZoLoaderSettings::mStcLoaderSettings = nullptr;
std::once_flag ZoLoaderSettings::mStcOnce;

ZoLoaderSettings* ZoLoaderSettings::defaultLoaderSettings() {
    // Created once and kept for the whole life of the process.
    std::call_once(mStcOnce, [] { mStcLoaderSettings = new ZoLoaderSettings(); });
    return mStcLoaderSettings;
}

ZoLoaderSettings::ZoLoaderSettings() {
    parseEnviroments();
    parseLoadLibraryFullPath();
}

std::string ZoLoaderSettings::utf8TempDir() const {
    return mUtf8TempDir;
}

std::string ZoLoaderSettings::utf8LoadLibraryFullPath() const {
    return mUtf8LoadLibraryFullPath;
}

bool ZoLoaderSettings::isOutLog() const {
    return mIsOutLog;
}

void ZoLoaderSettings::parseEnviroments() {
    if (const char* value = std::getenv("LOG_DIR"))
        mUtf8TempDir = ZoLoaderUtility::base64_decode(value);
}

void ZoLoaderSettings::parseLoadLibraryFullPath() {
    const char* value = std::getenv("DECRYPT_LIB_DIR");
    if (value && *value)
        mUtf8LoadLibraryFullPath = ZoLoaderUtility::base64_decode(value) + kLibraryFileName;
}
