#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

// How the engine opens one of its local files.
enum class ZoOpenMode {
    Read,   // reading from the start ("rb")
    Update, // reading and writing a file that is there ("rb+")
    Append, // writing behind its end, created when missing ("ab")
    Anew,   // a new, empty file in place of a regular file or of nothing ("wb+")
};

// Which file a path named: its device and inode.
struct ZoFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const ZoFileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const ZoFileIdentity& other) const { return !(*this == other); }
};

// File operations of the engine. Paths are UTF-8 and handed unchanged to the
// POSIX runtime; no operation logs or throws, each reports by its result.
class ZoUtilTransfer {
public:
    ZoUtilTransfer() = delete;

    // Opens only a regular file and never follows a link in the file's own
    // place, so no write of the engine lands outside the file's folder. A
    // new file takes the place of a regular file that is removed first;
    // where its folder refuses that, a file with no other name is emptied
    // and written in place.
    // 0 on success, else the system's error number: ELOOP for a link,
    // EISDIR for a folder, ENXIO for any other kind of file.
    static int openRegularFile(FILE** file, const std::string& path, ZoOpenMode mode);
    // A descriptor of the regular file, opened by the same checks for a use
    // that neither reads nor writes it (a lock); -1 with errno set.
    static int openRegularDescriptor(const std::string& path, int flags);
    // The path's last element is no longer than the file system of its
    // folder takes (of its nearest existing ancestor while the folder is not
    // there yet), and the whole path fits a system call.
    static bool nameFitsFolder(const std::string& path);

    // 0 on success, else the runtime's error number; the slot holds the
    // stream, or null when the open failed.
    static int fopen_s_utf8(FILE** file, const char* path, const char* mode);
    // False only for an empty path; a failed removal still gives true.
    static bool removeFile(const std::string& path);
    // The size of the regular file that opens for reading by the checks of
    // openRegularFile; -1 for anything else, a link included.
    static int64_t regularFileSize(const std::string& path);
    // Only a readable regular file, no link, exists.
    static bool fileExist(const std::string& path);
    // 0 for an empty, missing or unreadable file and for what is no regular
    // file.
    static int64_t fileSize(const std::string& path);
    // Renames source onto target, replacing it atomically (a link at the
    // target is replaced, never followed). Refuses a source that is no
    // regular file itself, and a target that names the source in other
    // letter case or is another name of the same file (a hard link).
    static bool moveFile(const std::string& source, const std::string& target);

    // The file the path names, a link taken as itself; none when nothing is
    // there.
    static std::optional<ZoFileIdentity> identityAt(const std::string& path);
    static std::optional<ZoFileIdentity> identityOf(int fd);
    // An open-file-description write lock on `length` bytes of the file open
    // on `fd` from `start` (a length of 0 reaches past its end), taken
    // without waiting: 0 when taken, EAGAIN when another open file holds a
    // lock there, else the system's error number.
    static int lockForWriting(int fd, off_t start, off_t length);
    // Another open file holds a lock on those bytes.
    static bool isLockedElsewhere(int fd, off_t start, off_t length);
    // A hidden name beside `path`, in its folder: "." and the file's name
    // with `suffix`. Where the whole would not fit a folder entry or a system
    // call, the name is cut short and followed by "~" and a digest of the
    // whole name, so that two names never share a hidden name.
    static std::string hiddenSiblingPath(const std::string& path, const std::string& suffix);
    // The suffixes of the engine's hidden names: a claim's file and a whole
    // file's fresh copy.
    static constexpr const char* kClaimSuffix = ".haulmaster-claim";
    static constexpr const char* kFreshCopySuffix = ".haulmaster-partial";
    // The path's last element is one of the engine's hidden names, which
    // are never a host's file.
    static bool isHiddenName(const std::string& path);
};
