#include "ZoFolderCryptoUtils.h"

#include "ZoCreationMask.h"
#include "ZoEncryptedLogRecord.h"
#include "ZoFileCryptoTarget.h"
#include "ZoFileIdentity.h"
#include "ZoFileRead.h"
#include "ZoFileSizeLimit.h"
#include "ZoLiveLogMark.h"
#include "ZoOutputFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string EncryptedSuffix = "_encrypted";
const std::string DecryptedSuffix = "_decrypted";

bool endsWith(const std::string& stem, const std::string& suffix) {
    return stem.size() > suffix.size() &&
           stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The open file `fd` opens with the length field of a record a writer
// makes: a ciphertext of whole blocks. Plain text never holds the zero byte
// that such a length needs.
bool startsWithRecord(int fd) {
    unsigned char length[ZoRecordLengthSize];
    if (readAt(fd, 0, length, sizeof length) != sizeof length)
        return false;
    const std::uint32_t value = getRecordLength(length);
    return value >= ZoRecordIvSize + ZoRecordIvSize && isValidRecordLength(value) &&
           value % ZoRecordIvSize == 0;
}

// `fd` is the file opened for reading, or -1 when it could not be.
bool isEncryptedLog(const fs::path& file, int fd) {
    return endsWith(file.stem().string(), EncryptedSuffix) || (fd >= 0 && startsWithRecord(fd));
}

bool isDecryptedLog(const fs::path& file, int) {
    return endsWith(file.stem().string(), DecryptedSuffix);
}

bool isIvFile(const fs::path& file) {
    return file.extension() == ".iv";
}

// What sets the two folder tools apart.
struct Direction {
    bool (*select)(const fs::path&);
    bool (*alreadyConverted)(const fs::path&, int);
    bool (*keepFromCopy)(const fs::path&);
    fs::path (*outputPath)(const fs::path&, const fs::path&);
    ZoFileCryptoOutcome (*convert)(const fs::path&, const std::string&, const ZoFileCryptoTarget&);
    bool (*isConversion)(const fs::path&, const std::string&, const ZoFileCryptoTarget&);
    const char* progressLine;
    const char* passOverLine;
    const char* failureLine;
    const char* successLine;
    const char* closingLine;
};

bool never(const fs::path&) {
    return false;
}

const Direction Encryption{
    ZoFolderCryptoUtils::shouldEncrypt,
    isEncryptedLog,
    never,
    ZoFolderCryptoUtils::getEncryptedOutputPath,
    encryptFileInto,
    isEncryptionOf,
    "Encrypting: ",
    "Skipping encrypted log: ",
    "  -> Encryption failed!",
    "  -> Encrypted to: ",
    "\nEncryption complete. Success: ",
};

const Direction Decryption{
    ZoFolderCryptoUtils::shouldDecrypt,
    isDecryptedLog,
    isIvFile,
    ZoFolderCryptoUtils::getDecryptedOutputPath,
    decryptFileInto,
    isDecryptionOf,
    "Decrypting: ",
    "Skipping decrypted log: ",
    "  -> Decryption failed!",
    "  -> Decrypted to: ",
    "\nDecryption complete. Success: ",
};

// Whether `path` lies within `folder`; both are canonical.
bool isWithin(const fs::path& path, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
           folder.end();
}

// An empty log may be one whose writer holds its first records still: in
// place it is left where that writer writes.
bool isEmpty(const fs::path& file) {
    std::error_code ec;
    return fs::file_size(file, ec) == 0 && !ec;
}

[[noreturn]] void throwError(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Links followed. An entry that is gone, or a link that leads to no file
// (its target missing, or a loop of links), is no regular file; any other
// error is thrown.
bool isRegularFile(const fs::path& entry) {
    std::error_code ec;
    const fs::file_status status = fs::status(entry, ec);
    if (ec && ec != std::errc::too_many_symbolic_link_levels)
        throw fs::filesystem_error("cannot get file status", entry, ec);
    return fs::is_regular_file(status);
}

// A descriptor closed with its scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

// Opens the entry `path` for reading, its status in `status`; -1 with errno
// set when it cannot be opened. Never waits: a FIFO that someone put in a
// file's place after the walk listed it would wait for a writer for ever.
int openEntry(const fs::path& path, struct stat& status) {
    const int fd = openForReading(AT_FDCWD, path.c_str());
    if (fd >= 0 && ::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Writes what is left of `in` to `out`, a new empty file; false with errno
// set. At the file-size limit the copy fails with the limit as the reason,
// since a write that began there would end the process.
bool copyBytes(int in, int out) {
    char buffer[65536];
    const std::optional<std::uintmax_t> limit = fileSizeLimit();
    std::uintmax_t end = 0;
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        for (ssize_t done = 0; done < got;) {
            if (limit && end + static_cast<std::uintmax_t>(done) >= *limit) {
                errno = EFBIG;
                return false;
            }
            const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno != EINTR)
                return false;
            done += std::max<ssize_t>(put, 0);
        }
        end += static_cast<std::uintmax_t>(got);
    }
}

// Copies `source`, open on `in` with the status `from`, to `target`, the
// file of that name in `folder`, whole or not at all, with the source's
// permission bits but never its set-id or sticky bits, which would give the
// runner's rights to the file. A source that is no regular file, and a
// target that is the source itself, are refused. Throws a file-system error.
void copyInto(int in, const struct stat& from, const fs::path& source, const ZoOutputFolder& folder,
              const fs::path& target) {
    if (!S_ISREG(from.st_mode))
        throw fs::filesystem_error("cannot copy file", source,
                                   std::make_error_code(std::errc::not_supported));
    const std::string name = target.filename().string();
    if (namesFile(folder.descriptor(), name.c_str(), 0, from))
        throw fs::filesystem_error("cannot copy file", source, target,
                                   std::make_error_code(std::errc::file_exists));
    ZoOutputFile out(folder.descriptor(), target, false, ZoOutputFile::Existing::replace);
    out.create(from.st_mode & 0777);
    out.setPermissions(from.st_mode & 0777);
    if (!copyBytes(in, out.descriptor()))
        throwError("cannot copy file", target, errno);
    out.commit();
}

void reportCopyFailure(const fs::path& source, const fs::path& target,
                       const std::exception& error) {
    std::cerr << "Error copying file " << source << " to " << target << ": " << error.what()
              << std::endl;
}

// One call of a folder tool. The tree is listed before the first file is
// written, and every file the call writes is remembered, so that the walk
// never takes up its own output and never writes one file twice. The
// destination is opened once, and every output is reached below it folder
// by folder, never through a link.
class FolderWalk {
public:
    FolderWalk(const Direction& direction, const fs::path& input, const std::string& keyHex,
               const fs::path& output)
        : direction_(direction), input_(input), keyHex_(keyHex),
          destination_(output.empty() ? input : output), inPlace_(output.empty()) {}

    int run() {
        if (!fs::is_directory(fs::status(input_))) {
            std::cerr << "Error: Input directory does not exist: " << input_ << std::endl;
            return 1;
        }
        if (!createDestination())
            return 1;
        // The input folder by whatever path: another spelling, a trailing
        // separator, a link.
        const bool intoInput = namesFile(AT_FDCWD, input_.c_str(), 0, destinationId_);
        keepsExisting_ = inPlace_ || intoInput;
        copying_ = !inPlace_ && !intoInput;
        creationMask_ = fileCreationMask();
        canonicalInput_ = fs::canonical(input_);
        for (const fs::path& entry : listTree())
            visitEntry(entry);
        std::cout << direction_.closingLine << converted_ << ", Errors: " << errors_ << std::endl;
        return errors_ > 0 ? 1 : 0;
    }

private:
    bool createDestination() {
        try {
            fs::create_directories(destination_);
            destinationFolder_.emplace(ZoOutputFolder::open(destination_));
            if (::fstat(destinationFolder_->descriptor(), &destinationId_) != 0)
                throwError("cannot get file status", destination_, errno);
            return true;
        } catch (const std::exception& error) {
            std::cerr << "Error creating output directory: " << error.what() << std::endl;
            return false;
        }
    }

    // The destination folder, when it lies within the input tree: the walk
    // passes over it, so that no run takes up what an earlier one wrote.
    bool isDestination(const fs::path& folder) const {
        return namesFile(AT_FDCWD, folder.c_str(), 0, destinationId_);
    }

    // Every entry below the input folder, each folder's contents after the
    // folder's own entry. Links to folders are not entered. A failure to
    // list the input folder ends the run; one to list a folder below it
    // concerns that folder alone.
    std::vector<fs::path> listTree() {
        std::vector<fs::path> entries;
        listFolder(input_, entries);
        return entries;
    }

    void listFolder(const fs::path& folder, std::vector<fs::path>& entries) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            entries.push_back(entry.path());
            std::error_code ec;
            if (fs::is_directory(entry.symlink_status(ec)) && !isDestination(entry.path()))
                listSubfolder(entry.path(), entries);
        }
    }

    void listSubfolder(const fs::path& folder, std::vector<fs::path>& entries) {
        try {
            listFolder(folder, entries);
        } catch (const fs::filesystem_error& error) {
            reportEntryFailure(folder, error);
        }
    }

    // What concerns one entry alone is reported and counted, and the walk
    // goes on. An input that someone else removed meanwhile is passed over.
    void visitEntry(const fs::path& entry) {
        try {
            visit(entry);
        } catch (const fs::filesystem_error& error) {
            reportEntryFailure(entry, error);
        }
    }

    void reportEntryFailure(const fs::path& entry, const fs::filesystem_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory && error.path1() == entry)
            return;
        std::cerr << "Error: " << error.what() << std::endl;
        ++errors_;
    }

    void visit(const fs::path& entry) {
        if (!isRegularFile(entry) || written_.count(fs::weakly_canonical(entry)) > 0)
            return;
        if (isTemporaryOutputName(entry.filename().string())) {
            // In place, what a killed run left goes; a living run's file stays.
            if (inPlace_)
                removeLeftoverOutput(entry);
            return;
        }
        const fs::path relative = relativePath(entry);
        if (direction_.select(entry))
            visitLog(entry, relative);
        else if (copying_ && !direction_.keepFromCopy(entry))
            copy(entry, relative);
    }

    // A selected log is looked at and read through the one descriptor it is
    // opened with: one that another run converts and removes meanwhile is
    // still read whole, and one that is gone already is passed over.
    void visitLog(const fs::path& entry, const fs::path& relative) {
        struct stat status {};
        const int fd = openEntry(entry, status);
        const int error = errno;
        const Descriptor input(fd);
        if (fd < 0 && error == ENOENT)
            return;
        // Put in the file's place since the listing: passed over, as the
        // listing would have.
        if (fd >= 0 && !S_ISREG(status.st_mode))
            return;
        // A log that a sink holds open would lose all it writes after the
        // conversion.
        if (inPlace_ && fd >= 0 && isLiveLogFile(fd)) {
            std::cout << "Skipping live log: " << entry << std::endl;
            return;
        }
        if (direction_.alreadyConverted(entry, fd)) {
            std::cout << direction_.passOverLine << entry << std::endl;
            if (copying_ && !direction_.keepFromCopy(entry))
                copy(entry, relative);
            return;
        }
        if (inPlace_ && (fd >= 0 ? status.st_size == 0 : isEmpty(entry)))
            std::cout << "Skipping empty log: " << entry << std::endl;
        else
            convert(entry, relative, fd, status);
    }

    // A file within the input tree takes its place from where it lies, a link
    // to a file within it from where its target lies. A link that leads out
    // of the tree takes its place from where the link lies, so that nothing
    // is ever written outside the destination.
    fs::path relativePath(const fs::path& entry) const {
        const fs::path source = fs::canonical(entry);
        if (isWithin(source, canonicalInput_))
            return source.lexically_relative(canonicalInput_);
        return entry.lexically_relative(input_);
    }

    // `input` is the entry opened for reading, with the status `read`, or -1
    // when it could not be opened.
    void convert(const fs::path& entry, const fs::path& relative, int input,
                 const struct stat& read) {
        std::cout << direction_.progressLine << entry << std::endl;
        const fs::path target = destination_ / relative;
        const fs::path output = direction_.outputPath(target, target.parent_path());
        const std::optional<ZoOutputFolder> folder = claimFolder(relative, &entry);
        if (!folder)
            return;
        // The output takes its name from where the input lies within the
        // tree, a link's from where its target lies; its default key comes
        // from that same name, so that the output reads back under it.
        const fs::path named = input_ / relative;
        // The input folder keeps every file that exists, whatever path names
        // it, and so does the final name of every output there. In place a
        // damaged input stays where it is, and an output beside it would
        // stand in the way of every later run.
        const ZoFileCryptoTarget into{output,
                                      folder->descriptor(),
                                      input,
                                      inPlace_,
                                      keepsExisting_ ? ZoOutputFile::Existing::keep
                                                     : ZoOutputFile::Existing::replace,
                                      inPlace_,
                                      creationMask_};
        // In place an output that is there already is settled without a
        // write, also one this call wrote for a link to the same file; one
        // that another run puts there meanwhile stops the rename.
        if (inPlace_ && hasRegularFile(*folder, output)) {
            settle(entry, named, into, read);
            return;
        }
        if (!mayWrite(*folder, output, inPlace_ || !keepsExisting_, &entry))
            return;
        const ZoFileCryptoOutcome done = direction_.convert(named, keyHex_, into);
        if (done.written)
            remember(output);
        if (done.taken && inPlace_) {
            settle(entry, named, into, read);
        } else if (done.taken) {
            reportRefusal("Error: Output file already exists: ", output, &entry);
        } else if (done.result != 0) {
            std::cerr << direction_.failureLine << std::endl;
            ++errors_;
        } else {
            converted(entry, into, read);
        }
    }

    void converted(const fs::path& entry, const ZoFileCryptoTarget& into, const struct stat& read) {
        std::cout << direction_.successLine << into.path << std::endl;
        ++converted_;
        if (inPlace_)
            removeInput(entry, into.input, read);
    }

    // In place, an output beside its input that is already the input's
    // conversion was left by a run that ended before it removed the input,
    // or made by another run now on it: the step is finished here. One whose
    // input another run removed meanwhile is passed over; any other is
    // refused and the input kept.
    void settle(const fs::path& entry, const fs::path& named, const ZoFileCryptoTarget& into,
                const struct stat& read) {
        if (direction_.isConversion(named, keyHex_, into)) {
            converted(entry, into, read);
            return;
        }
        struct stat status {};
        if (::lstat(entry.c_str(), &status) != 0 && errno == ENOENT)
            return;
        reportRefusal("Error: Output file already exists: ", into.path, &entry);
    }

    static bool hasRegularFile(const ZoOutputFolder& folder, const fs::path& file) {
        try {
            return folder.entry(file.filename().string()) == ZoOutputFolder::Entry::regularFile;
        } catch (const fs::filesystem_error&) {
            return false;
        }
    }

    void copy(const fs::path& entry, const fs::path& relative) {
        struct stat status {};
        const int fd = openEntry(entry, status);
        const int error = errno;
        const Descriptor source(fd);
        // Put in the file's place since the listing: passed over, as the
        // listing would have.
        if (fd >= 0 && !S_ISREG(status.st_mode))
            return;
        const fs::path target = destination_ / relative;
        std::cout << "Copying: " << entry << " -> " << target << std::endl;
        // A copy replaces a file the output folder holds, but never the
        // entry itself.
        const std::optional<ZoOutputFolder> folder = claimFolder(relative, nullptr);
        if (!folder || !mayWrite(*folder, target, true, nullptr))
            return;
        try {
            if (fd < 0)
                throwError("cannot copy file", entry, error);
            copyInto(fd, status, entry, *folder, target);
            remember(target);
        } catch (const fs::filesystem_error& error) {
            reportCopyFailure(entry, target, error);
            ++errors_;
        }
    }

    // Reports why an output is not written, with the system's reason `why`
    // when there is one and the input `kept` when there is one, and counts
    // it as an error.
    void reportRefusal(const char* what, const fs::path& path, const fs::path* kept,
                       const std::string& why = std::string()) {
        std::cerr << what << path;
        if (!why.empty())
            std::cerr << ": " << why;
        if (kept != nullptr)
            std::cerr << "; input kept: " << *kept;
        std::cerr << std::endl;
        ++errors_;
    }

    // The open folder of the destination at the folder of `relative`, each
    // folder on the way made when missing; none, with the reason reported,
    // when one of them is a link or no folder.
    std::optional<ZoOutputFolder> claimFolder(const fs::path& relative, const fs::path* kept) {
        std::optional<ZoOutputFolder> folder(destinationFolder_->duplicate());
        try {
            for (const fs::path& part : relative.parent_path())
                folder.emplace(folder->child(part.string()));
            removeLeftovers(*folder);
            return folder;
        } catch (const fs::filesystem_error& error) {
            if (error.code().value() != ELOOP && error.code().value() != ENOTDIR)
                throw;
            reportRefusal("Error: Output folder is a link or no folder: ", error.path1(), kept);
            return std::nullopt;
        }
    }

    // Whether `file` in `folder` may be written: never through a link or
    // into anything but a regular file, and never over a file that exists
    // unless `mayExist`, nor over one this call wrote. Else the reason is
    // reported.
    bool mayWrite(const ZoOutputFolder& folder, const fs::path& file, bool mayExist,
                  const fs::path* kept) {
        try {
            const ZoOutputFolder::Entry entry = folder.entry(file.filename().string());
            if (entry == ZoOutputFolder::Entry::other)
                reportRefusal("Error: Output path is a link or no regular file: ", file, kept);
            else if (entry == ZoOutputFolder::Entry::regularFile && (!mayExist || wasWritten(file)))
                reportRefusal("Error: Output file already exists: ", file, kept);
            else
                return true;
        } catch (const fs::filesystem_error& error) {
            reportRefusal("Error: Cannot create output file: ", file, kept, error.code().message());
        }
        return false;
    }

    // A name is this call's only once a file was written there.
    bool wasWritten(const fs::path& file) const {
        std::error_code ec;
        return written_.count(fs::weakly_canonical(file, ec)) > 0;
    }

    // What killed runs left in a folder of an output folder goes, once per
    // call; in place the walk meets each such file itself.
    void removeLeftovers(const ZoOutputFolder& folder) {
        struct stat status {};
        if (!inPlace_ && ::fstat(folder.descriptor(), &status) == 0 &&
            swept_.insert({status.st_dev, status.st_ino}).second)
            removeLeftoverOutputs(folder.descriptor(), std::string());
    }

    void remember(const fs::path& file) {
        std::error_code ec;
        written_.insert(fs::weakly_canonical(file, ec));
    }

    // Removes an input whose output is on the disk, name included, opened
    // on `input` with the status `read`: only while its name still leads to
    // the file that was read, for another run may have removed it and a new
    // log taken its name since, and never while a sink holds it. Runs take
    // turns at removing one input by a lock on it, so that none removes it
    // between another's look at the name and that run's removal; a run that
    // finds it taken leaves the input to the run that holds it. Where the
    // file system has no such lock, the look at the name alone guards it.
    // The removal is not synced: an input that a power cut brings back
    // beside its output is finished by the next run.
    void removeInput(const fs::path& entry, int input, const struct stat& read) const {
        if (input < 0 || !takeRemovalTurn(input) || !namesFile(AT_FDCWD, entry.c_str(), 0, read))
            return;
        if (isLiveLogFile(input)) {
            std::cout << "Skipping live log: " << entry << std::endl;
            return;
        }
        // Another run on the same folder may have removed it first.
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
            throwError("cannot remove", entry, errno);
    }

    // Held until the input's descriptor is closed.
    static bool takeRemovalTurn(int input) {
        int result = 0;
        do
            result = ::flock(input, LOCK_EX | LOCK_NB);
        while (result != 0 && errno == EINTR);
        return result == 0 || errno != EWOULDBLOCK;
    }

    const Direction& direction_;
    fs::path input_;
    fs::path canonicalInput_;
    std::string keyHex_;
    fs::path destination_;
    std::optional<ZoOutputFolder> destinationFolder_;
    struct stat destinationId_ {};
    bool inPlace_;
    bool copying_ = false;
    bool keepsExisting_ = true;
    mode_t creationMask_ = 0;
    std::set<fs::path> written_;
    std::set<std::pair<dev_t, ino_t>> swept_;
    int converted_ = 0;
    int errors_ = 0;
};

