/*
 * Tests the file tools encrypt_file and decrypt_file. Each is called with an input path, a key
 * text and an output path, and the tests expect 0 on success and 1 on failure. The run helper
 * captures what a tool reports on standard error, and the fixture gives each test its own scratch
 * folder. The shared helpers writeFile, readFile, readLog, appendEncryptedRecord, testKeyHex and
 * testRawKey build and check record files. Tests cover round trips, the splitting of long lines,
 * key-text checks, open, read and write failures, and replaced-output permissions. They also cover
 * damaged input, default keys from a path's stamp, logger files, and file-size limits in forked
 * children.
 */
#include "LogFiles.h"
#include "SmallFileSystem.h"
#include "ZoEncodingUtils/ZoEncodingUtils.h"
#include "ZoFileCryptoUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using Tool = int (*)(const fs::path&, const std::string&, const fs::path&);

// A tool's return value with everything it wrote to standard error during the call.
struct ToolRun {
    int result;
    std::string messages;
};

// gtest allows one standard-error capture at a time, so the capture is also ended on the exception
// path before rethrowing. Otherwise the next CaptureStderr in the process would fail.
ToolRun run(Tool tool, const fs::path& input, const std::string& key, const fs::path& output) {
    testing::internal::CaptureStderr();
    try {
        const int result = tool(input, key, output);
        return {result, testing::internal::GetCapturedStderr()};
    } catch (...) {
        testing::internal::GetCapturedStderr();
        throw;
    }
}

class FileCryptoTest : public ::testing::Test {
protected:
    // Joins a relative path onto the scratch folder, so every file of a test lives inside it.
    fs::path at(const std::string& relative) const { return scratch_.path() / relative; }

    // Encrypts `records` plaintexts as the logger would, into `file`.
    void writeLog(const fs::path& file, const std::vector<std::string>& plaintexts) const {
        // Records are gathered in memory and written in one go. A failed append ends the helper
        // through ASSERT_TRUE before anything is written.
        std::string bytes;
        for (const std::string& plaintext : plaintexts)
            ASSERT_TRUE(appendEncryptedRecord(plaintext, testRawKey(), bytes));
        writeFile(file, bytes);
    }

    ScratchFolder scratch_;
};

// The records column counts lines, and a last line without "\n" is one more. "a\n\nb\n" splits as
// "a\n", "\n" and "b\n", and the empty text gives no record at all.
TEST_F(FileCryptoTest, RoundTripGivesTheInputBackByteForByte) {
    const struct {
        std::string text;
        int records;
    } cases[] = {
        {"a\n\nb\n", 3},
        {"first\r\nsecond\r\n", 2},
        {"line\nlast without end", 2},
        {"", 0},
        {"\n\n", 2},
        {"\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(at("plain.log"), c.text);
        const std::string count = std::to_string(c.records);
        EXPECT_EQ(run(ZoFileCryptoUtils::encrypt_file, at("plain.log"), testKeyHex(), at("enc.log"))
                      .messages,
                  "Encryption completed: " + count + " entries encrypted\n");
        // The file must also be whole under the shared reader, with one record per counted line.
        const LogContent content = readLog(at("enc.log"), testRawKey());
        EXPECT_TRUE(content.whole);
        EXPECT_EQ(content.plaintexts.size(), static_cast<std::size_t>(c.records));
        const ToolRun back =
            run(ZoFileCryptoUtils::decrypt_file, at("enc.log"), testKeyHex(), at("back.log"));
        EXPECT_EQ(back.result, 0);
        EXPECT_EQ(back.messages, "Decrypted " + count + " log entries\n");
        EXPECT_EQ(readFile(at("back.log")), c.text);
    }
}

TEST_F(FileCryptoTest, LinesBeyondOneRecordComeBackWholeAndLaterLinesStillRead) {
    // A record holds a line with its "\n"; the largest plaintext a reader
    // takes is 1,048,559 bytes.
    const struct {
        std::size_t size;
        std::size_t records;
    } cases[] = {{1048558, 1}, {1048559, 2}, {1048560, 2}, {std::size_t{3} << 20, 4}};
    // With its "\n" the plaintext is size + 1 bytes. 1,048,559 bytes fit one record and 1,048,560
    // need two. (3 << 20) + 1 is 3,145,729, just over three times 1,048,559 (3,145,677), so it
    // needs four. "later\n" adds one more entry to the count expected below.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string text(c.size, 'l');
        // A mark in the middle makes pieces that come back in the wrong order compare unequal,
        // which a run of one letter alone would not show.
        text[c.size / 2] = '|';
        text += "\nlater\n";
        writeFile(at("plain.log"), text);
        EXPECT_EQ(run(ZoFileCryptoUtils::encrypt_file, at("plain.log"), testKeyHex(), at("enc.log"))
                      .messages,
                  "Encryption completed: " + std::to_string(c.records + 1) +
                      " entries encrypted\n");
        const ToolRun back =
            run(ZoFileCryptoUtils::decrypt_file, at("enc.log"), testKeyHex(), at("back.log"));
        EXPECT_EQ(back.result, 0) << back.messages;
        // EXPECT_TRUE on the comparison keeps a failure from printing both multi-megabyte strings.
        EXPECT_TRUE(readFile(at("back.log")) == text);
    }
}

