#include "ProxyServers.h"

#include <fstream>
#include <stdexcept>

namespace haulmaster_test {

namespace {

// Every proxy start gets three tries, because a port reported free may be taken by another program
// before the proxy binds it.
constexpr int kStartAttempts = 3;

// Returns null rather than a process that never listened; resetting the pointer stops that child
// and reaps it.
std::unique_ptr<ChildProcess> startListening(const std::vector<std::string>& argv,
                                             const std::filesystem::path& log, uint16_t port) {
    auto process = std::make_unique<ChildProcess>(argv, log);
    if (!process->waitForPort(port))
        process.reset();
    return process;
}

} // namespace

HttpProxy::HttpProxy() {
    // The loop ends on the first attempt whose process is non-null, so a later retry never
    // replaces a proxy that is already running.
    for (int attempt = 0; attempt < kStartAttempts && !mProcess; ++attempt) {
        mPort = freeLoopbackPort();
        // The configuration is rewritten on each attempt because it carries the newly chosen port;
        // trunc drops the previous attempt's port.
        std::ofstream(mFolder / "tinyproxy.conf", std::ios::trunc)
            << "Port " << mPort << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\n"
            << "Allow 127.0.0.1\nLogLevel Info\nLogFile \"" << (mFolder / "tinyproxy.log").string()
            << "\"\nPidFile \"" << (mFolder / "tinyproxy.pid").string() << "\"\n";
        // Running in the foreground with -d keeps tinyproxy as the direct child, so waitForPort
        // and the destructor act on the proxy itself and not on a parent that already exited.
        mProcess = startListening({"tinyproxy", "-d", "-c", (mFolder / "tinyproxy.conf").string()},
                                  mFolder / "stdout.log", mPort);
    }
    // The stdout log is opened for appending, so the message carries the output of every failed
    // attempt.
    if (!mProcess)
        throw std::runtime_error("tinyproxy did not start: " + readFile(mFolder / "stdout.log"));
}

HttpProxy::~HttpProxy() = default;

std::string HttpProxy::address() const {
    return "127.0.0.1:" + std::to_string(mPort);
}

std::string HttpProxy::log() const {
    return readFile(mFolder / "tinyproxy.log");
}

SocksProxy::SocksProxy(const std::string& user, const std::string& password) {
    for (int attempt = 0; attempt < kStartAttempts && !mProcess; ++attempt) {
        mPort = freeLoopbackPort();
        // The user name and password go on the command line, so microsocks asks clients for them.
        mProcess = startListening({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(mPort),
                                   "-u", user, "-P", password},
                                  mFolder / "stdout.log", mPort);
    }
    if (!mProcess)
        throw std::runtime_error("microsocks did not start: " + readFile(mFolder / "stdout.log"));
}

SocksProxy::~SocksProxy() = default;

std::string SocksProxy::address() const {
    return "127.0.0.1:" + std::to_string(mPort);
}

} // namespace haulmaster_test
