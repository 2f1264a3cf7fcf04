// Joining blocks into the destination: it appends only onto the destination
// the earlier blocks went into, stops cleanly in the middle of a copy, fails
// when the destination does not close cleanly, copies through a buffer where
// the kernel cannot, and reaches the last byte of the largest file that is
// split.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "CTransferItem.h"
#include "ZoFileAppend.h"
#include "engine_test_blocks.h"
#include "engine_test_files.h"
#include "engine_test_peer.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t T = 1000;

CTransferItemContainer* splitContainer(const std::string& destination, int64_t size) {
    CTransferItemContainer* item = CTransferItemContainer::buildTransferItemContainer(
        "http://h/f", destination.c_str(), 9, 4, false, size, -1, -1);
    item->splitFile();
    return item;
}

// Finishes block `index` with its pattern bytes, of a file of `fileSize`
// bytes in blocks of `blockSize`.
void finishBlock(ITransferItem* item, int index, int64_t blockSize, int64_t fileSize) {
    const int64_t start = index * blockSize;
    finishBlock(item, index, patternBytes(start, std::min(blockSize, fileSize - start)));
}

// The destination is changed from outside after block 0 became it: block 1
// must not be appended to whatever is there now.
TEST(Joining, OnlyOntoTheDestinationTheEarlierBlocksWentInto) {
    enum Kind { Changed, Link, Replaced };
    struct Case {
        const char* what;
        int64_t length; // what the destination holds then; -1: it is removed
        std::string cause;
        Kind kind = Changed; // a link to a file elsewhere that holds it, or
                             // another file in its place
    } cases[] = {
        {"removed", -1, std::strerror(ENOENT)},
        {"cut short", T / 2, "holds 500 bytes where block 1 starts at 1000"},
        {"grown", T + 10, "holds 1010 bytes where block 1 starts at 1000"},
        {"replaced by a link", T, std::strerror(ELOOP), Link},
        {"replaced by a file of its length", T, "no longer the file block 0 became", Replaced},
    };
    ScratchFolder elsewhere;
    CTransferItemContainer::setChildBlockThreshold(T);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        const std::string destination = folder.file("file.bin");
        CTransferItemContainer* item = splitContainer(destination, 3 * T);
        finishBlock(item, 0, T, 3 * T);
        ASSERT_FALSE(item->combineBlocksForRangeMode());
        const std::string changed =
            (patternBytes(0, T) + "0123456789")
                .substr(0, static_cast<size_t>(std::max<int64_t>(c.length, 0)));
        if (c.length < 0) {
            std::remove(destination.c_str());
        } else if (c.kind == Link) {
            writeFile(elsewhere.file("other"), changed);
            std::remove(destination.c_str());
            fs::create_symlink(elsewhere.file("other"), destination);
        } else if (c.kind == Replaced) {
            replaceFile(destination, changed);
        } else {
            writeFile(destination, changed);
        }

        finishBlock(item, 1, T, 3 * T);
        EXPECT_FALSE(item->combineBlocksForRangeMode());
        EXPECT_EQ(fileExists(destination), c.length >= 0);
        EXPECT_TRUE(!fileExists(destination) || readFile(destination) == changed);
        EXPECT_TRUE(readFile(destination + "_1") == patternBytes(T, T)) << "the block stays";
        const std::string failure = item->takeJoinFailure();
        EXPECT_NE(failure.find(destination), std::string::npos) << failure;
        EXPECT_NE(failure.find(c.cause), std::string::npos) << failure;
        EXPECT_EQ(item->takeJoinFailure(), "");
        item->release();
    }
    CTransferItemContainer::resetDefaultBlockThreshold();
}

// A block file that another file took the place of after its download is
// not joined, although it holds the block's length.
TEST(Joining, OnlyTheBlockFileItsDownloadWrote) {
    CTransferItemContainer::setChildBlockThreshold(T);
    ScratchFolder folder;
    const std::string destination = folder.file("file.bin");
    CTransferItemContainer* item = splitContainer(destination, 2 * T);
    finishBlock(item, 0, T, 2 * T);
    ASSERT_FALSE(item->combineBlocksForRangeMode());
    ITransferItem* block = item->childItemAtIndex(1);
    block->preparedTransfer();
    ASSERT_NE(block->writeFileHandle(), nullptr);
    const std::string bytes = patternBytes(T, T);
    std::fwrite(bytes.data(), 1, bytes.size(), block->writeFileHandle());
    block->didFinishTransfer();
    replaceFile(block->localFilePath(), std::string(T, 'j'));
    block->setDownloadStatus(ITransferItem::DownloadStatusTypeFinished);

    EXPECT_FALSE(item->combineBlocksForRangeMode());
    EXPECT_TRUE(readFile(destination) == patternBytes(0, T));
    EXPECT_NE(item->takeJoinFailure().find(block->localFilePath()), std::string::npos);
    block->release();
    item->release();
    CTransferItemContainer::resetDefaultBlockThreshold();
}