TEST_F(FileCryptoTest, InputThatCannotBeReadFails) {
    fs::create_directories(at("folder"));
    for (Tool tool : {ZoFileCryptoUtils::encrypt_file, ZoFileCryptoUtils::decrypt_file}) {
        // The expectation is a read failure at the first entry, not an open failure, and no output
        // file may appear.
        const ToolRun result = run(tool, at("folder"), testKeyHex(), at("out.log"));
        EXPECT_EQ(result.result, 1);
        EXPECT_NE(result.messages.find("Error: Read failed at entry 0\n"), std::string::npos)
            << result.messages;
        EXPECT_FALSE(fs::exists(at("out.log")));
    }
}

TEST_F(FileCryptoTest, LogsWrittenByEarlierVersionsStillRead) {
    // ZO_STORED_LOGS names a folder of stored encrypted files that must decrypt byte for byte
    // under the key below. Any change to how records are read must keep accepting them.
    const fs::path stored = ZO_STORED_LOGS;
    const std::string keyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {"logger-line",
         "[2024-01-02 03:04:05.678] [info] a longer line of a log, with some text in it\n"},
        {"records", "one\ntwo\n\nlast"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            run(ZoFileCryptoUtils::decrypt_file, stored / c.name, keyHex, at("out.log")).result, 0);
        EXPECT_EQ(readFile(at("out.log")), c.text);
    }
}

TEST_F(FileCryptoTest, KeyTextThatIsNotSixtyFourHexDigitsOpensNothing) {
    writeFile(at("in.log"), "x\n");
    // Builds a 64-character key text from a repeated two-character piece.
    auto repeated = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i)
            text += piece;
        return text;
    };
    // Pieces the hexadecimal conversion would throw on, or read as a number
    // other than the two digits say (white space, a sign, a trailing letter).
    const std::string keys[] = {
        std::string(63, 'a'),       std::string(65, 'a'), std::string(64, 'z'),
        "g" + std::string(63, 'a'), repeated("0g", 32),   repeated(" f", 32),
        repeated("-1", 32),         repeated("+1", 32),   std::string(63, 'a') + '\0',
    };
    // Each key falls on the lenient cases: "0g" repeated would read as 32 zero bytes, " f" and
    // "+1" as valid pieces, and "-1" as 0xFF. The last key is 63 digits plus a NUL, which still
    // has length 64. Every one must give the same single message, throw nothing and leave no
    // output.
    for (Tool tool : {ZoFileCryptoUtils::encrypt_file, ZoFileCryptoUtils::decrypt_file}) {
        for (const std::string& key : keys) {
            SCOPED_TRACE(key);
            // Starting from a failing value means a throw caught by EXPECT_NO_THROW also fails the
            // checks that follow.
            ToolRun result{-1, ""};
            EXPECT_NO_THROW(result = run(tool, at("in.log"), key, at("out.log")));
            EXPECT_EQ(result.result, 1);
            EXPECT_EQ(result.messages, "Error: Key must be 64 hex characters (32 bytes)\n");
            EXPECT_FALSE(fs::exists(at("out.log")));
            // Clears any output a failing run left, so each key starts from an empty folder.
            fs::remove(at("out.log"));
        }
    }
    // Upper-case hex digits are accepted, and the record written under them reads back with the
    // raw test key.
    std::string upper = testKeyHex();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(run(ZoFileCryptoUtils::encrypt_file, at("in.log"), upper, at("out.log")).result, 0);
    EXPECT_EQ(readLog(at("out.log"), testRawKey()).plaintexts, std::vector<std::string>{"x\n"});
}

