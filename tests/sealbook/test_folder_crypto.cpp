/*
 * Tests the folder tools encrypt_folder and decrypt_folder. They walk an input folder and convert
 * each log whose name selects it. Given an output folder, they also copy the rest of the tree into
 * it; with an empty output path they convert in place. Each test builds a tree with put and runs a
 * tool through run, which captures both standard streams. Trees are compared with treeOf and
 * contents with the shared readers. Forked children give runs as another user or under a file-size
 * limit. The cases cover naming, default keys, links, damage, refusals to write over existing or
 * linked outputs, and permissions.
 */
#include "LogFiles.h"
#include "ZoFileCryptoUtils.h"
#include "ZoFolderCryptoUtils.h"
#include "ZoLoggerUtils/ZoSecureLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Fourteen digits. A file name is selected only with this many digits in a row, and the selection
// test shows thirteen are not enough.
const std::string Stamp = "20240102030405";

// A tool's return value with what it printed on standard output and standard error.
struct FolderRun {
    int result;
    std::string out;
    std::string err;
};

using FolderTool = int (*)(const fs::path&, const std::string&, const fs::path&);

FolderRun run(FolderTool tool, const fs::path& input, const std::string& key,
              const fs::path& output) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // gtest allows one capture of each stream at a time, so both captures are ended on every path,
    // before rethrowing on a throw.
    try {
        const int result = tool(input, key, output);
        const std::string err = testing::internal::GetCapturedStderr();
        return {result, testing::internal::GetCapturedStdout(), err};
    } catch (...) {
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        throw;
    }
}

// Lists every entry below folder as a relative path, sorted so comparisons do not depend on
// directory order. Links are listed, but a link to a folder is not entered, as the iterator's
// default options give.
std::vector<std::string> treeOf(const fs::path& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        entries.push_back(fs::relative(entry.path(), folder).string());
    std::sort(entries.begin(), entries.end());
    return entries;
}

class FolderCryptoTest : public ::testing::Test {
protected:
    fs::path at(const std::string& relative) const { return scratch_.path() / relative; }

    // Makes the parent folders first, so one call lays down a file at any depth.
    void put(const std::string& relative, const std::string& content) const {
        fs::create_directories(at(relative).parent_path());
        writeFile(at(relative), content);
    }

    ScratchFolder scratch_;
};

TEST_F(FolderCryptoTest, SelectionNeedsLogExtensionAndStampInTheName) {
    // Only the file name counts, and it needs the lower-case ".log" extension and 14 digits in a
    // row. Extra digits after them still select, thirteen do not, and a stamp in a folder name
    // alone does not. Both predicates share each expectation.
    const struct {
        std::string path;
        bool selected;
    } cases[] = {
        {"app_" + Stamp + ".log", true},
        {"x/app_" + Stamp + "123.log", true},
        {Stamp + ".log", true},
        {"app_" + Stamp + ".LOG", false},
        {"app.log", false},
        {"app_" + Stamp.substr(0, 13) + ".log", false},
        {"run" + Stamp + "/app.log", false},
        {"app_" + Stamp + ".txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ZoFolderCryptoUtils::shouldEncrypt(c.path), c.selected);
        EXPECT_EQ(ZoFolderCryptoUtils::shouldDecrypt(c.path), c.selected);
    }
}

TEST_F(FolderCryptoTest, OutputNamesFollowTheStem) {
    const fs::path folder = "F";
    // The output goes directly into folder, whatever folders the input path had.
    EXPECT_EQ(ZoFolderCryptoUtils::getEncryptedOutputPath("a/x.log", folder), "F/x_encrypted.log");
    EXPECT_EQ(ZoFolderCryptoUtils::getDecryptedOutputPath("a/x_encrypted.log", folder),
              "F/x_decrypted.log");
    EXPECT_EQ(ZoFolderCryptoUtils::getDecryptedOutputPath("_encrypted.log", folder),
              "F/_encrypted_decrypted.log");
    EXPECT_EQ(ZoFolderCryptoUtils::getDecryptedOutputPath("x.log", folder), "F/x_decrypted.log");
}

TEST_F(FolderCryptoTest, InputAndDestinationProblemsStopBeforeTheWalk) {
    // A missing input folder fails before anything reaches standard output.
    const FolderRun missing = run(ZoFolderCryptoUtils::encrypt_folder, at("none"), "", "");
    EXPECT_EQ(missing.result, 1);
    EXPECT_EQ(missing.err, "Error: Input directory does not exist: " + quoted(at("none")) + "\n");
    EXPECT_EQ(missing.out, "");

    put("in/app_" + Stamp + ".log", "x\n");
    put("blocker", "x");
    // An output path that is a file cannot become a folder, so this too fails before the walk.
    const FolderRun blocked = run(ZoFolderCryptoUtils::decrypt_folder, at("in"), "", at("blocker"));
    EXPECT_EQ(blocked.result, 1);
    EXPECT_EQ(blocked.err.rfind("Error creating output directory: ", 0), 0u) << blocked.err;
    EXPECT_EQ(blocked.out, "");

    fs::create_directories(at("empty"));
    // An empty folder is no error: the summary still prints with both counts 0, after a blank
    // line.
    const FolderRun empty = run(ZoFolderCryptoUtils::encrypt_folder, at("empty"), "", "");
    EXPECT_EQ(empty.result, 0);
    EXPECT_EQ(empty.out, "\nEncryption complete. Success: 0, Errors: 0\n");
}

TEST_F(FolderCryptoTest, InPlaceRoundTripRestoresEveryByte) {
    const std::string text = "first\r\n\nsecond\nlast";
    const std::string name = "app_" + Stamp;
    put("in/" + name + ".log", text);
    put("in/notes.txt", "notes");

    // In place the converted log replaces its input, while notes.txt stays untouched.
    const FolderRun encrypt = run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), "");
    EXPECT_EQ(encrypt.result, 0);
    EXPECT_EQ(encrypt.out,
              "Encrypting: " + quoted(at("in/" + name + ".log")) +
                  "\n  -> Encrypted to: " + quoted(at("in/" + name + "_encrypted.log")) +
                  "\n\nEncryption complete. Success: 1, Errors: 0\n");
    EXPECT_EQ(treeOf(at("in")), (std::vector<std::string>{name + "_encrypted.log", "notes.txt"}));

    const FolderRun decrypt = run(ZoFolderCryptoUtils::decrypt_folder, at("in"), testKeyHex(), "");
    EXPECT_EQ(decrypt.result, 0);
    EXPECT_EQ(decrypt.out,
              "Decrypting: " + quoted(at("in/" + name + "_encrypted.log")) +
                  "\n  -> Decrypted to: " + quoted(at("in/" + name + "_decrypted.log")) +
                  "\n\nDecryption complete. Success: 1, Errors: 0\n");
    EXPECT_EQ(treeOf(at("in")), (std::vector<std::string>{name + "_decrypted.log", "notes.txt"}));
    // The round trip keeps "\r\n", the blank line and the unterminated last line byte for byte.
    EXPECT_EQ(readFile(at("in/" + name + "_decrypted.log")), text);
}

