#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

// A folder held open, so that the files and folders below it are reached by
// name relative to it and never through a link put in its place.
class ZoOutputFolder {
public:
    // Throws a file-system error when `path` cannot be opened as a folder.
    static ZoOutputFolder open(const std::filesystem::path& path);
    // The folder that holds `file`: the working folder for a bare name.
    static ZoOutputFolder containing(const std::filesystem::path& file);

    ~ZoOutputFolder();
    ZoOutputFolder(ZoOutputFolder&& other) noexcept;
    ZoOutputFolder& operator=(ZoOutputFolder&&) = delete;
    ZoOutputFolder(const ZoOutputFolder&) = delete;
    ZoOutputFolder& operator=(const ZoOutputFolder&) = delete;

    // The subfolder `name`, made when it is missing; nothing when `name` is
    // a link or no folder. Any other failure throws a file-system error
    // naming `shown`.
    std::optional<ZoOutputFolder> child(const std::string& name,
                                        const std::filesystem::path& shown) const;

    // The same folder, held a second time.
    ZoOutputFolder duplicate() const;

    enum class Entry { absent, regularFile, other };
    // What is at `name`, a link taken as itself.
    Entry entry(const std::string& name) const;

    int descriptor() const { return fd_; }

private:
    explicit ZoOutputFolder(int fd) : fd_(fd) {}

    int fd_;
};

// An output file that is whole or absent: written under a temporary name
// beside its final name and renamed into place only once complete, so that
// the final name never holds part of an output, whenever the process ends.
// Neither name is ever followed when it is a link: the rename replaces a
// link, never writes through it.
class ZoOutputFile {
public:
    // `folder` is held open by the caller for the object's life. A durable
    // file and its name are on the disk when commit() returns.
    ZoOutputFile(int folder, const std::string& name, bool durable);
    // Removes the temporary file unless it was committed.
    ~ZoOutputFile();
    ZoOutputFile(const ZoOutputFile&) = delete;
    ZoOutputFile& operator=(const ZoOutputFile&) = delete;

    // Creates the temporary file, in place of one a killed run left. A
    // regular file at the final name must be writable, as it would be to be
    // written over, and passes its permissions on; `mode` sets them instead.
    // false with errno set.
    bool create(std::optional<mode_t> mode = std::nullopt);
    int descriptor() const { return fd_; }
    // Closes the file and gives it its final name; false with errno set, the
    // temporary file then removed.
    bool commit();

private:
    bool keepMode(std::optional<mode_t>& mode) const;

    int folder_;
    std::string name_;
    std::string temporary_;
    bool durable_;
    int fd_ = -1;
    bool created_ = false;
};

// Whether a file name is that of a temporary output: the folder tools pass
// such files over.
bool isTemporaryOutputName(const std::string& name);
