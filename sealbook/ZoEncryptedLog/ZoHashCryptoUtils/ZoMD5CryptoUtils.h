#pragma once

#include <filesystem>
#include <string>

#include "ZoSealbookExport.h"

// MD5 digests as 32 lower-case hexadecimal characters; an empty text
// means the digest could not be computed.
class ZO_SEALBOOK_EXPORT ZoMD5CryptoUtils {
public:
    ZoMD5CryptoUtils() = delete;

    // Digest of every byte of `text`, NUL bytes included.
    static std::string md5_evp_string(const std::string& text);

    // Digest of the file's contents; empty when the file does not open.
    static std::string md5_file(const std::filesystem::path& file);
};
