// Several files at once, whole and split, against misbehaving and limited
// servers. Whatever the faults, every file the engine reports finished must
// be the server's byte for byte, nothing unfinished is reported, and no
// block file outlives its task.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CTransferItem.h"
#include "FaultServer.h"
#include "IQNHaulmaster.h"
#include "NginxServer.h"
#include "StallingHttp2Server.h"
#include "TestSupport.h"
#include "engine_test_callback.h"
#include "engine_test_peer.h"

namespace {

using haulmaster_test::Fault;
using haulmaster_test::FaultServer;
using haulmaster_test::generatedContent;
using haulmaster_test::NginxOptions;
using haulmaster_test::NginxServer;
using haulmaster_test::RecordedRequest;
using haulmaster_test::ScratchFolder;
using haulmaster_test::sha256Hex;
using haulmaster_test::sha256HexOfFile;
using haulmaster_test::StallingHttp2Server;

namespace fs = std::filesystem;

constexpr unsigned kTask = 33;
// A first start whose result depends on the machine's speed: only the
// invariants are checked.
constexpr int kEitherResult = 1;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kRealBlock = CTransferItemContainer::kDefaultChildBlockThreshold;

enum class Peer {
    Faults,                // our fault-injecting server
    Nginx,                 // nginx as shipped
    NginxNoRanges,         // max_ranges 0: every answer is the whole file
    NginxHttp2,            // HTTPS + HTTP/2
    NginxHttp2FewRequests, // HTTPS + HTTP/2, connections closed after 3 requests
    NginxFewConnections,   // 2 requests at once at 256 KiB/s each, the others refused
};

struct LoadFile {
    uint64_t size;
    bool sizeKnown;            // only a file whose size is given is split
    std::vector<Fault> faults; // for the first requests of its path (fault server)
    uint64_t localBytes = 0;   // of its data already in the destination
};

struct LoadCase {
    const char* name;
    Peer peer;
    uint32_t blockSize; // 0: the shipped block size
    std::vector<LoadFile> files;
    int firstResult;            // of the first start, or kEitherResult
    int maxStarts;              // starts a host makes until every file is in
    bool allArrive;             // every file is in after the last start
    bool stopMidway;            // a stop once every whole file has begun to arrive
                                // (fault server: stalls hold them there)
    const char* accessLogShows; // nginx: proof that the fault happened
    long lowSpeedSeconds = 0;   // the engine's low-speed time; 0: the shipped one
};

std::ostream& operator<<(std::ostream& out, const LoadCase& loadCase) {
    return out << loadCase.name;
}

NginxOptions optionsFor(Peer peer) {
    NginxOptions options;
    options.noRanges = peer == Peer::NginxNoRanges;
    options.https = peer == Peer::NginxHttp2 || peer == Peer::NginxHttp2FewRequests;
    options.keepaliveRequests = peer == Peer::NginxHttp2FewRequests ? 3 : 0;
    options.limitConnections = peer == Peer::NginxFewConnections ? 2 : 0;
    // The served requests last long enough for the refused ones to come
    // while they run.
    options.limitRate = peer == Peer::NginxFewConnections ? "256k" : "";
    return options;
}

std::string accessLogOf(const NginxServer& nginx) {
    std::ifstream log(nginx.root().parent_path() / "logs/access.log");
    return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
}

// The files of one case on its server.
class Origin {
public:
    explicit Origin(Peer peer) {
        if (peer == Peer::Faults)
            mFaultServer = std::make_unique<FaultServer>();
        else
            mNginx = std::make_unique<NginxServer>(optionsFor(peer));
    }

    void add(const std::string& name, const LoadFile& file, uint32_t seed) {
        if (mNginx) {
            mNginx->addFile(name, file.size, seed);
            return;
        }
        mFaultServer->addFile("/" + name, generatedContent(file.size, seed));
        mFaultServer->addFaults("/" + name, file.faults);
    }

    std::string url(const std::string& name) const {
        return mNginx ? mNginx->url(name) : mFaultServer->url("/" + name);
    }

    std::string accessLog() const { return accessLogOf(*mNginx); }

    // The Range header of the last request for a file (fault server).
    std::string lastRange(const std::string& name) const {
        std::vector<RecordedRequest> requests = mFaultServer->requestsFor("/" + name);
        return requests.empty() ? std::string() : requests.back().header("range");
    }

private:
    std::unique_ptr<FaultServer> mFaultServer;
    std::unique_ptr<NginxServer> mNginx;
};

// Checks each finished-file report against the file on disk at the moment
// it is made: the engine holds its mutex then, so the file cannot change.
class CheckingCallBack : public IQNHaulmaster_CallBack {
public:
    void expect(unsigned id, const std::string& path, const std::string& digest) {
        mExpected.push_back({id, path, digest});
    }
    void onTransferProgress(unsigned int, int progress) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLastProgress = progress;
    }
    void onUniqueItemDidFinished(unsigned int, unsigned int uniqueID) override {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const Expected& file : mExpected) {
            if (file.id != uniqueID)
                continue;
            if (!mReported.insert(uniqueID).second)
                mRepeatedReports.push_back(uniqueID);
            if (sha256HexOfFile(file.path) != file.digest)
                mWrongReports.push_back(uniqueID);
        }
    }
    void onWriteTxtLog(const char*, const char* text) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLog.emplace_back(text);
    }

    bool reported(unsigned id) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReported.count(id) > 0;
    }
    std::vector<unsigned> wrongReports() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWrongReports;
    }
    std::vector<unsigned> repeatedReports() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRepeatedReports;
    }
    int lastProgress() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLastProgress;
    }
    size_t logLinesEndingWith(const std::string& end) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<size_t>(
            std::count_if(mLog.begin(), mLog.end(), [&](const std::string& line) {
                return line.size() >= end.size() &&
                       line.compare(line.size() - end.size(), end.size(), end) == 0;
            }));
    }
    size_t logLinesContaining(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return static_cast<size_t>(
            std::count_if(mLog.begin(), mLog.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos;
            }));
    }
    std::string logTail(size_t lines) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string tail;
        for (size_t i = mLog.size() > lines ? mLog.size() - lines : 0; i < mLog.size(); ++i)
            tail += mLog[i] + "\n";
        return tail;
    }

