#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "IQNHaulmaster.h"
#include "ZoConnectionSockets.h"
#include "ZoCurlInfo.h"
#include "ZoMutex.h"
#include "ZoRef.h"
#include "ZoServerStalls.h"

// The engine behind IQNHaulmaster. One engine mutex guards every list and
// report pool; the report threads and the host read the atomic flags,
// counters and scale without it.
class CQNHaulmaster : public IQNHaulmaster {
public:
    // Each list holds the only references of its entries: an entry lives as
    // long as a list holds it, and changes list only through moveEntry.
    using CurlInfoList = std::deque<ZoRef<ZoCurlInfo>>;

    static IQNHaulmaster* createCQNHaulmaster();

    CQNHaulmaster();
    CQNHaulmaster(const CQNHaulmaster&) = delete;
    CQNHaulmaster& operator=(const CQNHaulmaster&) = delete;

    bool addTransferItems(std::vector<ITransferItem*>& items) override;
    bool addTransferItem(ITransferItem* item) override;
    int start() override;
    void stop() override;
    void setIsCanceled(bool canceled) override;
    unsigned int taskID() override;
    void setTaskID(unsigned int taskID) override;
    void setTransferCallBack(const IQNHaulmaster_CallBack& callBack) override;
    void setProgress(int start, int end) override;
    void reportProgress(unsigned int taskID) override;
    void reportFinishProgress(unsigned int taskID) override;
    void reportUniqueItemDidFinished(unsigned int taskID, unsigned int uniqueID) override;
    void writeTxtLogSync_tm(const char* tag, const char* text) override;
    void addReference() override;
    void release() override;

    // Task run.
    int doStart(void* multi);

    // Report threads.
    void startReportProgressThread();
    void startReportDidTransferThread();
    void stopAllThreads();
    static bool sortDidTransferPool(uint32_t a, uint32_t b);

    // Entry scheduling.
    bool parseITransferItemList();
    void addTasksToDoStart(void* multi);
    bool willAppendWorkCurlInfoList_info(CurlInfoList& chosen);
    bool willAppendWorkCurlInfoList_transfer(CurlInfoList& chosen);
    bool transferTasksAllFinished();
    int32_t concurrentTransferCount();

    // Easy handles (Haulmaster_curl).
    void* createCurlForInfo(ITransferItem* item);
    bool resetCurlForInfo(void* handle, ITransferItem* item);
    void* createCurlForTransfer(ITransferItem* item);
    bool resetCurlForTransfer(void* handle, ITransferItem* item);
    void configureCurlForInfo(void* handle, ITransferItem* item);
    void configureCurlForTransfer(void*& handle, ITransferItem* item);
    ZoCurlInfo* curlInfoInWorkCurlInfoList(void* handle) ZO_REQUIRES(mMutex);
    void removeCurlInfoInWorkCurlInfoList(ZoCurlInfo* info) ZO_REQUIRES(mMutex);

    // Completion handling (Haulmaster_curl).
    void transferInfoRead(void* multi);
    void endTransfersPastConnectTimeOut(void* multi);
    void transferDidFinished(void* multi, void* handle);
    void transferDidFailed(void* multi, void* handle);
    bool localDataIsWhole(void* handle);
    void transferDidStall(void* multi, void* handle);
    void dropStalledConnection(void* handle);
    void multiTransferDidError(void* multi);

    // Resources.
    void setupUserAgent();
    void unsetupUserAgent();
    void clearResources_CurlInfoList(CurlInfoList& list) ZO_REQUIRES(mMutex);
    void clearWorkCurLibrary() ZO_REQUIRES(mMutex);
    void uninstallTransferHandleInList(void* multi, CurlInfoList& list) ZO_REQUIRES(mMutex);
    void detachAllHandles(void* multi) ZO_REQUIRES(mMutex);
    void clearResources();

    const char* userAgent() const { return mUserAgent; }

private:
    // The tests' one way to the engine's inner steps.
    friend class CQNHaulmasterTestPeer;

    // Ended by release().
    ~CQNHaulmaster() override;

