#pragma once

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
    // An input that is damaged part way gives no output; else the output
    // holds what was read before the damage.
    bool wholeOnly;
};

int encryptFileInto(const std::filesystem::path& input, const std::string& keyHex,
                    const ZoFileCryptoTarget& target);
int decryptFileInto(const std::filesystem::path& input, const std::string& keyHex,
                    const ZoFileCryptoTarget& target);