// A block file that is a link holds no block, whatever it leads to: nothing
// is read through it into the destination and the destination never becomes
// a link.
TEST(Joining, ABlockFileThatIsALinkIsNotJoined) {
    struct Case {
        const char* what;
        int index;
        int64_t linkedLength;
        bool wholeFile; // the block's answer was the whole file
    } cases[] = {
        {"block 0, a link to a block's length", 0, T, false},
        {"block 1, a link to a block's length", 1, T, false},
        {"block 0, a link to the whole file's length", 0, 3 * T, true},
    };
    CTransferItemContainer::setChildBlockThreshold(T);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        ScratchFolder elsewhere;
        const std::string destination = folder.file("file.bin");
        const std::string linked = elsewhere.file("other");
        const std::string other(static_cast<size_t>(c.linkedLength), 'x');
        writeFile(linked, other);
        CTransferItemContainer* item = splitContainer(destination, 3 * T);
        for (int i = 0; i < c.index; ++i)
            finishBlock(item, i, T, 3 * T);
        ASSERT_FALSE(item->combineBlocksForRangeMode());
        auto* block = static_cast<CTransferItem*>(item->childItemAtIndex(c.index));
        fs::create_symlink(linked, block->localFilePath());
        block->setDownloadStatus(ITransferItem::DownloadStatusTypeFinished);
        block->setHoldsWholeFile(c.wholeFile);

        EXPECT_FALSE(item->combineBlocksForRangeMode());
        EXPECT_FALSE(fs::is_symlink(destination));
        EXPECT_TRUE(readFile(destination) == patternBytes(0, c.index * T));
        EXPECT_TRUE(readFile(linked) == other);
        EXPECT_NE(item->takeJoinFailure().find(destination), std::string::npos);
        block->release();
        item->release();
    }
    CTransferItemContainer::resetDefaultBlockThreshold();
}

// Cancels itself as soon as the destination has grown past a mark, that is
// in the middle of copying a block bigger than one copy step.
class CancelsMidCopy : public CTransferItemContainer {
public:
    bool isCanceled() override {
        std::error_code missing;
        return mArmed && fs::file_size(localFilePath(), missing) > mMark && !missing;
    }
    void arm(uintmax_t mark) {
        mArmed = true;
        mMark = mark;
    }
    void disarm() { mArmed = false; }

private:
    bool mArmed = false;
    uintmax_t mMark = 0;
};

TEST(Joining, CancelInTheMiddleOfACopyKeepsTheBlockForTheNextJoin) {
    const int64_t block = 5 << 20; // more than one 4 MiB copy step
    CTransferItemContainer::setChildBlockThreshold(block);
    ScratchFolder folder;
    const std::string destination = folder.file("file.bin");
    auto* item = new CancelsMidCopy();
    item->setFileUrl("http://h/f");
    item->setLocalFilePath(destination);
    item->setFileSize(2 * block);
    item->splitFile();
    ASSERT_EQ(item->childItemCount(), 2);
    finishBlock(item, 0, block, 2 * block);
    ASSERT_FALSE(item->combineBlocksForRangeMode());

    finishBlock(item, 1, block, 2 * block);
    item->arm(static_cast<uintmax_t>(block));
    EXPECT_FALSE(item->combineBlocksForRangeMode());
    EXPECT_EQ(fs::file_size(destination), static_cast<uintmax_t>(block)) << "cut back";
    EXPECT_TRUE(readFile(destination + "_1") == patternBytes(block, block));

    item->disarm();
    EXPECT_TRUE(item->combineBlocksForRangeMode());
    EXPECT_TRUE(readFile(destination) == patternBytes(0, 2 * block));
    EXPECT_FALSE(fileExists(destination + "_1"));
    item->release();
    CTransferItemContainer::resetDefaultBlockThreshold();
}

// Makes every close of one descriptor fail with EIO in this process, as a
// file system that reports a lost write only at the close does; nothing on a
// local disk fails a close otherwise.
bool failClosesOf(int fd) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The destination's close fails after block 1 was copied onto it: the block
// is not joined, and the file is not complete.
TEST(Joining, ADestinationThatFailsToCloseFailsTheJoin) {
    CTransferItemContainer::setChildBlockThreshold(T);
    ScratchFolder folder;
    const std::string destination = folder.file("file.bin");
    CTransferItemContainer* item = splitContainer(destination, 2 * T);
    finishBlock(item, 0, T, 2 * T);
    ASSERT_FALSE(item->combineBlocksForRangeMode());
    finishBlock(item, 1, T, 2 * T);
    EXPECT_TRUE(trueInChild([&] {
        // The join opens the block file, then the destination, at the two
        // lowest free descriptors.
        const int lowest = dup(0);
        const int next = dup(0);
        close(lowest);
        close(next);
        return failClosesOf(next) && !item->combineBlocksForRangeMode() &&
               item->takeJoinFailure().find(std::strerror(EIO)) != std::string::npos &&
               fileExists(destination + "_1");
    }));
    item->release();
    CTransferItemContainer::resetDefaultBlockThreshold();
}

