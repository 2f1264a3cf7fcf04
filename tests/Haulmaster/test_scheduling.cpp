/*
 * Tests of the engine's scheduling: how the progress value is placed on a host's scale, how the
 * report thread hands finished ids to the callback, and how entries move between the pending probe
 * and download lists, the work list and the pool of idle easy handles. A test peer reads and sets
 * the engine's private lists and counters, so each test drives one step directly, such as parse,
 * attach, finish, fail or multi error, and checks the state it leaves. The fixture's multi handle
 * is never performed, so finishing and failing are called by hand on entries that never ran.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "CTransferItem.h"
#include "Haulmaster.h"
#include "engine_test_callback.h"
#include "engine_test_files.h"
#include "engine_test_peer.h"
#include "engine_test_refs.h"

namespace {

TEST(Progress, ValuesOnTheScale) {
    struct Case {
        uint32_t infoTotal, infoFinished, transferTotal, transferFinished;
        int start, end;
        int value;
    } cases[] = {
        {0, 0, 4, 1, 0, 100, 32},    {0, 0, 4, 2, 0, 100, 55},   {0, 0, 4, 3, 0, 100, 77},
        {0, 0, 4, 4, 0, 100, 100},   {2, 1, 0, 0, 0, 100, 5},    {0, 0, 0, 0, 0, 100, 10},
        {0, 0, 90, 19, 0, 100, 28},  {0, 0, 90, 47, 0, 100, 56}, {0, 0, 90, 48, 0, 100, 57},
        {0, 0, 9, 4, 200, 300, 250}, {0, 0, 4, 1, 0, 1000, 320}, {3, 0, 5, 5, 0, 100, 0},
        {0, 0, 6, 5, 0, 100, 85},
    };
    for (const Case& c : cases) {
        RecordingCallBack callBack;
        // A fresh engine per case, so counters and reports never carry over between cases.
        const EngineRef engine = newEngine();
        CQNHaulmasterTestPeer peer(*engine);
        engine->setTransferCallBack(callBack);
        peer.mInfoTotalCount = c.infoTotal;
        peer.mInfoFinishedCount = c.infoFinished;
        peer.mTransferTotalCount = c.transferTotal;
        peer.mTransferFinishedCount = c.transferFinished;
        // The start and end set here are the scale that the next report maps onto.
        engine->setProgress(c.start, c.end);
        engine->reportProgress(3);
        // Asserted first, so that reading index 0 below is valid.
        ASSERT_EQ(callBack.progress().size(), 1u);
        EXPECT_EQ(callBack.progress()[0].second, c.value)
            << c.transferFinished << "/" << c.transferTotal << " on " << c.start << ".." << c.end;
    }
}

// Ids queued as 7, 3, 5 must reach the callback as 3, 5, 7. The loop waits up to 500 × 2 ms for
// all three to arrive.
TEST(ReportThreads, FinishedIdsComeSortedPerBatch) {
    RecordingCallBack callBack;
    const EngineRef engine = newEngine();
    engine->setTransferCallBack(callBack);
    engine->setTaskID(2);
    engine->startReportDidTransferThread();
    CQNHaulmasterTestPeer(*engine).queueFinished({7, 3, 5});
    for (int i = 0; i < 500 && callBack.finished().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    engine->stopAllThreads();
    // A second stop, made on threads that are already stopped, is part of what is exercised.
    engine->stopAllThreads();
    std::vector<unsigned> ids;
    for (const auto& entry : callBack.finished())
        ids.push_back(entry.second);
    EXPECT_EQ(ids, (std::vector<unsigned>{3, 5, 7}));
}

// A callback that cancels the engine while the batch is being reported.
class CancelingCallBack : public RecordingCallBack {
public:
    // Holds a reference to the caller's pointer, so the engine can be created after the callback.
    // The pointer must be set before the report thread starts.
    explicit CancelingCallBack(IQNHaulmaster*& engine) : mEngine(engine) {}
    void onUniqueItemDidFinished(unsigned int taskID, unsigned int uniqueID) override {
        RecordingCallBack::onUniqueItemDidFinished(taskID, uniqueID);
        // Cancels during the first report, so the rest of the sorted batch must not be delivered.
        mEngine->setIsCanceled(true);
    }

private:
    IQNHaulmaster*& mEngine;
};

TEST(ReportThreads, CancelDropsTheRestOfTheBatch) {
    IQNHaulmaster* handle = nullptr;
    CancelingCallBack callBack(handle);
    const EngineRef engine = newEngine();
    // Set before the thread starts, so the callback never reads a null engine.
    handle = engine.get();
    engine->setTransferCallBack(callBack);
    engine->setTaskID(2);
    engine->startReportDidTransferThread();
    CQNHaulmasterTestPeer peer(*engine);
    peer.queueFinished({9, 8, 1});
    for (int i = 0; i < 500 && callBack.finished().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    engine->stopAllThreads();
    // The batch 9, 8, 1 is sorted, so only the smallest id, 1, is reported under task 2 before the
    // cancel.
    EXPECT_EQ(callBack.finished(), (std::vector<std::pair<unsigned, unsigned>>{{2, 1}}));
    EXPECT_TRUE(peer.didTransferPoolIsEmpty()) << "the rest is dropped, not kept";
}

// Entries scheduled against a multi handle that is never driven: nothing
// goes over the network.
class Scheduling : public ::testing::Test {
protected:
    void SetUp() override {
        qnhaulmaster_init();
        mMulti = curl_multi_init();
    }
    // Handles still attached to mMulti are removed before the engine is destroyed, and the multi
    // handle is cleaned up last, so that it holds no easy handle when it is freed.
    void TearDown() override {
        mPeer.uninstallAttachedHandles(mMulti);
        mEngine.reset();
        curl_multi_cleanup(mMulti);
    }

    // Names run f0, f1, …, and each file's unique id is the counter after the increment, so the
    // first file gets 1. Port 1 on the local host gives every request a URL that nothing answers.
    void queue(int count, int64_t size, bool singleStream = true) {
        for (int i = 0; i < count; ++i) {
            std::string name = "f" + std::to_string(mQueued++);
            AppendHaulmasterItemEx(mEngine.get(), "http://127.0.0.1:1/x",
                                   mFolder.file(name).c_str(), static_cast<unsigned>(mQueued), 1,
                                   singleStream, size, -1, -1);
        }
    }

    // Builds an item that is not added to the engine; adopting it makes the ItemRef its owner.
    ItemRef container(int64_t size, bool singleStream) {
        std::string name = "c" + std::to_string(mQueued++);
        return ItemRef::adopt(CTransferItemContainer::buildTransferItemContainer(
            "http://127.0.0.1:1/x", mFolder.file(name).c_str(), 1, 1, singleStream, size, -1, -1));
    }

    static void pend(CQNHaulmaster::CurlInfoList& list, ZoCurlInfo::ZoCurlType type,
                     const ItemRef& item) {
        list.push_back(
            ZoRef<ZoCurlInfo>::adopt(ZoCurlInfo::createCurlInfo(type, nullptr, item.get())));
    }

    // Only raw pointers are kept after each adopted item is released at the end of its statement.
    // They are for comparing identity while the list entries still hold their items.
    std::vector<ITransferItem*> itemsOf(const CQNHaulmaster::CurlInfoList& list) {
        std::vector<ITransferItem*> items;
        for (const ZoRef<ZoCurlInfo>& info : list)
            items.push_back(ItemRef::adopt(info->transferItem()).get());
        return items;
    }

    ScratchFolder mFolder;
    CURLM* mMulti = nullptr;
    EngineRef mEngine = newEngine();
    // Constructed from mEngine, which is declared before it and so is initialised first;
    // reordering these fields would dereference an empty ref.
    CQNHaulmasterTestPeer mPeer{*mEngine};
    // Shared by queue and container, so every file name in the folder is distinct.
    int mQueued = 0;
};

// Six files give one probe (the unknown-size split file) and 1 + 0 + 1 + 1 + 3 = 6 download
// entries. The split file of size 0 gets no entry at all. Downloads 0 and 1 are the two
// single-stream files, 2 is the 999-byte file and 3 to 5 are the blocks.
TEST_F(Scheduling, ParseDecidesEachFilesEntries) {
    CTransferItemContainer::setChildBlockThreshold(1000);
    queue(1, 0, true);     // one stream, size 0: fetched
    queue(1, 0, false);    // size 0: finished at once
    queue(1, -1, false);   // unknown: probed
    queue(1, -1, true);    // one stream: no probe
    queue(1, 999, false);  // below the block size: one download
    queue(1, 2500, false); // three blocks
    EXPECT_TRUE(mEngine->parseITransferItemList());
    // Reset right after parse, so a failing check below cannot leave the 1000-byte threshold to
    // other tests.
    CTransferItemContainer::resetDefaultBlockThreshold();
    EXPECT_EQ(mPeer.mInfoCurlInfoList.size(), 1u);
    EXPECT_EQ(mPeer.mTransferCurlInfoList.size(), 6u);
    EXPECT_EQ(mPeer.mInfoTotalCount.load(), 1u);
    EXPECT_EQ(mPeer.mTransferTotalCount.load(), 6u);
    std::vector<ITransferItem*> downloads = itemsOf(mPeer.mTransferCurlInfoList);
    // 999 is below the threshold of 1000, so the file is one download rather than blocks.
    EXPECT_EQ(downloads[2]->downloadMode(), ITransferItem::DownloadModeTypeSingle);
    for (int block = 0; block < 3; ++block) {
        EXPECT_TRUE(downloads[3 + block]->isChild());
        EXPECT_EQ(downloads[3 + block]->childIndex(), block);
    }
}

TEST_F(Scheduling, CanceledParseQueuesNothing) {
    queue(2, 100);
    mEngine->setIsCanceled(true);
    EXPECT_FALSE(mEngine->parseITransferItemList());
    EXPECT_TRUE(mPeer.mTransferCurlInfoList.empty());
}

// After entries are dropped, both lists and both totals are back to zero. A second parse then
// queues each file once more, not twice.
TEST_F(Scheduling, TaskEndingBeforeItsTransfersLeavesNoEntryBehind) {
    queue(2, 100);
    queue(1, -1, false);
    ASSERT_TRUE(mEngine->parseITransferItemList());
    mPeer.dropPendingEntries();
    EXPECT_TRUE(mPeer.mTransferCurlInfoList.empty() && mPeer.mInfoCurlInfoList.empty());
    EXPECT_EQ(mPeer.mTransferTotalCount.load(), 0u);
    EXPECT_EQ(mPeer.mInfoTotalCount.load(), 0u);
    ASSERT_TRUE(mEngine->parseITransferItemList());
    EXPECT_EQ(mPeer.mTransferCurlInfoList.size(), 2u) << "once per file";
    EXPECT_EQ(mPeer.mInfoCurlInfoList.size(), 1u);
}

// Of 25 pending entries, the first 20 in list order move to the work list and the last 5 stay
// pending. A second call finds no free slot.
TEST_F(Scheduling, AttachesAtMostTwentyInListOrder) {
    queue(25, 100);
    ASSERT_TRUE(mEngine->parseITransferItemList());
    std::vector<ITransferItem*> pending = itemsOf(mPeer.mTransferCurlInfoList);
    mEngine->addTasksToDoStart(mMulti);
    EXPECT_EQ(itemsOf(mPeer.mWorkCurlInfoList),
              std::vector<ITransferItem*>(pending.begin(), pending.begin() + 20));
    EXPECT_EQ(itemsOf(mPeer.mTransferCurlInfoList),
              std::vector<ITransferItem*>(pending.begin() + 20, pending.end()));
    EXPECT_EQ(mEngine->concurrentTransferCount(), 20);
    mEngine->addTasksToDoStart(mMulti);
    EXPECT_EQ(mEngine->concurrentTransferCount(), 20) << "no room";
    EXPECT_FALSE(mEngine->transferTasksAllFinished());
}

// With 3 downloads running, the 17 free slots all go to the 30 pending probes, leaving 13 of them.
// The pending download waits behind them.
TEST_F(Scheduling, ProbesComeFirst) {
    queue(3, 100);
    ASSERT_TRUE(mEngine->parseITransferItemList());
    mEngine->addTasksToDoStart(mMulti);
    ASSERT_EQ(mEngine->concurrentTransferCount(), 3);
    for (int i = 0; i < 30; ++i)
        pend(mPeer.mInfoCurlInfoList, ZoCurlInfo::ZoCurlTypeInfo, container(-1, false));
    pend(mPeer.mTransferCurlInfoList, ZoCurlInfo::ZoCurlTypeDownload, container(100, true));
    mEngine->addTasksToDoStart(mMulti);
    EXPECT_EQ(mEngine->concurrentTransferCount(), 20);
    EXPECT_EQ(mPeer.mInfoCurlInfoList.size(), 13u) << "17 probes attached";
    EXPECT_EQ(mPeer.mTransferCurlInfoList.size(), 1u) << "no download attached";
}

// Idle handles are taken from the pool in its order. The third entry finds the pool empty and gets
// a handle that is not null.
TEST_F(Scheduling, IdleHandlesAreReusedInTurn) {
    CURL* first = curl_easy_init();
    CURL* second = curl_easy_init();
    mPeer.mWorkCurLibrary = {first, second};
    queue(3, 100);
    ASSERT_TRUE(mEngine->parseITransferItemList());
    mEngine->addTasksToDoStart(mMulti);
    ASSERT_EQ(mPeer.mWorkCurlInfoList.size(), 3u);
    EXPECT_EQ(mPeer.mWorkCurlInfoList[0]->transferHandle(), first);
    EXPECT_EQ(mPeer.mWorkCurlInfoList[1]->transferHandle(), second);
    EXPECT_NE(mPeer.mWorkCurlInfoList[2]->transferHandle(), nullptr);
    EXPECT_TRUE(mPeer.mWorkCurLibrary.empty());
}

// The stray item is neither a file nor a block, so its entry is dropped without using the idle
// handle. The next entry then gets that same handle.
TEST_F(Scheduling, RefusedResetKeepsTheIdleHandleFirst) {
    CURL* idle = curl_easy_init();
    mPeer.mWorkCurLibrary = {idle};
    const auto stray = ItemRef::adopt(new CTransferItem()); // neither a file nor a block
    pend(mPeer.mTransferCurlInfoList, ZoCurlInfo::ZoCurlTypeDownload, stray);
    pend(mPeer.mTransferCurlInfoList, ZoCurlInfo::ZoCurlTypeDownload, container(100, true));
    mEngine->addTasksToDoStart(mMulti);
    ASSERT_EQ(mPeer.mWorkCurlInfoList.size(), 1u);
    EXPECT_EQ(mPeer.mWorkCurlInfoList[0]->transferHandle(), idle);
    EXPECT_TRUE(mPeer.mTransferCurlInfoList.empty()) << "the stray entry is dropped";
}

TEST_F(Scheduling, MultiErrorPutsEntriesBackInTheirOrder) {
    queue(4, 100);
    ASSERT_TRUE(mEngine->parseITransferItemList());
    std::vector<ITransferItem*> items = itemsOf(mPeer.mTransferCurlInfoList);
    // One entry is held back so that only three are attached. Pushing it back afterwards shows
    // that returned entries go ahead of those still pending.
    ZoRef<ZoCurlInfo> pending = std::move(mPeer.mTransferCurlInfoList.back());
    mPeer.mTransferCurlInfoList.pop_back();
    mEngine->addTasksToDoStart(mMulti);
    mPeer.mTransferCurlInfoList.push_back(std::move(pending));
    std::vector<void*> handles;
    for (const ZoRef<ZoCurlInfo>& info : mPeer.mWorkCurlInfoList)
        handles.push_back(info->transferHandle());

    mEngine->multiTransferDidError(mMulti);
    EXPECT_TRUE(mPeer.mWorkCurlInfoList.empty());
    EXPECT_EQ(itemsOf(mPeer.mTransferCurlInfoList), items);
    // Handles return to the pool in reverse order of attachment.
    EXPECT_EQ(std::vector<void*>(mPeer.mWorkCurLibrary.begin(), mPeer.mWorkCurLibrary.end()),
              (std::vector<void*>{handles[2], handles[1], handles[0]}));
    for (ITransferItem* item : items)
        EXPECT_EQ(item->writeFileHandle(), nullptr) << "files closed";
}

// The probe is attached first, so it is at the front of the work list. Finished without having
// run, it turns into a single whole-file download of size 0, added at the end, and the transfer
// total goes from 1 to 2.
TEST_F(Scheduling, FinishedProbeBecomesAWholeFileDownloadAtTheEnd) {
    queue(1, 100);
    queue(1, -1, false);
    ASSERT_TRUE(mEngine->parseITransferItemList());
    mEngine->addTasksToDoStart(mMulti);
    ZoCurlInfo* probe = mPeer.mWorkCurlInfoList.front().get();
    ASSERT_EQ(probe->curlType(), ZoCurlInfo::ZoCurlTypeInfo);
    mEngine->transferDidFinished(mMulti, probe->transferHandle());
    ASSERT_EQ(mPeer.mTransferCurlInfoList.size(), 1u);
    ZoCurlInfo* entry = mPeer.mTransferCurlInfoList.back().get();
    EXPECT_EQ(entry->curlType(), ZoCurlInfo::ZoCurlTypeDownload);
    const auto item = ItemRef::adopt(entry->transferItem());
    EXPECT_EQ(item->fileSize(), 0);
    EXPECT_EQ(item->downloadMode(), ITransferItem::DownloadModeTypeSingle);
    EXPECT_FALSE(item->hasChild());
    EXPECT_EQ(mPeer.mInfoFinishedCount.load(), 1u);
    EXPECT_EQ(mPeer.mTransferTotalCount.load(), 2u);
}

// Each failed entry is put at the front, so the probe, failed second, ends up ahead of the
// download and is changed into a download. Both handles go back to the pool, and the probe does
// not count as finished.
TEST_F(Scheduling, FailedEntriesGoBackToTheFront) {
    queue(2, 100);
    queue(1, -1, false);
    ASSERT_TRUE(mEngine->parseITransferItemList());
    mEngine->addTasksToDoStart(mMulti);
    ASSERT_EQ(mPeer.mWorkCurlInfoList.size(), 3u);
    ZoCurlInfo* probe = mPeer.mWorkCurlInfoList[0].get();
    ZoCurlInfo* download = mPeer.mWorkCurlInfoList[2].get();
    mEngine->transferDidFailed(mMulti, download->transferHandle());
    mEngine->transferDidFailed(mMulti, probe->transferHandle());
    ASSERT_EQ(mPeer.mTransferCurlInfoList.size(), 2u);
    EXPECT_EQ(mPeer.mTransferCurlInfoList[0].get(), probe);
    EXPECT_EQ(probe->curlType(), ZoCurlInfo::ZoCurlTypeDownload);
    EXPECT_EQ(mPeer.mTransferCurlInfoList[1].get(), download);
    EXPECT_EQ(mPeer.mWorkCurLibrary.size(), 2u);
    EXPECT_EQ(mPeer.mInfoFinishedCount.load(), 0u);
}

TEST_F(Scheduling, OnlyFailuresWithoutAFinishedDownloadBetweenThemCount) {
    queue(2, -1, true);
    ASSERT_TRUE(mEngine->parseITransferItemList());
    // Each round attaches the front entry again and fails it.
    auto failFirst = [&](int times) {
        for (int i = 0; i < times; ++i) {
            mEngine->addTasksToDoStart(mMulti);
            mEngine->transferDidFailed(mMulti, mPeer.mWorkCurlInfoList.front()->transferHandle());
        }
    };
    failFirst(9);
    EXPECT_EQ(mPeer.mFailCount, 9);
    mEngine->addTasksToDoStart(mMulti);
    mEngine->transferDidFinished(mMulti, mPeer.mWorkCurlInfoList.front()->transferHandle());
    // A finished download sets the count back to zero.
    EXPECT_EQ(mPeer.mFailCount, 0);
    failFirst(9);
    EXPECT_EQ(mPeer.mFailCount, 9);
    failFirst(1);
    EXPECT_EQ(mPeer.mFailCount, 10);
}

// A transfer on a connection that was closed for another's stall fails with
// that stall. The mark goes with that one transfer: finished with a file that
// is not exactly its bytes, the entry counts a failure, and so does its next
// transfer when it fails.
TEST_F(Scheduling, AFrozenConnectionMarksOneTransferOnly) {
    queue(1, 100);
    ASSERT_TRUE(mEngine->parseITransferItemList());
    mEngine->addTasksToDoStart(mMulti);
    ZoCurlInfo* entry = mPeer.mWorkCurlInfoList.front().get();
    // The mark is set before the finish, so that this one transfer carries it.
    entry->markOnFrozenConnection();
    // Nothing came, so the file is not the file's 100 bytes.
    mEngine->transferDidFinished(mMulti, entry->transferHandle());
    EXPECT_EQ(mPeer.mFailCount, 1);
    mEngine->addTasksToDoStart(mMulti);
    // The same entry is queued again and is attached first.
    ASSERT_EQ(mPeer.mWorkCurlInfoList.front().get(), entry);
    mEngine->transferDidFailed(mMulti, entry->transferHandle());
    // Its next failure counts as well, bringing the count to 2.
    EXPECT_EQ(mPeer.mFailCount, 2);
}

} // namespace
