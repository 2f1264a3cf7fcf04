#include "CTransferItem.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "ZoUtility_Haulmaster.h"

namespace {

// libcurl hands a body over 16 KiB at a time; a larger stream buffer turns
// that into a few large writes.
constexpr size_t kWriteBufferSize = 256 * 1024;

} // namespace

CTransferItem::CTransferItem() = default;

// A block's file is removed by its container's end (removeFilesLeft); the
// claims go with the item.
CTransferItem::~CTransferItem() {
    closeWriteFileHandle();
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

std::string CTransferItem::freshCopyPath(const std::string& destination) {
    return ZoUtilTransfer::hiddenSiblingPath(destination, ZoUtilTransfer::kFreshCopySuffix);
}

CTransferItemContainer* CTransferItem::wholeFile() {
    return dynamic_cast<CTransferItemContainer*>(mIsChild ? mParentContainer : this);
}

// Where the item's data is written: its local file, or a whole file's fresh
// copy.
std::string CTransferItem::writePath() {
    return mWritesFreshCopy ? freshCopyPath(mLocalFilePath) : mLocalFilePath;
}

// A link or anything else that is no regular file holds none of the item's
// data: the item's file is never read or written through it. Nor does a file
// that took the place of the one this task wrote: what stands there is not
// the item's start.
int64_t CTransferItem::localDownloadedSize() {
    const std::string path = writePath();
    if (mWrittenFile && ZoUtilTransfer::identityAt(path) != mWrittenFile)
        return -1;
    return ZoUtilTransfer::regularFileSize(path);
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

namespace {

// Nothing a retry of the task does opens such a path.
bool isNoRegularFile(int error) {
    return error == ELOOP || error == EISDIR || error == ENXIO;
}

// Another engine writes a name or the file of the item's file, or a name
// holds a file that no engine left there, which is never taken.
bool isRefusal(int error) {
    return error == EAGAIN || error == EEXIST;
}

} // namespace

void CTransferItem::preparedTransfer() {
    closeWriteFileHandle();
    mHoldsWholeFile = false;
    mOpenError = claimTransferNames();
    if (mOpenError == 0)
        mOpenError = openForTransfer();
    CTransferItemContainer* file = wholeFile();
    if (file && (isNoRegularFile(mOpenError) || isRefusal(mOpenError)))
        file->refuseLocalFiles();
}

int CTransferItem::claimTransferNames() {
    CTransferItemContainer* file = wholeFile();
    int error = file ? file->claimLocalFiles() : 0;
    if (error == 0 && mIsChild)
        error = claimLocalFile();
    if (error == 0 && !mIsChild &&
        (mWritesFreshCopy || ZoUtilTransfer::regularFileSize(mLocalFilePath) > 0))
        error =
            claimName(mFreshCopyClaim, freshCopyPath(mLocalFilePath), ZoFileClaim::Role::FreshCopy);
    if (error != 0)
        mOpenError = error;
    return error;
}

int CTransferItem::claimLocalFile() {
    if (mLocalFilePath.empty())
        return 0;
    return claimName(mClaim, mLocalFilePath,
                     mIsChild ? ZoFileClaim::Role::Block : ZoFileClaim::Role::File);
}

int CTransferItem::takeOverLeftBlockFile() {
    const std::optional<ZoFileIdentity> found = ZoUtilTransfer::identityAt(mLocalFilePath);
    if (!found)
        return 0;
    if (mClaim && found == mClaim->leftFile()) {
        mWrittenFile = found;
        return 0;
    }
    mClaim.reset();
    return refuseLocalFile(mLocalFilePath, EEXIST);
}

// The file fails at once, counting no failure, for `error`: another engine
// writes `path` (EAGAIN), or it holds a file no engine left there (EEXIST).
int CTransferItem::refuseLocalFile(const std::string& path, int error) {
    mOpenError = error;
    if (CTransferItemContainer* file = wholeFile())
        file->refuseLocalFiles(path);
    return error;
}

// The file at the path is the one this engine wrote there, or one that a
// dead engine left under the claim this engine took over from it.
bool CTransferItem::isOwnFileAt(const std::string& path, const ZoFileClaim* claim) const {
    const std::optional<ZoFileIdentity> found = ZoUtilTransfer::identityAt(path);
    return found && (found == mWrittenFile || (claim && found == claim->leftFile()));
}

const ZoFileClaim* CTransferItem::writePathClaim() const {
    return (mWritesFreshCopy ? mFreshCopyClaim : mClaim).get();
}

// Only another engine's claim, or a file in the claim's place that no engine
// made, stops the file; where no claim can be had, the name is written as it
// was before claims, which is no worse. A missing folder is not noted:
// nothing is written there, and the opening says why.
int CTransferItem::claimName(std::unique_ptr<ZoFileClaim>& claim, const std::string& name,
                             ZoFileClaim::Role role) {
    if (!claim)
        claim = std::make_unique<ZoFileClaim>(name, role);
    const int error = claim->take();
    CTransferItemContainer* file = wholeFile();
    if (error == EAGAIN && file)
        file->refuseLocalFiles(name);
    else if (error == EEXIST && file)
        file->refuseLocalFiles(claim->path());
    else if (error != 0 && error != ENOENT && error != ENOTDIR && file)
        file->noteUnclaimed(name, *claim, error);
    return isRefusal(error) ? error : 0;
}

// A name this engine no longer owns may be another engine's file by now, and
// a file it did not write there is not its own to remove.
void CTransferItem::removeWrittenData() {
    const ZoFileClaim* claim = writePathClaim();
    if (claim && claim->owns() && isOwnFileAt(writePath(), claim))
        ZoUtilTransfer::removeFile(writePath());
}

// Resumes the item's data, else starts it anew. A whole file whose
// destination holds data that is not resumed is fetched into its fresh copy,
// so the destination stays as it is until the fresh copy is whole.
int CTransferItem::openForTransfer() {
    // Data beyond the item's length cannot be resumed; it is fetched anew.
    const bool resume = localDownloadedSize() > 0 && localDataState() != LocalDataExcess;
    if (!resume && !mIsChild && !mWritesFreshCopy &&
        ZoUtilTransfer::regularFileSize(mLocalFilePath) > 0) {
        if (const int error = beginFreshCopy())
            return error;
    }
    const bool writesDestination = !mIsChild && !mWritesFreshCopy;
    const std::optional<ZoFileIdentity> before = ZoUtilTransfer::identityAt(writePath());
    const int error = openLocalFile(resume ? ZoOpenMode::Append : ZoOpenMode::Anew);
    // A destination emptied in place, where its folder kept it, is the
    // host's file still.
    if (error == 0 && !resume && writesDestination && mWrittenFile != before)
        mCreatedDestination = mWrittenFile;
    mTransferBody.setRestart(writesDestination ? ZoTransferBody::Restart([this](FILE** fresh) {
        return restartInFreshCopy(fresh);
    })
                                               : ZoTransferBody::Restart());
    return error;
}

// A block file or a fresh copy starts anew only in place of nothing or of
// the file this engine wrote; any other file there is left alone, and the
// file fails. The file opened is held against other engines.
int CTransferItem::openLocalFile(ZoOpenMode mode) {
    if (mode == ZoOpenMode::Anew && (mIsChild || mWritesFreshCopy) &&
        ZoUtilTransfer::identityAt(writePath()) && !isOwnFileAt(writePath(), writePathClaim()))
        return refuseLocalFile(writePath(), EEXIST);
    const int error = ZoUtilTransfer::openRegularFile(&mWriteFileHandle, writePath(), mode);
    if (!mWriteFileHandle)
        return error;
    if (mFileHold.take(fileno(mWriteFileHandle)) == EAGAIN) {
        closeLocalFile();
        return refuseLocalFile(writePath(), EAGAIN);
    }
    mWrittenFile = ZoUtilTransfer::identityOf(fileno(mWriteFileHandle));
    mWriteBuffer.reset(new (std::nothrow) char[kWriteBufferSize]);
    if (mWriteBuffer)
        std::setvbuf(mWriteFileHandle, mWriteBuffer.get(), _IOFBF, kWriteBufferSize);
    return 0;
}

// What a killed run left under the fresh copy's name is not resumed: the
// fresh copy opens anew in its place. Anything else found there is left.
int CTransferItem::beginFreshCopy() {
    const std::string fresh = freshCopyPath(mLocalFilePath);
    if (const int error = claimName(mFreshCopyClaim, fresh, ZoFileClaim::Role::FreshCopy))
        return error;
    mWritesFreshCopy = true;
    return 0;
}

// The server answered the resumed download with the whole file, none of
// which reached the destination yet.
int CTransferItem::restartInFreshCopy(FILE** file) {
    closeLocalFile();
    int error = beginFreshCopy();
    if (error == 0)
        error = openLocalFile(ZoOpenMode::Anew);
    *file = mWriteFileHandle;
    return error;
}

// The file is complete once this returns true: its fresh copy's name is no
// longer written.
bool CTransferItem::takeFreshCopy() {
    if (mWritesFreshCopy) {
        errno = 0;
        if (!ZoUtilTransfer::moveFile(freshCopyPath(mLocalFilePath), mLocalFilePath)) {
            mTransferBody.writeFailed(errno ? errno : EIO);
            removeWrittenData();
            return false;
        }
        mWritesFreshCopy = false;
    }
    mFreshCopyClaim.reset();
    return true;
}

void CTransferItem::removeFreshCopy() {
    const std::string fresh = freshCopyPath(mLocalFilePath);
    if (mFreshCopyClaim && mFreshCopyClaim->owns() && isOwnFileAt(fresh, mFreshCopyClaim.get()))
        ZoUtilTransfer::removeFile(fresh);
}

void CTransferItem::removeEmptyDestination() {
    if (mCreatedDestination && ownsLocalFile() &&
        ZoUtilTransfer::identityAt(mLocalFilePath) == mCreatedDestination &&
        ZoUtilTransfer::regularFileSize(mLocalFilePath) == 0)
        ZoUtilTransfer::removeFile(mLocalFilePath);
}

std::string CTransferItem::openFailure() {
    if (mOpenError == 0)
        return {};
    CTransferItemContainer* file = wholeFile();
    const std::string name =
        file && !file->contestedName().empty() ? file->contestedName() : writePath();
    if (mOpenError == EAGAIN)
        return "is not written: another engine writes [" + name +
               "]; this file fails and leaves its files alone";
    if (mOpenError == EEXIST)
        return "is not written: [" + name +
               "] holds a file that no engine left there for it, which is never taken; this "
               "file fails and leaves it alone";
    if (mOpenError == EINVAL)
        return "is not written: its name is one the engine keeps for its hidden files; this file "
               "fails";
    struct stat status {};
    if (mOpenError == ELOOP && lstat(writePath().c_str(), &status) == 0 && S_ISLNK(status.st_mode))
        return "cannot be opened: the path is a link, which is never written through; this file "
               "fails";
    if (isNoRegularFile(mOpenError))
        return "cannot be opened: the path is no regular file; this file fails";
    return std::string("cannot be opened: ") + std::strerror(mOpenError);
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
        // Another file's bytes: the file is fetched anew from its first byte,
        // beside a destination that keeps them until then. The next opening
        // claims the fresh copy and does not resume what lies there, which is
        // not the file this task wrote.
        if (mIsChild || mWritesFreshCopy)
            removeWrittenData();
        else
            mWritesFreshCopy = true;
        return false;
    }
    if (mTransferBody.tookWholeResource() && !settleWholeResource(succeeded))
        return false;
    if (!succeeded)
        return false;
    switch (localDataState()) {
    case LocalDataComplete:
        return takeFreshCopy();
    case LocalDataExcess:
        removeWrittenData();
        return false;
    default:
        return expectedLocalLength() <= 0 && takeFreshCopy();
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
        removeWrittenData();
    return exact || (!mIsChild && !succeeded);
}

// Asked while the stream is open: the path still names the very file that
// was written, not another file or none.
bool CTransferItem::pathNamesLocalFile() {
    const std::optional<ZoFileIdentity> written =
        ZoUtilTransfer::identityOf(fileno(mWriteFileHandle));
    return written && written == ZoUtilTransfer::identityAt(writePath());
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
    if (!mIsChild)
        return;
    if (ownsLocalFile() && isOwnFileAt(mLocalFilePath, mClaim.get()))
        ZoUtilTransfer::removeFile(mLocalFilePath);
    releaseLocalFile();
}
