/*
 * Unit tests of transfer items with no network: the container builders and their explicit ranges,
 * blocks that defer most properties to their container, the container's block list and its
 * references, cancel reaching the blocks, the shared static block threshold, the takeover of block
 * files a dead engine left, and ZoCurlInfo's hold on its item. Objects come from factories with
 * one reference, which the test drops with release. TrackedItem and TrackedContainer set the bool
 * they are given when destroyed, and that is how each reference count is checked.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <string>
#include <vector>

#include "CTransferItem.h"
#include "ZoCurlInfo.h"
#include "engine_test_claims.h"
#include "engine_test_files.h"
#include "engine_test_tracked.h"

namespace {

CTransferItemContainer* build(bool singleStream, int64_t size, int64_t rangeStart,
                              int64_t rangeEnd) {
    return CTransferItemContainer::buildTransferItemContainer(
        "http://h/f", "/tmp/f", 1, 2, singleStream, size, rangeStart, rangeEnd);
}

// A null or empty URL or path gives nullptr from both builder overloads.
TEST(TransferItems, BuildersRefuseMissingUrlOrPath) {
    using C = CTransferItemContainer;
    EXPECT_EQ(C::buildTransferItemContainer(nullptr, "/p", 1, 1, false, -1, -1, -1), nullptr);
    EXPECT_EQ(C::buildTransferItemContainer("", "/p", 1, 1, false, -1, -1, -1), nullptr);
    EXPECT_EQ(C::buildTransferItemContainer("http://h/f", nullptr, 1, 1, false, -1, -1, -1),
              nullptr);
    EXPECT_EQ(C::buildTransferItemContainer("http://h/f", "", 1, 1, false, -1, -1, -1), nullptr);
    EXPECT_EQ(C::buildTransferItemContainer(std::string(), "/p",
                                            ITransferItem::DownloadModeTypeSingle, nullptr),
              nullptr);
    EXPECT_EQ(C::buildTransferItemContainer("http://h/f", std::string(),
                                            ITransferItem::DownloadModeTypeSingle, nullptr),
              nullptr);
}

// No explicit range gives range mode unless singleStream is set. Any valid range forces single
// mode and prints as "0-99", as "100-" with an open end, or as "-500" for a suffix. A reversed
// range (100..50) is invalid and leaves the mode as if no range were given.
TEST(TransferItems, BuilderSetsModeAndExplicitRange) {
    struct Case {
        bool singleStream;
        int64_t start, end;
        ITransferItem::DownloadModeType mode;
        bool valid;
        const char* text;
    } cases[] = {
        {false, -1, -1, ITransferItem::DownloadModeTypeRange, false, ""},
        {true, -1, -1, ITransferItem::DownloadModeTypeSingle, false, ""},
        {false, 0, 99, ITransferItem::DownloadModeTypeSingle, true, "0-99"},
        {false, 100, -1, ITransferItem::DownloadModeTypeSingle, true, "100-"},
        {false, -1, 500, ITransferItem::DownloadModeTypeSingle, true, "-500"},
        {false, 100, 50, ITransferItem::DownloadModeTypeRange, false, ""},
        {true, 100, 50, ITransferItem::DownloadModeTypeSingle, false, ""},
    };
    for (const Case& c : cases) {
        // The size 7 and both IDs come out unchanged whatever the range.
        CTransferItemContainer* item = build(c.singleStream, 7, c.start, c.end);
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        EXPECT_EQ(item->downloadMode(), c.mode);
        EXPECT_EQ(item->isValidRange(), c.valid);
        EXPECT_EQ(item->strRange(), c.text);
        EXPECT_EQ(item->strChildRange(), c.text);
        EXPECT_EQ(item->fileSize(), 7);
        EXPECT_EQ(item->uniqueID(), 1u);
        EXPECT_EQ(item->taskID(), 2u);
        // A new container claims range support until told otherwise.
        EXPECT_TRUE(item->isSupportHttpRange());
        item->release();
    }
}

TEST(TransferItems, BlocksDeferToTheirContainer) {
    CTransferItemContainer* container = build(false, -1, -1, -1);
    CTransferItem* block = CTransferItem::createChildItem(0, 0, 10, 1, container);
    block->setFileSize(55);
    block->setFileUrl("http://own/url");
    int own = 0, parents = 0;
    block->setUserInfo(&own);

    // A container size of -1 counts as unknown, so the block's own 55 is used. Once the container
    // knows 99, that value wins.
    EXPECT_EQ(block->fileSize(), 55) << "the container's size is -1";
    container->setFileSize(99);
    EXPECT_EQ(block->fileSize(), 99);
    EXPECT_EQ(block->fileUrl(), "http://h/f");
    // An empty container URL lets the block's own URL through.
    container->setFileUrl("");
    EXPECT_EQ(block->fileUrl(), "http://own/url");

    EXPECT_EQ(block->userInfo(), &own);
    container->setUserInfo(&parents);
    EXPECT_EQ(block->userInfo(), &parents);

    // The block's own cancel flag is never consulted; only the container's flag counts.
    block->setIsCanceled(true);
    EXPECT_FALSE(block->isCanceled()) << "a block asks its container";
    container->setIsCanceled(true);
    EXPECT_TRUE(block->isCanceled());

    EXPECT_TRUE(block->isSupportHttpRange());
    container->setIsSupportHttpRange(false);
    EXPECT_FALSE(block->isSupportHttpRange());
    // The container's false outweighs the block's own true.
    block->setIsSupportHttpRange(true);
    EXPECT_FALSE(block->isSupportHttpRange());

    // setRangeStart on a block leaves rangeStart at -1, so a block never has a valid explicit
    // range. Both IDs come from the container.
    EXPECT_EQ(block->rangeStart(), -1);
    block->setRangeStart(5);
    EXPECT_EQ(block->rangeStart(), -1);
    EXPECT_FALSE(block->isValidRange());
    EXPECT_EQ(block->uniqueID(), 1u);
    EXPECT_EQ(block->taskID(), 2u);
    block->release();
    container->release();
}

// A negative index or a negative start gives nullptr.
TEST(TransferItems, CreateChildItemRefusesNegativeIndexOrStart) {
    EXPECT_EQ(CTransferItem::createChildItem(-1, 0, 1, 1, nullptr), nullptr);
    EXPECT_EQ(CTransferItem::createChildItem(0, -1, 1, 1, nullptr), nullptr);
}

// Each entry in the block list holds its own reference. Nulls inside a list are skipped, but a
// list with no non-null entry is refused. The same block may appear twice, giving a count of 2,
// and indexOfChildItem reports its first position, 0.
TEST(TransferItems, BlockListHoldsOneReferencePerElement) {
    bool destroyed = false;
    auto* block = new TrackedItem(destroyed);
    CTransferItemContainer* container = build(false, -1, -1, -1);

    EXPECT_FALSE(container->appendChildItem(nullptr));
    EXPECT_FALSE(container->appendChildItems({}));
    EXPECT_FALSE(container->appendChildItems({nullptr}));
    EXPECT_FALSE(container->hasChild());
    ASSERT_TRUE(container->appendChildItem(block));
    ASSERT_TRUE(container->appendChildItems({nullptr, block}));
    EXPECT_EQ(container->childItemCount(), 2);
    EXPECT_EQ(container->indexOfChildItem(block), 0);
    EXPECT_EQ(container->indexOfChildItem(nullptr), -1);
    // Index 2 is past the end, so the result is nullptr.
    EXPECT_EQ(container->childItemAtIndex(2), nullptr);

    // childItemAtIndex adds a reference that its caller must release.
    ITransferItem* got = container->childItemAtIndex(1);
    ASSERT_EQ(got, block);
    block->release(); // the maker's reference
    got->release();   // childItemAtIndex's reference
    EXPECT_FALSE(destroyed);

    // Index 5 and a null pointer are ignored. Removing index 0 drops one of the two list
    // references, so the block survives. Removing it by pointer drops the last reference and
    // destroys it.
    container->removeChildItemAtIndex(5u);
    container->removeChildItemAtIndex(static_cast<ITransferItem*>(nullptr));
    container->removeChildItemAtIndex(0u);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(container->childItemCount(), 1);
    container->removeChildItemAtIndex(static_cast<ITransferItem*>(block));
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(container->indexOfChildItem(block), -1);
    container->release();
}

// A block made without a container still follows the container's cancel flag once it is appended,
// in both directions.
TEST(TransferItems, ContainerCancelReachesEveryBlock) {
    CTransferItemContainer* container = build(false, -1, -1, -1);
    CTransferItem* block = CTransferItem::createChildItem(0, 0, 1, 1, nullptr);
    container->appendChildItem(block);
    container->setIsCanceled(true);
    EXPECT_TRUE(block->isCanceled());
    container->setIsCanceled(false);
    EXPECT_FALSE(block->isCanceled());
    block->release();
    container->release();
}

// The threshold is static, so the test restores the default at the end for the tests that follow.
// A threshold of 0 is ignored and the 1000 set before it stays.
TEST(TransferItems, BlockThresholdSetting) {
    EXPECT_EQ(CTransferItemContainer::childBlockThreshold(), 31457280u);
    CTransferItemContainer::setChildBlockThreshold(1000);
    CTransferItemContainer::setChildBlockThreshold(0);
    EXPECT_EQ(CTransferItemContainer::childBlockThreshold(), 1000u);
    CTransferItemContainer::resetDefaultBlockThreshold();
    EXPECT_EQ(CTransferItemContainer::childBlockThreshold(), 31457280u);
}

// Block files that a dead engine left unfinished are taken over by the
// engine that claims them and removed with its file. A file at a block
// file's name that no engine left there (its claim file missing, or left
// for another role, or by a dead engine that wrote the name as a file of
// its own) refuses the file when its blocks are claimed, and it stays as
// it was; so does a file put in place of a block file after its claim.
TEST(TransferItems, OnlyBlockFilesADeadEngineLeftAreTakenOverAndRemoved) {
    // Block 1's file is the one each case varies; the files of blocks 0 and 2 are always a dead
    // engine's.
    enum Left { DeadBlock, NoClaim, DeadFile, AfterClaim };
    const struct {
        const char* what;
        Left left; // what lies at block file 1; 0 and 2 are a dead engine's
    } cases[] = {
        {"a dead engine's block file", DeadBlock},
        {"a file without a claim", NoClaim},
        {"a dead engine's own file", DeadFile},
        {"a file put there after the claim", AfterClaim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        std::string destination = folder.file("movie.bin");
        writeFile(destination, "keep");
        bool containerGone = false;
        auto* container = new TrackedContainer(containerGone);
        container->setLocalFilePath(destination);
        // Three blocks of 10 bytes start at 0, 10 and 20. Their files sit at the destination's
        // name plus "_0", "_1" and "_2".
        for (int i = 0; i < 3; ++i) {
            CTransferItem* block = CTransferItem::createChildItem(i, i * 10, 10, 3, container);
            // A dead engine's block claim is left for blocks 0 and 2, and for block 1 only in
            // DeadBlock. DeadFile instead leaves a claim of the File role at block 1's name.
            const bool dead = i != 1 || c.left == DeadBlock;
            if (dead || c.left == DeadFile) {
                ASSERT_TRUE(
                    leaveDeadEngineClaim(block->localFilePath(), dead ? ZoFileClaim::Role::Block
                                                                      : ZoFileClaim::Role::File));
            }
            // In AfterClaim no file is at block 1's name until claimLocalFiles has run.
            if (i != 1 || c.left != AfterClaim)
                writeFile(block->localFilePath(), "partial");
            container->appendChildItem(block);
            block->release();
        }
        // NoClaim and DeadFile refuse with EEXIST. AfterClaim claims without error because nothing
        // was there yet.
        const bool refused = c.left == NoClaim || c.left == DeadFile;
        EXPECT_EQ(container->claimLocalFiles(), refused ? EEXIST : 0);
        EXPECT_EQ(container->localFilesRefused(), refused);
        if (c.left == AfterClaim)
            writeFile(destination + "_1", "partial");

        // Releasing the container removes only the block files it took over: "_0" always goes,
        // "_1" goes only in DeadBlock, and the destination keeps "keep".
        container->release();
        EXPECT_TRUE(containerGone);
        EXPECT_EQ(fileExists(destination + "_1"), c.left != DeadBlock);
        EXPECT_FALSE(fileExists(destination + "_0"));
        EXPECT_EQ(readFile(destination), "keep");
    }
}

TEST(CurlInfo, HoldsOneReferenceOnItsItem) {
    bool destroyed = false;
    auto* item = new TrackedItem(destroyed);
    // The record takes its own reference, so the item survives the test's release.
    ZoCurlInfo* info = ZoCurlInfo::createCurlInfo(ZoCurlInfo::ZoCurlTypeDownload, nullptr, item);
    item->release();
    EXPECT_FALSE(destroyed) << "the record holds the item";

    // transferItem adds a reference, which is dropped below.
    ITransferItem* got = info->transferItem();
    EXPECT_EQ(got, item);
    info->setTransferItem(item); // the same item: no change of count
    got->release();
    EXPECT_FALSE(destroyed);

    // Setting nullptr drops the record's reference, which is the last one on the item.
    info->setTransferItem(nullptr);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(info->transferItem(), nullptr);
    info->release();
}

// transferHandle returns the pointer the record was made with.
TEST(CurlInfo, DestructionReleasesTheItemButNotTheHandle) {
    bool destroyed = false;
    auto* item = new TrackedItem(destroyed);
    int handle = 0;
    ZoCurlInfo* info = ZoCurlInfo::createCurlInfo(ZoCurlInfo::ZoCurlTypeInfo, &handle, item);
    item->release();
    EXPECT_EQ(info->transferHandle(), &handle);
    // With a second reference, the first release leaves both the record and its item alive; the
    // last one releases the item.
    info->addReference();
    info->release();
    EXPECT_FALSE(destroyed);
    info->release();
    EXPECT_TRUE(destroyed);

    // A record with no handle and no item can be made and released.
    ZoCurlInfo* empty = ZoCurlInfo::createCurlInfo(ZoCurlInfo::ZoCurlTypeUnknown, nullptr, nullptr);
    EXPECT_EQ(empty->transferItem(), nullptr);
    empty->release();
}

} // namespace
