/*
 * Tests the loader log directly in the test process. Initialisation registers a named logger with
 * a rotating file sink. outLog formats a printf-style message and writes it both to the file and
 * to standard output as a "\nresult=...\n" line. The logger registry and the output switch outlive
 * each test, so TearDown resets them. An empty name stands for "loader".
 */
#include "ScratchFolder.h"
#include "WholeFile.h"
#include "ZoLoaderLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <regex>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::EndsWith;
using testing::IsEmpty;

namespace {

class LoaderLog : public testing::Test {
protected:
    // Without drop_all, the next test's init of the same name would keep this test's logger and
    // file, as SecondInitOfOneNameKeepsTheFirstLogger shows.
    void TearDown() override {
        spdlog::drop_all();
        ZoLoaderLog::setIsOutLog(true);
        ZoLoaderLog::defaultLoaderLog()->setUtf8DefaultOutShortName("");
    }

    // The path of the file that the logger of `name` writes.
    static std::string filePathOf(const std::string& name) {
        // Empty when the name has no registered logger, or its first sink is not a rotating file
        // sink.
        auto logger = spdlog::get(name);
        if (!logger)
            return "";
        auto sink =
            std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(logger->sinks().at(0));
        return sink ? sink->filename() : "";
    }

    // Each log line becomes one record, without its newline.
    std::vector<std::string> recordsOf(const fs::path& file) {
        std::vector<std::string> records;
        std::istringstream text(readFile(file));
        for (std::string line; std::getline(text, line);)
            records.push_back(line);
        return records;
    }

    ScratchFolder temp_;
};

TEST_F(LoaderLog, FolderWithOrWithoutSlashGivesTheSamePath) {
    const std::string folder = temp_.path().string();
    ZoLoaderLog::ZoLoaderLog_init(folder, "plain");
    ZoLoaderLog::ZoLoaderLog_init(folder + "/", "slashed");

    // Both folder forms must give a single slash before the file name.
    EXPECT_EQ(filePathOf("plain"), folder + "/plain.log");
    EXPECT_EQ(filePathOf("slashed"), folder + "/slashed.log");
}

TEST_F(LoaderLog, EmptyFolderAndShortNameGiveLoaderLogInTheCurrentDirectory) {
    const fs::path previous = fs::current_path();
    // An empty folder gives the relative name "loader.log", resolved when the file is opened at
    // init; the folder is changed only around init and the write.
    fs::current_path(temp_.path());
    ZoLoaderLog::ZoLoaderLog_init("", "");
    ZoLoaderLog::outLog("", "%s", "here");
    fs::current_path(previous);

    EXPECT_EQ(filePathOf("loader"), "loader.log");
    EXPECT_THAT(readFile(temp_.path() / "loader.log"), EndsWith("here\n"));
}

TEST_F(LoaderLog, RecordsCarryTimeAndProcessIdAfterTheBanner) {
    ZoLoaderLog::ZoLoaderLog_init(temp_.path().string(), "");
    ZoLoaderLog::outLog("", "%s", "first message");

    const std::string prefix = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[)" +
                               std::to_string(getpid()) + R"(\] )";
    // The banner carries a build time in the form hh:mm:ss, month abbreviation, space-padded day
    // and year.
    const std::regex banner(
        prefix +
        R"(###############  loader Start\. build: \d{2}:\d{2}:\d{2} [A-Z][a-z]{2} [ \d]\d \d{4} ###############)");
    const std::regex message(prefix + "first message");
    const auto records = recordsOf(temp_.path() / "loader.log");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(std::regex_match(records[0], banner)) << records[0];
    EXPECT_TRUE(std::regex_match(records[1], message)) << records[1];
}

TEST_F(LoaderLog, MessageIsTheSameOnStandardOutputAndInTheRecord) {
    ZoLoaderLog::ZoLoaderLog_init(temp_.path().string(), "");
    // 5000 characters check that long messages are not cut.
    const std::string longText(5000, 'x');
    const std::string messages[] = {
        "42 items in folder " + longText,
        "{} and {0} stay as they are",
        "100% done, %s %d kept",
    };

    testing::internal::CaptureStdout();
    ZoLoaderLog::outLog("", "%d items in %s %s", 42, "folder", longText.c_str());
    ZoLoaderLog::outLog("", "%s", messages[1].c_str());
    // "%%" prints once, and the "%s %d" argument is copied as text, not expanded again.
    ZoLoaderLog::outLog("", "100%% done, %s kept", "%s %d");
    const std::string out = testing::internal::GetCapturedStdout();

    std::string expectedOut;
    for (const std::string& m : messages)
        expectedOut += "\nresult=" + m + "\n";
    EXPECT_EQ(out, expectedOut);
    const auto records = recordsOf(temp_.path() / "loader.log");
    // Four records: the banner plus the three messages.
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_THAT(records[i + 1], EndsWith("] " + messages[i]));
}

TEST_F(LoaderLog, WritesNothingWithoutItsLoggerOrOutputSwitch) {
    testing::internal::CaptureStdout();
    // Each of the first four calls must write nothing: before init, an unknown name, an empty
    // message and the switch off. Only the last, by explicit name, appears.
    ZoLoaderLog::outLog("", "%s", "before the log is open");
    ZoLoaderLog::ZoLoaderLog_init(temp_.path().string(), "");
    ZoLoaderLog::outLog("nosuchlogger", "%s", "to a missing logger");
    ZoLoaderLog::outLog("", "%s", "");
    ZoLoaderLog::setIsOutLog(false);
    ZoLoaderLog::outLog("", "%s", "with the switch off");
    ZoLoaderLog::setIsOutLog(true);
    ZoLoaderLog::outLog("loader", "%s", "by name");
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "\nresult=by name\n");
    const auto records = recordsOf(temp_.path() / "loader.log");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[1], EndsWith("] by name"));
    EXPECT_FALSE(fs::exists(temp_.path() / "nosuchlogger.log"));
}

