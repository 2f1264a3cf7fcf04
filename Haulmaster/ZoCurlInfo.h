#pragma once

#include <chrono>
#include <cstdint>

#include "ZoRef.h"

class ITransferItem;

// The engine's record of one unit of network work: a size probe or the
// download of a whole file or of one block. It holds one reference on its
// item; it never owns the easy handle it carries.
class ZoCurlInfo final {
public:
    enum ZoCurlType : int32_t {
        ZoCurlTypeUnknown = 0,
        ZoCurlTypeInfo = 1,
        ZoCurlTypeDownload = 2,
    };

    ZoCurlInfo() = default;
    ZoCurlInfo(const ZoCurlInfo&) = delete;
    ZoCurlInfo& operator=(const ZoCurlInfo&) = delete;

    static ZoCurlInfo* createCurlInfo(ZoCurlType type, void* handle, ITransferItem* item);

    virtual void addReference();
    virtual void release();

    void setCurlType(ZoCurlType type);
    void setTransferHandle(void* handle);
    void setTransferItem(ITransferItem* item);
    ZoCurlType curlType() const;
    void* transferHandle() const;
    // The item with one reference added for the caller, or null.
    ITransferItem* transferItem() const;

    // What the engine knows of one transfer of the entry lasts from
    // beginTransfer, which hands the entry its easy handle, to the next
    // beginTransfer: when the transfer began, and whether its connection was
    // closed because another transfer on it stalled.
    void beginTransfer(void* handle);
    std::chrono::steady_clock::time_point transferBegun() const { return mTransferBegun; }
    // The transfer failed, or will, with the stall of another transfer on its
    // connection.
    void markOnFrozenConnection() { mOnFrozenConnection = true; }
    bool onFrozenConnection() const { return mOnFrozenConnection; }

private:
    ~ZoCurlInfo();

    ZoRefCount mRefCount;
    ZoCurlType mCurlType = ZoCurlTypeUnknown;
    void* mTransferHandle = nullptr;
    std::chrono::steady_clock::time_point mTransferBegun;
    bool mOnFrozenConnection = false;
    ZoRef<ITransferItem> mTransferItem;
};
