#include "CallRecorder.h"
#include "LogFiles.h"
#include "ZoFileCryptoUtils.h"
#include "ZoFolderCryptoUtils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace {

namespace fs = std::filesystem;

using Tool = int (*)(const fs::path&, const std::string&, const fs::path&);

const std::string Stamp = "20240102030405";

struct ToolRun {
    int result;
    std::string out;
    std::string err;
};

ToolRun run(const std::function<int()>& tool) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = tool();
    const std::string err = testing::internal::GetCapturedStderr();
    return {result, testing::internal::GetCapturedStdout(), err};
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `tool` in a child process stopped just before its n-th write to a
// file; its exit status is the tool's result.
void stopBeforeWrite(int nth, const std::function<int()>& tool, pid_t& child) {
    child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        CallRecorder::stopBeforeWrite(nth);
        // A tool that throws ends the child as it would end a host.
        try {
            _exit(tool());
        } catch (...) {
            std::abort();
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the tool ended before its write " << nth;
}

// Runs `tool` in a child process stopped just before its n-th write to a
// file, and kills it there.
void killBeforeWrite(int nth, const std::function<int()>& tool) {
    pid_t child = -1;
    stopBeforeWrite(nth, tool, child);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
}

class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::canonical(scratch_.path());
        for (int i = 0; i < 40; ++i) {
            lines_.push_back("line " + std::to_string(i) + " of the log\n");
            text_ += lines_.back();
        }
    }

    fs::path at(const std::string& relative) const { return folder_ / relative; }

    // The plain log and its encrypted form, under `name` in `folder`.
    void putPlain(const fs::path& file) const {
        fs::create_directories(file.parent_path());
        writeFile(file, text_);
    }
    void putEncrypted(const fs::path& file) const {
        fs::create_directories(file.parent_path());
        std::string bytes;
        for (const std::string& line : lines_)
            EXPECT_TRUE(appendEncryptedRecord(line, testRawKey(), bytes));
        writeFile(file, bytes);
    }

    // Whether `file` holds the whole result of encrypting or decrypting.
    bool whole(const fs::path& file, bool encrypted) const {
        if (!encrypted)
            return readFile(file) == text_;
        const LogContent log = readLog(file, testRawKey());
        return log.whole && log.plaintexts == lines_;
    }

    ScratchFolder scratch_;
    fs::path folder_;
    std::vector<std::string> lines_;
    std::string text_;
};

// In place, a power cut after the run must find each output whole wherever
// its input is gone: the output reaches the disk, then its name, then the
// input goes.
TEST_F(OutputFileTest, InPlaceAnInputGoesOnlyOnceItsOutputAndItsNameAreOnDisk) {
    const struct {
        const char* what;
        Tool tool;
        std::string input;
        std::string output;
    } cases[] = {
        {"encrypt", ZoFolderCryptoUtils::encrypt_folder, "app_" + Stamp + ".log",
         "app_" + Stamp + "_encrypted.log"},
        {"decrypt", ZoFolderCryptoUtils::decrypt_folder, "app_" + Stamp + "_encrypted.log",
         "app_" + Stamp + "_decrypted.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(at("in"));
        const bool encrypting = c.tool == ZoFolderCryptoUtils::encrypt_folder;
        for (const std::string folder : {"in", "in/sub"}) {
            if (encrypting)
                putPlain(at(folder + "/" + c.input));
            else
                putEncrypted(at(folder + "/" + c.input));
        }
        CallRecorder::start();
        const ToolRun result = run([&] { return c.tool(at("in"), testKeyHex(), ""); });
        const std::vector<std::string> calls = CallRecorder::stop();
        ASSERT_EQ(result.result, 0) << result.err;
        std::string trace;
        for (const std::string& call : calls)
            trace += call + "\n";
        for (const std::string folder : {"in", "in/sub"}) {
            SCOPED_TRACE(folder);
            const std::string where = at(folder).string();
            const std::string output = where + "/" + c.output;
            // The file synced just before it was renamed to its final name.
            const auto renamed =
                std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
                    return call.rfind("rename " + where + "/", 0) == 0 &&
                           call.size() > output.size() &&
                           call.compare(call.size() - output.size() - 1, std::string::npos,
                                        " " + output) == 0;
                });
            ASSERT_NE(renamed, calls.end()) << trace;
            ASSERT_NE(renamed, calls.begin()) << trace;
            const std::string temporary =
                renamed->substr(7, renamed->size() - 7 - output.size() - 1);
            EXPECT_EQ(fs::path(temporary).parent_path(), at(folder)) << trace;
            const std::vector<std::string> expected = {
                "fsync " + temporary, *renamed, "fsync " + where, "unlink " + where + "/" + c.input,
                "fsync " + where,
            };
            ASSERT_GE(calls.end() - renamed, 4) << trace;
            EXPECT_EQ(std::vector<std::string>(renamed - 1, renamed + 4), expected) << trace;
            EXPECT_TRUE(whole(output, encrypting));
        }
    }
}

