#pragma once

#include <mutex>
#include <string>

// The helper's one log: a rotating plain-text file, and for every message a
// "result=" line on standard output that the host reads.
class ZoLoaderLog {
public:
    static ZoLoaderLog* defaultLoaderLog();

    // Creates the logger and its file in `folder` (the current directory when
    // empty) and writes the start banner. A file that cannot be opened, or
    // whose path holds a zero byte, leaves the process without a log.
    static void ZoLoaderLog_init(const std::string& folder, const std::string& shortName);

    // Writes one printf-style message to standard output and to the log of
    // `loggerName` (the short name when empty), only while that log exists.
    static void outLog(const std::string& loggerName, const char* format, ...)
        __attribute__((format(printf, 2, 3)));

    static void setIsOutLog(bool isOutLog);

    void setUtf8DefaultOutShortName(const std::string& name);
    std::string utf8DefaultOutShortName() const;

    ZoLoaderLog(const ZoLoaderLog&) = delete;
    ZoLoaderLog& operator=(const ZoLoaderLog&) = delete;

private:
    ZoLoaderLog();

    static std::string logFilePath(const std::string& folder, const std::string& shortName);

    static ZoLoaderLog* m_stcLoaderLog;
    static std::once_flag m_stcOnce;
    static bool m_stcIsOutLog;

    std::string utf8DefaultOutShortName_;
};
