/*
 * Tests the engine's public surface without any network: how appending items sets the task ID even
 * when it refuses, how the engine holds references on the items it takes, reference counting of
 * the engine itself, scaling of progress, which reports reach the callback object, and the user
 * agent read from the environment. Every engine here is freed by release or Destory_QNHaulmaster.
 * Items are made with one reference that the test drops after handing them over, so the engine's
 * own reference is what keeps them alive. The bools given to TrackedContainer report when an item
 * is destroyed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CTransferItem.h"
#include "Haulmaster.h"
#include "engine_test_callback.h"
#include "engine_test_refs.h"
#include "engine_test_tracked.h"

namespace {

// The task ID follows the latest call even when the item is refused: 3 after an empty URL, 4 after
// a null path, and 7 after two appends that succeed. A null engine refuses without effect, and
// Destory_QNHaulmaster accepts nullptr.
TEST(Engine, AppendSetsTheTaskIdEvenWhenItRefuses) {
    IQNHaulmaster* engine = Create_QNHaulmaster();
    EXPECT_FALSE(AppendHaulmasterItemEx(nullptr, "http://h/f", "/p", 1, 3, false, -1, -1, -1));
    EXPECT_FALSE(AppendHaulmasterItemEx(engine, "", "/p", 1, 3, false, -1, -1, -1));
    EXPECT_EQ(engine->taskID(), 3u);
    EXPECT_FALSE(AppendHaulmasterItem(engine, "http://h/f", nullptr, 1, 4));
    EXPECT_EQ(engine->taskID(), 4u);
    EXPECT_TRUE(AppendHaulmasterItem(engine, "http://h/f", "/p", 1, 5));
    EXPECT_TRUE(AppendHaulmasterItem(engine, "http://h/g", "/q", 2, 7));
    EXPECT_EQ(engine->taskID(), 7u);
    Destory_QNHaulmaster(engine);
    Destory_QNHaulmaster(nullptr);
}

// The first non-null element names the task, even when it is refused
// because its destination is queued already.
TEST(Engine, AddTransferItemsSkipsNullsAndTakesTheFirstTaskId) {
    // The rows trace the rule: with a task ID of 0 the first non-null item's 4 is taken; an ID
    // already set (3) stays; and 4 is taken even when that item is refused.
    struct Case {
        unsigned int taskBefore;
        bool firstQueuedAlready;
        unsigned int taskAfter;
    } cases[] = {{0, false, 4}, {3, false, 3}, {0, true, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstQueuedAlready ? "first refused" : "first taken");
        IQNHaulmaster* engine = Create_QNHaulmaster();
        engine->setTaskID(c.taskBefore);
        std::vector<ITransferItem*> none;
        std::vector<ITransferItem*> nulls{nullptr, nullptr};
        EXPECT_FALSE(engine->addTransferItems(none));
        EXPECT_FALSE(engine->addTransferItems(nulls));
        EXPECT_FALSE(engine->addTransferItem(nullptr));

        // The test drops its own reference on each item below. A refused item therefore dies at
        // once, and a taken one lives until the engine is released.
        bool firstGone = false, secondGone = false, queuedGone = false;
        auto* first = new TrackedContainer(firstGone);
        auto* second = new TrackedContainer(secondGone);
        auto* queued = new TrackedContainer(queuedGone);
        first->setTaskID(4);
        first->setLocalFilePath("/downloads/first");
        second->setTaskID(9);
        second->setLocalFilePath("/downloads/second");
        queued->setTaskID(7);
        queued->setLocalFilePath("/downloads/first");
        // queued has the same destination as first, so first is refused as a duplicate.
        if (c.firstQueuedAlready) {
            EXPECT_TRUE(engine->addTransferItem(queued));
        }
        EXPECT_EQ(engine->taskID(), c.taskBefore) << "addTransferItem names no task";
        std::vector<ITransferItem*> items{nullptr, first, second};
        EXPECT_TRUE(engine->addTransferItems(items));
        EXPECT_EQ(engine->taskID(), c.taskAfter);
        first->release();
        second->release();
        queued->release();
        EXPECT_EQ(firstGone, c.firstQueuedAlready) << "a refused item is not held";
        EXPECT_FALSE(secondGone) << "the engine holds it";
        engine->release();
        EXPECT_TRUE(firstGone && secondGone && queuedGone);
    }
}

// The engine's reference is the only one left on the item. addReference raises the engine's count
// to two, so the first release keeps both alive and the second destroys the engine and, with it,
// the item.
TEST(Engine, ReferenceCountingKeepsTheEngineUntilTheLastRelease) {
    bool gone = false;
    auto* item = new TrackedContainer(gone);
    IQNHaulmaster* engine = Create_QNHaulmaster();
    engine->addTransferItem(item);
    item->release();
    engine->addReference();
    engine->release();
    EXPECT_FALSE(gone);
    engine->release();
    EXPECT_TRUE(gone);
}

// Each row's end is what one finished download reports: a start of -1 gives an end of 100, an end
// below its start (30..20) reports 30, and the other rows report their own end.
TEST(Engine, ProgressScale) {
    struct Case {
        int start, end;
        int expectedEnd;
    } cases[] = {{-1, 50, 100}, {30, 20, 30}, {0, 1000, 1000}, {200, 300, 300}};
    for (const Case& c : cases) {
        RecordingCallBack callBack;
        const EngineRef engine = newEngine();
        engine->setTransferCallBack(callBack);
        engine->setProgress(c.start, c.end);
        engine->reportFinishProgress(1);
        ASSERT_EQ(callBack.progress().size(), 1u);
        EXPECT_EQ(callBack.progress()[0].second, c.expectedEnd) << c.start << ".." << c.end;
    }
}

TEST(Engine, ReportsNeedATaskIdACallbackAndNoCancel) {
    IQNHaulmaster* engine = Create_QNHaulmaster();
    engine->reportFinishProgress(1); // no callback object: nothing happens
    RecordingCallBack callBack;
    engine->setTransferCallBack(callBack);
    // A first argument of 0 names no task, so these three calls reach nothing. The log below needs
    // no task ID and is the single call counted.
    engine->reportProgress(0);
    engine->reportFinishProgress(0);
    engine->reportUniqueItemDidFinished(0, 8);
    engine->writeTxtLogSync_tm("", "task id plays no part");
    EXPECT_EQ(callBack.callCount(), 1u);
    // While canceled, neither the finished report nor the log reaches the callback object.
    engine->setIsCanceled(true);
    engine->reportUniqueItemDidFinished(1, 8);
    engine->writeTxtLogSync_tm("", "canceled");
    EXPECT_EQ(callBack.callCount(), 1u);
    engine->setIsCanceled(false);
    engine->reportUniqueItemDidFinished(6, 8);
    engine->reportProgress(6);
    EXPECT_EQ(callBack.finished(), (std::vector<std::pair<unsigned, unsigned>>{{6, 8}}));
    // Task 6 reports 10, the share of the scale that belongs to the probes, because there are no
    // probes and no downloads.
    EXPECT_EQ(callBack.progress(), (std::vector<std::pair<unsigned, int>>{{6, 10}}))
        << "no probes and no downloads: the probes' share";
    engine->release();
}

// Releasing an engine that still has a queued item makes no call at all on the callback object.
TEST(Engine, DestructionMakesNoCallback) {
    RecordingCallBack callBack;
    IQNHaulmaster* engine = Create_QNHaulmaster();
    engine->setTransferCallBack(callBack);
    AppendHaulmasterItem(engine, "http://h/f", "/p", 1, 5);
    engine->release();
    EXPECT_EQ(callBack.callCount(), 0u);
}

class UserAgent : public ::testing::Test {
protected:
    // Unset so that every later test makes engines with the built-in agent.
    void TearDown() override { unsetenv("CUSTOM_USERAGENT"); }

    // Engines from Create_QNHaulmaster are CQNHaulmaster here, which alone exposes userAgent().
    static std::string agentOf(IQNHaulmaster* engine) {
        return static_cast<CQNHaulmaster*>(engine)->userAgent();
    }
};

// Each engine copies CUSTOM_USERAGENT when it is made. An unset or empty value gives the built-in
// string, and the change to Later/2.0 reaches none of the three engines already made.
TEST_F(UserAgent, ReadOnceWhenTheEngineIsMade) {
    const std::string builtIn =
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/97.0.4692.99 Safari/537.36";
    unsetenv("CUSTOM_USERAGENT");
    IQNHaulmaster* unset = Create_QNHaulmaster();
    setenv("CUSTOM_USERAGENT", "", 1);
    IQNHaulmaster* empty = Create_QNHaulmaster();
    setenv("CUSTOM_USERAGENT", "TestAgent/1.0", 1);
    IQNHaulmaster* custom = Create_QNHaulmaster();
    setenv("CUSTOM_USERAGENT", "Later/2.0", 1);

    EXPECT_EQ(agentOf(unset), builtIn);
    EXPECT_EQ(agentOf(empty), builtIn);
    EXPECT_EQ(agentOf(custom), "TestAgent/1.0");
    for (IQNHaulmaster* engine : {unset, empty, custom})
        engine->release();
}

} // namespace