private:
    struct Expected {
        unsigned id;
        std::string path;
        std::string digest;
    };
    std::vector<Expected> mExpected;
    mutable std::mutex mMutex;
    std::set<unsigned> mReported;
    std::vector<unsigned> mWrongReports;
    std::vector<unsigned> mRepeatedReports;
    int mLastProgress = -1;
    std::vector<std::string> mLog;
};

class Load : public ::testing::TestWithParam<LoadCase> {
protected:
    void SetUp() override {
        qnhaulmaster_init();
        mEngine = Create_QNHaulmaster();
        mEngine->setTransferCallBack(mCallBack);
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << "last engine log lines:\n" << mCallBack.logTail(40);
        Destory_QNHaulmaster(mEngine);
        CTransferItemContainer::resetDefaultBlockThreshold();
    }

    static std::string name(size_t index) { return "f" + std::to_string(index); }
    std::string path(size_t index) const { return (mFolder / name(index)).string(); }

    void prepareFiles(const LoadCase& loadCase, Origin& origin) {
        for (size_t i = 0; i < loadCase.files.size(); ++i) {
            const LoadFile& file = loadCase.files[i];
            const uint32_t seed = static_cast<uint32_t>(i + 1);
            origin.add(name(i), file, seed);
            std::string content = generatedContent(file.size, seed);
            if (file.localBytes > 0)
                writeFile(path(i), content.substr(0, file.localBytes));
            mCallBack.expect(id(i), path(i), sha256Hex(content));
        }
    }

    static unsigned id(size_t index) { return static_cast<unsigned>(index + 1); }

    // Appends the files not yet reported, as a host would before a new start.
    void appendMissing(const LoadCase& loadCase, const Origin& origin) {
        for (size_t i = 0; i < loadCase.files.size(); ++i) {
            if (mCallBack.reported(id(i)))
                continue;
            const LoadFile& file = loadCase.files[i];
            long long size = file.sizeKnown ? static_cast<long long>(file.size) : -1;
            ASSERT_TRUE(AppendHaulmasterItemEx(mEngine, origin.url(name(i)).c_str(),
                                               path(i).c_str(), id(i), kTask, false, size, -1, -1));
        }
    }

    static bool wholeFile(const LoadCase& loadCase, const LoadFile& file) {
        return !file.sizeKnown || file.size < loadCase.blockSize;
    }

    // Whether every whole file has more bytes on disk than it started with.
    bool wholeFilesBegun(const LoadCase& loadCase) const {
        for (size_t i = 0; i < loadCase.files.size(); ++i) {
            const LoadFile& file = loadCase.files[i];
            if (wholeFile(loadCase, file) && sizeOnDisk(path(i)) <= file.localBytes)
                return false;
        }
        return true;
    }

    // The stop waits for the transfers to be under way rather than for a
    // time; the server stalls each of them halfway, so the stop lands
    // mid-file however fast or slow the machine is.
    int startStoppedMidway(const LoadCase& loadCase) {
        std::atomic<bool> returned{false};
        std::thread stopper([&] {
            while (!returned && !wholeFilesBegun(loadCase))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            mEngine->stop();
        });
        int result = mEngine->start();
        returned = true;
        stopper.join();
        return result;
    }

    size_t reportedCount(size_t files) const {
        size_t count = 0;
        for (size_t i = 0; i < files; ++i)
            count += mCallBack.reported(id(i)) ? 1 : 0;
        return count;
    }

    // The invariants that hold after every start, whatever it returned.
    void checkAfterStart(int result, size_t files, bool stopped) {
        EXPECT_EQ(mCallBack.wrongReports(), std::vector<unsigned>{})
            << "files reported finished with bytes that are not the server's";
        EXPECT_EQ(mCallBack.repeatedReports(), std::vector<unsigned>{})
            << "files reported finished more than once";
        if (result == 0) {
            EXPECT_EQ(reportedCount(files), files) << "start succeeded with a file missing";
        } else if (!stopped) {
            EXPECT_LT(reportedCount(files), files) << "start failed with every file in";
        }
        for (const auto& entry : fs::directory_iterator(mFolder.path())) {
            std::string left = entry.path().filename().string();
            bool destination = false;
            for (size_t i = 0; i < files; ++i)
                destination |= left == name(i);
            EXPECT_TRUE(destination) << "left behind: " << left;
        }
    }

