// A host that logs until its very end: records from main, then from the
// destructor of a global object, which runs while the process exits.
// Usage: exit_logging_host <log path> <key text> <records in main> <records at exit>

#include "ZoEncodingUtils/ZoEncodingUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <cstdlib>

namespace {

struct LogsAtExit {
    ~LogsAtExit() {
        auto log = ZoSecureLogger::shareInstance().get();
        for (int i = 0; i < records; ++i)
            log->info("at exit {}", i);
    }
    int records = 0;
} logsAtExit;

} // namespace

int main(int argc, char** argv) {
    if (argc != 5)
        return 2;
    if (!ZoSecureLogger::buildShareInstance(argv[1], ZoEncodingUtils::fromHex(argv[2])))
        return 1;
    auto log = ZoSecureLogger::shareInstance().get();
    for (int i = 0, records = std::atoi(argv[3]); i < records; ++i)
        log->info("in main {}", i);
    logsAtExit.records = std::atoi(argv[4]);
    return 0;
}
