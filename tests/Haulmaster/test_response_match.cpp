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

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace haulmaster_test {
namespace {

constexpr uint32_t kBlock = 16 * 1024;
constexpr int64_t kSize = 3 * kBlock + 17;

struct WriterCase {
    const char* what;
    Fault fault;
    const char* rangeSent; // "" for none
    ZoRequestedBytes told; // what the writer was told the request asked for
    // What must reach the file: `count` bytes of the file from `first`
    // (-1: to its end) and then `junk` bytes of the server's filler; a
    // refused body leaves nothing.
    bool accepted;
    int64_t first = 0;
    int64_t count = 0;
    size_t junk = 0;
};

// One real transfer from the fault server through the writer; returns the
// bytes that reached the file and libcurl's result through `result`.
std::string fetchThroughWriter(FaultServer& server, const WriterCase& c, CURLcode& result,
                               const std::filesystem::path& path) {
    server.addFaults("/f.bin", {c.fault});
    std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wb+"),
                                                       &std::fclose);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    ZoTransferBody body;
    body.begin(curl.get(), file.get(), c.told);
    curl_easy_setopt(curl.get(), CURLOPT_URL, server.url("/f.bin").c_str());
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
        {"the range asked for", Fault::None, "100-199", {100, 199, kSize}, true, 100, 100},
        {"an open range asked for", Fault::None, "100-", {100, -1, kSize}, true, 100, -1},
        {"the whole file asked for", Fault::None, "", {-1, -1, kSize}, true, 0, -1},
        {"a whole file of unknown size", Fault::None, "", {-1, -1, -1}, true, 0, -1},
        {"a longer 200 of unknown size",
         Fault::LongerBodyChunked,
         "",
         {-1, -1, -1},
         true,
         0,
         -1,
         64},
        {"a 206 to a request without a range", Fault::None, "0-99", {-1, -1, -1}, false},
        {"a 206 ending elsewhere", Fault::None, "100-199", {100, 299, kSize}, false},
        {"a 206 of a resource of another size",
         Fault::None,
         "100-199",
         {100, 199, kSize + 1},
         false},
        {"a 206 starting elsewhere", Fault::None, "100-199", {0, 199, kSize}, false},
        {"a 200 of a resource of another size", Fault::None, "", {-1, -1, kSize - 1}, false},
        {"a 200 of another size to a block", Fault::None, "", {100, 199, 2 * kSize}, false},
        {"a 206 longer than its range", Fault::LongerBody, "100-199", {100, 199, kSize}, false},
        {"a chunked 206 longer than its range",
         Fault::LongerBodyChunked,
         "100-199",
         {100, 199, kSize},
         false},
        {"a 206 longer than its range, ended by a close",
         Fault::LongerBodyUntilClose,
         "100-199",
         {100, 199, kSize},
         false},
        {"a 200 longer than the file", Fault::LongerBody, "", {-1, -1, kSize}, false},
        {"a chunked 200 longer than the file",
         Fault::LongerBodyChunked,
         "",
         {-1, -1, kSize},
         false},
        {"a 200 longer than the file, ended by a close",
         Fault::LongerBodyUntilClose,
         "",
         {-1, -1, kSize},
         false},
        {"an endless 200", Fault::EndlessChunked, "", {-1, -1, kSize}, false},
        {"an endless 200 to a range", Fault::EndlessChunked, "100-199", {100, 199, kSize}, false},
        {"a Content-Range with plus signs",
         Fault::SignedRangeNumbers,
         "0-99",
         {0, 99, kSize},
         false},
        {"a Content-Range starting at minus zero",
         Fault::NegativeRangeStart,
         "0-99",
         {0, 99, kSize},
         false},
    };
    for (const WriterCase& c : cases) {
        CURLcode result = CURLE_OK;
        const std::string got = fetchThroughWriter(server, c, result, folder / "out");
        if (c.accepted) {
            const size_t count = c.count < 0 ? std::string::npos : static_cast<size_t>(c.count);
            EXPECT_EQ(result, CURLE_OK) << c.what;
            EXPECT_TRUE(got == content.substr(static_cast<size_t>(c.first), count) +
                                   std::string(c.junk, 'X'))
                << c.what << ": " << got.size() << " bytes written";
        } else {
            EXPECT_EQ(result, CURLE_WRITE_ERROR) << c.what;
            EXPECT_TRUE(got.empty()) << c.what << ": " << got.size() << " bytes written";
        }
    }
}

// Notes the largest size each file of a folder reaches, looked at whenever
// the engine writes a log line, that is between any two steps of a task.
class SizeWatch : public RecordingCallBack {
public:
    explicit SizeWatch(std::filesystem::path folder) : mFolder(std::move(folder)) {}

    void onWriteTxtLog(const char* tag, const char* text) override {
        RecordingCallBack::onWriteTxtLog(tag, text);
        std::lock_guard<std::mutex> lock(mSizesMutex);
        for (const auto& entry : std::filesystem::directory_iterator(mFolder)) {
            uintmax_t& largest = mLargest[entry.path().filename().string()];
            largest = std::max(largest, entry.file_size());
        }
    }

