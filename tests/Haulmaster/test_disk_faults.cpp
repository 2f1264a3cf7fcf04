// Whole tasks whose local files fail them: a destination that cannot be
// opened, one that vanishes between two blocks, and a file system that fills
// up while blocks are joined or when a download's file is closed. Nothing
// wrong is reported, the log says why, and a later start gives the right file.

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
#include "NginxServer.h"
#include "TestSupport.h"
#include "engine_test_callback.h"
#include "engine_test_peer.h"

namespace {

namespace fs = std::filesystem;
using haulmaster_test::FaultServer;
using haulmaster_test::generatedContent;
using haulmaster_test::ScratchFolder;

constexpr unsigned kTask = 7;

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

// A tmpfs of the given size mounted on a folder for one test, when the test
// runs as root.
class SmallFileSystem {
public:
    SmallFileSystem(fs::path point, const std::string& size) : mPoint(std::move(point)) {
        if (geteuid() != 0) {
            mWhy = "mounting a small file system needs root";
            return;
        }
        fs::create_directory(mPoint);
        if (mount("tmpfs", mPoint.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
            mWhy = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (ready())
            umount2(mPoint.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool ready() const { return mWhy.empty(); }
    const std::string& why() const { return mWhy; }
    bool resize(const std::string& size) {
        return mount(nullptr, mPoint.c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str()) == 0;
    }

private:
    fs::path mPoint;
    std::string mWhy;
};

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
    constexpr int64_t kBlock = 256 * 1024;
    const fs::path small = mFolder / "small";
    SmallFileSystem mounted(small, "896k");
    if (!mounted.ready())
        GTEST_SKIP() << mounted.why();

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

    ASSERT_TRUE(mounted.resize("4m"));
    RecordingCallBack retry;
    EXPECT_EQ(download(retry, mServer.url("/f"), path, 3 * kBlock), 0);
    EXPECT_TRUE(readFile(path) == content);
    EXPECT_EQ(retry.finished().size(), 1u);
}

// A file of unknown size whose last bytes wait in the file's stream buffer
// until the file is closed: the file system fills up at that last write.
TEST_F(DiskFaults, FullFileSystemWhenTheFileIsClosed) {
    const fs::path small = mFolder / "small";
    SmallFileSystem mounted(small, "1m");
    if (!mounted.ready())
        GTEST_SKIP() << mounted.why();

    haulmaster_test::NginxServer server;
    const std::string content = readFile(server.addFile("f", 1150976, 5));
    const std::string path = (small / "f").string();
    RecordingCallBack callBack;
    EXPECT_EQ(download(callBack, server.url("f"), path, -1), -1);
    EXPECT_TRUE(callBack.finished().empty());
    EXPECT_TRUE(logged(callBack.logs(), path, std::strerror(ENOSPC)));
    const std::string left = readFile(path);
    EXPECT_TRUE(left.size() < content.size() && content.compare(0, left.size(), left) == 0)
        << left.size() << " bytes";

    ASSERT_TRUE(mounted.resize("2m"));
    RecordingCallBack retry;
    EXPECT_EQ(download(retry, server.url("f"), path, -1), 0);
    EXPECT_TRUE(readFile(path) == content);
    EXPECT_EQ(retry.finished().size(), 1u);
}

} // namespace
