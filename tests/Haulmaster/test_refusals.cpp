// Answers that a download's file must not take: error pages, answers to
// another request, bodies past their bound, and a resume point past the end
// of the server's file. None reaches the file or is reported finished, and
// the log tells each one by what came and what was asked for.

#include "CTransferItem.h"
#include "FaultServer.h"
#include "IQNHaulmaster.h"
#include "LighttpdServer.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "engine_test_callback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace haulmaster_test {
namespace {

constexpr unsigned kTask = 9;

size_t linesWith(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
}

// Whether one line holds every text.
bool oneLineHolds(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::all_of(texts.begin(), texts.end(), [&](const std::string& text) {
            return line.find(text) != std::string::npos;
        });
    });
}

// The engine's line about a local file whose path starts with `path`.
std::string localFileLine(const std::string& path) {
    return "transfer_line local file [" + path;
}

// Runs one task for one file on a new engine; start's result.
int download(RecordingCallBack& callBack, const std::string& url, const std::string& path,
             int64_t size) {
    IQNHaulmaster* engine = Create_QNHaulmaster();
    engine->setTransferCallBack(callBack);
    AppendHaulmasterItemEx(engine, url.c_str(), path.c_str(), 1, kTask, false, size, -1, -1);
    const int result = engine->start();
    Destory_QNHaulmaster(engine);
    return result;
}