bool isTimeStampedLog(const fs::path& file) {
    return file.extension() == ".log" &&
           ZoFolderCryptoUtils::hasTimestampPattern(file.filename().string());
}

} // namespace

int ZoFolderCryptoUtils::encrypt_folder(const fs::path& input, const std::string& keyHex,
                                        const fs::path& output) {
    return FolderWalk(Encryption, input, keyHex, output).run();
}

int ZoFolderCryptoUtils::decrypt_folder(const fs::path& input, const std::string& keyHex,
                                        const fs::path& output) {
    return FolderWalk(Decryption, input, keyHex, output).run();
}

bool ZoFolderCryptoUtils::shouldEncrypt(const fs::path& file) {
    return isTimeStampedLog(file);
}

bool ZoFolderCryptoUtils::shouldDecrypt(const fs::path& file) {
    return isTimeStampedLog(file);
}

bool ZoFolderCryptoUtils::hasTimestampPattern(const std::string& fileName) {
    const std::regex pattern(R"(\d{14}(?:\d{3})?)", std::regex::ECMAScript);
    return std::regex_search(fileName, pattern);
}

fs::path ZoFolderCryptoUtils::getEncryptedOutputPath(const fs::path& file, const fs::path& folder) {
    return folder / (file.stem().string() + EncryptedSuffix + ".log");
}

fs::path ZoFolderCryptoUtils::getDecryptedOutputPath(const fs::path& file, const fs::path& folder) {
    std::string stem = file.stem().string();
    if (endsWith(stem, EncryptedSuffix))
        stem.resize(stem.size() - EncryptedSuffix.size());
    return folder / (stem + DecryptedSuffix + ".log");
}

bool ZoFolderCryptoUtils::copyFile(const fs::path& source, const fs::path& target) {
    try {
        fs::create_directories(target.parent_path());
        const ZoOutputFolder folder = ZoOutputFolder::containing(target);
        removeLeftoverOutputs(folder.descriptor(), target.filename().string());
        struct stat status {};
        const Descriptor in(openEntry(source, status));
        if (in.get() < 0)
            throwError("cannot copy file", source, errno);
        copyInto(in.get(), status, source, folder, target);
        return true;
    } catch (const std::exception& error) {
        reportCopyFailure(source, target, error);
        return false;
    }
}
