/*
 * Implements trimming, splitting, joining, boolean parsing, UTF-8 conversion through utfcpp,
 * replacement and substring tests. The narrow and wide forms of trim, split and join share
 * templates. The other wide overloads encode to UTF-8 with utf8_encode, call the narrow form and,
 * where text comes back, decode it with utf8_decode.
 */
#include "ZoString/ZoString.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <iterator>

#include <utf8.h>

namespace {

bool isNarrowSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool isWideSpace(wchar_t c) {
    return std::iswspace(static_cast<std::wint_t>(c)) != 0;
}

// Leading spaces are erased first, then the trailing run is found from the end. The second loop
// stops at begin, so a text of only spaces ends up empty.
template <typename String, typename IsSpace> void trimText(String& s, IsSpace isSpace) {
    auto first = s.begin();
    while (first != s.end() && isSpace(*first))
        ++first;
    s.erase(s.begin(), first);
    auto last = s.end();
    while (last != s.begin() && isSpace(*(last - 1)))
        --last;
    s.erase(last, s.end());
}

// Cuts at every delimiter; a piece after the last delimiter counts only
// when it is not empty, so "a," gives one element and "," gives one empty one.
template <typename String>
std::vector<String> splitText(const String& text, typename String::value_type delimiter) {
    // Example with ',': "a,,b" gives "a", "", "b"; ",a" gives "", "a"; an empty text gives no
    // elements.
    std::vector<String> pieces;
    typename String::size_type start = 0;
    for (;;) {
        const auto found = text.find(delimiter, start);
        if (found == String::npos) {
            if (start < text.size())
                pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

// The delimiter goes only between elements, so an empty list gives an empty text. Splitting the
// result gives back the list unless its last element is empty: ["a", ""] joins to "a," and splits
// to ["a"].
template <typename String>
String joinText(const std::vector<String>& list, typename String::value_type delimiter) {
    String joined;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            joined += delimiter;
        joined += list[i];
    }
    return joined;
}

} // namespace

void ZoString::trim(std::string& s) {
    trimText(s, isNarrowSpace);
}

void ZoString::trim(std::wstring& s) {
    trimText(s, isWideSpace);
}

std::vector<std::string> ZoString::splitString(const std::string& text, char delimiter) {
    return splitText(text, delimiter);
}

std::vector<std::wstring> ZoString::splitString(const std::wstring& text, wchar_t delimiter) {
    return splitText(text, delimiter);
}

std::string ZoString::joinString(const std::vector<std::string>& list, char delimiter) {
    return joinText(list, delimiter);
}

std::wstring ZoString::joinString(const std::vector<std::wstring>& list, wchar_t delimiter) {
    return joinText(list, delimiter);
}

bool ZoString::isTrueFromString(const std::string& text) {
    std::string word = text;
    trim(word);
    toLowercase(word);
    // Any other word gives false, including "1" and "on"; " Yes " gives true.
    return word == "true" || word == "enable" || word == "yes";
}

bool ZoString::isTrueFromString(const std::wstring& text) {
    return isTrueFromString(utf8_encode(text));
}

// Each element is taken as one code point; utf8::append throws on a value that is not one, such as
// a surrogate half.
std::string ZoString::utf8_encode(const std::wstring& wide) {
    std::string text;
    for (const wchar_t element : wide)
        utf8::append(static_cast<std::uint32_t>(element), std::back_inserter(text));
    return text;
}

std::wstring ZoString::utf8_decode(const std::string& text) {
    std::wstring wide;
    // utf8to32 throws on a malformed or truncated sequence, so no partly converted text is ever
    // returned.
    utf8::utf8to32(text.begin(), text.end(), std::back_inserter(wide));
    return wide;
}

// Every non-overlapping occurrence, left to right; the search resumes at the
// end of the inserted text, which is never searched again.
std::string ZoString::replaceStringWith(const std::string& text, const std::string& from,
                                        const std::string& to) {
    std::string result = text;
    // An empty `from` is skipped, since find would match it at every position and the loop would
    // not end.
    if (from == to || result.empty() || from.empty())
        return result;
    std::string::size_type position = 0;
    while ((position = result.find(from, position)) != std::string::npos) {
        result.replace(position, from.size(), to);
        // Skipping past the inserted text stops a `to` that contains `from` from being replaced
        // again: replacing "a" with "ab" in "aa" gives "abab".
        position += to.size();
    }
    return result;
}

std::wstring ZoString::replaceStringWith(const std::wstring& text, const std::wstring& from,
                                         const std::wstring& to) {
    return utf8_decode(replaceStringWith(utf8_encode(text), utf8_encode(from), utf8_encode(to)));
}

std::string ZoString::replaceStringWith(const std::string& text,
                                        std::map<std::string, std::string>& pairs) {
    std::string result = text;
    // Because each pair works on the previous result, a later pair can rewrite what an earlier one
    // inserted: {"a"→"b", "b"→"c"} turns "a" into "c".
    for (const auto& [from, to] : pairs)
        result = replaceStringWith(result, from, to);
    return result;
}

std::wstring ZoString::replaceStringWith(const std::wstring& text,
                                         std::map<std::wstring, std::wstring>& pairs) {
    // The keys are re-encoded, so the pairs run in the order of their UTF-8 forms.
    std::map<std::string, std::string> narrowPairs;
    for (const auto& [from, to] : pairs)
        narrowPairs[utf8_encode(from)] = utf8_encode(to);
    return utf8_decode(replaceStringWith(utf8_encode(text), narrowPairs));
}

bool ZoString::hasPrefix(const std::string& text, const std::string& prefix) {
    // An empty prefix gives false, not true.
    if (text.empty() || prefix.empty() || prefix.size() > text.size())
        return false;
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ZoString::hasPrefix(const std::wstring& text, const std::wstring& prefix) {
    return hasPrefix(utf8_encode(text), utf8_encode(prefix));
}

bool ZoString::hasSuffix(const std::string& text, const std::string& suffix) {
    if (suffix.empty() || suffix.size() > text.size())
        return false;
    // rfind returns the last occurrence, which is at size minus suffix size exactly when the text
    // ends with the suffix; the size check above stops that subtraction from wrapping.
    return text.rfind(suffix) == text.size() - suffix.size();
}

bool ZoString::hasSuffix(const std::wstring& text, const std::wstring& suffix) {
    return hasSuffix(utf8_encode(text), utf8_encode(suffix));
}

bool ZoString::containsString(const std::string& text, const std::string& part) {
    // An empty part gives false.
    if (part.empty() || part.size() > text.size())
        return false;
    return text.find(part) != std::string::npos;
}

bool ZoString::containsString(const std::wstring& text, const std::wstring& part) {
    return containsString(utf8_encode(text), utf8_encode(part));
}

std::string ZoString::secondsToHHMMSS(unsigned int seconds) {
    char text[32];
    // Example: 3725 gives "1:02:05", and 90000 gives "25:00:00". Even the largest 32-bit value
    // needs only 13 characters of the buffer.
    std::snprintf(text, sizeof text, "%u:%02u:%02u", seconds / 3600, seconds % 3600 / 60,
                  seconds % 60);
    return text;
}
