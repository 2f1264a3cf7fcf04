#pragma once

#include <optional>

#include "ZoUtility_Haulmaster.h"

// One engine's hold on the file (device and inode) it writes, beside its
// claims on the file's names, so that no other engine writes that file under
// another name (a hard link): an open-file-description write lock on the
// file's last possible byte, which no data range reaches. The hold keeps a
// descriptor of its own, so it lasts while the engine closes and reopens
// the file between transfers.
class ZoFileHold {
public:
    ZoFileHold() = default;
    ~ZoFileHold();
    ZoFileHold(const ZoFileHold&) = delete;
    ZoFileHold& operator=(const ZoFileHold&) = delete;

    // Holds the file open at `fd` (opened for writing) in place of the one
    // held before, if any. 0 when held, or when no hold can be had there (a
    // file system without open-file-description locks), as a name is then
    // written without a claim; EAGAIN when another engine holds the file.
    int take(int fd);
    void release();

private:
    int mFd = -1;
    std::optional<ZoFileIdentity> mFile;
};
