// The libcurl set-up of the engine's size probes and downloads, run against
// real servers on loopback through plain easy handles.

#include "CTransferItem.h"
#include "FaultServer.h"
#include "Haulmaster.h"
#include "Haulmaster_curl.h"
#include "NginxServer.h"
#include "ProxyServers.h"
#include "TestSupport.h"
#include "engine_test_refs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace haulmaster_test {
namespace {

class RecordingCallBack : public IQNHaulmaster_CallBack {
public:
    void onTransferProgress(unsigned int, int) override {}
    void onUniqueItemDidFinished(unsigned int, unsigned int) override {}
    void onWriteTxtLog(const char* tag, const char* text) override {
        std::lock_guard<std::mutex> lock(mMutex);
        EXPECT_STREQ(tag, "");
        mLines.emplace_back(text);
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    bool anyLineContains(const std::string& text) {
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

class TransferSetup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

    void SetUp() override {
        unsetenv("CDM_HTTP_PROXY");
        unsetenv("http_proxy");
        setenv("CUSTOM_USERAGENT", "HaulTest/1.0", 1);
        engine = newEngine();
        unsetenv("CUSTOM_USERAGENT");
        engine->setTransferCallBack(callBack);
        server.addFile("/file.bin", content);
    }

    ItemRef item(const std::string& url, const std::string& name, int64_t size = -1) {
        return ItemRef::adopt(CTransferItemContainer::buildTransferItemContainer(
            url.c_str(), (folder / name).c_str(), 1, 1, false, size, -1, -1));
    }

    CURLcode perform(CURL* handle) {
        const CURLcode result = curl_easy_perform(handle);
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &httpVersion);
        return result;
    }

    CURLcode probe(ITransferItem* target) {
        EasyHandle handle(curl_easy_init(), &curl_easy_cleanup);
        engine->configureCurlForInfo(handle.get(), target);
        return perform(handle.get());
    }

    CURLcode download(ITransferItem* target) {
        void* handle = curl_easy_init();
        engine->configureCurlForTransfer(handle, target);
        const CURLcode result = perform(handle);
        target->didFinishTransfer();
        curl_easy_cleanup(handle);
        return result;
    }

    const std::string content = generatedContent(200000);
    RecordingCallBack callBack;
    EngineRef engine;
    FaultServer server;
    ScratchFolder folder;
    long status = 0;
    long httpVersion = 0;
};

TEST_F(TransferSetup, ProbeAsksForOneByteOverHttp11AndKeepsNothing) {
    const auto target = item(server.url("/file.bin"), "probe.bin");
    EXPECT_EQ(probe(target.get()), CURLE_OK);
    EXPECT_EQ(status, 206);
    EXPECT_EQ(httpVersion, long{CURL_HTTP_VERSION_1_1});
    const auto requests = server.requestsFor("/file.bin");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("range"), "bytes=0-0");
    EXPECT_EQ(requests[0].header("user-agent"), "HaulTest/1.0");
    EXPECT_FALSE(std::filesystem::exists(folder / "probe.bin"));
    EXPECT_EQ(callBack.lines().at(0), "info_line[830] url:[" + server.url("/file.bin") + "]");
    EXPECT_TRUE(callBack.anyLineContains(" bytes\n== Info: "));
}

TEST_F(TransferSetup, DownloadFetchesWholeFileThenResumesPartialOne) {
    const auto whole = item(server.url("/file.bin"), "whole.bin", 200000);
    EXPECT_EQ(download(whole.get()), CURLE_OK);
    EXPECT_TRUE(readFile(folder / "whole.bin") == content);

    std::ofstream(folder / "partial.bin", std::ios::binary) << content.substr(0, 1000);
    const auto partial = item(server.url("/file.bin"), "partial.bin", 200000);
    EXPECT_EQ(download(partial.get()), CURLE_OK);
    EXPECT_EQ(status, 206);
    EXPECT_TRUE(readFile(folder / "partial.bin") == content);

    const auto requests = server.requestsFor("/file.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("range"), "");
    EXPECT_EQ(requests[1].header("range"), "bytes=1000-199999");
    EXPECT_EQ(requests[1].header("user-agent"), "HaulTest/1.0");
    EXPECT_EQ(callBack.lines().at(0), "transfer_line[901] url:[" + server.url("/file.bin") + "]");
}

TEST_F(TransferSetup, BlockAsksForItsOwnRange) {
    CTransferItemContainer::setChildBlockThreshold(65536);
    const auto container = item(server.url("/file.bin"), "split.bin", 200000);
    container->splitFile();
    CTransferItemContainer::resetDefaultBlockThreshold();
    ASSERT_GE(container->childItemCount(), 2);
    const auto block = ItemRef::adopt(container->childItemAtIndex(1));
    EXPECT_EQ(download(block.get()), CURLE_OK);
    EXPECT_EQ(server.requestsFor("/file.bin").at(0).header("range"), "bytes=65536-131071");
    EXPECT_TRUE(readFile(folder / "split.bin_1") == content.substr(65536, 65536));
}

// libcurl's missing-URL error does not say why: one line does.
TEST_F(TransferSetup, UnopenableLocalFileLeavesHandleWithoutUrl) {
    const auto target = item(server.url("/file.bin"), "missing-folder/file.bin", 200000);
    EXPECT_EQ(download(target.get()), CURLE_URL_MALFORMAT);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(callBack.lines(),
              std::vector<std::string>{"transfer_line local file [" +
                                       (folder / "missing-folder/file.bin").string() +
                                       "] cannot be opened: " + std::strerror(ENOENT)});
}

TEST_F(TransferSetup, PasswordsNeverReachTheLog) {
    const std::string url =
        "http://user:url-secret@127.0.0.1:" + std::to_string(server.port()) + "/file.bin";
    const auto target = item(url, "masked.bin", 200000);
    SocksProxy proxy("haul", "proxy secret");
    setenv("CDM_HTTP_PROXY", ("socks5://haul:proxy secret@" + proxy.address()).c_str(), 1);
    EXPECT_EQ(probe(target.get()), CURLE_OK);
    EXPECT_EQ(download(target.get()), CURLE_OK);
    EXPECT_TRUE(readFile(folder / "masked.bin") == content);
    EXPECT_EQ(server.requestsFor("/file.bin").at(0).header("authorization"),
              "Basic dXNlcjp1cmwtc2VjcmV0");
    EXPECT_TRUE(callBack.anyLineContains("url:[http://user:****@127.0.0.1"));
    for (const char* secret : {"url-secret", "proxy secret", "proxy%20secret"})
        EXPECT_FALSE(callBack.anyLineContains(secret)) << secret;
}

TEST_F(TransferSetup, UrlLinesHideAnyPasswordAndLineBreak) {
    const std::string hostAndFile = "127.0.0.1:" + std::to_string(server.port()) + "/file.bin";
    const std::string urls[] = {
        "user:nosch3me@" + hostAndFile, "http://user:it'ssecret@" + hostAndFile,
        "http://user:\"<>[] secret@" + hostAndFile, "http://user:cr\r\nsecret@" + hostAndFile};
    for (const std::string& url : urls) {
        const auto target = item(url, "lines.bin");
        probe(target.get());
    }
    EXPECT_TRUE(callBack.anyLineContains("url:[user:****@127.0.0.1"));
    for (const std::string& line : callBack.lines()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("nosch3me"), std::string::npos) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        if (line.rfind("info_line", 0) == 0) {
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        }
    }
}

// libcurl names the proxy variable it uses, with the value as it was given.
TEST_F(TransferSetup, LibcurlsProxyVariableIsLoggedMasked) {
    HttpProxy proxy;
    const std::string values[] = {"http://haul:envsecret1@" + proxy.address(),
                                  "haul:envsecret1@" + proxy.address(),
                                  "haul:env'secret1 \"x\"@" + proxy.address()};
    for (const std::string& value : values) {
        setenv("http_proxy", value.c_str(), 1);
        const auto target = item(server.url("/file.bin"), "env.bin");
        probe(target.get());
    }
    unsetenv("http_proxy");
    EXPECT_TRUE(callBack.anyLineContains("'http://haul:****@"));
    EXPECT_TRUE(callBack.anyLineContains("== 'haul:****@"));
    EXPECT_FALSE(callBack.anyLineContains("secret1"));
}

TEST_F(TransferSetup, ProxyVariableIsReadForEveryHandle) {
    HttpProxy proxy;
    const auto target = item(server.url("/file.bin"), "proxied.bin");
    setenv("CDM_HTTP_PROXY", proxy.address().c_str(), 1);
    EXPECT_EQ(probe(target.get()), CURLE_OK);
    setenv("CDM_HTTP_PROXY", "", 1);
    EXPECT_EQ(probe(target.get()), CURLE_OK);
    const auto requests = server.requestsFor("/file.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].header("via").find("tinyproxy"), std::string::npos);
    EXPECT_EQ(requests[1].header("via"), "");
}

TEST_F(TransferSetup, TlsIsVerifiedAndProbesAndDownloadsUseHttp2) {
    NginxOptions https;
    https.https = true;
    NginxServer trusted(https);
    const std::string expected = readFile(trusted.addFile("tls.bin", 300000));
    const auto secure = item(trusted.url("tls.bin"), "tls.bin", 300000);
    EXPECT_EQ(probe(secure.get()), CURLE_OK);
    EXPECT_EQ(httpVersion, long{CURL_HTTP_VERSION_2_0});
    EXPECT_EQ(download(secure.get()), CURLE_OK);
    EXPECT_EQ(httpVersion, long{CURL_HTTP_VERSION_2_0});
    EXPECT_TRUE(readFile(folder / "tls.bin") == expected);

    https.trustCertificate = false;
    NginxServer untrusted(https);
    untrusted.addFile("tls.bin", 1000);
    const auto insecure = item(untrusted.url("tls.bin"), "untrusted.bin", 1000);
    EXPECT_EQ(probe(insecure.get()), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(download(insecure.get()), CURLE_PEER_FAILED_VERIFICATION);
}

TEST(DebugCallback, ForwardsOnlyInformationalText) {
    RecordingCallBack callBack;
    const EngineRef engine = newEngine();
    engine->setTransferCallBack(callBack);
    IQNHaulmaster* user = engine.get();
    char text[] = "Connected to host 1\n";
    ASSERT_EQ(sizeof(text) - 1, 20u);
    for (curl_infotype type : {CURLINFO_HEADER_IN, CURLINFO_HEADER_OUT, CURLINFO_DATA_IN,
                               CURLINFO_DATA_OUT, CURLINFO_SSL_DATA_IN, CURLINFO_SSL_DATA_OUT})
        EXPECT_EQ(myCurl_debug_callback(nullptr, type, text, 20, user), 0);
    EXPECT_EQ(myCurl_debug_callback(nullptr, CURLINFO_TEXT, text, 20, nullptr), 0);
    EXPECT_TRUE(callBack.lines().empty());

    EXPECT_EQ(myCurl_debug_callback(nullptr, CURLINFO_TEXT, text, 20, user), 0);
    EXPECT_EQ(myCurl_debug_callback(nullptr, CURLINFO_TEXT, nullptr, 0, user), 0);
    const std::vector<std::string> expected{"20 bytes\n== Info: Connected to host 1\n",
                                            "0 bytes\n== Info: "};
    EXPECT_EQ(callBack.lines(), expected);
}

} // namespace
} // namespace haulmaster_test