// An error page is the server's answer, not the file's bytes and not a local
// fault: its status is what the log shows, and the connection stays for the
// next request. A page too long to drain is cut off, and told.
TEST(ErrorPages, AreDroppedAndToldByTheirStatus) {
    qnhaulmaster_init();
    NginxOptions options;
    options.notFoundPage = "missing.html";
    NginxServer server(options);
    const struct Case {
        const char* name;
        uint64_t pageSize;
        bool cutOff;
    } cases[] = {
        {"a page", 600, false},
        {"a page of 1 MiB", 1024 * 1024, false},
        {"a page past 1 MiB", 1024 * 1024 + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.addFile("missing.html", c.pageSize);
        ScratchFolder folder;
        const std::string path = folder.file("f");
        RecordingCallBack callBack;
        EXPECT_EQ(download(callBack, server.url("absent"), path, 3000), -1);
        EXPECT_TRUE(callBack.finished().empty());
        EXPECT_EQ(readFile(path), "");
        const std::vector<std::string> logs = callBack.logs();
        const size_t failures = linesWith(logs, "doTransfer_DidFailed");
        EXPECT_GT(failures, 0u);
        if (c.cutOff) {
            EXPECT_EQ(linesWith(logs, "result==23"), failures);
            EXPECT_EQ(linesWith(logs, localFileLine(path)), failures);
            EXPECT_TRUE(oneLineHolds(logs, {localFileLine(path), "status 404", "1048576 bytes"}));
        } else {
            EXPECT_EQ(linesWith(logs, "result==23"), 0u);
            EXPECT_EQ(linesWith(logs, "info_read line[1011] code=404"), failures);
            EXPECT_EQ(linesWith(logs, localFileLine(path)), 0u);
            EXPECT_GT(linesWith(logs, "Re-using existing connection"), 0u);
        }
    }
}

// A file that fails before any of its bytes arrive leaves nothing where
// nothing was: no empty destination that a host would take for the file.
TEST(ErrorPages, AFailedFileLeavesNoDestinationItMade) {
    qnhaulmaster_init();
    NginxOptions options;
    options.notFoundPage = "missing.html";
    options.redirectLoop = "loop";
    NginxServer server(options);
    server.addFile("missing.html", 600);
    const struct {
        const char* what;
        const char* name;
    } cases[] = {{"404 with a page", "absent"}, {"redirect loop", "loop"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        RecordingCallBack callBack;
        EXPECT_EQ(download(callBack, server.url(c.name), folder.file("f"), -1), -1);
        EXPECT_TRUE(callBack.finished().empty());
        EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
    }
}

// Each answer the writer refuses ends the transfer with libcurl's write
// error; each such error comes with one line that says why.
TEST(Refusals, NameTheFileWhatCameAndWhatWasAsked) {
    qnhaulmaster_init();
    NginxServer nginx;
    FaultServer faulty;
    const struct Case {
        const char* name;
        bool fromFaultServer; // a body longer than it says, which nginx never sends
        int64_t served;
        int64_t given; // the size the host gives
        int64_t partial;
        uint32_t blockSize; // 0: files of this size are not split
        std::vector<std::string> told;
    } cases[] = {
        {"given-smaller",
         false,
         3000,
         2000,
         0,
         0,
         {"status 200", "length 3000", "asked for the whole file, file size 2000"}},
        {"other-range",
         false,
         3000,
         5000,
         0,
         2500,
         {"_1] ", "status 206", "Content-Range [bytes 2500-2999/3000]", "length 500",
          "asked for bytes 2500-4999, file size 5000"}},
        {"past-limit",
         true,
         3000,
         3000,
         1000,
         0,
         {"past the 2000 bytes", "status 206", "Content-Range [bytes 1000-2999/3000]",
          "length 2064", "asked for bytes 1000-2999, file size 3000"}},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = generatedContent(static_cast<uint64_t>(c.served), seed++);
        std::string url;
        if (c.fromFaultServer) {
            faulty.addFile(std::string("/") + c.name, content);
            faulty.setPermanentFault(std::string("/") + c.name, Fault::LongerBody);
            url = faulty.url(std::string("/") + c.name);
        } else {
            writeFile(nginx.root() / c.name, content);
            url = nginx.url(c.name);
        }
        if (c.blockSize > 0)
            CTransferItemContainer::setChildBlockThreshold(c.blockSize);
        ScratchFolder folder;
        const std::string path = folder.file(c.name);
        if (c.partial > 0)
            writeFile(path, content.substr(0, static_cast<size_t>(c.partial)));
        RecordingCallBack callBack;
        EXPECT_EQ(download(callBack, url, path, c.given), -1);
        CTransferItemContainer::resetDefaultBlockThreshold();
        EXPECT_TRUE(callBack.finished().empty());
        const std::vector<std::string> logs = callBack.logs();
        const size_t refusals = linesWith(logs, "result==23");
        EXPECT_GT(refusals, 0u);
        EXPECT_EQ(linesWith(logs, localFileLine(path)), refusals);
        std::vector<std::string> told = c.told;
        told.push_back(localFileLine(path));
        EXPECT_TRUE(oneLineHolds(logs, told));
    }
}

// A resume point past the end of the server's file shows that the local
// bytes are another file's: the file is fetched anew from its first byte.
TEST(Refusals, LocalDataLongerThanTheServersFileIsReplaced) {
    qnhaulmaster_init();
    NginxServer server;
    const std::string content = readFile(server.addFile("f", 1024 * 1024, 4));
    ScratchFolder folder;
    const std::string path = folder.file("f");
    writeFile(path, generatedContent(2 * 1024 * 1024, 5));
    RecordingCallBack callBack;
    EXPECT_EQ(download(callBack, server.url("f"), path, -1), 0);
    EXPECT_TRUE(readFile(path) == content) << readFile(path).size() << " bytes";
    EXPECT_EQ(callBack.finished().size(), 1u);
    EXPECT_TRUE(oneLineHolds(
        callBack.logs(), {localFileLine(path), "status 416", "Content-Range [bytes */1048576]"}));
}

// A 416 that names no size tells nothing of the local data: a copy already
// whole and a longer one of other bytes are both fetched anew, and the task's
// other files are not taken down with them.
TEST(Refusals, RangeNotSatisfiableWithoutASizeFetchesTheFileAnew) {
    qnhaulmaster_init();
    LighttpdServer server;
    struct File {
        const char* name;
        std::string local; // what the destination holds before the task
    };
    const std::string whole = readFile(server.addFile("whole", 300000, 6));
    const File files[] = {
        {"whole", whole}, {"foreign", generatedContent(400000, 7)}, {"fresh", ""}};
    server.addFile("foreign", 325000, 8);
    server.addFile("fresh", 1000, 9);
    ScratchFolder folder;
    RecordingCallBack callBack;
    IQNHaulmaster* engine = Create_QNHaulmaster();
    engine->setTransferCallBack(callBack);
    for (const File& file : files) {
        if (!file.local.empty())
            writeFile(folder.file(file.name), file.local);
        const unsigned id = static_cast<unsigned>(&file - files + 1);
        AppendHaulmasterItemEx(engine, server.url(file.name).c_str(),
                               folder.file(file.name).c_str(), id, kTask, false, -1, -1, -1);
    }
    EXPECT_EQ(engine->start(), 0);
    Destory_QNHaulmaster(engine);
    for (const File& file : files) {
        EXPECT_TRUE(readFile(folder.file(file.name)) == readFile(server.root() / file.name))
            << file.name << ": " << readFile(folder.file(file.name)).size() << " bytes";
    }
    EXPECT_EQ(callBack.finished().size(), 3u);
    EXPECT_TRUE(oneLineHolds(callBack.logs(), {localFileLine(folder.file("foreign")), "status 416",
                                               "asked for bytes 400000-"}));
}

} // namespace
} // namespace haulmaster_test
