#pragma once

#include <string>

// Decoding of the folder paths that the host hands over base64-encoded in
// the environment, so that any bytes of a path survive it.
class ZoLoaderUtility {
public:
    ZoLoaderUtility() = delete;

    // Tolerant decoding: it never fails. Blanks and line breaks are skipped,
    // an "=" ends the input, a character outside the alphabet counts as 255
    // and a dangling final character is dropped.
    static std::string base64_decode(const std::string& encoded);
};
