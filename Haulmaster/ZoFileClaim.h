#pragma once

#include <string>

// One engine's claim on one name it writes (a destination, a block file, a
// fresh copy), so that no other engine, in this process or another, writes,
// takes or removes that name while this one does: an open-file-description
// write lock on a hidden file beside the name. That file is never renamed,
// so the claim holds through every rename onto the name, and the lock goes
// with the claiming process, however it ends.
class ZoFileClaim {
public:
    explicit ZoFileClaim(const std::string& name);
    ~ZoFileClaim();
    ZoFileClaim(const ZoFileClaim&) = delete;
    ZoFileClaim& operator=(const ZoFileClaim&) = delete;

    // Takes the claim, or keeps it while its file is still the one locked
    // (one that was removed meanwhile is taken anew). 0 when held; EAGAIN
    // when another engine holds it; else the system's error number of the
    // claim file, which is never followed when it is a link.
    int take();
    // Held, and its file not removed meanwhile: no other engine can hold it.
    bool isHeld() const { return mFd >= 0 && namesLockedFile(); }
    // This engine may write and remove the name: it holds the claim, or the
    // last take found that no claim can be had there (a folder it may not
    // write, a read-only file system, no open-file-description locks), and
    // the name is then written as it was before claims.
    bool owns() const { return mUnavailable || isHeld(); }
    // Gives the name up: the claim goes, its file removed while still held.
    void release();

    // The hidden file that carries the claim.
    const std::string& path() const { return mPath; }
    static std::string claimFilePath(const std::string& name);

private:
    int lockClaimFile();
    bool namesLockedFile() const;

    std::string mPath;
    int mFd = -1;
    bool mUnavailable = false;
};
