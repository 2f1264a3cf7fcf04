#include "ChildProcess.h"
#include "ScratchFolder.h"
#include "WholeFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

namespace {

const std::vector<std::string> kLoadedLines = {
    "start loader.",   "start loader._3_", "start loader._4", "Succeed to loader.",
    "start loader._6", "start loader._7",  "start loader._8", "start loader._9",
};
const std::vector<std::string> kFailedLines = {
    "start loader.",   "start loader._3_", "start loader._5", "Failed to load library.",
    "start loader._6", "start loader._7",  "start loader._8", "start loader._9",
};
const char kClosingLine[] = "The loader has exited.";
const char kLibraryName[] = "libwidevinecdm.dylib";
constexpr auto kLimit = 10s;

std::string resultLines(std::vector<std::string> lines, const std::string& last = "") {
    if (!last.empty())
        lines.push_back(last);
    std::string text;
    for (const std::string& line : lines)
        text += "\nresult=" + line + "\n";
    return text;
}

std::string resultLine(const std::string& line) {
    return resultLines({line});
}

bool exitedWithZero(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class HelperProcess : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(logDir_);
        fs::create_directory(libDir_);
        fs::copy_file(TEST_CDM_PATH, libDir_ / kLibraryName);
    }

    std::vector<std::string> environment(const std::vector<std::string>& variables) const {
        auto extra = variables;
        extra.push_back("ZO_TEST_CDM_MARKER=" + marker_.string());
        return cleanEnvironment(extra);
    }

    std::vector<std::string> bothFolders(const std::string& slash = "") const {
        return environment({"LOG_DIR=" + base64Encode(logDir_.string() + slash),
                            "DECRYPT_LIB_DIR=" + base64Encode(libDir_.string() + slash)});
    }

    std::unique_ptr<ChildProcess>
    start(const std::vector<std::string>& env, const char* program = WARRENHOST_PATH,
          ChildProcess::Parent parent = ChildProcess::Parent::Test) const {
        return std::make_unique<ChildProcess>(program, env, temp_.path().string(), parent);
    }

    static void expectStarted(ChildProcess& helper, const std::vector<std::string>& lines) {
        ASSERT_TRUE(helper.waitForOutput(resultLine("start loader._9"), kLimit)) << helper.output();
        EXPECT_EQ(helper.output(), resultLines(lines));
    }

    // Asks the helper to terminate as the host does.
    static void terminate(ChildProcess& helper) {
        helper.signal(SIGTERM);
        EXPECT_TRUE(exitedWithZero(helper.waitForExit(kLimit)));
    }

    std::string markerText() const { return readFile(marker_); }

    ScratchFolder temp_;
    const fs::path logDir_ = temp_.path() / "logs";
    const fs::path libDir_ = temp_.path() / "cdm";
    const fs::path marker_ = temp_.path() / "marker";
};

TEST_F(HelperProcess, LoadsTheLibraryAndUnloadsItWhenAskedToTerminate) {
    auto helper = start(bothFolders());
    expectStarted(*helper, kLoadedLines);
    EXPECT_EQ(markerText(), "loaded\n");

    terminate(*helper);
    EXPECT_EQ(helper->output(), resultLines(kLoadedLines, kClosingLine));
    EXPECT_EQ(markerText(), "loaded\nunloaded\n");
}

TEST_F(HelperProcess, InterruptIsATerminateRequestToo) {
    auto helper = start(bothFolders());
    expectStarted(*helper, kLoadedLines);
    helper->signal(SIGINT);
    EXPECT_TRUE(exitedWithZero(helper->waitForExit(kLimit)));
    EXPECT_EQ(helper->output(), resultLines(kLoadedLines, kClosingLine));
    EXPECT_EQ(markerText(), "loaded\nunloaded\n");
}

