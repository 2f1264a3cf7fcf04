#pragma once

#include "ZoSealbookExport.h"

#include <filesystem>
#include <string>

// Converts every time-stamped log file of a folder tree with the file tools,
// in place (an empty output folder: each input is removed once converted) or
// into an output folder that receives a copy of the tree. Progress and the
// closing counts go to standard output, errors to standard error. The tools
// return 0 when every file was converted and copied, else 1.
//
// No call writes over a file it wrote, and in place, or into an output
// folder that is the input folder by whatever path, no call writes over a
// file that exists: such an input is reported, counted as an error and kept.
// A name counts as written only once an output is there. In place an output
// that is already its input's conversion (what a run ended before removing
// its input leaves, or what another run on the folder made meanwhile) is
// made durable and the input removed, counted as converted; an input that
// another run converted and removed meanwhile is passed over without an
// error. An input goes only while its path still leads to the file read and
// no sink holds it. New outputs take their input's permissions less the
// umask, copies their source's, and a replaced output the bits both its old
// file and a new output have; none takes a set-id or sticky bit, and none
// is readable by others before it is whole. In place a log that a sink holds
// open, and an empty input (a log whose writer still holds its first
// records), are left where they are. A link within the input tree is
// converted to its target's place, under the default key of its target's
// name; one that leads out of the tree is placed where the link lies, so
// nothing outside the destination is ever written or removed. An entry that
// is no longer a regular file when it is opened is passed over; no opening
// waits.
//
// Every output, copies included, is written under a temporary name and
// renamed into place when whole; in place it is on the disk, name included,
// before its input goes. An output path that is a link or no regular file,
// or lies below a folder of the destination that is a link or no folder, is
// never written: it is reported and counted as an error.
//
// The walk enters no link to a folder, and passes over the output folder
// where it lies within the input tree, so a run never takes up what an
// earlier one wrote. What concerns one entry alone (a folder that may not be
// listed, an input that may not be removed) is reported on standard error
// and counted as an error, and the walk goes on; an input that someone else
// removed meanwhile, and a link that loops, are passed over. Only a failure
// of the run as a whole, such as an input folder that cannot be listed,
// reaches the caller as a file-system error.
class ZO_SEALBOOK_EXPORT ZoFolderCryptoUtils {
public:
    ZoFolderCryptoUtils() = delete;

    // Encrypted logs already in the tree are passed over, never encrypted
    // again.
    static int encrypt_folder(const std::filesystem::path& input, const std::string& keyHex,
                              const std::filesystem::path& output);
    // Decrypted logs already in the tree are passed over, never decrypted
    // again. Files with the extension ".iv" are not copied.
    static int decrypt_folder(const std::filesystem::path& input, const std::string& keyHex,
                              const std::filesystem::path& output);

    // The extension is ".log" and the file name holds a 14-digit stamp.
    static bool shouldEncrypt(const std::filesystem::path& file);
    static bool shouldDecrypt(const std::filesystem::path& file);
    static bool hasTimestampPattern(const std::string& fileName);

    // folder / (stem + "_encrypted.log")
    static std::filesystem::path getEncryptedOutputPath(const std::filesystem::path& file,
                                                        const std::filesystem::path& folder);
    // folder / (stem less a trailing "_encrypted" + "_decrypted.log")
    static std::filesystem::path getDecryptedOutputPath(const std::filesystem::path& file,
                                                        const std::filesystem::path& folder);

    // Copies over an existing target, creating its folder; reports a failure
    // on standard error. The target is replaced whole, a link there by the
    // copy itself, never its target.
    static bool copyFile(const std::filesystem::path& source, const std::filesystem::path& target);
};
