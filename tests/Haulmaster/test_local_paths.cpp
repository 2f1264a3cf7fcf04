// The local files a task writes, against nginx: nothing is written through a
// link in the place of a block file or a destination, two queued files never
// write one file, nor do two engines, whether the name is a destination or a
// block file, a file whose claim cannot be made downloads without one, long
// names keep hidden names of their own, a file whose block file names would
// be too long for its folder is fetched in one stream, and a file removed or
// replaced while it arrives is fetched again.

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CTransferItem.h"
#include "IQNHaulmaster.h"
#include "NginxServer.h"
#include "TestSupport.h"
#include "engine_test_callback.h"
#include "engine_test_claims.h"
#include "engine_test_files.h"

namespace {

namespace fs = std::filesystem;
using haulmaster_test::generatedContent;
using haulmaster_test::NginxOptions;
using haulmaster_test::NginxServer;
using haulmaster_test::ScratchFolder;

constexpr unsigned kTask = 17;
constexpr long long kBlock = 64 * 1024;

// One engine with its callback for one task.
struct OneTask {
    OneTask() {
        engine = Create_QNHaulmaster();
        engine->setTransferCallBack(callBack);
    }
    ~OneTask() { Destory_QNHaulmaster(engine); }
    OneTask(const OneTask&) = delete;
    OneTask& operator=(const OneTask&) = delete;

    bool append(const std::string& url, const std::string& path, unsigned id, long long size,
                bool singleStream = false) {
        return AppendHaulmasterItemEx(engine, url.c_str(), path.c_str(), id, kTask, singleStream,
                                      size, -1, -1);
    }
    std::vector<unsigned> finishedIds() const {
        std::vector<unsigned> ids;
        for (const auto& entry : callBack.finished())
            ids.push_back(entry.second);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    RecordingCallBack callBack;
    IQNHaulmaster* engine = nullptr;
};

class LocalPaths : public ::testing::Test {
protected:
    void SetUp() override {
        qnhaulmaster_init();
        CTransferItemContainer::setChildBlockThreshold(kBlock);
    }
    void TearDown() override { CTransferItemContainer::resetDefaultBlockThreshold(); }

    // nginx's access log lines of one served file that carry the status.
    size_t requestsAnswered(const std::string& name, const std::string& status) const {
        std::ifstream log(mNginx.root().parent_path() / "logs/access.log");
        std::string line;
        size_t count = 0;
        while (std::getline(log, line))
            count += line.find("GET /" + name + " ") != std::string::npos &&
                     line.find("\" " + status + " ") != std::string::npos;
        return count;
    }

