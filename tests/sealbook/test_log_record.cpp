#include "LogFiles.h"
#include "ZoEncryptedLogRecord.h"
#include "ZoFileCryptoUtils.h"
#include "ZoHashCryptoUtils/ZoSha256CryptoUtils.h"
#include "ZoLogKey.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string Stamp = "20240102030405";
const std::string OtherStamp = "19991231235959";

TEST(LogRecordTest, CiphertextSizeFollowsPaddingRule) {
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 4096u}) {
        SCOPED_TRACE(size);
        const std::string plaintext(size, 'x');
        std::string record;
        ASSERT_TRUE(appendEncryptedRecord(plaintext, testRawKey(), record));
        const std::size_t ciphertextSize = (size / 16 + 1) * 16;
        EXPECT_EQ(record.size(), 20 + ciphertextSize);
        EXPECT_EQ(getRecordLength(reinterpret_cast<const unsigned char*>(record.data())),
                  16 + ciphertextSize);
    }
}

TEST(LogRecordTest, LengthFieldIsLittleEndian) {
    std::string record;
    ASSERT_TRUE(appendEncryptedRecord(std::string(40, 'a'), testRawKey(), record));
    EXPECT_EQ(record.substr(0, 4), std::string("\x40\x00\x00\x00", 4));

    unsigned char bytes[4];
    putRecordLength(bytes, 0x01020304);
    EXPECT_EQ(bytes[0], 0x04);
    EXPECT_EQ(bytes[3], 0x01);
}

TEST(LogRecordTest, EveryEncryptionTakesAFreshIv) {
    const std::string plaintext = "the same line\n";
    ZoRecordIv first{};
    ZoRecordIv second{};
    const std::string a = encrypt_aes_cbc(plaintext, testRawKey(), first);
    const std::string b = encrypt_aes_cbc(plaintext, testRawKey(), second);
    EXPECT_NE(first, second);
    EXPECT_NE(a, b);
    EXPECT_EQ(decrypt_aes_cbc(a, testRawKey(), first), plaintext);
    EXPECT_EQ(decrypt_aes_cbc(b, testRawKey(), second), plaintext);
}

TEST(LogRecordTest, KeysOfWrongSizeAreRefused) {
    ZoRecordIv iv{};
    const std::string good = encrypt_aes_cbc("line", testRawKey(), iv);
    for (std::size_t size : {31u, 33u}) {
        SCOPED_TRACE(size);
        ZoRecordIv untouched;
        untouched.fill(0x5a);
        const ZoRecordIv before = untouched;
        EXPECT_EQ(encrypt_aes_cbc("line", std::string(size, 'k'), untouched), "");
        EXPECT_EQ(untouched, before);
        EXPECT_EQ(decrypt_aes_cbc(good, std::string(size, 'k'), iv), "");
    }
}

TEST(LogRecordTest, DamagedCiphertextsDoNotDecryptToThePlaintext) {
    ZoRecordIv iv{};
    EXPECT_EQ(decrypt_aes_cbc("", testRawKey(), iv), "");
    EXPECT_EQ(decrypt_aes_cbc(std::string(17, 'c'), testRawKey(), iv), "");
    const std::string ciphertext = encrypt_aes_cbc("line", testRawKey(), iv);
    std::string otherKey = testRawKey();
    otherKey[0] ^= 1;
    EXPECT_NE(decrypt_aes_cbc(ciphertext, otherKey, iv), "line");
}

