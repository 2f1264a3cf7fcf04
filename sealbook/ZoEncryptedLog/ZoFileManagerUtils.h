#pragma once

#include "ZoSealbookExport.h"

#include <filesystem>

// Existence checks and the creation of the folder an output path needs.
class ZO_SEALBOOK_EXPORT ZoFileManagerUtils {
public:
    ZoFileManagerUtils() = delete;

    // Something exists at the path, symbolic links followed.
    static bool path_exists(const std::filesystem::path& path) noexcept;
    // The path is a folder, symbolic links followed.
    static bool is_directory(const std::filesystem::path& path) noexcept;

    // Makes sure the folder that `path` needs is there: an existing path must
    // be a folder; a path with an extension wants its parent folder, one
    // without wants itself. File-system errors are reported on standard
    // error and give false.
    static bool ensure_output_directory_exists(const std::filesystem::path& path);
};