    NginxServer mNginx;
    ScratchFolder mFolder;
};

// What lies in the place of a block file or of a destination before the
// task. A link leads to a file outside the destination's folder, whose
// length makes it look like part or all of the local data. A block file's
// name that a killed engine left unfinished is the engine's, and what was put
// there fails the file; one that no engine left there is never the engine's,
// and the file comes in one stream beside it.
TEST_F(LocalPaths, LinkOrOtherFileInPlaceOfALocalFileFailsItsDownload) {
    enum Kind { Link, Fifo };
    struct Case {
        const char* what;
        const char* destination;
        long long size;
        const char* occupied; // the local file's name that is taken
        Kind kind;
        long long outsideLength;
        bool killedEngine; // a killed engine left the name's claim
    } cases[] = {
        {"link to a whole block's length as block 0", "big", 3 * kBlock, "big_0", Link, kBlock,
         true},
        {"link to a few bytes as block 1", "big", 3 * kBlock, "big_1", Link, 7, true},
        {"link to a few bytes as a whole file", "small", 1000, "small", Link, 7, false},
        {"FIFO as block 2", "big", 3 * kBlock, "big_2", Fifo, 0, true},
        {"link to a whole block's length at block 0's name", "big", 3 * kBlock, "big_0", Link,
         kBlock, false},
        {"FIFO at block 2's name", "big", 3 * kBlock, "big_2", Fifo, 0, false},
    };
    mNginx.addFile("big", 3 * kBlock, 1);
    mNginx.addFile("small", 1000, 2);
    ScratchFolder outsideFolder;
    const std::string outside = outsideFolder.file("outside.txt");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const fs::path folder = mFolder / std::to_string(i);
        fs::create_directory(folder);
        const std::string occupied = (folder / c.occupied).string();
        const std::string before = generatedContent(static_cast<uint64_t>(c.outsideLength), 9);
        writeFile(outside, before);
        if (c.killedEngine) {
            ASSERT_TRUE(leaveDeadEngineClaim(occupied, ZoFileClaim::Role::Block));
        }
        if (c.kind == Link)
            fs::create_symlink(outside, occupied);
        else
            ASSERT_EQ(mkfifo(occupied.c_str(), 0600), 0);

        OneTask run;
        const std::string destination = (folder / c.destination).string();
        ASSERT_TRUE(run.append(mNginx.url(c.destination), destination, 1, c.size));
        const bool beside = !c.killedEngine && destination != occupied;
        const size_t wholeAnswers = requestsAnswered(c.destination, "200");
        EXPECT_EQ(run.engine->start(), beside ? 0 : -1);
        EXPECT_EQ(run.callBack.finished().empty(), !beside);
        EXPECT_TRUE(readFile(outside) == before) << "written through the link";
        const std::vector<std::string> logs = run.callBack.logs();
        if (beside) {
            EXPECT_TRUE(readFile(destination) == generatedContent(3 * kBlock, 1));
            EXPECT_EQ(requestsAnswered(c.destination, "200"), wholeAnswers + 1)
                << "not in one stream";
            EXPECT_FALSE(logged(logs, occupied, ""));
            struct stat status {};
            EXPECT_EQ(lstat(occupied.c_str(), &status), 0);
            EXPECT_EQ(c.kind == Link ? S_ISLNK(status.st_mode) : S_ISFIFO(status.st_mode), 1);
            continue;
        }
        // The file fails at once, told in one line, instead of at every retry.
        EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                                [&](const std::string& line) {
                                    return line.find(occupied) != std::string::npos;
                                }),
                  1);
        EXPECT_TRUE(logged(logs, occupied,
                           c.killedEngine ? "holds a file that no engine left there"
                                          : "cannot be opened: the path is a link"));
        EXPECT_TRUE(fs::is_symlink(occupied) || fs::is_fifo(occupied)) << "removed";
    }
}

// Two files of one task where one's destination is a block file of the
// other: the second append is refused, as a second file for one destination
// is; paths that are no block file of the queued file are taken.
TEST_F(LocalPaths, ABlockFilePathOfAQueuedFileIsRefused) {
    struct File {
        std::string name; // below the test's folder
        long long size;
        bool singleStream;
    };
    struct Case {
        File first;
        File second;
        bool refused;
    } cases[] = {
        {{"video", 3 * kBlock, false}, {"video_1", 100, false}, true},
        {{"video_1", 100, false}, {"video", 3 * kBlock, false}, true},
        {{"video", 3 * kBlock, false}, {"./video_2", 100, false}, true},
        {{"video", 3 * kBlock, false}, {"video_3", 100, false}, false},
        {{"video", 3 * kBlock, false}, {"video_01", 100, false}, false},
        {{"video", -1, false}, {"video_1", 100, false}, false},
        {{"video", 3 * kBlock, true}, {"video_0", 100, false}, false},
    };
    mNginx.addFile("large", 3 * kBlock, 1);
    mNginx.addFile("tiny", 100, 2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.first.name + " then " + c.second.name);
        const fs::path folder = mFolder / std::to_string(i);
        fs::create_directory(folder);
        const auto url = [&](const File& file) {
            return mNginx.url(file.size == 100 ? "tiny" : "large");
        };
        const auto path = [&](const File& file) { return folder.string() + "/" + file.name; };
        OneTask run;
        ASSERT_TRUE(run.append(url(c.first), path(c.first), 1, c.first.size, c.first.singleStream));
        EXPECT_EQ(
            run.append(url(c.second), path(c.second), 2, c.second.size, c.second.singleStream),
            !c.refused);

        EXPECT_EQ(run.engine->start(), 0);
        const std::vector<const File*> queued =
            c.refused ? std::vector<const File*>{&c.first} : std::vector{&c.first, &c.second};
        for (const File* file : queued) {
            const uint64_t size = file->size == 100 ? 100 : 3 * kBlock;
            EXPECT_TRUE(readFile(path(*file)) == generatedContent(size, size == 100 ? 2 : 1))
                << file->name;
        }
        const std::vector<unsigned> reported =
            c.refused ? std::vector<unsigned>{1} : std::vector<unsigned>{1, 2};
        EXPECT_EQ(run.finishedIds(), reported);
    }
}

