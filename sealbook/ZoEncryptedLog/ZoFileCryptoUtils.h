#pragma once

#include "ZoSealbookExport.h"

#include <filesystem>
#include <string>

// Converts one log file between plain text and the encrypted log format.
// Results go to the output file, or to standard output when the output path
// is empty; every message goes to standard error. Both tools return 0 when
// the whole result was written and 1 on any reported failure. An output file
// is written under a temporary name, readable by its writer alone, and
// renamed into place when complete, so a run that fails to write it, or is
// killed, leaves none; a new one takes the input's permissions less the umask,
// a replaced one the bits both its old file and a new one have, and none
// takes a set-id or sticky bit. An output path that leads to a device, a pipe
// or through a link is written directly; a file made through a link whose
// target is missing takes the input's permissions less the umask as well.
// An output file that would pass the process's file-size limit fails with the
// limit as the reason. A key text that is not exactly 64 hexadecimal digits
// is refused, with the key message, before anything is opened.
class ZO_SEALBOOK_EXPORT ZoFileCryptoUtils {
public:
    ZoFileCryptoUtils() = delete;

    // One record per input line, its line end kept, so that decrypt_file
    // gives the input back byte for byte. An empty key text selects the
    // default key of the input path.
    static int encrypt_file(const std::filesystem::path& input, const std::string& keyHex,
                            const std::filesystem::path& output);
    // Writes the plaintexts of the input's records one after the other. A
    // reading that stops at damage in the input (a record of an invalid
    // length, cut short, 1 to 3 bytes where a length would begin, or a record
    // that does not decrypt) returns 1, and its output holds the plaintexts
    // of the records before the damage.
    static int decrypt_file(const std::filesystem::path& input, const std::string& keyHex,
                            const std::filesystem::path& output);

    // The key text of the default key of a file name or path, derived from
    // its first 14-digit time stamp; empty when the derivation fails.
    static std::string defaultKeyHex(const std::string& name);

    // Sets the three-character suffix of the default-key derivation. Allowed
    // only before the process derives its first key; returns whether the
    // suffix was taken.
    static bool setKeyDerivationSuffix(const std::string& suffix);
};