    void logLine(const std::string& text);
    bool destinationIsQueued(ITransferItem* item) ZO_REQUIRES(mMutex);
    bool startReportThreads();
    int runStart(void*& multi);
    void abandonTask(void* multi);
    int runTask(void* multi);
    void finishTask(void* multi);
    void dropPendingEntries();
    bool taskItemsComplete();
    bool queueEntries(ITransferItem* item) ZO_REQUIRES(mMutex);
    bool queueEntry(CurlInfoList& list, ZoCurlInfo::ZoCurlType type, ITransferItem* item)
        ZO_REQUIRES(mMutex);
    enum class ListEnd { Front, Back };
    void moveEntry(ZoCurlInfo* info, CurlInfoList& from, CurlInfoList* to,
                   ListEnd end = ListEnd::Back) ZO_REQUIRES(mMutex);
    bool takePendingEntries(CurlInfoList& chosen, bool probes);
    void* equipProbeHandle(ITransferItem* item) ZO_REQUIRES(mMutex);
    void* equipDownloadHandle(ITransferItem* item) ZO_REQUIRES(mMutex);
    void* takeFirstIdleHandle(bool reset) ZO_REQUIRES(mMutex);
    CurlInfoList* attachOrIdle(ZoCurlInfo* info, ITransferItem* item, void* handle,
                               CurlInfoList& chosen) ZO_REQUIRES(mMutex);
    static bool localFilesRefused(ITransferItem* item);
    bool claimTransferNames(ITransferItem* item) ZO_REQUIRES(mMutex);
    bool completeWithoutRequest(ITransferItem* item, bool& idQueued) ZO_REQUIRES(mMutex);
    void idleHandle(void* multi, void* handle, ZoCurlInfo* info) ZO_REQUIRES(mMutex);
    ZoCurlInfo* detachEntry(void* multi, void* handle) ZO_REQUIRES(mMutex);
    std::string probeDidFinish(void* handle, ZoCurlInfo* info, ITransferItem* item,
                               bool& progressQueued) ZO_REQUIRES(mMutex);
    std::string downloadDidFinish(ZoCurlInfo* info, ITransferItem* item, bool& idQueued,
                                  bool& progressQueued) ZO_REQUIRES(mMutex);
    std::string entryDidFail(ZoCurlInfo* info, ITransferItem* item, bool counted)
        ZO_REQUIRES(mMutex);
    void transferDidEnd(void* multi, void* handle, int result);
    std::vector<void*> transfersPastConnectTimeOut();
    // How libcurl ended a transfer: with status 200 or 206 (or what counts as
    // such), by the low-speed limit or a time-out once it had reached its
    // server, by a time-out before it had, or by any other failure.
    enum class TransferEnd { Finished, Stalled, NotConnected, Failed };
    bool failureCounts(void* handle, ZoCurlInfo* info, TransferEnd end, std::string& note)
        ZO_REQUIRES(mMutex);
    // What one completion leaves to do once the engine mutex is let go.
    struct Completion {
        std::string line;
        std::string cause;
        std::string failure;
        bool idQueued = false;
        bool progressQueued = false;
    };
    void completeTransfer(void* multi, void* handle, TransferEnd end);
    void entryDidFinish(void* handle, ZoCurlInfo* info, ITransferItem* item, Completion& done)
        ZO_REQUIRES(mMutex);
    void entryDidEnd(void* handle, ZoCurlInfo* info, ITransferItem* item, TransferEnd end,
                     Completion& done) ZO_REQUIRES(mMutex);
    bool finishDownload(ITransferItem* item) ZO_REQUIRES(mMutex);
    void endBlocksOf(void* multi, ITransferItem* container) ZO_REQUIRES(mMutex);
    static ZoRef<ITransferItem> itemOf(ZoCurlInfo* info);
    static bool settleTransfer(ITransferItem* item, bool succeeded);
    void configureCurlCommon(void* handle, const std::string& url);
    void logOpenFailure(ITransferItem* item);
    void logUnclaimedNote(ITransferItem* item);
    CurlInfoList* putBack(void* multi, ZoCurlInfo* info) ZO_REQUIRES(mMutex);
    void notifyReports(bool idQueued, bool progressQueued);
    void progressLoop();
    void didTransferLoop();
    bool waitForReport(ZoLock& lock, std::condition_variable& condition,
                       const std::vector<uint32_t>& pool) ZO_REQUIRES(mMutex);

    ZoRefCount mRefCount;
    std::atomic<IQNHaulmaster_CallBack*> mTransferCallBack{nullptr};
    std::atomic<bool> mIsCanceled{false};
    ZoMutex mMutex;
    // Pending probes and downloads, the entries attached to the multi handle,
    // and the idle easy handles kept for reuse.
    CurlInfoList mInfoCurlInfoList ZO_GUARDED_BY(mMutex);
    CurlInfoList mTransferCurlInfoList ZO_GUARDED_BY(mMutex);
    CurlInfoList mWorkCurlInfoList ZO_GUARDED_BY(mMutex);
    std::deque<void*> mWorkCurLibrary ZO_GUARDED_BY(mMutex);
    std::vector<ZoRef<ITransferItem>> mTransferItemList ZO_GUARDED_BY(mMutex);
    // How long a transfer may take to reach its server.
    static constexpr long kConnectTimeoutMs = 8000;
    int32_t mMaxFailCount = 10;
    // Belongs to the thread that runs start(): it is counted and reset only
    // in the steps of a task (doStart and the completions and entries it
    // handles), so it needs no lock; no other thread reads it.
    int32_t mFailCount = 0;
    int32_t mMaxConcurrentTransfers = 20;
    // Seconds below 1024 bytes/s after which a download is given up.
    long mLowSpeedTime = 60;
    std::atomic<int32_t> mProgressStart{0};
    std::atomic<int32_t> mProgressEnd{100};
    std::atomic<bool> mIsRunning{false};
    std::atomic<uint32_t> mInfoTotalCount{0};
    std::atomic<uint32_t> mInfoFinishedCount{0};
    uint32_t mInfoProgressWeight = 10;
    std::atomic<uint32_t> mTransferTotalCount{0};
    std::atomic<uint32_t> mTransferFinishedCount{0};
    std::atomic<uint32_t> mTaskID{0};
    std::thread mProgressThread;
    std::condition_variable mProgressCondition;
    std::thread mDidTransferThread;
    std::condition_variable mDidTransferCondition;
    std::atomic<bool> mStopThreads{false};
    std::vector<uint32_t> mProgressPool ZO_GUARDED_BY(mMutex);
    std::vector<uint32_t> mDidTransferPool ZO_GUARDED_BY(mMutex);
    char* mUserAgent = nullptr;
    // Belong to the thread that runs start(), as mFailCount does.
    ZoConnectionSockets mConnectionSockets;
    ZoServerStalls mServerStalls;

    // The items the running task took on; the task succeeds only when each
    // of them is complete.
    std::vector<ZoRef<ITransferItem>> mTaskItems ZO_GUARDED_BY(mMutex);
};
