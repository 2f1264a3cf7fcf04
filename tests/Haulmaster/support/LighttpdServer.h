#pragma once

// Debian's lighttpd started on a free loopback port for one test, serving
// generated files from a private folder over plain HTTP. Unlike nginx, it
// answers a range that starts past the end of a file with a 416 that names
// no size.

#include "TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace haulmaster_test {

class LighttpdServer {
public:
    // A rate of 0 sends every answer at full speed.
    explicit LighttpdServer(int kilobytesPerSecond = 0);
    ~LighttpdServer();
    LighttpdServer(const LighttpdServer&) = delete;
    LighttpdServer& operator=(const LighttpdServer&) = delete;

    // Writes a generated file of the given size into the served folder.
    std::filesystem::path addFile(const std::string& name, uint64_t size, uint32_t seed = 0);
    std::filesystem::path root() const { return mPrefix.path() / "www"; }
    std::string url(const std::string& name) const;

private:
    void writeConfig(uint16_t port, int kilobytesPerSecond) const;
    std::string errorLog() const;

    ScratchFolder mPrefix;
    std::unique_ptr<ChildProcess> mProcess;
    uint16_t mPort = 0;
};

} // namespace haulmaster_test