// The destination of a file of unknown size, or a block file of a split
// file, goes while it arrives, alone or with its folder, or another file
// takes its place. A file no longer at its path is not finished, and what
// then stands there is not taken for its start: a destination is fetched
// again from its first byte. A file put in the place of a block file is no
// file of the engine's: it is left as it is, and the file fails at once.
TEST_F(LocalPaths, ALocalFileRemovedOrReplacedWhileItArrivesIsFetchedAgain) {
    constexpr uint64_t size = 8 * 256 * 1024;
    enum Change { RemoveFile, RemoveFolder, Replace };
    const struct {
        const char* what;
        bool block; // block 1 of a file of two blocks, else a file of unknown size
        Change change;
    } cases[] = {
        {"the file", false, RemoveFile},
        {"its folder", false, RemoveFolder},
        {"the file replaced", false, Replace},
        {"a block file replaced", true, Replace},
    };
    NginxOptions slow;
    slow.limitRate = "512k";
    NginxServer nginx(slow);
    nginx.addFile("slow", size, 5);
    CTransferItemContainer::setChildBlockThreshold(size / 2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const fs::path folder = mFolder / std::to_string(i);
        fs::create_directory(folder);
        const std::string path = (folder / "slow").string();
        const std::string changed = cases[i].block ? CTransferItem::blockFilePath(path, 1) : path;
        OneTask run;
        ASSERT_TRUE(run.append(nginx.url("slow"), path, 1, cases[i].block ? size : -1));
        int result = -1;
        std::atomic<bool> returned{false};
        std::thread task([&] {
            result = run.engine->start();
            returned = true;
        });
        const auto onDisk = [&] {
            std::error_code error;
            const uintmax_t length = fs::file_size(changed, error);
            return error ? 0 : length;
        };
        // The engine's stream buffer reaches the disk in steps of 256 KiB.
        while (!returned && onDisk() < 256 * 1024)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_LT(onDisk(), cases[i].block ? size / 2 : size) << "in before it was changed";
        if (cases[i].change == RemoveFolder) {
            fs::remove_all(folder);
            fs::create_directory(folder);
        } else if (cases[i].change == RemoveFile) {
            fs::remove(changed);
        } else {
            replaceFile(changed, "junk\n");
        }
        task.join();
        if (cases[i].block) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(run.callBack.finished().empty());
            EXPECT_EQ(readFile(changed), "junk\n");
            EXPECT_TRUE(logged(run.callBack.logs(), changed, "no engine left there"));
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(run.finishedIds(), std::vector<unsigned>{1});
        EXPECT_TRUE(fs::exists(path) && readFile(path) == generatedContent(size, 5));
    }
}

// The bytes of the regular files in a folder, as a change of them shows.
uintmax_t bytesIn(const fs::path& folder) {
    uintmax_t bytes = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        bytes += entry.is_regular_file() ? entry.file_size() : 0;
    return bytes;
}

