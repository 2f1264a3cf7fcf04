#include "ZoLoggerUtils/ZoSecureLogger.h"

#include "ZoEncodingUtils/ZoStringUtils.h"
#include "ZoEncryptedLogRecord.h"
#include "ZoFileManagerUtils.h"

#include <openssl/crypto.h>
#include <spdlog/details/os.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace spdlog {
namespace sinks {

template <typename Mutex>
encrypted_file_sink<Mutex>::encrypted_file_sink(const std::string& filename, const std::string& key,
                                                bool truncate)
    : key_(key), file_helper_(streamWatch()) {
    if (key_.size() != ZoRawKeySize)
        throw_spdlog_ex("encrypted_file_sink: Key must be 32 bytes for AES-256");
    sealer_ = std::make_unique<ZoRecordSealer>(key_);
    file_helper_.open(filename, truncate);
    wholeRecordsEnd_ = file_helper_.size();
}

template <typename Mutex> encrypted_file_sink<Mutex>::~encrypted_file_sink() {
    file_helper_.close();
    OPENSSL_cleanse(key_.data(), key_.size());
}

// Keeps hold of the open stream, which the file helper does not hand out.
template <typename Mutex> file_event_handlers encrypted_file_sink<Mutex>::streamWatch() {
    file_event_handlers handlers;
    handlers.after_open = [this](const filename_t&, std::FILE* file) { file_ = file; };
    handlers.before_close = [this](const filename_t&, std::FILE*) { file_ = nullptr; };
    return handlers;
}

template <typename Mutex> void encrypted_file_sink<Mutex>::sink_it_(const details::log_msg& msg) {
    memory_buf_t line;
    base_sink<Mutex>::formatter_->format(msg, line);
    record_.resize(ZoRecordSealer::recordSize(line.size()));
    if (!sealer_->seal(line.data(), line.size(), reinterpret_cast<unsigned char*>(record_.data())))
        return;
    writeRecord(record_);
}

template <typename Mutex> void encrypted_file_sink<Mutex>::flush_() {
    if (damaged_)
        cutBackToLastWholeRecord();
    try {
        file_helper_.flush();
    } catch (...) {
        damaged_ = true;
        throw;
    }
    wholeRecordsEnd_ = file_helper_.size();
}

template <typename Mutex> void encrypted_file_sink<Mutex>::writeRecord(const memory_buf_t& record) {
    if (damaged_)
        cutBackToLastWholeRecord();
    try {
        file_helper_.write(record);
    } catch (...) {
        damaged_ = true;
        throw;
    }
}

// After a failed write the file may end in part of a record, and the reader
// stops there. Walks the length fields on disk from the last point known to
// be whole and cuts the file at the end of the last complete record, so the
// records written next follow a whole one.
template <typename Mutex> void encrypted_file_sink<Mutex>::cutBackToLastWholeRecord() {
    const filename_t& name = file_helper_.filename();
    std::fflush(file_);
    std::clearerr(file_);
    const std::uintmax_t size = file_helper_.size();
    // A file cut short from outside is walked from its start.
    std::uintmax_t end = wholeRecordsEnd_ <= size ? wholeRecordsEnd_ : 0;
    std::ifstream in(name, std::ios::binary);
    unsigned char length[ZoRecordLengthSize];
    while (end + ZoRecordLengthSize <= size && in.seekg(static_cast<std::streamoff>(end)) &&
           in.read(reinterpret_cast<char*>(length), sizeof length)) {
        const std::uintmax_t next = end + ZoRecordLengthSize + getRecordLength(length);
        if (next > size)
            break;
        end = next;
    }
    if (::ftruncate(::fileno(file_), static_cast<off_t>(end)) != 0)
        throw_spdlog_ex("Failed truncating file " + details::os::filename_to_str(name), errno);
    wholeRecordsEnd_ = end;
    damaged_ = false;
}

template class encrypted_file_sink<std::mutex>;

} // namespace sinks
} // namespace spdlog

std::unique_ptr<ZoSecureLogger> ZoSecureLogger::instance_;
std::once_flag ZoSecureLogger::initFlag_;

bool ZoSecureLogger::buildShareInstance(const std::string& logPath, const std::string& key) {
    const std::filesystem::path path = ZoStringUtils::utf8_string_to_path(logPath);
    if (path.empty() || !ZoFileManagerUtils::ensure_output_directory_exists(path))
        return false;
    if (key.size() != ZoRawKeySize)
        return false;
    std::call_once(initFlag_, [&] { instance_ = std::make_unique<ZoSecureLogger>(logPath, key); });
    return instance_ != nullptr;
}

ZoSecureLogger& ZoSecureLogger::shareInstance() {
    if (!instance_)
        throw std::runtime_error("SecureLogger not initialized");
    return *instance_;
}

ZoSecureLogger::ZoSecureLogger(const std::string& logPath, const std::string& key) {
    auto sink =
        std::make_shared<spdlog::sinks::encrypted_file_sink<std::mutex>>(logPath, key, true);
    static std::atomic<int> fileIndex{0};
    const std::string name = "secure_logger_" + std::to_string(++fileIndex);
    logger_ = std::make_shared<spdlog::logger>(name, std::move(sink));
    logger_->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v", spdlog::pattern_time_type::local);
}

ZoSecureLogger::~ZoSecureLogger() = default;

std::shared_ptr<spdlog::logger> ZoSecureLogger::get() {
    return logger_;
}
