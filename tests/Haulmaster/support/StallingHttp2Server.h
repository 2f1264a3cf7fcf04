#pragma once

// Our own HTTP/2 server over TLS (a Python script on Debian's python3-h2),
// started on a free loopback port for one test. It serves generated files
// with byte ranges, and its first connection freezes once it has sent a
// given number of body bytes: it stays open and keeps reading, but sends
// nothing more. No real server can be made to freeze on demand.

#include "NginxServer.h"
#include "TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace haulmaster_test {

struct Http2Request {
    int connection = 0; // 1 for the connection that freezes
    std::string path;
    std::string range; // "-" without a Range header
};

class StallingHttp2Server {
public:
    explicit StallingHttp2Server(uint64_t stallAfterBytes);
    ~StallingHttp2Server();
    StallingHttp2Server(const StallingHttp2Server&) = delete;
    StallingHttp2Server& operator=(const StallingHttp2Server&) = delete;

    // Writes a generated file of the given size into the served folder.
    std::filesystem::path addFile(const std::string& name, uint64_t size, uint32_t seed = 0);
    std::string url(const std::string& name) const;
    std::vector<Http2Request> requests() const;

private:
    std::filesystem::path root() const { return mPrefix.path() / "www"; }
    std::filesystem::path requestLog() const { return mPrefix.path() / "requests.log"; }

    ScratchFolder mPrefix;
    std::unique_ptr<TestCertificateAuthority> mAuthority;
    std::unique_ptr<ChildProcess> mProcess;
    uint16_t mPort = 0;
};

} // namespace haulmaster_test
