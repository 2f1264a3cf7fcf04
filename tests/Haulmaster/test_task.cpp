#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CTransferItem.h"
#include "FaultServer.h"
#include "Haulmaster.h"
#include "IQNHaulmaster.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "engine_test_callback.h"
#include "engine_test_files.h"
#include "engine_test_refs.h"

namespace {

using haulmaster_test::Fault;
using haulmaster_test::FaultServer;
using haulmaster_test::generatedContent;
using haulmaster_test::NginxServer;
using haulmaster_test::ScratchFolder;

// Task id passed with almost every item; progress entries are checked against it, and the one test
// that passes 0 instead expects no progress at all.
constexpr unsigned kTask = 21;

// Matches whole log lines only, so a line must equal the text exactly, not merely contain it.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// rfind with a start of 0 can only match at position 0, so this is true exactly when some line
// begins with prefix, e.g. "transfer_status= fail transfer stop]]" for "transfer_status=".
bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// One engine with a recording callback and a private folder for its files.
class Task : public ::testing::Test {
protected:
    // The callback is installed before any item is appended, so every log line of the test is
    // recorded.
    void SetUp() override {
        qnhaulmaster_init();
        mEngine = Create_QNHaulmaster();
        mEngine->setTransferCallBack(mCallBack);
    }
    // Lowered block thresholds are static, so they are restored here, or a later test would split
    // its files differently.
    void TearDown() override {
        Destory_QNHaulmaster(mEngine);
        CTransferItemContainer::resetDefaultBlockThreshold();
    }

    std::string path(const std::string& name) const { return (mFolder / name).string(); }

    // Uses the fixture's task id and scratch folder; a size of -1 means unknown, which makes the
    // engine learn the size itself, as the first test shows.
    bool append(const std::string& url, const std::string& name, unsigned id, long long size = -1,
                bool singleStream = false) {
        return AppendHaulmasterItemEx(mEngine, url.c_str(), path(name).c_str(), id, kTask,
                                      singleStream, size, -1, -1);
    }

    // Keeps only the id half of each finished entry, which the tests compare with the ids they
    // passed to append.
    std::vector<unsigned> finishedIds() const {
        std::vector<unsigned> ids;
        for (const auto& entry : mCallBack.finished())
            ids.push_back(entry.second);
        return ids;
    }

