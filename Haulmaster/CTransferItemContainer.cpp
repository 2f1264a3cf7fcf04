#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "CTransferItem.h"
#include "ZoUtility_Haulmaster.h"

namespace {

constexpr size_t kCopyStep = 4194304;

// A file's blocks are described by signed 32-bit fields, so a larger file
// is downloaded in one stream.
constexpr int64_t kLargestSplitSize = std::numeric_limits<int32_t>::max();

bool isSet(int64_t value) {
    return value != -1;
}

bool writeAll(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t written = pwrite(fd, data, size, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}

bool kernelCopyUnsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
           error == EBADF;
}

// Copies everything from inFd behind the end of outFd, 4 MiB at a time, with
// the kernel's file-to-file copy where the file systems allow it. Stops
// between two steps once canceled() is true. On failure or cancel the
// destination is cut back to its length before the copy, so a retry never
// appends the block twice.
template <typename Canceled> bool appendFileData(int inFd, int outFd, Canceled canceled) {
    off_t start = lseek(outFd, 0, SEEK_END);
    int flags = fcntl(outFd, F_GETFL);
    if (start < 0 || flags < 0 || fcntl(outFd, F_SETFL, flags & ~O_APPEND) != 0)
        return false;
    off_t offset = start;
    bool kernelCopy = true;
    std::unique_ptr<char[]> buffer;
    bool ok = true;
    while (!canceled()) {
        if (kernelCopy) {
            ssize_t copied = copy_file_range(inFd, nullptr, outFd, &offset, kCopyStep, 0);
            if (copied > 0)
                continue;
            if (copied == 0)
                break;
            if (errno == EINTR)
                continue;
            ok = kernelCopyUnsupported(errno);
            if (!ok)
                break;
            kernelCopy = false;
        }
        if (!buffer)
            buffer.reset(new (std::nothrow) char[kCopyStep]);
        if (!buffer) {
            ok = false;
            break;
        }
        ssize_t got = read(inFd, buffer.get(), kCopyStep);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            break;
        ok = got > 0 && writeAll(outFd, buffer.get(), static_cast<size_t>(got), offset);
        if (!ok)
            break;
        offset += got;
    }
    if (ok && !canceled())
        return true;
    // Best effort: a destination that cannot be cut back is no worse off.
    int cut = ftruncate(outFd, start);
    static_cast<void>(cut);
    return false;
}

} // namespace

uint32_t CTransferItemContainer::stcChildBlockThreshold =
    CTransferItemContainer::kDefaultChildBlockThreshold;

CTransferItemContainer::~CTransferItemContainer() {
    removeAllChildItems();
}

CTransferItemContainer* CTransferItemContainer::buildTransferItemContainer(
    const char* url, const char* localPath, uint32_t uniqueID, uint32_t taskID, bool singleStream,
    int64_t fileSize, int64_t rangeStart, int64_t rangeEnd) {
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
    std::lock_guard<std::mutex> lock(mChildMutex);
    for (ITransferItem* block : mChildItems) {
        if (block)
            block->setIsCanceled(canceled);
    }
}

bool CTransferItemContainer::hasChild() {
    return !mChildItems.empty();
}

ITransferItem* CTransferItemContainer::childItemAtIndex(uint32_t index) {
    std::lock_guard<std::mutex> lock(mChildMutex);
    if (index >= mChildItems.size() || !mChildItems[index])
        return nullptr;
    mChildItems[index]->addReference();
    return mChildItems[index];
}

int32_t CTransferItemContainer::childItemCount() {
    std::lock_guard<std::mutex> lock(mChildMutex);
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

bool CTransferItemContainer::isValidRange() {
    if (!isSet(mRangeStart) && !isSet(mRangeEnd))
        return false;
    if (isSet(mRangeStart) && isSet(mRangeEnd))
        return mRangeStart <= mRangeEnd;
    return true;
}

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

bool CTransferItemContainer::appendChildItem(ITransferItem* item) {
    if (!item)
        return false;
    std::lock_guard<std::mutex> lock(mChildMutex);
    mChildItems.push_back(item);
    item->addReference();
    return true;
}

bool CTransferItemContainer::appendChildItems(const std::vector<ITransferItem*>& items) {
    if (items.empty())
        return false;
    std::lock_guard<std::mutex> lock(mChildMutex);
    bool appended = false;
    for (ITransferItem* item : items) {
        if (!item)
            continue;
        mChildItems.push_back(item);
        item->addReference();
        appended = true;
    }
    return appended;
}

int32_t CTransferItemContainer::indexOfChildItem(ITransferItem* item) {
    if (!item)
        return -1;
    std::lock_guard<std::mutex> lock(mChildMutex);
    for (size_t i = 0; i < mChildItems.size(); ++i) {
        if (mChildItems[i] == item)
            return static_cast<int32_t>(i);
    }
    return -1;
}

void CTransferItemContainer::removeChildItemAtIndex(uint32_t index) {
    std::lock_guard<std::mutex> lock(mChildMutex);
    if (index >= mChildItems.size())
        return;
    ITransferItem* item = mChildItems[index];
    mChildItems.erase(mChildItems.begin() + index);
    if (item)
        item->release();
}

void CTransferItemContainer::removeChildItemAtIndex(ITransferItem* item) {
    if (!item)
        return;
    std::lock_guard<std::mutex> lock(mChildMutex);
    for (auto it = mChildItems.begin(); it != mChildItems.end(); ++it) {
        if (*it == item) {
            mChildItems.erase(it);
            item->release();
            return;
        }
    }
}

void CTransferItemContainer::removeAllChildItems() {
    std::lock_guard<std::mutex> lock(mChildMutex);
    for (ITransferItem* item : mChildItems) {
        if (item)
            item->release();
    }
    mChildItems.clear();
}

void CTransferItemContainer::parse() {
    if (isValidRange()) {
        mIsSupportHttpRange = true;
        setDownloadMode(DownloadModeTypeSingle);
    }
}

void CTransferItemContainer::checkSupportHttpRange(ITransferItem*) {}

uint32_t CTransferItemContainer::childBlockThreshold() {
    return stcChildBlockThreshold;
}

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
    int64_t size = fileSize();
    int64_t threshold = stcChildBlockThreshold;
    if (size <= 0 || size < threshold || size > kLargestSplitSize) {
        setDownloadMode(DownloadModeTypeSingle);
        return;
    }
    int64_t count = (size + threshold - 1) / threshold;
    mChildBlockCount = static_cast<int32_t>(count);
    setDownloadMode(DownloadModeTypeRange);
    makeBlocks(size, mChildBlockCount);
}

