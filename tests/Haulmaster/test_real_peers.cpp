// Whole tasks of the engine against real peers on loopback: nginx over
// HTTP/1.1 and over TLS with HTTP/2, tinyproxy and microsocks, and the
// fault-injecting server, with several files at once and faults mixed
// across their requests. Every file reported finished must hold exactly the
// server's bytes, and no block file may stay behind.

#include "CTransferItem.h"
#include "FaultServer.h"
#include "IQNHaulmaster.h"
#include "NginxServer.h"
#include "ProxyServers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace haulmaster_test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kSmallBlock = 256 * 1024;

class TaskCallBack : public IQNHaulmaster_CallBack {
public:
    void onTransferProgress(unsigned int, int progress) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mProgress.push_back(progress);
    }
    void onUniqueItemDidFinished(unsigned int, unsigned int uniqueID) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mFinished.push_back(uniqueID);
    }
    void onWriteTxtLog(const char*, const char*) override {}

    std::set<unsigned int> finished() {
        std::lock_guard<std::mutex> lock(mMutex);
        return {mFinished.begin(), mFinished.end()};
    }
    std::vector<int> progress() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mProgress;
    }

private:
    std::mutex mMutex;
    std::vector<unsigned int> mFinished;
    std::vector<int> mProgress;
};

struct Download {
    std::string url;
    std::string expected; // the server's bytes
    long long size;       // as given to the engine; -1 unknown
};

class RealPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qnhaulmaster_init(); }

    void SetUp() override {
        for (const char* name : {"CDM_HTTP_PROXY", "http_proxy", "https_proxy", "all_proxy"})
            unsetenv(name);
        CTransferItemContainer::setChildBlockThreshold(kSmallBlock);
        newEngine();
    }

    void TearDown() override {
        Destory_QNHaulmaster(engine);
        CTransferItemContainer::resetDefaultBlockThreshold();
    }

    // A fresh engine and callback object, so reports of an earlier task do not count.
    void newEngine() {
        Destory_QNHaulmaster(engine);
        callBack = std::make_unique<TaskCallBack>();
        engine = Create_QNHaulmaster();
        engine->setTransferCallBack(*callBack);
    }

    fs::path pathOf(size_t index) const { return folder / ("file" + std::to_string(index)); }

    void append(const std::vector<Download>& downloads) {
        for (size_t i = 0; i < downloads.size(); ++i) {
            ASSERT_TRUE(AppendHaulmasterItemEx(engine, downloads[i].url.c_str(), pathOf(i).c_str(),
                                               static_cast<unsigned>(i + 1), 7, false,
                                               downloads[i].size, -1, -1));
        }
    }

    int run(const std::vector<Download>& downloads) {
        append(downloads);
        return engine->start();
    }

    // Every file reported finished holds the server's bytes; no block file
    // is left. Returns how many files were reported finished.
    size_t expectOnlyCorrectFilesFinished(const std::vector<Download>& downloads) {
        const std::set<unsigned int> finished = callBack->finished();
        for (unsigned int id : finished) {
            EXPECT_GE(id, 1u);
            EXPECT_LE(id, downloads.size());
            if (id < 1 || id > downloads.size())
                continue;
            EXPECT_EQ(sha256HexOfFile(pathOf(id - 1)), sha256Hex(downloads[id - 1].expected))
                << "file " << id;
        }
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find('_'), std::string::npos) << "left behind: " << name;
        }
        return finished.size();
    }

    void expectAllDelivered(int result, const std::vector<Download>& downloads) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(expectOnlyCorrectFilesFinished(downloads), downloads.size());
    }

    TempDir folder;
    std::unique_ptr<TaskCallBack> callBack;
    IQNHaulmaster* engine = nullptr;
};

Download nginxFile(NginxServer& server, const std::string& name, uint64_t size, bool giveSize,
                   uint32_t seed) {
    const std::string content = readFile(server.addFile(name, size, seed));
    return {server.url(name), content, giveSize ? static_cast<long long>(size) : -1};
}

