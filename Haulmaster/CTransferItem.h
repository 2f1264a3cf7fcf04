#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ITransferItem.h"
#include "ZoFileClaim.h"
#include "ZoFileHold.h"
#include "ZoMutex.h"
#include "ZoRef.h"
#include "ZoTransferBody.h"
#include "ZoUtility_Haulmaster.h"

class CTransferItemContainer;

// One item of the engine. A plain CTransferItem is one block of a split file;
// CTransferItemContainer (below) is a whole appended file.
class CTransferItem : public ITransferItem {
public:
    // What a whole file's or a block's local data holds against its length.
    enum LocalDataState {
        LocalDataPartial,  // nothing, some, or the length is not known
        LocalDataComplete, // exactly the length: nothing left to fetch
        LocalDataExcess,   // more than the length: it cannot be resumed
    };

    CTransferItem();
    CTransferItem(const CTransferItem&) = delete;
    CTransferItem& operator=(const CTransferItem&) = delete;

    std::string strChildRange() override;
    void* userInfo() override;
    void setUserInfo(void* value) override;
    DownloadStatusType downloadStatus() override;
    void setDownloadStatus(DownloadStatusType status) override;
    std::string strDownloadStatus() override;
    bool isCanceled() override;
    void setIsCanceled(bool canceled) override;
    std::string fileUrl() override;
    void setFileUrl(const std::string& url) override;
    std::string localFilePath() override;
    void setLocalFilePath(const std::string& path) override;
    int64_t fileSize() override;
    void setFileSize(int64_t size) override;
    ITransferItem* parentContainer() override;
    void setParentContainer(ITransferItem* parent) override;
    bool hasChild() override;
    ITransferItem* childItemAtIndex(uint32_t index) override;
    int32_t childItemCount() override;
    bool combineBlocksForRangeMode() override;
    bool isChild() override;
    void setIsChild(bool child) override;
    void splitFile() override;
    void preparedTransfer() override;
    void didFinishTransfer() override;
    FILE* writeFileHandle() override;
    int32_t childClipStart() override;
    void setChildClipStart(int32_t start) override;
    int32_t childClipLength() override;
    void setChildClipLength(int32_t length) override;
    int32_t childIndex() override;
    void setChildIndex(int32_t index) override;
    int32_t childCount() override;
    void setChildCount(int32_t count) override;
    DownloadModeType downloadMode() override;
    void setDownloadMode(DownloadModeType mode) override;
    std::string strDownloadMode() override;
    bool isSupportHttpRange() override;
    void setIsSupportHttpRange(bool support) override;
    uint32_t uniqueID() override;
    void setUniqueID(uint32_t id) override;
    uint32_t taskID() override;
    void setTaskID(uint32_t id) override;
    int64_t rangeStart() override;
    void setRangeStart(int64_t start) override;
    int64_t rangeEnd() override;
    void setRangeEnd(int64_t end) override;
    bool isValidRange() override;
    std::string strRange() override;
    std::string description() override;
    void addReference() override;
    void release() override;

    virtual int64_t localDownloadedSize();
    virtual std::string effectiveRange();
    virtual ~CTransferItem();

    static CTransferItem* createChildItem(int32_t index, int32_t start, int32_t length,
                                          int32_t count, ITransferItem* parent);
    std::string buildChildLocalFilePath();
    // The block file of block `index` of the file written to `destination`.
    static std::string blockFilePath(const std::string& destination, int64_t index);
    // The hidden file beside `destination` into which a whole file fetched
    // anew from its first byte is written until it is whole.
    static std::string freshCopyPath(const std::string& destination);
    void closeWriteFileHandle();
    // A block removes its block file while it owns the name, and gives the
    // name up; any other item does nothing.
    void removeTempFile();

    // Claims every name the item's next transfer may write: its file's (see
    // CTransferItemContainer::claimLocalFiles), its own, and a whole file's
    // fresh copy where its destination holds data, which a server that
    // ignores the range has fetched anew. 0, or EAGAIN when another engine
    // writes one of them, which refuses the file. A name that cannot be
    // claimed for any other reason is written without a claim, as before
    // claims, and the file notes why once.
    int claimTransferNames();
    // Claims the item's own local path (a whole file's destination, a
    // block's block file), as claimTransferNames does.
    int claimLocalFile();
    // Once a block's name is first claimed: a file there is a dead engine's
    // unfinished block, taken over as the block's data, or a file no engine
    // left there, which is never taken, changed or removed: it refuses the
    // file (EEXIST).
    int takeOverLeftBlockFile();
    // This engine may write and remove the item's own local path.
    bool ownsLocalFile() const { return mClaim && mClaim->owns(); }
    // The item's own local path is no longer written: joined, or removed.
    void releaseLocalFile() {
        mClaim.reset();
        mFileHold.release();
    }