// One engine in a forked process writes a file, and a second engine, in the
// test's process, is given the same destination while it does: the second
// fails that file at once, naming it, and sends no download for it; the
// first goes on undisturbed, none of its transfers failing, and ends with the
// file and nothing beside it.
TEST_F(LocalPaths, ASecondEngineLeavesAFileBeingWrittenAlone) {
    constexpr uint64_t size = 12 * 256 * 1024;
    const struct {
        const char* what;
        long long size;     // -1: unknown, else split into three blocks
        bool overWholeCopy; // the destination holds the file, which is fetched
                            // anew from a server that ignores ranges, in one
                            // stream: that server would answer a size probe
                            // with the whole file
    } cases[] = {
        {"a file of unknown size", -1, false},
        {"a split file", static_cast<long long>(size), false},
        {"a whole copy fetched anew", -1, true},
    };
    NginxOptions slow;
    slow.limitRate = "256k";
    NginxServer nginx(slow);
    nginx.addFile("shared", size, 8);
    NginxOptions ignoring = slow;
    ignoring.noRanges = true;
    NginxServer wholeOnly(ignoring);
    wholeOnly.addFile("shared", size, 8);
    CTransferItemContainer::setChildBlockThreshold(size / 3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const fs::path folder = mFolder / std::to_string(i);
        fs::create_directory(folder);
        const std::string path = (folder / "shared").string();
        if (cases[i].overWholeCopy)
            writeFile(path, generatedContent(size, 8));
        const std::string url = (cases[i].overWholeCopy ? wholeOnly : nginx).url("shared");
        const uintmax_t before = bytesIn(folder);
        const pid_t first = fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            OneTask run;
            const bool undisturbed =
                run.append(url, path, 1, cases[i].size, cases[i].overWholeCopy) &&
                run.engine->start() == 0 && run.finishedIds() == std::vector<unsigned>{1} &&
                !logged(run.callBack.logs(), "doTransfer_DidFailed", "");
            _exit(undisturbed ? 0 : 1);
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (bytesIn(folder) == before && waitpid(first, &status, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        OneTask second;
        ASSERT_TRUE(second.append(url, path, 2, cases[i].size, cases[i].overWholeCopy));
        EXPECT_EQ(second.engine->start(), -1);
        EXPECT_TRUE(second.callBack.finished().empty());
        const std::vector<std::string> logs = second.callBack.logs();
        EXPECT_TRUE(logged(logs, path, "another engine"));
        EXPECT_FALSE(logged(logs, "transfer_line[901]", "")) << "a download was sent";

        ASSERT_EQ(waitpid(first, &status, 0), first);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first was disturbed";
        EXPECT_TRUE(readFile(path) == generatedContent(size, 8));
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
}

// One engine's task, run on a thread of its own while the test goes on.
class TaskThread {
public:
    explicit TaskThread(IQNHaulmaster* engine)
        : mThread([this, engine] {
              mResult = engine->start();
              mReturned = true;
          }) {}
    ~TaskThread() { join(); }
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // Waits, within a bound that fails the test rather than hangs it, until
    // `reached` holds or the task has returned; whether it holds.
    template <typename Condition> bool waitUntil(Condition reached) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!reached() && !mReturned && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return reached();
    }
    int join() {
        if (mThread.joinable())
            mThread.join();
        return mResult;
    }

private:
    std::atomic<bool> mReturned{false};
    int mResult = -1;
    std::thread mThread;
};

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Two engines, one of which splits "big" while the other's destination is
// one of its block files, "big_0" or the later "big_2". Whichever engine
// writes that name first keeps it: the other fails its file at once, told in
// one line naming the name, and sends no download for it; the first
// finishes undisturbed. No engine writes, takes or removes the other's file,
// not even one reported finished while its task still runs, which holds
// exactly block 0's length.
TEST_F(LocalPaths, ABlockFileNameThatAnotherEngineWritesStaysItsOwn) {
    constexpr uint64_t size = 12 * 256 * 1024; // three blocks of 1 MiB
    constexpr uint64_t otherSize = 4 * 256 * 1024;
    enum First { SplitFile, OtherFile, OtherFileReported };
    const struct {
        const char* what;
        First first;
        int block;             // whose block file name the other file takes
        uint64_t reportedSize; // with OtherFileReported: the size of the file reported
    } cases[] = {
        {"the split file begins first", SplitFile, 0, 0},
        {"the other file begins first", OtherFile, 0, 0},
        {"the other file is reported while its task goes on", OtherFileReported, 0, 1000},
        {"the other file at a later block begins first", OtherFile, 2, 0},
        {"the other file, of block 0's length, is reported while its task goes on",
         OtherFileReported, 0, size / 3},
    };
    NginxOptions slow;
    slow.limitRate = "256k";
    NginxServer nginx(slow);
    nginx.addFile("big", size, 3);
    nginx.addFile("other", otherSize, 4);
    nginx.addFile("tiny", 1000, 5);
    NginxServer fast;
    fast.addFile("block", size / 3, 6);
    CTransferItemContainer::setChildBlockThreshold(size / 3);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const First first = cases[i].first;
        const uint64_t reportedSize = cases[i].reportedSize;
        const fs::path folder = mFolder / std::to_string(i);
        fs::create_directory(folder);
        const std::string big = (folder / "big").string();
        const std::string contested = CTransferItem::blockFilePath(big, cases[i].block);
        const std::string later = (folder / "later").string();
        OneTask split;
        ASSERT_TRUE(split.append(nginx.url("big"), big, 1, size));
        OneTask other;
        if (first == OtherFileReported) {
            const std::string reported =
                reportedSize == 1000 ? nginx.url("tiny") : fast.url("block");
            ASSERT_TRUE(other.append(reported, contested, 2, -1));
            ASSERT_TRUE(other.append(nginx.url("other"), later, 3, -1));
        } else {
            ASSERT_TRUE(other.append(nginx.url("other"), contested, 2, -1));
        }
        OneTask& firstTask = first == SplitFile ? split : other;
        OneTask& secondTask = first == SplitFile ? other : split;

        TaskThread running(firstTask.engine);
        // The engine's stream buffer reaches the disk in steps of 256 KiB.
        const bool under = running.waitUntil([&] {
            if (first == OtherFileReported)
                return !other.callBack.finished().empty();
            std::error_code missing;
            return fs::file_size(contested, missing) >= 256 * 1024 && !missing;
        });
        ASSERT_TRUE(under) << "the first engine ended before it wrote " << contested;
        EXPECT_EQ(secondTask.engine->start(), -1);
        EXPECT_EQ(running.join(), 0);

        EXPECT_TRUE(secondTask.callBack.finished().empty());
        const std::vector<std::string> refused = secondTask.callBack.logs();
        EXPECT_TRUE(logged(refused, contested, "another engine"));
        EXPECT_EQ(std::count_if(refused.begin(), refused.end(),
                                [&](const std::string& line) {
                                    return line.find(contested) != std::string::npos;
                                }),
                  1)
            << "the other engine's file was taken up";
        EXPECT_FALSE(logged(refused, "transfer_line[901]", "")) << "a download was sent";
        EXPECT_FALSE(logged(firstTask.callBack.logs(), "doTransfer_DidFailed", ""))
            << "the first engine was disturbed";
        if (first == SplitFile) {
            EXPECT_EQ(split.finishedIds(), std::vector<unsigned>{1});
            EXPECT_TRUE(readFile(big) == generatedContent(size, 3));
            EXPECT_EQ(namesIn(folder), std::vector<std::string>{"big"});
        } else if (first == OtherFile) {
            EXPECT_EQ(other.finishedIds(), std::vector<unsigned>{2});
            EXPECT_TRUE(readFile(contested) == generatedContent(otherSize, 4));
            EXPECT_EQ(namesIn(folder), std::vector<std::string>{fs::path(contested).filename()});
        } else {
            EXPECT_EQ(other.finishedIds(), (std::vector<unsigned>{2, 3}));
            EXPECT_TRUE(readFile(contested) ==
                        generatedContent(reportedSize, reportedSize == 1000 ? 5 : 6));
            EXPECT_TRUE(readFile(later) == generatedContent(otherSize, 4));
            EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"big_0", "later"}));
        }
    }
}

