#pragma once

#include <vector>

#include "ITransferItem.h"
#include "ZoHaulmasterExport.h"

// Implemented by the host. The engine keeps only the object's address, so the
// host keeps it alive as long as the engine may call it. Callbacks must return
// promptly, let no exception escape, and must not call back into the engine's
// locking operations (addTransferItem(s), start, stop, the append functions,
// the release of the last reference).
class IQNHaulmaster_CallBack {
public:
    virtual void onTransferProgress(unsigned int taskID, int progress) = 0;
    virtual void onUniqueItemDidFinished(unsigned int taskID, unsigned int uniqueID) = 0;
    virtual void onWriteTxtLog(const char* tag, const char* text) = 0;

protected:
    ~IQNHaulmaster_CallBack() = default;
};

// A download engine: queue files, then run them as one task with start().
// An item whose local path is already queued or being fetched on the engine
// is refused. A start called while another runs returns -1 at once.
class ZO_HAULMASTER_EXPORT IQNHaulmaster {
public:
    virtual bool addTransferItems(std::vector<ITransferItem*>& items) = 0;
    virtual bool addTransferItem(ITransferItem* item) = 0;
    virtual int start() = 0;
    virtual void stop() = 0;
    virtual void setIsCanceled(bool canceled) = 0;
    virtual unsigned int taskID() = 0;
    virtual void setTaskID(unsigned int taskID) = 0;
    virtual void setTransferCallBack(const IQNHaulmaster_CallBack& callBack) = 0;
    virtual void setProgress(int start, int end) = 0;
    virtual void reportProgress(unsigned int taskID) = 0;
    virtual void reportFinishProgress(unsigned int taskID) = 0;
    virtual void reportUniqueItemDidFinished(unsigned int taskID, unsigned int uniqueID) = 0;
    virtual void writeTxtLogSync_tm(const char* tag, const char* text) = 0;
    virtual void addReference() = 0;
    virtual void release() = 0;
    virtual ~IQNHaulmaster();
};

// Initialises libcurl for the whole process; only the first call does work.
ZO_HAULMASTER_EXPORT void qnhaulmaster_init();

// A new engine with one reference, owned by the caller.
ZO_HAULMASTER_EXPORT IQNHaulmaster* Create_QNHaulmaster();

// Drops the caller's reference; null is ignored.
ZO_HAULMASTER_EXPORT void Destory_QNHaulmaster(IQNHaulmaster* engine);

// Queues one file of unknown size: it is probed, then fetched in one stream. The engine's task
// id becomes taskID even when the file is refused.
ZO_HAULMASTER_EXPORT bool AppendHaulmasterItem(IQNHaulmaster* engine, const char* url,
                                               const char* localPath, unsigned int uniqueID,
                                               unsigned int taskID);

// Queues one file with its known size (-1 unknown, 0 nothing to fetch), an
// optional single-stream request and an optional explicit byte range. False
// for a missing URL or path, or a path already queued on the engine; the
// engine's task id becomes taskID all the same.
ZO_HAULMASTER_EXPORT bool AppendHaulmasterItemEx(IQNHaulmaster* engine, const char* url,
                                                 const char* localPath, unsigned int uniqueID,
                                                 unsigned int taskID, bool singleStream,
                                                 long long fileSize, long long rangeStart,
                                                 long long rangeEnd);