TEST_F(FolderCryptoTest, OutputFolderReceivesACopyOfTheTree) {
    const std::string log = "sub/app_" + Stamp + ".log";
    put("in/" + log, "line\n");
    put("in/readme.txt", "readme");
    put("in/app_" + Stamp + ".LOG", "upper");
    put("in/app_" + Stamp.substr(1) + ".log", "thirteen");
    put("in/run" + Stamp + "/app.log", "folder stamp");
    fs::create_directories(at("in/emptysub"));
    const std::vector<std::string> inputTree = treeOf(at("in"));

    const FolderRun result =
        run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), at("out"));
    // Into an output folder the input tree is only read, so it must stay exactly as before.
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(treeOf(at("in")), inputTree);
    // Every unselected file is copied under its own name: the upper-case extension, the
    // thirteen-digit stamp and the log in a stamped folder. The empty folder does not appear, so
    // only folders holding copied or converted files are made.
    EXPECT_EQ(treeOf(at("out")),
              (std::vector<std::string>{"app_" + Stamp.substr(1) + ".log", "app_" + Stamp + ".LOG",
                                        "readme.txt", "run" + Stamp, "run" + Stamp + "/app.log",
                                        "sub", "sub/app_" + Stamp + "_encrypted.log"}));
    EXPECT_EQ(readLog(at("out/sub/app_" + Stamp + "_encrypted.log"), testRawKey()).plaintexts,
              std::vector<std::string>{"line\n"});
    EXPECT_EQ(readFile(at("out/readme.txt")), "readme");
    EXPECT_NE(result.out.find("Copying: " + quoted(at("in/readme.txt")) + " -> " +
                              quoted(at("out/readme.txt")) + "\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("\nEncryption complete. Success: 1, Errors: 0\n"), std::string::npos);
}

TEST_F(FolderCryptoTest, DecryptionIntoOutputFolderLeavesIvFilesBehind) {
    put("in/key.bin", "bin");
    put("in/key.iv", "iv");
    EXPECT_EQ(run(ZoFolderCryptoUtils::decrypt_folder, at("in"), testKeyHex(), at("out")).result,
              0);
    // Files ending in ".iv" are not copied, while other unselected files such as key.bin are.
    EXPECT_EQ(treeOf(at("out")), std::vector<std::string>{"key.bin"});
}

// The input folder is known as a file, by whatever path names it: another
// spelling, a trailing separator, a link.
TEST_F(FolderCryptoTest, OutputFolderEqualToInputConvertsBesideAndCopiesNothing) {
    const std::string name = "app_" + Stamp;
    fs::create_directory_symlink("in", at("link"));
    // Six ways to name the input folder. The link's relative target "in" resolves from the scratch
    // folder, where the link lies.
    for (const fs::path& output :
         {at("in"), at("in") / "", at("in/."), at("in/../in"), at("link"), at("link") / ""}) {
        SCOPED_TRACE(output);
        fs::remove_all(at("in"));
        put("in/" + name + ".log", "x\n");
        put("in/other.txt", "o");
        const FolderRun result =
            run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), output);
        EXPECT_EQ(result.result, 0) << result.err;
        EXPECT_EQ(result.err.find("Error"), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("Copying: "), std::string::npos) << result.out;
        // Unlike an empty output path, this keeps the input log beside its encrypted form, and
        // other.txt is neither copied onto itself nor changed.
        EXPECT_EQ(treeOf(at("in")),
                  (std::vector<std::string>{name + ".log", name + "_encrypted.log", "other.txt"}));
        EXPECT_EQ(readFile(at("in/other.txt")), "o");
    }
}

TEST_F(FolderCryptoTest, DamagedFileIsKeptInPlace) {
    std::string bytes;
    ASSERT_TRUE(appendEncryptedRecord("one\n", testRawKey(), bytes));
    // Cutting three bytes leaves the only record incomplete, so reading fails at entry 0.
    const std::string damaged = bytes.substr(0, bytes.size() - 3);
    put("in/app_" + Stamp + "_encrypted.log", damaged);
    const FolderRun result = run(ZoFolderCryptoUtils::decrypt_folder, at("in"), testKeyHex(), "");
    EXPECT_EQ(result.result, 1);
    EXPECT_NE(result.err.find("Error: Unexpected EOF at entry 0\n"), std::string::npos);
    EXPECT_NE(result.err.find("  -> Decryption failed!\n"), std::string::npos);
    EXPECT_NE(result.out.find("\nDecryption complete. Success: 0, Errors: 1\n"), std::string::npos);
    // In place, the damaged input stays as it was and no decrypted file is left beside it.
    EXPECT_EQ(readFile(at("in/app_" + Stamp + "_encrypted.log")), damaged);
    EXPECT_FALSE(fs::exists(at("in/app_" + Stamp + "_decrypted.log")));
}

