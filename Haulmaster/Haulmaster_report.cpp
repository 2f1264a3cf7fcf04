/*
 * Turns the engine's atomic counters into progress reports and forwards logs and per-item
 * completions to the host callback. Two worker threads sleep on mMutex until their pool holds
 * entries. The progress thread sends one report for any number of queued signals, and the
 * completion thread reports the queued ids in ascending order. stopAllThreads raises mStopThreads,
 * wakes both threads and joins them. Every report is dropped when the engine is canceled or no
 * callback is set.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "Haulmaster.h"

void CQNHaulmaster::reportProgress(unsigned int taskID) {
    IQNHaulmaster_CallBack* callBack = mTransferCallBack.load();
    if (taskID == 0 || mIsCanceled.load() || !callBack)
        return;
    uint32_t infoTotal = mInfoTotalCount.load();
    uint32_t infoFinished = mInfoFinishedCount.load();
    uint32_t transferTotal = mTransferTotalCount.load();
    double weight = mInfoProgressWeight;
    uint32_t percent = 0;
    // The info phase fills 0..weight and the transfer phase fills weight..100. With weight 20, 2
    // of 4 infos done gives 10. Once the infos are done, 2 of 5 transfers gives 20 + 80*2/5 = 52.
    if (infoFinished != infoTotal) {
        if (infoTotal != 0)
            percent = static_cast<uint32_t>(static_cast<double>(infoFinished) * weight / infoTotal);
    } else if (transferTotal == 0) {
        percent = mInfoProgressWeight;
    } else {
        uint32_t share = (100 - mInfoProgressWeight) * mTransferFinishedCount.load();
        percent = static_cast<uint32_t>(weight + static_cast<double>(share) / transferTotal);
    }
    int32_t start = mProgressStart.load();
    int32_t span = mProgressEnd.load() - start;
    // The percentage is scaled into the caller's range. With start 10 and end 60, 52% gives 10 +
    // 50*0.52 = 36.
    double value = start + static_cast<double>(span) * (percent / 100.0);
    callBack->onTransferProgress(taskID, static_cast<int>(value));
}

void CQNHaulmaster::reportFinishProgress(unsigned int taskID) {
    IQNHaulmaster_CallBack* callBack = mTransferCallBack.load();
    if (taskID == 0 || mIsCanceled.load() || !callBack)
        return;
    callBack->onTransferProgress(taskID, mProgressEnd.load());
}

void CQNHaulmaster::reportUniqueItemDidFinished(unsigned int taskID, unsigned int uniqueID) {
    IQNHaulmaster_CallBack* callBack = mTransferCallBack.load();
    if (taskID == 0 || mIsCanceled.load() || !callBack)
        return;
    callBack->onUniqueItemDidFinished(taskID, uniqueID);
}

void CQNHaulmaster::writeTxtLogSync_tm(const char* tag, const char* text) {
    // Unlike the other reports, this one needs no task id.
    IQNHaulmaster_CallBack* callBack = mTransferCallBack.load();
    if (mIsCanceled.load() || !callBack)
        return;
    callBack->onWriteTxtLog(tag, text);
}

bool CQNHaulmaster::sortDidTransferPool(uint32_t a, uint32_t b) {
    return a < b;
}

void CQNHaulmaster::startReportProgressThread() {
    mProgressThread = std::thread([this] { progressLoop(); });
}

void CQNHaulmaster::startReportDidTransferThread() {
    mDidTransferThread = std::thread([this] { didTransferLoop(); });
}

// Waits, holding the engine mutex on entry and on return, until the pool
// holds something or the threads are told to stop; true when they are to stop.
bool CQNHaulmaster::waitForReport(ZoLock& lock, std::condition_variable& condition,
                                  const std::vector<uint32_t>& pool) {
    // The loop absorbs spurious wake-ups. A stop request wins over entries still pooled, and those
    // entries are never reported.
    while (!mStopThreads.load() && pool.empty())
        lock.wait(condition);
    return mStopThreads.load();
}

// A host callback that throws must not end the process: its report is dropped
// and the thread goes on.
void CQNHaulmaster::progressLoop() {
    ZoLock lock(mMutex);
    while (!waitForReport(lock, mProgressCondition, mProgressPool)) {
        // The pool is cleared first; reportProgress reads the latest counters, so one report
        // covers every queued signal. The callback runs while mMutex is held.
        mProgressPool.clear();
        try {
            reportProgress(mTaskID.load());
        } catch (...) {
        }
    }
}

void CQNHaulmaster::didTransferLoop() {
    ZoLock lock(mMutex);
    while (!waitForReport(lock, mDidTransferCondition, mDidTransferPool)) {
        std::sort(mDidTransferPool.begin(), mDidTransferPool.end(), sortDidTransferPool);
        for (uint32_t id : mDidTransferPool) {
            // After a cancel, the rest of the sorted ids are dropped by the clear below.
            if (mIsCanceled.load())
                break;
            try {
                reportUniqueItemDidFinished(mTaskID.load(), id);
            } catch (...) {
            }
        }
        mDidTransferPool.clear();
    }
}

void CQNHaulmaster::stopAllThreads() {
    {
        ZoLock lock(mMutex);
        // The flag is set under the mutex, so a thread between its check and its wait cannot miss
        // the notifications that follow.
        mStopThreads.store(true);
    }
    mProgressCondition.notify_all();
    mDidTransferCondition.notify_all();
    for (std::thread* thread : {&mProgressThread, &mDidTransferThread}) {
        // Threads that were never started or are already joined are skipped, so calling this again
        // is harmless.
        if (!thread->joinable())
            continue;
        std::this_thread::sleep_for(std::chrono::nanoseconds(1000));
        thread->join();
    }
}