TEST_F(LoaderLog, FileThatCannotBeCreatedLeavesNoLog) {
    const fs::path notAFolder = temp_.path() / "file";
    writeFile(notAFolder, "content");

    testing::internal::CaptureStdout();
    // Init with a regular file as the folder must neither throw nor register a logger, so outLog
    // drops messages silently, even on stdout.
    EXPECT_NO_THROW(ZoLoaderLog::ZoLoaderLog_init(notAFolder.string(), ""));
    ZoLoaderLog::outLog("", "%s", "dropped");
    EXPECT_THAT(testing::internal::GetCapturedStdout(), IsEmpty());
    EXPECT_EQ(spdlog::get("loader"), nullptr);
    EXPECT_EQ(readFile(notAFolder), "content");
}

TEST_F(LoaderLog, SecondInitOfOneNameKeepsTheFirstLogger) {
    ScratchFolder other;
    ZoLoaderLog::ZoLoaderLog_init(temp_.path().string(), "");
    ZoLoaderLog::ZoLoaderLog_init(other.path().string(), "");
    ZoLoaderLog::outLog("", "%s", "still first");

    EXPECT_THAT(readFile(temp_.path() / "loader.log"), EndsWith("] still first\n"));
    // readFile gives an empty string for a missing file too, so this passes whether or not the
    // second file was created.
    EXPECT_THAT(readFile(other.path() / "loader.log"), IsEmpty());
}

TEST_F(LoaderLog, RotatesAtOneMebibyteKeepingThreeFiles) {
    ZoLoaderLog::ZoLoaderLog_init(temp_.path().string(), "");
    // 5000 lines of about 1000 bytes each make roughly 5 MB. That fills more files than kept, so
    // the oldest is dropped, and each file stays at most 1 MiB.
    const std::string line(1000, 'r');
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5000; ++i)
        ZoLoaderLog::outLog("", "%s", line.c_str());
    testing::internal::GetCapturedStdout();

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
        names.push_back(entry.path().filename().string());
        EXPECT_LE(entry.file_size(), 1024u * 1024u);
    }
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("loader.1.log", "loader.2.log", "loader.3.log", "loader.log"));
}

} // namespace
