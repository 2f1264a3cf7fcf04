#pragma once

#include <optional>
#include <string>

#include "ZoUtility_Haulmaster.h"

// One engine's claim on one name it writes (a destination, a block file, a
// fresh copy), so that no other engine, in this process or another, writes,
// takes or removes that name while this one does: an open-file-description
// write lock on a hidden file beside the name. That file is never renamed,
// so the claim holds through every rename onto the name, and the lock goes
// with the claiming process, however it ends. The claim file holds one byte
// that says what the name was written as, so that an engine can tell a
// block file a dead engine left unfinished from a file that only carries
// a block file's name.
class ZoFileClaim {
public:
    // What the claimed name is written as.
    enum class Role : char { File = 'f', Block = 'b', FreshCopy = 'p' };

    ZoFileClaim(const std::string& name, Role role);
    ~ZoFileClaim();
    ZoFileClaim(const ZoFileClaim&) = delete;
    ZoFileClaim& operator=(const ZoFileClaim&) = delete;

    // Takes the claim, or keeps it while its file is still the one locked
    // (one that was removed meanwhile is taken anew). 0 when held; EAGAIN
    // when another engine holds it; EEXIST when the claim's path holds a
    // file that no engine made for a claim, which is left alone; else the
    // system's error number of the claim file, which is never followed when
    // it is a link.
    int take();
    // Held, and its file not removed meanwhile: no other engine can hold it.
    bool isHeld() const { return mFd >= 0 && namesLockedFile(); }
    // This engine may write and remove the name: it holds the claim, or the
    // last take found that no claim can be had there (a folder it may not
    // write, a read-only file system, no open-file-description locks), and
    // the name is then written as it was before claims.
    bool owns() const { return mUnavailable || isHeld(); }
    // The claim is held and was taken over from an engine that no longer
    // runs and wrote the name in the same role: what that engine left under
    // the name is its unfinished data.
    bool leftByDeadEngine() const { return mLeftByDeadEngine && isHeld(); }
    // The regular file that lay under the name when the claim was taken over
    // from a dead engine; none when there was none, or the claim was not
    // left.
    std::optional<ZoFileIdentity> leftFile() const {
        return leftByDeadEngine() ? mLeftFile : std::nullopt;
    }
    // Gives the name up: the claim goes, its file removed while still held.
    void release();

    // The hidden file that carries the claim.
    const std::string& path() const { return mPath; }
    static std::string claimFilePath(const std::string& name);
    // A running engine holds the name's claim, or a dead engine left it in
    // `role`: whatever lies under the name is an engine's.
    static bool isEngineName(const std::string& name, Role role);

private:
    int lockClaimFile();
    int settleClaimFile(bool made);
    bool namesLockedFile() const;

    std::string mName;
    std::string mPath;
    Role mRole;
    int mFd = -1;
    bool mUnavailable = false;
    bool mLeftByDeadEngine = false;
    std::optional<ZoFileIdentity> mLeftFile;
};