// Into an output folder, the records before the damage are what can still be
// read of a log torn by a crash; in place the damaged log is all there is.
TEST_F(FolderCryptoTest, DamagedLogIntoAnOutputFolderKeepsTheRecordsBeforeTheDamage) {
    std::string bytes;
    for (const char* line : {"one\n", "two\n", "three\n"})
        ASSERT_TRUE(appendEncryptedRecord(line, testRawKey(), bytes));
    // Cutting five bytes from three records damages only the third, so two records remain
    // readable.
    const std::string damaged = bytes.substr(0, bytes.size() - 5);
    const std::string name = "app_" + Stamp;
    put("in/" + name + "_encrypted.log", damaged);
    put("out/" + name + "_decrypted.log", "from an earlier run\n");
    const FolderRun result =
        run(ZoFolderCryptoUtils::decrypt_folder, at("in"), testKeyHex(), at("out"));
    EXPECT_EQ(result.result, 1);
    EXPECT_NE(result.err.find("Error: Unexpected EOF at entry 2\nDecrypted 2 log entries\n"
                              "  -> Decryption failed!\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("\nDecryption complete. Success: 0, Errors: 1\n"), std::string::npos);
    // The earlier output is replaced by the two records read before the damage, and the input
    // stays.
    EXPECT_EQ(readFile(at("out/" + name + "_decrypted.log")), "one\ntwo\n");
    EXPECT_EQ(treeOf(at("out")), std::vector<std::string>{name + "_decrypted.log"});
    EXPECT_EQ(readFile(at("in/" + name + "_encrypted.log")), damaged);
}

// A log of 1 to 3 bytes ends inside its first length field: it is damaged,
// not a log of no records, and in place it stays with no output beside it.
TEST_F(FolderCryptoTest, InPlaceALogShorterThanALengthFieldIsDamageAndKept) {
    // The files hold 1, 2 and 3 bytes. All three count as errors, and the tree must match the one
    // taken before.
    for (int size = 1; size <= 3; ++size)
        put("in/a" + std::to_string(size) + "_" + Stamp + "_encrypted.log",
            std::string(static_cast<std::size_t>(size), '\x01'));
    const std::vector<std::string> before = treeOf(at("in"));
    const FolderRun result = run(ZoFolderCryptoUtils::decrypt_folder, at("in"), testKeyHex(), "");
    EXPECT_EQ(result.result, 1);
    EXPECT_NE(result.out.find("\nDecryption complete. Success: 0, Errors: 3\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(treeOf(at("in")), before);
}

TEST_F(FolderCryptoTest, WrongKeyLengthFailsEverySelectedFileButStillCopies) {
    put("in/a_" + Stamp + ".log", "a\n");
    put("in/b_" + Stamp + ".log", "b\n");
    put("in/c.txt", "c");
    // "abc" is no valid key, so each of the two logs fails on its own while the copy of c.txt
    // still happens.
    const FolderRun result = run(ZoFolderCryptoUtils::encrypt_folder, at("in"), "abc", at("out"));
    EXPECT_EQ(result.result, 1);
    EXPECT_NE(result.out.find("\nEncryption complete. Success: 0, Errors: 2\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(at("out/c.txt")));
}

TEST_F(FolderCryptoTest, KeyTextThatIsNotHexadecimalFailsEverySelectedFileButStillCopies) {
    // Under a digit-prefix parse, "0g" thirty-two times would read as 32 zero bytes, so the key
    // text must be checked as hex, not only converted.
    std::string zeroLooking;
    for (int i = 0; i < 32; ++i)
        zeroLooking += "0g";
    for (const std::string& key : {std::string(64, 'z'), zeroLooking}) {
        SCOPED_TRACE(key);
        fs::remove_all(at("in"));
        fs::remove_all(at("out"));
        put("in/a_" + Stamp + ".log", "a\n");
        put("in/c.txt", "c");
        // Both tools select the plain log and neither may throw. The output folder receives only
        // the copy.
        for (FolderTool tool :
             {ZoFolderCryptoUtils::encrypt_folder, ZoFolderCryptoUtils::decrypt_folder}) {
            FolderRun result{-1, "", ""};
            EXPECT_NO_THROW(result = run(tool, at("in"), key, at("out")));
            EXPECT_EQ(result.result, 1);
            EXPECT_NE(result.err.find("Error: Key must be 64 hex characters (32 bytes)\n"),
                      std::string::npos)
                << result.err;
            EXPECT_NE(result.out.find("complete. Success: 0, Errors: 1\n"), std::string::npos);
            EXPECT_EQ(treeOf(at("out")), std::vector<std::string>{"c.txt"});
        }
        // In place, a bad key leaves the tree unchanged.
        EXPECT_EQ(run(ZoFolderCryptoUtils::encrypt_folder, at("in"), key, "").result, 1);
        EXPECT_EQ(treeOf(at("in")), (std::vector<std::string>{"a_" + Stamp + ".log", "c.txt"}));
    }
}

TEST_F(FolderCryptoTest, EmptyKeyTakesTheFirstStampOfTheWalkedPath) {
    const std::string folderStamp = "19991231235959";
    // The walked folder's name carries a stamp other than the log's, and the output must be keyed
    // by the folder's stamp.
    put("run" + folderStamp + "/app_" + Stamp + ".log", "keyed by folder\n");
    EXPECT_EQ(
        run(ZoFolderCryptoUtils::encrypt_folder, at("run" + folderStamp), "", at("out")).result, 0);
    const fs::path encrypted = at("out/app_" + Stamp + "_encrypted.log");
    testing::internal::CaptureStderr();
    // defaultKeyHex is given the bare stamp and must yield the key the folder path gave.
    const int result = ZoFileCryptoUtils::decrypt_file(
        encrypted, ZoFileCryptoUtils::defaultKeyHex(folderStamp), at("plain.log"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(readFile(at("plain.log")), "keyed by folder\n");
}

TEST_F(FolderCryptoTest, PathsAreQuotedWithEscapes) {
    const std::string folder = "in/say \"hi\"";
    put(folder + "/app_" + Stamp + ".log", "x\n");
    const FolderRun result = run(ZoFolderCryptoUtils::encrypt_folder, at(folder), testKeyHex(), "");
    // The expected text shows the quotes in the folder name escaped with backslashes inside the
    // double-quoted path.
    EXPECT_NE(result.out.find("Encrypting: \"" + at("in").string() + "/say \\\"hi\\\"/app_" +
                              Stamp + ".log\"\n"),
              std::string::npos)
        << result.out;
}

TEST_F(FolderCryptoTest, WalkNeverTakesUpItsOwnOutput) {
    for (int i = 0; i < 40; ++i)
        put("in/app" + std::to_string(i) + "_" + Stamp + ".log",
            "line " + std::to_string(i) + "\n");
    put("in/a.txt", "a");
    // The output folder is created inside the input. The run must neither take its own outputs as
    // input nor copy the output folder into itself.
    const FolderRun inside =
        run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), at("in/out"));
    EXPECT_EQ(inside.result, 0);
    EXPECT_NE(inside.out.find("Success: 40, Errors: 0\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(at("in/out/out")));
    // 41 is the 40 encrypted logs plus the copy of a.txt.
    EXPECT_EQ(treeOf(at("in/out")).size(), 41u);

    fs::remove_all(at("in/out"));
    const FolderRun inPlace = run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), "");
    EXPECT_EQ(inPlace.result, 0);
    EXPECT_NE(inPlace.out.find("Success: 40, Errors: 0\n"), std::string::npos);
    // In place each log is replaced by its encrypted form: still 40 logs plus a.txt, with none
    // encrypted twice.
    EXPECT_EQ(treeOf(at("in")).size(), 41u);
    EXPECT_TRUE(fs::exists(at("in/app7_" + Stamp + "_encrypted.log")));
}

// Runs after runs into an output folder inside the input folder, by
// whatever path it is named, never take up that folder.
TEST_F(FolderCryptoTest, OutputFolderInsideTheInputIsNeverWalked) {
    const std::string name = "app_" + Stamp;
    put("in/" + name + ".log", "a\n");
    put("in/notes.txt", "notes");
    fs::create_directories(at("in/out"));
    // The link's relative target resolves from the scratch folder, so it leads to in/out.
    fs::create_directory_symlink("in/out", at("link"));
    for (const fs::path& output : {at("in/out"), at("in/./out/"), at("in/../in/out"), at("link")}) {
        SCOPED_TRACE(output);
        for (int i = 0; i < 3; ++i) {
            const FolderRun result =
                run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), output);
            EXPECT_EQ(result.result, 0) << result.err;
            EXPECT_NE(result.out.find("Success: 1, Errors: 0\n"), std::string::npos) << result.out;
            // Even after the third run the output folder holds just the two entries, so nothing in
            // in/out was taken as input.
            EXPECT_EQ(treeOf(at("in/out")),
                      (std::vector<std::string>{name + "_encrypted.log", "notes.txt"}));
        }
    }
}

// A link beside a log with another stamp in its name, or to a file of the
// tree that is no log: the output takes its name and its key from one name,
// the target's, wherever the walk meets the link, so that every output reads
// back under the default key and a second run has nothing left to do.
TEST_F(FolderCryptoTest, LinkToAFileOfAnotherStampKeysItsOutputByTheNameItTakes) {
    constexpr int Pairs = 10;
    // Twelve fixed digits and the two-digit number 10 + second make a 14-digit stamp for seconds 0
    // to 89.
    const auto stamp = [](int second) { return "202601011200" + std::to_string(10 + second); };
    for (int i = 0; i < Pairs; ++i) {
        const std::string target = "x" + std::to_string(i) + "_" + stamp(i) + ".log";
        put("in/" + target, "log " + std::to_string(i) + "\n");
        // Each link's stamp is 20 apart from its target's, so keying by the link's name would give
        // a different key.
        fs::create_symlink(target, at("in/k" + std::to_string(i) + "_" + stamp(i + 20) + ".log"));
    }
    put("in/t_" + stamp(40) + ".txt", "text\n");
    // This link has a .log name but leads to a .txt file, which the walk would not select by
    // itself.
    fs::create_symlink("t_" + stamp(40) + ".txt", at("in/l_" + stamp(45) + ".log"));
    // The second run must find nothing left to convert and report no error.
    for (int again = 0; again < 2; ++again) {
        const FolderRun encrypted = run(ZoFolderCryptoUtils::encrypt_folder, at("in"), "", "");
        EXPECT_EQ(encrypted.result, 0) << encrypted.err;
        EXPECT_EQ(encrypted.err.find("Error"), std::string::npos) << encrypted.err;
    }
    const FolderRun decrypted = run(ZoFolderCryptoUtils::decrypt_folder, at("in"), "", "");
    EXPECT_EQ(decrypted.result, 0) << decrypted.err;
    for (int i = 0; i < Pairs; ++i)
        EXPECT_EQ(readFile(at("in/x" + std::to_string(i) + "_" + stamp(i) + "_decrypted.log")),
                  "log " + std::to_string(i) + "\n");
    // The .txt target's output carries the target's name, not the link's.
    EXPECT_EQ(readFile(at("in/t_" + stamp(40) + "_decrypted.log")), "text\n");
}

// A link that leads to itself is no file, as a link whose target is missing.
TEST_F(FolderCryptoTest, LinksThatLoopArePassedOverAndTheWalkGoesOn) {
    const std::string name = "app_" + Stamp;
    put("in/" + name + ".log", "a\n");
    put("in/sub/b_" + Stamp + ".log", "b\n");
    put("in/notes.txt", "notes");
    // Both links lead to themselves: "loop" directly, and the c_ link by its own name in sub.
    fs::create_symlink("loop", at("in/loop"));
    fs::create_symlink("c_" + Stamp + ".log", at("in/sub/c_" + Stamp + ".log"));
    const std::vector<std::string> links = {"loop", "sub/c_" + Stamp + ".log"};

    const FolderRun copied =
        run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), at("out"));
    EXPECT_EQ(copied.result, 0) << copied.err;
    // Only the two real logs count as successes, and the links count neither way.
    EXPECT_NE(copied.out.find("\nEncryption complete. Success: 2, Errors: 0\n"), std::string::npos)
        << copied.out;
    // No link, nor anything for it, appears in the output folder.
    EXPECT_EQ(treeOf(at("out")),
              (std::vector<std::string>{name + "_encrypted.log", "notes.txt", "sub",
                                        "sub/b_" + Stamp + "_encrypted.log"}));
    for (const FolderTool tool :
         {ZoFolderCryptoUtils::encrypt_folder, ZoFolderCryptoUtils::decrypt_folder}) {
        const FolderRun inPlace = run(tool, at("in"), testKeyHex(), "");
        EXPECT_EQ(inPlace.result, 0) << inPlace.err;
        EXPECT_NE(inPlace.out.find("complete. Success: 2, Errors: 0\n"), std::string::npos)
            << inPlace.out;
        // In place, both tools leave the two links as links.
        for (const std::string& link : links)
            EXPECT_TRUE(fs::is_symlink(at("in") / link)) << link;
    }
    EXPECT_EQ(readFile(at("in/" + name + "_decrypted.log")), "a\n");
}

// Reads a descriptor to end of file, then closes it.
std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    close(fd);
    return text;
}

// What a folder tool gives in a child process that `prepare` has made ready:
// its result and what it printed. A child that `prepare` could not make
// ready, or that the tool's exception ended, says why on standard error, with
// the result -1, as does one that a signal ended.
FolderRun runInChild(const std::function<bool()>& prepare, FolderTool tool, const fs::path& input,
                     const fs::path& output) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        return {-1, "", "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        // The child's standard streams go to the pipes. Every original pipe end is then closed, so
        // the parent's reads reach end of file when the child exits.
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (const int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        // Exit status 255 marks a failed setup or an exception, and the parent turns it into -1.
        if (!prepare()) {
            std::cerr << "not prepared" << std::endl;
            _exit(255);
        }
        try {
            const int result = tool(input, testKeyHex(), output);
            // _exit skips stdio cleanup, so buffered standard output is flushed first.
            std::cout.flush();
            _exit(result);
        } catch (const std::exception& error) {
            std::cerr << "threw " << error.what() << std::endl;
            _exit(255);
        }
    }
    // Without closing its own write ends, the parent's reads would never reach end of file.
    close(out[1]);
    close(err[1]);
    FolderRun result{-1, readAll(out[0]), readAll(err[0])};
    int status = 0;
    waitpid(child, &status, 0);
    // Only a normal exit with a code other than 255 is taken as the tool's result.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 255)
        result.result = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.err += "ended by signal " + std::to_string(WTERMSIG(status));
    return result;
}

// A folder tool run as a user other than root, in a child process; the tree
// must let that user in.
FolderRun runAsAnotherUser(FolderTool tool, const fs::path& input, const fs::path& output) {
    const uid_t nobody = 65534;
    // setgid comes before setuid, because after giving up root the process may no longer change
    // its group.
    return runInChild([] { return setgid(nobody) == 0 && setuid(nobody) == 0; }, tool, input,
                      output);
}

// A log that the run may not remove, in a folder whose sticky bit keeps
// another user's files, and a folder that the run may not read, concern
// one entry each: each is reported and counted, and the rest of the tree is
// done. Root may do all of it, so the tools run as another user.
TEST_F(FolderCryptoTest, EntriesTheRunMayNotTouchAreReportedAndCountedWhileTheWalkGoesOn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "another user's files need root to make";
    const uid_t nobody = 65534;
    const std::string stuck = "a_" + Stamp + ".log";
    const std::string own = "b_" + Stamp + ".log";
    // Writable by everyone with the sticky bit: another user may add files but may remove only its
    // own.
    const fs::perms everyone = fs::perms::all | fs::perms::sticky_bit;
    // Others may pass through the scratch folder but not list it, which is enough to reach in and
    // outs.
    fs::permissions(scratch_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    put("in/" + stuck, "stuck\n");
    put("in/" + own, "own\n");
    put("in/locked/c_" + Stamp + ".log", "locked\n");
    // own belongs to the other user, who may remove it, while stuck stays root's.
    ASSERT_EQ(chown(at("in/" + own).c_str(), nobody, nobody), 0);
    fs::permissions(at("in"), everyone);
    // Only root may enter locked, so the walk fails there.
    fs::permissions(at("in/locked"), fs::perms::owner_all);
    fs::create_directories(at("outs"));
    fs::permissions(at("outs"), everyone);

    const FolderRun copied =
        runAsAnotherUser(ZoFolderCryptoUtils::encrypt_folder, at("in"), at("outs/o"));
    // Into an output folder both logs convert, and the locked folder is the single error, named on
    // standard error.
    EXPECT_EQ(copied.result, 1) << copied.err;
    EXPECT_NE(copied.out.find("\nEncryption complete. Success: 2, Errors: 1\n"), std::string::npos)
        << copied.out;
    EXPECT_NE(copied.err.find(at("in/locked").string()), std::string::npos) << copied.err;
    EXPECT_EQ(treeOf(at("outs/o")), (std::vector<std::string>{"a_" + Stamp + "_encrypted.log",
                                                              "b_" + Stamp + "_encrypted.log"}));

    const FolderRun inPlace = runAsAnotherUser(ZoFolderCryptoUtils::encrypt_folder, at("in"), "");
    // In place both outputs are written, but removing stuck fails with EPERM under the sticky bit,
    // a second error.
    EXPECT_EQ(inPlace.result, 1) << inPlace.err;
    EXPECT_NE(inPlace.out.find("\nEncryption complete. Success: 2, Errors: 2\n"), std::string::npos)
        << inPlace.out;
    EXPECT_NE(inPlace.err.find(at("in/" + stuck).string()), std::string::npos) << inPlace.err;
    EXPECT_NE(inPlace.err.find(std::strerror(EPERM)), std::string::npos) << inPlace.err;
    fs::permissions(at("in/locked"), fs::perms::owner_all);
    // stuck remains beside its encrypted form, and locked keeps its log unconverted.
    EXPECT_EQ(treeOf(at("in")), (std::vector<std::string>{stuck, "a_" + Stamp + "_encrypted.log",
                                                          "b_" + Stamp + "_encrypted.log", "locked",
                                                          "locked/c_" + Stamp + ".log"}));
    EXPECT_EQ(readFile(at("in/" + stuck)), "stuck\n");
}

TEST_F(FolderCryptoTest, EncryptedLogsAreNeverEncryptedAgain) {
    {
        ZoSecureLogger logger(at("in/app_" + Stamp + "_encrypted.log").string(), testRawKey());
        logger.get()->info("from the logger");
    }
    std::string bytes;
    // The logger's file already has an encrypted name. This log holds records under a plain log
    // name, so it must be recognised by its content.
    ASSERT_TRUE(appendEncryptedRecord("hidden\n", testRawKey(), bytes));
    put("in/renamed_" + Stamp + ".log", bytes);
    const std::vector<std::string> before = treeOf(at("in"));
    const std::string logged = readFile(at("in/app_" + Stamp + "_encrypted.log"));

    const FolderRun inPlace = run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), "");
    EXPECT_EQ(inPlace.result, 0);
    EXPECT_NE(inPlace.out.find(
                  "Skipping encrypted log: " + quoted(at("in/renamed_" + Stamp + ".log")) + "\n"),
              std::string::npos)
        << inPlace.out;
    // Neither file counts as a success or an error, and in place nothing changes.
    EXPECT_NE(inPlace.out.find("Success: 0, Errors: 0\n"), std::string::npos);
    EXPECT_EQ(treeOf(at("in")), before);
    EXPECT_EQ(readFile(at("in/app_" + Stamp + "_encrypted.log")), logged);

    const FolderRun copied =
        run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), at("out"));
    EXPECT_EQ(copied.result, 0);
    // Into an output folder both are copied as they are.
    EXPECT_EQ(treeOf(at("out")), before);
    EXPECT_EQ(readFile(at("out/renamed_" + Stamp + ".log")), bytes);
}