// Two names of one file (hard links) holding its first bytes, each the
// destination of another engine, in another process or in the same one: the
// engine that writes the file first keeps it, and the second fails its file
// at once with the "another engine" line, sending no download; the file is
// the server's once, not its rest appended twice.
TEST_F(LocalPaths, TwoNamesOfOneFileAreNotWrittenByTwoEngines) {
    constexpr uint64_t size = 8 * 256 * 1024;
    constexpr uint64_t held = 1000;
    NginxOptions slow;
    slow.limitRate = "256k";
    NginxServer nginx(slow);
    nginx.addFile("linked", size, 12);
    const struct {
        const char* what;
        bool forked; // the first engine runs in another process
    } cases[] = {{"engines of two processes", true}, {"two engines of one process", false}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const fs::path folder = mFolder / std::to_string(i);
        fs::create_directory(folder);
        const std::string first = (folder / "a").string();
        const std::string second = (folder / "b").string();
        writeFile(first, generatedContent(size, 12).substr(0, held));
        fs::create_hard_link(first, second);
        const auto firstRun = [&] {
            OneTask run;
            return run.append(nginx.url("linked"), first, 1, -1) && run.engine->start() == 0 &&
                   run.finishedIds() == std::vector<unsigned>{1} &&
                   !logged(run.callBack.logs(), "doTransfer_DidFailed", "");
        };
        const auto written = [&] {
            std::error_code missing;
            return fs::file_size(first, missing) > held + 256 * 1024 && !missing;
        };
        pid_t child = -1;
        std::unique_ptr<std::thread> thread;
        std::atomic<bool> firstHeld{false};
        std::atomic<bool> firstEnded{false};
        if (cases[i].forked) {
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                _exit(firstRun() ? 0 : 1);
        } else {
            thread = std::make_unique<std::thread>([&] {
                firstHeld = firstRun();
                firstEnded = true;
            });
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!written() && !firstEnded && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(written()) << "the first engine did not write";

        OneTask secondRun;
        ASSERT_TRUE(secondRun.append(nginx.url("linked"), second, 2, -1));
        EXPECT_EQ(secondRun.engine->start(), -1);
        EXPECT_TRUE(secondRun.callBack.finished().empty());
        const std::vector<std::string> logs = secondRun.callBack.logs();
        EXPECT_TRUE(logged(logs, second, "another engine"));
        EXPECT_FALSE(logged(logs, "transfer_line[901]", "")) << "a download was sent";

        if (cases[i].forked) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first was disturbed";
        } else {
            thread->join();
            EXPECT_TRUE(firstHeld) << "the first was disturbed";
        }
        EXPECT_TRUE(readFile(first) == generatedContent(size, 12));
        EXPECT_TRUE(readFile(second) == generatedContent(size, 12));
    }
}

