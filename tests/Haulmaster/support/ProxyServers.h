#pragma once

// Real proxies on free loopback ports: tinyproxy (HTTP) and microsocks
// (SOCKS5 with a user name and password).

#include "TestSupport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace haulmaster_test {

class HttpProxy {
public:
    HttpProxy();
    ~HttpProxy();

    uint16_t port() const { return mPort; }
    // "127.0.0.1:<port>", the form without a scheme.
    std::string address() const;
    // Lines the proxy logged, among them one per request it forwarded.
    std::string log() const;

private:
    ScratchFolder mFolder;
    std::unique_ptr<ChildProcess> mProcess;
    uint16_t mPort = 0;
};

class SocksProxy {
public:
    SocksProxy(const std::string& user, const std::string& password);
    ~SocksProxy();

    uint16_t port() const { return mPort; }
    std::string address() const;

private:
    ScratchFolder mFolder;
    std::unique_ptr<ChildProcess> mProcess;
    uint16_t mPort = 0;
};

} // namespace haulmaster_test
