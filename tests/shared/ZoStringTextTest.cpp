/*
 * Table-driven tests for the ZoString text helpers, where each row is checked against both the
 * std::string overload and the std::wstring overload, the latter fed the same data through wide()
 * from WideText.h. They cover trimming, splitting and joining, boolean word parsing, UTF-8
 * encoding and decoding with their exception types and messages, substring replacement, prefix,
 * suffix and containment checks, and seconds formatting. The tests share no state, so they can run
 * in any order.
 */
#include "WideText.h"
#include "ZoString/ZoString.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include <utf8.h>

using Strings = std::vector<std::string>;

// The rows show that trim strips space, tab, CR, LF, VT and FF from both ends, keeps inner white
// space and leaves a trailing U+00A0 untouched.
TEST(ZoStringText, Trim) {
    const struct {
        const char* text;
        const char* trimmed;
    } rows[] = {
        {"", ""},       {" \t\r\n\v\f", ""},        {" \ta b\t ", "a b"},
        {"a b", "a b"}, {"x\xC2\xA0", "x\xC2\xA0"}, // no-break space is no white space here
    };
    for (const auto& row : rows) {
        std::string narrow = row.text;
        std::wstring wideText = wide(row.text);
        ZoString::trim(narrow);
        ZoString::trim(wideText);
        EXPECT_EQ(narrow, row.trimmed) << row.text;
        EXPECT_EQ(wideText, wide(row.trimmed)) << row.text;
    }
}

// Splitting rules from the rows: empty text gives no pieces, and a trailing separator adds no
// empty piece ("a," gives {"a"}) while a leading one does (",a" gives {"", "a"}). So "," yields
// one empty piece and ",," yields two, and multibyte characters pass through whole.
TEST(ZoStringText, SplitString) {
    const struct {
        const char* text;
        Strings pieces;
    } rows[] = {
        {"", {}},         {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},    {",a", {"", "a"}},
        {",", {""}},      {",,", {"", ""}},
        {"abc", {"abc"}}, {"\xC3\xA9,\xE2\x82\xAC", {"\xC3\xA9", "\xE2\x82\xAC"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZoString::splitString(std::string(row.text), ','), row.pieces) << row.text;
        EXPECT_EQ(ZoString::splitString(wide(row.text), L','), wide(row.pieces)) << row.text;
    }
}

// Joining {} and {""} both give "", and {"", ""} gives ",", so joining is not the exact inverse of
// splitting for lists that end in an empty piece.
TEST(ZoStringText, JoinString) {
    const struct {
        Strings list;
        const char* joined;
    } rows[] = {
        {{}, ""}, {{""}, ""}, {{"a"}, "a"}, {{"a", "", "b"}, "a,,b"}, {{"", ""}, ","},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZoString::joinString(row.list, ','), row.joined);
        EXPECT_EQ(ZoString::joinString(wide(row.list), L','), wide(row.joined));
    }
    // The round trip holds here because the list's last piece is not empty; with {"a", ""} the
    // split would drop the trailing piece.
    const Strings list = {"a", "", "b"};
    EXPECT_EQ(ZoString::splitString(ZoString::joinString(list, ','), ','), list);
}

// Accepted words match regardless of case and after surrounding white space is trimmed ("Yes\n", "
// true\t"), but the whole word must match, so "enabled", "t rue", "1" and "on" are rejected.
TEST(ZoStringText, IsTrueFromString) {
    for (const char* yes : {"TRUE", "Yes\n", "enable", " true\t"})
        EXPECT_TRUE(ZoString::isTrueFromString(std::string(yes)) &&
                    ZoString::isTrueFromString(wide(yes)))
            << yes;
    for (const char* no : {"enabled", "1", "on", "no", "", "t rue"})
        EXPECT_FALSE(ZoString::isTrueFromString(std::string(no)) ||
                     ZoString::isTrueFromString(wide(no)))
            << no;
}

