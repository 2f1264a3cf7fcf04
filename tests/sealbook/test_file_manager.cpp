/*
 * Tests ensure_output_directory_exists, which makes the folders an output path needs, and the
 * link-following existence checks path_exists and is_directory. It also tests the string helpers
 * for ASCII case changes and byte-keeping path conversion. The fixture gives each test a scratch
 * folder reached through at().
 */
#include "LogFiles.h"
#include "ZoEncodingUtils/ZoStringUtils.h"
#include "ZoFileManagerUtils.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class FileManagerTest : public ::testing::Test {
protected:
    fs::path at(const std::string& relative) const { return scratch_.path() / relative; }

    ScratchFolder scratch_;
};

TEST_F(FileManagerTest, EnsureOutputDirectoryCreatesWhatThePathNeeds) {
    fs::create_directories(at("blocker"));
    writeFile(at("file.txt"), "x");
    writeFile(at("parentfile"), "x");
    // The expectations treat a last part with an extension as a file: its parent folders are made
    // but the file is not. A last part without one, dot-names included, is made as a folder. An
    // existing file as the whole path gives false, while a parent that is a file still gives true
    // and nothing is made.
    const struct {
        std::string path;
        bool result;
        std::string created;
        std::string absent;
    } cases[] = {
        {"file.txt", false, "", ""},
        {"blocker", true, "", ""},
        {"logs/2024/app.log", true, "logs/2024", "logs/2024/app.log"},
        {"new", true, "new", ""},
        {"data/.hidden", true, "data/.hidden", ""},
        {"parentfile/x.log", true, "", "parentfile/x.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ZoFileManagerUtils::ensure_output_directory_exists(at(c.path)), c.result);
        if (!c.created.empty()) {
            EXPECT_TRUE(fs::is_directory(at(c.created)));
        }
        if (!c.absent.empty()) {
            EXPECT_FALSE(fs::exists(at(c.absent)));
        }
    }
    // The path that was refused must not have been touched.
    EXPECT_EQ(readFile(at("file.txt")), "x");
}

TEST_F(FileManagerTest, BareFileNameNeedsNoFolder) {
    // The working directory is process-wide, so it is restored. The checks are EXPECTs, which do
    // not leave the test early and skip that restore.
    const fs::path saved = fs::current_path();
    fs::current_path(scratch_.path());
    EXPECT_TRUE(ZoFileManagerUtils::ensure_output_directory_exists("logs.old"));
    EXPECT_TRUE(fs::is_empty(scratch_.path()));
    fs::current_path(saved);
}

TEST_F(FileManagerTest, FolderThatCannotBeCreatedIsReported) {
    writeFile(at("plain"), "x");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ZoFileManagerUtils::ensure_output_directory_exists(at("plain/sub")));
    const std::string error = testing::internal::GetCapturedStderr();
    // rfind at position 0 checks the prefix, and the newline count checks the report is a single
    // line.
    EXPECT_EQ(error.rfind("Failed to create directory: ", 0), 0u) << error;
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1);
}

TEST_F(FileManagerTest, ExistenceChecksFollowLinks) {
    fs::create_directories(at("folder"));
    fs::create_symlink(at("missing"), at("dangling"));
    fs::create_directory_symlink(at("folder"), at("to-folder"));
    // A dangling link counts as missing, and a link to a folder counts as existing and as a
    // folder, as following the link gives.
    EXPECT_FALSE(ZoFileManagerUtils::path_exists(at("dangling")));
    EXPECT_FALSE(ZoFileManagerUtils::is_directory(at("dangling")));
    EXPECT_TRUE(ZoFileManagerUtils::path_exists(at("to-folder")));
    EXPECT_TRUE(ZoFileManagerUtils::is_directory(at("to-folder")));
    writeFile(at("file"), "x");
    EXPECT_TRUE(ZoFileManagerUtils::path_exists(at("file")));
    EXPECT_FALSE(ZoFileManagerUtils::is_directory(at("file")));
}

TEST(StringUtilsTest, CaseCopiesChangeOnlyAsciiLettersUnderThePosixLocale) {
    // Non-ASCII bytes stay as they are under either case change.
    EXPECT_EQ(ZoStringUtils::to_upper("Abc-\xC3\xA9"), "ABC-\xC3\xA9");
    EXPECT_EQ(ZoStringUtils::to_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_EQ(ZoStringUtils::to_upper(""), "");
}

TEST(StringUtilsTest, PathConversionKeepsTheBytes) {
    // Non-ASCII bytes, a backslash, the empty text and a byte that is not valid UTF-8 must all
    // come back unchanged.
    for (const std::string text : {"logs/\xC3\xA9t\xC3\xA9.log", "a\\b", "", "x\xFFy"}) {
        EXPECT_EQ(ZoStringUtils::path_to_utf8_string(ZoStringUtils::utf8_string_to_path(text)),
                  text);
    }
}

} // namespace