    // Each test gets its own folder, so destination paths never clash between tests.
    ScratchFolder mFolder;
    RecordingCallBack mCallBack;
    IQNHaulmaster* mEngine = nullptr;
};

// With no size given, the log is expected to show a 206 answer before the file is fetched whole,
// and the run to end at 100 percent for kTask.
TEST_F(Task, UnknownSizeIsProbedThenFetchedWhole) {
    NginxServer nginx;
    nginx.addFile("a.bin", 200000, 1);
    ASSERT_TRUE(append(nginx.url("a.bin"), "a.bin", 5));

    EXPECT_EQ(mEngine->start(), 0);
    EXPECT_TRUE(readFile(path("a.bin")) == generatedContent(200000, 1));
    EXPECT_EQ(finishedIds(), std::vector<unsigned>{5});
    std::vector<std::string> logs = mCallBack.logs();
    ASSERT_GE(logs.size(), 3u);
    EXPECT_EQ(logs.front(), "transfer start[[");
    EXPECT_EQ(logs[1], "failCount: 0 maxFailCount: 10");
    EXPECT_EQ(logs.back(), "transfer_status= ok transfer stop]]");
    // These log lines are compared verbatim, so any change to the engine's log text breaks this
    // test.
    EXPECT_TRUE(contains(logs, "doTransfer_DidFinished line[1040]  line[1048]  info-line[1124]  "
                               "info-line[1152]  info-line[1168] "));
    EXPECT_TRUE(contains(logs, "doTransfer_DidFinished line[1040]  line[1048]  "
                               "transfer-line[1071]  line[1115] "));
    EXPECT_TRUE(contains(logs, "info_read line[1011] code=206"));
    // Every log line is expected to carry an empty tag.
    for (const std::string& tag : mCallBack.tags())
        EXPECT_EQ(tag, "");
    EXPECT_EQ(mCallBack.progress().back(), std::make_pair(kTask, 100));
}

TEST_F(Task, SplitFileIsJoinedByteForByte) {
    // 64 KiB blocks make a file of this size split into many blocks.
    CTransferItemContainer::setChildBlockThreshold(64 * 1024);
    // 20 full blocks of 65536 bytes plus a tail of 123 bytes gives 1310843 bytes.
    const uint64_t size = 20 * 64 * 1024 + 123; // 21 blocks: more than run at once
    NginxServer nginx;
    nginx.addFile("big.bin", size, 2);
    ASSERT_TRUE(append(nginx.url("big.bin"), "big.bin", 9, static_cast<long long>(size)));

    EXPECT_EQ(mEngine->start(), 0);
    EXPECT_EQ(haulmaster_test::sha256HexOfFile(path("big.bin")),
              haulmaster_test::sha256Hex(generatedContent(size, 2)));
    // Only the joined file may remain; any leftover block file fails here.
    for (const auto& entry : std::filesystem::directory_iterator(mFolder.path()))
        EXPECT_EQ(entry.path().filename(), "big.bin") << "no block file is left";
    EXPECT_EQ(finishedIds(), std::vector<unsigned>{9});
    std::vector<std::pair<unsigned, int>> progress = mCallBack.progress();
    ASSERT_FALSE(progress.empty());
    // All entries carry the same task id, so sorting the pairs checks that the percentages never
    // go down.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back().second, 100);
}

TEST_F(Task, ProgressOfKnownSizesAndFinishedIds) {
    NginxServer nginx;
    for (unsigned id = 1; id <= 4; ++id) {
        std::string name = "f" + std::to_string(id);
        nginx.addFile(name, 5000 + id, id);
        // Ids run 9, 8, 7, 6 while names run f1 to f4, so finished ids can't be confused with file
        // names; sizes are 5001 to 5004 bytes.
        ASSERT_TRUE(append(nginx.url(name), name, 10 - id, 5000 + id));
    }
    EXPECT_EQ(mEngine->start(), 0);
    std::vector<unsigned> ids = finishedIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<unsigned>{6, 7, 8, 9}));
    for (const auto& entry : mCallBack.progress()) {
        EXPECT_EQ(entry.first, kTask);
        // Only these four percentages are accepted for the four files.
        EXPECT_TRUE(entry.second == 32 || entry.second == 55 || entry.second == 77 ||
                    entry.second == 100)
            << entry.second;
    }
    EXPECT_EQ(mCallBack.progress().back().second, 100);
}

// Four items are fetched by the first start; the last two are appended afterwards and fetched by
// the second.
TEST_F(Task, ASecondTaskCountsOnFromTheFirst) {
    NginxServer nginx;
    for (unsigned id = 1; id <= 6; ++id) {
        std::string name = "g" + std::to_string(id);
        nginx.addFile(name, 100);
        ASSERT_TRUE(append(nginx.url(name), name, id, 100));
        if (id == 4) {
            ASSERT_EQ(mEngine->start(), 0);
        }
    }
    // Marks where the second run's progress begins, so only its entries are checked for 85 or 100.
    size_t firstTask = mCallBack.progress().size();
    EXPECT_EQ(mEngine->start(), 0);
    std::vector<std::pair<unsigned, int>> progress = mCallBack.progress();
    ASSERT_GT(progress.size(), firstTask);
    for (size_t i = firstTask; i < progress.size(); ++i)
        EXPECT_TRUE(progress[i].second == 85 || progress[i].second == 100) << progress[i].second;
    EXPECT_EQ(progress.back().second, 100);
}

// The shorter entry point is given task id 0; the test expects no progress or finished callbacks,
// but logs still arrive.
TEST_F(Task, TaskIdZeroSilencesProgressButNotLogs) {
    NginxServer nginx;
    nginx.addFile("a", 1000);
    ASSERT_TRUE(AppendHaulmasterItem(mEngine, nginx.url("a").c_str(), path("a").c_str(), 1, 0));
    EXPECT_EQ(mEngine->start(), 0);
    EXPECT_TRUE(mCallBack.progress().empty());
    EXPECT_TRUE(mCallBack.finished().empty());
    EXPECT_FALSE(mCallBack.logs().empty());
}

