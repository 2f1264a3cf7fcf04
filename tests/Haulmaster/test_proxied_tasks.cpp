// Whole download tasks through real proxies on loopback (tinyproxy and
// microsocks), with the proxy taken from CDM_HTTP_PROXY in each of its forms.
// Every file reported finished must hold exactly the server's bytes, and no
// block file may stay behind.

#include "CTransferItem.h"
#include "FaultServer.h"
#include "IQNHaulmaster.h"
#include "ProxyServers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace haulmaster_test {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kSmallBlock = 256 * 1024;

class TaskCallBack final : public IQNHaulmaster_CallBack {
public:
    void onTransferProgress(unsigned int, int) override {}
    void onUniqueItemDidFinished(unsigned int, unsigned int uniqueID) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mFinished.push_back(uniqueID);
    }
    void onWriteTxtLog(const char*, const char* text) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLog.emplace_back(text);
    }

    std::set<unsigned int> finished() {
        std::lock_guard<std::mutex> lock(mMutex);
        return {mFinished.begin(), mFinished.end()};
    }
    size_t logLinesWith(const std::string& text) {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t count = 0;
        for (const std::string& line : mLog)
            count += line.find(text) != std::string::npos;
        return count;
    }

private:
    std::mutex mMutex;
    std::vector<unsigned int> mFinished;
    std::vector<std::string> mLog;
};

struct Download {
    std::string url;
    std::string expected; // the server's bytes
    long long size;       // as given to the engine; -1 unknown
};

class ProxiedTasks : public ::testing::Test {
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

    int run(const std::vector<Download>& downloads) {
        for (size_t i = 0; i < downloads.size(); ++i) {
            EXPECT_TRUE(AppendHaulmasterItemEx(engine, downloads[i].url.c_str(), pathOf(i).c_str(),
                                               static_cast<unsigned>(i + 1), 7, false,
                                               downloads[i].size, -1, -1));
        }
        return engine->start();
    }

    // Every file reported finished, each with the server's bytes, and no
    // block file left.
    void expectAllDelivered(int result, const std::vector<Download>& downloads) {
        EXPECT_EQ(result, 0);
        std::set<unsigned int> expectedIds;
        for (size_t i = 0; i < downloads.size(); ++i) {
            expectedIds.insert(static_cast<unsigned>(i + 1));
            EXPECT_EQ(sha256HexOfFile(pathOf(i)), sha256Hex(downloads[i].expected)) << i;
        }
        EXPECT_EQ(callBack->finished(), expectedIds);
        for (const auto& entry : fs::directory_iterator(folder.path()))
            EXPECT_EQ(entry.path().filename().string().find('_'), std::string::npos)
                << "left behind: " << entry.path();
    }

    ScratchFolder folder;
    std::unique_ptr<TaskCallBack> callBack;
    IQNHaulmaster* engine = nullptr;
};

TEST_F(ProxiedTasks, HttpAndSocksProxies) {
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
}

// libcurl refuses a proxy longer than any text it takes; the transfers must
// then fail rather than go to the origin directly, and the log says why.
TEST_F(ProxiedTasks, RefusedProxySettingSendsNothingDirect) {
    FaultServer origin;
    origin.addFile("/f.bin", generatedContent(1000, 3));
    const std::string refused = "http://127.0.0.1:9/" + std::string(8000001, 'a');
    setenv("CDM_HTTP_PROXY", refused.c_str(), 1);
    newEngine();
    const int result = run({{origin.url("/f.bin"), "", -1}, {origin.url("/f.bin"), "", 1000}});
    unsetenv("CDM_HTTP_PROXY");
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(origin.requests().empty()) << "a request went past the refused proxy";
    EXPECT_TRUE(callBack->finished().empty());
    EXPECT_GT(callBack->logLinesWith("proxy setting refused"), 0u);
}

} // namespace
} // namespace haulmaster_test
