#pragma once

#include "ZoOutputFile.h"

#include <filesystem>
#include <string>

// The file tools writing into a folder that the caller holds open: the way
// the folder tools call them, so that no output is written through a link.
struct ZoFileCryptoTarget {
    // The output path as messages name it; its file name is the output's
    // name in `folder`.
    std::filesystem::path path;
    int folder;
    // The output and its name are on the disk when the tool returns 0.
    bool durable;
    ZoOutputFile::Existing existing;
    // An input that is damaged part way gives no output; else the output
    // holds what was read before the damage.
    bool wholeOnly;
};

// The result of a tool whose whole output found its final name taken by
// another run's output meanwhile, which it kept; its closing line counts
// no error.
constexpr int ZoOutputTaken = 2;

int encryptFileInto(const std::filesystem::path& input, const std::string& keyHex,
                    const ZoFileCryptoTarget& target);
int decryptFileInto(const std::filesystem::path& input, const std::string& keyHex,
                    const ZoFileCryptoTarget& target);

// Whether the file at `target` is already what the tool makes of `input`:
// its records decrypt to the input's bytes, or it holds the plaintext of the
// input's records. When it is and `target.durable`, it and its name are on
// the disk on return.
bool isEncryptionOf(const std::filesystem::path& input, const std::string& keyHex,
                    const ZoFileCryptoTarget& target);
bool isDecryptionOf(const std::filesystem::path& input, const std::string& keyHex,
                    const ZoFileCryptoTarget& target);
