#include "CTransferItem.h"

#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <string>

#include "ZoUtility_Haulmaster.h"

namespace {

// libcurl hands a body over 16 KiB at a time; a larger stream buffer turns
// that into a few large writes.
constexpr size_t kWriteBufferSize = 256 * 1024;

} // namespace

CTransferItem::CTransferItem() = default;

CTransferItem::~CTransferItem() {
    closeWriteFileHandle();
    if (mIsChild)
        ZoUtilTransfer::removeFile(mLocalFilePath);
}

void CTransferItem::addReference() {
    mRefCount.add();
}

void CTransferItem::release() {
    if (mRefCount.drop())
        delete this;
}

void* CTransferItem::userInfo() {
    if (mParentContainer) {
        if (void* value = mParentContainer->userInfo())
            return value;
    }
    return mUserInfo;
}

void CTransferItem::setUserInfo(void* value) {
    mUserInfo = value;
}

ITransferItem::DownloadStatusType CTransferItem::downloadStatus() {
    return mDownloadStatus;
}

void CTransferItem::setDownloadStatus(DownloadStatusType status) {
    mDownloadStatus = status;
}

std::string CTransferItem::strDownloadStatus() {
    return {};
}

bool CTransferItem::isCanceled() {
    if (mParentContainer)
        return mParentContainer->isCanceled();
    return mIsCanceled.load();
}

void CTransferItem::setIsCanceled(bool canceled) {
    mIsCanceled.store(canceled);
}

std::string CTransferItem::fileUrl() {
    if (mParentContainer) {
        std::string url = mParentContainer->fileUrl();
        if (!url.empty())
            return url;
    }
    return mFileUrl;
}

void CTransferItem::setFileUrl(const std::string& url) {
    mFileUrl = url;
}

std::string CTransferItem::localFilePath() {
    return mLocalFilePath;
}

void CTransferItem::setLocalFilePath(const std::string& path) {
    mLocalFilePath = path;
}

int64_t CTransferItem::fileSize() {
    if (mParentContainer) {
        int64_t size = mParentContainer->fileSize();
        if (size != -1)
            return size;
    }
    return mFileSize;
}

void CTransferItem::setFileSize(int64_t size) {
    mFileSize = size;
}

ITransferItem* CTransferItem::parentContainer() {
    return mParentContainer;
}

void CTransferItem::setParentContainer(ITransferItem* parent) {
    mParentContainer = parent;
}

bool CTransferItem::hasChild() {
    return false;
}

ITransferItem* CTransferItem::childItemAtIndex(uint32_t) {
    return nullptr;
}

int32_t CTransferItem::childItemCount() {
    return 0;
}

bool CTransferItem::combineBlocksForRangeMode() {
    return false;
}

bool CTransferItem::isChild() {
    return mIsChild;
}

void CTransferItem::setIsChild(bool child) {
    mIsChild = child;
}

void CTransferItem::splitFile() {}

FILE* CTransferItem::writeFileHandle() {
    return mWriteFileHandle;
}

int32_t CTransferItem::childClipStart() {
    return mChildClipStart;
}

void CTransferItem::setChildClipStart(int32_t start) {
    mChildClipStart = start;
}

int32_t CTransferItem::childClipLength() {
    return mChildClipLength;
}

void CTransferItem::setChildClipLength(int32_t length) {
    mChildClipLength = length;
}

int32_t CTransferItem::childIndex() {
    return mChildIndex;
}

void CTransferItem::setChildIndex(int32_t index) {
    mChildIndex = index;
}

int32_t CTransferItem::childCount() {
    return mChildCount;
}

void CTransferItem::setChildCount(int32_t count) {
    mChildCount = count;
}

ITransferItem::DownloadModeType CTransferItem::downloadMode() {
    return mDownloadMode;
}

void CTransferItem::setDownloadMode(DownloadModeType mode) {
    mDownloadMode = mode;
}

std::string CTransferItem::strDownloadMode() {
    return {};
}

