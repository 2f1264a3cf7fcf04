#pragma once

#include <cstdint>
#include <vector>

#include "CTransferItem.h"
#include "Haulmaster.h"

// The tests' one way into the engine's inner state. The tests drive the
// engine's steps from one thread, so the lists are reached without the lock
// except where a report thread runs alongside.
class CQNHaulmasterTestPeer {
public:
    using CurlInfoList = CQNHaulmaster::CurlInfoList;

    explicit CQNHaulmasterTestPeer(CQNHaulmaster& engine) ZO_NO_THREAD_SAFETY_ANALYSIS
        : mEngine(engine),
          mInfoCurlInfoList(engine.mInfoCurlInfoList),
          mTransferCurlInfoList(engine.mTransferCurlInfoList),
          mWorkCurlInfoList(engine.mWorkCurlInfoList),
          mWorkCurLibrary(engine.mWorkCurLibrary),
          mFailCount(engine.mFailCount),
          mMaxFailCount(engine.mMaxFailCount),
          mMaxConcurrentTransfers(engine.mMaxConcurrentTransfers),
          mLowSpeedTime(engine.mLowSpeedTime),
          mInfoTotalCount(engine.mInfoTotalCount),
          mInfoFinishedCount(engine.mInfoFinishedCount),
          mTransferTotalCount(engine.mTransferTotalCount),
          mTransferFinishedCount(engine.mTransferFinishedCount) {}

    void dropPendingEntries() { mEngine.dropPendingEntries(); }

    // Queues the report thread's ids as one batch.
    void queueFinished(const std::vector<uint32_t>& ids) {
        {
            ZoLock lock(mEngine.mMutex);
            mEngine.mDidTransferPool.insert(mEngine.mDidTransferPool.end(), ids.begin(), ids.end());
        }
        mEngine.mDidTransferCondition.notify_one();
    }

    bool didTransferPoolIsEmpty() {
        ZoLock lock(mEngine.mMutex);
        return mEngine.mDidTransferPool.empty();
    }

    void uninstallAttachedHandles(void* multi) {
        ZoLock lock(mEngine.mMutex);
        mEngine.uninstallTransferHandleInList(multi, mEngine.mWorkCurlInfoList);
    }

    // Joins one block as the container's own joining does, under its lock.
    static bool combineBlockForRangeMode(CTransferItemContainer& container, ITransferItem* block) {
        ZoLock lock(container.mChildMutex);
        return container.combineBlockForRangeMode(block);
    }

    CQNHaulmaster& mEngine;
    CurlInfoList& mInfoCurlInfoList;
    CurlInfoList& mTransferCurlInfoList;
    CurlInfoList& mWorkCurlInfoList;
    std::deque<void*>& mWorkCurLibrary;
    int32_t& mFailCount;
    int32_t& mMaxFailCount;
    int32_t& mMaxConcurrentTransfers;
    long& mLowSpeedTime;
    std::atomic<uint32_t>& mInfoTotalCount;
    std::atomic<uint32_t>& mInfoFinishedCount;
    std::atomic<uint32_t>& mTransferTotalCount;
    std::atomic<uint32_t>& mTransferFinishedCount;
};
