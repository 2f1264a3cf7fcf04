#include "ZoString/ZoString.h"

#include <gtest/gtest.h>

#include <utf8.h>

// A host that links the shipped library must be able to catch utfcpp's
// exceptions by type, although the library hides its own symbols.
TEST(ZoStringLibrary, ConversionExceptionsReachTheHost) {
    EXPECT_THROW(ZoString::utf8_decode("\xC3"), utf8::not_enough_room);
    EXPECT_THROW(ZoString::utf8_decode("\xC0\x80"), utf8::invalid_utf8);
    EXPECT_THROW(ZoString::utf8_decode("\xED\xA0\x80"), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::utf8_encode(std::wstring(1, wchar_t(0xD800))), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::utf8_decode("\xFF"), utf8::exception);
}