    // A whole file cut short by the stop asks only for its missing bytes.
    void checkResumed(const LoadCase& loadCase, const Origin& origin,
                      const std::vector<uint64_t>& partial) {
        for (size_t i = 0; i < loadCase.files.size(); ++i) {
            if (!wholeFile(loadCase, loadCase.files[i]))
                continue;
            const LoadFile& file = loadCase.files[i];
            SCOPED_TRACE(name(i));
            ASSERT_GT(partial[i], 0u) << "the stop came before any byte of the file";
            ASSERT_LT(partial[i], file.size) << "the stop came after the file was in";
            const std::string range = origin.lastRange(name(i));
            EXPECT_EQ(range.rfind("bytes=" + std::to_string(partial[i]) + "-", 0), 0u)
                << "resumed with " << range;
        }
    }

    static uint64_t sizeOnDisk(const std::string& file) {
        std::error_code error;
        uint64_t size = fs::file_size(file, error);
        return error ? 0 : size;
    }

    static void writeFile(const std::string& file, const std::string& bytes) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    ScratchFolder mFolder;
    CheckingCallBack mCallBack;
    IQNHaulmaster* mEngine = nullptr;
};

TEST_P(Load, InvariantsHold) {
    const LoadCase& loadCase = GetParam();
    if (loadCase.blockSize != 0)
        CTransferItemContainer::setChildBlockThreshold(loadCase.blockSize);
    if (loadCase.lowSpeedSeconds != 0)
        CQNHaulmasterTestPeer(*static_cast<CQNHaulmaster*>(mEngine)).mLowSpeedTime =
            loadCase.lowSpeedSeconds;
    Origin origin(loadCase.peer);
    prepareFiles(loadCase, origin);

    size_t files = loadCase.files.size();
    std::vector<uint64_t> afterFirstStart;
    for (int start = 1; start <= loadCase.maxStarts && reportedCount(files) < files; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        mEngine->setIsCanceled(false);
        appendMissing(loadCase, origin);
        const bool stopped = start == 1 && loadCase.stopMidway;
        int result = stopped ? startStoppedMidway(loadCase) : mEngine->start();
        if (start == 1) {
            if (loadCase.firstResult != kEitherResult) {
                EXPECT_EQ(result, loadCase.firstResult);
            }
            for (size_t i = 0; i < files; ++i)
                afterFirstStart.push_back(sizeOnDisk(path(i)));
        }
        checkAfterStart(result, files, stopped);
    }
    if (loadCase.allArrive) {
        EXPECT_EQ(reportedCount(files), files) << "files still missing after the last start";
    }
    if (loadCase.stopMidway)
        checkResumed(loadCase, origin, afterFirstStart);
    if (loadCase.accessLogShows) {
        EXPECT_NE(origin.accessLog().find(loadCase.accessLogShows), std::string::npos);
    }
}

constexpr uint32_t kBlock = 64 * kKiB;
constexpr uint64_t kSplit5 = 5 * kBlock;

const LoadCase kCases[] = {
    {"MixedFaultsOnSplitAndWholeFiles",
     Peer::Faults,
     kBlock,
     {
         {kSplit5 + 1, true, {Fault::ResetMidBody, Fault::ServerError}},
         {200000, true, {Fault::Unavailable, Fault::WrongContentRange}},
         {50000, true, {Fault::ResetMidBody}, 10000},
         {150000, false, {Fault::ServerError, Fault::ResetMidBody}},
         {300000, true, {Fault::IgnoreRange}},
         {100000, true, {Fault::Unavailable}, 40000},
     },
     0,
     1,
     true,
     false,
     nullptr},
    {"NineResetsInARowStayBelowTheLimit",
     Peer::Faults,
     kBlock,
     {{kSplit5, true, std::vector<Fault>(9, Fault::ResetMidBody)}, {100000, false, {}}},
     0,
     1,
     true,
     false,
     nullptr},
    // One whole file, so that one request at a time fails: with blocks in
    // parallel a block can finish between two failures and reset the count.
    {"TenResetsInARowEndTheTaskAndTheNextStartResumes",
     Peer::Faults,
     kBlock,
     {{50000, true, std::vector<Fault>(10, Fault::ResetMidBody)}},
     -1,
     2,
     true,
     false,
     nullptr},
    {"SilenceAfterTheHeadersPastTheLowSpeedLimit",
     Peer::Faults,
     kBlock,
     {{200000, true, {Fault::HeadersThenSilence}}, {3 * kBlock, true, {}}},
     0,
     1,
     true,
     false,
     nullptr,
     2},
    {"RangeNotSatisfiableForALocalFileAlreadyWhole",
     Peer::Nginx,
     kBlock,
     {{100000, false, {}, 100000}, {100000, false, {}, 30000}, {2 * kBlock + 1, true, {}}},
     0,
     1,
     true,
     false,
     nullptr},
    {"ServerIgnoresRanges",
     Peer::NginxNoRanges,
     kBlock,
     {{kSplit5 + 1, true, {}}, {100000, true, {}, 30000}, {80000, false, {}, 20000}},
     0,
     1,
     true,
     false,
     nullptr},
    // Every new connection costs the task's thread a TLS handshake with the
    // default CA bundle; on a slow machine the parallel handshakes outlast the
    // connect time-out and a start may end on the failure limit. The host
    // starts again until every file is in.
    {"Http2ConnectionsClosedAfterThreeRequests",
     Peer::NginxHttp2FewRequests,
     kBlock,
     {{8 * kBlock, true, {}}, {4 * kBlock + 1, true, {}}, {100000, false, {}}},
     kEitherResult,
     5,
     true,
     false,
     "HTTP/2.0\" 206 "},
    // Refused requests are retried at once, so the failure limit is mostly
    // reached before the two served requests end; a machine slow enough for
    // a served request to end between the refusals gets every file instead.
    {"ServerRefusesExtraConnections",
     Peer::NginxFewConnections,
     256 * kKiB,
     {{600000, true, {}}, {300000, true, {}}, {300000, false, {}}},
     kEitherResult,
     1,
     false,
     false,
     "\" 503 "},
    {"SizesAtTheShippedBlockSize",
     Peer::Nginx,
     0,
     {{kRealBlock - 1, true, {}}, {kRealBlock + 1, true, {}}},
     0,
     1,
     true,
     false,
     nullptr},
    // The stalled halves pass the engine's 256 KiB file buffer, so that they
    // show on disk before the stop.
    {"StopMidTaskThenStartResumesFromThePartialFiles",
     Peer::Faults,
     4096 * kKiB,
     {{2 * 4096 * kKiB + 1, true, std::vector<Fault>(3, Fault::Stall)},
      {3072 * kKiB, false, {Fault::None, Fault::Stall}},
      {2048 * kKiB, true, {Fault::Stall}, 20000}},
     -1,
     2,
     true,
     true,
     nullptr},
};