// A host's destination named like one of the engine's hidden files beside
// a file another engine splits: it is refused at once, said in one line,
// and nothing is written under it, so the other engine's claim holds and a
// third engine that wants the split file is still kept off it.
TEST_F(LocalPaths, AHiddenNameOfTheEngineIsNoDestination) {
    constexpr uint64_t size = 12 * 256 * 1024; // three blocks of 1 MiB
    NginxOptions slow;
    slow.limitRate = "256k";
    NginxServer nginx(slow);
    nginx.addFile("v", size, 13);
    nginx.addFile("tiny", 1000, 14);
    CTransferItemContainer::setChildBlockThreshold(size / 3);
    const char* hidden[] = {".v.haulmaster-claim", ".v_1.haulmaster-claim",
                            ".v.haulmaster-partial"};
    for (size_t i = 0; i < std::size(hidden); ++i) {
        SCOPED_TRACE(hidden[i]);
        const fs::path folder = mFolder / std::to_string(i);
        fs::create_directory(folder);
        const std::string path = (folder / "v").string();
        const std::string named = (folder / hidden[i]).string();
        OneTask splitting;
        ASSERT_TRUE(splitting.append(nginx.url("v"), path, 1, size));
        TaskThread running(splitting.engine);
        ASSERT_TRUE(running.waitUntil([&] {
            std::error_code missing;
            return fs::file_size(CTransferItem::blockFilePath(path, 1), missing) > 0 && !missing;
        }));

        OneTask host;
        ASSERT_TRUE(host.append(nginx.url("tiny"), named, 2, -1, true));
        EXPECT_EQ(host.engine->start(), -1);
        EXPECT_TRUE(logged(host.callBack.logs(), named, "keeps for its hidden files"));
        EXPECT_FALSE(logged(host.callBack.logs(), "transfer_line[901]", ""));
        OneTask third;
        ASSERT_TRUE(third.append(nginx.url("v"), path, 3, size));
        EXPECT_EQ(third.engine->start(), -1);
        EXPECT_TRUE(logged(third.callBack.logs(), path, "another engine"));

        EXPECT_EQ(running.join(), 0);
        EXPECT_TRUE(readFile(path) == generatedContent(size, 13));
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"v"});
    }
}