// The first 1000 bytes are already on disk, so the fixture's engine should ask only for the rest.
TEST_F(Task, ResumesAPartialFileWithARange) {
    FaultServer server;
    server.addFile("/r", generatedContent(5000, 3));
    writeFile(path("r"), generatedContent(5000, 3).substr(0, 1000));
    ASSERT_TRUE(append(server.url("/r"), "r", 1, 5000));
    // The variable is set only while the second engine is created, and the test expects that
    // engine to keep using it after it is unset.
    setenv("CUSTOM_USERAGENT", "EngineTest/1", 1);
    const EngineRef agentEngine = newEngine();
    unsetenv("CUSTOM_USERAGENT");
    ASSERT_TRUE(AppendHaulmasterItemEx(agentEngine.get(), server.url("/r").c_str(),
                                       path("r2").c_str(), 2, kTask, true, -1, -1, -1));
    // This engine runs first, so its request is requests[0]: no Range header and the custom agent.
    EXPECT_EQ(agentEngine->start(), 0);

    EXPECT_EQ(mEngine->start(), 0);
    EXPECT_TRUE(readFile(path("r")) == generatedContent(5000, 3));
    EXPECT_TRUE(readFile(path("r2")) == generatedContent(5000, 3));
    std::vector<haulmaster_test::RecordedRequest> requests = server.requestsFor("/r");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "");
    EXPECT_EQ(requests[0].header("user-agent"), "EngineTest/1");
    // Resuming after 1000 bytes of a 5000-byte file asks for bytes 1000 through 4999, the last
    // byte included, with the default browser-style agent.
    EXPECT_EQ(requests[1].header("range"), "bytes=1000-4999");
    EXPECT_NE(requests[1].header("user-agent").find("Mozilla/5.0"), std::string::npos);
}

// Each misbehaviour once, then a normal answer: the file ends up exactly the
// server's, with no stray bytes.
TEST_F(Task, RecoversFromMisbehavingServers) {
    // Each path gets one fault, then a normal answer; partial is how much of the right content is
    // written to disk first.
    struct Case {
        const char* name;
        Fault fault;
        int64_t partial; // bytes already on disk
    } cases[] = {
        {"/notfound", Fault::NotFound, 0},
        {"/error", Fault::ServerError, 700},
        {"/reset", Fault::ResetMidBody, 0},
        {"/ignore", Fault::IgnoreRange, 700},
        {"/wrongrange", Fault::WrongContentRange, 700},
        {"/redirect", Fault::Redirect, 0},
        {"/chunked", Fault::ChunkedNoLength, 0},
        {"/unavailable", Fault::Unavailable, 700},
    };
    FaultServer server;
    unsigned id = 1;
    // Each file is 40000 bytes of content seeded by its id, so ids 1 to 8 also select the expected
    // bytes.
    for (const Case& c : cases) {
        std::string content = generatedContent(40000, id);
        server.addFile(c.name, content);
        server.addFaults(c.name, {c.fault});
        if (c.partial > 0)
            writeFile(path(c.name + 1), content.substr(0, static_cast<size_t>(c.partial)));
        ASSERT_TRUE(append(server.url(c.name), c.name + 1, id++, 40000));
    }
    EXPECT_EQ(mEngine->start(), 0);
    id = 1;
    for (const Case& c : cases)
        EXPECT_TRUE(readFile(path(c.name + 1)) == generatedContent(40000, id++)) << c.name;
    // Every one of the eight items must report finished.
    EXPECT_EQ(finishedIds().size(), std::size(cases));
}

// The server ignores Range on every request, so each block gets the whole 100000-byte body; the
// joined file must still match exactly.
TEST_F(Task, SplitFileFromAServerThatIgnoresRanges) {
    CTransferItemContainer::setChildBlockThreshold(16 * 1024);
    FaultServer server;
    std::string content = generatedContent(100000, 4);
    server.addFile("/whole", content);
    server.setPermanentFault("/whole", Fault::IgnoreRange);
    ASSERT_TRUE(append(server.url("/whole"), "whole", 3, 100000));
    EXPECT_EQ(mEngine->start(), 0);
    EXPECT_TRUE(readFile(path("whole")) == content);
    std::vector<unsigned> ids = finishedIds();
    ASSERT_FALSE(ids.empty());
    // Several finished entries may arrive, but all are expected to carry the item's id 3.
    EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](unsigned id) { return id == 3; }));
}