// An input that someone else removes while the run converts it is gone when
// the run would remove it: the run passes over that step and goes on.
TEST_F(OutputFileTest, InPlaceAnInputRemovedMeanwhileIsPassedOver) {
    const struct {
        const char* what;
        Tool tool;
        std::string input;
        std::string output;
    } cases[] = {
        {"encrypt", ZoFolderCryptoUtils::encrypt_folder, "app_" + Stamp + ".log",
         "app_" + Stamp + "_encrypted.log"},
        {"decrypt", ZoFolderCryptoUtils::decrypt_folder, "app_" + Stamp + "_encrypted.log",
         "app_" + Stamp + "_decrypted.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(at("in"));
        const bool encrypting = c.tool == ZoFolderCryptoUtils::encrypt_folder;
        if (encrypting)
            putPlain(at("in/" + c.input));
        else
            putEncrypted(at("in/" + c.input));
        pid_t child = -1;
        stopBeforeWrite(
            1, [&] { return c.tool(at("in"), testKeyHex(), ""); }, child);
        fs::remove(at("in/" + c.input));
        kill(child, SIGCONT);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(namesIn(at("in")), std::vector<std::string>{c.output});
        EXPECT_TRUE(whole(at("in/" + c.output), encrypting));
    }
}

// A run killed in the middle of a file leaves no final name that holds part
// of an output, keeps the input, and the next run completes as if the killed
// one had never been.
TEST_F(OutputFileTest, KilledRunLeavesNoPartialOutputAndTheNextRunCompletes) {
    const std::string plain = "app_" + Stamp + ".log";
    const std::string encrypted = "app_" + Stamp + "_encrypted.log";
    const std::string decrypted = "app_" + Stamp + "_decrypted.log";
    const struct {
        const char* what;
        bool encrypting;
        std::function<int(const fs::path& in)> tool;
        std::string output;
        bool inPlace;
    } cases[] = {
        {"encrypt_file", true,
         [](const fs::path& in) {
             return ZoFileCryptoUtils::encrypt_file(in / "app_20240102030405.log", testKeyHex(),
                                                    in / "out.log");
         },
         "in/out.log", false},
        {"decrypt_file", false,
         [](const fs::path& in) {
             return ZoFileCryptoUtils::decrypt_file(in / "app_20240102030405_encrypted.log",
                                                    testKeyHex(), in / "out.log");
         },
         "in/out.log", false},
        {"encrypt_folder in place", true,
         [](const fs::path& in) {
             return ZoFolderCryptoUtils::encrypt_folder(in, testKeyHex(), "");
         },
         "in/" + encrypted, true},
        {"decrypt_folder in place", false,
         [](const fs::path& in) {
             return ZoFolderCryptoUtils::decrypt_folder(in, testKeyHex(), "");
         },
         "in/" + decrypted, true},
        {"encrypt_folder into a folder", true,
         [](const fs::path& in) {
             return ZoFolderCryptoUtils::encrypt_folder(in, testKeyHex(), in.parent_path() / "out");
         },
         "out/" + encrypted, false},
        {"decrypt_folder into a folder", false,
         [](const fs::path& in) {
             return ZoFolderCryptoUtils::decrypt_folder(in, testKeyHex(), in.parent_path() / "out");
         },
         "out/" + decrypted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder : {"in", "out", "copy"})
            fs::remove_all(at(folder));
        const fs::path input = at(c.encrypting ? "in/" + plain : "in/" + encrypted);
        if (c.encrypting)
            putPlain(input);
        else
            putEncrypted(input);
        const std::string before = readFile(input);

        killBeforeWrite(10, [&] { return c.tool(at("in")); });
        EXPECT_FALSE(fs::exists(at(c.output)));
        EXPECT_EQ(readFile(input), before);
        if (c.inPlace) {
            // What the killed run left is neither converted nor copied.
            const Tool folderTool = c.encrypting ? ZoFolderCryptoUtils::encrypt_folder
                                                 : ZoFolderCryptoUtils::decrypt_folder;
            const ToolRun copy =
                run([&] { return folderTool(at("in"), testKeyHex(), at("copy")); });
            EXPECT_EQ(copy.result, 0) << copy.err;
            EXPECT_EQ(namesIn(at("copy")),
                      std::vector<std::string>{fs::path(c.output).filename().string()});
        }

        const ToolRun again = run([&] { return c.tool(at("in")); });
        EXPECT_EQ(again.result, 0) << again.err;
        EXPECT_TRUE(whole(at(c.output), c.encrypting));
        const std::string output = fs::path(c.output).filename().string();
        if (c.inPlace)
            EXPECT_EQ(namesIn(at("in")), std::vector<std::string>{output});
        else if (fs::path(c.output).parent_path() == "out")
            EXPECT_EQ(namesIn(at("out")), std::vector<std::string>{output});
        else
            EXPECT_EQ(namesIn(at("in")),
                      (std::vector<std::string>{input.filename().string(), output}));
    }
}

} // namespace
