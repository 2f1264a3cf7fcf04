/*
 * Path conversions pass the bytes through unchanged, and the case copies map each byte on its own
 * through the C runtime.
 */
#include "ZoEncodingUtils/ZoStringUtils.h"

#include <algorithm>
#include <cctype>

namespace {

template <typename Convert> std::string mapBytes(const std::string& text, Convert convert) {
    std::string result = text;
    std::transform(result.begin(), result.end(), result.begin(), [convert](char c) {
        // The cast to unsigned char comes first because tolower and toupper take only non-negative
        // values or EOF, and a byte from 0x80 up is negative where char is signed.
        return static_cast<char>(convert(static_cast<unsigned char>(c)));
    });
    return result;
}

} // namespace

std::filesystem::path ZoStringUtils::utf8_string_to_path(const std::string& text) {
    return std::filesystem::path(text);
}

std::string ZoStringUtils::path_to_utf8_string(const std::filesystem::path& path) {
    return path.native();
}

std::string ZoStringUtils::to_lower(const std::string& text) {
    return mapBytes(text, [](int c) { return std::tolower(c); });
}

std::string ZoStringUtils::to_upper(const std::string& text) {
    return mapBytes(text, [](int c) { return std::toupper(c); });
}