TEST_F(FolderCryptoTest, IncompleteOutputNeverCostsTheInput) {
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "a longer line of the plain log, number " + std::to_string(i) + "\n";
    put("in/app_" + Stamp + ".log", text);
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the test
    // process; the signal stays ignored afterwards.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lowered = saved;
    // Half the plaintext's size, so the output cannot be completed.
    lowered.rlim_cur = text.size() / 2;
    setrlimit(RLIMIT_FSIZE, &lowered);
    const FolderRun result = run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), "");
    // The limit is restored before any check, so a failed expectation cannot leave later tests
    // limited.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(result.result, 1);
    EXPECT_NE(result.err.find("  -> Encryption failed!\n"), std::string::npos) << result.err;
    // The failed conversion must not have removed or changed the input log.
    EXPECT_EQ(readFile(at("in/app_" + Stamp + ".log")), text);
}

// A copy that would pass the file-size limit fails as a full disk does, with
// the limit as the reason, instead of ending the process by its signal.
TEST_F(FolderCryptoTest, FileSizeLimitFailsACopyWithoutEndingTheProcess) {
    put("in/app_" + Stamp + ".log", "short\n");
    put("in/notes.txt", std::string(1000, 'n'));
    const FolderRun result = runInChild(
        [] {
            // With the default action a write past the limit would end the child. The expected
            // exit with 1 means the tool turns the limit into a failed copy.
            std::signal(SIGXFSZ, SIG_DFL);
            rlimit lowered{};
            getrlimit(RLIMIT_FSIZE, &lowered);
            lowered.rlim_cur = 300;
            return setrlimit(RLIMIT_FSIZE, &lowered) == 0;
        },
        ZoFolderCryptoUtils::encrypt_folder, at("in"), at("out"));
    EXPECT_EQ(result.result, 1) << result.err;
    EXPECT_NE(result.err.find("Error copying file " + quoted(at("in/notes.txt"))),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(std::strerror(EFBIG)), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("\nEncryption complete. Success: 1, Errors: 1\n"), std::string::npos)
        << result.out;
    // The short log's output fits under 300 bytes. The 1000-byte copy does not, and nothing of it
    // remains.
    EXPECT_EQ(treeOf(at("out")), std::vector<std::string>{"app_" + Stamp + "_encrypted.log"});
}

