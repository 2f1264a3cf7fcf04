#include "ZoLoggerUtils/ZoSecureLogger.h"

#include "ZoEncodingUtils/ZoStringUtils.h"
#include "ZoEncryptedLogRecord.h"
#include "ZoFileManagerUtils.h"
#include "ZoForkWatch.h"

#include <openssl/crypto.h>
#include <spdlog/details/os.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

namespace spdlog {
namespace sinks {

namespace {

// Records gather up to this size before they are appended; a larger message
// is appended as soon as it is sealed.
constexpr std::size_t PendingCapacity = 64 * 1024;

// One write, repeated when a signal interrupts it before anything is written.
ssize_t writeSome(int fd, const char* data, std::size_t size) {
    ssize_t written = 0;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    return written;
}

// Whether the file has reached the process's file-size limit, where a write
// of one more byte would raise the signal that ends the process.
bool reachesSizeLimit(int fd) {
    rlimit limit{};
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end >= 0 &&
           static_cast<rlim_t>(end) >= limit.rlim_cur;
}

// Appends `size` bytes in one write; returns how many went (-1 for none),
// with the system's reason in `error` when not all did. A write cut short
// says nothing of why: at the file-size limit that is the reason, otherwise
// a second write of the rest meets it (a full disk) or goes through.
ssize_t appendBytes(int fd, const char* data, std::size_t size, int& error) {
    const ssize_t written = writeSome(fd, data, size);
    error = written < 0 ? errno : 0;
    if (written <= 0 || static_cast<std::size_t>(written) == size)
        return written;
    if (reachesSizeLimit(fd)) {
        error = EFBIG;
        return written;
    }
    const std::size_t done = static_cast<std::size_t>(written);
    const ssize_t rest = writeSome(fd, data + done, size - done);
    if (rest >= 0)
        return written + rest;
    error = errno;
    return written;
}

} // namespace

template <typename Mutex>
encrypted_file_sink<Mutex>::encrypted_file_sink(const std::string& filename, const std::string& key,
                                                bool truncate)
    : key_(key), file_helper_(streamWatch()) {
    if (key_.size() != ZoRawKeySize)
        throw_spdlog_ex("encrypted_file_sink: Key must be 32 bytes for AES-256");
    sealer_ = std::make_unique<ZoRecordSealer>(key_);
    watchForks();
    forkGeneration_ = forkGeneration();
    pending_.reserve(PendingCapacity);
    file_helper_.open(filename, truncate);
    wholeRecordsEnd_ = file_helper_.size();
}

// Appends what is still pending; when that fails, leaves the file at its last
// whole record, as after any failed write.
template <typename Mutex> encrypted_file_sink<Mutex>::~encrypted_file_sink() {
    try {
        dropRecordsOfParent();
        writePending("Failed writing to file ");
    } catch (const spdlog_ex&) {
        // Nobody is left to report to at close.
    }
    if (damaged_) {
        try {
            cutBackToLastWholeRecord();
        } catch (const spdlog_ex&) {
            // The file cannot be cut; nothing more can be done at close.
        }
    }
    file_helper_.close();
    OPENSSL_cleanse(key_.data(), key_.size());
}

// Keeps hold of the open stream, which the file helper does not hand out.
// The file is opened for appending; its stdio buffer is never used.
template <typename Mutex> file_event_handlers encrypted_file_sink<Mutex>::streamWatch() {
    file_event_handlers handlers;
    handlers.after_open = [this](const filename_t&, std::FILE* file) { file_ = file; };
    handlers.before_close = [this](const filename_t&, std::FILE*) { file_ = nullptr; };
    return handlers;
}

template <typename Mutex> void encrypted_file_sink<Mutex>::sink_it_(const details::log_msg& msg) {
    memory_buf_t line;
    base_sink<Mutex>::formatter_->format(msg, line);
    dropRecordsOfParent();
    if (sealRecords(line) && pending_.size() >= PendingCapacity)
        writePending("Failed writing to file ");
}

template <typename Mutex> void encrypted_file_sink<Mutex>::flush_() {
    dropRecordsOfParent();
    writePending("Failed flush to file ");
}

// A forked child inherits the records its parent had not yet appended; the
// parent appends them itself, so the child drops them.
template <typename Mutex> void encrypted_file_sink<Mutex>::dropRecordsOfParent() {
    const unsigned generation = forkGeneration();
    if (generation == forkGeneration_)
        return;
    forkGeneration_ = generation;
    pending_.clear();
}

// Seals the line into pending_ as one record, or as several in a row when it
// is longer than a reader takes. A line that cannot be sealed is dropped
// whole.
template <typename Mutex> bool encrypted_file_sink<Mutex>::sealRecords(const memory_buf_t& line) {
    const std::size_t mark = pending_.size();
    for (std::size_t offset = 0; offset < line.size(); offset += ZoRecordMaxPlaintext) {
        const std::size_t size = std::min(ZoRecordMaxPlaintext, line.size() - offset);
        const std::size_t at = pending_.size();
        pending_.resize(at + ZoRecordSealer::recordSize(size));
        if (!sealer_->seal(line.data() + offset, size,
                           reinterpret_cast<unsigned char*>(pending_.data() + at))) {
            pending_.resize(mark);
            return false;
        }
    }
    return true;
}

// Appends every pending record in one write, so that the file only ever
// grows by whole records. A write cut short leaves part of a record, which
// is cut off again at once.
template <typename Mutex> void encrypted_file_sink<Mutex>::writePending(const char* failure) {
    if (damaged_)
        cutBackToLastWholeRecord();
    if (pending_.size() == 0)
        return;
    const int fd = ::fileno(file_);
    int error = 0;
    const ssize_t written = appendBytes(fd, pending_.data(), pending_.size(), error);
    const bool whole = written >= 0 && static_cast<std::size_t>(written) == pending_.size();
    pending_.clear();
    if (whole) {
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end >= 0)
            wholeRecordsEnd_ = static_cast<std::uintmax_t>(end);
        return;
    }
    const std::string text = failure + details::os::filename_to_str(file_helper_.filename());
    if (written > 0) {
        damaged_ = true;
        cutBackToLastWholeRecord();
    }
    if (error != 0)
        throw_spdlog_ex(text, error);
    throw_spdlog_ex(text);
}

// After a write cut short the file may end in part of a record, and the
// reader stops there. Walks the length fields on disk from the last point
// known to be whole and cuts the file at the end of the last complete record,
// so the records written next follow a whole one.
template <typename Mutex> void encrypted_file_sink<Mutex>::cutBackToLastWholeRecord() {
    const filename_t& name = file_helper_.filename();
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
