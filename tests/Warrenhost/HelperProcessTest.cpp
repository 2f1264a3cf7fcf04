#include "ChildProcess.h"
#include "ScratchFolder.h"
#include "WholeFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;

namespace {

// Only these two lines come before the load starts, so a load that never returns leaves the output
// at exactly these.
const std::vector<std::string> kLinesBeforeTheLoad = {"start loader.", "start loader._3_"};
// The lines of a successful load, which differ from a failed one only in the third and fourth
// lines.
const std::vector<std::string> kLoadedLines = {
    "start loader.",   "start loader._3_", "start loader._4", "Succeed to loader.",
    "start loader._6", "start loader._7",  "start loader._8", "start loader._9",
};
// The lines of a failed load; the list has the same length as the loaded one and ends with the
// same four lines.
const std::vector<std::string> kFailedLines = {
    "start loader.",   "start loader._3_", "start loader._5", "Failed to load library.",
    "start loader._6", "start loader._7",  "start loader._8", "start loader._9",
};
// Printed and logged only when a terminate request is handled; an orphaned helper or a killed load
// never reaches it.
const char kClosingLine[] = "The loader has exited.";
const char kLibraryName[] = "libwidevinecdm.dylib";
// Limit for every wait in these tests; the polling loops check again every 20 ms until it passes.
constexpr auto kLimit = 10s;

// Frames each line as "\nresult=LINE\n" in the way the helper prints it. For example, {"a"} with
// last "b" gives "\nresult=a\n\nresult=b\n". An empty `last` adds no line.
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

// waitForExit returns -1 on timeout, and that is checked before the wait macros decode the status.
bool exitedWithZero(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the hex masks of /proc status, signal N is bit N-1; for example, SIGTERM (15) gives 1 << 14 =
// 0x4000.
unsigned long signalBit(int number) {
    return 1ul << (number - 1);
}

// A signal set of /proc/PID/status, such as "SigBlk".
unsigned long signalSet(pid_t pid, const std::string& field) {
    // The whole status file is read at once; each line looks like "SigBlk:\t0000000000004000".
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The field must start the line and be followed by a colon, so that one field name never
        // matches inside another. stoul skips the tab after the colon and parses the rest as hex.
        if (line.rfind(field + ":", 0) == 0)
            return std::stoul(line.substr(field.size() + 1), nullptr, 16);
    }
    // A missing field records a failure and gives 0, so the test fails without throwing.
    ADD_FAILURE() << "no " << field << " for process " << pid;
    return 0;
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

    // `slash` is added before encoding, so that the helper sees folder paths ending in "/".
    std::vector<std::string> bothFolders(const std::string& slash = "") const {
        return environment({"LOG_DIR=" + base64Encode(logDir_.string() + slash),
                            "DECRYPT_LIB_DIR=" + base64Encode(libDir_.string() + slash)});
    }

    // The working folder is the scratch folder, which is where the log goes when LOG_DIR is
    // absent.
    std::unique_ptr<ChildProcess>
    start(const std::vector<std::string>& env, const char* program = WARRENHOST_PATH,
          ChildProcess::Parent parent = ChildProcess::Parent::Test) const {
        return std::make_unique<ChildProcess>(program, env, temp_.path().string(), parent);
    }

    // First waits for the last start line, then requires the whole output to match exactly, so
    // extra or reordered lines fail.
    static void expectStarted(ChildProcess& helper, const std::vector<std::string>& lines) {
        ASSERT_TRUE(helper.waitForOutput(resultLine("start loader._9"), kLimit)) << helper.output();
        EXPECT_EQ(helper.output(), resultLines(lines));
    }

    // Asks the helper to terminate as the host does.
    static void terminate(ChildProcess& helper) {
        // An exit status of 0, rather than death by SIGTERM, shows that the helper handled the
        // request itself.
        helper.signal(SIGTERM);
        EXPECT_TRUE(exitedWithZero(helper.waitForExit(kLimit)));
    }

    // Empty while the marker file does not exist, since readFile then returns nothing.
    std::string markerText() const { return readFile(marker_); }

    // Waits until the stand-in library's marks read `text`.
    bool waitForMarker(const std::string& text) const {
        // Checks once more after the deadline, so a mark that arrives at the last poll still
        // counts.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (markerText() != text && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return markerText() == text;
    }

    // A folder holding the stand-in library whose load waits (see
    // SlowLoadingCdm.cpp).
    fs::path slowLibraryFolder() const {
        // create_directory returns false when the folder already exists, so a second call in one
        // test reuses the copy. copy_file would fail on an existing file.
        const fs::path folder = temp_.path() / "slow-cdm";
        if (fs::create_directory(folder))
            fs::copy_file(TEST_SLOW_CDM_PATH, folder / kLibraryName);
        return folder;
    }

    // Declared before the paths below, because members are initialised in order and the paths are
    // built from temp_.path().
    ScratchFolder temp_;
    const fs::path logDir_ = temp_.path() / "logs";
    const fs::path libDir_ = temp_.path() / "cdm";
    const fs::path marker_ = temp_.path() / "marker";
};

// The marker shows the library was loaded before the terminate request and unloaded during its
// handling.
TEST_F(HelperProcess, LoadsTheLibraryAndUnloadsItWhenAskedToTerminate) {
    auto helper = start(bothFolders());
    expectStarted(*helper, kLoadedLines);
    EXPECT_EQ(markerText(), "loaded\n");

    terminate(*helper);
    EXPECT_EQ(helper->output(), resultLines(kLoadedLines, kClosingLine));
    EXPECT_EQ(markerText(), "loaded\nunloaded\n");
}

// SIGINT must produce the same clean end as SIGTERM: status 0, the closing line and an unload.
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
    // Each record starts with a bracketed local time with milliseconds and the helper's pid.
    const std::string prefix =
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[)" + std::to_string(pid) + R"(\] )";
    std::string pattern = prefix + R"(###############  loader Start\. build: .+ ###############\n)";
    for (const std::string& message : messages)
        pattern += prefix + std::regex_replace(message, std::regex(R"([.])"), R"(\.)") + "\n";

    // The log folder must hold nothing but loader.log; no rotated or other files.
    const std::vector<fs::path> files{fs::directory_iterator(logDir_), fs::directory_iterator()};
    EXPECT_THAT(files, testing::ElementsAre(logDir_ / "loader.log"));
    const std::string log = readFile(logDir_ / "loader.log");
    EXPECT_TRUE(std::regex_match(log, std::regex(pattern))) << log;
}

