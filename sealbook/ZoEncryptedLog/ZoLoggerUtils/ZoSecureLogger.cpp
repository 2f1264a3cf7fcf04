#include "ZoLoggerUtils/ZoSecureLogger.h"

#include "ZoEncodingUtils/ZoStringUtils.h"
#include "ZoEncryptedLogRecord.h"
#include "ZoFileManagerUtils.h"
#include "ZoFileSizeLimit.h"
#include "ZoForkGeneration.h"
#include "ZoLiveLogMark.h"
#include "ZoLiveSinks.h"
#include "ZoLogTail.h"

#include <openssl/crypto.h>
#include <spdlog/details/os.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

namespace spdlog {
namespace sinks {

namespace {

// Records gather up to this size before they are appended; a larger message
// is appended as soon as it is sealed.
constexpr std::size_t PendingCapacity = 64 * 1024;

// A write lock on the whole file for the scope. The processes that append to
// one log (a forked child and its parent, or any other that opened it) take
// turns by it, so an append and the cut-back after one cut short happen with
// no other append in between, and every turn begins with the file ending
// after a whole record. The lock belongs to the process, and closing any of
// its descriptors of the file ends it. It stops short of the live-log mark,
// which the sinks hold all along. Where the file system has no locks,
// appends go on without turns.
class AppendTurn {
public:
    explicit AppendTurn(int fd) : fd_(fd), held_(setLock(fd, F_WRLCK)) {}
    bool held() const { return held_; }
    ~AppendTurn() {
        if (held_)
            setLock(fd_, F_UNLCK);
    }

    AppendTurn(const AppendTurn&) = delete;
    AppendTurn& operator=(const AppendTurn&) = delete;

private:
    static bool setLock(int fd, short type) {
        struct flock whole {};
        whole.l_type = type;
        whole.l_whence = SEEK_SET;
        whole.l_len = ZoLiveLogMarkOffset;
        int result = 0;
        do {
            result = ::fcntl(fd, F_SETLKW, &whole);
        } while (result != 0 && errno == EINTR);
        return result == 0;
    }

    int fd_;
    bool held_;
};

bool fileSize(int fd, std::uintmax_t& size) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return false;
    size = static_cast<std::uintmax_t>(status.st_size);
    return true;
}

// The size of the whole records at the start of the first `size` bytes of
// `records`, which holds whole records only.
std::size_t wholeRecordsWithin(const memory_buf_t& records, std::size_t size) {
    std::size_t end = 0;
    while (end + ZoRecordLengthSize <= size) {
        const auto* length = reinterpret_cast<const unsigned char*>(records.data() + end);
        const std::size_t next = end + ZoRecordLengthSize + getRecordLength(length);
        if (next > size)
            break;
        end = next;
    }
    return end;
}

// The end of the whole records that follow one another in the file from
// `from`, a record boundary, up to `to`, its size: `to` when they fill it,
// else the start of the first record that does not end within it or whose
// length no reader takes. Only the lengths are read, in blocks, so a run of
// short records costs few reads. Empty when the file cannot be read.
std::optional<std::uintmax_t> wholeRecordsBetween(int fd, std::uintmax_t from, std::uintmax_t to) {
    constexpr std::size_t BlockSize = 64 * 1024;
    std::vector<unsigned char> block(BlockSize);
    std::uintmax_t blockStart = 0;
    std::size_t blockSize = 0;
    std::uintmax_t at = from;
    while (to - at >= ZoRecordLengthSize) {
        if (at < blockStart || at + ZoRecordLengthSize > blockStart + blockSize) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uintmax_t>(BlockSize, to - at));
            ssize_t got = 0;
            do {
                got = ::pread(fd, block.data(), want, static_cast<off_t>(at));
            } while (got < 0 && errno == EINTR);
            if (got < static_cast<ssize_t>(ZoRecordLengthSize))
                return std::nullopt;
            blockStart = at;
            blockSize = static_cast<std::size_t>(got);
        }
        const std::uint32_t length = getRecordLength(block.data() + (at - blockStart));
        if (!isValidRecordLength(length) || to - at - ZoRecordLengthSize < length)
            return at;
        at += ZoRecordLengthSize + length;
    }
    return at;
}

