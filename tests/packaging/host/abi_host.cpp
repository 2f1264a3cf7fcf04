// A host built against the installed libHaulmaster with none of the
// project's headers: it declares the engine's interfaces itself, slot by slot
// as the library lays them out, and calls every operation of the engine.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

// Declared slot by slot in the engine's order: the engine calls a host item through its virtual
// table, so adding, removing or reordering any virtual here shifts every later slot and the engine
// reaches the wrong method. The destructor is protected and non-virtual, so it takes no slot, and
// the engine ends an item's life only through release().
class ITransferItem {
public:
    // Both enums have a fixed int32_t base, so they cross the boundary as 32-bit values whatever
    // size the compiler would otherwise pick.
    enum DownloadModeType : int32_t {
        DownloadModeTypeNone = 0,
        DownloadModeTypeSingle = 1,
        DownloadModeTypeRange = 2,
    };
    enum DownloadStatusType : int32_t {
        DownloadStatusTypeNone = 0,
        DownloadStatusTypeFinished = 2,
    };

    virtual std::string strChildRange() = 0;
    virtual void* userInfo() = 0;
    virtual void setUserInfo(void* value) = 0;
    virtual DownloadStatusType downloadStatus() = 0;
    virtual void setDownloadStatus(DownloadStatusType status) = 0;
    virtual std::string strDownloadStatus() = 0;
    virtual bool isCanceled() = 0;
    virtual void setIsCanceled(bool canceled) = 0;
    virtual std::string fileUrl() = 0;
    virtual void setFileUrl(const std::string& url) = 0;
    virtual std::string localFilePath() = 0;
    virtual void setLocalFilePath(const std::string& path) = 0;
    virtual int64_t fileSize() = 0;
    virtual void setFileSize(int64_t size) = 0;
    virtual ITransferItem* parentContainer() = 0;
    virtual void setParentContainer(ITransferItem* parent) = 0;
    virtual bool hasChild() = 0;
    virtual ITransferItem* childItemAtIndex(uint32_t index) = 0;
    virtual int32_t childItemCount() = 0;
    virtual bool combineBlocksForRangeMode() = 0;
    virtual bool isChild() = 0;
    virtual void setIsChild(bool child) = 0;
    virtual void splitFile() = 0;
    virtual void preparedTransfer() = 0;
    virtual void didFinishTransfer() = 0;
    virtual FILE* writeFileHandle() = 0;
    virtual int32_t childClipStart() = 0;
    virtual void setChildClipStart(int32_t start) = 0;
    virtual int32_t childClipLength() = 0;
    virtual void setChildClipLength(int32_t length) = 0;
    virtual int32_t childIndex() = 0;
    virtual void setChildIndex(int32_t index) = 0;
    virtual int32_t childCount() = 0;
    virtual void setChildCount(int32_t count) = 0;
    virtual DownloadModeType downloadMode() = 0;
    virtual void setDownloadMode(DownloadModeType mode) = 0;
    virtual std::string strDownloadMode() = 0;
    virtual bool isSupportHttpRange() = 0;
    virtual void setIsSupportHttpRange(bool support) = 0;
    virtual uint32_t uniqueID() = 0;
    virtual void setUniqueID(uint32_t id) = 0;
    virtual uint32_t taskID() = 0;
    virtual void setTaskID(uint32_t id) = 0;
    virtual int64_t rangeStart() = 0;
    virtual void setRangeStart(int64_t start) = 0;
    virtual int64_t rangeEnd() = 0;
    virtual void setRangeEnd(int64_t end) = 0;
    virtual bool isValidRange() = 0;
    virtual std::string strRange() = 0;
    virtual std::string description() = 0;
    virtual void addReference() = 0;
    virtual void release() = 0;

protected:
    ~ITransferItem() = default;
};

// The engine's record of one transfer. The engine keeps these records to
// itself; the declaration states the slot order a host would see.
class ZoCurlInfo final {
public:
    enum ZoCurlType : int32_t {
        ZoCurlTypeUnknown = 0,
        ZoCurlTypeInfo = 1,
        ZoCurlTypeDownload = 2,
    };
    virtual void addReference();
    virtual void release();

private:
    // Private, so host code cannot destroy a record itself.
    ~ZoCurlInfo();
};

// The engine calls these on the object given to setTransferCallBack. The protected destructor
// means nobody can delete the object through this interface, so the host keeps it.
class IQNHaulmaster_CallBack {
public:
    virtual void onTransferProgress(unsigned int taskID, int progress) = 0;
    virtual void onUniqueItemDidFinished(unsigned int taskID, unsigned int uniqueID) = 0;
    virtual void onWriteTxtLog(const char* tag, const char* text) = 0;

protected:
    ~IQNHaulmaster_CallBack() = default;
};