bool CTransferItem::isSupportHttpRange() {
    return mParentContainer ? mParentContainer->isSupportHttpRange() : true;
}

void CTransferItem::setIsSupportHttpRange(bool) {}

uint32_t CTransferItem::uniqueID() {
    return mUniqueID;
}

void CTransferItem::setUniqueID(uint32_t id) {
    mUniqueID = id;
}

uint32_t CTransferItem::taskID() {
    return mTaskID;
}

void CTransferItem::setTaskID(uint32_t id) {
    mTaskID = id;
}

int64_t CTransferItem::rangeStart() {
    return -1;
}

void CTransferItem::setRangeStart(int64_t) {}

int64_t CTransferItem::rangeEnd() {
    return -1;
}

void CTransferItem::setRangeEnd(int64_t) {}

bool CTransferItem::isValidRange() {
    return false;
}

std::string CTransferItem::strRange() {
    return {};
}

std::string CTransferItem::description() {
    return {};
}

CTransferItem* CTransferItem::createChildItem(int32_t index, int32_t start, int32_t length,
                                              int32_t count, ITransferItem* parent) {
    if (index < 0 || start < 0)
        return nullptr;
    auto* block = new CTransferItem();
    block->mIsChild = true;
    block->mParentContainer = parent;
    block->mChildIndex = index;
    block->mChildCount = count;
    block->mChildClipStart = start;
    block->mChildClipLength = length;
    block->buildChildLocalFilePath();
    if (parent) {
        block->mUniqueID = parent->uniqueID();
        block->mTaskID = parent->taskID();
    }
    return block;
}

std::string CTransferItem::buildChildLocalFilePath() {
    if (!mIsChild || !mParentContainer || mChildIndex == -1)
        return {};
    std::string parentPath = mParentContainer->localFilePath();
    if (parentPath.empty())
        return {};
    mLocalFilePath = blockFilePath(parentPath, mChildIndex);
    return mLocalFilePath;
}

std::string CTransferItem::blockFilePath(const std::string& destination, int64_t index) {
    return destination + "_" + std::to_string(index);
}

// A link or anything else that is no regular file holds none of the item's
// data: the item's file is never read or written through it.
int64_t CTransferItem::localDownloadedSize() {
    return ZoUtilTransfer::regularFileSize(mLocalFilePath);
}

std::string CTransferItem::effectiveRange() {
    if (mIsChild)
        return strChildRange();
    int64_t local = localDownloadedSize();
    int64_t size = fileSize();
    if (local <= 0 || (size > 0 && local >= size))
        return {};
    std::string range = std::to_string(local) + "-";
    if (size > 0)
        range += std::to_string(size - 1);
    return range;
}

std::string CTransferItem::strChildRange() {
    if (!mIsChild || mChildClipStart == -1)
        return {};
    int64_t local = localDownloadedSize();
    int64_t length = mChildClipLength;
    if (length >= 1 && local >= length)
        return {};
    int64_t first = int64_t{mChildClipStart} + (local < 1 ? 0 : local);
    std::string range = std::to_string(first) + "-";
    if (length > 0)
        range += std::to_string(int64_t{mChildClipStart} + length - 1);
    return range;
}

int64_t CTransferItem::expectedLocalLength() {
    if (mIsChild && !mHoldsWholeFile)
        return mChildClipLength > 0 ? mChildClipLength : -1;
    int64_t size = fileSize();
    return size > 0 ? size : -1;
}

CTransferItem::LocalDataState CTransferItem::localDataState() {
    int64_t expected = expectedLocalLength();
    if (expected <= 0)
        return LocalDataPartial;
    int64_t local = localDownloadedSize();
    if (local == expected)
        return LocalDataComplete;
    return local > expected ? LocalDataExcess : LocalDataPartial;
}