    // The length the local data must reach: a block's length (the whole
    // file's size once the block holds the whole file), else the whole file's
    // size when it is known (-1 otherwise).
    int64_t expectedLocalLength();
    LocalDataState localDataState();
    // The range the next download asks for and the size of the whole file,
    // so that its writer can tell whether a response answers that request.
    ZoRequestedBytes requestedBytes();
    // libcurl's writer into the local file while a download runs.
    ZoTransferBody& transferBody() { return mTransferBody; }
    // Closes the local file once libcurl has ended its transfer (`succeeded`:
    // without error and with a status that delivers the file) and judges
    // what it holds: true when it is exactly the item's bytes, and the close
    // wrote its last ones. Data that cannot be the item's is removed, so that
    // it is fetched anew.
    bool settleTransfer(bool succeeded);
    // A block whose download was answered with the whole file, exactly the
    // file's known size: the server ignored the range.
    bool holdsWholeFile() const { return mHoldsWholeFile; }
    void setHoldsWholeFile(bool whole) { mHoldsWholeFile = whole; }
    // The system's error number of the last failed opening of the local
    // file, 0 when it opened; EAGAIN when another engine writes a name of
    // its file.
    int openError() const { return mOpenError; }
    // Why the local file did not open for the last transfer, naming what
    // stands in the way; empty when it opened.
    std::string openFailure();
    // The file this task last opened to write the item's data, if any.
    const std::optional<ZoFileIdentity>& writtenFile() const { return mWrittenFile; }
    // Moves a whole fresh copy onto the destination; true when there is none
    // to move or it took the destination's place.
    bool takeFreshCopy();
    // Removes a fresh copy that never took the destination's place, while
    // this engine owns its name.
    void removeFreshCopy();
    // Removes a destination this task made that holds none of the file's
    // bytes, so that a failed file leaves nothing a host takes for it, while
    // this engine owns its name.
    void removeEmptyDestination();
    // The whole file this item belongs to: itself, or a block's container.
    CTransferItemContainer* wholeFile();

private:
    std::string writePath();
    int claimName(std::unique_ptr<ZoFileClaim>& claim, const std::string& name,
                  ZoFileClaim::Role role);
    int refuseLocalFile(const std::string& path, int error);
    bool isOwnFileAt(const std::string& path, const ZoFileClaim* claim) const;
    const ZoFileClaim* writePathClaim() const;
    void removeWrittenData();
    int openForTransfer();
    int openLocalFile(ZoOpenMode mode);
    int beginFreshCopy();
    int restartInFreshCopy(FILE** file);
    bool settleWholeResource(bool succeeded);
    bool pathNamesLocalFile();
    int closeLocalFile();

    ZoRefCount mRefCount;
    std::string mFileUrl;
    std::string mLocalFilePath;
    int64_t mFileSize = -1;
    bool mIsChild = false;
    int32_t mChildClipStart = -1;
    int32_t mChildClipLength = -1;
    int32_t mChildIndex = -1;
    int32_t mChildCount = -1;
    ITransferItem* mParentContainer = nullptr;
    DownloadStatusType mDownloadStatus = DownloadStatusTypeNone;
    DownloadModeType mDownloadMode = DownloadModeTypeNone;
    void* mUserInfo = nullptr;
    std::atomic<bool> mIsCanceled{false};
    FILE* mWriteFileHandle = nullptr;
    std::unique_ptr<char[]> mWriteBuffer; // the open file's stream buffer
    int mOpenError = 0;
    bool mHoldsWholeFile = false;
    // A whole file that is fetched anew from its first byte over local data
    // is written to its fresh copy, and the destination keeps what it held
    // until the fresh copy takes its place whole.
    bool mWritesFreshCopy = false;
    // What this task wrote: the file its data went into last, and the
    // destination it made. A file found in their place is not taken for them.
    std::optional<ZoFileIdentity> mWrittenFile;
    std::optional<ZoFileIdentity> mCreatedDestination;
    // The claims on the names the item writes: its own local path, and a
    // whole file's fresh copy.
    std::unique_ptr<ZoFileClaim> mClaim;
    std::unique_ptr<ZoFileClaim> mFreshCopyClaim;
    // The hold on the file the item writes, whatever its name.
    ZoFileHold mFileHold;
    uint32_t mUniqueID = 0;
    uint32_t mTaskID = 0;
    ZoTransferBody mTransferBody;
};

// One appended file with the blocks it is split into.
class CTransferItemContainer : public CTransferItem {
public:
    static constexpr uint32_t kDefaultChildBlockThreshold = 31457280;

    CTransferItemContainer() = default;

    static CTransferItemContainer* buildTransferItemContainer(const char* url,
                                                              const char* localPath,
                                                              uint32_t uniqueID, uint32_t taskID,
                                                              bool singleStream, int64_t fileSize,
                                                              int64_t rangeStart, int64_t rangeEnd);
    static CTransferItemContainer* buildTransferItemContainer(const std::string& url,
                                                              const std::string& localPath,
                                                              DownloadModeType mode,
                                                              void* userInfo);

