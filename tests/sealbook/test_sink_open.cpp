// The opening of the log by the sink, watched through the C library's
// openings (CallRecorder): the sink opens the log at its path itself, and
// spdlog's file helper, which follows a link there, opens the path again.

#include "CallRecorder.h"
#include "LogFiles.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

namespace {

namespace fs = std::filesystem;

// What a child that opens a sink on the log ends with.
enum Outcome { Refused = 0, Opened = 1, OtherFailure = 2 };

// A file that takes the log's place between the sink's own opening of the
// path and the file helper's is not taken for the log: the helper's stream
// must be the very file the sink opened, or the sink is refused, and nothing
// is written to the file that took the place. The sink opens the path first,
// then the helper, so the child stops before the path's second opening.
TEST(SinkOpenTest, FileThatTakesTheLogsPlaceBeforeTheHelperOpensItIsRefused) {
    const ScratchFolder scratch;
    const fs::path log = scratch.path() / "app.log";
    const fs::path other = scratch.path() / "other.log";
    for (const bool truncate : {true, false}) {
        SCOPED_TRACE(truncate ? "emptied" : "appended to");
        fs::remove(log);
        writeFile(other, "not the log");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(20);
            CallRecorder::stopBeforeOpening(log.filename().string(), 2);
            try {
                auto sink = std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(
                    log.string(), testRawKey(), truncate);
                spdlog::logger logger("open", sink);
                logger.info("written");
                logger.flush();
                _exit(Opened);
            } catch (const spdlog::spdlog_ex& error) {
                const bool refused =
                    std::string(error.what()).rfind("Failed opening file ", 0) == 0;
                _exit(refused ? Refused : OtherFailure);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(status)) << status;
        fs::rename(other, log);
        kill(child, SIGCONT);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), Refused);
        EXPECT_EQ(readFile(log), "not the log");
    }
}

} // namespace
