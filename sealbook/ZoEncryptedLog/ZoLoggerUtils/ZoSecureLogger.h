#pragma once

#include "ZoSealbookExport.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

class ZoLiveLogMark;
class ZoRecordSealer;

namespace spdlog {
namespace sinks {

// Encrypts every formatted record on its own and appends it to the log file
// as one length-prefixed record, or as several consecutive ones when it is
// longer than a reader takes. Records gather in the sink's own buffer and
// reach the file in appends of whole records only, each taking its turn with
// the other processes that append to the file, so they never tear each
// other's records; they are not flushed one by one.
template <typename Mutex> class ZO_SEALBOOK_EXPORT encrypted_file_sink : public base_sink<Mutex> {
public:
    encrypted_file_sink(const std::string& filename, const std::string& key, bool truncate);
    ~encrypted_file_sink() override;

protected:
    void sink_it_(const details::log_msg& msg) override;
    void flush_() override;

private:
    file_event_handlers streamWatch();
    void openLog(const std::string& filename);
    int openOwnFile(int access) const;
    int ownFile();
    static void endAtExit(void* sink);
    void writeLastRecords();
    void settleOpenedLog(bool truncate);
    void cutOffTornTail(int fd);
    void dropRecordsOfParent();
    bool sealRecords(const memory_buf_t& line);
    void writePending(const char* failure);
    void appendPending(int fd, std::uintmax_t start, const char* failure);
    int cutOffPartLeftBehind(int fd, std::uintmax_t& end);
    void rememberEnd(int fd, std::uintmax_t end);
    [[noreturn]] void throwFailure(const char* failure, int error) const;

    std::string key_;
    details::file_helper file_helper_;
    std::unique_ptr<ZoRecordSealer> sealer_;
    // Whole records not yet appended to the file.
    memory_buf_t pending_;
    // The fork generation in which pending_ was filled.
    unsigned forkGeneration_ = 0;
    std::FILE* file_ = nullptr;
    // The log opened at its path itself, for reading too where its user may
    // read it (readable_): an open file of the sink's own, apart from the
    // file helper's and from every other sink's, through which it takes its
    // turns. A forked child opens one of its own in its first turn.
    int ownFd_ = -1;
    bool readable_ = false;
    // The fork generation whose process opened ownFd_.
    unsigned ownGeneration_ = 0;
    // The log's device and inode.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // Where the file ended after a whole record as this sink last saw it in
    // its turn, and the bytes just before that point then (as many as
    // knownEndBytesSize_): while the file still holds them there, that
    // point is a record boundary of the file as it is now.
    std::uintmax_t knownEnd_ = 0;
    unsigned char knownEndBytes_[16] = {};
    std::size_t knownEndBytesSize_ = 0;
    // A write was cut short, and the part of a record it left, which ended
    // the file at damagedEnd_, could not be cut off back to damagedCut_; in
    // a log the sink reads, its next turn's walk finds it anyway.
    bool damaged_ = false;
    std::uintmax_t damagedCut_ = 0;
    std::uintmax_t damagedEnd_ = 0;
    // Held from the open on, so that the tools leave the log alone.
    std::unique_ptr<ZoLiveLogMark> liveMark_;
    // Guards what follows the formatting of a record: the records not yet
    // appended and their appends. Taken within the sink's calls, which
    // mark the thread as inside the sink before they take it, and by the
    // end of the process, which never takes the base's mutex: a signal
    // handler that exits may have stopped its thread holding that one.
    std::mutex recordsMutex_;
    // The process has ended with the sink still held: nothing more is
    // appended.
    bool ended_ = false;
};

extern template class encrypted_file_sink<std::mutex>;

} // namespace sinks
} // namespace spdlog

// The process-wide encrypted log.
class ZO_SEALBOOK_EXPORT ZoSecureLogger {
public:
    // Creates the single logger on the first call whose checks pass; later
    // calls only repeat the checks. Returns false when a check fails (an
    // empty path, a file already at the path, a folder that cannot be made,
    // a key not 32 bytes long), true when the logger exists. When the log
    // file cannot be opened (no permission, a read-only file system, a link
    // or anything but a regular file at the path) it throws the
    // spdlog::spdlog_ex that says why, and no logger exists; a later call
    // tries again.
    static bool buildShareInstance(const std::string& logPath, const std::string& key);
    // Throws std::runtime_error until a build has succeeded.
    static ZoSecureLogger& shareInstance();

    ZoSecureLogger(const std::string& logPath, const std::string& key);
    ~ZoSecureLogger();

    ZoSecureLogger(const ZoSecureLogger&) = delete;
    ZoSecureLogger& operator=(const ZoSecureLogger&) = delete;

    std::shared_ptr<spdlog::logger> get();

private:
    std::shared_ptr<spdlog::logger> logger_;

    // Published whole to threads that ask for it while it is being built,
    // and never destroyed, so that a thread still logging through it while
    // the process exits finds it; its sink's records are written at exit.
    static std::atomic<ZoSecureLogger*> instance_;
    static std::once_flag initFlag_;
};
