#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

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

TEST(UtilTransfer, OpenReportsTheErrorNumber) {
    ScratchFolder folder;
    FILE* file = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(ZoUtilTransfer::fopen_s_utf8(&file, folder.file("missing").c_str(), "rb"), ENOENT);
    EXPECT_EQ(file, nullptr);
    ASSERT_EQ(ZoUtilTransfer::fopen_s_utf8(&file, folder.file("new").c_str(), "wb+"), 0);
    ASSERT_NE(file, nullptr);
    std::fclose(file);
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
    std::string source = folder.file("folder");
    std::filesystem::create_directory(source); // opens for reading, but cannot replace a file
    std::string target = folder.file("target");
    writeFile(target, "old");
    EXPECT_FALSE(ZoUtilTransfer::moveFile(source, target));
    EXPECT_EQ(readFile(target), "old");
}

} // namespace
