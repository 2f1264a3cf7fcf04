#pragma once

#include <string>

// One engine's claim on a destination and on every file written for it (its
// block files and its fresh copy), so that no other engine, in this process
// or another, writes them at the same time: an open-file-description write
// lock on a hidden file beside the destination. That file is never renamed,
// so the claim holds through every rename onto the destination, and the lock
// goes with the claiming process, however it ends.
class ZoDestinationClaim {
public:
    explicit ZoDestinationClaim(std::string destination);
    ~ZoDestinationClaim();
    ZoDestinationClaim(const ZoDestinationClaim&) = delete;
    ZoDestinationClaim& operator=(const ZoDestinationClaim&) = delete;

    // Takes the claim, or keeps it while its file is still the one locked
    // (one that was removed meanwhile is taken anew). 0 when held; EAGAIN
    // when another engine holds it; else the system's error number of the
    // claim file, which is never followed when it is a link.
    int take();
    // Held, and its file not removed meanwhile: no other engine can hold it.
    bool isHeld() const { return mFd >= 0 && namesLockedFile(); }
    // Lets the claim go and removes its file while it still holds it.
    void release();

    // The hidden file that carries the claim on `destination`.
    static std::string claimFilePath(const std::string& destination);

private:
    bool namesLockedFile() const;

    std::string mPath;
    int mFd = -1;
};