// A file that no engine made lies at the name of a file's claim: the file
// fails at once, said in one line naming it, and that file is left as it
// was, neither taken for the claim nor removed.
TEST_F(LocalPaths, AFileNoEngineMadeAtAClaimsNameIsLeftAlone) {
    mNginx.addFile("small", 1000, 15);
    const std::string path = mFolder.file("small");
    const std::string claimName = mFolder.file(".small.haulmaster-claim");
    writeFile(claimName, "a host's own file");
    OneTask run;
    ASSERT_TRUE(run.append(mNginx.url("small"), path, 1, -1));
    EXPECT_EQ(run.engine->start(), -1);
    EXPECT_TRUE(logged(run.callBack.logs(), claimName, "no engine left there"));
    EXPECT_EQ(readFile(claimName), "a host's own file");
    EXPECT_FALSE(fs::exists(path));
}

// A user who may write a destination but not its folder, where no claim
// file can be made: the file downloads as it did before claims, said in one
// line, and no failure is counted for the claim. A destination that holds
// part of the file is resumed; an empty one, which the folder keeps from
// being removed, is written in place, unless another name has that file
// too. Root writes every folder, so the task runs in a child that gave up
// root.
TEST_F(LocalPaths, AFileWhoseClaimCannotBeMadeDownloadsWithoutOne) {
    constexpr uint64_t size = 300 * 1000;
    mNginx.addFile("kept", size, 6);
    const uid_t nobody = 65534;
    ASSERT_EQ(chmod(mFolder.path().c_str(), 0755), 0);
    const struct {
        const char* what;
        size_t held; // bytes of the file the destination holds
        bool linked; // another name, in another folder, has the file too
    } cases[] = {
        {"part of the file", 1000, false},
        {"an empty file", 0, false},
        {"an empty file with another name", 0, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const fs::path folder = mFolder / ("closed" + std::to_string(i));
        fs::create_directory(folder);
        const std::string path = (folder / "kept").string();
        const std::string other = (mFolder / ("other" + std::to_string(i))).string();
        writeFile(path, generatedContent(size, 6).substr(0, cases[i].held));
        if (cases[i].linked)
            fs::create_hard_link(path, other);
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);

        EXPECT_TRUE(trueInChild([&] {
            if (setgid(nobody) != 0 || setuid(nobody) != 0)
                return false;
            OneTask run;
            const bool finished = run.append(mNginx.url("kept"), path, 1, -1) &&
                                  run.engine->start() == 0 &&
                                  run.finishedIds() == std::vector<unsigned>{1};
            const std::vector<std::string> logs = run.callBack.logs();
            const auto told = std::count_if(logs.begin(), logs.end(), [](const std::string& line) {
                return line.find("without a claim") != std::string::npos;
            });
            const bool held = finished == !cases[i].linked && told == 1 &&
                              logged(logs, path, "Permission denied") &&
                              (cases[i].linked || !logged(logs, "doTransfer_DidFailed", ""));
            if (!held) {
                for (const std::string& line : logs)
                    fprintf(stderr, "%s\n", line.c_str());
            }
            return held;
        }));
        if (cases[i].linked) {
            EXPECT_EQ(readFile(other), "");
            EXPECT_EQ(readFile(path), "");
        } else {
            EXPECT_TRUE(readFile(path) == generatedContent(size, 6));
        }
        EXPECT_EQ(namesIn(folder), std::vector<std::string>{"kept"});
    }
}