// "done" already holds exactly 3000 correct bytes and must get no request; "toolong" has 7 extra
// bytes and must end up cut back to the content.
TEST_F(Task, CompleteLocalDataIsNotFetchedAgain) {
    FaultServer server;
    std::string content = generatedContent(3000, 5);
    server.addFile("/done", content);
    server.addFile("/toolong", content);
    writeFile(path("done"), content);
    writeFile(path("toolong"), content + "garbage");
    ASSERT_TRUE(append(server.url("/done"), "done", 1, 3000));
    ASSERT_TRUE(append(server.url("/toolong"), "toolong", 2, 3000));
    EXPECT_EQ(mEngine->start(), 0);
    EXPECT_TRUE(server.requestsFor("/done").empty());
    EXPECT_TRUE(readFile(path("toolong")) == content);
    std::vector<unsigned> ids = finishedIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<unsigned>{1, 2}));
}

TEST_F(Task, FileUrlsFinishWithoutAnHttpStatus) {
    std::string source = path("source.bin");
    writeFile(source, generatedContent(12345, 6));
    ASSERT_TRUE(append("file://" + source, "copy.bin", 4, -1, true));
    EXPECT_EQ(mEngine->start(), 0);
    EXPECT_TRUE(readFile(path("copy.bin")) == generatedContent(12345, 6));
    EXPECT_EQ(finishedIds(), std::vector<unsigned>{4});
}

// Nine server errors and then success make ten requests, below the limit the log reports as
// maxFailCount: 10.
TEST_F(Task, NineFailuresThenSuccessStayBelowTheLimit) {
    FaultServer server;
    server.addFile("/f", generatedContent(2000, 7));
    server.addFaults("/f", std::vector<Fault>(9, Fault::ServerError));
    ASSERT_TRUE(append(server.url("/f"), "f", 1, 2000));
    EXPECT_EQ(mEngine->start(), 0);
    EXPECT_TRUE(readFile(path("f")) == generatedContent(2000, 7));
    EXPECT_EQ(server.requestsFor("/f").size(), 10u);
}

// Each round clears the cancel flag and uses a new callback; the failures leave the engine
// canceled, so the transfer_status line is not logged.
TEST_F(Task, TenFailuresEndTheTaskAndLeaveItCanceled) {
    FaultServer server;
    server.addFile("/f", "x");
    server.setPermanentFault("/f", Fault::NotFound);
    for (int task = 1; task <= 5; ++task) {
        SCOPED_TRACE(task);
        mEngine->setIsCanceled(false);
        RecordingCallBack callBack;
        mEngine->setTransferCallBack(callBack);
        ASSERT_TRUE(append(server.url("/f"), "f", 1, 1));
        EXPECT_EQ(mEngine->start(), -1);
        std::vector<std::string> logs = callBack.logs();
        EXPECT_TRUE(contains(logs, "doTransfer_t >= m step [ 674 ]"));
        EXPECT_FALSE(anyStartsWith(logs, "transfer_status=")) << "the cancel silences it";
        std::string exitLine = "exit download : " + std::to_string(task) + " maxCount: 3";
        // The exit line carries a counter that grows across starts and is expected only from the
        // fourth start on.
        EXPECT_EQ(contains(logs, exitLine), task >= 4);
        EXPECT_EQ(readFile(path("f")), "") << "no error body in the file";
    }
    // The loop leaves the engine canceled, so this start must fail without calling back.
    size_t before = mCallBack.callCount();
    mEngine->setTransferCallBack(mCallBack);
    ASSERT_TRUE(append(server.url("/f"), "f", 1, 1));
    EXPECT_EQ(mEngine->start(), -1);
    EXPECT_EQ(mCallBack.callCount(), before) << "a canceled engine makes no callback";
    mEngine->setIsCanceled(false);
    server.setPermanentFault("/f", Fault::None);
    // No new item is appended; success proves the item stayed queued after the canceled start.
    EXPECT_EQ(mEngine->start(), 0) << "the item stayed queued";
}

