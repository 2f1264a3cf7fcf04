#include "ZoLoggerUtils/ZoSecureLogger.h"

#include "ZoEncodingUtils/ZoStringUtils.h"
#include "ZoEncryptedLogRecord.h"
#include "ZoFileIdentity.h"
#include "ZoFileLock.h"
#include "ZoFileManagerUtils.h"
#include "ZoFileRead.h"
#include "ZoFileSizeLimit.h"
#include "ZoForkGeneration.h"
#include "ZoLiveLogMark.h"
#include "ZoLiveSinks.h"
#include "ZoLogTail.h"
#include "ZoRecordWalk.h"

#include <openssl/crypto.h>
#include <spdlog/details/os.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace spdlog {
namespace sinks {

namespace {

// Records gather up to this size before they are appended; a larger message
// is appended as soon as it is sealed.
constexpr std::size_t PendingCapacity = 64 * 1024;

// The file whose turn the calling thread holds, or waits for, marked before
// it asks and until after it has let go. Read by the end of the process,
// which a signal handler may run on this thread: a turn the thread will
// never let go stands in the way of every other sink's on the file.
// Initial-exec storage is reached without a call that could allocate.
struct TurnMark {
    bool marked;
    dev_t device;
    ino_t inode;
};
thread_local TurnMark turnOfThread __attribute__((tls_model("initial-exec"))) = {false, 0, 0};

// Whether the file system has no such locks to give, as opposed to a lock
// call that failed.
bool noLocksHere(int error) {
    return error == ENOLCK || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

// The sink's turn with every other sink that appends to the file, of this
// process or another: a write lock on the whole file but its last possible
// byte, the live-log mark, which every sink takes for each append and cut.
// It is an open-file-description lock, taken through the sink's own open
// file, so
// - no deadlock check of the kernel stands in the way: that check takes a
//   process for one owner, and reports a deadlock where threads of two
//   processes each wait for the other's turn on another log, though none
//   is held waiting;
// - two sinks of one process on one file take turns as well;
// - no descriptor of the file closed elsewhere in the process ends it.
// A forked child shares its parent's open files, so the sink opens one of
// its own in the child before it takes a turn there. The turn is waited for
// as long as another holds it. Where the file system has no such locks,
// appends go on without turns and nothing is cut for others.
class AppendTurn {
public:
    AppendTurn(int fd, dev_t device, ino_t inode) : fd_(fd) {
        if (fd < 0) {
            error_ = errno != 0 ? errno : EBADF;
            return;
        }
        turnOfThread = {true, device, inode};
        struct flock whole = lockRange(F_WRLCK, 0, ZoLiveLogMarkOffset);
        const int error = applyLock(fd, F_OFD_SETLKW, whole);
        held_ = error == 0;
        if (!held_) {
            turnOfThread.marked = false;
            error_ = noLocksHere(error) ? 0 : error;
        }
    }
    // 0 when the turn is held, or the file system has no locks to give.
    int error() const { return error_; }
    bool held() const { return held_; }
    ~AppendTurn() {
        if (!held_)
            return;
        struct flock whole = lockRange(F_UNLCK, 0, ZoLiveLogMarkOffset);
        applyLock(fd_, F_OFD_SETLK, whole);
        turnOfThread.marked = false;
    }

    AppendTurn(const AppendTurn&) = delete;
    AppendTurn& operator=(const AppendTurn&) = delete;

private:
    int fd_;
    bool held_ = false;
    int error_ = 0;
};

// Whether the calling thread holds, or waits for, the turn on the file.
bool threadHoldsTurnOn(dev_t device, ino_t inode) {
    return turnOfThread.marked && turnOfThread.device == device && turnOfThread.inode == inode;
}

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
    ZoRecordWalk walk(records.data(), size);
    while (walk.next() == ZoRecordWalk::Step::record) {
    }
    return static_cast<std::size_t>(walk.at());
}

// Where the walk's records stop being whole: the start of a record that does
// not end within the walk, which can then hold no whole record; the walk's
// end `to` when they fill it, or when what the walk reads is not records
// (nothing is to be cut then).
std::uintmax_t endOfWholeRecords(ZoRecordWalk& walk, std::uintmax_t to) {
    ZoRecordWalk::Step step;
    while ((step = walk.next()) == ZoRecordWalk::Step::record) {
    }
    return step == ZoRecordWalk::Step::truncated ? walk.at() : to;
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
// may not read it), made when missing, without following a link in its
// place and without waiting for anything: a link there, whether its target
// exists or not, is refused, as the file helper would write through it, and
// a FIFO opens at once, to be refused by the caller. Tried as often as the
// file helper tries its own open. The descriptor, or -1 with errno set;
// `readable` tells whether it reads.
int openWithoutLink(const std::string& filename, bool& readable) {
    const int flags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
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
    ownGeneration_ = forkGeneration_;
    pending_.reserve(PendingCapacity);
    openLog(filename);
    try {
        liveMark_ = std::make_unique<ZoLiveLogMark>(openOwnFile(O_RDONLY));
        settleOpenedLog(truncate);
        ZoLiveSinks::watch(base_sink<Mutex>::mutex_, recordsMutex_, &endAtExit, this);
    } catch (...) {
        ::close(ownFd_);
        throw;
    }
}

// Opens the log through the file helper, which follows a link at the path;
// the file is first made or opened at the path itself, without waiting,
// checked to be a regular file, and the helper's stream must be that very
// file. That first descriptor is kept as the sink's own open file.
template <typename Mutex> void encrypted_file_sink<Mutex>::openLog(const std::string& filename) {
    const std::string failure = "Failed opening file " + filename + " for writing";
    const int own = openWithoutLink(filename, readable_);
    if (own < 0)
        throw_spdlog_ex(failure, errno);
    struct stat status {};
    if (::fstat(own, &status) != 0) {
        const int error = errno;
        ::close(own);
        throw_spdlog_ex(failure, error);
    }
    // A FIFO would hold every write, with the log's turn, until something
    // reads it, and a device is no log.
    if (!S_ISREG(status.st_mode)) {
        ::close(own);
        throw_spdlog_ex(failure + ": not a regular file");
    }
    try {
        file_helper_.open(filename, false);
    } catch (...) {
        ::close(own);
        throw;
    }
    if (!isSameFile(own, ::fileno(file_))) {
        ::close(own);
        file_helper_.close();
        throw_spdlog_ex(failure, ELOOP);
    }
    ownFd_ = own;
    device_ = status.st_dev;
    inode_ = status.st_ino;
}

// Another open file of the log, apart from the sink's own, opened with
// `access`: through the process's descriptor table, or, where that is not
// to be had, at the log's path again, only while the path still leads to
// the log. -1 with errno set when neither opens.
template <typename Mutex> int encrypted_file_sink<Mutex>::openOwnFile(int access) const {
    const int fd = reopenOpenFile(ownFd_, access);
    if (fd >= 0)
        return fd;
    const int error = errno;
    int atPath = -1;
    do {
        atPath = ::open(file_helper_.filename().c_str(),
                        access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (atPath < 0 && errno == EINTR);
    if (atPath >= 0 && isSameFile(atPath, ownFd_))
        return atPath;
    if (atPath >= 0)
        ::close(atPath);
    errno = error;
    return -1;
}

// The sink's own open file, through which it takes its turns and reads the
// log. A forked child shares its parent's: in the child's first turn the
// sink opens one of its own, for reading where it read before, and puts it
// in place of the shared one, which the parent keeps. -1 with errno set when
// none opens.
template <typename Mutex> int encrypted_file_sink<Mutex>::ownFile() {
    const unsigned generation = forkGeneration();
    if (generation == ownGeneration_)
        return ownFd_;
    const int fd = openOwnFile(readable_ ? O_RDWR : O_WRONLY);
    if (fd < 0)
        return -1;
    const int placed = ::dup3(fd, ownFd_, O_CLOEXEC);
    const int error = errno;
    ::close(fd);
    if (placed < 0) {
        errno = error;
        return -1;
    }
    ownGeneration_ = generation;
    return ownFd_;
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
    ::close(ownFd_);
    OPENSSL_cleanse(key_.data(), key_.size());
}

// The process ends with the sink still held, and the exiting thread is not
// inside it. What is pending is appended, after another thread's append in
// progress however long that takes, and nothing after it: a thread that logs
// on is ended by the process in the middle of whatever it does, and a write
// it began could be left cut short. A sink whose file's turn the exiting
// thread holds through another sink (a signal handler that exits in the
// middle of that sink's append) is left as it is: the turn will never be let
// go, and another thread of this sink may be waiting for it.
template <typename Mutex> void encrypted_file_sink<Mutex>::endAtExit(void* sink) {
    auto& self = *static_cast<encrypted_file_sink*>(sink);
    if (threadHoldsTurnOn(self.device_, self.inode_))
        return;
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

// In a turn, so that no other sink appends meanwhile: empties the log, or
// cuts off the torn tail of one opened to append.
template <typename Mutex> void encrypted_file_sink<Mutex>::settleOpenedLog(bool truncate) {
    const int fd = ownFd_;
    const AppendTurn turn(fd, device_, inode_);
    if (turn.error() != 0)
        throw_spdlog_ex("Failed opening file " + file_helper_.filename() + " for writing",
                        turn.error());
    if (!truncate) {
        cutOffTornTail(fd);
        return;
    }
    if (::ftruncate(fd, 0) != 0)
        throwFailure("Failed truncating file ", errno);
    rememberEnd(fd, 0);
}

// A crash in the middle of a write leaves the file ending in part of a
// record, or in part of a line that took several records, and a power cut
// can leave zero bytes in place of the last records; a reader stops there,
// before all that is appended after it. That tail is cut off before
// anything is appended, back to the last line that arrived whole; a file
// that does not read as records is left as it is, and so is one its user
// may not read. The log is read through the sink's own descriptor.
template <typename Mutex> void encrypted_file_sink<Mutex>::cutOffTornTail(int fd) {
    std::uintmax_t size = 0;
    if (!readable_ || !fileSize(fd, size))
        return;
    const std::uintmax_t end = wholeLinesEnd(fd, size, key_);
    if (end < size && ::ftruncate(fd, static_cast<off_t>(end)) != 0)
        throwFailure("Failed truncating file ", errno);
    rememberEnd(fd, std::min(end, size));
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

// Appends every pending record in the sink's turn with every other sink that
// appends to the file, after cutting off what a write cut short left behind.
// Without its turn a sink neither appends nor cuts, and the pending records
// are dropped.
template <typename Mutex> void encrypted_file_sink<Mutex>::writePending(const char* failure) {
    if (ended_)
        pending_.clear();
    if (ended_ || (pending_.size() == 0 && !damaged_))
        return;
    const int fd = ownFile();
    const AppendTurn turn(fd, device_, inode_);
    if (turn.error() != 0) {
        pending_.clear();
        throwFailure(failure, turn.error());
    }
    std::uintmax_t end = 0;
    int error = 0;
    if (turn.held())
        error = cutOffPartLeftBehind(fd, end);
    else if (!fileSize(fd, end))
        error = errno;
    if (error != 0) {
        pending_.clear();
        throwFailure("Failed truncating file ", error);
    }
    if (pending_.size() != 0)
        appendPending(fd, end, failure);
}

// Appends every pending record in one write to the file, which ends at
// `start`, so that it only ever grows by whole records. In the turn the file
// ends after a whole record, so a write cut short is cut back to its own
// last whole record before any other sink appends.
template <typename Mutex>
void encrypted_file_sink<Mutex>::appendPending(int fd, std::uintmax_t start, const char* failure) {
    int error = 0;
    const ssize_t written =
        appendBytes(::fileno(file_), start, pending_.data(), pending_.size(), error);
    const bool all = written >= 0 && static_cast<std::size_t>(written) == pending_.size();
    std::size_t whole = pending_.size();
    if (!all)
        whole = written > 0 ? wholeRecordsWithin(pending_, static_cast<std::size_t>(written)) : 0;
    if (whole > 0) {
        knownEnd_ = start + whole;
        knownEndBytesSize_ = sizeof knownEndBytes_;
        std::memcpy(knownEndBytes_, pending_.data() + whole - sizeof knownEndBytes_,
                    sizeof knownEndBytes_);
    } else {
        rememberEnd(fd, start);
    }
    pending_.clear();
    if (all)
        return;
    if (written > static_cast<ssize_t>(whole) &&
        ::ftruncate(fd, static_cast<off_t>(start + whole)) != 0) {
        damaged_ = true;
        damagedCut_ = start + whole;
        damagedEnd_ = start + static_cast<std::size_t>(written);
        throwFailure("Failed truncating file ", errno);
    }
    throwFailure(failure, error);
}

// Where the file ends after a whole record: `end`, with the bytes just
// before it read from the file, so that a later turn can tell whether it is
// still a record boundary there. A file that cannot be read leaves none
// known but its start, from which a later walk begins.
template <typename Mutex> void encrypted_file_sink<Mutex>::rememberEnd(int fd, std::uintmax_t end) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uintmax_t>(end, sizeof knownEndBytes_));
    const bool known =
        size == 0 || (readable_ && readAt(fd, end - size, knownEndBytes_, size) == size);
    knownEnd_ = known ? end : 0;
    knownEndBytesSize_ = known ? size : 0;
}

// In the turn, before the sink appends: a process killed in the middle of
// its append (a fatal signal ends a long write at a page, and the process
// never sees it cut short), or a write of this sink's own whose cut-back
// failed, leaves part of a record at the file's end. The records that others
// appended since this sink last saw the file end after a whole record are
// walked by their lengths, and the part of a record that ends the file is
// cut off. The walk starts there only while the file still holds the bytes
// this sink saw before that point, so that it is a record boundary of the
// file as it is now; a file emptied or rewritten since (a second instance of
// the host that opened the log emptying it, copy-and-truncate rotation) is
// walked from its start. A cut removes only what cannot be a whole record,
// and a file that does not read as records up to its end is not cut at all.
// A file that ends where this sink left it costs one read of those bytes;
// a log that cannot be read is appended to unchecked, as before the check.
// Sets `end` to where the file then ends. Returns 0, or the error that kept
// the file from being cut.
template <typename Mutex>
int encrypted_file_sink<Mutex>::cutOffPartLeftBehind(int fd, std::uintmax_t& end) {
    if (!fileSize(fd, end))
        return errno;
    std::uintmax_t wholeEnd = end;
    if (readable_) {
        std::optional<ZoRecordWalk> walk;
        if (end >= knownEnd_) {
            walk.emplace(fd, knownEnd_, end);
            if (!walk->follows(knownEndBytes_, knownEndBytesSize_))
                walk.reset();
        }
        if (!walk)
            walk.emplace(fd, 0, end);
        wholeEnd = endOfWholeRecords(*walk, end);
    } else if (damaged_ && end == damagedEnd_) {
        // Nothing was appended after the write cut short.
        wholeEnd = damagedCut_;
    }
    if (wholeEnd < end && ::ftruncate(fd, static_cast<off_t>(wholeEnd)) != 0)
        return errno;
    end = wholeEnd;
    damaged_ = false;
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