// Unlike the other interfaces, this one has a virtual destructor, declared last, so its slots come
// after release(); the host ends the engine through Destory_QNHaulmaster, not through delete.
class IQNHaulmaster {
public:
    virtual bool addTransferItems(std::vector<ITransferItem*>& items) = 0;
    virtual bool addTransferItem(ITransferItem* item) = 0;
    virtual int start() = 0;
    virtual void stop() = 0;
    virtual void setIsCanceled(bool canceled) = 0;
    virtual unsigned int taskID() = 0;
    virtual void setTaskID(unsigned int taskID) = 0;
    // The checks below expect reports after this call, so callBack in main stays alive until the
    // engine is destroyed.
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

// These are C++ declarations, so their mangled names must match the library's exported symbols
// exactly, spelling included.
void qnhaulmaster_init();
IQNHaulmaster* Create_QNHaulmaster();
void Destory_QNHaulmaster(IQNHaulmaster* engine);
bool AppendHaulmasterItem(IQNHaulmaster* engine, const char* url, const char* localPath,
                          unsigned int uniqueID, unsigned int taskID);
// The Ex form adds the single-stream choice, the file size and the byte range; main passes -1 for
// each of the last three.
bool AppendHaulmasterItemEx(IQNHaulmaster* engine, const char* url, const char* localPath,
                            unsigned int uniqueID, unsigned int taskID, bool singleStream,
                            long long fileSize, long long rangeStart, long long rangeEnd);

namespace {

// Counts failed checks; main exits with 0 only while this stays 0.
int failures = 0;

// Reports and counts a failure but goes on, so one run shows every wrong result.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "abi host: %s\n", what);
        ++failures;
    }
}

// Keeps every report in arrival order, so the checks can read the first and the last entries.
class CallBack final : public IQNHaulmaster_CallBack {
public:
    void onTransferProgress(unsigned int taskID, int progress) override {
        progressValues.emplace_back(taskID, progress);
    }
    void onUniqueItemDidFinished(unsigned int taskID, unsigned int uniqueID) override {
        finished.emplace_back(taskID, uniqueID);
    }
    void onWriteTxtLog(const char* tag, const char* text) override {
        // Pushing to both vectors keeps tags[i] and lines[i] from the same call.
        tags.emplace_back(tag);
        lines.emplace_back(text);
    }

    std::vector<std::pair<unsigned int, int>> progressValues;
    std::vector<std::pair<unsigned int, unsigned int>> finished;
    std::vector<std::string> tags;
    std::vector<std::string> lines;
};

// A host's own item. The engine fetches only its own items, but it reads this
// one through its slots while it plans a task, sets its mode, and releases it.
class HostItem final : public ITransferItem {
public:
    // Starts with one reference, the host's; the engine's addReference raises it to 2 and its
    // release brings it back to 1, which main checks.
    HostItem(std::string path, uint32_t taskID) : mPath(std::move(path)), mTaskID(taskID) {}

