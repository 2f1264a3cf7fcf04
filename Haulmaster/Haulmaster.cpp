#include "Haulmaster.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "CTransferItem.h"

namespace {

std::once_flag _curl_once_flag;

// Tasks of the whole process that ended on the failure limit.
std::atomic<int32_t> TRY_DOWNLOAD_FAILURE_COUNT{0};
constexpr int32_t kFailureLogThreshold = 3;
constexpr double kStatusLineSeconds = 20.0;
constexpr long kPollTimeoutMs = 1000;

// The whole file a download writes: the item itself, or a block's container.
CTransferItemContainer* wholeFileOf(ITransferItem* item) {
    auto* transferItem = dynamic_cast<CTransferItem*>(item);
    return transferItem ? transferItem->wholeFile() : nullptr;
}

// Paces doStart's status line: it is due on the first pass, then once each
// kStatusLineSeconds.
class StatusLinePace {
public:
    bool due() {
        const auto now = std::chrono::system_clock::now();
        if (std::exchange(mFirstPass, false))
            return true;
        if (std::chrono::duration<double>(now - mLast).count() < kStatusLineSeconds)
            return false;
        mLast = now;
        return true;
    }

private:
    bool mFirstPass = true;
    std::chrono::system_clock::time_point mLast = std::chrono::system_clock::now();
};

std::string lexicallyNormal(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

// Whether `normal`, a path in its lexically normal form, is one of the block
// files that `item` is cut into at the current block size.
bool isBlockFileOf(const std::string& normal, ITransferItem* item) {
    auto* container = dynamic_cast<CTransferItemContainer*>(item);
    if (!container || container->localFilePath().empty())
        return false;
    const size_t underscore = normal.rfind('_');
    if (underscore == std::string::npos)
        return false;
    const std::string digits = normal.substr(underscore + 1);
    if (digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int64_t index = std::stoll(digits);
    return lexicallyNormal(CTransferItem::blockFilePath(container->localFilePath(), index)) ==
               normal &&
           index < container->plannedBlockCount();
}

const char kDefaultUserAgent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/97.0.4692.99 Safari/537.36";

} // namespace

IQNHaulmaster::~IQNHaulmaster() = default;

void qnhaulmaster_init() {
    std::call_once(_curl_once_flag, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

IQNHaulmaster* Create_QNHaulmaster() {
    return CQNHaulmaster::createCQNHaulmaster();
}

// Drops the host's reference, the one Create_QNHaulmaster gave it.
void Destory_QNHaulmaster(IQNHaulmaster* engine) {
    if (engine)
        engine->release();
}

bool AppendHaulmasterItem(IQNHaulmaster* engine, const char* url, const char* localPath,
                          unsigned int uniqueID, unsigned int taskID) {
    return AppendHaulmasterItemEx(engine, url, localPath, uniqueID, taskID, false, -1, -1, -1);
}

bool AppendHaulmasterItemEx(IQNHaulmaster* engine, const char* url, const char* localPath,
                            unsigned int uniqueID, unsigned int taskID, bool singleStream,
                            long long fileSize, long long rangeStart, long long rangeEnd) {
    if (!engine)
        return false;
    engine->setTaskID(taskID);
    auto container =
        ZoRef<CTransferItemContainer>::adopt(CTransferItemContainer::buildTransferItemContainer(
            url, localPath, uniqueID, taskID, singleStream, fileSize, rangeStart, rangeEnd));
    return container && engine->addTransferItem(container.get());
}

IQNHaulmaster* CQNHaulmaster::createCQNHaulmaster() {
    return new CQNHaulmaster();
}

CQNHaulmaster::CQNHaulmaster() {
    setupUserAgent();
}

CQNHaulmaster::~CQNHaulmaster() {
    mTransferCallBack.store(nullptr);
    clearResources();
    stopAllThreads();
    unsetupUserAgent();
}

void CQNHaulmaster::addReference() {
    mRefCount.add();
}

void CQNHaulmaster::release() {
    if (mRefCount.drop())
        delete this;
}

bool CQNHaulmaster::addTransferItems(std::vector<ITransferItem*>& items) {
    if (items.empty())
        return false;
    ZoLock lock(mMutex);
    bool appended = false;
    bool first = true;
    for (ITransferItem* item : items) {
        if (!item)
            continue;
        // The first item names the task even when it is refused.
        if (std::exchange(first, false) && mTaskID.load() == 0)
            mTaskID.store(item->taskID());
        if (destinationIsQueued(item))
            continue;
        mTransferItemList.emplace_back(item);
        appended = true;
    }
    return appended;
}

bool CQNHaulmaster::addTransferItem(ITransferItem* item) {
    if (!item)
        return false;
    ZoLock lock(mMutex);
    if (destinationIsQueued(item))
        return false;
    mTransferItemList.emplace_back(item);
    return true;
}

// Two queued files writing one file would leave one of them on disk while
// both are reported finished: one destination, or one file's destination
// that is a block file of the other. Paths are compared in their lexically
// normal form, so "dir//f" and "dir/./f" are "dir/f". Runs with mMutex held.
bool CQNHaulmaster::destinationIsQueued(ITransferItem* item) {
    const std::string path = item->localFilePath();
    if (path.empty())
        return false;
    const std::string destination = lexicallyNormal(path);
    for (const ZoRef<ITransferItem>& queued : mTransferItemList) {
        if (!queued)
            continue;
        const std::string queuedPath = lexicallyNormal(queued->localFilePath());
        if (queuedPath == destination || isBlockFileOf(destination, queued.get()) ||
            isBlockFileOf(queuedPath, item))
            return true;
    }
    return false;
}

void CQNHaulmaster::stop() {
    mIsCanceled.store(true);
    if (!mIsRunning.load())
        return;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (mIsRunning.load());
}

void CQNHaulmaster::setIsCanceled(bool canceled) {
    mIsCanceled.store(canceled);
}

unsigned int CQNHaulmaster::taskID() {
    return mTaskID.load();
}

void CQNHaulmaster::setTaskID(unsigned int taskID) {
    mTaskID.store(taskID);
}

void CQNHaulmaster::setTransferCallBack(const IQNHaulmaster_CallBack& callBack) {
    mTransferCallBack.store(const_cast<IQNHaulmaster_CallBack*>(&callBack));
}

void CQNHaulmaster::setProgress(int start, int end) {
    if (start < 0)
        return;
    mProgressStart.store(start);
    mProgressEnd.store(end < start ? start : end);
}

void CQNHaulmaster::setupUserAgent() {
    unsetupUserAgent();
    const char* custom = std::getenv("CUSTOM_USERAGENT");
    const char* text = (custom && *custom) ? custom : kDefaultUserAgent;
    size_t length = std::strlen(text);
    mUserAgent = static_cast<char*>(std::calloc(length + 1, 1));
    if (mUserAgent)
        std::memcpy(mUserAgent, text, length);
}

void CQNHaulmaster::unsetupUserAgent() {
    std::free(mUserAgent);
    mUserAgent = nullptr;
}

void CQNHaulmaster::clearResources_CurlInfoList(CurlInfoList& list) {
    list.clear();
}

void CQNHaulmaster::clearWorkCurLibrary() {
    for (void* handle : mWorkCurLibrary) {
        if (handle)
            curl_easy_cleanup(handle);
    }
    mWorkCurLibrary.clear();
}

void CQNHaulmaster::uninstallTransferHandleInList(void* multi, CurlInfoList& list) {
    if (!multi)
        return;
    for (const ZoRef<ZoCurlInfo>& info : list) {
        if (info && info->transferHandle())
            idleHandle(multi, info->transferHandle(), info.get());
    }
}

// Takes every easy handle off the multi handle, through the idle handles,
// and cleans them all up.
void CQNHaulmaster::detachAllHandles(void* multi) {
    uninstallTransferHandleInList(multi, mInfoCurlInfoList);
    uninstallTransferHandleInList(multi, mTransferCurlInfoList);
    uninstallTransferHandleInList(multi, mWorkCurlInfoList);
    clearWorkCurLibrary();
}

void CQNHaulmaster::clearResources() {
    ZoLock lock(mMutex);
    clearResources_CurlInfoList(mInfoCurlInfoList);
    clearResources_CurlInfoList(mTransferCurlInfoList);
    clearResources_CurlInfoList(mWorkCurlInfoList);
    clearWorkCurLibrary();
    mTaskItems.clear();
    mTransferItemList.clear();
}

void CQNHaulmaster::logLine(const std::string& text) {
    writeTxtLogSync_tm("", text.c_str());
}

int CQNHaulmaster::start() {
    // One start per engine at a time: a second one leaves the running task alone.
    if (mIsRunning.exchange(true))
        return -1;
    void* multi = nullptr;
    try {
        const int result = runStart(multi);
        mIsRunning.store(false);
        return result;
    } catch (...) {
        abandonTask(multi);
        throw;
    }
}

int CQNHaulmaster::runStart(void*& multi) {
    logLine("transfer start[[");
    mStopThreads.store(false);
    int result = -1;
    if (startReportThreads() && parseITransferItemList())
        multi = curl_multi_init();
    if (multi) {
        result = runTask(multi);
        finishTask(multi);
        curl_multi_cleanup(multi);
        multi = nullptr;
    } else {
        stopAllThreads();
        dropPendingEntries();
    }
    if (mIsCanceled.load())
        result = -1;
    logLine(result == 0 ? "transfer_status= ok transfer stop]]"
                        : "transfer_status= fail transfer stop]]");
    return result;
}

// An exception from the host's callback on the thread of start ends the task
// as a cancel would, without reports: no report thread, entry or easy handle
// outlives it, and the engine takes the next start.
void CQNHaulmaster::abandonTask(void* multi) {
    // Cleared however the clean-up ends: a callback may throw again in it.
    struct Idle {
        std::atomic<bool>& running;
        ~Idle() { running.store(false); }
    } idle{mIsRunning};
    stopAllThreads();
    if (multi) {
        {
            ZoLock lock(mMutex);
            detachAllHandles(multi);
            mProgressPool.clear();
            mDidTransferPool.clear();
        }
        clearResources();
        curl_multi_cleanup(multi);
    } else {
        dropPendingEntries();
    }
}

bool CQNHaulmaster::startReportThreads() {
    try {
        startReportProgressThread();
        startReportDidTransferThread();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Drives the multi handle until the task is done, cancelled or has reached
// the failure limit. 0 only when every file the task took on is complete.
int CQNHaulmaster::runTask(void* multi) {
    mFailCount = 0;
    int result = -1;
    if (mMaxFailCount > 0 && !mIsCanceled.load()) {
        do {
            logLine("failCount: " + std::to_string(mFailCount) +
                    " maxFailCount: " + std::to_string(mMaxFailCount));
            result = doStart(multi);
        } while (result != 0 && mFailCount < mMaxFailCount && !mIsCanceled.load());
    }
    if (mFailCount >= mMaxFailCount) {
        int32_t before = TRY_DOWNLOAD_FAILURE_COUNT.fetch_add(1);
        if (before >= kFailureLogThreshold)
            logLine("exit download : " + std::to_string(before + 1) +
                    " maxCount: " + std::to_string(kFailureLogThreshold));
        mIsCanceled.store(true);
    }
    if (result == 0 && !taskItemsComplete())
        result = -1;
    return result;
}

// Detaches every handle, makes the final report, stops the report threads and
// releases everything the task held.
void CQNHaulmaster::finishTask(void* multi) {
    {
        ZoLock lock(mMutex);
        detachAllHandles(multi);
        if (!mIsCanceled.load() && !mProgressPool.empty()) {
            mProgressPool.clear();
            reportProgress(mTaskID.load());
        }
        for (uint32_t id : mDidTransferPool) {
            if (mIsCanceled.load())
                break;
            reportUniqueItemDidFinished(mTaskID.load(), id);
        }
        mProgressPool.clear();
        mDidTransferPool.clear();
    }
    stopAllThreads();
    clearResources();
}

int CQNHaulmaster::doStart(void* multi) {
    if (!multi)
        return -1;
    int running = 0;
    StatusLinePace statusLine;
    for (;;) {
        if (mIsCanceled.load()) {
            transferInfoRead(multi);
            return -1;
        }
        addTasksToDoStart(multi);
        CURLMcode code = curl_multi_perform(multi, &running);
        // The bracketed numbers of these lines are fixed parts of their text,
        // which hosts' log readers look for, not source lines.
        if (code != CURLM_OK)
            logLine(std::string("multiPerform error[634]:") + curl_multi_strerror(code));
        if (statusLine.due())
            logLine("transfer_code: " + std::to_string(code) + " _still_running( " +
                    std::to_string(running) + " )");
        if (code != CURLM_OK) {
            logLine("doTransfer_step [ 683 ]");
            ++mFailCount;
            break;
        }
        // Transfers that ended inside curl_multi_perform leave nothing to wait
        // for: their completions are read at once. Nor does a pass that
        // attached nothing, as when files finished without a request.
        const int32_t attached = concurrentTransferCount();
        const bool idle = attached == 0 || running < attached;
        curl_multi_poll(multi, nullptr, 0, idle ? 0 : kPollTimeoutMs, nullptr);
        transferInfoRead(multi);
        endTransfersPastConnectTimeOut(multi);
        if (mFailCount >= mMaxFailCount) {
            logLine("doTransfer_t >= m step [ 674 ]");
            break;
        }
        if (transferTasksAllFinished()) {
            transferInfoRead(multi);
            return 0;
        }
    }
    transferInfoRead(multi);
    multiTransferDidError(multi);
    return -1;
}

// A task that ended before its multi handle ran leaves nothing behind that a
// later start would queue a second time.
void CQNHaulmaster::dropPendingEntries() {
    ZoLock lock(mMutex);
    mInfoTotalCount.fetch_sub(static_cast<uint32_t>(mInfoCurlInfoList.size()));
    mTransferTotalCount.fetch_sub(static_cast<uint32_t>(mTransferCurlInfoList.size()));
    clearResources_CurlInfoList(mInfoCurlInfoList);
    clearResources_CurlInfoList(mTransferCurlInfoList);
    mTaskItems.clear();
}

// Every file the task took on has all its bytes: a whole file finished, a
// split file joined to its last block or taken whole from one block.
bool CQNHaulmaster::taskItemsComplete() {
    ZoLock lock(mMutex);
    for (const ZoRef<ITransferItem>& item : mTaskItems) {
        auto* container = dynamic_cast<CTransferItemContainer*>(item.get());
        bool complete = container
                            ? container->isTransferComplete()
                            : item->downloadStatus() == ITransferItem::DownloadStatusTypeFinished;
        if (!complete)
            return false;
    }
    return true;
}

bool CQNHaulmaster::parseITransferItemList() {
    // The host may append while a task starts, so even the first look at the
    // list takes the mutex.
    ZoLock lock(mMutex);
    bool queued = false;
    for (const ZoRef<ITransferItem>& item : mTransferItemList) {
        if (mIsCanceled.load())
            break;
        if (!item)
            continue;
        mTaskItems.push_back(item);
        queued |= queueEntries(item.get());
    }
    return queued && !mIsCanceled.load();
}

// Makes the pending entries of one item; true when it queued any.
bool CQNHaulmaster::queueEntries(ITransferItem* item) {
    if (item->downloadMode() == ITransferItem::DownloadModeTypeSingle)
        return queueEntry(mTransferCurlInfoList, ZoCurlInfo::ZoCurlTypeDownload, item);
    int64_t size = item->fileSize();
    if (size == 0) {
        item->setDownloadStatus(ITransferItem::DownloadStatusTypeFinished);
        return false;
    }
    if (size < 0)
        return queueEntry(mInfoCurlInfoList, ZoCurlInfo::ZoCurlTypeInfo, item);
    item->splitFile();
    if (!item->hasChild()) {
        item->setDownloadMode(ITransferItem::DownloadModeTypeSingle);
        return queueEntry(mTransferCurlInfoList, ZoCurlInfo::ZoCurlTypeDownload, item);
    }
    bool queued = false;
    int32_t count = item->childItemCount();
    for (int32_t i = 0; i < count; ++i) {
        auto block = ZoRef<ITransferItem>::adopt(item->childItemAtIndex(static_cast<uint32_t>(i)));
        if (block)
            queued |=
                queueEntry(mTransferCurlInfoList, ZoCurlInfo::ZoCurlTypeDownload, block.get());
    }
    return queued;
}

bool CQNHaulmaster::queueEntry(CurlInfoList& list, ZoCurlInfo::ZoCurlType type,
                               ITransferItem* item) {
    list.push_back(ZoRef<ZoCurlInfo>::adopt(ZoCurlInfo::createCurlInfo(type, nullptr, item)));
    if (type == ZoCurlInfo::ZoCurlTypeInfo)
        mInfoTotalCount.fetch_add(1);
    else
        mTransferTotalCount.fetch_add(1);
    return true;
}

void CQNHaulmaster::addTasksToDoStart(void* multi) {
    if (!multi)
        return;
    CurlInfoList chosen;
    bool probes = willAppendWorkCurlInfoList_info(chosen);
    bool downloads = willAppendWorkCurlInfoList_transfer(chosen);
    if (!probes && !downloads)
        return;
    ZoLock lock(mMutex);
    while (!chosen.empty()) {
        ZoCurlInfo* info = chosen.front().get();
        if (curl_multi_add_handle(multi, info->transferHandle()) == CURLM_OK) {
            moveEntry(info, chosen, &mWorkCurlInfoList);
            continue;
        }
        // Refused by libcurl: the entry is dropped, so the task cannot end
        // with success without its file.
        idleHandle(multi, info->transferHandle(), info);
        moveEntry(info, chosen, nullptr);
    }
}

bool CQNHaulmaster::willAppendWorkCurlInfoList_info(CurlInfoList& chosen) {
    return takePendingEntries(chosen, true);
}

bool CQNHaulmaster::willAppendWorkCurlInfoList_transfer(CurlInfoList& chosen) {
    return takePendingEntries(chosen, false);
}

// Every change of list of an entry goes through here: it leaves `from` and
// joins `to` at `end`, or ends when `to` is null. An entry that is not on
// `from` stays where it is.
void CQNHaulmaster::moveEntry(ZoCurlInfo* info, CurlInfoList& from, CurlInfoList* to, ListEnd end) {
    auto found = std::find_if(from.begin(), from.end(),
                              [info](const ZoRef<ZoCurlInfo>& held) { return held.get() == info; });
    if (found == from.end())
        return;
    ZoRef<ZoCurlInfo> entry = std::move(*found);
    from.erase(found);
    if (to && end == ListEnd::Front)
        to->push_front(std::move(entry));
    else if (to)
        to->push_back(std::move(entry));
}

// Moves pending probes or downloads to `chosen` while the attached list and
// `chosen` have room, each with an easy handle set up for it.
bool CQNHaulmaster::takePendingEntries(CurlInfoList& chosen, bool probes) {
    bool idQueued = false;
    bool progressQueued = false;
    int32_t taken = 0;
    {
        ZoLock lock(mMutex);
        CurlInfoList& pending = probes ? mInfoCurlInfoList : mTransferCurlInfoList;
        int32_t room = mMaxConcurrentTransfers -
                       static_cast<int32_t>(chosen.size() + mWorkCurlInfoList.size());
        while (room > 0 && taken < room && !pending.empty()) {
            ZoCurlInfo* info = pending.front().get();
            auto item = itemOf(info);
            CurlInfoList* to = nullptr;
            if (!item || (!probes && localFilesRefused(item.get()))) {
                // Dropped: its file fails.
            } else if (!probes && !claimTransferNames(item.get())) {
                // Dropped: another engine writes a name of its file, which fails.
            } else if (!probes && completeWithoutRequest(item.get(), idQueued)) {
                progressQueued = true;
            } else if (void* handle = probes ? equipProbeHandle(item.get())
                                             : equipDownloadHandle(item.get())) {
                to = attachOrIdle(info, item.get(), handle, chosen);
                taken += to != nullptr;
            }
            moveEntry(info, pending, to);
        }
    }
    notifyReports(idQueued, progressQueued);
    return taken > 0;
}

// The first idle handle reset as the item's size probe, else a new one; null
// when the item takes no probe or no handle can be had.
void* CQNHaulmaster::equipProbeHandle(ITransferItem* item) {
    if (mWorkCurLibrary.empty())
        return createCurlForInfo(item);
    return takeFirstIdleHandle(resetCurlForInfo(mWorkCurLibrary.front(), item));
}

// The first idle handle reset as the item's download, else a new one; null
// when the item takes no download or no handle can be had.
void* CQNHaulmaster::equipDownloadHandle(ITransferItem* item) {
    if (mWorkCurLibrary.empty())
        return createCurlForTransfer(item);
    return takeFirstIdleHandle(resetCurlForTransfer(mWorkCurLibrary.front(), item));
}

// Takes the first idle handle once it was reset for its new work. One the
// reset refused stays first, for the next entry.
void* CQNHaulmaster::takeFirstIdleHandle(bool reset) {
    if (!reset)
        return nullptr;
    void* handle = mWorkCurLibrary.front();
    mWorkCurLibrary.pop_front();
    return handle;
}

// A download whose file the equipping found refused gives its handle back
// to the idle ones and is dropped, so its file fails at once, told once;
// any other goes to `chosen`, where it is returned.
CQNHaulmaster::CurlInfoList* CQNHaulmaster::attachOrIdle(ZoCurlInfo* info, ITransferItem* item,
                                                         void* handle, CurlInfoList& chosen) {
    if (info->curlType() == ZoCurlInfo::ZoCurlTypeDownload && localFilesRefused(item)) {
        mWorkCurLibrary.push_back(handle);
        return nullptr;
    }
    info->beginTransfer(handle);
    return &chosen;
}

// Another engine writes the download's file, or a path of it is a link or no
// regular file: nothing in this task would open it.
bool CQNHaulmaster::localFilesRefused(ITransferItem* item) {
    CTransferItemContainer* file = wholeFileOf(item);
    return file && file->localFilesRefused();
}

// Before a download's local data is taken as its own, by a request or
// without one, the names it may write are claimed. False when another engine
// writes one of them: its file then fails, told once.
bool CQNHaulmaster::claimTransferNames(ITransferItem* item) {
    auto* transferItem = dynamic_cast<CTransferItem*>(item);
    if (!transferItem)
        return true;
    const int error = transferItem->claimTransferNames();
    logUnclaimedNote(item);
    if (error == 0)
        return true;
    logOpenFailure(item);
    return false;
}

// Said once per file, whichever of its names could not be claimed first.
void CQNHaulmaster::logUnclaimedNote(ITransferItem* item) {
    CTransferItemContainer* file = wholeFileOf(item);
    const std::string note = file ? file->takeUnclaimedNote() : std::string();
    if (!note.empty())
        logLine("transfer_line local file " + note);
}

// A whole file or block whose local data already has its full length is not
// fetched again: it finishes as a download would.
bool CQNHaulmaster::completeWithoutRequest(ITransferItem* item, bool& idQueued) {
    auto* transferItem = dynamic_cast<CTransferItem*>(item);
    if (!transferItem || transferItem->localDataState() != CTransferItem::LocalDataComplete ||
        !transferItem->takeFreshCopy())
        return false;
    idQueued |= finishDownload(item);
    return true;
}

bool CQNHaulmaster::transferTasksAllFinished() {
    ZoLock lock(mMutex);
    return mInfoCurlInfoList.empty() && mTransferCurlInfoList.empty() && mWorkCurlInfoList.empty();
}

int32_t CQNHaulmaster::concurrentTransferCount() {
    ZoLock lock(mMutex);
    return static_cast<int32_t>(mWorkCurlInfoList.size());
}

void CQNHaulmaster::notifyReports(bool idQueued, bool progressQueued) {
    if (idQueued)
        mDidTransferCondition.notify_one();
    if (progressQueued)
        mProgressCondition.notify_one();
}
