#include "Haulmaster.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CTransferItem.h"

namespace {

std::once_flag _curl_once_flag;

const char kDefaultUserAgent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/97.0.4692.99 Safari/537.36";

void releaseAll(std::vector<ITransferItem*>& items) {
    for (ITransferItem* item : items) {
        if (item)
            item->release();
    }
    items.clear();
}

} // namespace

IQNHaulmaster::~IQNHaulmaster() = default;

void qnhaulmaster_init() {
    std::call_once(_curl_once_flag, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

IQNHaulmaster* Create_QNHaulmaster() {
    return CQNHaulmaster::createCQNHaulmaster();
}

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
    CTransferItemContainer* container = CTransferItemContainer::buildTransferItemContainer(
        url, localPath, uniqueID, taskID, singleStream, fileSize, rangeStart, rangeEnd);
    if (!container)
        return false;
    bool added = engine->addTransferItem(container);
    container->release();
    return added;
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
    mRefCount.fetch_add(1, std::memory_order_relaxed);
}

void CQNHaulmaster::release() {
    if (mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

bool CQNHaulmaster::addTransferItems(std::vector<ITransferItem*>& items) {
    if (items.empty())
        return false;
    std::lock_guard<std::mutex> lock(mMutex);
    bool appended = false;
    for (ITransferItem* item : items) {
        if (!item)
            continue;
        mTransferItemList.push_back(item);
        item->addReference();
        if (!appended && mTaskID.load() == 0)
            mTaskID.store(item->taskID());
        appended = true;
    }
    return appended;
}

bool CQNHaulmaster::addTransferItem(ITransferItem* item) {
    if (!item)
        return false;
    std::lock_guard<std::mutex> lock(mMutex);
    mTransferItemList.push_back(item);
    item->addReference();
    return true;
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
    for (ZoCurlInfo* info : list) {
        if (info)
            info->release();
    }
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
    for (ZoCurlInfo* info : list) {
        if (!info || !info->transferHandle())
            continue;
        curl_multi_remove_handle(multi, info->transferHandle());
        curl_easy_cleanup(info->transferHandle());
        info->setTransferHandle(nullptr);
    }
}

void CQNHaulmaster::clearResources() {
    std::lock_guard<std::mutex> lock(mMutex);
    clearResources_CurlInfoList(mInfoCurlInfoList);
    clearResources_CurlInfoList(mTransferCurlInfoList);
    clearResources_CurlInfoList(mWorkCurlInfoList);
    clearWorkCurLibrary();
    mTaskItems.clear();
    releaseAll(mTransferItemList);
}

void CQNHaulmaster::logLine(const std::string& text) {
    writeTxtLogSync_tm("", text.c_str());
}

int CQNHaulmaster::start() {
    return -1;
}
