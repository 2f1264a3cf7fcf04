/*
 * Checks the SHA-256 and MD5 string helpers against standard test vectors. Text holding NUL bytes
 * must be hashed in full, with NUL counted like any other byte. The file helpers must give the
 * same digest as the string helpers for the same bytes, at sizes just below, at and above 65536
 * and its double. A path that cannot be read as a file gives empty text from both file helpers.
 */
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "ScratchFolder.h"
#include "ZoHashCryptoUtils/ZoMD5CryptoUtils.h"
#include "ZoHashCryptoUtils/ZoSha256CryptoUtils.h"

namespace {

// A million 'a' characters, the longest of the SHA-256 vectors.
const std::string kMillionA(1000000, 'a');

TEST(DigestTest, Sha256MatchesTheStandardVectors) {
    const struct {
        std::string text;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Only the first 60 characters go into a failure message, so the million-character case
        // does not flood the output.
        EXPECT_EQ(ZoSha256CryptoUtils::sha256_evp_string(c.text), c.digest) << c.text.substr(0, 60);
    }
}

TEST(DigestTest, Md5MatchesTheStandardVectors) {
    const struct {
        std::string text;
        std::string digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoMD5CryptoUtils::md5_evp_string(c.text), c.digest) << c.text;
    }
}

TEST(DigestTest, TextWithNulIsHashedWhole) {
    // The explicit length keeps the NUL and the three characters after it; a plain literal would
    // stop at the NUL.
    const std::string withNul("abc\0def", 7);
    EXPECT_NE(ZoSha256CryptoUtils::sha256_evp_string(withNul),
              ZoSha256CryptoUtils::sha256_evp_string("abc"));
    EXPECT_NE(ZoMD5CryptoUtils::md5_evp_string(withNul), ZoMD5CryptoUtils::md5_evp_string("abc"));
    // A single NUL byte is one byte of input, not empty text, so its digest differs from that of
    // "".
    EXPECT_EQ(ZoSha256CryptoUtils::sha256_evp_string(std::string(1, '\0')),
              "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(DigestTest, FileDigestEqualsTextDigestAroundTheReadBufferSize) {
    const ScratchFolder folder;
    // A fixed seed gives the same contents on every run, so a failure can be reproduced.
    std::mt19937 generator(65536);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const std::size_t size : {0, 1, 65535, 65536, 65537, 131072, 200000}) {
        std::string contents(size, '\0');
        for (auto& c : contents) {
            c = static_cast<char>(byte(generator));
        }
        const auto file = folder.path() / ("data_" + std::to_string(size));
        // Binary mode writes the bytes unchanged, and writing a std::string writes all of it, NULs
        // included.
        std::ofstream(file, std::ios::binary) << contents;

        EXPECT_EQ(ZoSha256CryptoUtils::sha256_file(file),
                  ZoSha256CryptoUtils::sha256_evp_string(contents))
            << size;
        EXPECT_EQ(ZoMD5CryptoUtils::md5_file(file), ZoMD5CryptoUtils::md5_evp_string(contents))
            << size;
    }
}

TEST(DigestTest, FileThatCannotBeReadGivesEmptyText) {
    const ScratchFolder folder;
    // Both a missing file and a folder must give empty text.
    for (const auto& path : {folder.path() / "missing", folder.path()}) {
        EXPECT_EQ(ZoSha256CryptoUtils::sha256_file(path), "") << path;
        EXPECT_EQ(ZoMD5CryptoUtils::md5_file(path), "") << path;
    }
}

} // namespace
