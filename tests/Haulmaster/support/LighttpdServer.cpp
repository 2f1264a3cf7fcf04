/*
 * Runs lighttpd in the foreground for one test, with its configuration, served folder and logs
 * inside a scratch folder. startListening gives the callback a port to write into the
 * configuration, takes the command line the callback returns, and receives mPort. The destructor
 * releases the process object.
 */
#include "LighttpdServer.h"

#include <fstream>
#include <stdexcept>

namespace haulmaster_test {

namespace fs = std::filesystem;

LighttpdServer::LighttpdServer(int kilobytesPerSecond) {
    fs::create_directories(root());
    const fs::path conf = mPrefix.path() / "lighttpd.conf";
    // -D keeps lighttpd in the foreground, so it stays the child that the process object holds.
    mProcess = startListening(
        [&](uint16_t port) {
            writeConfig(port, kilobytesPerSecond);
            return std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", conf.string()};
        },
        mPrefix.path() / "stdout.log", mPort);
    // The message carries both the error log and the captured stdout.
    if (!mProcess)
        throw std::runtime_error("lighttpd did not start: " + errorLog());
}

LighttpdServer::~LighttpdServer() {
    mProcess.reset();
}

void LighttpdServer::writeConfig(uint16_t port, int kilobytesPerSecond) const {
    std::ofstream conf(mPrefix.path() / "lighttpd.conf", std::ios::trunc);
    // The empty suffix matches every name, so all files are served as application/octet-stream.
    conf << "server.document-root = \"" << root().string() << "\"\n"
         << "server.bind = \"127.0.0.1\"\n"
         << "server.port = " << port << "\n"
         << "server.errorlog = \"" << (mPrefix.path() / "error.log").string() << "\"\n"
         << "mimetype.assign = ( \"\" => \"application/octet-stream\" )\n";
    // A limit of 0 or less leaves the rate line out, which means full speed.
    if (kilobytesPerSecond > 0)
        conf << "connection.kbytes-per-second = " << kilobytesPerSecond << "\n";
}

fs::path LighttpdServer::addFile(const std::string& name, uint64_t size, uint32_t seed) {
    const fs::path path = root() / name;
    writeGeneratedFile(path, size, seed);
    return path;
}

std::string LighttpdServer::url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + "/" + name;
}

std::string LighttpdServer::errorLog() const {
    return readFile(mPrefix.path() / "error.log") + readFile(mPrefix.path() / "stdout.log");
}

} // namespace haulmaster_test
