// Proxy URL normalisation, password encoding, and the masking of passwords in
// logged text.

#include "Haulmaster_curl.h"
#include "Haulmaster_mask.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string input;
    std::string expected;
};

TEST(NormalizeProxyUrl, RewritesSchemeAndEncodesPassword) {
    const Case cases[] = {Case{"", ""},
                          Case{"127.0.0.1:8080", "http://127.0.0.1:8080"},
                          Case{"proxy.example:3128", "http://proxy.example:3128"},
                          Case{"socks5://h:1080", "socks5h://h:1080"},
                          Case{"SoCkS5://User:Pw@Host:1080", "socks5h://User:Pw@Host:1080"},
                          Case{"socks5h://h:1080", "socks5h://h:1080"},
                          Case{"https://h:443", "https://h:443"},
                          Case{"socks4://h:1080", "socks4://h:1080"},
                          Case{"HTTP://h:3128", "HTTP://h:3128"},
                          Case{"http://user:a b@c!d@host:1", "http://user:a%20b%40c%21d@host:1"},
                          Case{"socks5://us er:p w@h:1", "socks5h://us er:p%20w@h:1"},
                          Case{"http://u:AZaz09-._~@h:1", "http://u:AZaz09-._~@h:1"},
                          Case{"http://u:%2f%2F@h:1", "http://u:%2f%2F@h:1"},
                          Case{"http://u:%2@h:1", "http://u:%252@h:1"},
                          Case{"http://u:%zz@h:1", "http://u:%25zz@h:1"},
                          Case{"http://u:a:b/c@h:1", "http://u:a%3Ab%2Fc@h:1"},
                          Case{"http://u:\xC3\xA9@h:1", "http://u:%C3%A9@h:1"},
                          Case{"http://user@host:1", "http://user@host:1"},
                          Case{"http://h@x:1", "http://h@x:1"},
                          Case{"host@x:1", "http://host@x:1"}};
    for (const Case& c : cases)
        EXPECT_EQ(NormalizeProxyUrl(c.input), c.expected) << c.input;
}

TEST(EncodeProxyPassword, EscapesAllButUnreservedAndExistingEscapes) {
    const Case cases[] = {{"", ""},
                          {" @!", "%20%40%21"},
                          {"%", "%25"},
                          {"a%4", "a%254"},
                          {"%41%", "%41%25"},
                          {"%4g", "%254g"},
                          {std::string("\x00\xff", 2), "%00%FF"}};
    for (const Case& c : cases)
        EXPECT_EQ(EncodeProxyPassword(c.input), c.expected) << c.input;
}

TEST(EncodeProxyPasswordInUrl, LeavesUrlsWithoutPasswordUnchanged) {
    for (const char* url :
         {"no scheme:pw@h", "http://@h", "http://user@h", "http://h@x:1", "http://"}) {
        EXPECT_EQ(EncodeProxyPasswordInUrl(url), url) << url;
    }
}

TEST(MaskUrlPasswords, HidesEveryUserInfoPassword) {
    const Case cases[] = {
        Case{"https://user:secret@host/p", "https://user:****@host/p"},
        Case{"https://user@host/p", "https://user@host/p"},
        Case{"https://host/a?x=b:c@d", "https://host/a?x=b:c@d"},
        Case{"http_proxy == 'http://u:p@w@h:1'", "http_proxy == 'http://u:****@h:1'"},
        Case{"a ftp://x:y@h b socks5h://u:v@s:1\n", "a ftp://x:****@h b socks5h://u:****@s:1\n"},
        Case{"no url here", "no url here"}, Case{"://", "://"},
        // A proxy variable without a scheme is found as the quoted value.
        Case{"Uses proxy env variable http_proxy == 'haul:envsecret1@127.0.0.1:3128'\n",
             "Uses proxy env variable http_proxy == 'haul:****@127.0.0.1:3128'\n"},
        Case{"HTTPS_PROXY == \"haul:s@h:1\"", "HTTPS_PROXY == \"haul:****@h:1\""},
        // Quotes, brackets and spaces inside the password do not end it.
        Case{"to this URL: 'http://u:it's a \"<>[]@h/p'\n", "to this URL: 'http://u:****@h/p'\n"},
        Case{"== 'u:it's @h:1'\n", "== 'u:****@h:1'\n"},
        Case{"== 'socks5://u:p'w@h:1' (x)\n", "== 'socks5://u:****@h:1' (x)\n"},
        Case{"Connecting to http://u:a b'c@h/x now", "Connecting to http://u:****@h/x now"},
        Case{"(http://u:p@h/) and -ftp://v:q@k/", "(http://u:****@h/) and -ftp://v:****@k/"},
        Case{"== 'haul:a\r\nb@h:1'\n", "== 'haul:****@h:1'\n"},
        // A quoted value that is no URL, or has no password, stays.
        Case{"user 'haul' and 'x@y'", "user 'haul' and 'x@y'"},
        Case{"it's 'h:1/a:b@c'", "it's 'h:1/a:b@c'"}};
    for (const Case& c : cases)
        EXPECT_EQ(MaskUrlPasswords(c.input), c.expected) << c.input;
}

TEST(MaskUrlForLog, HidesThePasswordAndEscapesLineBreaks) {
    const Case cases[] = {
        Case{"http://user:secret@h/p", "http://user:****@h/p"},
        Case{"user:nosch3me@127.0.0.1/f", "user:****@127.0.0.1/f"},
        Case{"http://user:it'ssecret@h/f", "http://user:****@h/f"},
        Case{"http://u:'\"<>[] x@h/f?q#r", "http://u:****@h/f?q#r"},
        Case{"u:p:q@r@h:1?a@b", "u:****@h:1?a@b"},
        Case{"http://u:a\r\nb@h/p\r\nq", "http://u:****@h/p%0D%0Aq"},
        Case{"h/p\nq\r", "h/p%0Aq%0D"},
        Case{"https://h/a?next=http://v:w@k/", "https://h/a?next=http://v:****@k/"},
        Case{"http://user@h/p:x", "http://user@h/p:x"},
        Case{"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(MaskUrlForLog(c.input), c.expected) << c.input;
}

TEST(EscapeInnerLineBreaks, KeepsOnlyTheClosingLineFeed) {
    const Case cases[] = {Case{"a\n", "a\n"}, Case{"a\r\nb\n", "a%0D%0Ab\n"},
                          Case{"a\n\n", "a%0A\n"}, Case{"a\r", "a%0D"}, Case{"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(EscapeInnerLineBreaks(c.input), c.expected) << c.input;
}

TEST(ApplyProxySettings, NullHandleIsRefused) {
    EXPECT_FALSE(ApplyProxySettings(nullptr, ""));
    EXPECT_FALSE(ApplyProxySettings(nullptr, "127.0.0.1:1"));
}

} // namespace
