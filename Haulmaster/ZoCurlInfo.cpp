/*
 * Implements the engine's reference-counted record of one probe or download. release deletes it
 * once the count reports its last reference gone, and the record holds its item through a ZoRef.
 */
#include "ZoCurlInfo.h"

#include "ITransferItem.h"

ZoCurlInfo::~ZoCurlInfo() = default;

ZoCurlInfo* ZoCurlInfo::createCurlInfo(ZoCurlType type, void* handle, ITransferItem* item) {
    auto* info = new ZoCurlInfo();
    info->mCurlType = type;
    info->mTransferHandle = handle;
    info->setTransferItem(item);
    return info;
}

void ZoCurlInfo::addReference() {
    mRefCount.add();
}

void ZoCurlInfo::release() {
    if (mRefCount.drop())
        delete this;
}

void ZoCurlInfo::setCurlType(ZoCurlType type) {
    mCurlType = type;
}

void ZoCurlInfo::setTransferHandle(void* handle) {
    mTransferHandle = handle;
}

void ZoCurlInfo::beginTransfer(void* handle) {
    mTransferHandle = handle;
    mTransferBegun = std::chrono::steady_clock::now();
    // Clears the stall mark so that a mark from an earlier transfer does not carry over to the new
    // one.
    mOnFrozenConnection = false;
}

void ZoCurlInfo::setTransferItem(ITransferItem* item) {
    mTransferItem = ZoRef<ITransferItem>(item);
}

ZoCurlInfo::ZoCurlType ZoCurlInfo::curlType() const {
    return mCurlType;
}

void* ZoCurlInfo::transferHandle() const {
    return mTransferHandle;
}

ITransferItem* ZoCurlInfo::transferItem() const {
    // detach hands the temporary copy's reference to the caller, who must release it.
    return ZoRef<ITransferItem>(mTransferItem).detach();
}
