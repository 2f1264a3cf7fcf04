#include "CallRecorder.h"
#include "LogFiles.h"
#include "ZoFileCryptoUtils.h"
#include "ZoFolderCryptoUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"
#include "ZoOutputFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Tool = int (*)(const fs::path&, const std::string&, const fs::path&);

const std::string Stamp = "20240102030405";
// A stamped log, and the names the folder tools give its conversions.
const std::string PlainLog = "app_" + Stamp + ".log";
const std::string EncryptedLog = "app_" + Stamp + "_encrypted.log";
const std::string DecryptedLog = "app_" + Stamp + "_decrypted.log";

// Each folder tool in place, with the names of a log it converts and of its
// output.
struct InPlaceCase {
    const char* what;
    Tool tool;
    std::string input;
    std::string output;
};

std::vector<InPlaceCase> inPlaceCases() {
    return {
        {"encrypt", ZoFolderCryptoUtils::encrypt_folder, PlainLog, EncryptedLog},
        {"decrypt", ZoFolderCryptoUtils::decrypt_folder, EncryptedLog, DecryptedLog},
    };
}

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

// Runs `tool` in a child process that stops itself just before its n-th
// write to a file; the child's exit status is the tool's result.
pid_t startStoppedBeforeWrite(int nth, const std::function<int()>& tool) {
    const pid_t child = fork();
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
    EXPECT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the tool ended before its write " << nth;
    return child;
}

