/*
 * Computes SHA-256 digests of text or file contents by passing OpenSSL's SHA-256 algorithm to the
 * shared EVP digest helpers.
 */
#include "ZoHashCryptoUtils/ZoSha256CryptoUtils.h"

#include "ZoHashCryptoUtils/ZoEvpDigest.h"

std::string ZoSha256CryptoUtils::sha256_evp_string(const std::string& text) {
    return ZoEvpDigest::digestText(&EVP_sha256, text);
}

std::string ZoSha256CryptoUtils::sha256_file(const std::filesystem::path& file) {
    return ZoEvpDigest::digestFile(&EVP_sha256, file);
}