// The certificate is not trusted, so verification fails and start returns -1; the destination must
// be missing or empty.
TEST_F(Task, SelfSignedServerFailsVerification) {
    haulmaster_test::NginxOptions options;
    options.https = true;
    options.trustCertificate = false;
    NginxServer nginx(options);
    nginx.addFile("tls", 100);
    ASSERT_TRUE(append(nginx.url("tls"), "tls", 1, 100));
    EXPECT_EQ(mEngine->start(), -1);
    EXPECT_FALSE(std::filesystem::exists(path("tls")) && !readFile(path("tls")).empty());
}

// An empty queue still logs a start and a fail line, and nothing else.
TEST_F(Task, NothingQueuedFailsAndTheNextStartRuns) {
    EXPECT_EQ(mEngine->start(), -1);
    EXPECT_EQ(mCallBack.logs(), (std::vector<std::string>{
                                    "transfer start[[", "transfer_status= fail transfer stop]]"}));
    // Port 1 is never contacted: a known size of 0 is accepted but queues nothing.
    ASSERT_TRUE(append("http://127.0.0.1:1/none", "zero", 1, 0));
    EXPECT_EQ(mEngine->start(), -1) << "a known size of 0 queues nothing";
    EXPECT_FALSE(std::filesystem::exists(path("zero")));

    NginxServer nginx;
    nginx.addFile("a", 10);
    ASSERT_TRUE(append(nginx.url("a"), "a", 2));
    EXPECT_EQ(mEngine->start(), 0);
    EXPECT_TRUE(readFile(path("a")) == generatedContent(10));
}

// The good item is fetched, but the stray item gets no transfer, so the task as a whole fails.
TEST_F(Task, FileThatGetsNoTransferFailsTheTask) {
    NginxServer nginx;
    nginx.addFile("a", 100);
    ASSERT_TRUE(append(nginx.url("a"), "a", 1, 100));
    CTransferItem* stray = new CTransferItem(); // neither a file nor a block: never fetched
    stray->setFileUrl(nginx.url("a"));
    stray->setLocalFilePath(path("stray"));
    ASSERT_TRUE(mEngine->addTransferItem(stray));
    // The test drops its own reference once the engine has been handed the item.
    stray->release();
    EXPECT_EQ(mEngine->start(), -1);
    EXPECT_EQ(mCallBack.logs().back(), "transfer_status= fail transfer stop]]");
    EXPECT_TRUE(readFile(path("a")) == generatedContent(100));
}

// stop before start sets the cancel flag, so start fails without calling back.
TEST_F(Task, CanceledEngineMakesNoCallback) {
    ASSERT_TRUE(append("http://127.0.0.1:1/x", "x", 1));
    mEngine->stop();
    EXPECT_EQ(mEngine->start(), -1);
    EXPECT_EQ(mCallBack.callCount(), 0u);
}

