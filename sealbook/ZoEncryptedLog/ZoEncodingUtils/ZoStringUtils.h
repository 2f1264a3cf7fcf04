#pragma once

#include "ZoSealbookExport.h"

#include <filesystem>
#include <string>

// Conversions between UTF-8 text and paths, and byte-wise case copies.
class ZO_SEALBOOK_EXPORT ZoStringUtils {
public:
    ZoStringUtils() = delete;

    // The bytes as they are, in the automatic path format.
    static std::filesystem::path utf8_string_to_path(const std::string& text);
    // The path's native bytes as they are.
    static std::string path_to_utf8_string(const std::filesystem::path& path);

    // Each byte through the C runtime's tolower/toupper under the current locale.
    static std::string to_lower(const std::string& text);
    static std::string to_upper(const std::string& text);
};