    std::string strChildRange() override { return {}; }
    void* userInfo() override { return nullptr; }
    // Setters the engine has no reason to call record their names instead of changing state; the
    // setters it may use while planning, setDownloadStatus and setDownloadMode, are accepted.
    void setUserInfo(void*) override { unexpected("setUserInfo"); }
    DownloadStatusType downloadStatus() override { return DownloadStatusTypeNone; }
    void setDownloadStatus(DownloadStatusType) override {}
    std::string strDownloadStatus() override { return {}; }
    bool isCanceled() override { return false; }
    void setIsCanceled(bool) override { unexpected("setIsCanceled"); }
    // Points at no file, so the item has nothing a fetch could read.
    std::string fileUrl() override { return "file:///nonexistent"; }
    void setFileUrl(const std::string&) override { unexpected("setFileUrl"); }
    std::string localFilePath() override { return mPath; }
    void setLocalFilePath(const std::string&) override { unexpected("setLocalFilePath"); }
    int64_t fileSize() override { return 5000; }
    void setFileSize(int64_t) override { unexpected("setFileSize"); }
    ITransferItem* parentContainer() override { return nullptr; }
    void setParentContainer(ITransferItem*) override { unexpected("setParentContainer"); }
    bool hasChild() override { return false; }
    ITransferItem* childItemAtIndex(uint32_t) override { return nullptr; }
    int32_t childItemCount() override { return 0; }
    bool combineBlocksForRangeMode() override {
        // Records the call, then still returns a value as the slot requires.
        unexpected("combineBlocksForRangeMode");
        return false;
    }
    bool isChild() override { return false; }
    void setIsChild(bool) override { unexpected("setIsChild"); }
    void splitFile() override {}
    void preparedTransfer() override {}
    void didFinishTransfer() override {}
    FILE* writeFileHandle() override { return nullptr; }
    int32_t childClipStart() override { return 0; }
    void setChildClipStart(int32_t) override { unexpected("setChildClipStart"); }
    int32_t childClipLength() override { return 0; }
    void setChildClipLength(int32_t) override { unexpected("setChildClipLength"); }
    int32_t childIndex() override { return 0; }
    void setChildIndex(int32_t) override { unexpected("setChildIndex"); }
    int32_t childCount() override { return 0; }
    void setChildCount(int32_t) override { unexpected("setChildCount"); }
    DownloadModeType downloadMode() override { return mMode; }
    // The only setter that stores its value, so main can read back the mode the engine chose.
    void setDownloadMode(DownloadModeType mode) override { mMode = mode; }
    std::string strDownloadMode() override { return {}; }
    bool isSupportHttpRange() override { return false; }
    void setIsSupportHttpRange(bool) override { unexpected("setIsSupportHttpRange"); }
    uint32_t uniqueID() override { return 0; }
    void setUniqueID(uint32_t) override { unexpected("setUniqueID"); }
    uint32_t taskID() override { return mTaskID; }
    void setTaskID(uint32_t) override { unexpected("setTaskID"); }
    // Both range ends are -1, and isValidRange reports false to match.
    int64_t rangeStart() override { return -1; }
    void setRangeStart(int64_t) override { unexpected("setRangeStart"); }
    int64_t rangeEnd() override { return -1; }
    void setRangeEnd(int64_t) override { unexpected("setRangeEnd"); }
    bool isValidRange() override { return false; }
    std::string strRange() override { return {}; }
    std::string description() override { return {}; }
    void addReference() override { ++mReferences; }
    // Deletes itself when the count reaches zero; the destructor is private, so release() is the
    // only way the object ends.
    void release() override {
        if (--mReferences == 0)
            delete this;
    }

    // Lets main see whether the engine still holds a reference.
    int references() const { return mReferences; }
    // Changes the engine has no reason to make on an item it does not fetch:
    // a call here means its slots and the host's disagree.
    const std::string& unexpectedCalls() const { return mUnexpected; }

private:
    ~HostItem() = default;
    // Appends the name and a space, so two bad calls read "setTaskID setFileSize ".
    void unexpected(const char* name) { mUnexpected += std::string(name) + " "; }

    std::string mPath;
    uint32_t mTaskID;
    // Stays None until the engine sets a mode.
    DownloadModeType mMode = DownloadModeTypeNone;
    int mReferences = 1;
    std::string mUnexpected;
};

