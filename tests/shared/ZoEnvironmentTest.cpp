/*
 * Tests the setup, get, remove and dump functions of ZoEnvironment against the process
 * environment, reading the results back through getenv as well as through getEnviromentValue. Dump
 * output is caught from a forked child whose environment is cleared first, so only the entries
 * that child sets can appear.
 */
#include "environment/ZoEnvironment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// One name shared by the tests, which all run in one process; a test that needs it absent unsets
// it first, as an earlier test may have left it set.
const char name[] = "ZO_ENVIRONMENT_TEST_A";

// Runs `body` in a child with an empty environment and returns what the
// child wrote to standard output.
template <typename Body> std::string stdoutOfChild(Body body) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return "pipe failed";
    std::fflush(stdout); // nothing buffered may reach the child's output
    const pid_t child = fork();
    if (child == 0) {
        // The child's standard output goes into the pipe, where the parent reads it.
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        clearenv();
        body();
        // _exit does not flush stdio buffers, so the child flushes before leaving.
        std::fflush(stdout);
        _exit(0);
    }
    // The parent closes its write end so that read sees end of file once the child exits; with it
    // open the loop below would never end.
    close(pipeEnds[1]);
    std::string output;
    char buffer[256];
    ssize_t got;
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<std::size_t>(got));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return output;
}

} // namespace

// A null or empty name or value is refused and sets nothing, and an empty value does not clear a
// value already set.
TEST(ZoEnvironment, SetupRefusesMissingArguments) {
    unsetenv(name);
    const struct {
        const char* name;
        const char* value;
    } rows[] = {{nullptr, "1"}, {"", "1"}, {name, nullptr}, {name, ""}, {nullptr, nullptr}};
    for (const auto& row : rows)
        EXPECT_FALSE(setupEnviromentValue(row.name, row.value));
    EXPECT_EQ(getenv(name), nullptr);

    ASSERT_TRUE(setupEnviromentValue(name, "kept"));
    EXPECT_FALSE(setupEnviromentValue(name, ""));
    EXPECT_STREQ(getenv(name), "kept");
}

TEST(ZoEnvironment, SetupGetAndReplace) {
    ASSERT_TRUE(setupEnviromentValue(name, "1"));
    EXPECT_STREQ(getEnviromentValue(name), "1");
    ASSERT_TRUE(setupEnviromentValue(name, "2"));
    EXPECT_STREQ(getEnviromentValue(name), "2");
    EXPECT_STREQ(getenv(name), "2");
}

TEST(ZoEnvironment, SetupReportsRefusalOfTheRuntime) {
    // setenv refuses a name holding '=', and setupEnviromentValue reports that as false.
    EXPECT_FALSE(setupEnviromentValue("ZO_A=B", "1"));
    EXPECT_EQ(getenv("ZO_A"), nullptr);
}

TEST(ZoEnvironment, GetGivesNullForMissingNames) {
    unsetenv(name);
    EXPECT_EQ(getEnviromentValue(nullptr), nullptr);
    EXPECT_EQ(getEnviromentValue(""), nullptr);
    EXPECT_EQ(getEnviromentValue(name), nullptr);
}

TEST(ZoEnvironment, Remove) {
    ASSERT_EQ(setenv(name, "1", 1), 0);
    // Null and empty names are ignored, and removing a name that is already gone is harmless.
    removeEnviromentValue(nullptr);
    removeEnviromentValue("");
    EXPECT_STREQ(getenv(name), "1");
    removeEnviromentValue(name);
    EXPECT_EQ(getEnviromentValue(name), nullptr);
    removeEnviromentValue(name);
    EXPECT_EQ(getEnviromentValue(name), nullptr);
}

TEST(ZoEnvironment, DumpWritesEachEntryWithCrLf) {
    // A value may hold '=' and spaces; each entry is written as name=value ending with CR LF.
    const std::string output = stdoutOfChild([] {
        setupEnviromentValue("A", "1");
        setupEnviromentValue("B", "x=y z");
        dumpEnviroment();
    });
    EXPECT_EQ(output, "A=1\r\nB=x=y z\r\n");
}

TEST(ZoEnvironment, DumpOfAnEmptyEnvironmentWritesNothing) {
    EXPECT_EQ(stdoutOfChild([] { dumpEnviroment(); }), "");
}
