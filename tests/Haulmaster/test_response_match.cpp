// A response reaches a download's file only when it answers that download's
// request. Over multiplexed HTTP/2 connections libcurl has been seen to hand
// one stream's response to another transfer (another block's range, another
// file's whole body); such a body must be refused, never joined into a file
// that is then reported finished.

#include "CTransferItem.h"
#include "FaultServer.h"
#include "IQNHaulmaster.h"
#include "TestSupport.h"
#include "ZoTransferBody.h"
#include "engine_test_callback.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace haulmaster_test {
namespace {

constexpr uint32_t kBlock = 16 * 1024;
constexpr int64_t kSize = 3 * kBlock + 17;

struct WriterCase {
    const char* what;
    const char* rangeSent; // "" for none
    ZoRequestedBytes told; // what the writer was told the request asked for
    bool accepted;
};

// One real transfer from the fault server through the writer; returns the
// bytes that reached the file and libcurl's result through `result`.
std::string fetchThroughWriter(const std::string& url, const WriterCase& c, CURLcode& result,
                               const std::filesystem::path& path) {
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb+"),
                                                       &std::fclose);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    ZoTransferBody body;
    body.begin(curl.get(), file.get(), c.told);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, ZoTransferBody::write);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (*c.rangeSent)
        curl_easy_setopt(curl.get(), CURLOPT_RANGE, c.rangeSent);
    result = curl_easy_perform(curl.get());
    file.reset();
    return readFile(path);
}

TEST(ResponseMatch, WriterTakesOnlyTheAnswerToItsOwnRequest) {
    curl_global_init(CURL_GLOBAL_ALL);
    FaultServer server;
    const std::string content = generatedContent(kSize, 3);
    server.addFile("/f.bin", content);
    ScratchFolder folder;
    const WriterCase cases[] = {
        {"the range asked for", "100-199", {100, 199, kSize}, true},
        {"an open range asked for", "100-", {100, -1, kSize}, true},
        {"the whole file asked for", "", {-1, -1, kSize}, true},
        {"a whole file of unknown size", "", {-1, -1, -1}, true},
        {"a 206 to a request without a range", "0-99", {-1, -1, -1}, false},
        {"a 206 ending elsewhere", "100-199", {100, 299, kSize}, false},
        {"a 206 of a resource of another size", "100-199", {100, 199, kSize + 1}, false},
        {"a 206 starting elsewhere", "100-199", {0, 199, kSize}, false},
        {"a 200 of a resource of another size", "", {-1, -1, kSize - 1}, false},
        {"a 200 of another size to a block", "", {100, 199, 2 * kSize}, false},
    };
    for (const WriterCase& c : cases) {
        CURLcode result = CURLE_OK;
        const std::string got = fetchThroughWriter(server.url("/f.bin"), c, result, folder / "out");
        if (c.accepted) {
            EXPECT_EQ(result, CURLE_OK) << c.what;
            EXPECT_FALSE(got.empty()) << c.what;
            EXPECT_NE(content.find(got), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(result, CURLE_WRITE_ERROR) << c.what;
            EXPECT_TRUE(got.empty()) << c.what << ": " << got.size() << " bytes written";
        }
    }
}

// Whole tasks whose server hands back another resource than the file the
// host described: nothing may be reported finished.
TEST(ForeignResponses, AreNeverReportedAsTheFile) {
    struct Case {
        const char* name;
        int64_t served;    // the length of what comes back
        bool ignoreRanges; // whole bodies (200) instead of the ranges asked for
        int64_t described; // the size the host gives
    } cases[] = {
        // Another file's whole body for the blocks: longer than a block, it
        // would pass for a server that ignores ranges.
        {"/longer-whole", kSize - 5, true, kSize},
        // Another file's ranges at the same offsets: every block the right
        // length, the joined file the wrong one.
        {"/same-offsets", kSize + kBlock, false, kSize},
        // Another file's body for a small whole file.
        {"/small-whole", 5000, true, 1},
    };
    qnhaulmaster_init();
    CTransferItemContainer::setChildBlockThreshold(kBlock);
    FaultServer server;
    ScratchFolder folder;
    uint32_t seed = 1;
    for (const Case& c : cases) {
        server.addFile(c.name, generatedContent(static_cast<uint64_t>(c.served), seed++));
        if (c.ignoreRanges)
            server.setPermanentFault(c.name, Fault::IgnoreRange);
        const std::string path = (folder / (c.name + 1)).string();
        RecordingCallBack callBack;
        IQNHaulmaster* engine = Create_QNHaulmaster();
        engine->setTransferCallBack(callBack);
        ASSERT_TRUE(AppendHaulmasterItemEx(engine, server.url(c.name).c_str(), path.c_str(), 1, 9,
                                           false, c.described, -1, -1));
        EXPECT_EQ(engine->start(), -1) << c.name;
        Destory_QNHaulmaster(engine);
        EXPECT_TRUE(callBack.finished().empty()) << c.name;
        EXPECT_FALSE(server.requestsFor(c.name).empty()) << c.name;
        std::error_code ignored;
        EXPECT_NE(std::filesystem::file_size(path, ignored), static_cast<uintmax_t>(c.described))
            << c.name;
    }
    CTransferItemContainer::resetDefaultBlockThreshold();
}

} // namespace
} // namespace haulmaster_test