// A file that cannot be opened reads as an empty string, which then fails the byte comparison in
// main.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main() {
    // mkdtemp rewrites the XXXXXX of this writable array in place and returns the array.
    char folderTemplate[] = "/tmp/abi-host-XXXXXX";
    const std::string folder = mkdtemp(folderTemplate);
    const std::string source = folder + "/source";
    std::string content;
    for (int i = 0; i < 100000; ++i)
        content += static_cast<char>(i * 7 % 251);
    std::ofstream(source, std::ios::binary) << content;

    // Called twice, so that a repeated initialization is exercised.
    qnhaulmaster_init();
    qnhaulmaster_init();
    IQNHaulmaster* engine = Create_QNHaulmaster();
    CallBack callBack;
    engine->setTransferCallBack(callBack);
    // Maps progress onto 0..1000; the checks expect the last report of a finished run to be 1000.
    engine->setProgress(0, 1000);
    engine->setTaskID(3);
    check(engine->taskID() == 3, "setTaskID/taskID");
    // A balanced pair, so the engine's own count ends where it started.
    engine->addReference();
    engine->release();

    const std::string url = "file://" + source;
    check(AppendHaulmasterItem(engine, url.c_str(), (folder + "/a").c_str(), 1, 7),
          "AppendHaulmasterItem");
    // Expected: each append sets the engine's task id to the item's, 7 here.
    check(engine->taskID() == 7, "the append's task id");
    check(AppendHaulmasterItemEx(engine, url.c_str(), (folder + "/b").c_str(), 2, 7, true, -1, -1,
                                 -1),
          "AppendHaulmasterItemEx");
    // Task 8 with an empty URL: the append must fail yet still leave the engine's task id at 8,
    // which the next check reads.
    check(!AppendHaulmasterItemEx(engine, "", (folder + "/c").c_str(), 3, 8, false, -1, -1, -1),
          "an empty URL is refused");
    check(engine->taskID() == 8, "a refused append sets the task id");

    check(engine->start() == 0, "start of two files");
    check(readAll(folder + "/a") == content && readAll(folder + "/b") == content, "file bytes");
    // Two finished reports are expected, and their task id is 8, the id the refused append left on
    // the engine, not 7.
    check(callBack.finished.size() == 2 && callBack.finished.front().first == 8,
          "finished-file reports");
    check(!callBack.progressValues.empty() && callBack.progressValues.back().second == 1000,
          "progress on the host's scale");
    // The first and last log lines mark the start and a successful stop, and the last line carries
    // an empty tag.
    check(!callBack.lines.empty() && callBack.lines.front() == "transfer start[[" &&
              callBack.lines.back() == "transfer_status= ok transfer stop]]" &&
              callBack.tags.back().empty(),
          "log lines");

    // Each item starts with the one reference held here; task ids 9 and 10 differ, so the checks
    // can tell which id the engine took.
    HostItem* first = new HostItem(folder + "/h1", 9);
    HostItem* second = new HostItem(folder + "/h2", 10);
    // The leading null entry must not make addTransferItems fail; the check expects true.
    std::vector<ITransferItem*> items{nullptr, first};
    // Cleared first, so the next check shows that the id came from an item.
    engine->setTaskID(0);
    check(engine->addTransferItems(items), "addTransferItems");
    // 9 is first's id, so the null entry gave no id.
    check(engine->taskID() == 9, "addTransferItems takes the item's task id");
    check(engine->addTransferItem(second), "addTransferItem");
    // Counts of 2 show the engine added one reference to each item it queued.
    check(first->references() == 2 && second->references() == 2, "the engine holds the items");
    // The engine fetches only the items it made itself, so start returns -1 here; it still plans
    // the host items and releases them.
    check(engine->start() == -1, "host items are not fetched");
    // first's mode began as None; only the engine's setDownloadMode call can have changed it to
    // Single.
    check(first->downloadMode() == ITransferItem::DownloadModeTypeSingle,
          "the engine planned the host item through its slots");
    check(first->references() == 1 && second->references() == 1, "the engine released the items");
    check(first->unexpectedCalls().empty() && second->unexpectedCalls().empty(),
          ("the engine called " + first->unexpectedCalls() + second->unexpectedCalls()).c_str());
    // Dropping the host's own references brings each count to 0 and deletes both items; neither
    // pointer is used afterwards.
    first->release();
    second->release();

    // Cleared so that only the direct report calls below are counted.
    callBack.progressValues.clear();
    callBack.finished.clear();
    engine->reportProgress(5);
    engine->reportFinishProgress(5);
    engine->reportUniqueItemDidFinished(5, 42);
    engine->writeTxtLogSync_tm("tag", "text");
    // Two progress reports for task 5 are expected, and the finish report lands at 1000, the top
    // of the scale set earlier.
    check(callBack.progressValues.size() == 2 &&
              callBack.progressValues.back() == std::make_pair(5u, 1000),
          "reportProgress/reportFinishProgress");
    check(callBack.finished.size() == 1 && callBack.finished.front() == std::make_pair(5u, 42u),
          "reportUniqueItemDidFinished");
    check(callBack.tags.back() == "tag" && callBack.lines.back() == "text", "writeTxtLogSync_tm");

    engine->stop();
    const size_t linesBefore = callBack.lines.size();
    // After stop, start must return -1 without calling the callback at all, which the unchanged
    // line count shows.
    check(engine->start() == -1 && callBack.lines.size() == linesBefore,
          "a stopped engine starts nothing and calls nothing");
    engine->setIsCanceled(false);
    // With the cancel flag cleared, start still returns -1 but now writes log lines again.
    check(engine->start() == -1 && callBack.lines.size() > linesBefore,
          "setIsCanceled(false) lets start run again");
    Destory_QNHaulmaster(engine);
    // A null engine must be accepted without effect.
    Destory_QNHaulmaster(nullptr);

    // Removes the folder and the files fetched into it before the result is printed.
    std::filesystem::remove_all(folder);
    std::puts(failures == 0 ? "abi host called every operation" : "abi host saw wrong results");
    return failures == 0 ? 0 : 1;
}