TEST_F(RealPeers, SplitAndWholeFilesOverHttp2WithTls) {
    NginxOptions https;
    https.https = true;
    https.keepaliveRequests = 3;
    NginxServer server(https);
    const std::vector<Download> downloads{
        nginxFile(server, "split.bin", 3 * kMiB + 17, true, 1),
        nginxFile(server, "whole.bin", 700000, false, 2),
        nginxFile(server, "tiny.bin", 1, true, 3),
    };
    expectAllDelivered(run(downloads), downloads);
    const std::vector<int> progress = callBack->progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
}

TEST_F(RealPeers, CertificateThatDoesNotVerifyFailsTheTask) {
    NginxOptions https;
    https.https = true;
    https.trustCertificate = false;
    NginxServer server(https);
    const std::vector<Download> downloads{nginxFile(server, "f.bin", 1000, true, 1)};
    EXPECT_EQ(run(downloads), -1);
    EXPECT_EQ(expectOnlyCorrectFilesFinished(downloads), 0u);
}

TEST_F(RealPeers, BlockEdgesAtTheDefaultBlockSize) {
    CTransferItemContainer::resetDefaultBlockThreshold();
    NginxServer server;
    const std::vector<Download> downloads{
        nginxFile(server, "below.bin", 30 * kMiB - 1, true, 1),
        nginxFile(server, "above.bin", 30 * kMiB + 1, true, 2),
    };
    expectAllDelivered(run(downloads), downloads);
}

TEST_F(RealPeers, RangesIgnoredByTheServer) {
    NginxOptions noRanges;
    noRanges.noRanges = true;
    NginxServer server(noRanges);
    const std::vector<Download> downloads{
        nginxFile(server, "split.bin", 2 * kMiB + 5, true, 1),
        nginxFile(server, "whole.bin", 300000, false, 2),
    };
    expectAllDelivered(run(downloads), downloads);
}

TEST_F(RealPeers, HttpAndSocksProxies) {
    FaultServer origin;
    const std::string content = generatedContent(kMiB + 3, 9);
    origin.addFile("/f.bin", content);
    HttpProxy http;
    const std::string password = "p@ss w:rd!";
    SocksProxy socks("haul", password);
    const std::vector<std::string> proxies{http.address(), "http://" + http.address(),
                                           "SoCkS5://haul:" + password + "@" + socks.address()};
    for (const std::string& proxy : proxies) {
        setenv("CDM_HTTP_PROXY", proxy.c_str(), 1);
        newEngine();
        const std::vector<Download> downloads{{origin.url("/f.bin"), content, -1},
                                              {origin.url("/f.bin"), content, kMiB + 3}};
        expectAllDelivered(run(downloads), downloads);
        fs::remove_all(folder.path());
        fs::create_directories(folder.path());
    }
    size_t viaHttpProxy = 0;
    for (const RecordedRequest& request : origin.requestsFor("/f.bin"))
        viaHttpProxy += request.header("via").find("tinyproxy") != std::string::npos;
    EXPECT_GT(viaHttpProxy, 0u);
    EXPECT_LT(viaHttpProxy, origin.requestsFor("/f.bin").size());

    setenv("CDM_HTTP_PROXY", ("socks5://haul:wrong@" + socks.address()).c_str(), 1);
    newEngine();
    const std::vector<Download> refused{{origin.url("/f.bin"), content, 1000}};
    EXPECT_EQ(run(refused), -1);
}

TEST_F(RealPeers, FaultsMixedAcrossSeveralFiles) {
    FaultServer server;
    struct Case {
        std::string path;
        std::vector<Fault> faults;
        long long sizeGiven; // -1: probe, then one stream
    };
    const std::vector<Case> cases{
        {"/reset-once", {Fault::ResetMidBody}, 3 * kSmallBlock + 11},
        {"/errors", {Fault::ServerError, Fault::Unavailable, Fault::NotFound}, 2 * kSmallBlock},
        {"/wrong-range", {Fault::WrongContentRange, Fault::WrongContentRange}, 2 * kSmallBlock + 1},
        {"/ignored-range", {Fault::IgnoreRange, Fault::IgnoreRange}, 3 * kSmallBlock},
        {"/redirect-chunked", {Fault::Redirect, Fault::ChunkedNoLength}, -1},
        {"/unknown-size", {Fault::None, Fault::ResetMidBody}, -1},
    };
    std::vector<Download> downloads;
    for (size_t i = 0; i < cases.size(); ++i) {
        const uint64_t size = cases[i].sizeGiven > 0 ? cases[i].sizeGiven : 400000;
        std::string content = generatedContent(size, static_cast<uint32_t>(i + 20));
        server.addFile(cases[i].path, content);
        server.addFaults(cases[i].path, cases[i].faults);
        downloads.push_back({server.url(cases[i].path), std::move(content), cases[i].sizeGiven});
    }
    expectAllDelivered(run(downloads), downloads);
}