ZoRequestedBytes CTransferItem::requestedBytes() {
    ZoRequestedBytes requested;
    int64_t size = fileSize();
    requested.resourceSize = size > 0 ? size : -1;
    if (mIsChild && mChildClipStart > 0)
        requested.localStart = mChildClipStart;
    std::string range = effectiveRange();
    size_t dash = range.find('-');
    if (range.empty() || dash == 0 || dash == std::string::npos)
        return requested;
    requested.first = std::stoll(range);
    if (dash + 1 < range.size())
        requested.last = std::stoll(range.substr(dash + 1));
    return requested;
}

void CTransferItem::preparedTransfer() {
    closeWriteFileHandle();
    mHoldsWholeFile = false;
    // Data beyond the item's length cannot be resumed; it is fetched anew.
    bool resume = localDownloadedSize() > 0 && localDataState() != LocalDataExcess;
    mOpenError = ZoUtilTransfer::openRegularFile(&mWriteFileHandle, mLocalFilePath,
                                                 resume ? ZoOpenMode::Append : ZoOpenMode::Anew);
    if (!mWriteFileHandle)
        return;
    mWriteBuffer.reset(new (std::nothrow) char[kWriteBufferSize]);
    if (mWriteBuffer)
        std::setvbuf(mWriteFileHandle, mWriteBuffer.get(), _IOFBF, kWriteBufferSize);
}

bool CTransferItem::settleTransfer(bool succeeded) {
    if (succeeded && mWriteFileHandle && !pathNamesLocalFile()) {
        // The bytes went into a file that was removed or replaced meanwhile.
        mTransferBody.fileLeftItsPath();
        succeeded = false;
    }
    if (const int error = closeLocalFile()) {
        // The last bytes did not reach the disk: a failed write.
        mTransferBody.writeFailed(error);
        succeeded = false;
    }
    if (!succeeded && mTransferBody.localDataIsForeign()) {
        // Another file's bytes: the file is fetched anew from its first byte.
        ZoUtilTransfer::removeFile(mLocalFilePath);
        return false;
    }
    if (mTransferBody.tookWholeResource() && !settleWholeResource(succeeded))
        return false;
    if (!succeeded)
        return false;
    switch (localDataState()) {
    case LocalDataComplete:
        return true;
    case LocalDataExcess:
        ZoUtilTransfer::removeFile(mLocalFilePath);
        return false;
    default:
        return expectedLocalLength() <= 0;
    }
}

// A 200 carries the whole file, which must be exactly its known size. In a
// block file anything else is not the block's data; a whole file keeps the
// start of a 200 that broke off, to be resumed, but not a 200 that ended
// with another length.
bool CTransferItem::settleWholeResource(bool succeeded) {
    int64_t size = fileSize();
    if (size <= 0)
        return true;
    bool exact = succeeded && mTransferBody.bytesWritten() == size;
    if (mIsChild)
        mHoldsWholeFile = exact;
    if (!exact && (mIsChild || succeeded))
        ZoUtilTransfer::removeFile(mLocalFilePath);
    return exact || (!mIsChild && !succeeded);
}

// Asked while the stream is open: the path still names the very file that
// was written, not another file or none.
bool CTransferItem::pathNamesLocalFile() {
    struct stat written {};
    struct stat named {};
    return fstat(fileno(mWriteFileHandle), &written) == 0 &&
           lstat(mLocalFilePath.c_str(), &named) == 0 && written.st_dev == named.st_dev &&
           written.st_ino == named.st_ino;
}

void CTransferItem::didFinishTransfer() {
    closeWriteFileHandle();
}

void CTransferItem::closeWriteFileHandle() {
    closeLocalFile();
}

// The stream's buffer reaches the disk only here, so the result counts like
// that of a write: the system's error number when the flush or the close
// failed, else 0.
int CTransferItem::closeLocalFile() {
    int error = 0;
    if (mWriteFileHandle) {
        if (std::fclose(mWriteFileHandle) != 0)
            error = errno;
        mWriteFileHandle = nullptr;
    }
    mWriteBuffer.reset();
    return error;
}

void CTransferItem::removeTempFile() {
    if (mIsChild)
        ZoUtilTransfer::removeFile(mLocalFilePath);
}