// Nothing is multiplexed over plain HTTP, so the blocks of a file must not
// wait for the first block's connection: each connects at once.
TEST(LoadParallel, BlocksOverPlainHttpConnectAtOnce) {
    CTransferItemContainer::setChildBlockThreshold(256 * kKiB);
    NginxOptions slow;
    slow.limitRate = "256k";
    NginxServer nginx(slow);
    nginx.addFile("f", 4 * 256 * kKiB, 1);
    ScratchFolder folder;
    qnhaulmaster_init();
    IQNHaulmaster* engine = Create_QNHaulmaster();
    RecordingCallBack callBack;
    engine->setTransferCallBack(callBack);
    ASSERT_TRUE(AppendHaulmasterItemEx(engine, nginx.url("f").c_str(), (folder / "f").c_str(), 1,
                                       kTask, false, 4 * 256 * kKiB, -1, -1));
    EXPECT_EQ(engine->start(), 0);
    Destory_QNHaulmaster(engine);
    CTransferItemContainer::resetDefaultBlockThreshold();

    int connectedBeforeFirstEnd = 0;
    for (const std::string& line : callBack.logs()) {
        if (line.rfind("doTransfer_DidFinished", 0) == 0)
            break;
        connectedBeforeFirstEnd += line.find("== Info: Connected to") != std::string::npos;
    }
    EXPECT_EQ(connectedBeforeFirstEnd, 4);
}

// The requests nginx logged for a path, and the body bytes it sent for them.
struct Served {
    size_t requests = 0;
    uint64_t bodyBytes = 0;
};

Served servedFor(const std::string& accessLog, const std::string& path) {
    Served served;
    const std::string request = "\"GET " + path + " HTTP/1.1\" ";
    for (size_t at = accessLog.find(request); at != std::string::npos;
         at = accessLog.find(request, at + 1)) {
        unsigned status = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(accessLog.c_str() + at + request.size(), "%u %llu", &status, &bytes) == 2) {
            ++served.requests;
            served.bodyBytes += bytes;
        }
    }
    return served;
}

// nginx logs a request the client broke off once it notices, which may come
// after the engine has returned.
Served servedOnceLogged(const NginxServer& nginx, const std::string& path, size_t requests) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Served served = servedFor(accessLogOf(nginx), path);
    while (served.requests < requests && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        served = servedFor(accessLogOf(nginx), path);
    }
    return served;
}

// A server that ignores ranges answers every block with the whole file; here
// only a request from the first byte goes at full speed. So block 0 brings
// the whole file while the file's other blocks are under way, or still wait
// for a slot that slow whole files hold. The file is complete at once:
// reported once, and its other blocks end without fetching it again.
TEST(LoadIgnoredRanges, ABlockThatBroughtTheWholeFileCompletesIt) {
    constexpr uint32_t kSplitBlock = 256 * kKiB;
    const struct {
        const char* name;
        unsigned slotHolders; // slow whole files queued before the split file
        unsigned blocks;
    } cases[] = {{"other blocks wait for a slot", 19, 3}, {"every block under way", 0, 4}};
    qnhaulmaster_init();
    CTransferItemContainer::setChildBlockThreshold(kSplitBlock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NginxOptions options;
        options.noRanges = true;
        options.limitRate = "64k";
        options.firstBytesAtFullRate = true;
        NginxServer nginx(options);
        ScratchFolder folder;
        CheckingCallBack callBack;
        IQNHaulmaster* engine = Create_QNHaulmaster();
        engine->setTransferCallBack(callBack);
        const uint64_t splitSize = uint64_t{c.blocks} * kSplitBlock;
        for (unsigned id = 1; id <= c.slotHolders + 1; ++id) {
            const bool split = id == c.slotHolders + 1;
            const std::string name = split ? "split" : "whole" + std::to_string(id);
            const uint64_t size = split ? splitSize : 128 * kKiB;
            nginx.addFile(name, size, id);
            const std::string file = (folder / name).string();
            callBack.expect(id, file, sha256Hex(generatedContent(size, id)));
            ASSERT_TRUE(AppendHaulmasterItemEx(engine, nginx.url(name).c_str(), file.c_str(), id,
                                               kTask, !split, static_cast<long long>(size), -1,
                                               -1));
        }
        EXPECT_EQ(engine->start(), 0);
        Destory_QNHaulmaster(engine);

        for (unsigned id = 1; id <= c.slotHolders + 1; ++id)
            EXPECT_TRUE(callBack.reported(id)) << "never reported: " << id;
        EXPECT_EQ(callBack.repeatedReports(), std::vector<unsigned>{});
        EXPECT_EQ(callBack.wrongReports(), std::vector<unsigned>{});
        EXPECT_EQ(callBack.lastProgress(), 100);
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const std::string left = entry.path().filename().string();
            EXPECT_TRUE(left == "split" || left.rfind("whole", 0) == 0) << "left behind: " << left;
        }
        const size_t requests = callBack.logLinesEndingWith(nginx.url("split") + "]");
        const Served served = servedOnceLogged(nginx, "/split", requests);
        EXPECT_EQ(served.requests, requests);
        EXPECT_LT(served.bodyBytes, 2 * splitSize) << "blocks fetched the whole file again";
    }
}