// Makes the blocks the list does not hold yet, so a split stopped by a cancel
// is completed by the next one instead of being repeated.
void CTransferItemContainer::makeBlocks(int64_t size, int32_t count) {
    int64_t threshold = stcChildBlockThreshold;
    for (int32_t i = childItemCount(); i < count && !isCanceled(); ++i) {
        int64_t length = (i == count - 1) ? size - (count - 1) * threshold : threshold;
        CTransferItem* block = createChildItem(i, static_cast<int32_t>(i * threshold),
                                               static_cast<int32_t>(length), count, this);
        if (!block)
            continue;
        appendChildItem(block);
        block->release();
    }
}

int32_t CTransferItemContainer::willCombinedCountForRangeMode() {
    int64_t last = std::min<int64_t>(mChildBlockCount, static_cast<int64_t>(mChildItems.size()));
    int32_t count = 0;
    for (int64_t i = int64_t{mCombinedIndex} + 1; i < last; ++i) {
        ITransferItem* block = mChildItems[static_cast<size_t>(i)];
        if (!block || block->downloadStatus() != DownloadStatusTypeFinished)
            break;
        ++count;
    }
    return count;
}

bool CTransferItemContainer::combineBlocksForRangeMode() {
    if (mChildBlockCount == 0)
        return false;
    bool complete = false;
    {
        std::lock_guard<std::mutex> lock(mChildMutex);
        if (!mIsSupportHttpRange)
            return true;
        int32_t ready = willCombinedCountForRangeMode();
        if (ready == 0)
            return false;
        int32_t done = 0;
        for (int32_t j = 1; j <= ready && !isCanceled(); ++j) {
            if (!combineBlockForRangeMode(mChildItems[static_cast<size_t>(mCombinedIndex + j)]))
                break;
            done = j;
        }
        mCombinedIndex += done;
        complete = mCombinedIndex == mChildBlockCount - 1;
    }
    return !isCanceled() && complete;
}

bool CTransferItemContainer::combineBlockForRangeMode(ITransferItem* block) {
    if (!block)
        return false;
    if (!mIsSupportHttpRange)
        return true;
    if (ZoUtilTransfer::fileSize(block->localFilePath()) > block->childClipLength()) {
        // The server ignored the range and sent the whole file.
        if (!moveBlockOntoDestination(block))
            return false;
        mIsSupportHttpRange = false;
        return true;
    }
    if (block->childIndex() == 0)
        return moveBlockOntoDestination(block);
    return appendBlockToDestination(block);
}

bool CTransferItemContainer::isTransferComplete() {
    if (mChildBlockCount == 0)
        return downloadStatus() == DownloadStatusTypeFinished;
    std::lock_guard<std::mutex> lock(mChildMutex);
    return !mIsSupportHttpRange || mCombinedIndex == mChildBlockCount - 1;
}

bool CTransferItemContainer::moveBlockOntoDestination(ITransferItem* block) {
    return ZoUtilTransfer::moveFile(block->localFilePath(), localFilePath());
}

bool CTransferItemContainer::appendBlockToDestination(ITransferItem* block) {
    std::string blockPath = block->localFilePath();
    FILE* source = nullptr;
    FILE* destination = nullptr;
    if (ZoUtilTransfer::fopen_s_utf8(&source, blockPath.c_str(), "rb") != 0)
        return false;
    if (ZoUtilTransfer::fopen_s_utf8(&destination, localFilePath().c_str(), "ab+") != 0) {
        std::fclose(source);
        return false;
    }
    bool ok = appendFileData(fileno(source), fileno(destination), [this] { return isCanceled(); });
    std::fclose(source);
    std::fclose(destination);
    if (ok)
        ZoUtilTransfer::removeFile(blockPath);
    return ok;
}
