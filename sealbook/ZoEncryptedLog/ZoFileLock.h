#pragma once

// Record locks on whole files or ranges of them, as the log's writers, its
// live-log mark and the tools' outputs take them. Internal to libsealbook.

#include <fcntl.h>
#include <sys/types.h>

// A lock of `type` (F_RDLCK, F_WRLCK or F_UNLCK) on `length` bytes from
// `start`; a length of 0 reaches past the file's end, however far it grows.
struct flock lockRange(short type, off_t start = 0, off_t length = 0);

// Sets, waits for, tests or removes `lock` on the file open on `fd` through
// `command` (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK and their process-owned
// forms), repeated while a signal interrupts it. Returns 0, or the system's
// error. A test leaves in `lock` what stands in its way, or F_UNLCK.
int applyLock(int fd, int command, struct flock& lock);

// A new open file description of the file open on `fd`, opened with `flags`
// (O_RDONLY, O_WRONLY or O_RDWR and the like; never O_CREAT) through the
// process's own descriptor table, so that it is that very file whatever its
// path now names. Open-file-description locks taken through it are its own,
// apart from those of `fd`'s, which a forked child shares with its parent.
// -1 with errno set when it cannot be opened (no /proc, no permission).
int reopenOpenFile(int fd, int flags);