// Spins a thread on every core until it goes, so that the engine's thread is
// preempted anywhere, as on a machine busy with other work.
class BusyCores {
public:
    BusyCores() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            mThreads.emplace_back([this] {
                while (!mStop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyCores() {
        mStop = true;
        for (std::thread& thread : mThreads)
            thread.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// The size probes of a task's files of unknown size run beside the blocks
// and whole files of the others, all on one HTTP/2 server's connections, on
// a machine too busy to keep their order. Each task, started again by the
// host until every file is in, must report every file with the server's
// bytes only.
TEST(LoadHttp2, ProbesBesideDownloadsOnABusyMachine) {
    constexpr uint32_t block = 1024 * kKiB;
    const LoadFile files[] = {
        {100, true, {}},         {block - 1, true, {}},  {block, true, {}},
        {block + 1, true, {}},   {2 * block, true, {}},  {10 * block / 3, true, {}},
        {block / 30, false, {}}, {2 * block, false, {}}, {0, false, {}},
    };
    // When libcurl mixed up such connections, about one task in three got a
    // wrong file: twenty tasks all but surely meet it; the slow sanitizer
    // builds run a few.
    const int tasks = kSanitized ? 4 : 20;
    constexpr int maxStarts = 3;
    CTransferItemContainer::setChildBlockThreshold(block);
    Origin origin(Peer::NginxHttp2);
    std::vector<std::string> digests;
    for (size_t i = 0; i < std::size(files); ++i) {
        const uint32_t seed = static_cast<uint32_t>(i + 1);
        origin.add("f" + std::to_string(i), files[i], seed);
        digests.push_back(sha256Hex(generatedContent(files[i].size, seed)));
    }
    ScratchFolder folder;
    CheckingCallBack callBack;
    qnhaulmaster_init();
    IQNHaulmaster* engine = Create_QNHaulmaster();
    engine->setTransferCallBack(callBack);
    BusyCores busy;
    for (int task = 0; task < tasks && !::testing::Test::HasFailure(); ++task) {
        SCOPED_TRACE("task " + std::to_string(task));
        const fs::path taskFolder = folder / std::to_string(task);
        fs::create_directory(taskFolder);
        auto id = [&](size_t i) { return static_cast<unsigned>(task * std::size(files) + i + 1); };
        for (size_t i = 0; i < std::size(files); ++i)
            callBack.expect(id(i), (taskFolder / ("f" + std::to_string(i))).string(), digests[i]);
        auto missing = [&] {
            size_t count = 0;
            for (size_t i = 0; i < std::size(files); ++i)
                count += callBack.reported(id(i)) ? 0 : 1;
            return count;
        };
        for (int start = 1; start <= maxStarts && missing() > 0; ++start) {
            engine->setIsCanceled(false);
            for (size_t i = 0; i < std::size(files); ++i) {
                if (callBack.reported(id(i)))
                    continue;
                const std::string name = "f" + std::to_string(i);
                long long size = files[i].sizeKnown ? static_cast<long long>(files[i].size) : -1;
                EXPECT_TRUE(AppendHaulmasterItemEx(
                    engine, origin.url(name).c_str(), (taskFolder / name).c_str(), id(i),
                    static_cast<unsigned>(task + 1), false, size, -1, -1));
            }
            const int result = engine->start();
            EXPECT_EQ(callBack.wrongReports(), std::vector<unsigned>{})
                << "files reported finished with bytes that are not the server's";
            if (result == 0) {
                EXPECT_EQ(missing(), 0u) << "start succeeded with a file missing";
            }
        }
        EXPECT_EQ(missing(), 0u) << "files still missing after the last start";
    }
    if (::testing::Test::HasFailure())
        std::cerr << "last engine log lines:\n" << callBack.logTail(60);
    Destory_QNHaulmaster(engine);
    CTransferItemContainer::resetDefaultBlockThreshold();
}

// Every stream of an HTTP/2 connection stops while the connection stays
// open, as on a server whose connection froze. The transfers that stalled
// there end at the low-speed limit and are fetched again on a fresh
// connection; neither they nor the files still queued behind them go back to
// the frozen one, so one wait brings every file.
TEST(LoadHttp2, AFrozenConnectionIsNotTakenAgain) {
    constexpr uint32_t kSplitBlock = 256 * kKiB;
    // The transfers that start first are whole blocks, each longer than what
    // the frozen connection sends.
    const uint64_t sizes[] = {8 * kSplitBlock, 4 * kSplitBlock + 100, 100000, 200000};
    qnhaulmaster_init();
    CTransferItemContainer::setChildBlockThreshold(kSplitBlock);
    // Half a block: no transfer ends on the connection before it freezes.
    StallingHttp2Server server(kSplitBlock / 2);
    ScratchFolder folder;
    CheckingCallBack callBack;
    IQNHaulmaster* engine = Create_QNHaulmaster();
    engine->setTransferCallBack(callBack);
    CQNHaulmasterTestPeer peer(*static_cast<CQNHaulmaster*>(engine));
    peer.mLowSpeedTime = 2;
    // More transfers at once than the failure limit, and fewer than blocks
    // and files, so that some are still queued when the connection freezes.
    constexpr int32_t kAtOnce = 12;
    peer.mMaxConcurrentTransfers = kAtOnce;
    for (unsigned id = 1; id <= std::size(sizes); ++id) {
        const std::string name = "f" + std::to_string(id);
        const uint64_t size = sizes[id - 1];
        server.addFile(name, size, id);
        const std::string file = (folder / name).string();
        callBack.expect(id, file, sha256Hex(generatedContent(size, id)));
        ASSERT_TRUE(AppendHaulmasterItemEx(engine, server.url(name).c_str(), file.c_str(), id,
                                           kTask, false, static_cast<long long>(size), -1, -1));
    }
    EXPECT_EQ(engine->start(), 0);
    Destory_QNHaulmaster(engine);
    CTransferItemContainer::resetDefaultBlockThreshold();

    for (unsigned id = 1; id <= std::size(sizes); ++id)
        EXPECT_TRUE(callBack.reported(id)) << "never reported: " << id;
    EXPECT_EQ(callBack.wrongReports(), std::vector<unsigned>{});
    // The frozen connection took the first transfers, and no more: none that
    // came after them, and no retry of theirs.
    int onFrozen = 0;
    std::string frozenRequests;
    for (const haulmaster_test::Http2Request& request : server.requests()) {
        if (request.connection != 1)
            continue;
        ++onFrozen;
        frozenRequests += request.path + " " + request.range + "\n";
    }
    EXPECT_GT(onFrozen, 0);
    EXPECT_LE(onFrozen, kAtOnce) << frozenRequests;
    if (::testing::Test::HasFailure())
        std::cerr << "last engine log lines:\n" << callBack.logTail(60);
}

// Files of one size on our fault server, each asked for through one engine
// whose low-speed time is short.
class LoadStall : public ::testing::Test {
protected:
    static constexpr uint64_t kSize = 200000;

    void SetUp() override {
        qnhaulmaster_init();
        mEngine = Create_QNHaulmaster();
        mEngine->setTransferCallBack(mCallBack);
    }
    void TearDown() override {
        if (HasFailure())
            std::cerr << "last engine log lines:\n" << mCallBack.logTail(80);
        Destory_QNHaulmaster(mEngine);
    }

    CQNHaulmasterTestPeer peer() {
        return CQNHaulmasterTestPeer(*static_cast<CQNHaulmaster*>(mEngine));
    }

    static std::string path(unsigned id) { return "/f" + std::to_string(id); }

    void appendFiles(unsigned count) {
        for (unsigned id = 1; id <= count; ++id) {
            const std::string content = generatedContent(kSize, id);
            mServer.addFile(path(id), content);
            const std::string file = (mFolder / path(id).substr(1)).string();
            mCallBack.expect(id, file, sha256Hex(content));
            ASSERT_TRUE(AppendHaulmasterItemEx(mEngine, mServer.url(path(id)).c_str(), file.c_str(),
                                               id, kTask, false, static_cast<long long>(kSize), -1,
                                               -1));
        }
    }

    FaultServer mServer;
    ScratchFolder mFolder;
    CheckingCallBack mCallBack;
    IQNHaulmaster* mEngine = nullptr;
};

// A server that froze answers the first request of every file with its head
// and half the body, then falls silent with the connection open, as after a
// network change under a busy task. The transfers reach the low-speed limit
// together: that is one failure, not one per transfer, so a task of more
// transfers than the failure limit survives it, and each file is fetched
// again from where it stopped, on a connection of its own.
TEST_F(LoadStall, TransfersThatStallTogetherCountAsOneFailure) {
    constexpr unsigned kFiles = 12; // more than the failure limit
    peer().mLowSpeedTime = 3;
    appendFiles(kFiles);
    for (unsigned id = 1; id <= kFiles; ++id)
        mServer.addFaults(path(id), {Fault::Stall});
    EXPECT_EQ(mEngine->start(), 0);

    for (unsigned id = 1; id <= kFiles; ++id) {
        SCOPED_TRACE(path(id));
        EXPECT_TRUE(mCallBack.reported(id));
        const std::vector<RecordedRequest> requests = mServer.requestsFor(path(id));
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[1].connection, requests[0].connection);
        EXPECT_EQ(requests[1].header("range"),
                  "bytes=" + std::to_string(kSize / 2) + "-" + std::to_string(kSize - 1));
    }
    EXPECT_EQ(mCallBack.wrongReports(), std::vector<unsigned>{});
    EXPECT_EQ(mCallBack.logLinesContaining("stalled; counted as one failure"), 1u);
    EXPECT_EQ(mCallBack.logLinesContaining("stalled together with another"), kFiles - 1);
}

// A server that stalls every request: each round of retries stalls together
// again and counts anew, so the task still ends at its failure limit instead
// of waiting on the server for good.
TEST_F(LoadStall, AServerThatKeepsStallingStillEndsTheTask) {
    constexpr unsigned kFiles = 3;
    constexpr int32_t kLimit = 3;
    peer().mLowSpeedTime = 2;
    peer().mMaxFailCount = kLimit;
    appendFiles(kFiles);
    for (unsigned id = 1; id <= kFiles; ++id)
        mServer.setPermanentFault(path(id), Fault::HeadersThenSilence);
    EXPECT_EQ(mEngine->start(), -1);

    for (unsigned id = 1; id <= kFiles; ++id) {
        SCOPED_TRACE(path(id));
        EXPECT_FALSE(mCallBack.reported(id));
        EXPECT_EQ(mServer.requestsFor(path(id)).size(), static_cast<size_t>(kLimit))
            << "one failure per round of stalls";
    }
}

// A transfer that stalls on a connection an earlier transfer left open did
// reach its server, though libcurl reports no time for its connect: it is
// counted and logged as a stall.
TEST_F(LoadStall, AStallOnAReusedConnectionIsAStall) {
    peer().mLowSpeedTime = 2;
    peer().mMaxConcurrentTransfers = 1; // one file after the other, on one connection
    appendFiles(2);
    mServer.addFaults(path(2), {Fault::HeadersThenSilence});
    EXPECT_EQ(mEngine->start(), 0);

    const std::vector<RecordedRequest> first = mServer.requestsFor(path(1));
    const std::vector<RecordedRequest> second = mServer.requestsFor(path(2));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 2u);
    ASSERT_EQ(second[0].connection, first[0].connection) << "the stalled request was not on the "
                                                            "first file's connection";
    EXPECT_TRUE(mCallBack.reported(1));
    EXPECT_TRUE(mCallBack.reported(2));
    EXPECT_EQ(mCallBack.logLinesContaining("stalled; counted as one failure"), 1u);
    EXPECT_EQ(mCallBack.logLinesContaining("could not connect"), 0u);
}

// The engine's log, with a wait for a number of lines that hold a text.
class WatchedLog : public IQNHaulmaster_CallBack {
public:
    void onTransferProgress(unsigned int, int) override {}
    void onUniqueItemDidFinished(unsigned int, unsigned int uniqueID) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mFinished.insert(uniqueID);
    }
    void onWriteTxtLog(const char*, const char* text) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLines.emplace_back(text);
        }
        mChanged.notify_all();
    }