TEST_F(HelperProcess, LogRecordsTheBannerAndEveryMessage) {
    auto helper = start(bothFolders());
    expectStarted(*helper, kLoadedLines);
    const pid_t pid = helper->pid();
    terminate(*helper);

    std::vector<std::string> messages = kLoadedLines;
    messages.push_back(kClosingLine);
    const std::string prefix =
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[)" + std::to_string(pid) + R"(\] )";
    std::string pattern = prefix + R"(###############  loader Start\. build: .+ ###############\n)";
    for (const std::string& message : messages)
        pattern += prefix + std::regex_replace(message, std::regex(R"([.])"), R"(\.)") + "\n";

    const std::vector<fs::path> files{fs::directory_iterator(logDir_), fs::directory_iterator()};
    EXPECT_THAT(files, testing::ElementsAre(logDir_ / "loader.log"));
    const std::string log = readFile(logDir_ / "loader.log");
    EXPECT_TRUE(std::regex_match(log, std::regex(pattern))) << log;
}

TEST_F(HelperProcess, ReportsAFailedLoadAndKeepsRunning) {
    writeFile(temp_.path() / kLibraryName, "not a library");
    const struct {
        const char* name;
        std::string variable;
    } cases[] = {
        {"missing folder", "DECRYPT_LIB_DIR=" + base64Encode((temp_.path() / "missing").string())},
        {"not a library", "DECRYPT_LIB_DIR=" + base64Encode(temp_.path().string())},
        {"empty value", "DECRYPT_LIB_DIR="},
        {"path that starts with a zero byte",
         "DECRYPT_LIB_DIR=" + base64Encode(std::string(1, '\0'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto helper = start(environment({"LOG_DIR=" + base64Encode(logDir_.string()), c.variable}));
        expectStarted(*helper, kFailedLines);
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(helper->isRunning());
        terminate(*helper);
        EXPECT_EQ(helper->output(), resultLines(kFailedLines, kClosingLine));
    }
    EXPECT_THAT(markerText(), IsEmpty());
}

TEST_F(HelperProcess, WithoutVariablesLogsInTheWorkingFolderAndFailsToLoad) {
    auto helper = start(environment({}));
    expectStarted(*helper, kFailedLines);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(helper->isRunning());
    terminate(*helper);

    EXPECT_THAT(readFile(temp_.path() / "loader.log"), HasSubstr("] Failed to load library.\n"));
    EXPECT_THAT(markerText(), IsEmpty());
}

TEST_F(HelperProcess, FoldersEndingInASlashWork) {
    auto helper = start(bothFolders("/"));
    expectStarted(*helper, kLoadedLines);
    terminate(*helper);

    EXPECT_EQ(markerText(), "loaded\nunloaded\n");
    EXPECT_THAT(readFile(logDir_ / "loader.log"), HasSubstr("] Succeed to loader.\n"));
}

TEST_F(HelperProcess, LogThatCannotBeCreatedSilencesTheHelperOnly) {
    const fs::path notAFolder = temp_.path() / "file";
    writeFile(notAFolder, "content");
    auto helper = start(environment({"LOG_DIR=" + base64Encode(notAFolder.string()),
                                     "DECRYPT_LIB_DIR=" + base64Encode(libDir_.string())}));

    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (markerText().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(helper->isRunning());
    terminate(*helper);

    EXPECT_THAT(helper->output(), IsEmpty());
    EXPECT_EQ(markerText(), "loaded\nunloaded\n");
    EXPECT_EQ(readFile(notAFolder), "content");
    EXPECT_FALSE(fs::exists(temp_.path() / "loader.log"));
}

TEST_F(HelperProcess, EndsQuietlyOnceItsParentHasGone) {
    // Adopt the helper when its parent goes, so that its end can be seen.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto helper =
        start(bothFolders(), WARRENHOST_SHORT_WATCH_PATH, ChildProcess::Parent::Intermediate);
    expectStarted(*helper, kLoadedLines);
    // Several watch periods pass while the parent lives.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(helper->isRunning());

    helper->orphan();
    EXPECT_TRUE(exitedWithZero(helper->waitForExit(kLimit)));
    EXPECT_EQ(helper->output(), resultLines(kLoadedLines));
    EXPECT_THAT(readFile(logDir_ / "loader.log"), Not(HasSubstr(kClosingLine)));
}

} // namespace
