#pragma once

#include "ZoString/ZoString.h"

#include <string>
#include <vector>

// The wide helpers must answer as the narrow ones on the UTF-8 form, so the
// tables are written in UTF-8 and widened for the wide checks.
inline std::wstring wide(const std::string& text) {
    return ZoString::utf8_decode(text);
}

inline std::vector<std::wstring> wide(const std::vector<std::string>& list) {
    std::vector<std::wstring> result;
    for (const std::string& element : list)
        result.push_back(wide(element));
    return result;
}
