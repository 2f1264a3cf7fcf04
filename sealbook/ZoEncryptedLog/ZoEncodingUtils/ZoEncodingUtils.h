#pragma once

#include <string>

#include "ZoSealbookExport.h"

// Byte strings to hexadecimal or base64 text and back. A byte string is a
// std::string that may hold any byte value, NUL included.
class ZO_SEALBOOK_EXPORT ZoEncodingUtils {
public:
    ZoEncodingUtils() = delete;

    // Two lower-case hexadecimal digits per byte, high digit first.
    static std::string toHex(const std::string& bytes);

    // One byte per two characters (an odd last character gives one more
    // byte). Each piece is read as std::stoi reads base 16, leniency
    // included; a piece without a number throws std::invalid_argument.
    static std::string fromHex(const std::string& hex);

    // Standard base64 alphabet with "=" padding, on one line.
    static std::string toBase64(const std::string& bytes);

    // Decodes up to the first character outside the alphabet ("=" included)
    // and drops the bits left over at the end; never fails.
    static std::string fromBase64(const std::string& text);
};