// Every regular file below `folder` but outside `kept`, with its content.
std::map<std::string, std::string> filesOutside(const fs::path& folder, const fs::path& kept) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        // A match on kept stops the walk descending into it, and with kept empty nothing matches.
        // Links are left out, so no file is read twice through a link.
        if (it->path() == kept)
            it.disable_recursion_pending();
        else if (it->is_regular_file() && !it->is_symlink())
            files[it->path().string()] = readFile(it->path());
    }
    return files;
}

// What each file of a folder holds: the text of an encrypted log, or the
// bytes of any other file.
std::set<std::string> meanings(const fs::path& folder) {
    // A set ignores names and order, so a comparison of meanings asks only whether each content
    // survives somewhere in the folder.
    std::set<std::string> texts;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const LogContent log = readLog(entry.path(), testRawKey());
        std::string text;
        for (const std::string& plaintext : log.plaintexts)
            text += plaintext;
        // A file counts as a log only if it reads whole with at least one record. Anything else,
        // an empty file included, contributes its raw bytes.
        texts.insert(log.whole && !log.plaintexts.empty() ? text : readFile(entry.path()));
    }
    return texts;
}

// In place, or into an output folder that is the input folder by whatever
// path, nothing that exists is written over.
TEST_F(FolderCryptoTest, InPlaceOrIntoTheInputFolderNothingIsWrittenOver) {
    std::string first;
    std::string second;
    ASSERT_TRUE(appendEncryptedRecord("first\n", testRawKey(), first));
    ASSERT_TRUE(appendEncryptedRecord("second\n", testRawKey(), second));
    const std::string name = "app_" + Stamp;
    fs::create_directory_symlink("in", at("link"));
    // The empty path means in place; the other five name the input folder itself, a link among
    // them.
    const fs::path inputFolder[] = {"",         at("in"),       at("in") / "",
                                    at("in/."), at("in/../in"), at("link")};
    const struct {
        std::string what;
        FolderTool tool;
        std::map<std::string, std::string> files;
        std::string output;
    } cases[] = {
        {"two inputs, one output",
         ZoFolderCryptoUtils::decrypt_folder,
         {{name + ".log", first}, {name + "_encrypted.log", second}},
         name + "_decrypted.log"},
        {"output of an earlier decryption",
         ZoFolderCryptoUtils::decrypt_folder,
         {{name + "_encrypted.log", second}, {name + "_decrypted.log", "earlier\n"}},
         name + "_decrypted.log"},
        {"output of an earlier encryption",
         ZoFolderCryptoUtils::encrypt_folder,
         {{name + ".log", "plain\n"}, {name + "_encrypted.log", second}},
         name + "_encrypted.log"},
    };
    for (const auto& c : cases) {
        // In every case one input's output name is already taken, either by a second input or by
        // an earlier output.
        for (const fs::path& output : inputFolder) {
            SCOPED_TRACE(c.what + (" into \"" + output.string() + "\""));
            fs::remove_all(at("in"));
            for (const auto& [file, content] : c.files)
                put("in/" + file, content);
            const std::set<std::string> before = meanings(at("in"));
            const FolderRun result = run(c.tool, at("in"), testKeyHex(), output);
            EXPECT_EQ(result.result, 1);
            // The refused path is printed as the output was spelled, joined with the output name,
            // not in normalised form.
            const fs::path refused = (output.empty() ? at("in") : output) / c.output;
            EXPECT_NE(result.err.find("Error: Output file already exists: " + quoted(refused) +
                                      "; input kept: \""),
                      std::string::npos)
                << result.err;
            const std::set<std::string> after = meanings(at("in"));
            // Every content present before must still be found: the refused input, the existing
            // file and any converted output.
            for (const std::string& meaning : before)
                EXPECT_EQ(after.count(meaning), 1u) << meaning;
        }
    }
}

