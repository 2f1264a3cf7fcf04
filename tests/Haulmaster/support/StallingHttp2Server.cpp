/*
 * Runs the Python HTTP/2 test server behind a freshly made certificate authority that the system
 * trusts for the object's lifetime. The constructor creates the served folder, makes and trusts
 * the authority, then starts the script through startListening, which picks the port and retries.
 * Files added later land in that folder. The script writes a request log, and requests() parses it
 * into connection number, path and range.
 */
#include "StallingHttp2Server.h"

#include <sstream>
#include <stdexcept>

namespace haulmaster_test {

namespace fs = std::filesystem;

StallingHttp2Server::StallingHttp2Server(uint64_t stallAfterBytes) {
    fs::create_directories(root());
    mAuthority = std::make_unique<TestCertificateAuthority>(mPrefix.path());
    // The authority must be trusted before any client connects. Otherwise TLS verification against
    // libcurl's default CA path would reject the server certificate.
    if (!mAuthority->trust())
        throw std::runtime_error("cannot trust the test authority");
    // The lambda gets a new port on each retry, so the command line is built per attempt; mPort
    // ends as the last port tried.
    mProcess = startListening(
        [&](uint16_t port) {
            return std::vector<std::string>{"/usr/bin/python3",
                                            ZO_H2_STALL_SERVER,
                                            "--port",
                                            std::to_string(port),
                                            "--cert",
                                            mAuthority->serverCertificate().string(),
                                            "--key",
                                            mAuthority->serverKey().string(),
                                            "--root",
                                            root().string(),
                                            "--log",
                                            requestLog().string(),
                                            "--stall-after",
                                            std::to_string(stallAfterBytes)};
        },
        mPrefix.path() / "server.log", mPort);
    if (!mProcess)
        throw std::runtime_error("the HTTP/2 test server did not start: " +
                                 readFile(mPrefix.path() / "server.log"));
}

// Stops the server before the members are destroyed, so the process is gone before mAuthority
// takes the trusted copy away and mPrefix deletes the files it serves.
StallingHttp2Server::~StallingHttp2Server() {
    mProcess.reset();
}

fs::path StallingHttp2Server::addFile(const std::string& name, uint64_t size, uint32_t seed) {
    const fs::path path = root() / name;
    writeGeneratedFile(path, size, seed);
    return path;
}

std::string StallingHttp2Server::url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(mPort) + "/" + name;
}

std::vector<Http2Request> StallingHttp2Server::requests() const {
    std::vector<Http2Request> requests;
    std::istringstream log(readFile(requestLog()));
    Http2Request request;
    // The log holds three whitespace-separated fields per request, so a path or range containing a
    // space would misalign every later record. Parsing stops at the first record that does not
    // read fully.
    while (log >> request.connection >> request.path >> request.range)
        requests.push_back(request);
    return requests;
}

} // namespace haulmaster_test
