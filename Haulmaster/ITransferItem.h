/*
 * Declares the interface through which the engine sees one download item, a whole file or one of
 * its blocks. Every member is pure virtual, so all behaviour comes from an implementation. Items
 * link as a container with indexed children, and each child records its parent, index and clip.
 * Their lifetime runs through addReference and release, since the protected destructor stops a
 * delete through this type.
 */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// One download item: a whole appended file (a container) or one ranged block
// of it. Items are reference counted: whoever stores a pointer holds one
// reference and drops it with release(); nothing deletes an item directly.
class ITransferItem {
public:
    // A fixed 32-bit underlying type, so the enum's size does not depend on the compiler's choice;
    // the mode says whether an item is fetched as one stream or as byte ranges.
    enum DownloadModeType : int32_t {
        DownloadModeTypeNone = 0,
        DownloadModeTypeSingle = 1,
        DownloadModeTypeRange = 2,
    };

    // Only the idle and finished states are named; the underlying int32_t still lets any other
    // 32-bit value be stored.
    enum DownloadStatusType : int32_t {
        DownloadStatusTypeNone = 0,
        DownloadStatusTypeFinished = 2,
    };

    virtual std::string strChildRange() = 0;
    virtual void* userInfo() = 0;
    virtual void setUserInfo(void* value) = 0;
    virtual DownloadStatusType downloadStatus() = 0;
    virtual void setDownloadStatus(DownloadStatusType status) = 0;
    virtual std::string strDownloadStatus() = 0;
    virtual bool isCanceled() = 0;
    virtual void setIsCanceled(bool canceled) = 0;
    virtual std::string fileUrl() = 0;
    virtual void setFileUrl(const std::string& url) = 0;
    virtual std::string localFilePath() = 0;
    virtual void setLocalFilePath(const std::string& path) = 0;
    virtual int64_t fileSize() = 0;
    virtual void setFileSize(int64_t size) = 0;
    virtual ITransferItem* parentContainer() = 0;
    virtual void setParentContainer(ITransferItem* parent) = 0;
    virtual bool hasChild() = 0;
    // childItemAtIndex takes an unsigned index while childItemCount returns a signed count, so
    // callers convert between the two.
    virtual ITransferItem* childItemAtIndex(uint32_t index) = 0;
    virtual int32_t childItemCount() = 0;
    virtual bool combineBlocksForRangeMode() = 0;
    virtual bool isChild() = 0;
    virtual void setIsChild(bool child) = 0;
    virtual void splitFile() = 0;
    virtual void preparedTransfer() = 0;
    virtual void didFinishTransfer() = 0;
    virtual FILE* writeFileHandle() = 0;
    // Clip start and length are 32-bit signed, unlike the 64-bit file size and range bounds.
    virtual int32_t childClipStart() = 0;
    virtual void setChildClipStart(int32_t start) = 0;
    virtual int32_t childClipLength() = 0;
    virtual void setChildClipLength(int32_t length) = 0;
    virtual int32_t childIndex() = 0;
    virtual void setChildIndex(int32_t index) = 0;
    virtual int32_t childCount() = 0;
    virtual void setChildCount(int32_t count) = 0;
    virtual DownloadModeType downloadMode() = 0;
    virtual void setDownloadMode(DownloadModeType mode) = 0;
    virtual std::string strDownloadMode() = 0;
    virtual bool isSupportHttpRange() = 0;
    virtual void setIsSupportHttpRange(bool support) = 0;
    virtual uint32_t uniqueID() = 0;
    virtual void setUniqueID(uint32_t id) = 0;
    virtual uint32_t taskID() = 0;
    virtual void setTaskID(uint32_t id) = 0;
    // Range bounds are 64-bit like fileSize, so offsets past 2 GiB fit.
    virtual int64_t rangeStart() = 0;
    virtual void setRangeStart(int64_t start) = 0;
    virtual int64_t rangeEnd() = 0;
    virtual void setRangeEnd(int64_t end) = 0;
    virtual bool isValidRange() = 0;
    virtual std::string strRange() = 0;
    virtual std::string description() = 0;
    // Each holder calls release once for every reference it took.
    virtual void addReference() = 0;
    virtual void release() = 0;

protected:
    // Items end through release(), never through a delete of the interface.
    ~ITransferItem() = default;
};
