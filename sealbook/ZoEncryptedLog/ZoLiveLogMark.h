#pragma once

// The mark by which a log that a sink holds open is told from one that no
// writer holds: an open-file-description read lock on one byte far past any
// record, which the sink holds for as long as it has the log open. The lock
// belongs to the open file, so a forked child that shares it keeps the mark,
// and read locks let any number of sinks, of any process, hold it at once.
// Internal to libsealbook.

#include <sys/types.h>

#include <limits>
#include <string>

// The marked byte. The sink's own whole-file locks stop short of it.
constexpr off_t ZoLiveLogMarkOffset = std::numeric_limits<off_t>::max();

// Held by a sink for its whole life. It takes over `fd`, an open file of its
// own, for reading, on the log; -1 (the log may not be read) or a file
// system without such locks leaves the log unmarked.
class ZoLiveLogMark {
public:
    explicit ZoLiveLogMark(int fd);
    ~ZoLiveLogMark();

    ZoLiveLogMark(const ZoLiveLogMark&) = delete;
    ZoLiveLogMark& operator=(const ZoLiveLogMark&) = delete;

private:
    int fd_ = -1;
};

// Whether a sink holds the log `name` open; `name` is taken relative to the
// open folder `folder`, or to the working folder with AT_FDCWD. A log that
// cannot be opened for reading, or whose file system has no such locks,
// shows no mark.
bool isLiveLog(int folder, const char* name);

// Whether a sink holds open the file open on `fd`, by whatever name.
bool isLiveLogFile(int fd);
