/*
 * Checks ZoString's case conversion, toLowercase and toUpperlowcase, and caseInsensitiveCompare,
 * on narrow and wide strings. The narrow forms change only ASCII letters, byte by byte, so the
 * bytes of a multibyte UTF-8 letter stay as they are. The wide forms follow the LC_CTYPE locale,
 * which CtypeLocale switches for one test and sets back when the test ends. The conversions change
 * their argument in place, and the tests compare it with the rows of tables.
 */
#include "ZoString/ZoString.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

struct CaseRow {
    const char* text;
    const char* lower;
    const char* upper;
};

const CaseRow caseRows[] = {
    {"", "", ""},
    {"Hello-World 42", "hello-world 42", "HELLO-WORLD 42"},
    {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9",
     "\xC3\x89T\xC3\xA9"}, // "Été": only the ASCII t changes
    {"/Volumes/Data", "/volumes/data", "/VOLUMES/DATA"},
};

// Copies each char into its own wchar_t, so it suits only ASCII text, where each byte is its code
// point.
std::wstring widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// Switches LC_CTYPE for one test and puts the previous one back.
class CtypeLocale {
public:
    // previous_ copies the old name before the switch, since the next setlocale call may overwrite
    // the text its result points to; active_ is false when `name` is not available, and LC_CTYPE
    // is then left unchanged.
    explicit CtypeLocale(const char* name)
        : previous_(std::setlocale(LC_CTYPE, nullptr)),
          active_(std::setlocale(LC_CTYPE, name) != nullptr) {}
    // Restores the old locale on every exit from the test, a skip included.
    ~CtypeLocale() { std::setlocale(LC_CTYPE, previous_.c_str()); }
    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_;
};

} // namespace

TEST(ZoStringCase, NarrowTable) {
    for (const CaseRow& row : caseRows) {
        std::string lower = row.text;
        std::string upper = row.text;
        ZoString::toLowercase(lower);
        ZoString::toUpperlowcase(upper);
        EXPECT_EQ(lower, row.lower) << row.text;
        EXPECT_EQ(upper, row.upper) << row.text;
    }
}

TEST(ZoStringCase, WideMatchesNarrowOnAscii) {
    for (const std::string text : {"", "Hello-World 42", "/Volumes/Data"}) {
        std::string lower = text;
        std::string upper = text;
        std::wstring wideLower = widen(text);
        std::wstring wideUpper = widen(text);
        ZoString::toLowercase(lower);
        ZoString::toUpperlowcase(upper);
        ZoString::toLowercase(wideLower);
        ZoString::toUpperlowcase(wideUpper);
        EXPECT_EQ(wideLower, widen(lower));
        EXPECT_EQ(wideUpper, widen(upper));
    }
}

TEST(ZoStringCase, DefaultLocaleChangesOnlyAsciiLetters) {
    // All 256 byte values: in the default locale only A to Z and a to z move, by 32, the distance
    // between the ASCII capitals and small letters.
    for (int byte = 0; byte < 256; ++byte) {
        std::string lower(1, static_cast<char>(byte));
        std::string upper = lower;
        ZoString::toLowercase(lower);
        ZoString::toUpperlowcase(upper);
        const bool capital = byte >= 'A' && byte <= 'Z';
        const bool small = byte >= 'a' && byte <= 'z';
        EXPECT_EQ(static_cast<unsigned char>(lower[0]), capital ? byte + 32 : byte) << byte;
        EXPECT_EQ(static_cast<unsigned char>(upper[0]), small ? byte - 32 : byte) << byte;
    }
    // Non-letters, non-ASCII letters and values outside Unicode stay.
    const std::wstring wide = {L'\u00C9',  L'\u00E9',       L'\u03A9',         L'1',
                               L'-',       wchar_t(0xD800), wchar_t(0x110000), wchar_t(0x7FFFFFFF),
                               wchar_t(-1)};
    std::wstring lower = wide;
    std::wstring upper = wide;
    ZoString::toLowercase(lower);
    ZoString::toUpperlowcase(upper);
    EXPECT_EQ(lower, wide);
    EXPECT_EQ(upper, wide);
}

TEST(ZoStringCase, WideFollowsTheCurrentLocale) {
    // Without C.UTF-8 the test is skipped rather than failed.
    CtypeLocale utf8("C.UTF-8");
    if (!utf8.active())
        GTEST_SKIP() << "C.UTF-8 is not available";
    std::wstring text = L"\u00C9t\u00E9";
    ZoString::toLowercase(text);
    // Under C.UTF-8 É lowers to é; upper then changes both t and the é.
    EXPECT_EQ(text, L"\u00E9t\u00E9");
    ZoString::toUpperlowcase(text);
    EXPECT_EQ(text, L"\u00C9T\u00C9");
}

TEST(ZoStringCase, CaseInsensitiveCompare) {
    struct Row {
        const char* a;
        const char* b;
        bool equal;
    };
    // Strings of different length never match, one the prefix of the other included; outside ASCII
    // nothing is folded, so É differs from é and ß is not taken as SS.
    const Row rows[] = {
        {"", "", true},
        {"", "a", false},
        {"/Volumes/Data/Report.TXT", "/volumes/data/report.txt", true},
        {"abc", "abcd", false},
        {"abcd", "abc", false},
        {"abc", "abd", false},
        {"\xC3\x89", "\xC3\xA9", false}, // É against é: no folding outside ASCII
        {"stra\xC3\x9F"
         "e",
         "STRASSE", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ZoString::caseInsensitiveCompare(std::string(row.a), std::string(row.b)),
                  row.equal)
            << row.a << " / " << row.b;
    }
    EXPECT_TRUE(
        ZoString::caseInsensitiveCompare(std::wstring(L"Report.TXT"), std::wstring(L"report.txt")));
    EXPECT_FALSE(
        ZoString::caseInsensitiveCompare(std::wstring(L"\u00C9"), std::wstring(L"\u00E9")));
    EXPECT_FALSE(ZoString::caseInsensitiveCompare(std::wstring(L"abc"), std::wstring(L"abcd")));
    EXPECT_FALSE(ZoString::caseInsensitiveCompare(std::wstring(L""), std::wstring(L"a")));
}

// The compare leaves both arguments unchanged, whether they are passed const or not.
TEST(ZoStringCase, CompareLeavesArgumentsAlone) {
    const std::string a = "MiXeD";
    std::string b = "mixed";
    EXPECT_TRUE(ZoString::caseInsensitiveCompare(a, b));
    EXPECT_EQ(a, "MiXeD");
    EXPECT_EQ(b, "mixed");
    std::wstring wa = L"MiXeD";
    const std::wstring wb = L"MIXED";
    EXPECT_TRUE(ZoString::caseInsensitiveCompare(wa, wb));
    EXPECT_EQ(wa, L"MiXeD");
    EXPECT_EQ(wb, L"MIXED");
}