TEST_F(FileCryptoTest, OpenFailuresNameThePath) {
    writeFile(at("in.log"), "x\n");
    // This folder does not exist and its name holds quotes, so the message's quoting shows.
    // encrypt_file's output message is expected quoted and decrypt_file's bare.
    const fs::path missingFolder = at("no \"such\"/out.log");
    const struct {
        Tool tool;
        fs::path input;
        fs::path output;
        std::string message;
    } cases[] = {
        {ZoFileCryptoUtils::encrypt_file, at("missing.log"), at("out.log"),
         "Error: Cannot open input file: " + quoted(at("missing.log")) + "\n"},
        {ZoFileCryptoUtils::decrypt_file, at("missing.log"), at("out.log"),
         "Error: Cannot open input file: " + quoted(at("missing.log")) + "\n"},
        {ZoFileCryptoUtils::encrypt_file, at("in.log"), missingFolder,
         "Error: Cannot create output file: " + quoted(missingFolder) + "\n"},
        {ZoFileCryptoUtils::decrypt_file, at("in.log"), missingFolder,
         "Error: Cannot create output file: " + missingFolder.string() + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ToolRun result = run(c.tool, c.input, testKeyHex(), c.output);
        EXPECT_EQ(result.result, 1);
        EXPECT_EQ(result.messages, c.message);
        EXPECT_FALSE(fs::exists(at("out.log")));
    }
}

// A new output takes the place of an existing one as writing over it would:
// with the permissions it had, less a set-id bit, and only where it may be
// written.
TEST_F(FileCryptoTest, ReplacedOutputKeepsItsPermissions) {
    writeFile(at("in.log"), "x\n");
    writeFile(at("out.log"), "earlier");
    fs::permissions(at("out.log"), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::set_uid);
    EXPECT_EQ(
        run(ZoFileCryptoUtils::encrypt_file, at("in.log"), testKeyHex(), at("out.log")).result, 0);
    // The owner and group bits survive the replacement, and the record inside is the new one.
    EXPECT_EQ(fs::status(at("out.log")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(readLog(at("out.log"), testRawKey()).plaintexts, std::vector<std::string>{"x\n"});

    // Root may write a read-only file.
    if (geteuid() != 0) {
        // With only owner_read left, the run must fail and the earlier encrypted bytes must stay
        // unchanged.
        fs::permissions(at("out.log"), fs::perms::owner_read);
        const std::string kept = readFile(at("out.log"));
        EXPECT_EQ(
            run(ZoFileCryptoUtils::encrypt_file, at("in.log"), testKeyHex(), at("out.log")).result,
            1);
        EXPECT_EQ(readFile(at("out.log")), kept);
    }
}

TEST_F(FileCryptoTest, OutputThatIsTheInputFileIsRefused) {
    // "sub" must exist for "sub/../enc.log" to resolve. The three outputs name the input by the
    // same path, through another folder, and by a hard link, so the refusal must compare files,
    // not path text.
    fs::create_directories(at("sub"));
    writeLog(at("enc.log"), {"one\n"});
    const std::string encrypted = readFile(at("enc.log"));
    fs::create_hard_link(at("enc.log"), at("link.log"));
    const fs::path sameFile[] = {at("enc.log"), at("sub/../enc.log"), at("link.log")};
    for (const fs::path& output : sameFile) {
        SCOPED_TRACE(output);
        const ToolRun encrypt =
            run(ZoFileCryptoUtils::encrypt_file, at("enc.log"), testKeyHex(), output);
        EXPECT_EQ(encrypt.result, 1);
        EXPECT_EQ(encrypt.messages, "Error: Cannot create output file: " + quoted(output) + "\n");
        const ToolRun decrypt =
            run(ZoFileCryptoUtils::decrypt_file, at("enc.log"), testKeyHex(), output);
        EXPECT_EQ(decrypt.result, 1);
        EXPECT_EQ(decrypt.messages, "Error: Cannot create output file: " + output.string() + "\n");
        // Neither tool may have truncated or rewritten the input on its way to refusing.
        EXPECT_EQ(readFile(at("enc.log")), encrypted);
    }
}

// Three records under the test key, each line with its "\n".
std::string threeRecords() {
    std::string three;
    for (const char* line : {"one\n", "two\n", "three\n"})
        EXPECT_TRUE(appendEncryptedRecord(line, testRawKey(), three));
    return three;
}

// Under a wrong key about one record in 256 still ends in valid padding and
// reads as rubbish, so the records are drawn anew until the first one shows
// the wrong key.
std::string threeRecordsThatShowTheKey(const std::string& wrongKey) {
    for (;;) {
        const std::string three = threeRecords();
        ZoRecordIv iv;
        // A record is a length field, then the IV, then the ciphertext. The first record's IV is
        // copied from just past its length field.
        std::memcpy(iv.data(), three.data() + ZoRecordLengthSize, iv.size());
        // The stored length covers the IV as well as the ciphertext, so the IV size is subtracted
        // below to get the ciphertext alone.
        const auto length = getRecordLength(reinterpret_cast<const unsigned char*>(three.data()));
        const std::size_t start = ZoRecordLengthSize + ZoRecordIvSize;
        // An empty result is the detected failure the test needs. Anything else means the padding
        // happened to check out, and the records are drawn again.
        if (decrypt_aes_cbc(three.substr(start, length - ZoRecordIvSize), wrongKey, iv).empty())
            return three;
    }
}

TEST_F(FileCryptoTest, ReaderStopsAtDamageAndStreamsOnlyWhatCameBefore) {
    const std::string three = threeRecords();
    std::string zeroLength(4, '\0');
    // The expected warning reads these four bytes as 1048577, one more than 1 << 20, and the
    // reader refuses that length. The "too long" case uses the first 36 bytes of three as the
    // whole first record, since "one\n" is read and the bad length is met at entry 1.
    std::string tooLong("\x01\x00\x10\x00", 4);
    std::string wrongKey = testRawKey();
    wrongKey[0] ^= 1;
    const std::string earlier = "from an earlier run\n";
    const struct {
        std::string name;
        std::string bytes;
        std::string key;
        int result;
        std::string output;
        std::string messages;
        // What a file output holds afterwards: the records read before the
        // damage, or, when none was, what it held before (a wrong key must
        // not empty an earlier output).
        std::string fileOutput;
    } cases[] = {
        {"cut in third", three.substr(0, three.size() - 5), testKeyHex(), 1, "one\ntwo\n",
         "Error: Unexpected EOF at entry 2\nDecrypted 2 log entries\n", "one\ntwo\n"},
        {"a length cut short behind", three + "xy", testKeyHex(), 1, "one\ntwo\nthree\n",
         "Error: Unexpected EOF at entry 3\nDecrypted 3 log entries\n", "one\ntwo\nthree\n"},
        {"one byte", "\x01", testKeyHex(), 1, "",
         "Error: Unexpected EOF at entry 0\nDecrypted 0 log entries\n", earlier},
        {"three bytes", std::string("\x30\x00\x00", 3), testKeyHex(), 1, "",
         "Error: Unexpected EOF at entry 0\nDecrypted 0 log entries\n", earlier},
        {"zero length", zeroLength + three, testKeyHex(), 1, "",
         "Warning: Invalid entry length 0 at entry 0\nDecrypted 0 log entries\n", earlier},
        {"too long", three.substr(0, 36) + tooLong, testKeyHex(), 1, "one\n",
         "Warning: Invalid entry length 1048577 at entry 1\nDecrypted 1 log entries\n", "one\n"},
        {"wrong key", threeRecordsThatShowTheKey(wrongKey), ZoEncodingUtils::toHex(wrongKey), 1, "",
         "Error: Decryption failed at entry 0\nDecrypted 0 log entries\n", earlier},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(at("enc.log"), c.bytes);
        testing::internal::CaptureStdout();
        // An empty output path streams to standard output, which is captured to see what reached
        // it before the damage.
        const ToolRun streamed = run(ZoFileCryptoUtils::decrypt_file, at("enc.log"), c.key, "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(streamed.result, c.result);
        EXPECT_EQ(streamed.messages, c.messages);

        // The file output starts with earlier content. Each case then shows whether that content
        // is replaced by the records read, or kept when none were.
        writeFile(at("out.log"), earlier);
        const ToolRun result =
            run(ZoFileCryptoUtils::decrypt_file, at("enc.log"), c.key, at("out.log"));
        EXPECT_EQ(result.result, c.result);
        EXPECT_EQ(result.messages, c.messages);
        EXPECT_EQ(readFile(at("out.log")), c.fileOutput);
    }
}

TEST_F(FileCryptoTest, EmptyKeyTextUsesTheStampOfTheInputPath) {
    fs::create_directories(at("logs"));
    fs::create_directories(at("other"));
    const std::string text = "stamped line\n";
    writeFile(at("logs/app_20240102030405.log"), text);
    EXPECT_EQ(
        run(ZoFileCryptoUtils::encrypt_file, at("logs/app_20240102030405.log"), "", at("enc.log"))
            .result,
        0);
    // The empty key was derived from the stamp in the input's name, and defaultKeyHex gives the
    // same key text for checking the records.
    const std::string keyHex =
        ZoFileCryptoUtils::defaultKeyHex(at("logs/app_20240102030405.log").string());
    EXPECT_EQ(readLog(at("enc.log"), ZoEncodingUtils::fromHex(keyHex)).plaintexts,
              std::vector<std::string>{text});

    // The new name has another folder, another prefix, extra digits after the stamp and an
    // "_encrypted" suffix. The empty key must still find the same key, so only the 14-digit stamp
    // feeds it.
    fs::rename(at("enc.log"), at("other/x_20240102030405999_encrypted.log"));
    const ToolRun back = run(ZoFileCryptoUtils::decrypt_file,
                             at("other/x_20240102030405999_encrypted.log"), "", at("back.log"));
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(readFile(at("back.log")), text);
}

TEST_F(FileCryptoTest, LoggerFileDecryptsIntoItsLines) {
    {
        // The inner block ends the logger before decrypt_file reads its file, so both records are
        // in it.
        ZoSecureLogger logger(at("app.log").string(), testRawKey());
        logger.get()->info("alpha");
        logger.get()->error("beta");
    }
    const ToolRun result =
        run(ZoFileCryptoUtils::decrypt_file, at("app.log"), testKeyHex(), at("plain.log"));
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.messages, "Decrypted 2 log entries\n");
    const std::string plain = readFile(at("plain.log"));
    // The first line must be followed directly by the start of the next, so the lines are
    // separated by "\n" and in order.
    EXPECT_NE(plain.find("] [info] alpha\n["), std::string::npos) << plain;
    // 15 is the length of "] [error] beta\n", so the text must end exactly with the second
    // record's tail.
    EXPECT_EQ(plain.substr(plain.size() - 15), "] [error] beta\n");
}

TEST_F(FileCryptoTest, EmptyOutputPathWritesToStandardOutput) {
    const std::string text = "one\ntwo\n";
    writeFile(at("plain.log"), text);
    testing::internal::CaptureStdout();
    const ToolRun encrypt = run(ZoFileCryptoUtils::encrypt_file, at("plain.log"), testKeyHex(), "");
    // What encrypt_file wrote to standard output is the encrypted file itself. Saving and
    // decrypting it shows standard output carries the records unaltered.
    const std::string records = testing::internal::GetCapturedStdout();
    EXPECT_EQ(encrypt.result, 0);
    EXPECT_EQ(encrypt.messages, "Encryption completed: 2 entries encrypted\n");
    writeFile(at("enc.log"), records);

    testing::internal::CaptureStdout();
    const ToolRun decrypt = run(ZoFileCryptoUtils::decrypt_file, at("enc.log"), testKeyHex(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
    EXPECT_EQ(decrypt.result, 0);
}

TEST_F(FileCryptoTest, OutputThatCannotBeWrittenWholeFails) {
    std::string big;
    for (int i = 0; i < 2000; ++i)
        big += "line " + std::to_string(i) + "\n";
    // /dev/full accepts the open but fails writes with ENOSPC. A short text and one of 2000 lines
    // meet that failure with little and with much to write.
    for (const std::string& text : {std::string("short\n"), big}) {
        SCOPED_TRACE(text.size());
        writeFile(at("plain.log"), text);
        const ToolRun encrypt =
            run(ZoFileCryptoUtils::encrypt_file, at("plain.log"), testKeyHex(), "/dev/full");
        EXPECT_EQ(encrypt.result, 1);
        EXPECT_NE(encrypt.messages.find("Error: Write failed at entry "), std::string::npos)
            << encrypt.messages;
        EXPECT_NE(encrypt.messages.find(" entries encrypted, 1 errors\n"), std::string::npos)
            << encrypt.messages;

        // A proper encrypted file is made so decrypt_file can be checked against /dev/full too.
        ASSERT_EQ(run(ZoFileCryptoUtils::encrypt_file, at("plain.log"), testKeyHex(), at("enc.log"))
                      .result,
                  0);
        const ToolRun decrypt =
            run(ZoFileCryptoUtils::decrypt_file, at("enc.log"), testKeyHex(), "/dev/full");
        EXPECT_EQ(decrypt.result, 1);
        EXPECT_NE(decrypt.messages.find("Error: Write failed at entry "), std::string::npos)
            << decrypt.messages;
    }
}

// The entry a failed write names is the first one that did not reach the
// file whole: as many entries as the output holds whole. A link at the
// output path is written through as a stream, so what reached the file stays
// to be counted; a regular output is absent after the failure, and so is its
// temporary file. Records below and above the output stream's buffer size
// are written differently.
TEST_F(FileCryptoTest, FullDiskNamesTheEntryWhoseWriteFailedAndWhy) {
    // SmallFileSystem mounts a 16k file system under at("small"), giving a disk that fills within
    // the test.
    SmallFileSystem small(at("small"), "16k");
    if (!small.mounted())
        GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path output = at("small/out.log");
    const fs::path through = at("through.log");
    // The link lies outside the small file system and leads into it.
    fs::create_symlink(output, through);
    for (const std::size_t size : {100u, 1000u}) {
        SCOPED_TRACE(size);
        const std::string line = std::string(size - 1, 'p') + "\n";
        // Lines of 100 and 1000 bytes, 327 and 32 of them, make about 32 KiB of plaintext, twice
        // what the file system holds.
        const std::vector<std::string> lines(2 * 16384 / size, line);
        std::string text;
        for (const std::string& each : lines)
            text += each;
        writeFile(at("plain.log"), text);
        writeLog(at("enc.log"), lines);
        // Each failure message must end with the system's text for ENOSPC.
        const std::string reason = std::string(": ") + std::strerror(ENOSPC) + "\n";

        const std::pair<Tool, fs::path> tools[] = {
            {ZoFileCryptoUtils::encrypt_file, at("plain.log")},
            {ZoFileCryptoUtils::decrypt_file, at("enc.log")},
        };
        for (const auto& [tool, input] : tools) {
            const ToolRun whole = run(tool, input, testKeyHex(), output);
            EXPECT_EQ(whole.result, 1);
            EXPECT_NE(whole.messages.find("Error: Write failed at entry "), std::string::npos)
                << whole.messages;
            // A regular output that failed leaves the small file system empty, with neither output
            // nor temporary file.
            EXPECT_TRUE(fs::is_empty(at("small")));
        }

        // Creating the empty target gives the link something to lead to, and it is emptied again
        // before the next run so counts start from zero.
        writeFile(output, "");
        const ToolRun encrypt =
            run(ZoFileCryptoUtils::encrypt_file, at("plain.log"), testKeyHex(), through);
        EXPECT_EQ(encrypt.result, 1);
        // The records the shared reader finds whole are those that reached the file. Counting from
        // 0, that number is also the entry whose write must be named as failed.
        const std::size_t records = readLog(output, testRawKey()).plaintexts.size();
        EXPECT_GT(records, 1u);
        EXPECT_NE(encrypt.messages.find("Error: Write failed at entry " + std::to_string(records) +
                                        reason),
                  std::string::npos)
            << records << " whole records; " << encrypt.messages;
        writeFile(output, "");

        const ToolRun decrypt =
            run(ZoFileCryptoUtils::decrypt_file, at("enc.log"), testKeyHex(), through);
        EXPECT_EQ(decrypt.result, 1);
        // Each decrypted line is exactly size bytes, so dividing the file size by size counts
        // whole lines and drops a partial one.
        const std::size_t plaintexts = readFile(output).size() / size;
        EXPECT_GT(plaintexts, 1u);
        EXPECT_NE(decrypt.messages.find("Error: Write failed at entry " +
                                        std::to_string(plaintexts) + reason),
                  std::string::npos)
            << plaintexts << " whole plaintexts; " << decrypt.messages;
        fs::remove(output);
    }
}

// A tool run in a child process whose file-size limit is `limit` bytes and
// which that limit's signal would end: its wait status and its messages.
struct LimitedRun {
    int status;
    std::string messages;
};

// Standard error goes to a pipe that the parent drains to end of file before waiting for the
// child.
LimitedRun runUnderSizeLimit(rlim_t limit, Tool tool, const fs::path& input,
                             const fs::path& output) {
    int messages[2];
    EXPECT_EQ(pipe(messages), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(messages[0]);
        dup2(messages[1], STDERR_FILENO);
        // The default action of SIGXFSZ ends the process. The test expects a normal exit with 1,
        // so the tool itself must keep a write past the limit from ending it.
        signal(SIGXFSZ, SIG_DFL);
        rlimit lowered{};
        getrlimit(RLIMIT_FSIZE, &lowered);
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
        // _exit leaves the child without running the test framework's exit handlers or flushing
        // buffers inherited from the parent.
        _exit(tool(input, testKeyHex(), output));
    }
    // Once the parent's write end is closed, read returns 0 when the child, holder of the last
    // write end, exits.
    close(messages[1]);
    LimitedRun result{-1, ""};
    char buffer[4096];
    for (ssize_t count; (count = read(messages[0], buffer, sizeof buffer)) > 0;)
        result.messages.append(buffer, static_cast<std::size_t>(count));
    close(messages[0]);
    // The raw wait status is returned so the test can tell a normal exit from a signal.
    EXPECT_EQ(waitpid(child, &result.status, 0), child);
    return result;
}

// An output that would pass the file-size limit fails as a full disk does,
// with the limit as the reason, and leaves neither output nor temporary file;
// the process goes on.
TEST_F(FileCryptoTest, FileSizeLimitFailsTheOutputWithoutEndingTheProcess) {
    std::vector<std::string> lines;
    std::string text;
    for (int i = 0; i < 40; ++i) {
        lines.push_back("line " + std::to_string(i) + " of the log\n");
        text += lines.back();
    }
    writeFile(at("plain.log"), text);
    writeLog(at("enc.log"), lines);
    fs::create_directories(at("out"));
    const std::pair<Tool, fs::path> tools[] = {
        {ZoFileCryptoUtils::encrypt_file, at("plain.log")},
        {ZoFileCryptoUtils::decrypt_file, at("enc.log")},
    };
    for (const auto& [tool, input] : tools) {
        SCOPED_TRACE(input);
        // The 40 lines come to well over 300 bytes in plain or encrypted form, so each output
        // passes the limit.
        const LimitedRun result = runUnderSizeLimit(300, tool, input, at("out/out.log"));
        EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 1)
            << "status " << result.status;
        EXPECT_NE(result.messages.find(std::string(": ") + std::strerror(EFBIG) + "\n"),
                  std::string::npos)
            << result.messages;
        EXPECT_TRUE(fs::is_empty(at("out")));
    }
}

} // namespace
