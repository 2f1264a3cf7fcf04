/*
 * Tests how a transfer container splits a download into blocks, computes resume ranges from local
 * data, prepares its write handle, and joins finished block files back into the destination. The
 * fixture lowers the block threshold to 1000 bytes, so a few kilobytes yield several blocks. It
 * puts the destination in a scratch folder, and block i lives beside it as destination plus "_i".
 * Blocks are finished with generated pattern bytes, so a joined file can be compared with
 * patternBytes over the full size.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CTransferItem.h"
#include "engine_test_blocks.h"
#include "engine_test_files.h"
#include "engine_test_peer.h"

namespace {

// Block size used throughout: block i covers bytes i*T to i*T+T-1, inclusive.
constexpr int64_t T = 1000;

// Splits with a small block size, restored after each test.
class Blocks : public ::testing::Test {
protected:
    // The threshold is static, so TearDown must restore it or later tests would keep splitting at
    // 1000 bytes.
    void SetUp() override { CTransferItemContainer::setChildBlockThreshold(T); }
    void TearDown() override { CTransferItemContainer::resetDefaultBlockThreshold(); }

    // The container gets uniqueID 9 and taskID 4, which blocks inherit; singleStream asks for one
    // undivided stream.
    CTransferItemContainer* container(int64_t size, bool singleStream = false) {
        return CTransferItemContainer::buildTransferItemContainer(
            "http://h/f", mDestination.c_str(), 9, 4, singleStream, size, -1, -1);
    }

    // Each block returned by childItemAtIndex is released once its range is read, balancing the
    // reference the call hands back.
    std::vector<std::string> childRanges(CTransferItemContainer* item) {
        std::vector<std::string> ranges;
        for (int32_t i = 0; i < item->childItemCount(); ++i) {
            ITransferItem* block = item->childItemAtIndex(static_cast<uint32_t>(i));
            ranges.push_back(block->strChildRange());
            block->release();
        }
        return ranges;
    }

    std::string blockBytes(int index, int64_t size) {
        int64_t start = index * T;
        // The last block may be short: index 2 of a 2900-byte file starts at 2000 and has
        // min(1000, 900) = 900 bytes.
        return patternBytes(start, std::min(T, size - start));
    }

    ScratchFolder mFolder;
    std::string mDestination = mFolder.file("file.bin");
};

TEST_F(Blocks, SplitSizesAndRanges) {
    struct Case {
        int64_t size;
        ITransferItem::DownloadModeType mode;
        // Ranges are inclusive byte spans. A file of exactly T bytes still becomes one range
        // block, and T+1 adds a one-byte block "1000-1000". Sizes below T, zero, unknown (-1) and
        // 2^31 stay single downloads with no blocks.
        std::vector<std::string> ranges;
    } cases[] = {
        {T - 1, ITransferItem::DownloadModeTypeSingle, {}},
        {T, ITransferItem::DownloadModeTypeRange, {"0-999"}},
        {T + 1, ITransferItem::DownloadModeTypeRange, {"0-999", "1000-1000"}},
        {3 * T, ITransferItem::DownloadModeTypeRange, {"0-999", "1000-1999", "2000-2999"}},
        {0, ITransferItem::DownloadModeTypeSingle, {}},
        {-1, ITransferItem::DownloadModeTypeSingle, {}},
        {int64_t{1} << 31, ITransferItem::DownloadModeTypeSingle, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        CTransferItemContainer* item = container(c.size);
        item->splitFile();
        EXPECT_EQ(item->downloadMode(), c.mode);
        EXPECT_EQ(childRanges(item), c.ranges);
        // hasChild must agree with whether any ranges were produced.
        EXPECT_EQ(item->hasChild(), !c.ranges.empty());
        item->release();
    }
}

TEST_F(Blocks, SingleStreamIsNeverSplit) {
    CTransferItemContainer* item = container(5 * T, true);
    item->splitFile();
    EXPECT_FALSE(item->hasChild());
    EXPECT_EQ(item->downloadMode(), ITransferItem::DownloadModeTypeSingle);
    item->release();
}

// 3T+5 bytes make four blocks, the last holding only 5 bytes from offset 3000.
TEST_F(Blocks, BlocksCarryTheirPlaceAndNames) {
    CTransferItemContainer* item = container(3 * T + 5);
    item->splitFile();
    ASSERT_EQ(item->childItemCount(), 4);
    ITransferItem* last = item->childItemAtIndex(3);
    EXPECT_TRUE(last->isChild());
    EXPECT_EQ(last->parentContainer(), item);
    EXPECT_EQ(last->childIndex(), 3);
    EXPECT_EQ(last->childCount(), 4);
    EXPECT_EQ(last->childClipStart(), 3 * T);
    EXPECT_EQ(last->childClipLength(), 5);
    EXPECT_EQ(last->localFilePath(), mDestination + "_3");
    EXPECT_EQ(last->uniqueID(), 9u);
    EXPECT_EQ(last->taskID(), 4u);
    last->release();

    // The block file name suffix follows the index given, including two-digit ones such as "_12".
    CTransferItem* twelve = CTransferItem::createChildItem(12, 0, 1, 13, item);
    EXPECT_EQ(twelve->localFilePath(), mDestination + "_12");
    twelve->release();

    CTransferItemContainer* unnamed = CTransferItemContainer::buildTransferItemContainer(
        "http://h/f", "x", ITransferItem::DownloadModeTypeRange, nullptr);
    // With an empty destination path a block gets no file name either, rather than a bare suffix.
    unnamed->setLocalFilePath("");
    CTransferItem* orphan = CTransferItem::createChildItem(1, 0, 1, 2, unnamed);
    EXPECT_EQ(orphan->localFilePath(), "");
    orphan->release();
    unnamed->release();
    item->release();
}

TEST_F(Blocks, CanceledSplitIsCompletedByTheNextOne) {
    CTransferItemContainer* item = container(3 * T);
    item->setIsCanceled(true);
    // A canceled container creates no blocks, and the next split after clearing the flag creates
    // all three.
    item->splitFile();
    EXPECT_EQ(item->childItemCount(), 0);
    item->setIsCanceled(false);
    item->splitFile();
    EXPECT_EQ(childRanges(item), (std::vector<std::string>{"0-999", "1000-1999", "2000-2999"}));
    item->release();
}

TEST_F(Blocks, ResumeRangesFollowTheLocalData) {
    CTransferItemContainer* item = container(3 * T);
    item->splitFile();
    ITransferItem* block = item->childItemAtIndex(1);
    auto* concrete = static_cast<CTransferItem*>(block);
    EXPECT_EQ(concrete->localDownloadedSize(), -1);
    EXPECT_EQ(concrete->localDataState(), CTransferItem::LocalDataPartial);

    // writeFile replaces the block file each time. 10 local bytes move the range start from 1000
    // to 1010, T bytes make the block complete with no range left, and T+1 bytes count as excess.
    writeFile(block->localFilePath(), std::string(10, 'x'));
    EXPECT_EQ(block->strChildRange(), "1010-1999");
    EXPECT_EQ(concrete->effectiveRange(), "1010-1999");
    writeFile(block->localFilePath(), std::string(T, 'x'));
    EXPECT_EQ(block->strChildRange(), "");
    EXPECT_EQ(concrete->localDataState(), CTransferItem::LocalDataComplete);
    writeFile(block->localFilePath(), std::string(T + 1, 'x'));
    EXPECT_EQ(block->strChildRange(), "");
    EXPECT_EQ(concrete->localDataState(), CTransferItem::LocalDataExcess);
    block->release();
    item->release();
}

TEST_F(Blocks, WholeFileResumeRanges) {
    struct Case {
        int64_t size;
        int64_t local; // -1: no local file
        const char* range;
        CTransferItem::LocalDataState state;
    } cases[] = {
        {5000, -1, "", CTransferItem::LocalDataPartial},
        {5000, 0, "", CTransferItem::LocalDataPartial},
        {5000, 1000, "1000-4999", CTransferItem::LocalDataPartial},
        {-1, 1000, "1000-", CTransferItem::LocalDataPartial},
        {0, 1000, "1000-", CTransferItem::LocalDataPartial},
        {5000, 5000, "", CTransferItem::LocalDataComplete},
        {5000, 6000, "", CTransferItem::LocalDataExcess},
    };
    // With an unknown or zero size, a partial local file gives an open-ended range such as
    // "1000-". With no local file or an empty one, the range stays empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.local));
        std::remove(mDestination.c_str());
        if (c.local >= 0)
            writeFile(mDestination, std::string(static_cast<size_t>(c.local), 'x'));
        CTransferItemContainer* item = container(c.size, true);
        EXPECT_EQ(item->effectiveRange(), c.range);
        EXPECT_EQ(item->localDataState(), c.state);
        item->release();
    }
}

// The expected size here is 4000. A shorter local file is appended to, while a longer one is left
// as is and the new data goes to the fresh-copy path beside it.
TEST_F(Blocks, PreparedTransferCreatesAppendsOrStartsAfresh) {
    struct Case {
        int64_t local; // -1: no local file
        std::string expected;
        std::string fresh; // what goes beside the destination until it is whole
    } cases[] = {
        {-1, "new", ""},
        {0, "new", ""},
        {3, "xxxnew", ""},
        // More than the file's 4000 bytes: fetched anew beside them.
        {5000, std::string(5000, 'x'), "new"},
    };
    const std::string fresh = CTransferItem::freshCopyPath(mDestination);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        std::remove(mDestination.c_str());
        if (c.local >= 0)
            writeFile(mDestination, std::string(static_cast<size_t>(c.local), 'x'));
        CTransferItemContainer* item = container(4000, true);
        item->preparedTransfer();
        ASSERT_NE(item->writeFileHandle(), nullptr);
        std::fputs("new", item->writeFileHandle());
        item->didFinishTransfer();
        EXPECT_EQ(item->writeFileHandle(), nullptr);
        EXPECT_EQ(readFile(mDestination), c.expected);
        EXPECT_EQ(readFile(fresh), c.fresh);
        item->release();
    }
}

// When the destination's folder does not exist, preparedTransfer ends without an open handle.
TEST_F(Blocks, PreparedTransferWithoutFolderLeavesNoHandle) {
    CTransferItemContainer* item = CTransferItemContainer::buildTransferItemContainer(
        "http://h/f", mFolder.file("missing/file").c_str(), 1, 1, true, -1, -1, -1);
    item->preparedTransfer();
    EXPECT_EQ(item->writeFileHandle(), nullptr);
    item->release();
}

TEST_F(Blocks, JoinsBlocksFinishedOutOfOrder) {
    const int64_t size = 3 * T - 100;
    CTransferItemContainer* item = container(size);
    item->splitFile();
    // Blocks finish as 2, 1, 0. No join succeeds and no destination appears until block 0 is in.
    // Joining then deletes every block file, and a second join returns false.
    EXPECT_FALSE(item->combineBlocksForRangeMode()) << "nothing finished";
    finishBlock(item, 2, blockBytes(2, size));
    EXPECT_FALSE(item->combineBlocksForRangeMode());
    finishBlock(item, 1, blockBytes(1, size));
    EXPECT_FALSE(item->combineBlocksForRangeMode());
    EXPECT_FALSE(fileExists(mDestination));
    finishBlock(item, 0, blockBytes(0, size));
    EXPECT_TRUE(item->combineBlocksForRangeMode());
    EXPECT_EQ(readFile(mDestination), patternBytes(0, size));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(fileExists(mDestination + "_" + std::to_string(i)));
    EXPECT_FALSE(item->combineBlocksForRangeMode()) << "nothing left to join";
    item->release();
}

// A block whose download was answered with the whole file (the server
// ignored the range) becomes the destination at once, whatever its place,
// and completes the file once; no other block file stays. A block file that
// merely holds more than its block is never taken for the whole file.
TEST_F(Blocks, OnlyABlockThatBroughtTheWholeFileBecomesIt) {
    CTransferItemContainer* item = container(3 * T);
    item->splitFile();
    // Block 0 holding all 3000 bytes is not taken as the whole file by size alone: the container
    // still counts as supporting ranges, and the join failure names the size.
    finishBlock(item, 0, patternBytes(0, 3 * T));
    EXPECT_FALSE(item->combineBlocksForRangeMode());
    EXPECT_TRUE(item->isSupportHttpRange());
    EXPECT_FALSE(fileExists(mDestination)) << "not joined by its size alone";
    EXPECT_NE(item->takeJoinFailure().find("3000 bytes"), std::string::npos);

    finishBlock(item, 2, patternBytes(0, 3 * T));
    auto* block = static_cast<CTransferItem*>(item->childItemAtIndex(2));
    // Only the explicit whole-file flag lets block 2 complete the file without block 1. The
    // container then no longer counts as supporting ranges.
    block->setHoldsWholeFile(true);
    block->release();
    EXPECT_TRUE(item->combineBlocksForRangeMode()) << "complete without block 1";
    EXPECT_TRUE(item->isTransferComplete());
    EXPECT_FALSE(item->isSupportHttpRange());
    EXPECT_EQ(readFile(mDestination), patternBytes(0, 3 * T));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(fileExists(mDestination + "_" + std::to_string(i))) << i;
    finishBlock(item, 1, blockBytes(1, 3 * T));
    // A block finishing after the file is complete is not joined again and leaves the destination
    // unchanged.
    EXPECT_FALSE(item->combineBlocksForRangeMode()) << "the file was complete already";
    EXPECT_EQ(readFile(mDestination), patternBytes(0, 3 * T));
    item->release();
}

TEST_F(Blocks, MissingBlockZeroIsRetriedByTheNextCall) {
    CTransferItemContainer* item = container(2 * T);
    item->splitFile();
    // An empty block 0 whose file is then deleted, both before and after block 1 finishes, means
    // nothing is joined yet; the next call with block 0 present joins both.
    finishBlock(item, 0, "");
    std::remove((mDestination + "_0").c_str());
    finishBlock(item, 1, blockBytes(1, 2 * T));
    std::remove((mDestination + "_0").c_str());
    EXPECT_FALSE(item->combineBlocksForRangeMode());
    EXPECT_FALSE(fileExists(mDestination));
    EXPECT_TRUE(item->isSupportHttpRange());
    finishBlock(item, 0, blockBytes(0, 2 * T));
    EXPECT_TRUE(item->combineBlocksForRangeMode());
    EXPECT_EQ(readFile(mDestination), patternBytes(0, 2 * T));
    item->release();
}

TEST_F(Blocks, CancelKeepsTheBlockAndTheDestination) {
    CTransferItemContainer* item = container(2 * T);
    item->splitFile();
    finishBlock(item, 0, blockBytes(0, 2 * T));
    EXPECT_FALSE(item->combineBlocksForRangeMode());
    finishBlock(item, 1, blockBytes(1, 2 * T));
    item->setIsCanceled(true);
    EXPECT_FALSE(item->combineBlocksForRangeMode());
    ITransferItem* block = item->childItemAtIndex(1);
    // The single-block copy checks the cancel flag itself, so a cancel between blocks leaves block
    // 1's file and the destination holding only block 0.
    EXPECT_FALSE(CQNHaulmasterTestPeer::combineBlockForRangeMode(*item, block))
        << "the copy reads the flag";
    block->release();
    EXPECT_EQ(readFile(mDestination + "_1"), blockBytes(1, 2 * T));
    EXPECT_EQ(readFile(mDestination), blockBytes(0, 2 * T));
    item->setIsCanceled(false);
    EXPECT_TRUE(item->combineBlocksForRangeMode());
    EXPECT_EQ(readFile(mDestination), patternBytes(0, 2 * T));
    item->release();
}

TEST_F(Blocks, ShortBlockListIsNeverReadPastItsEnd) {
    CTransferItemContainer* item = container(3 * T);
    item->splitFile();
    // With block 2 removed from the list, the join appends blocks 0 and 1, stops there, and
    // reports the file incomplete.
    item->removeChildItemAtIndex(2u);
    finishBlock(item, 0, blockBytes(0, 3 * T));
    finishBlock(item, 1, blockBytes(1, 3 * T));
    EXPECT_FALSE(item->combineBlocksForRangeMode());
    EXPECT_EQ(readFile(mDestination), patternBytes(0, 2 * T));
    item->release();
}

TEST_F(Blocks, NotSplitJoinsNothing) {
    // A 10-byte file is below the threshold, so there are no blocks to join.
    CTransferItemContainer* item = container(10);
    item->splitFile();
    EXPECT_FALSE(item->combineBlocksForRangeMode());
    item->release();
}

// A full disk is stood in for by a file-size limit, in a child process so the
// limit stays there.
TEST_F(Blocks, FailingDestinationWriteKeepsTheBlockAndCutsTheDestinationBack) {
    // After the first join the destination already holds block 0.
    const int64_t size = 3 * T;
    CTransferItemContainer* item = container(size);
    item->splitFile();
    finishBlock(item, 0, blockBytes(0, size));
    ASSERT_FALSE(item->combineBlocksForRangeMode());
    finishBlock(item, 1, blockBytes(1, size));
    EXPECT_TRUE(trueInChild([&] {
        // SIGXFSZ is ignored so exceeding the limit makes the write fail instead of killing the
        // child process.
        signal(SIGXFSZ, SIG_IGN);
        // A 1500-byte limit lets the 1000-byte destination exist, but appending block 1 would
        // reach 2000 bytes. The join must fail, keep block 1's file, and cut the destination back
        // to block 0.
        rlimit limit{static_cast<rlim_t>(T + T / 2), static_cast<rlim_t>(T + T / 2)};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool joined = item->combineBlocksForRangeMode();
        return !joined && readFile(mDestination + "_1") == blockBytes(1, size) &&
               readFile(mDestination) == blockBytes(0, size);
    }));
    // Back in the parent with no limit, the retry appends block 1 exactly once, giving 2T bytes,
    // and still reports false because block 2 has not finished.
    EXPECT_FALSE(item->combineBlocksForRangeMode()) << "block 2 is not in yet";
    EXPECT_EQ(readFile(mDestination), patternBytes(0, 2 * T)) << "the retry appends once";
    item->release();
}

} // namespace