    size_t linesContaining(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(text);
    }
    bool finished(unsigned id) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFinished.count(id) > 0;
    }
    // Waits until more than `count` lines hold `text` (true) or close() is
    // called (false).
    bool waitForMoreThan(size_t count, const std::string& text) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mClosed || countLocked(text) > count; });
        return !mClosed;
    }
    void close() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mClosed = true;
        }
        mChanged.notify_all();
    }

private:
    size_t countLocked(const std::string& text) const {
        return static_cast<size_t>(
            std::count_if(mLines.begin(), mLines.end(),
                          [&](const auto& line) { return line.find(text) != std::string::npos; }));
    }

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
    std::set<unsigned> mFinished;
    bool mClosed = false;
};

// How a server on 127.0.0.1 that cannot be reached is made: a listening
// socket that never accepts.
enum class Unreachable {
    // Its accept queue filled with connections of the test's own, so that the
    // kernel drops every further connection request and a client's connect
    // runs into its time-out, as against a server whose packets are lost.
    NeverAccepts,
    // With room in its queue: a connection is made, but nothing sent on it is
    // ever answered, so a TLS handshake never ends.
    NeverAnswers,
};

// An engine whose log is watched, and a server that cannot be reached.
class LoadUnreachable : public ::testing::Test {
protected:
    void SetUp() override {
        qnhaulmaster_init();
        mEngine = Create_QNHaulmaster();
        mEngine->setTransferCallBack(mLog);
    }
    void TearDown() override {
        if (mEngine)
            Destory_QNHaulmaster(mEngine);
        for (int fd : mQueued)
            ::close(fd);
        if (mListener >= 0)
            ::close(mListener);
    }

