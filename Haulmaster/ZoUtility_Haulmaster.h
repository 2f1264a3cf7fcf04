#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// File operations of the engine. Paths are UTF-8 and handed unchanged to the
// POSIX runtime; no operation logs or throws, each reports by its result.
class ZoUtilTransfer {
public:
    ZoUtilTransfer() = delete;

    // 0 on success, else the runtime's error number; the slot holds the
    // stream, or null when the open failed.
    static int fopen_s_utf8(FILE** file, const char* path, const char* mode);
    // False only for an empty path; a failed removal still gives true.
    static bool removeFile(const std::string& path);
    // Only a readable regular file, after links, exists.
    static bool fileExist(const std::string& path);
    // 0 for an empty, missing or unreadable file and for what is no regular
    // file.
    static int64_t fileSize(const std::string& path);
    // Renames source onto target, replacing it atomically. Refuses a target
    // that names the source in other letter case or is another name of the
    // same file (a hard link, or the file a source link leads to).
    static bool moveFile(const std::string& source, const std::string& target);
};
