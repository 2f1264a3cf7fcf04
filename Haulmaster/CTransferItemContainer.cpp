/*
 * Downloads one file either as a single stream or as blocks, where each block is a child transfer
 * item kept in mChildItems under mChildMutex. splitFile works out a block count from the file size
 * and the static block threshold, then makes the children. Once blocks finish,
 * combineBlocksForRangeMode joins them in index order: block 0's file is moved onto the
 * destination name, and each later block is appended, with mCombinedIndex as the last block
 * joined. A finished block that holds the whole file replaces all of this at once. Name claims,
 * refusals and leftover-file removal keep the container's files apart from other engines' files.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "CTransferItem.h"
#include "ZoFileAppend.h"
#include "ZoUtility_Haulmaster.h"

namespace {

// A file's blocks are described by signed 32-bit fields, so a larger file
// is downloaded in one stream.
constexpr int64_t kLargestSplitSize = std::numeric_limits<int32_t>::max();

// -1 means an unset range bound; any other value counts as set, even another negative one.
bool isSet(int64_t value) {
    return value != -1;
}

} // namespace

// Shared by every container. plannedBlockCount and makeBlocks both read it, so changing it between
// a split and a later block-count check changes which block indices are valid.
uint32_t CTransferItemContainer::stcChildBlockThreshold =
    CTransferItemContainer::kDefaultChildBlockThreshold;

CTransferItemContainer::~CTransferItemContainer() {
    // The write handle is closed before leftover files are removed.
    closeWriteFileHandle();
    // Must come before removeAllChildItems, because it walks mChildItems to remove each block's
    // temporary file.
    removeFilesLeft();
    removeAllChildItems();
}

// A hidden destination name is refused with EINVAL. Otherwise the container's own file is claimed
// on every call, and its blocks' files only until one pass over them succeeds.
int CTransferItemContainer::claimLocalFiles() {
    if (ZoUtilTransfer::isHiddenName(localFilePath())) {
        refuseLocalFiles(localFilePath());
        return EINVAL;
    }
    const int error = claimLocalFile();
    if (error != 0 || mBlocksClaimed)
        return error;
    ZoLock lock(mChildMutex);
    for (const ZoRef<ITransferItem>& block : mChildItems) {
        auto* item = dynamic_cast<CTransferItem*>(block.get());
        int blockError = item ? item->claimLocalFile() : 0;
        // A child that is not a CTransferItem is skipped as if it succeeded. A block stops here
        // only if its own claim worked.
        if (blockError == 0 && item)
            blockError = item->takeOverLeftBlockFile();
        if (blockError != 0)
            return blockError;
    }
    // Stays false when there are no blocks yet or a block failed, so the next call walks every
    // block again.
    mBlocksClaimed = !mChildItems.empty();
    return 0;
}

void CTransferItemContainer::refuseLocalFiles(const std::string& contested) {
    mLocalFilesRefused = true;
    // Only the first contested name is kept; later refusals do not replace it.
    if (mContestedName.empty())
        mContestedName = contested;
}

// One line per file says that it is not guarded, and why.
void CTransferItemContainer::noteUnclaimed(const std::string& name, const ZoFileClaim& claim,
                                           int error) {
    // std::exchange returns the old flag, so only the first unclaimed name of this container is
    // ever written. This still holds after takeUnclaimedNote has emptied the note.
    if (std::exchange(mUnclaimedNoted, true))
        return;
    mUnclaimedNote = "[" + name + "] is written without a claim: its claim file [" + claim.path() +
                     "] cannot be taken (" + std::strerror(error) +
                     "), so no other engine is kept from writing it";
}

std::string CTransferItemContainer::takeUnclaimedNote() {
    // Leaves the note empty, so a caller that logs what it takes logs it once.
    return std::exchange(mUnclaimedNote, {});
}

// Each name goes only while this engine owns it, so another engine's file
// stays: every block file left, a fresh copy that never took the
// destination's place, and a destination that the file failed to fill.
void CTransferItemContainer::removeFilesLeft() {
    {
        // The scope releases mChildMutex before isTransferComplete, which takes that mutex itself
        // when blocks exist.
        ZoLock lock(mChildMutex);
        for (const ZoRef<ITransferItem>& block : mChildItems) {
            if (auto* item = dynamic_cast<CTransferItem*>(block.get()))
                item->removeTempFile();
        }
    }
    removeFreshCopy();
    if (!isTransferComplete())
        removeEmptyDestination();
}

CTransferItemContainer* CTransferItemContainer::buildTransferItemContainer(
    const char* url, const char* localPath, uint32_t uniqueID, uint32_t taskID, bool singleStream,
    int64_t fileSize, int64_t rangeStart, int64_t rangeEnd) {
    // A null or empty url or path gives nullptr. Otherwise the container comes straight from new.
    if (!url || !*url || !localPath || !*localPath)
        return nullptr;
    auto* container = new CTransferItemContainer();
    container->setFileUrl(url);
    container->setLocalFilePath(localPath);
    container->setDownloadMode(singleStream ? DownloadModeTypeSingle : DownloadModeTypeRange);
    container->setFileSize(fileSize);
    container->setUniqueID(uniqueID);
    container->setTaskID(taskID);
    container->setRangeStart(rangeStart);
    container->setRangeEnd(rangeEnd);
    // A valid range switches the container to single mode, so a range request is never split.
    container->parse();
    return container;
}

CTransferItemContainer* CTransferItemContainer::buildTransferItemContainer(
    const std::string& url, const std::string& localPath, DownloadModeType mode, void* userInfo) {
    if (url.empty() || localPath.empty())
        return nullptr;
    auto* container = new CTransferItemContainer();
    container->setFileUrl(url);
    container->setLocalFilePath(localPath);
    container->setDownloadMode(mode);
    container->setUserInfo(userInfo);
    return container;
}

std::string CTransferItemContainer::strChildRange() {
    return strRange();
}

void CTransferItemContainer::setIsCanceled(bool canceled) {
    CTransferItem::setIsCanceled(canceled);
    ZoLock lock(mChildMutex);
    // The cancel flag reaches each child under the lock; null entries are skipped.
    for (const ZoRef<ITransferItem>& block : mChildItems) {
        if (block)
            block->setIsCanceled(canceled);
    }
}

bool CTransferItemContainer::hasChild() {
    ZoLock lock(mChildMutex);
    return !mChildItems.empty();
}

ITransferItem* CTransferItemContainer::childItemAtIndex(uint32_t index) {
    ZoLock lock(mChildMutex);
    if (index >= mChildItems.size())
        return nullptr;
    // The caller's own reference, which it releases.
    return ZoRef<ITransferItem>(mChildItems[index]).detach();
}

int32_t CTransferItemContainer::childItemCount() {
    ZoLock lock(mChildMutex);
    return static_cast<int32_t>(mChildItems.size());
}

bool CTransferItemContainer::isSupportHttpRange() {
    return mIsSupportHttpRange;
}

void CTransferItemContainer::setIsSupportHttpRange(bool support) {
    mIsSupportHttpRange = support;
}

int64_t CTransferItemContainer::rangeStart() {
    return mRangeStart;
}

void CTransferItemContainer::setRangeStart(int64_t start) {
    mRangeStart = start;
}

int64_t CTransferItemContainer::rangeEnd() {
    return mRangeEnd;
}

void CTransferItemContainer::setRangeEnd(int64_t end) {
    mRangeEnd = end;
}

// For example, (-1,-1) is false, (500,-1) is true, (0,99) is true, and (10,5) is false because the
// start lies past the end.
bool CTransferItemContainer::isValidRange() {
    if (!isSet(mRangeStart) && !isSet(mRangeEnd))
        return false;
    if (isSet(mRangeStart) && isSet(mRangeEnd))
        return mRangeStart <= mRangeEnd;
    return true;
}

// Gives "0-99", "500-" when only the start is set, and "-500" when only the end is set. A set
// bound below zero is left out of the text.
std::string CTransferItemContainer::strRange() {
    if (!isValidRange())
        return {};
    std::string range;
    if (mRangeStart >= 0)
        range += std::to_string(mRangeStart);
    range += "-";
    if (mRangeEnd >= 0)
        range += std::to_string(mRangeEnd);
    return range;
}

std::string CTransferItemContainer::description() {
    return {};
}

// Null is refused. Duplicates are not checked, so one item can be appended twice.
bool CTransferItemContainer::appendChildItem(ITransferItem* item) {
    if (!item)
        return false;
    ZoLock lock(mChildMutex);
    mChildItems.emplace_back(item);
    return true;
}

// False when the vector is empty or holds only nulls.
bool CTransferItemContainer::appendChildItems(const std::vector<ITransferItem*>& items) {
    if (items.empty())
        return false;
    ZoLock lock(mChildMutex);
    bool appended = false;
    for (ITransferItem* item : items) {
        if (!item)
            continue;
        mChildItems.emplace_back(item);
        appended = true;
    }
    return appended;
}

int32_t CTransferItemContainer::indexOfChildItem(ITransferItem* item) {
    if (!item)
        return -1;
    ZoLock lock(mChildMutex);
    for (size_t i = 0; i < mChildItems.size(); ++i) {
        if (mChildItems[i].get() == item)
            return static_cast<int32_t>(i);
    }
    return -1;
}

void CTransferItemContainer::removeChildItemAtIndex(uint32_t index) {
    ZoLock lock(mChildMutex);
    if (index < mChildItems.size())
        mChildItems.erase(mChildItems.begin() + index);
}

// Removes only the first entry that matches the pointer.
void CTransferItemContainer::removeChildItemAtIndex(ITransferItem* item) {
    if (!item)
        return;
    ZoLock lock(mChildMutex);
    auto found =
        std::find_if(mChildItems.begin(), mChildItems.end(),
                     [item](const ZoRef<ITransferItem>& held) { return held.get() == item; });
    if (found != mChildItems.end())
        mChildItems.erase(found);
}

void CTransferItemContainer::removeAllChildItems() {
    ZoLock lock(mChildMutex);
    mChildItems.clear();
}

void CTransferItemContainer::parse() {
    if (isValidRange()) {
        mIsSupportHttpRange = true;
        setDownloadMode(DownloadModeTypeSingle);
    }
}

uint32_t CTransferItemContainer::childBlockThreshold() {
    return stcChildBlockThreshold;
}

// Zero is ignored, so plannedBlockCount's ceiling division never divides by zero.
void CTransferItemContainer::setChildBlockThreshold(uint32_t threshold) {
    if (threshold != 0)
        stcChildBlockThreshold = threshold;
}

void CTransferItemContainer::resetDefaultBlockThreshold() {
    stcChildBlockThreshold = kDefaultChildBlockThreshold;
}

void CTransferItemContainer::splitFile() {
    if (downloadMode() == DownloadModeTypeSingle)
        return;
    int32_t count = plannedBlockCount();
    // A file an earlier run completed is taken as one stream, which finishes
    // without a request; no block is moved onto it. So is a file one of whose
    // block file names holds a file that is no engine's.
    if (count == 0 || !blockNamesAreFree(count) || destinationIsWhole(count)) {
        setDownloadMode(DownloadModeTypeSingle);
        return;
    }
    // mChildBlockCount is set only when a split happens; it stays 0 for a single stream, and
    // isTransferComplete depends on that.
    mChildBlockCount = count;
    setDownloadMode(DownloadModeTypeRange);
    // Calling it again continues from the blocks already made, so a split cut short by a cancel is
    // finished rather than duplicated.
    makeBlocks(fileSize(), mChildBlockCount);
}

int32_t CTransferItemContainer::plannedBlockCount() {
    if (downloadMode() == DownloadModeTypeSingle)
        return 0;
    int64_t size = fileSize();
    int64_t threshold = stcChildBlockThreshold;
    // Gives 0 for an empty or unknown size, a file smaller than one block, or a file beyond int32
    // range, because block offsets and lengths are passed as int32.
    if (size <= 0 || size < threshold || size > kLargestSplitSize)
        return 0;
    // Ceiling division. Size 10,000,000 with threshold 4,000,000 gives 3. Size is at most
    // INT32_MAX here, so the sum cannot overflow int64.
    auto count = static_cast<int32_t>((size + threshold - 1) / threshold);
    // The block file with the longest index has the longest name.
    if (!ZoUtilTransfer::nameFitsFolder(blockFilePath(localFilePath(), count - 1)))
        return 0;
    return count;
}

// True only when the local data is complete and no block file exists at any index. A leftover
// block file means an earlier split was under way, so the split goes on.
bool CTransferItemContainer::destinationIsWhole(int32_t count) {
    if (localDataState() != LocalDataComplete)
        return false;
    for (int32_t i = 0; i < count; ++i) {
        struct stat status {};
        if (lstat(blockFilePath(localFilePath(), i).c_str(), &status) == 0)
            return false;
    }
    return true;
}

bool CTransferItemContainer::blockNamesAreFree(int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const std::string name = blockFilePath(localFilePath(), i);
        // A name that holds some file that is not an engine block file stops the split, so that
        // file is never overwritten.
        if (ZoUtilTransfer::identityAt(name) &&
            !ZoFileClaim::isEngineName(name, ZoFileClaim::Role::Block))
            return false;
    }
    return true;
}

// Makes the blocks the list does not hold yet, so a split stopped by a cancel
// is completed by the next one instead of being repeated.
void CTransferItemContainer::makeBlocks(int64_t size, int32_t count) {
    int64_t threshold = stcChildBlockThreshold;
    for (int32_t i = childItemCount(); i < count && !isCanceled(); ++i) {
        // With size 10,000,000, threshold 4,000,000 and count 3, the blocks start at 0, 4,000,000
        // and 8,000,000 with lengths 4,000,000, 4,000,000 and 2,000,000. Every start is below
        // size, so it fits int32.
        int64_t length = (i == count - 1) ? size - (count - 1) * threshold : threshold;
        auto block = ZoRef<CTransferItem>::adopt(createChildItem(
            i, static_cast<int32_t>(i * threshold), static_cast<int32_t>(length), count, this));
        appendChildItem(block.get());
    }
}

// Counts the finished blocks that follow mCombinedIndex in a row and stops at the first unfinished
// or null one. It reads mChildItems without locking, so the caller must hold mChildMutex. With
// mCombinedIndex 0, blocks 1 and 2 finished and block 3 not, it returns 2.
int32_t CTransferItemContainer::willCombinedCountForRangeMode() {
    int64_t last = std::min<int64_t>(mChildBlockCount, static_cast<int64_t>(mChildItems.size()));
    int32_t count = 0;
    for (int64_t i = int64_t{mCombinedIndex} + 1; i < last; ++i) {
        ITransferItem* block = mChildItems[static_cast<size_t>(i)].get();
        if (!block || block->downloadStatus() != DownloadStatusTypeFinished)
            break;
        ++count;
    }
    return count;
}

// True only once the last block is joined and no cancel has come.
bool CTransferItemContainer::combineBlocksForRangeMode() {
    if (mChildBlockCount == 0)
        return false;
    bool complete = false;
    {
        ZoLock lock(mChildMutex);
        // A block brought the whole file: the file was complete at once.
        if (!mIsSupportHttpRange)
            return false;
        if (ITransferItem* whole = blockHoldingWholeFile())
            return takeWholeFileFrom(whole);
        int32_t ready = willCombinedCountForRangeMode();
        if (ready == 0)
            return false;
        int32_t done = 0;
        for (int32_t j = 1; j <= ready && !isCanceled(); ++j) {
            if (!combineBlockForRangeMode(
                    mChildItems[static_cast<size_t>(mCombinedIndex + j)].get()))
                break;
            done = j;
        }
        // Moves forward only over blocks that were joined. If block 2 of 2 ready ones fails, done
        // is 1, and the next call retries block 2.
        mCombinedIndex += done;
        // With 3 blocks, the file is complete when mCombinedIndex reaches 2.
        complete = mCombinedIndex == mChildBlockCount - 1;
    }
    return !isCanceled() && complete;
}

bool CTransferItemContainer::combineBlockForRangeMode(ITransferItem* block) {
    if (!block)
        return false;
    // Once the whole file has been taken from one block, no ranges are joined, so every call
    // counts as success.
    if (!mIsSupportHttpRange)
        return true;
    if (!blockFileHoldsTheBlock(block))
        return false;
    // Block 0 is moved as a rename, not copied, so the destination's identity becomes the identity
    // of block 0's file.
    if (block->childIndex() == 0)
        return moveBlockOntoDestination(block);
    return appendBlockToDestination(block);
}

// A finished block that the server answered with the whole file, whatever
// its place: the file need not wait for the blocks before it.
ITransferItem* CTransferItemContainer::blockHoldingWholeFile() {
    // Runs under mChildMutex, which combineBlocksForRangeMode holds.
    for (const ZoRef<ITransferItem>& block : mChildItems) {
        auto* item = dynamic_cast<CTransferItem*>(block.get());
        if (item && item->downloadStatus() == DownloadStatusTypeFinished && item->holdsWholeFile())
            return item;
    }
    return nullptr;
}

// The block file becomes the destination, and the file takes no ranges any
// more; no other block's data is needed, whatever it holds.
bool CTransferItemContainer::takeWholeFileFrom(ITransferItem* block) {
    if (isCanceled() || !moveBlockOntoDestination(block))
        return false;
    // From here on isTransferComplete returns true, and later combine calls return false at once.
    mIsSupportHttpRange = false;
    for (const ZoRef<ITransferItem>& other : mChildItems) {
        auto* item = dynamic_cast<CTransferItem*>(other.get());
        if (item && item != block)
            item->removeTempFile();
    }
    return true;
}

// With no blocks, the container's own status decides. With blocks, the file is complete when it
// was taken whole or when the last index has been joined.
bool CTransferItemContainer::isTransferComplete() {
    if (mChildBlockCount == 0)
        return downloadStatus() == DownloadStatusTypeFinished;
    ZoLock lock(mChildMutex);
    return !mIsSupportHttpRange || mCombinedIndex == mChildBlockCount - 1;
}

std::string CTransferItemContainer::takeJoinFailure() {
    // The swap empties the stored failure, so each failure is taken once.
    ZoLock lock(mChildMutex);
    std::string failure;
    failure.swap(mJoinFailure);
    return failure;
}

bool CTransferItemContainer::joinFailed(ITransferItem* block, const std::string& cause) {
    // Replaces any earlier text, so only the latest failure is kept. It always returns false, so
    // callers can return it directly.
    mJoinFailure = "block " + std::to_string(block->childIndex()) + " not joined into [" +
                   localFilePath() + "]: " + cause;
    return false;
}

// Only a block file of exactly its block's length, and the very file its
// download wrote, is joined; anything else came from somewhere else than the
// block's download, a link included.
bool CTransferItemContainer::blockFileHoldsTheBlock(ITransferItem* block) {
    std::string path = block->localFilePath();
    struct stat status {};
    // lstat does not follow a link, so a link at the name fails the S_ISREG test below.
    if (lstat(path.c_str(), &status) != 0)
        return joinFailed(block, "[" + path + "]: " + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return joinFailed(block, "[" + path + "] is no regular file");
    auto* item = dynamic_cast<CTransferItem*>(block);
    // The device and inode must match the file the block's download recorded writing.
    if (!item || item->writtenFile() != ZoFileIdentity{status.st_dev, status.st_ino})
        return joinFailed(block, "[" + path + "] is no longer the file its download wrote");
    // The length must match exactly: a block of 2,000,000 bytes whose file holds 1,999,999 is not
    // joined.
    if (status.st_size != block->childClipLength())
        return joinFailed(block, "[" + path + "] holds " + std::to_string(status.st_size) +
                                     " bytes, the block " +
                                     std::to_string(block->childClipLength()));
    return true;
}

// A block file joined is gone from its name, which the block gives up.
bool CTransferItemContainer::moveBlockOntoDestination(ITransferItem* block) {
    // The identity is read before the move, so mJoinedFile names the file that became the
    // destination. Later appends check the destination against it.
    const std::optional<ZoFileIdentity> moved = ZoUtilTransfer::identityAt(block->localFilePath());
    // Cleared so that a failure from moveFile that sets no errno does not report an older error.
    errno = 0;
    if (ZoUtilTransfer::moveFile(block->localFilePath(), localFilePath())) {
        mJoinedFile = moved;
        if (auto* item = dynamic_cast<CTransferItem*>(block))
            item->releaseLocalFile();
        return true;
    }
    return joinFailed(block, errno ? std::strerror(errno) : "the block file cannot be moved");
}

// The destination must still be the file the earlier blocks went into: it is
// not created anew, and it must end where this block starts.
bool CTransferItemContainer::appendBlockToDestination(ITransferItem* block) {
    std::string blockPath = block->localFilePath();
    std::string path = localFilePath();
    FILE* source = nullptr;
    FILE* destination = nullptr;
    int error = ZoUtilTransfer::openRegularFile(&source, blockPath, ZoOpenMode::Read);
    if (error != 0)
        return joinFailed(block, "[" + blockPath + "]: " + std::strerror(error));
    error = ZoUtilTransfer::openRegularFile(&destination, path, ZoOpenMode::Update);
    if (error != 0) {
        std::fclose(source);
        return joinFailed(block, std::strerror(error));
    }
    struct stat status {};
    std::string cause;
    // fstat checks the file that was actually opened, not whatever the name points to now.
    if (fstat(fileno(destination), &status) != 0) {
        cause = std::strerror(errno);
    } else if (mJoinedFile && *mJoinedFile != ZoFileIdentity{status.st_dev, status.st_ino}) {
        cause = "it is no longer the file block 0 became";
    } else if (status.st_size != block->childClipStart()) {
        cause = "it holds " + std::to_string(status.st_size) + " bytes where block " +
                std::to_string(block->childIndex()) + " starts at " +
                std::to_string(block->childClipStart());
    } else {
        // The cancel test lets a long copy stop partway through.
        error =
            ZoAppendFileData(fileno(source), fileno(destination), [this] { return isCanceled(); });
        // ECANCELED records no cause, so a cancelled copy returns false below with no join failure
        // text.
        if (error != 0 && error != ECANCELED)
            cause = std::strerror(error);
    }
    std::fclose(source);
    // The close reports what the copy's writes could not: the join holds
    // only once the destination has taken them.
    if (std::fclose(destination) != 0 && cause.empty() && error == 0)
        cause = std::strerror(errno);
    if (!cause.empty())
        return joinFailed(block, cause);
    if (error != 0)
        return false;
    // The block file is removed only after its data is in the destination.
    if (auto* item = dynamic_cast<CTransferItem*>(block))
        item->removeTempFile();
    return true;
}
