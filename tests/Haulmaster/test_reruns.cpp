// A task run again, as a host does after its process died or after a task
// that left files unfinished: what the earlier run left on disk is taken only
// where it is the file's own bytes, and a file already complete is left as
// it is.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CTransferItem.h"
#include "IQNHaulmaster.h"
#include "LighttpdServer.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "engine_test_callback.h"

namespace {

namespace fs = std::filesystem;
using haulmaster_test::generatedContent;
using haulmaster_test::LighttpdServer;
using haulmaster_test::NginxOptions;
using haulmaster_test::NginxServer;
using haulmaster_test::ScratchFolder;

constexpr unsigned kTask = 41;
// The engine's stream buffer: a file shows its bytes on disk in steps of this.
constexpr uint64_t kStreamBuffer = 256 * 1024;

uint64_t sizeOnDisk(const std::string& path) {
    std::error_code error;
    const uint64_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Runs one task for one file to its end; its result, and the ids reported.
struct TaskRun {
    int result = -1;
    std::vector<unsigned> finished;
};

TaskRun runOnce(const std::string& url, const std::string& path, long long size) {
    RecordingCallBack callBack;
    IQNHaulmaster* engine = Create_QNHaulmaster();
    engine->setTransferCallBack(callBack);
    TaskRun run;
    if (AppendHaulmasterItemEx(engine, url.c_str(), path.c_str(), 1, kTask, false, size, -1, -1))
        run.result = engine->start();
    Destory_QNHaulmaster(engine);
    for (const auto& entry : callBack.finished())
        run.finished.push_back(entry.second);
    return run;
}

class Reruns : public ::testing::Test {
protected:
    void SetUp() override { qnhaulmaster_init(); }
    void TearDown() override { CTransferItemContainer::resetDefaultBlockThreshold(); }

    ScratchFolder mFolder;
};

// Every block of a split file is answered with the whole file, and the
// engine's process dies while they arrive; the next run meets a server that
// honours ranges. A block file may then hold only its own block's bytes:
// had a later block kept the start of the whole file, it would be resumed
// and joined as that block's data.
TEST_F(Reruns, KilledWhileBlocksTakeWholeFileAnswers) {
    constexpr uint32_t block = 2 * kStreamBuffer;
    constexpr uint64_t size = 4 * block;
    CTransferItemContainer::setChildBlockThreshold(block);
    NginxOptions ignoring;
    ignoring.noRanges = true;
    ignoring.limitRate = "512k";
    NginxServer wholeOnly(ignoring);
    wholeOnly.addFile("big", size, 3);
    NginxServer honouring;
    honouring.addFile("big", size, 3);
    const std::string path = mFolder.file("big");

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(runOnce(wholeOnly.url("big"), path, size).result == 0 ? 0 : 1);
    // Block 1's file shows bytes once its answer has passed a stream buffer
    // of them; the whole file takes four blocks' time to arrive.
    const std::string block1 = CTransferItem::blockFilePath(path, 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (sizeOnDisk(block1) < kStreamBuffer && waitpid(child, &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";

    const TaskRun rerun = runOnce(honouring.url("big"), path, size);
    EXPECT_EQ(rerun.result, 0);
    EXPECT_EQ(rerun.finished, std::vector<unsigned>{1});
    EXPECT_TRUE(readFile(path) == generatedContent(size, 3)) << "not the server's bytes";
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(fs::exists(CTransferItem::blockFilePath(path, i))) << i;
}

// The bytes of the regular files in a folder but `kept`.
uint64_t bytesBeside(const fs::path& folder, const std::string& kept) {
    uint64_t bytes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() != kept && entry.is_regular_file())
            bytes += entry.file_size();
    }
    return bytes;
}

// A whole local copy of a file of unknown size is fetched anew from its first
// byte: lighttpd's 416 to the resumed request names no size, and a server
// that ignores ranges answers it with the whole file. The engine's process is
// killed while the new copy arrives: the local copy stays as it was, and the
// next run ends with the file and nothing beside it.
TEST_F(Reruns, AWholeCopyFetchedAnewStaysUntilTheNewOneIsWhole) {
    constexpr uint64_t size = 8 * kStreamBuffer;
    LighttpdServer lighttpd(512);
    lighttpd.addFile("f", size, 6);
    NginxOptions ignoring;
    ignoring.noRanges = true;
    ignoring.limitRate = "512k";
    NginxServer wholeOnly(ignoring);
    wholeOnly.addFile("f", size, 6);
    const struct {
        const char* what;
        std::string url;
    } cases[] = {{"416 naming no size", lighttpd.url("f")},
                 {"200 to a resumed request", wholeOnly.url("f")}};
    const std::string copy = generatedContent(size, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        const std::string path = folder.file("f");
        writeFile(path, copy);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(runOnce(c.url, path, -1).result == 0 ? 0 : 1);
        // The new copy shows once a stream buffer of it has arrived, wherever
        // it is written.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (sizeOnDisk(path) == size && bytesBeside(folder.path(), "f") < kStreamBuffer &&
               waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(kill(child, SIGKILL), 0);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";
        EXPECT_TRUE(readFile(path) == copy) << "the local copy was changed";

        const TaskRun rerun = runOnce(c.url, path, -1);
        EXPECT_EQ(rerun.result, 0);
        EXPECT_EQ(rerun.finished, std::vector<unsigned>{1});
        EXPECT_TRUE(readFile(path) == copy);
        EXPECT_EQ(bytesBeside(folder.path(), "f"), 0u);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()),
                  1);
    }
}

// A split file that a run completed is run again: its destination already
// holds its known size and no block file lies beside it, so it is reported
// without a request, and the complete file is never replaced by a block.
TEST_F(Reruns, ACompleteSplitFileIsLeftAsItIs) {
    constexpr uint32_t block = 64 * 1024;
    constexpr uint64_t size = 3 * block + 5;
    CTransferItemContainer::setChildBlockThreshold(block);
    NginxServer nginx;
    nginx.addFile("big", size, 4);
    const std::string path = mFolder.file("big");
    ASSERT_EQ(runOnce(nginx.url("big"), path, size).result, 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    const TaskRun rerun = runOnce(nginx.url("big"), path, size);
    EXPECT_EQ(rerun.result, 0);
    EXPECT_EQ(rerun.finished, std::vector<unsigned>{1});
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the complete file was replaced";
    EXPECT_TRUE(readFile(path) == generatedContent(size, 4));
    std::ifstream log(nginx.root().parent_path() / "logs/access.log");
    size_t requests = 0;
    for (std::string line; std::getline(log, line);)
        requests += line.find("GET /big ") != std::string::npos;
    EXPECT_LE(requests, 4u) << "fetched again";
}

// The bytes nginx sent for one served file in the access log's lines from
// line `from` on.
uint64_t bytesServed(const NginxServer& nginx, const std::string& name, size_t from = 0) {
    std::ifstream log(nginx.root().parent_path() / "logs/access.log");
    uint64_t bytes = 0;
    size_t number = 0;
    for (std::string line; std::getline(log, line); ++number) {
        const size_t request = line.find("\"GET /" + name + " ");
        if (number < from || request == std::string::npos)
            continue;
        // "... HTTP/1.1" status bytes "referer" ...
        std::istringstream after(line.substr(line.find('"', request + 1) + 1));
        uint64_t status = 0;
        uint64_t sent = 0;
        after >> status >> sent;
        bytes += sent;
    }
    return bytes;
}

size_t logLines(const NginxServer& nginx) {
    std::ifstream log(nginx.root().parent_path() / "logs/access.log");
    size_t lines = 0;
    for (std::string line; std::getline(log, line);)
        ++lines;
    return lines;
}

// A file lies at a block file's name of a split file: one that an earlier
// task finished there (a download folder's "setup_1" beside "setup"), or
// the unfinished block file of an engine that was killed. Only the killed
// engine's is taken, and resumed; the other is never taken, changed or
// removed, and the split file comes in one stream instead.
TEST_F(Reruns, AFileAtABlockFileNameIsTakenOnlyWhereADeadEngineLeftIt) {
    constexpr uint32_t block = 4 * kStreamBuffer;
    constexpr uint64_t size = 3 * block;
    CTransferItemContainer::setChildBlockThreshold(block);
    NginxOptions slow;
    slow.limitRate = "1m";
    NginxServer slowServer(slow);
    slowServer.addFile("v", size, 7);
    NginxServer nginx;
    nginx.addFile("v", size, 7);
    nginx.addFile("other", block / 2, 8);
    const struct {
        const char* what;
        bool killed; // else an earlier task finished another file at v_1
    } cases[] = {{"a file an earlier task finished", false}, {"a killed engine's block", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        const std::string path = folder.file("v");
        const std::string block1 = CTransferItem::blockFilePath(path, 1);
        if (c.killed) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                _exit(runOnce(slowServer.url("v"), path, size).result == 0 ? 0 : 1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            int status = 0;
            while (sizeOnDisk(block1) < kStreamBuffer && waitpid(child, &status, WNOHANG) == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_EQ(kill(child, SIGKILL), 0);
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status)) << "the first run ended before it was killed";
        } else {
            ASSERT_EQ(runOnce(nginx.url("other"), block1, -1).result, 0);
        }
        const std::string left = readFile(block1);
        uint64_t blockBytesLeft = 0;
        for (int i = 0; i < 3; ++i)
            blockBytesLeft += sizeOnDisk(CTransferItem::blockFilePath(path, i));

        const size_t before = logLines(nginx);
        const TaskRun rerun = runOnce(nginx.url("v"), path, size);
        EXPECT_EQ(rerun.result, 0);
        EXPECT_EQ(rerun.finished, std::vector<unsigned>{1});
        EXPECT_TRUE(readFile(path) == generatedContent(size, 7)) << "not the server's bytes";
        if (c.killed) {
            EXPECT_FALSE(fs::exists(block1));
            EXPECT_EQ(bytesServed(nginx, "v", before), size - blockBytesLeft) << "not resumed";
        } else {
            EXPECT_TRUE(fs::exists(block1) && readFile(block1) == left) << "the file was changed";
            EXPECT_EQ(bytesServed(nginx, "v", before), size);
        }
    }
}

} // namespace
