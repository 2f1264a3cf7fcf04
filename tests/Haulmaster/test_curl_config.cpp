// Proxy settings, driven through plain libcurl easy handles against real
// peers on loopback.

#include "FaultServer.h"
#include "Haulmaster_curl.h"
#include "ProxyServers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace haulmaster_test {
namespace {

// libcurl write callback: appends each chunk to the std::string given as userptr and reports every
// byte taken. Returning less would make libcurl end the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* userptr) {
    static_cast<std::string*>(userptr)->append(data, size * count);
    return size * count;
}

struct Fetch {
    CURLcode result = CURLE_OK;
    std::string body;
};

// One GET through a fresh handle; `proxy` goes through ApplyProxySettings.
Fetch fetch(const std::string& url, const std::string& proxy, const std::string& range = "") {
    // The deleter frees the handle on every return, also after a failed EXPECT.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    Fetch fetched;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &fetched.body);
    // An empty range sends no Range header, so the whole file comes back.
    if (!range.empty())
        curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    EXPECT_TRUE(ApplyProxySettings(curl.get(), proxy)) << proxy;
    fetched.result = curl_easy_perform(curl.get());
    return fetched;
}

class CurlGlobal : public ::testing::Test {
protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
    // Clears both cases of the proxy variables libcurl reads, so that no proxy from the shell
    // reaches a test and each test sets only its own.
    void SetUp() override {
        for (const char* name :
             {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
            unsetenv(name);
        server.addFile("/file.bin", content);
    }

    // Member initializers run before SetUp, so content exists when addFile serves it.
    const std::string content = generatedContent(100000);
    FaultServer server;
};

using ProxySettings = CurlGlobal;

TEST_F(ProxySettings, SocksProxyWithEncodedPasswordInAnyCase) {
    const std::string password = "p@ss w:rd!%";
    SocksProxy proxy("haul", password);
    // The scheme is matched in any case, and socks5h lets the proxy resolve the host name.
    for (const std::string scheme : {"socks5://", "SoCkS5://", "socks5h://"}) {
        const std::string value = scheme + "haul:" + password + "@" + proxy.address();
        // The range "10-19" is inclusive: 10 bytes, which matches substr(10, 10).
        const Fetch fetched = fetch(server.url("/file.bin"), value, "10-19");
        EXPECT_EQ(fetched.result, CURLE_OK) << value;
        EXPECT_EQ(fetched.body, content.substr(10, 10)) << value;
    }
    const Fetch refused = fetch(server.url("/file.bin"), "socks5://haul:wrong@" + proxy.address());
    EXPECT_NE(refused.result, CURLE_OK);
    // Three requests, one for each scheme; the fetch with the wrong password never reaches the
    // server.
    EXPECT_EQ(server.requestsFor("/file.bin").size(), 3u);
}

TEST_F(ProxySettings, EmptyValueLeavesLibcurlsOwnProxyVariables) {
    HttpProxy proxy;
    // Only the environment names the proxy. The empty value must leave it in force, as the proxy's
    // Via header on the request shows.
    setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
    const Fetch fetched = fetch(server.url("/file.bin"), "");
    unsetenv("http_proxy");
    EXPECT_EQ(fetched.result, CURLE_OK);
    ASSERT_EQ(server.requestsFor("/file.bin").size(), 1u);
    EXPECT_NE(server.requestsFor("/file.bin")[0].header("via").find("tinyproxy"),
              std::string::npos);
}

} // namespace
} // namespace haulmaster_test