// Two destinations with names too long for the hidden names made from them
// (the claim, the fresh copy) and alike in all but their last bytes, each
// holding stray bytes, fetched anew whole from a server that ignores ranges
// in one task: each keeps hidden names of its own, so both finish, no
// failure is counted, and what is logged of each names that one.
TEST_F(LocalPaths, LongNamesAlikeInTheirFirstBytesKeepHiddenNamesOfTheirOwn) {
    constexpr uint64_t size = 64 * 1024;
    NginxOptions ignoring;
    ignoring.noRanges = true;
    NginxServer wholeOnly(ignoring);
    const std::string common(240, 'n');
    const std::string names[] = {common + "-first-1", common + "-second2"};
    std::vector<std::string> paths;
    OneTask run;
    for (unsigned i = 0; i < 2; ++i) {
        ASSERT_EQ(names[i].size(), 248u);
        wholeOnly.addFile(names[i], size + i, 20 + i);
        paths.push_back(mFolder.file(names[i]));
        writeFile(paths[i], std::string(100, 'x'));
        ASSERT_TRUE(run.append(wholeOnly.url(names[i]), paths[i], i + 1, -1));
    }
    EXPECT_EQ(run.engine->start(), 0);
    EXPECT_EQ(run.finishedIds(), (std::vector<unsigned>{1, 2}));
    const std::vector<std::string> logs = run.callBack.logs();
    EXPECT_FALSE(logged(logs, "doTransfer_DidFailed", ""));
    EXPECT_FALSE(logged(logs, "another engine", ""));
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_TRUE(readFile(paths[i]) == generatedContent(size + i, 20 + i)) << names[i];
        // A line about one file's local data names that file and not the other.
        EXPECT_FALSE(logged(logs, "local file [" + paths[i] + "]", paths[1 - i]));
    }
    EXPECT_EQ(namesIn(mFolder.path()), (std::vector<std::string>{names[0], names[1]}));
}

// A destination of exactly `length` bytes below `folder`, in folders of
// their own where one name cannot hold it.
std::string pathOfLength(const fs::path& folder, size_t length) {
    std::string path = folder.string();
    while (length - path.size() > 201) {
        path += "/" + std::string(199, 'd');
        fs::create_directory(path);
    }
    return path + "/" + std::string(length - path.size() - 1, 'p');
}

// A block file's name is the destination's with "_" and the block's index.
TEST_F(LocalPaths, ANameTooLongForItsBlockFilesIsFetchedInOneStream) {
    struct Case {
        const char* what;
        size_t nameLength; // of the destination's name, or
        size_t pathLength; // of the whole destination path
        int blocks;
        bool split;
    } cases[] = {
        {"name of 254 bytes", 254, 0, 3, false},
        {"name of 253 bytes, two blocks", 253, 0, 2, true},
        {"name of 253 bytes, eleven blocks", 253, 0, 11, false},
        {"path whose block paths are one byte too long", 0, PATH_MAX - 2, 2, false},
        {"path whose block paths are the longest there are", 0, PATH_MAX - 3, 2, true},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string served = "f" + std::to_string(i);
        const uint64_t size = static_cast<uint64_t>(c.blocks - 1) * kBlock + 5;
        mNginx.addFile(served, size, static_cast<uint32_t>(i));
        const fs::path folder = mFolder / std::to_string(i);
        fs::create_directory(folder);
        const std::string path = c.pathLength ? pathOfLength(folder, c.pathLength)
                                              : (folder / std::string(c.nameLength, 'n')).string();

        OneTask run;
        ASSERT_TRUE(run.append(mNginx.url(served), path, 1, static_cast<long long>(size)));
        EXPECT_EQ(run.engine->start(), 0);
        EXPECT_TRUE(readFile(path) == generatedContent(size, static_cast<uint32_t>(i)));
        EXPECT_EQ(run.finishedIds(), std::vector<unsigned>{1});
        EXPECT_EQ(requestsAnswered(served, "206"), c.split ? static_cast<size_t>(c.blocks) : 0u);
        EXPECT_EQ(requestsAnswered(served, "200"), c.split ? 0u : 1u);
    }
}

} // namespace
