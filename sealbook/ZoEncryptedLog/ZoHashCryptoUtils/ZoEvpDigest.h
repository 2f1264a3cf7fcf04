#pragma once

#include <filesystem>
#include <string>

#include <openssl/evp.h>

// The digest family shared by the SHA-256 and MD5 helpers: the same EVP
// steps with the algorithm passed in. Internal to libsealbook.
namespace ZoEvpDigest {

using Algorithm = const EVP_MD* (*)();

// Lower-case hexadecimal digest of every byte of `text`, or an empty text
// when OpenSSL reports a failure.
std::string digestText(Algorithm algorithm, const std::string& text);

// Lower-case hexadecimal digest of the file's contents, read through one
// 64 KiB buffer; an empty text when the file does not open, is a folder, or
// OpenSSL reports a failure. A read error ends the input like the end of the
// file.
std::string digestFile(Algorithm algorithm, const std::filesystem::path& file);

} // namespace ZoEvpDigest
