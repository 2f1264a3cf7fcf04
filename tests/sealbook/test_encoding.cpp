/*
 * Round-trip and edge-case tests for the hex and base64 helpers. Each table pairs an input with
 * the exact result it must give, and a fixed-seed generator supplies random byte strings for the
 * round trips. The fromHex tables show how odd, signed or malformed two-character pieces are read.
 * The fromBase64 table shows where decoding stops.
 */
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "ZoEncodingUtils/ZoEncodingUtils.h"

namespace {

// Draws each byte uniformly from 0 to 255, so every byte value can occur, including those above
// 127.
std::string randomBytes(std::mt19937& generator, std::size_t size) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(byte(generator));
    }
    return bytes;
}

TEST(EncodingTest, ToHexWritesTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(ZoEncodingUtils::toHex(std::string("\x00\x0F\xA0\xFF", 4)), "000fa0ff");
    EXPECT_EQ(ZoEncodingUtils::toHex(""), "");
}

// The expectations match what std::stoi in base 16 gives for each two-character piece. An odd
// length leaves a one-digit last piece, so "abc" gives 0xAB then 0x0C. Reading stops at a
// non-digit, so "1g" gives 0x01. Leading white space and a sign are taken, and -1 wraps to the
// byte 0xFF.
TEST(EncodingTest, FromHexReadsPiecesAsStoiDoes) {
    const struct {
        std::string hex;
        std::string bytes;
    } cases[] = {
        {"000fa0ff", std::string("\x00\x0F\xA0\xFF", 4)},
        {"000FA0FF", std::string("\x00\x0F\xA0\xFF", 4)},
        {"abc", "\xAB\x0C"},
        {"7", "\x07"},
        {"", ""},
        {"1g", "\x01"},
        {" f", "\x0F"},
        {"-1", "\xFF"},
        {"+a", "\x0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoEncodingUtils::fromHex(c.hex), c.bytes) << c.hex;
    }
}

TEST(EncodingTest, FromHexThrowsForAPieceWithoutANumber) {
    // Each text has a piece with no hex digit after optional white space and sign; "00g1" fails
    // only on its second piece.
    for (const std::string hex : {"g1", "00g1", "-g", "zz", "  "}) {
        EXPECT_THROW(ZoEncodingUtils::fromHex(hex), std::invalid_argument) << hex;
    }
}

TEST(EncodingTest, KeyTextGivesThirtyTwoBytesAndBackInLowerCase) {
    const std::string keyText = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
    const std::string key = ZoEncodingUtils::fromHex(keyText);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(ZoEncodingUtils::toHex(key),
              "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
}

// Three bytes give four characters. One leftover byte gives two characters and "==", and two give
// three characters and "=".
TEST(EncodingTest, ToBase64PadsToFourCharacters) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {"A", "QQ=="},
        {"AB", "QUI="},
        {"ABC", "QUJD"},
        {std::string("\x00\xFF\xFE\x80", 4), "AP/+gA=="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoEncodingUtils::toBase64(c.bytes), c.text) << c.text;
    }
}

// "QR==" gives "A" because Q and R are 16 and 17. Their twelve bits, 010000 010001, give the byte
// 0x41, and the four bits left over are dropped. A lone "Q" has only six bits and gives nothing. A
// newline, a space, '-', '_' and non-ASCII bytes each end the reading.
TEST(EncodingTest, FromBase64StopsAtTheFirstCharacterOutsideTheAlphabet) {
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"QQ==", "A"},
        {"QQ", "A"},
        {"Q", ""},
        {"QR==", "A"},
        {"=QUJD", ""},
        {"QUJD\nQUJD", "ABC"},
        {"QUJD QUJD", "ABC"},
        {"QU-J", "A"},
        {"QU_J", "A"},
        {"QU\xC3\xA9J", "A"},
        {"AP/+gA==", std::string("\x00\xFF\xFE\x80", 4)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZoEncodingUtils::fromBase64(c.text), c.bytes) << c.text;
    }
}

TEST(EncodingTest, RandomByteStringsRoundTrip) {
    std::mt19937 generator(20240601);
    // Sizes 0 to 199 cover every remainder modulo 3, so every base64 padding form is
    // round-tripped.
    for (std::size_t size = 0; size < 200; ++size) {
        const std::string bytes = randomBytes(generator, size);
        EXPECT_EQ(ZoEncodingUtils::fromBase64(ZoEncodingUtils::toBase64(bytes)), bytes);
        EXPECT_EQ(ZoEncodingUtils::fromHex(ZoEncodingUtils::toHex(bytes)), bytes);
    }
}

} // namespace
