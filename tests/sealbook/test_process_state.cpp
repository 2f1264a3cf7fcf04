// Each test here needs a process in which the state it checks is still
// untouched, so this executable holds nothing else.

#include "LogFiles.h"
#include "ZoFileCryptoUtils.h"
#include "ZoHashCryptoUtils/ZoSha256CryptoUtils.h"
#include "ZoLogKey.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

void expectNotInitialized() {
    try {
        ZoSecureLogger::shareInstance();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "SecureLogger not initialized");
    }
}

TEST(ProcessStateTest, SecureLoggerIsBuiltOnceAndKeepsItsFirstFile) {
    ScratchFolder scratch;
    const std::string key = testRawKey();
    expectNotInitialized();

    // A path with no file extension makes buildShareInstance throw spdlog_ex, yet its directory is
    // still created; a second attempt throws again, and the shared instance stays unset.
    const fs::path noExtension = scratch.path() / "logs" / "run7";
    EXPECT_THROW(ZoSecureLogger::buildShareInstance(noExtension.string(), key), spdlog::spdlog_ex);
    EXPECT_TRUE(fs::is_directory(noExtension));
    EXPECT_THROW(ZoSecureLogger::buildShareInstance(noExtension.string(), key), spdlog::spdlog_ex);
    expectNotInitialized();

    const fs::path first = scratch.path() / "a" / "app_20240102030405.log";
    // Keys of 31 or 33 bytes, an empty path, or a file that already exists each make the build
    // return false without creating the file or the shared instance.
    EXPECT_FALSE(ZoSecureLogger::buildShareInstance(first.string(), std::string(31, 'k')));
    EXPECT_FALSE(ZoSecureLogger::buildShareInstance(first.string(), std::string(33, 'k')));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(ZoSecureLogger::buildShareInstance("", key));
    const fs::path existing = scratch.path() / "existing.log";
    writeFile(existing, "keep me");
    EXPECT_FALSE(ZoSecureLogger::buildShareInstance(existing.string(), key));
    expectNotInitialized();

    // The first build that succeeds creates an empty file and a logger named "secure_logger_1".
    ASSERT_TRUE(ZoSecureLogger::buildShareInstance(first.string(), key));
    ASSERT_TRUE(fs::exists(first));
    EXPECT_EQ(fs::file_size(first), 0u);
    auto log = ZoSecureLogger::shareInstance().get();
    EXPECT_EQ(log->name(), "secure_logger_1");

    // A later build with another path and key still returns true, but it only creates the parent
    // directory; the shared logger keeps the first file and key, as the decryption under key below
    // shows.
    const fs::path second = scratch.path() / "b" / "app_20250102030405.log";
    std::string otherKey = key;
    // Flipping bit 0x20 of byte 5 gives a different key of the same length.
    otherKey[5] ^= 0x20;
    EXPECT_TRUE(ZoSecureLogger::buildShareInstance(second.string(), otherKey));
    EXPECT_TRUE(fs::is_directory(second.parent_path()));
    EXPECT_FALSE(fs::exists(second));
    EXPECT_FALSE(ZoSecureLogger::buildShareInstance(existing.string(), key));
    EXPECT_EQ(readFile(existing), "keep me");

    log->info("kept in the first file");
    ZoSecureLogger::shareInstance().get()->flush();
    const LogContent content = readLog(first, key);
    ASSERT_EQ(content.plaintexts.size(), 1u);
    EXPECT_NE(content.plaintexts[0].find("] [info] kept in the first file\n"), std::string::npos);

    // A separately constructed logger takes the next number from the same counter.
    ZoSecureLogger own((scratch.path() / "own.log").string(), key);
    EXPECT_EQ(own.get()->name(), "secure_logger_2");
    EXPECT_TRUE(fs::exists(scratch.path() / "own.log"));
}

TEST(ProcessStateTest, KeySuffixIsSetOnlyBeforeTheFirstDerivation) {
    const std::string stamp = "20240102030405";
    // Both "_long" and the empty suffix are refused here, while "_zz" is accepted.
    EXPECT_FALSE(ZoFileCryptoUtils::setKeyDerivationSuffix("_long"));
    EXPECT_FALSE(ZoFileCryptoUtils::setKeyDerivationSuffix(""));
    ASSERT_TRUE(ZoFileCryptoUtils::setKeyDerivationSuffix("_zz"));
    // The expected key is the first 32 characters of the SHA-256 of "20240102030405_zz".
    const std::string expected =
        ZoSha256CryptoUtils::sha256_evp_string(stamp + "_zz").substr(0, 32);
    EXPECT_EQ(generateKey256(stamp), expected);
    // Once a key has been derived, a new suffix is refused and derivation keeps "_zz".
    EXPECT_FALSE(ZoFileCryptoUtils::setKeyDerivationSuffix("_vk"));
    EXPECT_EQ(generateKey256(stamp), expected);
}

} // namespace
