#pragma once

// Debian's nginx started on a free loopback port for one test, serving
// generated files from a private folder, optionally over TLS with HTTP/2.

#include "TestSupport.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace haulmaster_test {

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost, made with the openssl program. trust() puts the authority into
// the system's hashed certificate folder, where libcurl's default CA path
// finds it, until the object goes.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::filesystem::path& folder);
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    bool trust();
    std::filesystem::path caCertificate() const { return mFolder / "ca.pem"; }
    std::filesystem::path serverCertificate() const { return mFolder / "server.pem"; }
    std::filesystem::path serverKey() const { return mFolder / "server.key"; }

private:
    std::filesystem::path mFolder;
    std::filesystem::path mTrustedCopy;
};

struct NginxOptions {
    bool https = false;                // TLS and HTTP/2
    bool trustCertificate = true;      // with https: trust the test authority for the run
    std::string limitRate;             // per-request rate, e.g. "2m"; empty: none
    bool noRanges = false;             // max_ranges 0: ranges ignored, whole file sent
    bool firstBytesAtFullRate = false; // with limitRate: a range from byte 0 is not limited
    int keepaliveRequests = 0;         // requests per connection; 0: nginx's default
    int limitConnections = 0;          // connections per server at once; 0: no limit
    std::string notFoundPage; // a file of the root that answers a missing file, with its 404
    std::string redirectLoop; // a name whose URL redirects to itself
};

class NginxServer {
public:
    explicit NginxServer(const NginxOptions& options = {});
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Writes a generated file of the given size into the served folder.
    std::filesystem::path addFile(const std::string& name, uint64_t size, uint32_t seed = 0);
    std::filesystem::path root() const { return mPrefix.path() / "www"; }
    std::string url(const std::string& name) const;
    uint16_t port() const { return mPort; }
    std::string errorLog() const;

private:
    void writeConfig(const NginxOptions& options) const;

    ScratchFolder mPrefix;
    std::unique_ptr<TestCertificateAuthority> mAuthority;
    std::unique_ptr<ChildProcess> mProcess;
    uint16_t mPort = 0;
    bool mHttps = false;
};

} // namespace haulmaster_test
