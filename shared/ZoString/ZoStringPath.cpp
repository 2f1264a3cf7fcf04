/*
 * Treats '/' and '\' alike as separators. Some helpers search for either one with find_last_of,
 * while pathExtension and the component splitter first turn every backslash into a slash. Joining
 * always writes slashes, so stringByAppendingLastPathComponent gives a normalised result. Most
 * wide overloads convert to UTF-8 and call the narrow ones; stringByDeletingPathExtension and
 * pathWithComponents work on wide text directly.
 */
#include "ZoString/ZoString.h"

#include <algorithm>
#include <string_view>

namespace {

// find_last_of takes the whole set, so it stops at whichever separator comes last.
const char separators[] = "/\\";
const wchar_t wideSeparators[] = L"/\\";
// The characters that a file name may not hold.
constexpr std::string_view reservedInPath = "\"*/:<>?\\";

// Puts `to` in place of every occurrence of `from`.
void StringReplace(std::string& text, std::string from, std::string to) {
    text = ZoString::replaceStringWith(text, from, to);
}

// Example: "a\b/c" becomes "a/b/c".
std::string withSlashes(const std::string& path) {
    std::string copy = path;
    StringReplace(copy, "\\", "/");
    return copy;
}

// A dot after the last separator ends the name; one before it belongs to a
// folder and is left alone.
template <typename String>
String withoutExtension(const String& path, const typename String::value_type* separatorSet) {
    const auto dot = path.rfind(typename String::value_type('.'));
    if (dot == String::npos)
        return path;
    // Example: in "dir.v2/name" the last dot is at 3 and the last separator at 6, so the path
    // comes back whole; "dir/name.txt" becomes "dir/name".
    const auto separator = path.find_last_of(separatorSet);
    if (separator != String::npos && separator > dot)
        return path;
    return path.substr(0, dot);
}

} // namespace

// Only the part after the last slash is searched, so a dot inside a folder name gives no
// extension. "a.b/c" gives "", and "x/archive.tar.gz" gives "gz".
std::string ZoString::pathExtension(const std::string& path) {
    const std::string copy = withSlashes(path);
    const auto slash = copy.rfind('/');
    const std::string component = slash == std::string::npos ? copy : copy.substr(slash + 1);
    const auto dot = component.rfind('.');
    return dot == std::string::npos ? std::string() : component.substr(dot + 1);
}

std::wstring ZoString::pathExtension(const std::wstring& path) {
    return utf8_decode(pathExtension(utf8_encode(path)));
}

// A path that ends in a separator gives an empty component; a path with no separator comes back
// whole.
std::string ZoString::lastPathComponent(const std::string& path) {
    const auto separator = path.find_last_of(separators);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::wstring ZoString::lastPathComponent(const std::wstring& path) {
    return utf8_decode(lastPathComponent(utf8_encode(path)));
}

std::string ZoString::stringByDeletingPathExtension(const std::string& path) {
    return withoutExtension(path, separators);
}

std::wstring ZoString::stringByDeletingPathExtension(const std::wstring& path) {
    return withoutExtension(path, wideSeparators);
}

std::string ZoString::stringByDeletingLastPathComponent(const std::string& path) {
    const auto separator = path.find_last_of(separators);
    // With no separator the result is empty; "/name" also gives "", because its separator is at 0.
    return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

std::wstring ZoString::stringByDeletingLastPathComponent(const std::wstring& path) {
    return utf8_decode(stringByDeletingLastPathComponent(utf8_encode(path)));
}

// A leading separator gives an empty first element and a trailing one adds nothing: "/a\b/" gives
// "", "a", "b".
std::vector<std::string> ZoString::pathwithComponents(const std::string& path) {
    return splitString(withSlashes(path), '/');
}

std::vector<std::wstring> ZoString::pathWithComponents(const std::wstring& path) {
    std::wstring copy = path;
    std::replace(copy.begin(), copy.end(), L'\\', L'/');
    return splitString(copy, L'/');
}

std::string ZoString::stringByAppendingLastPathComponent(const std::string& base,
                                                         const std::string& component) {
    // When either side is empty the two are simply concatenated, and the other side is not
    // normalised.
    if (base.empty() || component.empty())
        return base + component;
    // Both sides are split and rejoined. "a/" plus "b" gives "a/b", because the trailing empty
    // piece of "a/" is dropped, while "a" plus "/b" gives "a//b".
    std::vector<std::string> components = pathwithComponents(base);
    const std::vector<std::string> appended = pathwithComponents(component);
    components.insert(components.end(), appended.begin(), appended.end());
    return joinString(components, '/');
}

std::wstring ZoString::stringByAppendingLastPathComponent(const std::wstring& base,
                                                          const std::wstring& component) {
    return utf8_decode(
        stringByAppendingLastPathComponent(utf8_encode(base), utf8_encode(component)));
}

std::string ZoString::stringByAppendingPathExtension(const std::string& path,
                                                     const std::string& extension) {
    std::string result = path;
    if (extension.empty())
        return result;
    // A dot is added only when the extension lacks one, so "txt" and ".txt" both give "name.txt";
    // an empty extension leaves the path as it is.
    if (extension.front() != '.')
        result += '.';
    return result + extension;
}

std::wstring ZoString::stringByAppendingPathExtension(const std::wstring& path,
                                                      const std::wstring& extension) {
    return utf8_decode(stringByAppendingPathExtension(utf8_encode(path), utf8_encode(extension)));
}

std::string ZoString::removeInvalidCharactersInPath(const std::string& text) {
    std::string result;
    // Each byte is tested on its own. Every reserved character is ASCII, and UTF-8 multi-byte
    // sequences use only bytes of 0x80 and above, so those sequences pass through intact.
    for (const char c : text) {
        if (reservedInPath.find(c) == std::string_view::npos)
            result += c;
    }
    return result;
}

std::wstring ZoString::removeInvalidCharactersInPath(const std::wstring& text) {
    return utf8_decode(removeInvalidCharactersInPath(utf8_encode(text)));
}