    std::string strChildRange() override;
    void setIsCanceled(bool canceled) override;
    bool hasChild() override;
    ITransferItem* childItemAtIndex(uint32_t index) override;
    int32_t childItemCount() override;
    bool combineBlocksForRangeMode() override;
    void splitFile() override;
    bool isSupportHttpRange() override;
    void setIsSupportHttpRange(bool support) override;
    int64_t rangeStart() override;
    void setRangeStart(int64_t start) override;
    int64_t rangeEnd() override;
    void setRangeEnd(int64_t end) override;
    bool isValidRange() override;
    std::string strRange() override;
    std::string description() override;
    ~CTransferItemContainer() override;

    bool appendChildItem(ITransferItem* item);
    bool appendChildItems(const std::vector<ITransferItem*>& items);
    int32_t indexOfChildItem(ITransferItem* item);
    void removeChildItemAtIndex(uint32_t index);
    void removeChildItemAtIndex(ITransferItem* item);
    void removeAllChildItems();
    void parse();
    int32_t willCombinedCountForRangeMode() ZO_REQUIRES(mChildMutex);
    bool combineBlockForRangeMode(ITransferItem* block) ZO_REQUIRES(mChildMutex);
    // The number of blocks splitFile cuts the file into at the current block
    // size; 0 when it is downloaded in one stream (too small or too large,
    // or a block file name would be too long for the destination's folder).
    int32_t plannedBlockCount();
    // The destination holds the whole file: its one-stream download finished,
    // or its last block is joined, or one block brought the whole file.
    bool isTransferComplete();
    // Why the last joining that failed stopped, naming the files, once; empty
    // when it was cancelled or nothing failed since the last call.
    std::string takeJoinFailure();
    // Claims the destination until the item ends and, the first time, every
    // block file until it is joined, so that a file whose block file another
    // engine writes fails before it writes any: 0, or EAGAIN when another
    // engine writes one of them.
    int claimLocalFiles();
    // The file fails at once and its files are left as they are: another
    // engine writes `contested`, one of its names, or one of its paths is a
    // link or no regular file.
    void refuseLocalFiles(const std::string& contested = {});
    bool localFilesRefused() const { return mLocalFilesRefused; }
    const std::string& contestedName() const { return mContestedName; }
    // Notes, the first time only, that `name` is written without a claim
    // because its claim file cannot be taken (`error`).
    void noteUnclaimed(const std::string& name, const ZoFileClaim& claim, int error);
    // That note, once; empty when there is none or it was taken.
    std::string takeUnclaimedNote();

    static uint32_t childBlockThreshold();
    static void setChildBlockThreshold(uint32_t threshold);
    static void resetDefaultBlockThreshold();

private:
    friend class CQNHaulmasterTestPeer;

    // The destination already holds the file's known size and none of its
    // `count` block files lies beside it: an earlier run completed it, none
    // was broken off.
    bool destinationIsWhole(int32_t count);
    // No block file name holds a file but one an engine writes or a dead
    // engine left unfinished.
    bool blockNamesAreFree(int32_t count);
    void makeBlocks(int64_t size, int32_t count);
    ITransferItem* blockHoldingWholeFile() ZO_REQUIRES(mChildMutex);
    bool takeWholeFileFrom(ITransferItem* block) ZO_REQUIRES(mChildMutex);
    bool joinFailed(ITransferItem* block, const std::string& cause) ZO_REQUIRES(mChildMutex);
    bool blockFileHoldsTheBlock(ITransferItem* block) ZO_REQUIRES(mChildMutex);
    bool moveBlockOntoDestination(ITransferItem* block) ZO_REQUIRES(mChildMutex);
    bool appendBlockToDestination(ITransferItem* block) ZO_REQUIRES(mChildMutex);
    void removeFilesLeft();

    ZoMutex mChildMutex;
    // The blocks, and the last of them joined onto the destination.
    std::vector<ZoRef<ITransferItem>> mChildItems ZO_GUARDED_BY(mChildMutex);
    int32_t mCombinedIndex ZO_GUARDED_BY(mChildMutex) = -1;
    int32_t mChildBlockCount = 0;
    bool mIsSupportHttpRange = true;
    int64_t mRangeStart = -1;
    int64_t mRangeEnd = -1;
    std::string mJoinFailure ZO_GUARDED_BY(mChildMutex);
    // The file block 0 became at the destination: later blocks join only it.
    std::optional<ZoFileIdentity> mJoinedFile ZO_GUARDED_BY(mChildMutex);
    bool mBlocksClaimed = false;
    bool mLocalFilesRefused = false;
    std::string mContestedName;
    bool mUnclaimedNoted = false;
    std::string mUnclaimedNote;

    static uint32_t stcChildBlockThreshold;
};