    std::map<std::string, uintmax_t> largest() const {
        std::lock_guard<std::mutex> lock(mSizesMutex);
        return mLargest;
    }

private:
    std::filesystem::path mFolder;
    mutable std::mutex mSizesMutex;
    std::map<std::string, uintmax_t> mLargest;
};

// Servers that send more than was asked for, or something else than the
// file: no byte beyond what the answer may hold reaches the disk, nothing
// wrong is reported, and an honest answer then gives the right file.
TEST(OverlongResponses, NeverReachTheFile) {
    const std::string kClaimSuffix = ".haulmaster-claim";
    // Blocks larger than a file stream's buffer, so that what is written
    // reaches the disk at once.
    constexpr int64_t kSmallBlock = 16 * 1024;
    constexpr int64_t kFile = 3 * kSmallBlock;
    struct Case {
        const char* name;
        Fault fault;
        bool split;     // blocks of kSmallBlock, else one whole-file download
        bool permanent; // every answer misbehaves until the fault is lifted
        int64_t largestBlockFile;
    } cases[] = {
        {"/206-longer", Fault::LongerBody, true, false, kSmallBlock},
        {"/206-longer-chunked", Fault::LongerBodyChunked, true, false, kSmallBlock},
        {"/206-longer-until-close", Fault::LongerBodyUntilClose, true, true, kSmallBlock},
        {"/200-longer", Fault::LongerBody, false, false, 0},
        {"/200-longer-chunked", Fault::LongerBodyChunked, false, false, 0},
        {"/200-longer-until-close", Fault::LongerBodyUntilClose, false, true, 0},
        {"/endless", Fault::EndlessChunked, false, false, 0},
        {"/endless-blocks", Fault::EndlessChunked, true, false, kFile},
        {"/portal", Fault::PortalPage, false, false, 0},
        {"/portal-blocks", Fault::PortalPage, true, true, kFile},
    };
    qnhaulmaster_init();
    CTransferItemContainer::setChildBlockThreshold(kSmallBlock);
    FaultServer server;
    uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = generatedContent(kFile, seed++);
        server.addFile(c.name, content);
        if (c.permanent)
            server.setPermanentFault(c.name, c.fault);
        else
            server.addFaults(c.name, {c.fault});
        ScratchFolder folder;
        const std::string name = c.name + 1;
        const std::string path = folder.file(name);
        SizeWatch watch(folder.path());
        IQNHaulmaster* engine = Create_QNHaulmaster();
        engine->setTransferCallBack(watch);
        auto run = [&] {
            AppendHaulmasterItemEx(engine, server.url(c.name).c_str(), path.c_str(), 1, 9, !c.split,
                                   kFile, -1, -1);
            return engine->start();
        };
        if (c.permanent) {
            EXPECT_EQ(run(), -1);
            EXPECT_TRUE(watch.finished().empty());
            server.setPermanentFault(c.name, Fault::None);
            engine->setIsCanceled(false);
        }
        EXPECT_EQ(run(), 0);
        Destory_QNHaulmaster(engine);
        EXPECT_TRUE(readFile(path) == content) << readFile(path).size() << " bytes";
        EXPECT_EQ(watch.finished().size(), 1u);
        for (const auto& [file, largest] : watch.largest()) {
            // A claim file holds no byte of any answer, only its name's role.
            if (file.size() > kClaimSuffix.size() &&
                file.compare(file.size() - kClaimSuffix.size(), kClaimSuffix.size(),
                             kClaimSuffix) == 0)
                continue;
            const bool isBlock = file != name;
            EXPECT_LE(largest, static_cast<uintmax_t>(isBlock ? c.largestBlockFile : kFile))
                << file;
        }
    }
    CTransferItemContainer::resetDefaultBlockThreshold();
}

// Other URL schemes have no Content-Range to check: the size the host gave
// is the bound.
TEST(OverlongResponses, FileUrlLongerThanItsKnownSizeNeverReachesTheFile) {
    qnhaulmaster_init();
    ScratchFolder source;
    const std::string origin = source.file("origin.bin");
    // Larger than the file stream's buffer, so that bytes written reach the disk.
    writeFile(origin, generatedContent(100000, 5));
    ScratchFolder folder;
    const std::string path = folder.file("copy.bin");
    SizeWatch watch(folder.path());
    IQNHaulmaster* engine = Create_QNHaulmaster();
    engine->setTransferCallBack(watch);
    ASSERT_TRUE(AppendHaulmasterItemEx(engine, ("file://" + origin).c_str(), path.c_str(), 1, 9,
                                       true, 90000, -1, -1));
    EXPECT_EQ(engine->start(), -1);
    Destory_QNHaulmaster(engine);
    EXPECT_TRUE(watch.finished().empty());
    EXPECT_LE(watch.largest()["copy.bin"], 90000u);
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
