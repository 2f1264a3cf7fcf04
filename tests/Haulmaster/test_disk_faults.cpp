// Whole tasks whose local files fail them: a destination that cannot be
// opened, one that vanishes between two blocks, and a file system that fills
// up while blocks are joined. Nothing wrong is reported, the log says why, and
// a later start gives the right file.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "CTransferItem.h"
#include "FaultServer.h"
#include "Haulmaster.h"
#include "TestSupport.h"
#include "engine_test_callback.h"
#include "engine_test_peer.h"

namespace {

namespace fs = std::filesystem;
using haulmaster_test::FaultServer;
using haulmaster_test::generatedContent;
using haulmaster_test::ScratchFolder;

constexpr unsigned kTask = 7;

// Whether one log line names both texts.
bool logged(const std::vector<std::string>& lines, const std::string& a, const std::string& b) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    });
}

// Runs one task for one file on a new engine; start's result.
int download(IQNHaulmaster* engine, IQNHaulmaster_CallBack& callBack, const std::string& url,
             const std::string& path, long long size) {
    engine->setTransferCallBack(callBack);
    AppendHaulmasterItemEx(engine, url.c_str(), path.c_str(), 1, kTask, false, size, -1, -1);
    int result = engine->start();
    Destory_QNHaulmaster(engine);
    return result;
}

int download(IQNHaulmaster_CallBack& callBack, const std::string& url, const std::string& path,
             long long size) {
    return download(Create_QNHaulmaster(), callBack, url, path, size);
}

class DiskFaults : public ::testing::Test {
protected:
    void SetUp() override { qnhaulmaster_init(); }
    void TearDown() override { CTransferItemContainer::resetDefaultBlockThreshold(); }

    FaultServer mServer;
    ScratchFolder mFolder;
};

TEST_F(DiskFaults, UnopenableDestinationIsLoggedWithItsCause) {
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {mFolder.file("missing/file.bin"), ENOENT},
        {mFolder.file(std::string(300, 'n')), ENAMETOOLONG},
    };
    mServer.addFile("/f", generatedContent(100));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingCallBack callBack;
        EXPECT_EQ(download(callBack, mServer.url("/f"), c.path, 100), -1);
        std::vector<std::string> logs = callBack.logs();
        EXPECT_TRUE(logged(logs, c.path, std::strerror(c.error)));
        EXPECT_TRUE(logged(logs, "URL using bad/illegal format or missing URL", ""));
    }
}

// An engine that fetches blocks one at a time, so that block 1 always
// arrives after block 0 became the destination.
IQNHaulmaster* oneTransferAtATime() {
    auto* engine = static_cast<CQNHaulmaster*>(CQNHaulmaster::createCQNHaulmaster());
    CQNHaulmasterTestPeer(*engine).mMaxConcurrentTransfers = 1;
    return engine;
}

// Removes the destination the first time it is there, between two steps of
// the task.
class RemovesDestinationOnce : public RecordingCallBack {
public:
    explicit RemovesDestinationOnce(std::string path) : mPath(std::move(path)) {}
    void onWriteTxtLog(const char* tag, const char* text) override {
        RecordingCallBack::onWriteTxtLog(tag, text);
        if (!mRemoved && fs::exists(mPath))
            mRemoved = fs::remove(mPath);
    }

private:
    std::string mPath;
    bool mRemoved = false;
};

TEST_F(DiskFaults, DestinationRemovedBetweenTwoBlocks) {
    CTransferItemContainer::setChildBlockThreshold(1000);
    const std::string content = generatedContent(3000, 2);
    mServer.addFile("/f", content);
    const std::string path = mFolder.file("f");
    RemovesDestinationOnce remover(path);
    EXPECT_EQ(download(oneTransferAtATime(), remover, mServer.url("/f"), path, 3000), -1);
    EXPECT_TRUE(remover.finished().empty());
    EXPECT_TRUE(logged(remover.logs(), path, std::strerror(ENOENT)));
    EXPECT_FALSE(fs::exists(path));

    RecordingCallBack callBack;
    EXPECT_EQ(download(callBack, mServer.url("/f"), path, 3000), 0);
    EXPECT_TRUE(readFile(path) == content);
    EXPECT_EQ(callBack.finished().size(), 1u);
}

// A tmpfs too small to hold the destination, a block file and the copy of
// that block at once: the last joining cannot fit, whatever the order.
TEST_F(DiskFaults, FullFileSystemWhileJoining) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";
    constexpr int64_t kBlock = 256 * 1024;
    const fs::path small = mFolder / "small";
    fs::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=896k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    struct Unmount {
        const fs::path& point;
        ~Unmount() { umount2(point.c_str(), MNT_DETACH); }
    } unmount{small};

    CTransferItemContainer::setChildBlockThreshold(kBlock);
    const std::string content = generatedContent(3 * kBlock, 3);
    mServer.addFile("/f", content);
    const std::string path = (small / "f").string();
    RecordingCallBack callBack;
    EXPECT_EQ(download(callBack, mServer.url("/f"), path, 3 * kBlock), -1);
    EXPECT_TRUE(callBack.finished().empty());
    EXPECT_TRUE(logged(callBack.logs(), path, std::strerror(ENOSPC)));
    const std::string left = readFile(path);
    EXPECT_TRUE(left.size() < content.size() && content.compare(0, left.size(), left) == 0)
        << left.size() << " bytes";

    ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT, "size=4m"), 0);
    RecordingCallBack retry;
    EXPECT_EQ(download(retry, mServer.url("/f"), path, 3 * kBlock), 0);
    EXPECT_TRUE(readFile(path) == content);
    EXPECT_EQ(retry.finished().size(), 1u);
}

} // namespace
