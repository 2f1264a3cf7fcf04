#pragma once

#include <string>

#include "ZoString/ZoStringExport.h"

// Static text and path helpers. Narrow text is UTF-8 in a std::string, wide
// text holds one Unicode code point per element.
class ZO_STRING_EXPORT ZoString {
public:
    ZoString() = delete;

    // Case helpers: element by element under the process's current locale.
    static void toLowercase(std::string& s);
    static void toLowercase(std::wstring& s);
    static void toUpperlowcase(std::string& s);
    static void toUpperlowcase(std::wstring& s);
    static bool caseInsensitiveCompare(const std::string& a, const std::string& b);
    static bool caseInsensitiveCompare(const std::wstring& a, const std::wstring& b);
};
