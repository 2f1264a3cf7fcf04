/*
 * Computes MD5 digests of text or file contents by passing OpenSSL's MD5 algorithm to the shared
 * EVP digest helpers.
 */
#include "ZoHashCryptoUtils/ZoMD5CryptoUtils.h"

#include "ZoHashCryptoUtils/ZoEvpDigest.h"

std::string ZoMD5CryptoUtils::md5_evp_string(const std::string& text) {
    return ZoEvpDigest::digestText(&EVP_md5, text);
}

std::string ZoMD5CryptoUtils::md5_file(const std::filesystem::path& file) {
    return ZoEvpDigest::digestFile(&EVP_md5, file);
}
