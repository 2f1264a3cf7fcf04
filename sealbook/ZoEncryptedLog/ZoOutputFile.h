#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

// Every failure below throws a std::filesystem::filesystem_error that names
// the path and carries the system's reason.

// A folder held open, so that the files and folders below it are reached by
// name relative to it and never through a link put in its place.
class ZoOutputFolder {
public:
    static ZoOutputFolder open(const std::filesystem::path& path);
    // The folder that holds `file`: the working folder for a bare name.
    static ZoOutputFolder containing(const std::filesystem::path& file);

    ~ZoOutputFolder();
    ZoOutputFolder(ZoOutputFolder&& other) noexcept;
    ZoOutputFolder& operator=(ZoOutputFolder&&) = delete;
    ZoOutputFolder(const ZoOutputFolder&) = delete;
    ZoOutputFolder& operator=(const ZoOutputFolder&) = delete;

    // The subfolder `name`, made when it is missing. A link or anything but
    // a folder there is refused with ELOOP or ENOTDIR.
    ZoOutputFolder child(const std::string& name) const;

    // The same folder, held a second time.
    ZoOutputFolder duplicate() const;

    enum class Entry { absent, regularFile, other };
    // What is at `name`, a link taken as itself.
    Entry entry(const std::string& name) const;

    int descriptor() const { return fd_; }
    // The folder's path, as messages name it.
    const std::filesystem::path& path() const { return path_; }

private:
    ZoOutputFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::filesystem::path path_;
};

// An output file that is whole or absent: written under a temporary name
// beside its final name and renamed into place only once complete, so that
// the final name never holds part of an output, whenever the process ends.
// Neither name is ever followed when it is a link: the rename replaces a
// link, never writes through it.
//
// Several runs may write the same output at once: each writes a temporary
// file under a name of its own, which no other run ever makes, locked before
// anything is written to it and for as long as it lives, and renames only
// that file. A temporary file is removed by another run only under that
// run's own lock, which shows that its writer is gone, so a killed run's
// leftover goes and a running one's stays.
class ZoOutputFile {
public:
    // What the final name may hold when the output takes it.
    enum class Existing { replace, keep };

    // `folder` is held open by the caller for the object's life; `path`
    // names the output in messages, its file name is its name in `folder`.
    // A durable file and its name are on the disk when commit() returns.
    ZoOutputFile(int folder, const std::filesystem::path& path, bool durable, Existing existing);
    // Removes the temporary file unless it was committed.
    ~ZoOutputFile();
    ZoOutputFile(const ZoOutputFile&) = delete;
    ZoOutputFile& operator=(const ZoOutputFile&) = delete;

    // Creates the temporary file, readable and writable by its writer alone
    // until commit() gives it its permission bits: `mode` for a new output,
    // and for one that replaces a regular file, which must then be writable
    // as it would be to be written over, the bits both that file and `mode`
    // give. None passes on a set-id or sticky bit. With Existing::keep no
    // file is replaced, so none is looked at.
    void create(mode_t mode);
    // Gives the output exactly `mode`, whatever it replaces.
    void setPermissions(mode_t mode);
    int descriptor() const { return fd_; }
    // Gives the file its permission bits and its final name. With
    // Existing::keep, a final name that another run took meanwhile is
    // refused with EEXIST.
    void commit();

private:
    std::optional<mode_t> replacedMode() const;
    bool claim(const std::string& temporary);

    int folder_;
    std::filesystem::path path_;
    std::string name_;
    bool durable_;
    Existing existing_;
    std::string temporary_;
    int fd_ = -1;
    // The permission bits the file was made with, and those it takes.
    mode_t createdMode_ = 0;
    mode_t mode_ = 0;
};

// Whether a file name is that of a temporary output: the folder tools pass
// such files over.
bool isTemporaryOutputName(const std::string& name);

// Removes the temporary output `file` when no lock shows a living writer;
// one that cannot be removed stays, which is no failure.
void removeLeftoverOutput(const std::filesystem::path& file);

// Removes, in the same way, the temporary outputs in the open folder
// `folder` that a run writing the final name `name` makes, or every
// temporary output there when `name` is empty.
void removeLeftoverOutputs(int folder, const std::string& name);