    void listen(Unreachable how) {
        mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(mListener, 0) << std::strerror(errno);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ASSERT_EQ(bind(mListener, reinterpret_cast<sockaddr*>(&address), length), 0)
            << std::strerror(errno);
        const int backlog = how == Unreachable::NeverAccepts ? 0 : 64;
        ASSERT_EQ(::listen(mListener, backlog), 0) << std::strerror(errno);
        ASSERT_EQ(getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length), 0)
            << std::strerror(errno);
        mPort = ntohs(address.sin_port);
        if (how == Unreachable::NeverAccepts) {
            ASSERT_NO_FATAL_FAILURE(fillAcceptQueue(address));
        }
    }

    // Connects until a connect finds no room: the one that waits in vain
    // shows that the queue is full.
    void fillAcceptQueue(const sockaddr_in& address) {
        const timeval wait{1, 0};
        for (int tries = 0; tries < 8; ++tries) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            mQueued.push_back(fd);
            ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)), 0);
            if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
                continue;
            ASSERT_EQ(errno, EINPROGRESS) << std::strerror(errno);
            return;
        }
        FAIL() << "the listener's accept queue never filled";
    }

    // Runs the task, stopped once more than `count` log lines hold `text`
    // (a second round it should never reach); the task's result.
    int startStoppedPast(size_t count, const std::string& text) {
        std::thread stopper([&] {
            if (mLog.waitForMoreThan(count, text))
                mEngine->stop();
        });
        const int result = mEngine->start();
        mLog.close();
        stopper.join();
        return result;
    }

    // The task ended at its failure limit, with `failures` counted.
    void expectEndedAtFailureLimit(int result, size_t failures) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(mLog.linesContaining("doTransfer_t >= m step [ 674 ]"), 1u)
            << "the task did not end at its failure limit";
        EXPECT_EQ(CQNHaulmasterTestPeer(*static_cast<CQNHaulmaster*>(mEngine)).mFailCount,
                  static_cast<int32_t>(failures))
            << "failures counted";
    }

    std::string serverUrl(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(mPort) + "/";
    }
    std::string url(unsigned id) const { return serverUrl("http") + "f" + std::to_string(id); }

    int mListener = -1;
    uint16_t mPort = 0;
    std::vector<int> mQueued;
    ScratchFolder mFolder;
    WatchedLog mLog;
    IQNHaulmaster* mEngine = nullptr;
};

