/*
 * Decodes base64 in groups of four characters, each worth a 6-bit value; a full group gives three
 * bytes, and a trailing group of two or three gives one or two.
 */
#include "ZoLoaderUtility.h"

#include <array>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned kOutsideAlphabet = 255;

bool isSkipped(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

unsigned valueOf(char c) {
    // strchr would match the alphabet's terminator, so a zero byte counts as outside.
    const char* found = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
    return found ? static_cast<unsigned>(found - kAlphabet) : kOutsideAlphabet;
}

// Appends the first `count` bytes that the group's values give; values not
// present in a short group are zero and do not enter those bytes.
void appendBytes(std::string& out, const std::array<unsigned, 4>& v, size_t count) {
    // Values 19, 22, 4 ("TWE") give 77 and 353; % 256 makes them 'M' and 'a'.
    const unsigned bytes[3] = {
        (v[0] << 2) | ((v[1] >> 4) & 3),
        (v[1] << 4) | ((v[2] >> 2) & 15),
        (v[2] << 6) + v[3],
    };
    for (size_t i = 0; i < count; ++i)
        out.push_back(static_cast<char>(bytes[i] % 256));
}

} // namespace

std::string ZoLoaderUtility::base64_decode(const std::string& encoded) {
    std::string out;
    std::array<unsigned, 4> group{};
    size_t filled = 0;
    for (char c : encoded) {
        if (c == '=')
            break;
        if (isSkipped(c))
            continue;
        group[filled++] = valueOf(c);
        if (filled == group.size()) {
            appendBytes(out, group, 3);
            group = {};
            filled = 0;
        }
    }
    // One leftover character holds six bits, less than a byte.
    if (filled > 1)
        appendBytes(out, group, filled - 1);
    return out;
}
