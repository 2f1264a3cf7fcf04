// Proxy settings and the test servers, driven through plain libcurl easy
// handles against real peers on loopback.

#include "FaultServer.h"
#include "Haulmaster_curl.h"
#include "NginxServer.h"
#include "ProxyServers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace haulmaster_test {
namespace {

size_t collect(char* data, size_t size, size_t count, void* userptr) {
    static_cast<std::string*>(userptr)->append(data, size * count);
    return size * count;
}

struct Fetch {
    CURLcode result = CURLE_OK;
    long status = 0;
    long httpVersion = 0;
    std::string body;
};

// One GET through a fresh handle; `proxy` goes through ApplyProxySettings.
Fetch fetch(const std::string& url, const std::string& proxy, const std::string& range = "",
            long timeoutMs = 0) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    Fetch fetched;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &fetched.body);
    if (!range.empty())
        curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    if (timeoutMs > 0)
        curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeoutMs);
    EXPECT_TRUE(ApplyProxySettings(curl.get(), proxy)) << proxy;
    fetched.result = curl_easy_perform(curl.get());
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &fetched.status);
    curl_easy_getinfo(curl.get(), CURLINFO_HTTP_VERSION, &fetched.httpVersion);
    return fetched;
}

class CurlGlobal : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
            unsetenv(name);
        server.addFile("/file.bin", content);
    }

    const std::string content = generatedContent(100000);
    FaultServer server;
};

using ProxySettings = CurlGlobal;

TEST_F(ProxySettings, SocksProxyWithEncodedPasswordInAnyCase) {
    const std::string password = "p@ss w:rd!%";
    SocksProxy proxy("haul", password);
    for (const std::string scheme : {"socks5://", "SoCkS5://", "socks5h://"}) {
        const std::string value = scheme + "haul:" + password + "@" + proxy.address();
        const Fetch fetched = fetch(server.url("/file.bin"), value, "10-19");
        EXPECT_EQ(fetched.result, CURLE_OK) << value;
        EXPECT_EQ(fetched.body, content.substr(10, 10)) << value;
    }
    const Fetch refused = fetch(server.url("/file.bin"), "socks5://haul:wrong@" + proxy.address());
    EXPECT_NE(refused.result, CURLE_OK);
    EXPECT_EQ(server.requestsFor("/file.bin").size(), 3u);
}

TEST_F(ProxySettings, EmptyValueLeavesLibcurlsOwnProxyVariables) {
    HttpProxy proxy;
    setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
    const Fetch fetched = fetch(server.url("/file.bin"), "");
    unsetenv("http_proxy");
    EXPECT_EQ(fetched.result, CURLE_OK);
    ASSERT_EQ(server.requestsFor("/file.bin").size(), 1u);
    EXPECT_NE(server.requestsFor("/file.bin")[0].header("via").find("tinyproxy"),
              std::string::npos);
}

using FaultServerPeer = CurlGlobal;

TEST_F(FaultServerPeer, ServesRangesAndEachFaultOnce) {
    struct Case {
        Fault fault;
        CURLcode result;
        long status;
        std::string body;
    };
    const std::string half = content.substr(1000, 500);
    const std::string html = "<html>";
    const Case cases[] = {
        {Fault::None, CURLE_OK, 206, content.substr(1000, 1000)},
        {Fault::NotFound, CURLE_OK, 404, html},
        {Fault::ServerError, CURLE_OK, 500, html},
        {Fault::Unavailable, CURLE_OK, 503, html},
        {Fault::ResetMidBody, CURLE_RECV_ERROR, 206, half},
        {Fault::Stall, CURLE_OPERATION_TIMEDOUT, 206, half},
        {Fault::HeadersThenSilence, CURLE_OPERATION_TIMEDOUT, 206, ""},
        {Fault::IgnoreRange, CURLE_OK, 200, content},
        {Fault::WrongContentRange, CURLE_OK, 206, content.substr(1001, 999)},
        {Fault::Redirect, CURLE_OK, 206, content.substr(1000, 1000)},
        {Fault::ChunkedNoLength, CURLE_OK, 206, content.substr(1000, 1000)},
    };
    for (const Case& c : cases) {
        server.addFaults("/file.bin", {c.fault});
        const Fetch fetched = fetch(server.url("/file.bin"), "", "1000-1999", 1000);
        const int index = static_cast<int>(&c - cases);
        EXPECT_EQ(fetched.result, c.result) << index;
        EXPECT_EQ(fetched.status, c.status) << index;
        if (c.body == html) {
            EXPECT_EQ(fetched.body.rfind(html, 0), 0u) << index;
        } else {
            EXPECT_TRUE(fetched.body == c.body) << index << ": " << fetched.body.size() << " bytes";
        }
    }
    EXPECT_EQ(fetch(server.url("/missing"), "").status, 404);
    EXPECT_EQ(fetch(server.url("/file.bin"), "", "100000-").status, 416);
    const auto requests = server.requestsFor("/file.bin");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().header("range"), "bytes=1000-1999");
}

using NginxPeer = CurlGlobal;

TEST_F(NginxPeer, PlainHttpHonoursOrIgnoresRanges) {
    NginxOptions noRanges;
    noRanges.noRanges = true;
    NginxServer ranged;
    NginxServer whole(noRanges);
    const std::string expected = readFile(ranged.addFile("f.bin", 5000));
    whole.addFile("f.bin", 5000);
    const Fetch part = fetch(ranged.url("f.bin"), "", "100-199");
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == expected.substr(100, 100));
    const Fetch all = fetch(whole.url("f.bin"), "", "100-199");
    EXPECT_EQ(all.status, 200);
    EXPECT_TRUE(all.body == expected);
}

} // namespace
} // namespace haulmaster_test