// Files to a server that never accepts, as many as run at once: every
// transfer ends at the connect time-out. None stalled, having never reached
// the server: each counts one failure, so the first round of time-outs ends
// the task at its failure limit, and each is logged as a failure to connect.
// A task that goes on to a second round is stopped there.
TEST_F(LoadUnreachable, EachConnectTimeOutCountsOneFailure) {
    constexpr unsigned kFiles = 20;
    ASSERT_NO_FATAL_FAILURE(listen(Unreachable::NeverAccepts));
    for (unsigned id = 1; id <= kFiles; ++id) {
        const std::string file = (mFolder / ("f" + std::to_string(id))).string();
        ASSERT_TRUE(AppendHaulmasterItemEx(mEngine, url(id).c_str(), file.c_str(), id, kTask, false,
                                           1000, -1, -1));
    }
    const std::string timedOut = "result==" + std::to_string(CURLE_OPERATION_TIMEDOUT) + " - ";
    const int result = startStoppedPast(kFiles, timedOut);

    const size_t timeOuts = mLog.linesContaining(timedOut);
    expectEndedAtFailureLimit(result, timeOuts);
    EXPECT_GE(timeOuts, 10u);
    EXPECT_LE(timeOuts, kFiles) << "a file timed out twice";
    EXPECT_EQ(mLog.linesContaining("could not connect; counted as one failure"), timeOuts);
    EXPECT_EQ(mLog.linesContaining("stalled"), 0u);
}

struct UnreachableCase {
    const char* name;
    Unreachable how;
};

std::ostream& operator<<(std::ostream& out, const UnreachableCase& unreachable) {
    return out << unreachable.name;
}

class LoadUnreachableBesideReachable : public LoadUnreachable,
                                       public ::testing::WithParamInterface<UnreachableCase> {};

// Files over HTTPS to a server that cannot be reached, more than the failure
// limit, and behind them files to a server that works, all under way at
// once. The transfers to one server over HTTPS wait to share the connection
// the first of them makes; each is held to the connect time-out from its own
// start all the same. So one round of time-outs fails every unreachable
// transfer once and ends the task at its failure limit, and the reachable
// files are in by then. A task that goes on until an unreachable file fails a
// second time is stopped there.
TEST_P(LoadUnreachableBesideReachable, OneRoundOfTimeOutsFailsEveryUnreachableTransfer) {
    const UnreachableCase& unreachable = GetParam();
    constexpr unsigned kUnreachable = 12;
    constexpr unsigned kReachable = 5;
    constexpr uint64_t kSize = 10000;
    ASSERT_NO_FATAL_FAILURE(listen(unreachable.how));
    NginxServer nginx;
    const std::string server = serverUrl("https");
    for (unsigned id = 1; id <= kUnreachable + kReachable; ++id) {
        const std::string name = "f" + std::to_string(id);
        if (id > kUnreachable)
            nginx.addFile(name, kSize, id);
        const std::string source = id > kUnreachable ? nginx.url(name) : server + name;
        ASSERT_TRUE(AppendHaulmasterItemEx(mEngine, source.c_str(), (mFolder / name).c_str(), id,
                                           kTask, false, static_cast<long long>(kSize), -1, -1));
    }
    const std::string notConnected = "could not connect; counted as one failure";
    const int result = startStoppedPast(kUnreachable, notConnected);

    expectEndedAtFailureLimit(result, kUnreachable);
    EXPECT_EQ(mLog.linesContaining(notConnected), kUnreachable);
    EXPECT_EQ(mLog.linesContaining("stalled"), 0u);
    for (unsigned id = kUnreachable + 1; id <= kUnreachable + kReachable; ++id) {
        SCOPED_TRACE("reachable file " + std::to_string(id));
        EXPECT_TRUE(mLog.finished(id));
        EXPECT_EQ(sha256HexOfFile(mFolder / ("f" + std::to_string(id))),
                  sha256Hex(generatedContent(kSize, id)));
    }
}

const UnreachableCase kUnreachableCases[] = {
    {"ServerNeverAccepts", Unreachable::NeverAccepts},
    {"HandshakeNeverAnswered", Unreachable::NeverAnswers},
};

INSTANTIATE_TEST_SUITE_P(Https, LoadUnreachableBesideReachable,
                         ::testing::ValuesIn(kUnreachableCases),
                         [](const ::testing::TestParamInfo<UnreachableCase>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Matrix, Load, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