// The server sends headers and then nothing, so the transfer hangs until stop ends it.
TEST_F(Task, StopFromAnotherThreadEndsARunningTask) {
    FaultServer server;
    server.addFile("/slow", generatedContent(100000));
    server.setPermanentFault("/slow", Fault::HeadersThenSilence);
    ASSERT_TRUE(append(server.url("/slow"), "slow", 1, 100000));
    std::chrono::steady_clock::time_point startReturned;
    std::thread runner([&] {
        EXPECT_EQ(mEngine->start(), -1);
        startReturned = std::chrono::steady_clock::now();
    });
    // The stop must find the task running, however late its thread starts.
    while (server.requestsFor("/slow").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // stop is expected to return within 2.5 s, and only after start has returned in the other
    // thread.
    auto stopCalled = std::chrono::steady_clock::now();
    mEngine->stop();
    auto stopReturned = std::chrono::steady_clock::now();
    // join makes the runner's write to startReturned visible before it is read here.
    runner.join();
    EXPECT_LE(startReturned, stopReturned);
    EXPECT_LT(stopReturned - stopCalled, std::chrono::milliseconds(2500));
}

// Throws from the report threads only: the host's own thread must not see it.
class ThrowingCallBack : public RecordingCallBack {
public:
    explicit ThrowingCallBack(std::thread::id hostThread) : mHostThread(hostThread) {}
    void onTransferProgress(unsigned int taskID, int progress) override {
        RecordingCallBack::onTransferProgress(taskID, progress);
        if (std::this_thread::get_id() != mHostThread)
            throw std::runtime_error("host failure");
    }

private:
    std::thread::id mHostThread;
};

TEST_F(Task, ExceptionFromACallbackOnAReportThreadIsContained) {
    ThrowingCallBack callBack(std::this_thread::get_id());
    mEngine->setTransferCallBack(callBack);
    NginxServer nginx;
    for (unsigned id = 1; id <= 3; ++id) {
        nginx.addFile("t" + std::to_string(id), 3000);
        ASSERT_TRUE(
            append(nginx.url("t" + std::to_string(id)), "t" + std::to_string(id), id, 3000));
    }
    EXPECT_EQ(mEngine->start(), 0);
}

// Throws from the host's own thread at one chosen log line, or, for "report",
// at the final report of start: the report threads are ended as the file's
// transfer ends, so its progress value is left for that report.
class ThrowingOnHostThread : public RecordingCallBack {
public:
    // mHostThread is taken at construction, so this must be built on the thread that calls start.
    ThrowingOnHostThread(CQNHaulmaster* engine, std::string throwAt)
        : mEngine(engine), mThrowAt(std::move(throwAt)) {}
    // Clears the throw point, so no log line or progress report throws after this.
    void stopThrowing() { mThrowAt.clear(); }

    // In report mode, progress on the host thread throws; progress from report threads is only
    // recorded.
    void onTransferProgress(unsigned int taskID, int progress) override {
        RecordingCallBack::onTransferProgress(taskID, progress);
        if (mThrowAt == "report" && std::this_thread::get_id() == mHostThread)
            throw std::runtime_error("host failure");
    }
    // In report mode, the "info_read line[998]" log ends the report threads first, so the final
    // progress value is reported from the host thread and throws there.
    void onWriteTxtLog(const char* tag, const char* text) override {
        RecordingCallBack::onWriteTxtLog(tag, text);
        const std::string line = text;
        if (mThrowAt == "report" && line.rfind("info_read line[998]", 0) == 0)
            mEngine->stopAllThreads();
        if (line == mThrowAt)
            throw std::runtime_error("host failure");
    }

private:
    CQNHaulmaster* mEngine;
    std::string mThrowAt;
    std::thread::id mHostThread = std::this_thread::get_id();
};

// On Linux, /proc/self/task holds one entry per thread of the process, named by thread id.
std::set<std::string> threadsOfProcess() {
    std::set<std::string> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        threads.insert(entry.path().filename().string());
    return threads;
}

// Whether every thread not in `before` has gone. A joined thread can still be
// listed for a moment while the kernel reaps it, so this waits for that; a
// thread that outlived its join never leaves.
bool newThreadsGone(const std::set<std::string>& before) {
    // Gives the kernel up to 30 s to reap joined threads before a thread is taken as leaked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const std::set<std::string> now = threadsOfProcess();
        // std::includes needs sorted ranges, which std::set gives; true when every thread now
        // listed was there before.
        if (std::includes(before.begin(), before.end(), now.begin(), now.end()))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
}

TEST_F(Task, AnExceptionFromTheHostLeavesTheEngineReady) {
    const std::string source = path("source.bin");
    writeFile(source, generatedContent(5000, 3));
    const std::string throwPoints[] = {"transfer start[[", "failCount: 0 maxFailCount: 10",
                                       "info_read line[998] result==0 - No error", "report",
                                       "transfer_status= ok transfer stop]]"};
    unsigned id = 0;
    for (const std::string& throwAt : throwPoints) {
        SCOPED_TRACE(throwAt);
        IQNHaulmaster* engine = Create_QNHaulmaster();
        ThrowingOnHostThread callBack(static_cast<CQNHaulmaster*>(engine), throwAt);
        engine->setTransferCallBack(callBack);
        // ++id makes each round's file names and ids distinct; the second item uses 100 + id.
        const std::string first = path("first" + std::to_string(++id));
        ASSERT_TRUE(AppendHaulmasterItemEx(engine, ("file://" + source).c_str(), first.c_str(), id,
                                           kTask, false, 5000, -1, -1));
        const std::set<std::string> threads = threadsOfProcess();
        // The host's exception must leave start, and every thread start made must be gone
        // afterwards.
        EXPECT_THROW(engine->start(), std::runtime_error);
        EXPECT_TRUE(newThreadsGone(threads)) << "a report thread outlived start";

        callBack.stopThrowing();
        const std::string second = path("second" + std::to_string(id));
        ASSERT_TRUE(AppendHaulmasterItemEx(engine, ("file://" + source).c_str(), second.c_str(),
                                           100 + id, kTask, false, 5000, -1, -1));
        // The same engine must then fetch a second item normally.
        EXPECT_EQ(engine->start(), 0);
        EXPECT_TRUE(readFile(second) == generatedContent(5000, 3));
        engine->stop();
        // stop sets the cancel flag, and it is not cleared, so the next start fails.
        EXPECT_EQ(engine->start(), -1) << "the stop left its cancel flag";
        Destory_QNHaulmaster(engine);
    }
}

// While one start hangs on a silent server, a second start must fail at once without a second
// request.
TEST_F(Task, ASecondStartWhileOneRunsReturnsAtOnce) {
    FaultServer server;
    server.addFile("/slow", generatedContent(100000));
    server.setPermanentFault("/slow", Fault::HeadersThenSilence);
    ASSERT_TRUE(append(server.url("/slow"), "slow", 1, 100000));
    std::atomic<bool> firstReturned{false};
    std::thread runner([&] {
        EXPECT_EQ(mEngine->start(), -1);
        firstReturned = true;
    });
    while (server.requestsFor("/slow").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_EQ(mEngine->start(), -1);
    // The running item's destination still counts as taken, so a new item for it is refused.
    EXPECT_FALSE(append(server.url("/slow"), "slow", 2, 100000)) << "its destination is running";
    mEngine->stop();
    // stop is expected to wait until the first start has returned.
    EXPECT_TRUE(firstReturned) << "stop returned while the first start still ran";
    runner.join();
    const std::vector<std::string> logs = mCallBack.logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "transfer start[["), 1);
    EXPECT_EQ(server.requestsFor("/slow").size(), 1u);
}