TEST_F(RealPeers, NineFailuresInARowAreRetried) {
    FaultServer server;
    const std::string content = generatedContent(5000);
    server.addFile("/f.bin", content);
    server.addFaults("/f.bin", std::vector<Fault>(9, Fault::ResetMidBody));
    const std::vector<Download> downloads{{server.url("/f.bin"), content, 5000}};
    expectAllDelivered(run(downloads), downloads);
    EXPECT_EQ(server.requestsFor("/f.bin").size(), 10u);
}

TEST_F(RealPeers, TenFailuresInARowEndTheTask) {
    FaultServer server;
    const std::string content = generatedContent(5000);
    server.addFile("/f.bin", content);
    server.addFaults("/f.bin", std::vector<Fault>(10, Fault::ResetMidBody));
    const std::vector<Download> downloads{{server.url("/f.bin"), content, 5000}};
    EXPECT_EQ(run(downloads), -1);
    EXPECT_EQ(expectOnlyCorrectFilesFinished(downloads), 0u);
    EXPECT_EQ(server.requestsFor("/f.bin").size(), 10u);
}

TEST_F(RealPeers, StoppedTaskResumesFromItsPartialFiles) {
    NginxOptions slow;
    slow.limitRate = "500k";
    NginxServer server(slow);
    const std::vector<Download> downloads{
        nginxFile(server, "split.bin", 3 * kMiB, true, 1),
        nginxFile(server, "whole.bin", kMiB, false, 2),
    };
    append(downloads);
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        engine->stop();
    });
    EXPECT_EQ(engine->start(), -1);
    stopper.join();
    EXPECT_GT(fs::file_size(pathOf(1)), 0u);

    engine->setIsCanceled(false);
    expectAllDelivered(run(downloads), downloads);
}

// A server that refuses requests beyond a few at once (nginx counts every
// HTTP/2 stream as one) answers most blocks with 503, and those failures may
// reach the failure limit before a block finishes. Whatever the result,
// nothing wrong may be reported finished and no block file may stay.
TEST_F(RealPeers, ServerLimitingConcurrentRequests) {
    for (const bool https : {false, true}) {
        newEngine();
        NginxOptions limited;
        limited.https = https;
        limited.limitConnections = 2;
        limited.limitRate = "4m";
        NginxServer server(limited);
        const std::vector<Download> downloads{
            nginxFile(server, "split.bin", 8 * kSmallBlock, true, 1)};
        const int result = run(downloads);
        const size_t finished = expectOnlyCorrectFilesFinished(downloads);
        EXPECT_EQ(finished, result == 0 ? 1u : 0u);
        std::printf("limit_conn 2 over %s: start gave %d, %zu of 1 file finished\n",
                    https ? "HTTP/2" : "HTTP/1.1", result, finished);
        fs::remove_all(folder.path());
        fs::create_directories(folder.path());
    }
}

// A local file that already holds the whole file: with its size given it
// completes without a request; without, the probe gives no usable size and
// the server answers the resume from its end with 416. Either way the file
// stays intact.
TEST_F(RealPeers, LocalFileAlreadyWhole) {
    FaultServer server;
    const std::string content = generatedContent(5000);
    server.addFile("/f.bin", content);
    std::ofstream(pathOf(0), std::ios::binary) << content;
    const std::vector<Download> known{{server.url("/f.bin"), content, 5000}};
    expectAllDelivered(run(known), known);
    EXPECT_TRUE(server.requests().empty());

    newEngine();
    const std::vector<Download> unknown{{server.url("/f.bin"), content, -1}};
    const int result = run(unknown);
    EXPECT_EQ(expectOnlyCorrectFilesFinished(unknown), result == 0 ? 1u : 0u);
    EXPECT_TRUE(readFile(pathOf(0)) == content);
    std::printf("whole local file of unknown size: start gave %d after %zu requests\n", result,
                server.requests().size());
}

} // namespace
} // namespace haulmaster_test