TEST(LogRecordTest, ReaderJudgesLengthsAtTheBounds) {
    const struct {
        std::uint32_t length;
        bool valid;
    } cases[] = {{0, false}, {1, false},      {15, false},
                 {16, true}, {1048576, true}, {1048577, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(isValidRecordLength(c.length), c.valid);
        unsigned char header[4];
        putRecordLength(header, c.length);
        std::istringstream in(std::string(reinterpret_cast<char*>(header), 4));
        ZoRecordReader reader(in);
        EXPECT_EQ(reader.next(), c.valid ? ZoRecordReader::Status::truncated
                                         : ZoRecordReader::Status::invalidLength);
    }
}

// The file ends cleanly only behind a whole record: 1 to 3 bytes after it
// are a length field cut short.
TEST(LogRecordTest, ReaderWalksRecordsAndStopsAtTheEnd) {
    std::string bytes;
    ASSERT_TRUE(appendEncryptedRecord("one\n", testRawKey(), bytes));
    ASSERT_TRUE(appendEncryptedRecord("two\n", testRawKey(), bytes));
    for (const std::string& behind : {std::string(), std::string("x"), std::string("xyz")}) {
        SCOPED_TRACE(behind);
        std::istringstream in(bytes + behind);
        ZoRecordReader reader(in);
        for (const char* expected : {"one\n", "two\n"}) {
            ASSERT_EQ(reader.next(), ZoRecordReader::Status::record);
            EXPECT_EQ(decrypt_aes_cbc(reader.ciphertext(), testRawKey(), reader.iv()), expected);
        }
        EXPECT_EQ(reader.next(),
                  behind.empty() ? ZoRecordReader::Status::end : ZoRecordReader::Status::truncated);
    }
}

std::string sealRecord(ZoRecordSealer& sealer, const std::string& plaintext) {
    std::string record(ZoRecordSealer::recordSize(plaintext.size()), '\0');
    if (!sealer.seal(plaintext.data(), plaintext.size(),
                     reinterpret_cast<unsigned char*>(record.data())))
        return {};
    return record;
}

TEST(RecordSealerTest, SealsRecordsAsTheCipherFunctionsDo) {
    ZoRecordSealer sealer(testRawKey());
    std::set<std::string> ivs;
    for (int i = 0; i < 600; ++i) {
        const std::string plaintext = std::string(static_cast<std::size_t>(i % 40), 'p') + "\n";
        const std::string record = sealRecord(sealer, plaintext);
        ASSERT_EQ(record.size(), 20 + (plaintext.size() / 16 + 1) * 16);
        std::istringstream in(record);
        ZoRecordReader reader(in);
        ASSERT_EQ(reader.next(), ZoRecordReader::Status::record);
        EXPECT_EQ(decrypt_aes_cbc(reader.ciphertext(), testRawKey(), reader.iv()), plaintext);
        ivs.insert(record.substr(4, 16));
    }
    EXPECT_EQ(ivs.size(), 600u);
}

TEST(RecordSealerTest, WrongKeySealsNothing) {
    ZoRecordSealer sealer(std::string(31, 'k'));
    EXPECT_EQ(sealRecord(sealer, "line\n"), "");
}

TEST(RecordSealerTest, ForkedChildDrawsIvsOfItsOwn) {
    ZoRecordSealer sealer(testRawKey());
    ASSERT_FALSE(sealRecord(sealer, "before the fork\n").empty());
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    if (child == 0) {
        const std::string record = sealRecord(sealer, "child\n");
        const bool written = record.size() > 20 && write(pipeEnds[1], record.data() + 4, 16) == 16;
        _exit(written ? 0 : 1);
    }
    close(pipeEnds[1]);
    char childIv[16];
    const bool read16 = read(pipeEnds[0], childIv, sizeof childIv) == 16;
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(read16);
    EXPECT_EQ(status, 0);
    const std::string parentRecord = sealRecord(sealer, "parent\n");
    EXPECT_NE(parentRecord.substr(4, 16), std::string(childIv, sizeof childIv));
}

TEST(LogKeyTest, KeyIsTheDigestOfStampAndSuffixCut) {
    const std::string digest = ZoSha256CryptoUtils::sha256_evp_string(Stamp + "_vk");
    EXPECT_EQ(generateKey256(Stamp), digest.substr(0, 32));
    EXPECT_EQ(generateKey256(""), ZoSha256CryptoUtils::sha256_evp_string("_vk").substr(0, 32));
}

TEST(LogKeyTest, DefaultKeyFollowsTheFirstStampInThePath) {
    const std::string key = ZoFileCryptoUtils::defaultKeyHex("app_" + Stamp + ".log");
    const std::string noStamp = ZoFileCryptoUtils::defaultKeyHex("a.log");
    const struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {"logs/app_" + Stamp + "123.log", key},
        {"app_" + Stamp.substr(0, 13) + ".log", noStamp},
        {"run" + Stamp + "/app_" + OtherStamp + ".log", key},
        {"app_" + OtherStamp + ".log", ZoFileCryptoUtils::defaultKeyHex(OtherStamp)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ZoFileCryptoUtils::defaultKeyHex(c.name), c.expected);
    }
    EXPECT_NE(key, noStamp);
    EXPECT_NE(key, ZoFileCryptoUtils::defaultKeyHex(OtherStamp));
}

TEST(LogKeyTest, DefaultKeyTextHoldsDigitAndLetterCodes) {
    for (const std::string& name : {std::string("a.log"), "app_" + Stamp + ".log"}) {
        const std::string hex = ZoFileCryptoUtils::defaultKeyHex(name);
        ASSERT_EQ(hex.size(), 64u);
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const std::string pair = hex.substr(i, 2);
            EXPECT_TRUE((pair >= "30" && pair <= "39") || (pair >= "61" && pair <= "66")) << pair;
        }
    }
}

} // namespace