// The secure logger holds its first records until it flushes: its file is
// empty meanwhile, and must stay where the logger writes.
TEST_F(FolderCryptoTest, InPlaceLeavesAnEmptyLiveLogWhereItIs) {
    const fs::path live = at("in/app_" + Stamp + ".log");
    fs::create_directories(at("in"));
    ZoSecureLogger logger(live.string(), testRawKey());
    for (int i = 0; i < 10; ++i)
        logger.get()->info("early {}", i);
    // Ten records are held by the logger, so its file is still empty here.
    ASSERT_EQ(fs::file_size(live), 0u);
    for (FolderTool tool :
         {ZoFolderCryptoUtils::encrypt_folder, ZoFolderCryptoUtils::decrypt_folder}) {
        // Neither tool may move, convert or remove the empty live log in place.
        const FolderRun result = run(tool, at("in"), testKeyHex(), "");
        EXPECT_EQ(result.result, 0) << result.err;
        EXPECT_EQ(treeOf(at("in")), std::vector<std::string>{live.filename().string()});
    }
    for (int i = 0; i < 10; ++i)
        logger.get()->info("late {}", i);
    logger.get()->flush();
    // All 20 records reaching the same file shows it was left where the logger writes.
    EXPECT_EQ(readLog(live, testRawKey()).plaintexts.size(), 20u);
}

TEST_F(FolderCryptoTest, TwoInputsOfOneRunNeverShareAnOutputFolderFile) {
    std::string first;
    std::string second;
    ASSERT_TRUE(appendEncryptedRecord("first\n", testRawKey(), first));
    ASSERT_TRUE(appendEncryptedRecord("second\n", testRawKey(), second));
    const std::string name = "app_" + Stamp;
    // A plain-named log holding records and an encrypted log both decrypt to one output name,
    // which an earlier run already holds.
    put("in/" + name + ".log", first);
    put("in/" + name + "_encrypted.log", second);
    put("out/" + name + "_decrypted.log", "from an earlier run\n");

    const FolderRun result =
        run(ZoFolderCryptoUtils::decrypt_folder, at("in"), testKeyHex(), at("out"));
    EXPECT_EQ(result.result, 1);
    EXPECT_NE(result.err.find("Error: Output file already exists: " +
                              quoted(at("out/" + name + "_decrypted.log")) + "; input kept: \""),
              std::string::npos)
        << result.err;
    const std::string output = readFile(at("out/" + name + "_decrypted.log"));
    // Replacing the earlier run's file is allowed, but once one input of this run has written that
    // name the other is refused. Which input wins depends on walk order.
    EXPECT_TRUE(output == "first\n" || output == "second\n") << output;
    EXPECT_NE(result.out.find("Success: 1, Errors: 1\n"), std::string::npos) << result.out;
}