TEST_F(HelperProcess, ReportsAFailedLoadAndKeepsRunning) {
    // A file named like the library but without library content sits at the scratch folder's top
    // level, which the "not a library" case points at.
    writeFile(temp_.path() / kLibraryName, "not a library");
    // The loader reads a path up to its first zero byte, which here would
    // name a loadable library.
    const std::string library = (libDir_ / kLibraryName).string();
    // Base64 lets a zero byte pass through an environment variable. Each zero-byte case must still
    // fail the load.
    const std::string zero(1, '\0');
    const struct {
        const char* name;
        std::string variable;
    } cases[] = {
        {"missing folder", "DECRYPT_LIB_DIR=" + base64Encode((temp_.path() / "missing").string())},
        {"not a library", "DECRYPT_LIB_DIR=" + base64Encode(temp_.path().string())},
        {"empty value", "DECRYPT_LIB_DIR="},
        {"zero byte at the start", "DECRYPT_LIB_DIR=" + base64Encode(zero + library)},
        {"zero byte in the middle", "DECRYPT_LIB_DIR=" + base64Encode(library + zero + "tail")},
        {"zero byte at the end", "DECRYPT_LIB_DIR=" + base64Encode(library + zero)},
    };
    // Each case starts a new helper that writes to the same log folder; the 200 ms pause shows
    // that a failed load does not end the helper.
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

// With neither variable set, the log lands in the working folder and the load fails.
TEST_F(HelperProcess, WithoutVariablesLogsInTheWorkingFolderAndFailsToLoad) {
    auto helper = start(environment({}));
    expectStarted(*helper, kFailedLines);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(helper->isRunning());
    terminate(*helper);

    EXPECT_THAT(readFile(temp_.path() / "loader.log"), HasSubstr("] Failed to load library.\n"));
    EXPECT_THAT(markerText(), IsEmpty());
}

// Paths with a trailing slash must still load the library and write loader.log.
TEST_F(HelperProcess, FoldersEndingInASlashWork) {
    auto helper = start(bothFolders("/"));
    expectStarted(*helper, kLoadedLines);
    terminate(*helper);

    EXPECT_EQ(markerText(), "loaded\nunloaded\n");
    EXPECT_THAT(readFile(logDir_ / "loader.log"), HasSubstr("] Succeed to loader.\n"));
}

TEST_F(HelperProcess, LogThatCannotBeCreatedSilencesTheHelperOnly) {
    // Up to its first zero byte, a log folder with one would name this file.
    const std::string notAFolder = (temp_.path() / "file").string();
    const std::string zero(1, '\0');
    const struct {
        const char* name;
        std::string folder;
    } cases[] = {
        {"a file", notAFolder},
        {"zero byte at the start", zero + notAFolder},
        {"zero byte in the middle", notAFolder + zero + "tail"},
        {"zero byte at the end", notAFolder + zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is rewritten and the marker removed at the start of each case, so marks from an
        // earlier case do not count.
        writeFile(notAFolder, "content");
        fs::remove(marker_);
        auto helper = start(environment({"LOG_DIR=" + base64Encode(c.folder),
                                         "DECRYPT_LIB_DIR=" + base64Encode(libDir_.string())}));
        // With no output to watch, the test waits for the library's first mark, then gives the
        // helper 300 ms more before checking that it still runs.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (markerText().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(helper->isRunning());
        terminate(*helper);

        // Without a log the helper prints nothing, while the library still loads and unloads. No
        // log falls back to the working folder.
        EXPECT_THAT(helper->output(), IsEmpty());
        EXPECT_EQ(markerText(), "loaded\nunloaded\n");
        EXPECT_EQ(readFile(notAFolder), "content");
        EXPECT_FALSE(fs::exists(temp_.path() / "loader.log"));
    }
}

TEST_F(HelperProcess, HostThatStopsReadingStillGetsACleanEnd) {
    auto helper = start(bothFolders());
    expectStarted(*helper, kLoadedLines);
    // Writes to standard output then meet a pipe with no reader. The helper must still exit with
    // status 0 and log the closing line.
    helper->closeOutput();
    terminate(*helper);

    EXPECT_THAT(readFile(logDir_ / "loader.log"), HasSubstr(std::string("] ") + kClosingLine));
    EXPECT_EQ(markerText(), "loaded\nunloaded\n");
}

TEST_F(HelperProcess, ClosedStandardDescriptorsAreTakenByTheNullDevice) {
    // Each standard descriptor is closed in turn. Progress is followed through the log, since
    // standard output may be the descriptor that is missing.
    for (const int closed : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(closed);
        fs::remove_all(logDir_);
        fs::remove(marker_);
        auto helper =
            std::make_unique<ChildProcess>(WARRENHOST_PATH, bothFolders(), temp_.path().string(),
                                           ChildProcess::Parent::Test, closed);
        const fs::path log = logDir_ / "loader.log";
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        // Polls the log for the last start record, which readFile reports as empty until the log
        // exists.
        while (readFile(log).find("] start loader._9\n") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);

        const fs::path descriptor =
            "/proc/" + std::to_string(helper->pid()) + "/fd/" + std::to_string(closed);
        // The helper must have put the null device at the closed descriptor number.
        EXPECT_EQ(fs::read_symlink(descriptor).string(), "/dev/null");
        terminate(*helper);
        // No result line may reach the log, which would happen if the log file took over
        // descriptor 1.
        EXPECT_THAT(readFile(log), Not(HasSubstr("result=")));
        EXPECT_THAT(readFile(log), HasSubstr(std::string("] ") + kClosingLine));
        EXPECT_EQ(markerText(), "loaded\nunloaded\n");
    }
}

// Processes that a loaded library starts take terminate requests the default
// way, whether they run a new program or stay copies of the helper.
TEST_F(HelperProcess, ProcessesOfTheLibraryKeepDefaultSignalHandling) {
    const fs::path processLibDir = temp_.path() / "process-cdm";
    fs::create_directory(processLibDir);
    fs::copy_file(TEST_PROCESS_CDM_PATH, processLibDir / kLibraryName);
    const fs::path children = temp_.path() / "children";
    auto helper = start(environment({"LOG_DIR=" + base64Encode(logDir_.string()),
                                     "DECRYPT_LIB_DIR=" + base64Encode(processLibDir.string()),
                                     "ZO_TEST_CDM_CHILDREN=" + children.string()}));
    expectStarted(*helper, kLoadedLines);

    std::istringstream ids(readFile(children));
    pid_t program = -1;
    pid_t copy = -1;
    // The file is written in the library's constructor, before the start lines end, so it is
    // complete here.
    ASSERT_TRUE(ids >> program >> copy) << ids.str();
    ASSERT_GT(program, 0);
    ASSERT_GT(copy, 0);
    // Kills both processes on every way out of the test, including failed ASSERTs.
    struct Reaper {
        std::vector<pid_t> pids;
        ~Reaper() {
            for (const pid_t pid : pids)
                kill(pid, SIGKILL);
        }
    } reaper{{program, copy}};

    const unsigned long terminateSignals = signalBit(SIGTERM) | signalBit(SIGINT);
    EXPECT_EQ(signalSet(program, "SigBlk") & terminateSignals, 0u);
    EXPECT_EQ(signalSet(copy, "SigBlk") & terminateSignals, 0u);
    // The disposition of a blocked or ignored signal outlives exec, so these masks show what the
    // helper passed on.
    EXPECT_EQ(signalSet(program, "SigIgn") & signalBit(SIGPIPE), 0u)
        << "an ignored signal stays ignored in a new program";

    // A zombie counts as ended, since the helper, as their parent, may not reap them.
    const auto ended = [](pid_t pid) { return stateOf(pid) == 'Z' || stateOf(pid) == 0; };
    for (const pid_t pid : {program, copy}) {
        kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        while (!ended(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(ended(pid)) << pid;
    }
    // The children's ends must not stop the helper or add output.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(helper->isRunning());
    EXPECT_EQ(helper->output(), resultLines(kLoadedLines));
    terminate(*helper);
    EXPECT_EQ(helper->output(), resultLines(kLoadedLines, kClosingLine));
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
    // Ending because the parent is gone gives status 0 without the closing line on stdout or in
    // the log.
    EXPECT_EQ(helper->output(), resultLines(kLoadedLines));
    EXPECT_THAT(readFile(logDir_ / "loader.log"), Not(HasSubstr(kClosingLine)));
}

// The parent ends while the library is still loading, and the load returns
// afterwards: the helper ends during the load or just after it, with status 0
// and without the closing line either way.
TEST_F(HelperProcess, EndsOnceItsParentHasGoneEvenWhenThatWasDuringTheLoad) {
    // The gate FIFO holds the slow library's constructor in its read-only open until a writer
    // appears.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path gate = temp_.path() / "gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    auto helper =
        start(environment({"LOG_DIR=" + base64Encode(logDir_.string()),
                           "DECRYPT_LIB_DIR=" + base64Encode(slowLibraryFolder().string()),
                           "ZO_TEST_CDM_GATE=" + gate.string()}),
              WARRENHOST_SHORT_WATCH_PATH, ChildProcess::Parent::Intermediate);
    // "loading\n" shows the constructor is running, so the orphaning below happens during the
    // load.
    ASSERT_TRUE(waitForMarker("loading\n"));

    helper->orphan();
    // Opening the FIFO for writing, without blocking, ends the load.
    const int opened = open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    EXPECT_TRUE(exitedWithZero(helper->waitForExit(kLimit)));
    // Kept open until the helper has ended, so the gate stays passable for the whole wait.
    close(opened);
    EXPECT_THAT(helper->output(), StartsWith(resultLines(kLinesBeforeTheLoad)));
    // Output is some prefix of the loaded lines that starts with the two lines printed before the
    // load, however far the helper got.
    EXPECT_THAT(resultLines(kLoadedLines), StartsWith(helper->output()));
    EXPECT_THAT(readFile(logDir_ / "loader.log"), Not(HasSubstr(kClosingLine)));
}

// A load that never returns: the library's constructor waits for ever, or a
// FIFO that nothing writes stands at the library's path, so that the loader
// waits in open(). The helper still ends when its parent goes (status 0, as
// the watch ends it) and when it is asked to terminate (by that signal: it
// cannot run its terminate handler), without a closing line either way.
TEST_F(HelperProcess, EndsDuringALoadThatNeverReturns) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path fifoLibDir = temp_.path() / "fifo-cdm";
    fs::create_directory(fifoLibDir);
    // Nothing writes this FIFO, so the loader's open() of the library blocks.
    ASSERT_EQ(mkfifo((fifoLibDir / kLibraryName).c_str(), 0600), 0);
    const auto endedByTerminate = [](int status) {
        return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    };
    // The parent-goes cases use the short-watch build under an intermediate parent. The terminate
    // cases use the normal build as the test's child.
    const struct {
        const char* name;
        fs::path libraryFolder;
        const char* loadingMark;
        bool parentGoes; // else a terminate request
    } cases[] = {
        {"constructor, parent goes", slowLibraryFolder(), "loading\n", true},
        {"constructor, terminate request", slowLibraryFolder(), "loading\n", false},
        {"FIFO, parent goes", fifoLibDir, "", true},
        {"FIFO, terminate request", fifoLibDir, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(marker_);
        fs::remove_all(logDir_);
        auto helper =
            start(environment({"LOG_DIR=" + base64Encode(logDir_.string()),
                               "DECRYPT_LIB_DIR=" + base64Encode(c.libraryFolder.string())}),
                  c.parentGoes ? WARRENHOST_SHORT_WATCH_PATH : WARRENHOST_PATH,
                  c.parentGoes ? ChildProcess::Parent::Intermediate : ChildProcess::Parent::Test);
        // This is the last line before the load, so the helper is now inside it or about to enter
        // it.
        ASSERT_TRUE(helper->waitForOutput(resultLine("start loader._3_"), kLimit));
        ASSERT_TRUE(waitForMarker(c.loadingMark));

        if (c.parentGoes) {
            helper->orphan();
            EXPECT_TRUE(exitedWithZero(helper->waitForExit(kLimit)));
        } else {
            helper->signal(SIGTERM);
            EXPECT_TRUE(endedByTerminate(helper->waitForExit(kLimit)));
        }
        // Output stays exactly at the lines printed before the load.
        EXPECT_EQ(helper->output(), resultLines(kLinesBeforeTheLoad));
        EXPECT_THAT(readFile(logDir_ / "loader.log"), Not(HasSubstr(kClosingLine)));
    }
}

} // namespace
