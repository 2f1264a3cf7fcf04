#pragma once

#include "ZoOutputFile.h"

#include <sys/types.h>

#include <filesystem>
#include <string>

// The file tools writing into a folder that the caller holds open: the way
// the folder tools call them, so that no output is written through a link.
struct ZoFileCryptoTarget {
    // The output path as messages name it; its file name is the output's
    // name in `folder`.
    std::filesystem::path path;
    int folder;
    // The input as the caller opened it, read from its start; -1 when the
    // caller could not open it, which the tool reports.
    int input;
    // The output and its name are on the disk when the tool returns 0.
    bool durable;
    ZoOutputFile::Existing existing;
    // An input that is damaged part way gives no output; else the output
    // holds what was read before the damage.
    bool wholeOnly;
    // The process's file-creation mask, which a new output's bits lack.
    mode_t creationMask;
};

// How a tool writing into a target ended.
struct ZoFileCryptoOutcome {
    // The tool's result: 0 when the whole input was converted, else 1.
    int result;
    // The output's final name holds the file this call wrote.
    bool written;
    // The whole output found its final name taken by another run's output
    // meanwhile, which it kept; the closing line counts no error.
    bool taken;
};

ZoFileCryptoOutcome encryptFileInto(const std::filesystem::path& input, const std::string& keyHex,
                                    const ZoFileCryptoTarget& target);
ZoFileCryptoOutcome decryptFileInto(const std::filesystem::path& input, const std::string& keyHex,
                                    const ZoFileCryptoTarget& target);

// Whether the file at `target` is already what the tool makes of the input,
// read from `target.input`: its records decrypt to the input's bytes, or it
// holds the plaintext of the input's records. `input` names the input for
// its default key. When it is and `target.durable`, it and its name are on
// the disk on return.
bool isEncryptionOf(const std::filesystem::path& input, const std::string& keyHex,
                    const ZoFileCryptoTarget& target);
bool isDecryptionOf(const std::filesystem::path& input, const std::string& keyHex,
                    const ZoFileCryptoTarget& target);