// Three spellings of one destination path must all be refused while a queued item holds it.
TEST_F(Task, ASecondFileForAQueuedDestinationIsRefused) {
    NginxServer nginx;
    nginx.addFile("one", 3000, 1);
    nginx.addFile("two", 3000, 2);
    ASSERT_TRUE(append(nginx.url("one"), "same", 1, 3000));
    const std::string spellings[] = {path("same"), mFolder.path().string() + "//same",
                                     mFolder.path().string() + "/./same"};
    unsigned task = 50;
    for (const std::string& spelling : spellings) {
        EXPECT_FALSE(AppendHaulmasterItemEx(mEngine, nginx.url("two").c_str(), spelling.c_str(), 2,
                                            ++task, false, 3000, -1, -1))
            << spelling;
        // The refused append still sets the engine's task id to the new value.
        EXPECT_EQ(mEngine->taskID(), task) << "the task id is set before the refusal";
    }
    // Items built directly are refused the same way, one at a time or in a list.
    CTransferItemContainer* item = CTransferItemContainer::buildTransferItemContainer(
        nginx.url("two").c_str(), path("same").c_str(), 2, kTask, false, 3000, -1, -1);
    std::vector<ITransferItem*> items{item};
    EXPECT_FALSE(mEngine->addTransferItem(item));
    EXPECT_FALSE(mEngine->addTransferItems(items));
    item->release();
    ASSERT_TRUE(append(nginx.url("two"), "other", 3, 3000));

    EXPECT_EQ(mEngine->start(), 0);
    // "same" keeps the first file's content, seeded 1; the refused "two" never wrote there.
    EXPECT_TRUE(readFile(path("same")) == generatedContent(3000, 1));
    std::vector<unsigned> ids = finishedIds();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<unsigned>{1, 3}));

    // After the task finishes, the same destination can be queued again.
    ASSERT_TRUE(append(nginx.url("two"), "same", 4, 3000)) << "a finished task frees the path";
}

} // namespace