// One write, repeated when a signal interrupts it before anything is written.
ssize_t writeSome(int fd, const char* data, std::size_t size) {
    ssize_t written = 0;
    do {
        written = ::write(fd, data, size);
    } while (written < 0 && errno == EINTR);
    return written;
}

// Appends `size` bytes in one write to a file that ends at `start`; returns
// how many went (-1 for none), with the system's reason in `error` when not
// all did. A file at the size limit gets no write, and the limit is the
// reason. A write cut short says nothing of why: at the limit that is the
// reason, otherwise a second write of the rest meets it (a full disk) or goes
// through.
ssize_t appendBytes(int fd, std::uintmax_t start, const char* data, std::size_t size, int& error) {
    if (reachesFileSizeLimit(start)) {
        error = EFBIG;
        return -1;
    }
    const ssize_t written = writeSome(fd, data, size);
    error = written < 0 ? errno : 0;
    if (written <= 0 || static_cast<std::size_t>(written) == size)
        return written;
    // Asked of the file itself: where no lock keeps other processes out, its
    // end may lie past start + written.
    std::uintmax_t end = 0;
    if (fileSize(fd, end) && reachesFileSizeLimit(end)) {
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

// Opens `filename` for reading and writing (for writing alone when its user
// may not read it), made when missing and emptied when `truncate` is set,
// without following a link in its place: a link there, whether its target
// exists or not, is refused, as the file helper would write through it.
// Tried as often as the file helper tries its own open. The descriptor, or
// -1 with errno set; `readable` tells whether it reads.
int openWithoutLink(const std::string& filename, bool truncate, bool& readable) {
    const int flags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd = -1;
    for (int tries = 0; tries < 5; ++tries) {
        if (tries > 0)
            details::os::sleep_for_millis(10);
        details::os::create_dir(details::os::dir_name(filename));
        for (const int access : {O_RDWR, O_WRONLY}) {
            do {
                fd = ::open(filename.c_str(), flags | access, 0644);
            } while (fd < 0 && errno == EINTR);
            readable = access == O_RDWR;
            if (fd >= 0 || errno != EACCES)
                break;
        }
        if (fd >= 0 || errno == ELOOP)
            break;
    }
    return fd;
}

bool sameFile(int one, int other) {
    struct stat first {};
    struct stat second {};
    return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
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
    openLog(filename, truncate);
    try {
        liveMark_ = std::make_unique<ZoLiveLogMark>(filename);
        if (!truncate)
            cutOffTornTail();
        ZoLiveSinks::watch(base_sink<Mutex>::mutex_, recordsMutex_, &endAtExit, this);
    } catch (...) {
        ::close(readFd_);
        throw;
    }
}

// Opens the log through the file helper, which follows a link at the path;
// the file is first made or opened at the path itself, and the helper's
// stream must be that very file. That first descriptor is kept, to read the
// log's end by: descriptors of the log are closed only before the sink takes
// any lock on it or once it is done, as closing one ends them.
template <typename Mutex>
void encrypted_file_sink<Mutex>::openLog(const std::string& filename, bool truncate) {
    const std::string failure = "Failed opening file " + filename + " for writing";
    const int own = openWithoutLink(filename, truncate, readable_);
    if (own < 0)
        throw_spdlog_ex(failure, errno);
    try {
        file_helper_.open(filename, false);
    } catch (...) {
        ::close(own);
        throw;
    }
    if (!sameFile(own, ::fileno(file_))) {
        ::close(own);
        file_helper_.close();
        throw_spdlog_ex(failure, ELOOP);
    }
    readFd_ = own;
}

// Appends what is still pending; a write cut short at close is cut back like
// any other.
template <typename Mutex> encrypted_file_sink<Mutex>::~encrypted_file_sink() {
    ZoLiveSinks::forget(base_sink<Mutex>::mutex_);
    {
        const std::lock_guard<std::mutex> lock(recordsMutex_);
        writeLastRecords();
    }
    file_helper_.close();
    ::close(readFd_);
    OPENSSL_cleanse(key_.data(), key_.size());
}

// The process ends with the sink still held, and the exiting thread is not
// inside it. What is pending is appended, after another thread's append in
// progress however long that takes, and nothing after it: a thread that logs
// on is ended by the process in the middle of whatever it does, and a write
// it began could be left cut short.
template <typename Mutex> void encrypted_file_sink<Mutex>::endAtExit(void* sink) {
    auto& self = *static_cast<encrypted_file_sink*>(sink);
    const std::lock_guard<std::mutex> lock(self.recordsMutex_);
    self.writeLastRecords();
    self.ended_ = true;
}

template <typename Mutex> void encrypted_file_sink<Mutex>::writeLastRecords() {
    try {
        dropRecordsOfParent();
        writePending("Failed writing to file ");
    } catch (const spdlog_ex&) {
        // Nobody is left to report to at close.
    }
}

// Keeps hold of the open stream, which the file helper does not hand out.
// The file is opened for appending; its stdio buffer is never used. A forked
// child keeps the descriptor and logs on, but a program the process executes
// must not hold the log open for writing.
template <typename Mutex> file_event_handlers encrypted_file_sink<Mutex>::streamWatch() {
    file_event_handlers handlers;
    handlers.after_open = [this](const filename_t&, std::FILE* file) { file_ = file; };
    handlers.before_close = [this](const filename_t&, std::FILE*) { file_ = nullptr; };
    return handlers;
}

// A crash in the middle of a write leaves the file ending in part of a
// record, or in part of a line that took several records, and a power cut
// can leave zero bytes in place of the last records; a reader stops there,
// before all that is appended after it. That tail is cut off before
// anything is appended, back to the last line that arrived whole; a file
// that does not read as records is left as it is.
template <typename Mutex> void encrypted_file_sink<Mutex>::cutOffTornTail() {
    // Opened before the turn is taken and closed after it ends: closing a
    // descriptor of the file within the turn would end it.
    std::ifstream in(file_helper_.filename(), std::ios::binary);
    const int fd = ::fileno(file_);
    const AppendTurn turn(fd);
    std::uintmax_t size = 0;
    if (!in || !fileSize(fd, size))
        return;
    const std::uintmax_t end = wholeLinesEnd(in, size, key_);
    if (end < size && ::ftruncate(fd, static_cast<off_t>(end)) != 0)
        throwFailure("Failed truncating file ", errno);
    knownEnd_ = std::min(end, size);
}

template <typename Mutex> void encrypted_file_sink<Mutex>::sink_it_(const details::log_msg& msg) {
    const ZoLiveSinks::Inside inside(this);
    memory_buf_t line;
    base_sink<Mutex>::formatter_->format(msg, line);
    const std::lock_guard<std::mutex> lock(recordsMutex_);
    if (ended_)
        return;
    dropRecordsOfParent();
    if (sealRecords(line) && pending_.size() >= PendingCapacity)
        writePending("Failed writing to file ");
}

template <typename Mutex> void encrypted_file_sink<Mutex>::flush_() {
    const ZoLiveSinks::Inside inside(this);
    const std::lock_guard<std::mutex> lock(recordsMutex_);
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

// Appends every pending record in the sink's turn with the other processes
// that append to the file, after cutting off what an earlier write cut short
// left behind. Pending records that cannot be appended are dropped.
template <typename Mutex> void encrypted_file_sink<Mutex>::writePending(const char* failure) {
    if (ended_)
        pending_.clear();
    if (ended_ || (pending_.size() == 0 && !damaged_))
        return;
    const int fd = ::fileno(file_);
    const AppendTurn turn(fd);
    int error = damaged_ ? cutBackToLastWholeRecord(fd) : 0;
    if (error == 0 && turn.held())
        error = cutOffPartLeftByOthers(fd);
    if (error != 0) {
        pending_.clear();
        throwFailure("Failed truncating file ", error);
    }
    if (pending_.size() != 0)
        appendPending(fd, failure);
}

// Appends every pending record in one write, so that the file only ever
// grows by whole records. Within the turn the file ends after a whole
// record, so a write cut short is cut back to its own last whole record
// before any other process appends.
template <typename Mutex>
void encrypted_file_sink<Mutex>::appendPending(int fd, const char* failure) {
    std::uintmax_t start = 0;
    int error = 0;
    ssize_t written = -1;
    if (fileSize(fd, start))
        written = appendBytes(fd, start, pending_.data(), pending_.size(), error);
    else
        error = errno;
    const bool whole = written >= 0 && static_cast<std::size_t>(written) == pending_.size();
    if (written > 0 && !whole) {
        wholeRecordsEnd_ = start + wholeRecordsWithin(pending_, static_cast<std::size_t>(written));
        damaged_ = true;
    }
    if (whole)
        knownEnd_ = start + pending_.size();
    pending_.clear();
    if (whole)
        return;
    const int cutError = damaged_ ? cutBackToLastWholeRecord(fd) : 0;
    if (cutError != 0)
        throwFailure("Failed truncating file ", cutError);
    throwFailure(failure, error);
}

// Cuts the file back to wholeRecordsEnd_. Returns 0, or the error that kept
// the file from being cut.
template <typename Mutex> int encrypted_file_sink<Mutex>::cutBackToLastWholeRecord(int fd) {
    if (::ftruncate(fd, static_cast<off_t>(wholeRecordsEnd_)) != 0)
        return errno;
    damaged_ = false;
    knownEnd_ = wholeRecordsEnd_;
    return 0;
}

// Within the turn: a process killed in the middle of its append (a fatal
// signal ends a long write at a page, and the process never sees it cut
// short) leaves part of a record at the file's end, which no process has
// cut back. The records that others appended since this sink last saw the
// file end after a whole record are walked by their lengths, and what does
// not end a record is cut off. A file that ends where this sink left it
// costs nothing more; one that is shorter was cut back by its writer, to
// the end of a whole record. A log that cannot be read is appended to
// unchecked, as it was before the check. Returns 0, or the error that kept
// the file from being cut.
template <typename Mutex> int encrypted_file_sink<Mutex>::cutOffPartLeftByOthers(int fd) {
    std::uintmax_t size = 0;
    if (!fileSize(fd, size))
        return errno;
    if (size > knownEnd_ && readable_) {
        const std::optional<std::uintmax_t> end = wholeRecordsBetween(readFd_, knownEnd_, size);
        if (end && *end < size && ::ftruncate(fd, static_cast<off_t>(*end)) != 0)
            return errno;
        if (end)
            size = *end;
    }
    knownEnd_ = size;
    return 0;
}

// Throws the failure with the file's name and, when known, the system's
// description of `error`.
template <typename Mutex>
void encrypted_file_sink<Mutex>::throwFailure(const char* failure, int error) const {
    const std::string text = failure + details::os::filename_to_str(file_helper_.filename());
    if (error != 0)
        throw_spdlog_ex(text, error);
    throw_spdlog_ex(text);
}

template class encrypted_file_sink<std::mutex>;

} // namespace sinks
} // namespace spdlog

std::atomic<ZoSecureLogger*> ZoSecureLogger::instance_{nullptr};
std::once_flag ZoSecureLogger::initFlag_;

bool ZoSecureLogger::buildShareInstance(const std::string& logPath, const std::string& key) {
    const std::filesystem::path path = ZoStringUtils::utf8_string_to_path(logPath);
    if (path.empty() || !ZoFileManagerUtils::ensure_output_directory_exists(path))
        return false;
    if (key.size() != ZoRawKeySize)
        return false;
    std::call_once(initFlag_, [&] {
        instance_.store(new ZoSecureLogger(logPath, key), std::memory_order_release);
    });
    return instance_.load(std::memory_order_acquire) != nullptr;
}

ZoSecureLogger& ZoSecureLogger::shareInstance() {
    ZoSecureLogger* const instance = instance_.load(std::memory_order_acquire);
    if (instance == nullptr)
        throw std::runtime_error("SecureLogger not initialized");
    return *instance;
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
