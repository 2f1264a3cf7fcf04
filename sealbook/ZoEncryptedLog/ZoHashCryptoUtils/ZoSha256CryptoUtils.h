#pragma once

#include <filesystem>
#include <string>

#include "ZoSealbookExport.h"

// SHA-256 digests as 64 lower-case hexadecimal characters; an empty text
// means the digest could not be computed.
class ZO_SEALBOOK_EXPORT ZoSha256CryptoUtils {
public:
    ZoSha256CryptoUtils() = delete;

    // Digest of every byte of `text`, NUL bytes included.
    static std::string sha256_evp_string(const std::string& text);

    // Digest of the file's contents; empty when the file does not open.
    static std::string sha256_file(const std::filesystem::path& file);
};
