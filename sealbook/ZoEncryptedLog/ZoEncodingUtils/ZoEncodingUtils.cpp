/*
 * Converts bytes to and from lower-case hex and standard Base64; both Base64 directions pass bits
 * through an accumulator, taking six or eight from its low end at a time.
 */
#include "ZoEncodingUtils/ZoEncodingUtils.h"

#include <array>

namespace {

const std::string BASE64_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr char kHexDigits[] = "0123456789abcdef";

} // namespace

std::string ZoEncodingUtils::toHex(const std::string& bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        hex.push_back(kHexDigits[byte >> 4]);
        hex.push_back(kHexDigits[byte & 0x0F]);
    }
    return hex;
}

std::string ZoEncodingUtils::fromHex(const std::string& hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2 + 1);
    for (std::string::size_type i = 0; i < hex.size(); i += 2) {
        // Two digits make a byte, and an odd length leaves a last single digit: "abc" gives 0xab
        // then 0x0c; a pair that does not begin with a hex digit throws from std::stoi.
        const int value = std::stoi(hex.substr(i, 2), nullptr, 16);
        bytes.push_back(static_cast<char>(value & 0xFF));
    }
    return bytes;
}

std::string ZoEncodingUtils::toBase64(const std::string& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    unsigned int bits = 0;
    int pending = 0;
    for (const unsigned char byte : bytes) {
        // Older bits shifted above the pending ones are masked off on output.
        bits = (bits << 8) | byte;
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            text.push_back(BASE64_CHARS[(bits >> pending) & 0x3F]);
        }
    }
    if (pending > 0) {
        // Leftover bits are padded with zeros on the right: one trailing byte leaves 2 bits,
        // shifted left by 4.
        text.push_back(BASE64_CHARS[(bits << (6 - pending)) & 0x3F]);
    }
    while (text.size() % 4 != 0) {
        text.push_back('=');
    }
    return text;
}

std::string ZoEncodingUtils::fromBase64(const std::string& text) {
    std::array<int, 256> table;
    table.fill(-1);
    for (std::string::size_type i = 0; i < BASE64_CHARS.size(); ++i) {
        table[static_cast<unsigned char>(BASE64_CHARS[i])] = static_cast<int>(i);
    }

    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    unsigned int bits = 0;
    int pending = 0;
    for (const unsigned char c : text) {
        const int value = table[c];
        if (value < 0) {
            // The first character outside the alphabet, '=' padding included, ends decoding.
            break;
        }
        bits = (bits << 6) | static_cast<unsigned int>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            bytes.push_back(static_cast<char>((bits >> pending) & 0xFF));
        }
    }
    return bytes;
}