// Kernel copies that stand in for file systems the kernel cannot copy
// between: refused at once, refused after a first step, or broken.
int gKernelCalls = 0;
int gKernelError = 0;
int gKernelStepsBeforeError = 0;

ssize_t limitedKernelCopy(int inFd, off64_t* inOffset, int outFd, off64_t* outOffset, size_t length,
                          unsigned int flags) {
    if (gKernelCalls++ < gKernelStepsBeforeError)
        return copy_file_range(inFd, inOffset, outFd, outOffset, length, flags);
    errno = gKernelError;
    return -1;
}

TEST(Joining, BufferedCopyTakesOverWhereTheKernelCopyIsUnsupported) {
    struct Case {
        const char* what;
        int error;
        int stepsBeforeError;
        int result;
    } cases[] = {
        {"no kernel copy at all", ENOSYS, 0, 0},
        {"across file systems", EXDEV, 0, 0},
        {"refused after one step", EOPNOTSUPP, 1, 0},
        {"a real error", EIO, 1, EIO},
    };
    const int64_t held = 123;
    const int64_t appended = (9 << 20) + 7; // three copy steps
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(folder.file("block"), patternBytes(held, appended));
        writeFile(folder.file("destination"), patternBytes(0, held));
        gKernelCalls = 0;
        gKernelError = c.error;
        gKernelStepsBeforeError = c.stepsBeforeError;
        int in = open(folder.file("block").c_str(), O_RDONLY);
        int out = open(folder.file("destination").c_str(), O_RDWR | O_APPEND);
        EXPECT_EQ(ZoAppendFileData(
                      in, out, [] { return false; }, limitedKernelCopy),
                  c.result);
        close(in);
        close(out);
        EXPECT_TRUE(readFile(folder.file("destination")) ==
                    patternBytes(0, c.result == 0 ? held + appended : held));
    }
}

// 2,147,483,647 bytes, the largest size the 32-bit block fields can split,
// with the shipped block size: the blocks cover every byte, and the last one
// joins behind a (sparse) destination that holds all bytes before it.
TEST(Joining, LargestSplitFileReachesItsLastByte) {
    constexpr int64_t kLargest = 2147483647;
    CTransferItemContainer::resetDefaultBlockThreshold();
    const int64_t block = CTransferItemContainer::childBlockThreshold();
    ScratchFolder folder;
    const std::string destination = folder.file("large.bin");
    CTransferItemContainer* item = splitContainer(destination, kLargest);
    ASSERT_EQ(item->childItemCount(), 69);
    int64_t next = 0;
    for (int32_t i = 0; i < item->childItemCount(); ++i) {
        ITransferItem* child = item->childItemAtIndex(static_cast<uint32_t>(i));
        EXPECT_EQ(child->childClipStart(), next);
        EXPECT_EQ(child->childClipLength(), i < 68 ? block : kLargest - 68 * block);
        next += child->childClipLength();
        child->release();
    }
    EXPECT_EQ(next, kLargest);

    auto* last = static_cast<CTransferItem*>(item->childItemAtIndex(68));
    const int64_t start = last->childClipStart();
    EXPECT_EQ(last->strChildRange(), "2139095040-2147483646");
    ZoRequestedBytes requested = last->requestedBytes();
    EXPECT_EQ(requested.first, start);
    EXPECT_EQ(requested.last, kLargest - 1);
    EXPECT_EQ(requested.resourceSize, kLargest);

    writeFile(destination, "");
    ASSERT_EQ(truncate(destination.c_str(), start), 0);
    const std::string tail = patternBytes(start, kLargest - start);
    last->preparedTransfer();
    ASSERT_NE(last->writeFileHandle(), nullptr);
    std::fwrite(tail.data(), 1, tail.size(), last->writeFileHandle());
    last->didFinishTransfer();
    EXPECT_TRUE(CQNHaulmasterTestPeer::combineBlockForRangeMode(*item, last));
    EXPECT_EQ(fs::file_size(destination), static_cast<uintmax_t>(kLargest));
    std::string joined(tail.size(), '\0');
    int fd = open(destination.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, joined.data(), joined.size(), start), static_cast<ssize_t>(tail.size()));
    close(fd);
    EXPECT_TRUE(joined == tail);
    last->release();
    item->release();
}

} // namespace