TEST(ZoStringText, Utf8RoundTrip) {
    EXPECT_EQ(ZoString::utf8_encode(L"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(ZoString::utf8_decode("\xC3\xA9"), L"\u00E9");
    EXPECT_EQ(ZoString::utf8_decode("\xEF\xBB\xBF"
                                    "a"),
              L"\uFEFFa"); // the BOM is kept
    EXPECT_EQ(ZoString::utf8_encode(L""), "");
    EXPECT_EQ(ZoString::utf8_decode(""), L"");
    // The last four bytes encode U+10FFFF, the highest code point, so the round trip reaches the
    // top of the range.
    const std::string mixed =
        "a\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF"; // 1-, 2-, 3- and 4-byte forms
    EXPECT_EQ(ZoString::utf8_encode(ZoString::utf8_decode(mixed)), mixed);
}

// Three distinct exception types are expected: truncated sequences give not_enough_room, bad lead
// or continuation bytes and the overlong C0 80 give invalid_utf8, and well-formed sequences for a
// surrogate or a value above U+10FFFF give invalid_code_point.
TEST(ZoStringText, Utf8DecodeThrowsOnInvalidInput) {
    EXPECT_THROW(ZoString::utf8_decode("\xC3"), utf8::not_enough_room);
    EXPECT_THROW(ZoString::utf8_decode("a\xE2\x82"), utf8::not_enough_room);
    for (const char* bad : {"\xC3\x28", "\xC0\x80", "\x80", "\xBF", "\xF8\x88\x80\x80\x80", "\xFF"})
        EXPECT_THROW(ZoString::utf8_decode(bad), utf8::invalid_utf8) << bad;
    for (const char* bad : {"\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_THROW(ZoString::utf8_decode(bad), utf8::invalid_code_point) << bad;
    // The message text is pinned exactly, so callers that show e.what() depend on it.
    try {
        ZoString::utf8_decode("\xC0\x80");
        FAIL() << "no exception";
    } catch (const utf8::invalid_utf8& e) {
        EXPECT_STREQ(e.what(), "Invalid UTF-8");
    }
}

// Surrogates, values above U+10FFFF and wchar_t(-1) must be rejected, and the valid "ok" prefix
// shows that a bad character anywhere in the string throws.
TEST(ZoStringText, Utf8EncodeThrowsOnNonScalarValues) {
    for (const wchar_t bad : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000), wchar_t(-1)}) {
        try {
            ZoString::utf8_encode(std::wstring(L"ok") + bad);
            FAIL() << "no exception for " << static_cast<long>(bad);
        } catch (const utf8::invalid_code_point& e) {
            EXPECT_STREQ(e.what(), "Invalid code point");
        }
    }
    // Every wide helper that converts passes the exception on.
    const std::wstring bad(1, wchar_t(0xD800));
    std::map<std::wstring, std::wstring> pairs = {{bad, L"x"}};
    EXPECT_THROW(ZoString::isTrueFromString(bad), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::replaceStringWith(L"a", bad, L"b"), utf8::invalid_code_point);
    // The map overload throws for a bad key even though the text "a" could never match it.
    EXPECT_THROW(ZoString::replaceStringWith(L"a", pairs), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::hasPrefix(L"a", bad), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::hasSuffix(bad, L"a"), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::containsString(bad, L"a"), utf8::invalid_code_point);
}

// The rows show that replacement scans left to right without overlap and never rescans inserted
// text: "banana" with a->aa gives "baanaanaa" rather than looping, "aaa" with aa->b gives "ba",
// and an empty search string leaves the text unchanged.
TEST(ZoStringText, ReplaceStringWith) {
    const struct {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    } rows[] = {
        {"aaa", "a", "b", "bbb"},  {"a,,b", ",", ";", "a;;b"},
        {"a..b", ".", "", "ab"},   {"banana", "a", "aa", "baanaanaa"},
        {"abab", "ab", "x", "xx"}, {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"}, // non-overlapping, left to right
        {"abc", "a", "a", "abc"},  {"abc", "", "x", "abc"},
        {"", "a", "b", ""},        {"x\xC3\xA9\xC3\xA9", "\xC3\xA9", "e", "xee"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZoString::replaceStringWith(std::string(row.text), row.from, row.to), row.result)
            << row.text << " " << row.from << " " << row.to;
        EXPECT_EQ(ZoString::replaceStringWith(wide(row.text), wide(row.from), wide(row.to)),
                  wide(row.result))
            << row.text << " " << row.from << " " << row.to;
    }
}

// Pairs are applied one after another in map key order, so the output of an earlier pair is fed to
// later ones: "ab" becomes "bb" under a->b and then "cc" under b->c.
TEST(ZoStringText, ReplaceStringWithPairsInKeyOrder) {
    std::map<std::string, std::string> pairs = {{"b", "c"}, {"a", "b"}};
    std::map<std::wstring, std::wstring> widePairs = {{L"b", L"c"}, {L"a", L"b"}};
    for (const auto& [text, result] : {std::pair{"a-b", "c-c"}, {"ab", "cc"}, {"xyz", "xyz"}}) {
        EXPECT_EQ(ZoString::replaceStringWith(std::string(text), pairs), result);
        EXPECT_EQ(ZoString::replaceStringWith(wide(text), widePairs), wide(result));
    }
    std::map<std::string, std::string> none;
    EXPECT_EQ(ZoString::replaceStringWith(std::string("abc"), none), "abc");
    // Wide keys are applied in the byte order of their UTF-8 forms: U+E000
    // (EE 80 80) runs before U+10000 (F0 90 80 80) and feeds it.
    std::map<std::wstring, std::wstring> ordered = {{L"\U00010000", L"z"},
                                                    {L"\uE000", L"\U00010000"}};
    EXPECT_EQ(ZoString::replaceStringWith(std::wstring(L"\uE000"), ordered), L"z");
}

// An empty part is false for all three checks, even against empty text, and a part longer than the
// text is always false.
TEST(ZoStringText, PrefixSuffixContains) {
    const struct {
        const char* text;
        const char* part;
        bool prefix;
        bool suffix;
        bool contains;
    } rows[] = {
        {"cat", "abc", false, false, false},
        {"abcd", "abc", true, false, true},
        {"xabc", "abc", false, true, true},
        {"abc", "abc", true, true, true},
        {"ab", "abc", false, false, false},
        {"abc", "", false, false, false},
        {"", "a", false, false, false},
        {"", "", false, false, false},
        {"report.txt", ".txt", false, true, true},
        {"txt", ".txt", false, false, false},
        {"abc", "bc", false, true, true},
        {"txt.txt", "txt", true, true, true},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA8", false, false, false}, // é against è: shared first byte
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", true, true, true},
    };
    for (const auto& row : rows) {
        const std::string text = row.text;
        const std::string part = row.part;
        EXPECT_EQ(ZoString::hasPrefix(text, part), row.prefix) << text << " / " << part;
        EXPECT_EQ(ZoString::hasSuffix(text, part), row.suffix) << text << " / " << part;
        EXPECT_EQ(ZoString::containsString(text, part), row.contains) << text << " / " << part;
        EXPECT_EQ(ZoString::hasPrefix(wide(text), wide(part)), row.prefix) << text << " / " << part;
        EXPECT_EQ(ZoString::hasSuffix(wide(text), wide(part)), row.suffix) << text << " / " << part;
        EXPECT_EQ(ZoString::containsString(wide(text), wide(part)), row.contains)
            << text << " / " << part;
    }
}

// Hours do not wrap at 24, while minutes and seconds are two digits. For UINT_MAX, 4294967295 =
// 1193046 * 3600 + 1695, and 1695 = 28 * 60 + 15, which gives "1193046:28:15".
TEST(ZoStringText, SecondsToHHMMSS) {
    const struct {
        unsigned int seconds;
        const char* text;
    } rows[] = {
        {0, "0:00:00"},
        {59, "0:00:59"},
        {3599, "0:59:59"},
        {3600, "1:00:00"},
        {25 * 3600 + 61, "25:01:01"},
        {UINT_MAX, "1193046:28:15"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZoString::secondsToHHMMSS(row.seconds), row.text) << row.seconds;
}
