/*
 * Declares static-only helpers for letter case, text and paths, most in a narrow UTF-8 form and a
 * wide form. The wide case, trim, split and join helpers, stringByDeletingPathExtension and
 * pathWithComponents work on the wide text directly. The other wide forms convert to UTF-8, call
 * the narrow form and convert any text result back, so they can throw the conversion errors even
 * where the narrow form cannot.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ZoString/ZoStringExport.h"

// Static text and path helpers. Narrow text is UTF-8 in a std::string, wide
// text holds one Unicode code point per element. The conversions between
// the two throw utfcpp's exceptions (utf8::invalid_code_point,
// utf8::invalid_utf8, utf8::not_enough_room) on invalid input.
class ZO_STRING_EXPORT ZoString {
public:
    ZoString() = delete;

    // Case helpers: element by element under the process's current locale.
    static void toLowercase(std::string& s);
    static void toLowercase(std::wstring& s);
    static void toUpperlowcase(std::string& s);
    static void toUpperlowcase(std::wstring& s);
    // True when the two are equal after both are lowercased; it gives no ordering.
    static bool caseInsensitiveCompare(const std::string& a, const std::string& b);
    static bool caseInsensitiveCompare(const std::wstring& a, const std::wstring& b);

    // Text helpers.
    static void trim(std::string& s);
    static void trim(std::wstring& s);
    // Empty pieces between two delimiters are kept, but an empty piece after the last delimiter is
    // dropped.
    static std::vector<std::string> splitString(const std::string& text, char delimiter);
    static std::vector<std::wstring> splitString(const std::wstring& text, wchar_t delimiter);
    static std::string joinString(const std::vector<std::string>& list, char delimiter);
    static std::wstring joinString(const std::vector<std::wstring>& list, wchar_t delimiter);
    // True only for "true", "enable" or "yes", ignoring case and surrounding white space.
    static bool isTrueFromString(const std::string& text);
    static bool isTrueFromString(const std::wstring& text);
    static std::string utf8_encode(const std::wstring& wide);
    static std::wstring utf8_decode(const std::string& text);
    static std::string replaceStringWith(const std::string& text, const std::string& from,
                                         const std::string& to);
    static std::wstring replaceStringWith(const std::wstring& text, const std::wstring& from,
                                          const std::wstring& to);
    // Applies each pair, in the map's key order, to the result of the one before; the map itself
    // is left unchanged.
    static std::string replaceStringWith(const std::string& text,
                                         std::map<std::string, std::string>& pairs);
    static std::wstring replaceStringWith(const std::wstring& text,
                                          std::map<std::wstring, std::wstring>& pairs);
    // hasPrefix, hasSuffix and containsString give false for an empty prefix, suffix or part;
    // hasPrefix also gives false for an empty text.
    static bool hasPrefix(const std::string& text, const std::string& prefix);
    static bool hasPrefix(const std::wstring& text, const std::wstring& prefix);
    static bool hasSuffix(const std::string& text, const std::string& suffix);
    static bool hasSuffix(const std::wstring& text, const std::wstring& suffix);
    static bool containsString(const std::string& text, const std::string& part);
    static bool containsString(const std::wstring& text, const std::wstring& part);
    // Hours are not padded; minutes and seconds always have two digits.
    static std::string secondsToHHMMSS(unsigned int seconds);

    // Path helpers: both the slash and the backslash separate components.
    static std::string pathExtension(const std::string& path);
    static std::wstring pathExtension(const std::wstring& path);
    static std::string lastPathComponent(const std::string& path);
    static std::wstring lastPathComponent(const std::wstring& path);
    static std::string stringByDeletingPathExtension(const std::string& path);
    static std::wstring stringByDeletingPathExtension(const std::wstring& path);
    static std::string stringByDeletingLastPathComponent(const std::string& path);
    static std::wstring stringByDeletingLastPathComponent(const std::wstring& path);
    // Backslashes are turned into slashes before the path is split.
    static std::vector<std::string> pathwithComponents(const std::string& path);
    static std::vector<std::wstring> pathWithComponents(const std::wstring& path);
    // Joins the components of both with single slashes; when either side is empty, it just
    // concatenates them.
    static std::string stringByAppendingLastPathComponent(const std::string& base,
                                                          const std::string& component);
    static std::wstring stringByAppendingLastPathComponent(const std::wstring& base,
                                                           const std::wstring& component);
    static std::string stringByAppendingPathExtension(const std::string& path,
                                                      const std::string& extension);
    static std::wstring stringByAppendingPathExtension(const std::wstring& path,
                                                       const std::wstring& extension);
    static std::string removeInvalidCharactersInPath(const std::string& text);
    static std::wstring removeInvalidCharactersInPath(const std::wstring& text);
};
