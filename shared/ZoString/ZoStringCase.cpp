/*
 * Changes case one element at a time through the C library's tolower/toupper (narrow) or
 * towlower/towupper (wide), under the current locale, so a multi-byte UTF-8 character is never
 * changed as a whole. The comparisons lowercase copies and then test them for equality.
 */
#include "ZoString/ZoString.h"

#include <cctype>
#include <cwctype>

void ZoString::toLowercase(std::string& s) {
    // The cast to unsigned char keeps negative char values, such as UTF-8 lead bytes, inside the
    // range that tolower accepts.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void ZoString::toLowercase(std::wstring& s) {
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
}

void ZoString::toUpperlowcase(std::string& s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void ZoString::toUpperlowcase(std::wstring& s) {
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(std::towupper(static_cast<std::wint_t>(c)));
}

bool ZoString::caseInsensitiveCompare(const std::string& a, const std::string& b) {
    std::string lowerA = a;
    std::string lowerB = b;
    toLowercase(lowerA);
    toLowercase(lowerB);
    return lowerA == lowerB;
}

bool ZoString::caseInsensitiveCompare(const std::wstring& a, const std::wstring& b) {
    std::wstring lowerA = a;
    std::wstring lowerB = b;
    toLowercase(lowerA);
    toLowercase(lowerB);
    return lowerA == lowerB;
}
