#include "ZoLoaderLog.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

const char kDefaultShortName[] = "loader";
const char kPattern[] = "[%Y-%m-%d %H:%M:%S.%e] [%P] %v";
constexpr size_t kMaxFileSize = 1024 * 1024;
constexpr size_t kMaxFiles = 3;
constexpr std::chrono::seconds kFlushInterval(3);

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using MessageBuffer = std::unique_ptr<char, FreeDeleter>;

// Formats into a zeroed buffer of exactly the measured size; empty when the
// message cannot be formatted, cannot be allocated or is the empty text.
MessageBuffer formatMessage(const char* format, va_list args) {
    va_list measureArgs;
    va_copy(measureArgs, args);
    const int length = std::vsnprintf(nullptr, 0, format, measureArgs);
    va_end(measureArgs);
    if (length <= 0)
        return nullptr;
    MessageBuffer buffer(static_cast<char*>(std::calloc(static_cast<size_t>(length) + 1, 1)));
    if (!buffer)
        return nullptr;
    if (std::vsnprintf(buffer.get(), static_cast<size_t>(length) + 1, format, args) != length)
        return nullptr;
    return buffer;
}

} // namespace

ZoLoaderLog* ZoLoaderLog::m_stcLoaderLog = nullptr;
std::once_flag ZoLoaderLog::m_stcOnce;
bool ZoLoaderLog::m_stcIsOutLog = true;

ZoLoaderLog* ZoLoaderLog::defaultLoaderLog() {
    // Created once and kept for the whole life of the process.
    std::call_once(m_stcOnce, [] { m_stcLoaderLog = new ZoLoaderLog(); });
    return m_stcLoaderLog;
}

ZoLoaderLog::ZoLoaderLog() : utf8DefaultOutShortName_(kDefaultShortName) {
    spdlog::set_level(spdlog::level::info);
    spdlog::set_pattern(kPattern, spdlog::pattern_time_type::local);
    spdlog::flush_every(kFlushInterval);
}

void ZoLoaderLog::setUtf8DefaultOutShortName(const std::string& name) {
    utf8DefaultOutShortName_ = name.empty() ? kDefaultShortName : name;
}

std::string ZoLoaderLog::utf8DefaultOutShortName() const {
    return utf8DefaultOutShortName_;
}

std::string ZoLoaderLog::logFilePath(const std::string& folder, const std::string& shortName) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + shortName + ".log";
}

void ZoLoaderLog::ZoLoaderLog_init(const std::string& folder, const std::string& shortName) {
    ZoLoaderLog* log = defaultLoaderLog();
    if (!shortName.empty())
        log->setUtf8DefaultOutShortName(shortName);
    const std::string name = log->utf8DefaultOutShortName();
    const std::string path = logFilePath(folder, name);
    // The file would be opened only up to the first zero byte: another file.
    if (path.find('\0') != std::string::npos)
        return;
    try {
        auto logger = spdlog::rotating_logger_mt(name, path, kMaxFileSize, kMaxFiles, false);
        logger->info("###############  loader Start. build: {} {} ###############", __TIME__,
                     __DATE__);
    } catch (const spdlog::spdlog_ex&) {
        // No log: every later message is dropped and the process goes on.
    }
}

void ZoLoaderLog::outLog(const std::string& loggerName, const char* format, ...) {
    if (!m_stcIsOutLog)
        return;
    va_list args;
    va_start(args, format);
    const MessageBuffer message = formatMessage(format, args);
    va_end(args);
    if (!message)
        return;
    const std::string name =
        loggerName.empty() ? defaultLoaderLog()->utf8DefaultOutShortName() : loggerName;
    const auto logger = spdlog::get(name);
    if (!logger)
        return;
    std::printf("\nresult=%s\n", message.get());
    // The host reads these lines through a pipe while the helper lives.
    std::fflush(stdout);
    logger->info("{}", message.get());
    logger->flush();
}

void ZoLoaderLog::setIsOutLog(bool isOutLog) {
    m_stcIsOutLog = isOutLog;
}
