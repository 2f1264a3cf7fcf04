#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "ZoUtility_Haulmaster.h"
#include "engine_test_files.h"

namespace {

TEST(UtilTransfer, SizesAndExistence) {
    ScratchFolder folder;
    std::string empty = folder.file("empty");
    std::string data = folder.file("data");
    writeFile(empty, "");
    writeFile(data, "12345");

    EXPECT_EQ(ZoUtilTransfer::fileSize(folder.file("missing")), 0);
    EXPECT_EQ(ZoUtilTransfer::fileSize(empty), 0);
    EXPECT_EQ(ZoUtilTransfer::fileSize(data), 5);
    EXPECT_EQ(ZoUtilTransfer::fileSize(""), 0);
    EXPECT_TRUE(ZoUtilTransfer::fileExist(empty));
    EXPECT_FALSE(ZoUtilTransfer::fileExist(folder.file("missing")));
    EXPECT_FALSE(ZoUtilTransfer::fileExist(""));

    EXPECT_TRUE(ZoUtilTransfer::removeFile(folder.file("missing")));
    EXPECT_FALSE(ZoUtilTransfer::removeFile(""));
    EXPECT_TRUE(ZoUtilTransfer::removeFile(data));
    EXPECT_FALSE(fileExists(data));
}

// Only a regular file is a file: a folder streams with an end
// position of the largest offset, a device opens empty and a FIFO blocks the
// open until a writer comes.
TEST(UtilTransfer, WhatIsNotARegularFileIsNoFile) {
    ScratchFolder folder;
    writeFile(folder.file("data"), "12345");
    std::filesystem::create_directory(folder.file("folder"));
    std::filesystem::create_symlink(folder.file("folder"), folder.file("link to folder"));
    ASSERT_EQ(mkfifo(folder.file("fifo").c_str(), 0600), 0);
    for (const std::string& path : {folder.file("folder"), folder.file("link to folder"),
                                    folder.file("fifo"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(ZoUtilTransfer::fileExist(path));
        EXPECT_EQ(ZoUtilTransfer::fileSize(path), 0);
    }

    // Nor is a link to one: the engine never reads or writes through it.
    std::filesystem::create_symlink(folder.file("data"), folder.file("link to data"));
    EXPECT_FALSE(ZoUtilTransfer::fileExist(folder.file("link to data")));
    EXPECT_EQ(ZoUtilTransfer::fileSize(folder.file("link to data")), 0);
}

TEST(UtilTransfer, OpenReportsTheErrorNumber) {
    ScratchFolder folder;
    FILE* file = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(ZoUtilTransfer::fopen_s_utf8(&file, folder.file("missing").c_str(), "rb"), ENOENT);
    EXPECT_EQ(file, nullptr);
    ASSERT_EQ(ZoUtilTransfer::fopen_s_utf8(&file, folder.file("new").c_str(), "wb+"), 0);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
}

// The engine's own opening of its local files takes only a regular file,
// whatever the way, and leaves what else is there as it is.
TEST(UtilTransfer, OpenRegularFileRefusesEverythingElse) {
    const ZoOpenMode modes[] = {ZoOpenMode::Read, ZoOpenMode::Update, ZoOpenMode::Append,
                                ZoOpenMode::Anew};
    ScratchFolder folder;
    ScratchFolder elsewhere;
    writeFile(elsewhere.file("data"), "12345");
    std::filesystem::create_symlink(elsewhere.file("data"), folder.file("link"));
    std::filesystem::create_symlink(elsewhere.file("missing"), folder.file("dangling link"));
    ASSERT_EQ(mkfifo(folder.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(folder.file("folder"));
    const std::pair<std::string, int> others[] = {
        {"link", ELOOP}, {"dangling link", ELOOP}, {"fifo", ENXIO}, {"folder", EISDIR}};
    for (const auto& [name, error] : others) {
        for (ZoOpenMode mode : modes) {
            SCOPED_TRACE(name + " opened as " + std::to_string(static_cast<int>(mode)));
            FILE* file = reinterpret_cast<FILE*>(1);
            EXPECT_EQ(ZoUtilTransfer::openRegularFile(&file, folder.file(name), mode), error);
            EXPECT_EQ(file, nullptr);
            EXPECT_TRUE(
                std::filesystem::exists(std::filesystem::symlink_status(folder.file(name))));
        }
    }
    EXPECT_EQ(readFile(elsewhere.file("data")), "12345");
    EXPECT_FALSE(fileExists(elsewhere.file("missing")));

    // A new file never shares its bytes with another name of the old one.
    std::filesystem::create_hard_link(elsewhere.file("data"), folder.file("hard link"));
    FILE* file = nullptr;
    ASSERT_EQ(ZoUtilTransfer::openRegularFile(&file, folder.file("hard link"), ZoOpenMode::Anew),
              0);
    EXPECT_EQ(std::fputs("new", file), 1);
    std::fclose(file);
    EXPECT_EQ(readFile(folder.file("hard link")), "new");
    EXPECT_EQ(readFile(elsewhere.file("data")), "12345");
    ASSERT_EQ(ZoUtilTransfer::openRegularFile(&file, folder.file("hard link"), ZoOpenMode::Append),
              0);
    EXPECT_EQ(std::fputs(" and more", file), 1);
    std::fclose(file);
    EXPECT_EQ(readFile(folder.file("hard link")), "new and more");
}

// A new file is made only once the old name is gone. Where its folder keeps
// it, a file that another name shares is not emptied instead; a file with
// no other name is emptied and written in place. Root removes every file,
// so the opening runs in a child that gave up root.
TEST(UtilTransfer, ANewFileEmptiesAFileItCannotRemoveOnlyWhenNoOtherNameHasIt) {
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "another name shares it" : "its only name");
        ScratchFolder folder;
        ScratchFolder elsewhere;
        const std::string shared = elsewhere.file("shared");
        const std::string path = folder.file("kept");
        writeFile(linked ? shared : path, "12345");
        if (linked)
            std::filesystem::create_hard_link(shared, path);
        chmod(path.c_str(), 0666);
        chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
        EXPECT_TRUE(trueInChild([&] {
            FILE* file = nullptr;
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return false;
            const int error = ZoUtilTransfer::openRegularFile(&file, path, ZoOpenMode::Anew);
            if (linked)
                return error == EACCES && file == nullptr;
            const bool written = error == 0 && file && std::fputs("new", file) >= 0;
            return file && std::fclose(file) == 0 && written;
        }));
        EXPECT_EQ(readFile(path), linked ? "12345" : "new");
        if (linked) {
            EXPECT_EQ(readFile(shared), "12345");
        }
    }
}

// Root reads every file, so the check runs in a child that gave up root.
TEST(UtilTransfer, UnreadableFileDoesNotExist) {
    ScratchFolder folder;
    std::string path = folder.file("secret");
    writeFile(path, "x");
    chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
    chmod(path.c_str(), 0);
    EXPECT_TRUE(trueInChild([&] {
        return setgid(65534) == 0 && setuid(65534) == 0 && !ZoUtilTransfer::fileExist(path);
    }));
}

TEST(UtilTransfer, MoveFile) {
    ScratchFolder folder;
    std::string source = folder.file("Block_0");
    std::string target = folder.file("target");
    writeFile(source, "new");
    writeFile(target, "old");

    EXPECT_FALSE(ZoUtilTransfer::moveFile("", target));
    EXPECT_FALSE(ZoUtilTransfer::moveFile(source, ""));
    EXPECT_FALSE(ZoUtilTransfer::moveFile(source, folder.file("block_0")))
        << "a case variant of the source";
    EXPECT_EQ(readFile(source), "new");
    EXPECT_FALSE(fileExists(folder.file("block_0")));
    EXPECT_FALSE(ZoUtilTransfer::moveFile(folder.file("missing"), target));
    EXPECT_EQ(readFile(target), "old");

    EXPECT_TRUE(ZoUtilTransfer::moveFile(source, target));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_FALSE(fileExists(source));
}

TEST(UtilTransfer, FailedMoveKeepsTheTarget) {
    ScratchFolder folder;
    std::string source = folder.file("source");
    writeFile(source, "new");
    std::string target = folder.file("target");
    std::filesystem::create_directory(target); // a file cannot replace a folder
    writeFile(folder.file("target/inside"), "old");
    EXPECT_FALSE(ZoUtilTransfer::moveFile(source, target));
    EXPECT_EQ(readFile(folder.file("target/inside")), "old");
    EXPECT_EQ(readFile(source), "new");
}

// Renaming one name of a file onto another name of the same file does
// nothing, so such a move must not report that the source has gone.
TEST(UtilTransfer, MoveOntoAnotherNameOfTheSourceIsNoSilentNoOp) {
    ScratchFolder folder;
    std::string source = folder.file("source");
    writeFile(source, "data");
    std::string hardLink = folder.file("hard link");
    std::filesystem::create_hard_link(source, hardLink);
    std::string symlinkedSource = folder.file("link to target");
    std::string target = folder.file("target");
    writeFile(target, "data");
    std::filesystem::create_symlink(target, symlinkedSource);

    for (const auto& [from, to] :
         {std::pair{source, hardLink}, std::pair{symlinkedSource, target}}) {
        SCOPED_TRACE(from + " -> " + to);
        const bool moved = ZoUtilTransfer::moveFile(from, to);
        EXPECT_EQ(readFile(to), "data");
        if (moved) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(from)));
        }
    }
}

// Whether the text is whole UTF-8: every lead byte followed by as many
// continuation bytes as it announces.
bool isWholeUtf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80    ? 1
                              : lead >= 0xF0 ? 4
                              : lead >= 0xE0 ? 3
                              : lead >= 0xC0 ? 2
                                             : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        }
        i += length;
    }
    return true;
}

// A hidden name cut to fit its folder entry ends at a character's boundary,
// wherever the cut falls in a character of two, three or four bytes.
TEST(UtilTransfer, AHiddenNameIsCutBetweenCharacters) {
    for (const std::string character : {"\u00e9", "\u20ac", "\U0001F600"}) {
        for (size_t shift = 0; shift < 4; ++shift) {
            std::string name(shift, 'x');
            while (name.size() < 250)
                name += character;
            SCOPED_TRACE(std::to_string(character.size()) + " bytes a character, shifted by " +
                         std::to_string(shift));
            const std::string hidden =
                ZoUtilTransfer::hiddenSiblingPath("/folder/" + name, ".haulmaster-claim");
            const std::string entry = hidden.substr(std::string("/folder/").size());
            EXPECT_LE(entry.size(), 255u);
            EXPECT_TRUE(isWholeUtf8(entry)) << entry;
        }
    }
}

} // namespace