// The exit status of a child let go on from where it stopped.
int resume(pid_t child) {
    kill(child, SIGCONT);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void killStopped(pid_t child) {
    kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

// Runs `tool` in a child process stopped just before its n-th write to a
// file, and kills it there.
void killBeforeWrite(int nth, const std::function<int()>& tool) {
    killStopped(startStoppedBeforeWrite(nth, tool));
}

// A tool run in a child process, its standard streams kept in files, that
// stops itself at the stop points `arm` sets. With a `gate`, it waits for a
// byte on that descriptor before it begins, so that several runs start
// together.
class ChildRun {
public:
    ChildRun(const fs::path& streams, const std::function<void()>& arm,
             const std::function<int()>& tool, int gate = -1)
        : out_(streams.string() + ".out"), err_(streams.string() + ".err") {
        pid_ = fork();
        if (pid_ < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            state_ = State::ended;
        }
        if (pid_ != 0)
            return;
        redirect(STDOUT_FILENO, out_);
        redirect(STDERR_FILENO, err_);
        char byte = 0;
        if (gate >= 0 && read(gate, &byte, 1) != 1)
            _exit(125);
        arm();
        try {
            _exit(tool());
        } catch (...) {
            std::abort();
        }
    }
    ~ChildRun() {
        if (state_ != State::ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    // Waits until the child stops at a stop point or ends; whether it is
    // stopped.
    bool pause() {
        if (state_ == State::running) {
            int status = 0;
            EXPECT_EQ(waitpid(pid_, &status, WUNTRACED), pid_);
            state_ = WIFSTOPPED(status) ? State::stopped : State::ended;
            result_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return state_ == State::stopped;
    }
    // Lets a stopped child go on to its next stop point or its end.
    void resume() {
        if (pause()) {
            kill(pid_, SIGCONT);
            state_ = State::running;
            pause();
        }
    }
    // Lets the child go on to its end; its exit status.
    int finish() {
        while (pause()) {
            kill(pid_, SIGCONT);
            state_ = State::running;
        }
        return result_;
    }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    static void redirect(int stream, const fs::path& file) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, stream);
        close(fd);
    }

    enum class State { running, stopped, ended };

    fs::path out_;
    fs::path err_;
    pid_t pid_ = -1;
    State state_ = State::running;
    int result_ = -1;
};

// Whether a run's messages report a failure of any kind.
bool reportsFailure(const std::string& messages) {
    return messages.find("Error") != std::string::npos ||
           messages.find("Warning") != std::string::npos ||
           messages.find("failed") != std::string::npos;
}

// The unprivileged user that stands for another user of a shared folder.
constexpr uid_t Nobody = 65534;

// Makes the calling process, a child, that other user; ends it when it cannot.
void becomeAnotherUser() {
    if (setgid(Nobody) != 0 || setuid(Nobody) != 0)
        _exit(126);
}

// Whether the other user can open `file` for reading.
bool anotherUserCanRead(const fs::path& file) {
    const pid_t child = fork();
    if (child == 0) {
        becomeAnotherUser();
        _exit(open(file.c_str(), O_RDONLY | O_NONBLOCK) >= 0 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 126) << "status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::canonical(scratch_.path());
        for (int i = 0; i < 40; ++i) {
            lines_.push_back("line " + std::to_string(i) + " of the log\n");
            otherLines_.push_back("line " + std::to_string(i) + " of another log\n");
        }
    }

    fs::path at(const std::string& relative) const { return folder_ / relative; }

    // A file tool, encrypting or decrypting, on the log in "in" that its
    // direction reads, writing `output`.
    std::function<int()> fileTool(bool encrypting, const std::string& output) const {
        return [this, encrypting, output] {
            return encrypting ? ZoFileCryptoUtils::encrypt_file(at("in/" + PlainLog), testKeyHex(),
                                                                at(output))
                              : ZoFileCryptoUtils::decrypt_file(at("in/" + EncryptedLog),
                                                                testKeyHex(), at(output));
        };
    }

    // A folder tool, encrypting or decrypting, on "in", into `output`, or in
    // place when that is empty.
    std::function<int()> folderTool(bool encrypting, const std::string& output) const {
        return [this, encrypting, output] {
            const auto tool = encrypting ? ZoFolderCryptoUtils::encrypt_folder
                                         : ZoFolderCryptoUtils::decrypt_folder;
            return tool(at("in"), testKeyHex(), output.empty() ? fs::path() : at(output));
        };
    }

    // A log of `lines`, encrypted or plain, at `file`.
    static void put(const fs::path& file, bool encrypted, const std::vector<std::string>& lines) {
        fs::create_directories(file.parent_path());
        std::string bytes;
        for (const std::string& line : lines) {
            if (encrypted)
                EXPECT_TRUE(appendEncryptedRecord(line, testRawKey(), bytes));
            else
                bytes += line;
        }
        writeFile(file, bytes);
    }
    void putPlain(const fs::path& file) const { put(file, false, lines_); }
    void putEncrypted(const fs::path& file) const { put(file, true, lines_); }

    // Whether `file` holds the whole of `lines`, encrypted or plain.
    static bool holds(const fs::path& file, bool encrypted, const std::vector<std::string>& lines) {
        if (!encrypted) {
            std::string text;
            for (const std::string& line : lines)
                text += line;
            return readFile(file) == text;
        }
        const LogContent log = readLog(file, testRawKey());
        return log.whole && log.plaintexts == lines;
    }
    // Whether `file` holds the whole result of encrypting or decrypting.
    bool whole(const fs::path& file, bool encrypted) const {
        return holds(file, encrypted, lines_);
    }

    ScratchFolder scratch_;
    fs::path folder_;
    std::vector<std::string> lines_;
    std::vector<std::string> otherLines_;
};

// In place, a power cut after the run must find each output whole wherever
// its input is gone: the output reaches the disk, then its name, then the
// input goes.
TEST_F(OutputFileTest, InPlaceAnInputGoesOnlyOnceItsOutputAndItsNameAreOnDisk) {
    for (const InPlaceCase& c : inPlaceCases()) {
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
                "fsync " + temporary,
                *renamed,
                "fsync " + where,
                "unlink " + where + "/" + c.input,
            };
            ASSERT_GE(calls.end() - renamed, 3) << trace;
            EXPECT_EQ(std::vector<std::string>(renamed - 1, renamed + 3), expected) << trace;
            EXPECT_TRUE(whole(output, encrypting));
        }
    }
}

// An input that someone else removes while the run converts it is gone when
// the run would remove it: the run passes over that step and goes on.
TEST_F(OutputFileTest, InPlaceAnInputRemovedMeanwhileIsPassedOver) {
    for (const InPlaceCase& c : inPlaceCases()) {
        SCOPED_TRACE(c.what);
        fs::remove_all(at("in"));
        const bool encrypting = c.tool == ZoFolderCryptoUtils::encrypt_folder;
        if (encrypting)
            putPlain(at("in/" + c.input));
        else
            putEncrypted(at("in/" + c.input));
        const pid_t child =
            startStoppedBeforeWrite(1, [&] { return c.tool(at("in"), testKeyHex(), ""); });
        fs::remove(at("in/" + c.input));
        EXPECT_EQ(resume(child), 0);
        EXPECT_EQ(namesIn(at("in")), std::vector<std::string>{c.output});
        EXPECT_TRUE(whole(at("in/" + c.output), encrypting));
    }
}

// A run killed in the middle of a file leaves no final name that holds part
// of an output, keeps the input, and the next run completes as if the killed
// one had never been.
TEST_F(OutputFileTest, KilledRunLeavesNoPartialOutputAndTheNextRunCompletes) {
    const struct {
        const char* what;
        bool encrypting;
        std::function<int(const fs::path& in)> tool;
        std::string output;
        bool inPlace;
    } cases[] = {
        {"encrypt_file", true,
         [](const fs::path& in) {
             return ZoFileCryptoUtils::encrypt_file(in / PlainLog, testKeyHex(), in / "out.log");
         },
         "in/out.log", false},
        {"decrypt_file", false,
         [](const fs::path& in) {
             return ZoFileCryptoUtils::decrypt_file(in / EncryptedLog, testKeyHex(),
                                                    in / "out.log");
         },
         "in/out.log", false},
        {"encrypt_folder in place", true,
         [](const fs::path& in) {
             return ZoFolderCryptoUtils::encrypt_folder(in, testKeyHex(), "");
         },
         "in/" + EncryptedLog, true},
        {"decrypt_folder in place", false,
         [](const fs::path& in) {
             return ZoFolderCryptoUtils::decrypt_folder(in, testKeyHex(), "");
         },
         "in/" + DecryptedLog, true},
        {"encrypt_folder into a folder", true,
         [](const fs::path& in) {
             return ZoFolderCryptoUtils::encrypt_folder(in, testKeyHex(), in.parent_path() / "out");
         },
         "out/" + EncryptedLog, false},
        {"decrypt_folder into a folder", false,
         [](const fs::path& in) {
             return ZoFolderCryptoUtils::decrypt_folder(in, testKeyHex(), in.parent_path() / "out");
         },
         "out/" + DecryptedLog, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder : {"in", "out", "copy"})
            fs::remove_all(at(folder));
        const fs::path input = at(c.encrypting ? "in/" + PlainLog : "in/" + EncryptedLog);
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

// Two runs in place on one folder, the second started while the first
// writes: whichever finishes first converts the log, the other passes over
// what was done without an error, and whatever becomes of the other run the
// output that replaces the input is whole.
TEST_F(OutputFileTest, TwoRunsInPlaceOnOneFolderLoseNothing) {
    const struct {
        const char* what;
        Tool tool;
        bool encrypting;
        std::string input;
        std::string output;
    } tools[] = {
        {"encrypt", ZoFolderCryptoUtils::encrypt_folder, true, PlainLog, EncryptedLog},
        {"decrypt", ZoFolderCryptoUtils::decrypt_folder, false, EncryptedLog, DecryptedLog},
    };
    for (const auto& t : tools) {
        for (const bool secondEnds : {false, true}) {
            SCOPED_TRACE(std::string(t.what) + (secondEnds ? ", second run ends" : ", killed"));
            for (const char* folder : {"in", "copy"})
                fs::remove_all(at(folder));
            if (t.encrypting)
                putPlain(at("in/" + t.input));
            else
                putEncrypted(at("in/" + t.input));
            const auto tool = [&] { return t.tool(at("in"), testKeyHex(), ""); };

            // Both runs are half-way through their outputs.
            const pid_t first = startStoppedBeforeWrite(10, tool);
            const pid_t second = startStoppedBeforeWrite(10, tool);
            EXPECT_EQ(resume(first), 0);
            EXPECT_FALSE(fs::exists(at("in/" + t.input)));
            EXPECT_TRUE(whole(at("in/" + t.output), t.encrypting));
            if (secondEnds)
                EXPECT_EQ(resume(second), 0);
            else
                killStopped(second);
            EXPECT_TRUE(whole(at("in/" + t.output), t.encrypting));
            // What the killed run left is neither converted nor copied, and
            // goes with the next run in place.
            EXPECT_EQ(run([&] { return t.tool(at("in"), testKeyHex(), at("copy")); }).result, 0);
            EXPECT_EQ(namesIn(at("copy")), std::vector<std::string>{t.output});
            EXPECT_EQ(run(tool).result, 0);
            EXPECT_EQ(namesIn(at("in")), std::vector<std::string>{t.output});
        }
    }
}

// A converted output that is created is as private as its input, less what
// the umask takes away and never with a set-id or sticky bit, as a copy would
// be; also one made through a link whose target is missing.
TEST_F(OutputFileTest, NewOutputTakesItsInputsPermissions) {
    const struct {
        const char* what;
        bool encrypting;
        std::function<int()> tool;
        std::string output;
    } cases[] = {
        {"encrypt_file", true, fileTool(true, "new.log"), "new.log"},
        {"decrypt_file", false, fileTool(false, "new.log"), "new.log"},
        {"encrypt_file through a dangling link", true, fileTool(true, "link.log"), "target.log"},
        {"decrypt_file through a dangling link", false, fileTool(false, "link.log"), "target.log"},
        {"encrypt_folder in place", true, folderTool(true, ""), "in/" + EncryptedLog},
        {"decrypt_folder in place", false, folderTool(false, ""), "in/" + DecryptedLog},
        {"encrypt_folder into a folder", true, folderTool(true, "out"), "out/" + EncryptedLog},
        {"decrypt_folder into a folder", false, folderTool(false, "out"), "out/" + DecryptedLog},
    };
    const mode_t oldMask = umask(022);
    for (const auto& c : cases) {
        for (const auto& [input, expected] :
             {std::pair{0600, 0600}, std::pair{0664, 0644}, std::pair{07755, 0755}}) {
            SCOPED_TRACE(std::string(c.what) + " of mode " + std::to_string(input));
            for (const char* folder : {"in", "out", "new.log", "link.log", "target.log"})
                fs::remove_all(at(folder));
            fs::create_symlink("target.log", at("link.log"));
            const fs::path file = at(c.encrypting ? "in/" + PlainLog : "in/" + EncryptedLog);
            if (c.encrypting)
                putPlain(file);
            else
                putEncrypted(file);
            fs::permissions(file, static_cast<fs::perms>(input));
            const ToolRun result = run(c.tool);
            ASSERT_EQ(result.result, 0) << result.err;
            EXPECT_EQ(fs::status(at(c.output)).permissions(), static_cast<fs::perms>(expected));
        }
    }
    umask(oldMask);
}

// In place, a run ended between naming its output and removing its input
// leaves both side by side; the next run finishes that step. An output that
// is not the input's whole conversion is still refused and the input kept.
TEST_F(OutputFileTest, InPlaceRerunFinishesAConversionCutBeforeItsInputWent) {
    std::string allButLast;
    std::string recordsOfAllButLast;
    for (std::size_t i = 0; i + 1 < lines_.size(); ++i) {
        allButLast += lines_[i];
        ASSERT_TRUE(appendEncryptedRecord(lines_[i], testRawKey(), recordsOfAllButLast));
    }
    const struct {
        const char* what;
        bool encrypting;
        bool finished;
        std::string beside;
    } cases[] = {
        {"encrypted output whole", true, true, ""},
        {"encrypted output short of a line", true, false, recordsOfAllButLast},
        {"decrypted output whole", false, true, ""},
        {"decrypted output short of a line", false, false, allButLast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(at("in"));
        const fs::path input = at(c.encrypting ? "in/" + PlainLog : "in/" + EncryptedLog);
        const fs::path output = at(c.encrypting ? "in/" + EncryptedLog : "in/" + DecryptedLog);
        if (c.encrypting) {
            putPlain(input);
            putEncrypted(output);
        } else {
            putEncrypted(input);
            putPlain(output);
        }
        if (!c.beside.empty())
            writeFile(output, c.beside);
        const std::string before = readFile(output);
        const Tool tool = c.encrypting ? ZoFolderCryptoUtils::encrypt_folder
                                       : ZoFolderCryptoUtils::decrypt_folder;

        CallRecorder::start();
        const ToolRun rerun = run([&] { return tool(at("in"), testKeyHex(), ""); });
        const std::vector<std::string> calls = CallRecorder::stop();
        EXPECT_EQ(readFile(output), before);
        if (c.finished) {
            EXPECT_EQ(rerun.result, 0) << rerun.err;
            EXPECT_NE(rerun.out.find("Success: 1, Errors: 0"), std::string::npos) << rerun.out;
            EXPECT_EQ(namesIn(at("in")), std::vector<std::string>{output.filename().string()});
            // The output the killed run may not have synced reaches the disk,
            // name included, before the input goes.
            const std::vector<std::string> expected = {
                "fsync " + output.string(),
                "fsync " + at("in").string(),
                "unlink " + input.string(),
            };
            EXPECT_EQ(calls, expected);
        } else {
            EXPECT_EQ(rerun.result, 1);
            EXPECT_NE(rerun.err.find("Error: Output file already exists: "), std::string::npos)
                << rerun.err;
            EXPECT_TRUE(fs::exists(input));
        }
    }
}

// Runs that write one output at once each write a temporary file of their
// own: the run that clears a killed run's leftover never removes another
// run's file, and no run renames another's half-written file into place,
// also where the output names are too long to be kept whole in a temporary
// name. The first run is held just before it removes the leftover while the
// second clears it and begins its own output; then each is held half-way
// while the other goes on.
TEST_F(OutputFileTest, RunsOnOneOutputNeverTakeEachOthersTemporaryFile) {
    using FileTool = int (*)(const fs::path&, const std::string&, const fs::path&);
    const auto fileTool = [](FileTool tool) {
        return [tool](const fs::path& in, const std::string& input, const std::string& output) {
            return tool(in / input, testKeyHex(), in / output);
        };
    };
    const auto inPlace = [](Tool tool) {
        return [tool](const fs::path& in, const std::string&, const std::string&) {
            return tool(in, testKeyHex(), "");
        };
    };
    // Alike in all that a temporary name keeps of them.
    const std::string longName(240, 'n');
    const struct {
        const char* what;
        bool encrypting;
        std::function<int(const fs::path& in, const std::string& input, const std::string& output)>
            tool;
        // The first run's input and output, then the second's: one entry
        // serves both.
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        bool inPlace;
    } cases[] = {
        {"decrypt_file",
         false,
         fileTool(ZoFileCryptoUtils::decrypt_file),
         {"a.log", "b.log"},
         {"out.log"},
         false},
        {"encrypt_file",
         true,
         fileTool(ZoFileCryptoUtils::encrypt_file),
         {"a.log", "b.log"},
         {"out.log"},
         false},
        {"decrypt_file into long names",
         false,
         fileTool(ZoFileCryptoUtils::decrypt_file),
         {"a.log", "b.log"},
         {longName + "a.log", longName + "b.log"},
         false},
        {"decrypt_folder in place",
         false,
         inPlace(ZoFolderCryptoUtils::decrypt_folder),
         {EncryptedLog},
         {DecryptedLog},
         true},
        {"encrypt_folder in place",
         true,
         inPlace(ZoFolderCryptoUtils::encrypt_folder),
         {PlainLog},
         {EncryptedLog},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto input = [&](int run) { return c.inputs[run % c.inputs.size()]; };
        const auto output = [&](int run) { return c.outputs[run % c.outputs.size()]; };
        const auto linesOf = [&](int run) {
            return run == 1 && c.inputs.size() > 1 ? otherLines_ : lines_;
        };
        const auto tool = [&](int run) { return c.tool(at("in"), input(run), output(run)); };
        fs::remove_all(at("in"));
        std::vector<std::string> after(c.outputs);
        for (const int run : {0, 1}) {
            put(at("in/" + input(run)), !c.encrypting, linesOf(run));
            if (!c.inPlace)
                after.push_back(input(run));
        }
        std::sort(after.begin(), after.end());
        after.erase(std::unique(after.begin(), after.end()), after.end());
        killBeforeWrite(10, [&] { return tool(0); });
        ASSERT_GT(namesIn(at("in")).size(), c.inPlace ? 1u : 2u);

        ChildRun first(
            at("first"),
            [] {
                CallRecorder::stopBeforeRemoval(1);
                CallRecorder::stopBeforeWrite(5);
            },
            [&] { return tool(0); });
        first.pause();
        ChildRun second(
            at("second"), [] { CallRecorder::stopBeforeWrite(5); }, [&] { return tool(1); });
        second.pause();
        first.resume();
        // Each run that ends well leaves its own whole output in place.
        EXPECT_EQ(second.finish(), 0) << second.err();
        EXPECT_TRUE(holds(at("in/" + output(1)), c.encrypting, linesOf(1)));
        EXPECT_EQ(first.finish(), 0) << first.err();
        EXPECT_TRUE(holds(at("in/" + output(0)), c.encrypting, linesOf(0)));
        if (output(0) != output(1)) {
            EXPECT_TRUE(holds(at("in/" + output(1)), c.encrypting, linesOf(1)));
        }
        EXPECT_EQ(namesIn(at("in")), after);
    }
}

// Runs in place on one folder at once: an input that another run converted
// and removed while this run looked at it is passed over, and this run
// reports no error. The first run is held just before it opens the input
// for the n-th time while the second does the work.
TEST_F(OutputFileTest, InPlaceAnInputAnotherRunConvertedMeanwhileIsPassedOverQuietly) {
    for (const InPlaceCase& c : inPlaceCases()) {
        const bool encrypting = c.tool == ZoFolderCryptoUtils::encrypt_folder;
        for (int nth = 1; nth <= 3; ++nth) {
            SCOPED_TRACE(std::string(c.what) + ", held at opening " + std::to_string(nth));
            fs::remove_all(at("in"));
            put(at("in/" + c.input), !encrypting, lines_);
            const auto tool = [&] { return c.tool(at("in"), testKeyHex(), ""); };
            ChildRun first(
                at("first"), [&] { CallRecorder::stopBeforeOpening(c.input, nth); }, tool);
            first.pause();
            ChildRun second(
                at("second"), [] {}, tool);
            EXPECT_EQ(second.finish(), 0) << second.err();
            EXPECT_EQ(first.finish(), 0) << first.err();
            EXPECT_FALSE(reportsFailure(first.err())) << first.err();
            EXPECT_NE(first.out().find(", Errors: 0\n"), std::string::npos) << first.out();
            EXPECT_EQ(namesIn(at("in")), std::vector<std::string>{c.output});
            EXPECT_TRUE(whole(at("in/" + c.output), encrypting));
        }
    }
}

// Eight runs in place started together on one folder of 200 logs: every run
// succeeds and reports no error, and every log is converted exactly once.
// Also as another user on logs that user may only read, whose outputs, as
// read-only as their inputs, the other runs find made meanwhile.
TEST_F(OutputFileTest, EightRunsInPlaceTogetherAllSucceedAndConvertEachLogOnce) {
    constexpr int Logs = 200;
    constexpr int Runs = 8;
    for (const bool readOnly : {false, true}) {
        // Another user's logs need root to make.
        if (readOnly && geteuid() != 0)
            continue;
        fs::permissions(folder_, static_cast<fs::perms>(0711));
        for (const InPlaceCase& c : inPlaceCases()) {
            SCOPED_TRACE(std::string(c.what) + (readOnly ? " of read-only logs" : ""));
            const bool encrypting = c.tool == ZoFolderCryptoUtils::encrypt_folder;
            fs::remove_all(at("in"));
            std::vector<std::string> outputs;
            for (int i = 0; i < Logs; ++i) {
                const std::string prefix = "log" + std::to_string(i) + "_";
                put(at("in/" + prefix + c.input), !encrypting, lines_);
                outputs.push_back(prefix + c.output);
                if (readOnly) {
                    fs::permissions(at("in/" + prefix + c.input), static_cast<fs::perms>(0444));
                    ASSERT_EQ(chown(at("in/" + prefix + c.input).c_str(), Nobody, Nobody), 0);
                }
            }
            if (readOnly) {
                ASSERT_EQ(chown(at("in").c_str(), Nobody, Nobody), 0);
            }
            std::sort(outputs.begin(), outputs.end());
            int gate[2];
            ASSERT_EQ(pipe(gate), 0);
            std::vector<std::unique_ptr<ChildRun>> runs;
            for (int i = 0; i < Runs; ++i)
                runs.push_back(std::make_unique<ChildRun>(
                    at("run" + std::to_string(i)),
                    [readOnly] {
                        if (readOnly)
                            becomeAnotherUser();
                    },
                    [&] { return c.tool(at("in"), testKeyHex(), ""); }, gate[0]));
            EXPECT_EQ(write(gate[1], std::string(Runs, 'x').data(), Runs), Runs);
            close(gate[0]);
            close(gate[1]);
            for (const auto& run : runs) {
                EXPECT_EQ(run->finish(), 0) << run->err();
                EXPECT_FALSE(reportsFailure(run->err())) << run->err();
            }
            EXPECT_EQ(namesIn(at("in")), outputs);
            for (const std::string& output : outputs)
                EXPECT_TRUE(whole(at("in/" + output), encrypting)) << output;
        }
    }
}

// In place, or into the input folder, a file that takes the output's name
// while the run writes is never replaced: the run keeps its input and says
// why.
TEST_F(OutputFileTest, FileThatTakesTheOutputsNameMeanwhileIsNeverReplaced) {
    for (const InPlaceCase& c : inPlaceCases()) {
        const bool encrypting = c.tool == ZoFolderCryptoUtils::encrypt_folder;
        for (const fs::path& destination : {fs::path(), at("in")}) {
            SCOPED_TRACE(std::string(c.what) + " into \"" + destination.string() + "\"");
            fs::remove_all(at("in"));
            const fs::path input = at("in/" + c.input);
            const fs::path output = at("in/" + c.output);
            put(input, !encrypting, lines_);
            const std::string before = readFile(input);
            ChildRun run(
                at("run"), [] { CallRecorder::stopBeforeWrite(5); },
                [&] { return c.tool(at("in"), testKeyHex(), destination); });
            ASSERT_TRUE(run.pause());
            writeFile(output, "someone else's\n");
            EXPECT_EQ(run.finish(), 1);
            EXPECT_NE(run.err().find("Error: Output file already exists: " + quoted(output) +
                                     "; input kept: " + quoted(input)),
                      std::string::npos)
                << run.err();
            EXPECT_EQ(readFile(output), "someone else's\n");
            EXPECT_EQ(readFile(input), before);
            std::vector<std::string> both{c.input, c.output};
            std::sort(both.begin(), both.end());
            EXPECT_EQ(namesIn(at("in")), both);
        }
    }
}

// Where another user made the output's name first, empty and open to all, in
// a shared folder whose sticky bit keeps it theirs, the run's temporary file
// is still readable by no one but the run while the plaintext is written,
// and the output it becomes widens its input's readers no more than a new
// output would.
TEST_F(OutputFileTest, ReplacedOutputIsNoMoreOpenThanItsInputWhileWrittenOrAfter) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's files need root to make";
    const struct {
        const char* what;
        bool encrypting;
        std::function<int()> tool;
        std::string output;
    } cases[] = {
        {"decrypt_file", false, fileTool(false, "shared/out.log"), "out.log"},
        {"encrypt_file", true, fileTool(true, "shared/out.log"), "out.log"},
        {"decrypt_folder into a shared folder", false, folderTool(false, "shared"), DecryptedLog},
        {"encrypt_folder into a shared folder", true, folderTool(true, "shared"), EncryptedLog},
    };
    fs::permissions(folder_, static_cast<fs::perms>(0711));
    const mode_t oldMask = umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder : {"in", "shared"})
            fs::remove_all(at(folder));
        const fs::path input = at(c.encrypting ? "in/" + PlainLog : "in/" + EncryptedLog);
        put(input, !c.encrypting, lines_);
        fs::permissions(input, static_cast<fs::perms>(0600));
        fs::create_directories(at("shared"));
        fs::permissions(at("shared"), static_cast<fs::perms>(01777));
        const fs::path output = at("shared/" + c.output);
        writeFile(output, "");
        fs::permissions(output, static_cast<fs::perms>(0666));
        ASSERT_EQ(chown(output.c_str(), Nobody, Nobody), 0);

        ChildRun run(
            at("run"), [] { CallRecorder::stopBeforeWrite(5); }, c.tool);
        ASSERT_TRUE(run.pause());
        int temporaries = 0;
        for (const std::string& name : namesIn(at("shared"))) {
            if (name == c.output)
                continue;
            SCOPED_TRACE(name);
            ++temporaries;
            EXPECT_EQ(fs::status(at("shared/" + name)).permissions() & static_cast<fs::perms>(077),
                      fs::perms::none);
            EXPECT_FALSE(anotherUserCanRead(at("shared/" + name)));
        }
        EXPECT_EQ(temporaries, 1);
        EXPECT_EQ(run.finish(), 0) << run.err();
        EXPECT_TRUE(whole(output, c.encrypting));
        EXPECT_EQ(fs::status(output).permissions(), static_cast<fs::perms>(0600));
        EXPECT_FALSE(anotherUserCanRead(output));
    }
    umask(oldMask);
}

// Run A reads a log in place while run B converts it and removes it, and a
// host makes a new log of that name, live or not: A, finding B's output to
// be the conversion of what it read, leaves the new log where it is.
TEST_F(OutputFileTest, InPlaceALogMadeAfterAnotherRunRemovedTheInputStays) {
    for (const InPlaceCase& c : inPlaceCases()) {
        const bool encrypting = c.tool == ZoFolderCryptoUtils::encrypt_folder;
        for (const bool live : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (live ? ", a live log" : ", a plain file"));
            fs::remove_all(at("in"));
            const fs::path input = at("in/" + c.input);
            put(input, !encrypting, lines_);
            const auto tool = [&] { return c.tool(at("in"), testKeyHex(), ""); };
            ChildRun first(
                at("first"), [] { CallRecorder::stopBeforeWrite(5); }, tool);
            ASSERT_TRUE(first.pause());
            ChildRun second(
                at("second"), [] {}, tool);
            EXPECT_EQ(second.finish(), 0) << second.err();
            ASSERT_FALSE(fs::exists(input));

            std::optional<ZoSecureLogger> logger;
            if (live) {
                logger.emplace(input.string(), testRawKey());
                logger->get()->info("early");
                logger->get()->flush();
            } else {
                writeFile(input, "a new log\n");
            }
            const std::string renewed = readFile(input);
            EXPECT_EQ(first.finish(), 0) << first.err();
            EXPECT_FALSE(reportsFailure(first.err())) << first.err();
            EXPECT_TRUE(whole(at("in/" + c.output), encrypting));
            ASSERT_TRUE(fs::exists(input));
            EXPECT_EQ(readFile(input), renewed);
            if (live) {
                logger->get()->info("late");
                logger->get()->flush();
                EXPECT_EQ(readLog(input, testRawKey()).plaintexts.size(), 2u);
            }
        }
    }
}

// Someone renames a FIFO over an entry after the walk listed it: no opening
// waits for a writer, the FIFO is passed over and left alone, and the rest
// of the run is done.
TEST_F(OutputFileTest, FifoPutInAnEntrysPlaceMeanwhileNeverHoldsTheWalk) {
    const struct {
        const char* what;
        Tool tool;
        bool encrypting;
        bool inPlace;
        std::string swapped;
    } cases[] = {
        {"encrypt in place", ZoFolderCryptoUtils::encrypt_folder, true, true, PlainLog},
        {"decrypt in place", ZoFolderCryptoUtils::decrypt_folder, false, true, EncryptedLog},
        {"encrypt into a folder", ZoFolderCryptoUtils::encrypt_folder, true, false, PlainLog},
        {"a copy into a folder", ZoFolderCryptoUtils::encrypt_folder, true, false, "notes.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder : {"in", "out"})
            fs::remove_all(at(folder));
        put(at("in/" + (c.encrypting ? PlainLog : EncryptedLog)), !c.encrypting, lines_);
        writeFile(at("in/notes.txt"), "notes\n");
        ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
        const fs::path output = c.inPlace ? fs::path() : at("out");
        ChildRun run(
            at("run"),
            [&] {
                CallRecorder::stopBeforeOpening(c.swapped, 1);
                // A run that waits on the FIFO ends here instead of for ever.
                alarm(120);
            },
            [&] { return c.tool(at("in"), testKeyHex(), output); });
        ASSERT_TRUE(run.pause());
        fs::rename(at("fifo"), at("in/" + c.swapped));
        EXPECT_EQ(run.finish(), 0) << run.err();
        EXPECT_FALSE(reportsFailure(run.err())) << run.err();
        EXPECT_TRUE(fs::is_fifo(at("in/" + c.swapped)));
        if (c.inPlace)
            EXPECT_EQ(namesIn(at("in")), std::vector<std::string>({c.swapped, "notes.txt"}));
        else if (c.swapped == "notes.txt")
            EXPECT_EQ(namesIn(at("out")), std::vector<std::string>{EncryptedLog});
        else
            EXPECT_EQ(namesIn(at("out")), std::vector<std::string>{"notes.txt"});
    }
}

// Two outputs of one name made in one process, as two threads of a host make
// them, each write a temporary file of their own.
TEST_F(OutputFileTest, TwoOutputsOfOneNameInOneProcessEachGetATemporaryFile) {
    fs::create_directories(at("in"));
    const ZoOutputFolder folder = ZoOutputFolder::open(at("in"));
    ZoOutputFile first(folder.descriptor(), at("in/out.log"), false,
                       ZoOutputFile::Existing::replace);
    ZoOutputFile second(folder.descriptor(), at("in/out.log"), false,
                        ZoOutputFile::Existing::replace);
    EXPECT_NO_THROW(first.create(0600));
    std::thread other([&] { EXPECT_NO_THROW(second.create(0600)); });
    other.join();
    ASSERT_GE(first.descriptor(), 0);
    ASSERT_GE(second.descriptor(), 0);
    struct stat one {};
    struct stat two {};
    ASSERT_EQ(fstat(first.descriptor(), &one), 0);
    ASSERT_EQ(fstat(second.descriptor(), &two), 0);
    EXPECT_NE(one.st_ino, two.st_ino);
    EXPECT_EQ(namesIn(at("in")).size(), 2u);
}

} // namespace
