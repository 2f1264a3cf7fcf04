/*
 * Table-driven tests of ZoString's path helpers, every row checked on the narrow form and, through
 * wide from WideText.h, on the wide form, which must give the same answer as its UTF-8
 * counterpart. Both '/' and '\\' separate components, and the extension is the text after the last
 * dot of the last component. All wide helpers but two throw utf8::invalid_code_point when given a
 * lone surrogate.
 */
#include "WideText.h"
#include "ZoString/ZoString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <utf8.h>

using Strings = std::vector<std::string>;

// One row per path, every taking-apart helper checked on it, narrow and wide.
TEST(ZoStringPath, TakingApart) {
    // Some rows hinge on edge cases: "a/b/" has an empty last component and loses only its
    // trailing separator; "/file" and "a//b" yield empty components; "a//b" minus its last
    // component keeps "a/"; ".profile" counts wholly as an extension, so removing it leaves "" or
    // "a/"; "name." has no extension yet removing one drops the dot; the dot in "dir.d" is no
    // extension.
    const struct {
        const char* path;
        const char* extension;
        const char* last;
        const char* withoutExtension;
        const char* withoutLast;
        Strings components;
    } rows[] = {
        {"", "", "", "", "", {}},
        {"report.txt", "txt", "report.txt", "report", "", {"report.txt"}},
        {"a/b/", "", "", "a/b/", "a/b", {"a", "b"}},
        {"C:\\Data\\report.final.txt",
         "txt",
         "report.final.txt",
         "C:\\Data\\report.final",
         "C:\\Data",
         {"C:", "Data", "report.final.txt"}},
        {"dir.d/file", "", "file", "dir.d/file", "dir.d", {"dir.d", "file"}},
        {"dir.d\\file", "", "file", "dir.d\\file", "dir.d", {"dir.d", "file"}},
        {"dir.d/file.txt", "txt", "file.txt", "dir.d/file", "dir.d", {"dir.d", "file.txt"}},
        {"a/.profile", "profile", ".profile", "a/", "a", {"a", ".profile"}},
        {".profile", "profile", ".profile", "", "", {".profile"}},
        {"name.", "", "name.", "name", "", {"name."}},
        {"/file", "", "file", "/file", "", {"", "file"}},
        {"/usr/lib", "", "lib", "/usr/lib", "/usr", {"", "usr", "lib"}},
        {"a//b", "", "b", "a//b", "a/", {"a", "", "b"}},
        {"a/b/c.txt", "txt", "c.txt", "a/b/c", "a/b", {"a", "b", "c.txt"}},
        {"x/\xC3\xA9t\xC3\xA9.m\xC3\xA9",
         "m\xC3\xA9",
         "\xC3\xA9t\xC3\xA9.m\xC3\xA9",
         "x/\xC3\xA9t\xC3\xA9",
         "x",
         {"x", "\xC3\xA9t\xC3\xA9.m\xC3\xA9"}},
    };
    for (const auto& row : rows) {
        const std::string path = row.path;
        SCOPED_TRACE(path);
        EXPECT_EQ(ZoString::pathExtension(path), row.extension);
        EXPECT_EQ(ZoString::lastPathComponent(path), row.last);
        EXPECT_EQ(ZoString::stringByDeletingPathExtension(path), row.withoutExtension);
        EXPECT_EQ(ZoString::stringByDeletingLastPathComponent(path), row.withoutLast);
        EXPECT_EQ(ZoString::pathwithComponents(path), row.components);

        EXPECT_EQ(ZoString::pathExtension(wide(path)), wide(row.extension));
        EXPECT_EQ(ZoString::lastPathComponent(wide(path)), wide(row.last));
        EXPECT_EQ(ZoString::stringByDeletingPathExtension(wide(path)), wide(row.withoutExtension));
        EXPECT_EQ(ZoString::stringByDeletingLastPathComponent(wide(path)), wide(row.withoutLast));
        EXPECT_EQ(ZoString::pathWithComponents(wide(path)), wide(row.components));
    }
}