TEST_F(FolderCryptoTest, LinksNeverLeadOutsideTheDestination) {
    const std::string log = "_" + Stamp + ".log";
    put("X/t" + log, "outside log\n");
    put("X/t.txt", "outside text");
    // dest/X/t.txt sits in the output folder's parent and must stay as it is.
    put("dest/X/t.txt", "unrelated");
    put("in/a" + log, "inside log\n");
    put("in/d.txt", "inside text");
    fs::create_directories(at("in/sub"));
    // The links lead to a log outside the tree, a text outside the tree, and, from sub, to d.txt
    // inside the tree.
    fs::create_symlink("../X/t" + log, at("in/l" + log));
    fs::create_symlink("../X/t.txt", at("in/l.txt"));
    fs::create_symlink("../d.txt", at("in/sub/k" + log));

    const std::map<std::string, std::string> beforeCopy =
        filesOutside(scratch_.path(), at("dest/o"));
    const FolderRun copy =
        run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), at("dest/o"));
    EXPECT_EQ(copy.result, 0) << copy.err;
    // No file outside dest/o may have changed.
    EXPECT_EQ(filesOutside(scratch_.path(), at("dest/o")), beforeCopy);
    // Targets outside the tree are taken under the link's name. The link in sub takes its target's
    // name and place, giving d_encrypted.log at the top and no sub folder.
    EXPECT_EQ(treeOf(at("dest/o")),
              (std::vector<std::string>{"a_" + Stamp + "_encrypted.log", "d.txt", "d_encrypted.log",
                                        "l.txt", "l_" + Stamp + "_encrypted.log"}));
    EXPECT_EQ(readFile(at("dest/o/l.txt")), "outside text");
    EXPECT_EQ(readLog(at("dest/o/l_" + Stamp + "_encrypted.log"), testRawKey()).plaintexts,
              std::vector<std::string>{"outside log\n"});

    const std::map<std::string, std::string> beforeInPlace =
        filesOutside(scratch_.path(), at("in"));
    const FolderRun inPlace = run(ZoFolderCryptoUtils::encrypt_folder, at("in"), testKeyHex(), "");
    EXPECT_EQ(inPlace.result, 0) << inPlace.err;
    EXPECT_EQ(filesOutside(scratch_.path(), at("in")), beforeInPlace);
    // In place the outside log is converted under the link's name, the link does not remain, and
    // the target outside is unchanged.
    EXPECT_FALSE(fs::is_symlink(at("in/l" + log)));
    EXPECT_EQ(readLog(at("in/l_" + Stamp + "_encrypted.log"), testRawKey()).plaintexts,
              std::vector<std::string>{"outside log\n"});
}

// A link, or anything but a regular file, at an output path is never
// written through: not for a converted log, not for a copy, not in a folder
// of the output tree. Each such path counts as an error.
TEST_F(FolderCryptoTest, OutputPathsThatAreLinksAreNeverWrittenThrough) {
    const std::string plain = "app_" + Stamp + ".log";
    const std::string encrypted = "app_" + Stamp + "_encrypted.log";
    const std::string decrypted = "app_" + Stamp + "_decrypted.log";
    const std::string notALink = "Error: Output path is a link or no regular file: ";
    const struct {
        std::string what;
        FolderTool tool;
        std::string input;
        std::string output;
        std::vector<std::pair<std::string, std::string>> links;
        std::vector<std::string> refusals;
    } cases[] = {
        {"encrypting into a folder",
         ZoFolderCryptoUtils::encrypt_folder,
         plain,
         "out",
         {{"out/" + encrypted, "../outside/victim.txt"},
          {"out/notes.txt", "../outside/victim2.txt"}},
         {notALink + quoted(at("out/" + encrypted)), notALink + quoted(at("out/notes.txt"))}},
        {"encrypting into a folder inside the input",
         ZoFolderCryptoUtils::encrypt_folder,
         plain,
         "in/sub",
         {{"in/sub/" + encrypted, "../../outside/victim.txt"},
          {"in/sub/notes.txt", "../../outside/victim2.txt"}},
         {notALink + quoted(at("in/sub/" + encrypted)), notALink + quoted(at("in/sub/notes.txt"))}},
        {"decrypting into a folder",
         ZoFolderCryptoUtils::decrypt_folder,
         encrypted,
         "out",
         {{"out/" + decrypted, "../outside/victim.txt"}},
         {notALink + quoted(at("out/" + decrypted))}},
        {"decrypting in place",
         ZoFolderCryptoUtils::decrypt_folder,
         encrypted,
         "",
         {{"in/" + decrypted, "../outside/victim.txt"}},
         {notALink + quoted(at("in/" + decrypted))}},
        {"a link whose target is missing",
         ZoFolderCryptoUtils::encrypt_folder,
         plain,
         "out",
         {{"out/" + encrypted, "../outside/new.txt"}},
         {notALink + quoted(at("out/" + encrypted))}},
        {"a folder of the output tree that is a link",
         ZoFolderCryptoUtils::encrypt_folder,
         "sub/" + plain,
         "out",
         {{"out/sub", "../outside"}},
         {"Error: Output folder is a link or no folder: " + quoted(at("out/sub"))}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder : {"in", "out", "outside"})
            fs::remove_all(at(folder));
        put("outside/victim.txt", "victim");
        put("outside/victim2.txt", "victim2");
        // Encryption gets a plain text input and decryption a record.
        if (c.tool == ZoFolderCryptoUtils::encrypt_folder) {
            put("in/" + c.input, "secret\n");
        } else {
            std::string bytes;
            ASSERT_TRUE(appendEncryptedRecord("secret\n", testRawKey(), bytes));
            put("in/" + c.input, bytes);
        }
        put("in/notes.txt", "notes");
        // The links are made last and point outside the tree; one target does not exist yet.
        for (const auto& [link, target] : c.links) {
            fs::create_directories(at(link).parent_path());
            fs::create_symlink(target, at(link));
        }
        const std::map<std::string, std::string> outside = filesOutside(at("outside"), "");
        const FolderRun result =
            run(c.tool, at("in"), testKeyHex(), c.output.empty() ? fs::path() : at(c.output));
        EXPECT_EQ(result.result, 1);
        // The outside files are compared before and after, so a write through any link would show.
        EXPECT_EQ(filesOutside(at("outside"), ""), outside);
        for (const auto& [link, target] : c.links)
            EXPECT_EQ(fs::read_symlink(at(link)), target);
        for (const std::string& refusal : c.refusals)
            EXPECT_NE(result.err.find(refusal), std::string::npos) << result.err;
        // The error count must equal the number of refusals, one per linked path.
        EXPECT_NE(result.out.find(", Errors: " + std::to_string(c.refusals.size()) + "\n"),
                  std::string::npos)
            << result.out;
    }
}

TEST_F(FolderCryptoTest, CopyFileReplacesALinkAtTheTargetNeverWhatItLeadsTo) {
    put("source.txt", "copy");
    put("victim.txt", "victim");
    fs::create_symlink("victim.txt", at("target.txt"));
    // copyFile removes the link and writes a new regular file, and the file the link led to keeps
    // its content.
    EXPECT_TRUE(ZoFolderCryptoUtils::copyFile(at("source.txt"), at("target.txt")));
    EXPECT_FALSE(fs::is_symlink(at("target.txt")));
    EXPECT_EQ(readFile(at("target.txt")), "copy");
    EXPECT_EQ(readFile(at("victim.txt")), "victim");
}

