#pragma once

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
    // Set while the entry's transfer is on a connection that froze, whose
    // failure has been counted once for all the transfers on it.
    void setOnFrozenConnection(bool frozen) { mOnFrozenConnection = frozen; }
    bool onFrozenConnection() const { return mOnFrozenConnection; }

private:
    ~ZoCurlInfo();

    ZoRefCount mRefCount;
    ZoCurlType mCurlType = ZoCurlTypeUnknown;
    void* mTransferHandle = nullptr;
    bool mOnFrozenConnection = false;
    ZoRef<ITransferItem> mTransferItem;
};