TEST(ZoStringPath, AppendingComponent) {
    const struct {
        const char* base;
        const char* component;
        const char* joined;
    } rows[] = {
        {"", "c\\d", "c\\d"},        {"a\\", "", "a\\"}, {"a/b/", "c", "a/b/c"},
        {"a\\b", "x\\y", "a/b/x/y"}, {"/", "c", "/c"},   {"a", "/c", "a//c"},
        {"/usr", "lib", "/usr/lib"},
    };
    for (const auto& row : rows) {
        // Joining turns backslashes into '/' ("a\\b" + "x\\y" gives "a/b/x/y") and adds no
        // separator after one already ending the base; an empty base gives the component as it is,
        // an empty component the base as it is, and a leading '/' of the component is kept, so "a"
        // + "/c" gives "a//c".
        EXPECT_EQ(
            ZoString::stringByAppendingLastPathComponent(std::string(row.base), row.component),
            row.joined)
            << row.base << " + " << row.component;
        EXPECT_EQ(ZoString::stringByAppendingLastPathComponent(wide(row.base), wide(row.component)),
                  wide(row.joined))
            << row.base << " + " << row.component;
    }
}

TEST(ZoStringPath, AppendingExtension) {
    const struct {
        const char* path;
        const char* extension;
        const char* result;
    } rows[] = {
        {"", "txt", ".txt"},
        {"report", "txt", "report.txt"},
        {"report", ".txt", "report.txt"},
        {"report.txt", "txt", "report.txt.txt"},
        {"name.", "txt", "name..txt"},
        {"dir/", "txt", "dir/.txt"},
        {"report", "", "report"},
    };
    for (const auto& row : rows) {
        // A leading dot of the extension is not doubled, an existing extension is kept and a
        // second added, "name." gets another dot, and an empty extension leaves the path alone.
        EXPECT_EQ(ZoString::stringByAppendingPathExtension(std::string(row.path), row.extension),
                  row.result);
        EXPECT_EQ(ZoString::stringByAppendingPathExtension(wide(row.path), wide(row.extension)),
                  wide(row.result));
    }
}

TEST(ZoStringPath, RemoveInvalidCharacters) {
    const struct {
        std::string text;
        std::string result;
    } rows[] = {
        {"", ""},
        {"a<>b:c|d?*.txt", "abc|d.txt"},
        {"\"*/:<>?\\", ""},
        {std::string("x\x01\x7F\xC3\xA9|", 6), std::string("x\x01\x7F\xC3\xA9|", 6)},
        {std::string("a\0b/", 4), std::string("a\0b", 3)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZoString::removeInvalidCharactersInPath(row.text), row.result);
        EXPECT_EQ(ZoString::removeInvalidCharactersInPath(wide(row.text)), wide(row.result));
    }
}

TEST(ZoStringPath, ConvertingWideFormsThrowOnSurrogates) {
    // 0xD800 is a lone high surrogate, which has no UTF-8 form.
    const std::wstring bad = std::wstring(L"a/") + wchar_t(0xD800);
    EXPECT_THROW(ZoString::pathExtension(bad), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::lastPathComponent(bad), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::stringByDeletingLastPathComponent(bad), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::stringByAppendingLastPathComponent(L"a", bad), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::stringByAppendingPathExtension(bad, L"txt"), utf8::invalid_code_point);
    EXPECT_THROW(ZoString::removeInvalidCharactersInPath(bad), utf8::invalid_code_point);
    // These two work on the wide elements themselves.
    EXPECT_EQ(ZoString::stringByDeletingPathExtension(bad + L".x"), bad);
    EXPECT_EQ(ZoString::pathWithComponents(bad), (std::vector<std::wstring>{L"a", bad.substr(2)}));
}