// Decryption passes over its own outputs, as encryption passes over
// encrypted logs.
TEST_F(FolderCryptoTest, DecryptingInPlaceAgainPassesOverDecryptedLogs) {
    for (const std::string& name : {"a_" + Stamp, "b_" + Stamp}) {
        std::string bytes;
        ASSERT_TRUE(appendEncryptedRecord(name + "\n", testRawKey(), bytes));
        put("in/" + name + "_encrypted.log", bytes);
    }
    // The first run decrypts both logs, leaving only their decrypted outputs in place.
    ASSERT_EQ(run(ZoFolderCryptoUtils::decrypt_folder, at("in"), testKeyHex(), "").result, 0);
    const std::vector<std::string> decrypted = treeOf(at("in"));

    const FolderRun again = run(ZoFolderCryptoUtils::decrypt_folder, at("in"), testKeyHex(), "");
    EXPECT_EQ(again.result, 0) << again.err;
    // Passing over decrypted logs is no error, so standard error stays empty.
    EXPECT_EQ(again.err, "");
    for (const std::string& name : decrypted)
        EXPECT_NE(again.out.find("Skipping decrypted log: " + quoted(at("in") / name) + "\n"),
                  std::string::npos)
            << again.out;
    EXPECT_NE(again.out.find("Success: 0, Errors: 0\n"), std::string::npos);
    EXPECT_EQ(treeOf(at("in")), decrypted);
    EXPECT_EQ(readFile(at("in/a_" + Stamp + "_decrypted.log")), "a_" + Stamp + "\n");
}

// An output name longer than the file system takes is reported as such, not
// as an output that exists.
TEST_F(FolderCryptoTest, OutputNameTooLongIsReportedWithItsReason) {
    // The stem is 4 + 14 + 224 = 242 characters, so the input name with ".log" is 246. Either
    // output name, with "_encrypted.log" or "_decrypted.log", is 256, one past the 255-byte name
    // limit of common Linux file systems.
    const std::string stem = "app_" + Stamp + std::string(242 - 4 - Stamp.size(), 'x');
    put("in/" + stem + ".log", "line\n");
    for (FolderTool tool :
         {ZoFolderCryptoUtils::encrypt_folder, ZoFolderCryptoUtils::decrypt_folder}) {
        const FolderRun result = run(tool, at("in"), testKeyHex(), "");
        EXPECT_EQ(result.result, 1);
        EXPECT_NE(result.err.find("File name too long"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("already exists"), std::string::npos) << result.err;
        // Nothing is created and the input stays.
        EXPECT_EQ(treeOf(at("in")), std::vector<std::string>{stem + ".log"});
    }
}

// No copy and no replaced output carries the set-user-ID, set-group-ID or
// sticky bit: a root run would otherwise give another user's program root's
// rights.
TEST_F(FolderCryptoTest, CopiesAndReplacedOutputsCarryNoSetIdOrStickyBit) {
    std::string record;
    ASSERT_TRUE(appendEncryptedRecord("line\n", testRawKey(), record));
    const struct {
        const char* what;
        FolderTool tool;
        std::string log;
        std::string content;
        std::string output;
    } tools[] = {
        {"encrypt", ZoFolderCryptoUtils::encrypt_folder, "app_" + Stamp + ".log", "line\n",
         "app_" + Stamp + "_encrypted.log"},
        {"decrypt", ZoFolderCryptoUtils::decrypt_folder, "app_" + Stamp + "_encrypted.log", record,
         "app_" + Stamp + "_decrypted.log"},
    };
    for (const auto& t : tools) {
        // Set-user-ID, set-group-ID and sticky modes, then all three on a narrow 0711 base.
        for (const int mode : {04755, 02755, 01755, 07711}) {
            SCOPED_TRACE(std::string(t.what) + " of mode " + std::to_string(mode));
            for (const char* folder : {"in", "out", "copied"})
                fs::remove_all(at(folder));
            put("in/program", "#!/bin/sh\n");
            put("in/" + t.log, t.content);
            put("out/" + t.output, "earlier\n");
            fs::permissions(at("in/program"), static_cast<fs::perms>(mode));
            fs::permissions(at("out/" + t.output), static_cast<fs::perms>(mode));
            const FolderRun result = run(t.tool, at("in"), testKeyHex(), at("out"));
            EXPECT_EQ(result.result, 0) << result.err;
            // Only the nine permission bits may survive, so 04755 is expected as 0755.
            const auto plain = static_cast<fs::perms>(mode & 0777);
            EXPECT_EQ(fs::status(at("out/program")).permissions(), plain);
            // A replaced output is no more open than its input either.
            EXPECT_EQ(fs::status(at("out/" + t.output)).permissions(),
                      plain & fs::status(at("in/" + t.log)).permissions());
            testing::internal::CaptureStderr();
            // copyFile called directly is held to the same rule.
            EXPECT_TRUE(ZoFolderCryptoUtils::copyFile(at("in/program"), at("copied/program")));
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(fs::status(at("copied/program")).permissions(), plain);
        }
    }
}

// A plain log beside its encrypted form, as encrypting into the same folder
// leaves them, decrypt to one name: the plain log fails, and must leave that
// name free for the encrypted log, whichever the walk meets first.
TEST_F(FolderCryptoTest, InputThatFailsLeavesItsOutputNameFree) {
    constexpr int Pairs = 8;
    // Once in place and once with the input folder itself as output.
    for (const fs::path& output : {fs::path(), at("in")}) {
        SCOPED_TRACE("into \"" + output.string() + "\"");
        fs::remove_all(at("in"));
        for (int i = 0; i < Pairs; ++i) {
            const std::string name = "x" + std::to_string(i) + "_" + Stamp;
            std::string records;
            ASSERT_TRUE(
                appendEncryptedRecord("secret " + std::to_string(i) + "\n", testRawKey(), records));
            put("in/" + name + ".log", "plain " + std::to_string(i) + "\n");
            put("in/" + name + "_encrypted.log", records);
        }
        const FolderRun result =
            run(ZoFolderCryptoUtils::decrypt_folder, at("in"), testKeyHex(), output);
        EXPECT_EQ(result.result, 1);
        // Each of the 8 pairs gives one success, the encrypted log, and one error, the plain log,
        // which holds no records.
        EXPECT_NE(result.out.find("Success: 8, Errors: 8\n"), std::string::npos) << result.out;
        for (int i = 0; i < Pairs; ++i) {
            const std::string name = "x" + std::to_string(i) + "_" + Stamp;
            EXPECT_EQ(readFile(at("in/" + name + "_decrypted.log")),
                      "secret " + std::to_string(i) + "\n");
            EXPECT_EQ(readFile(at("in/" + name + ".log")), "plain " + std::to_string(i) + "\n");
            // In place the encrypted input is replaced. With the input folder as output it stays
            // beside the decrypted file.
            EXPECT_EQ(fs::exists(at("in/" + name + "_encrypted.log")), !output.empty());
        }
    }
}

} // namespace
