#include "ZoLoaderUtility.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* name;
    std::string encoded;
    std::string decoded;
};

const Case kCases[] = {
    {"empty", "", ""},
    {"rfc f", "Zg==", "f"},
    {"rfc fo", "Zm8=", "fo"},
    {"rfc foo", "Zm9v", "foo"},
    {"rfc foob", "Zm9vYg==", "foob"},
    {"rfc fooba", "Zm9vYmE=", "fooba"},
    {"rfc foobar", "Zm9vYmFy", "foobar"},
    {"unpadded f", "Zg", "f"},
    {"unpadded fo", "Zm8", "fo"},
    {"unpadded foob", "Zm9vYg", "foob"},
    {"unpadded fooba", "Zm9vYmE", "fooba"},
    {"line feeds", "Zm9v\nYmFy\n", "foobar"},
    {"crlf pairs", "Zm9v\r\nYmFy\r\n", "foobar"},
    {"blanks and tabs", " Zm9v\tYm Fy ", "foobar"},
    {"early equals", "Zm9v=YmFy", "foo"},
    {"equals inside a group", "Zm=9vYmFy", "f"},
    {"dangling one", "Zm9vY", "foo"},
    {"dangling two", "Zm9vYm", "foob"},
    {"dangling three", "Zm9vYmF", "fooba"},
    {"outside the alphabet", "!!!!", "\xff\xff\xbf"},
    {"short group outside the alphabet", "Zm9v!!", "foo\xff"},
    {"zero bytes kept", "AAEA", std::string("\0\x01\0", 3)},
    {"path", "L3RtcC9sb2dz", "/tmp/logs"},
    {"url-safe characters count as outside", "-_-_", "\xff\xff\xbf"},
};

TEST(LoaderBase64Decode, DecodesTolerantly) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZoLoaderUtility::base64_decode(c.encoded), c.decoded);
    }
}

} // namespace
