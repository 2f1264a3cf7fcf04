#include "NginxServer.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>

namespace haulmaster_test {

namespace fs = std::filesystem;

namespace {

// Folder in which OpenSSL looks up certificates by subject-hash file names.
const fs::path kSystemCertificates = "/etc/ssl/certs";

// Process id, a per-process counter and clock ticks make every authority's subject distinct, so
// authorities from different tests and runs get different subject names.
std::string uniqueName() {
    static std::atomic<int> counter{0};
    return std::to_string(getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// openssl output goes to openssl.log in the folder, and on failure that log becomes the exception
// message.
void openssl(const fs::path& folder, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!runProgram(argv, folder / "openssl.log"))
        throw std::runtime_error("openssl failed: " + readFile(folder / "openssl.log"));
}

} // namespace

TestCertificateAuthority::TestCertificateAuthority(const fs::path& folder) : mFolder(folder) {
    // Each key is a new P-256 EC key written without a passphrase (-nodes), so nginx can load it
    // unattended.
    const std::vector<std::string> newKey{"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
    // Self-signed CA certificate, valid for two days.
    std::vector<std::string> ca{"req",     "-x509",
                                "-days",   "2",
                                "-subj",   "/CN=Haulmaster test authority " + uniqueName(),
                                "-keyout", (folder / "ca.key").string(),
                                "-out",    caCertificate().string()};
    ca.insert(ca.end(), newKey.begin(), newKey.end());
    openssl(folder, ca);
    // Certificate request for the server key, with the subject 127.0.0.1.
    std::vector<std::string> request{"req",
                                     "-subj",
                                     "/CN=127.0.0.1",
                                     "-keyout",
                                     serverKey().string(),
                                     "-out",
                                     (folder / "server.csr").string()};
    request.insert(request.end(), newKey.begin(), newKey.end());
    openssl(folder, request);
    std::ofstream(folder / "server.ext")
        << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
           "extendedKeyUsage=serverAuth\n";
    // Signs the server request with the CA; -CAcreateserial writes a serial number file for the
    // CA.
    openssl(folder,
            {"x509", "-req", "-days", "2", "-in", (folder / "server.csr").string(), "-CA",
             caCertificate().string(), "-CAkey", (folder / "ca.key").string(), "-CAcreateserial",
             "-extfile", (folder / "server.ext").string(), "-out", serverCertificate().string()});
}

// Removes only the copy this object made, and ignores errors.
TestCertificateAuthority::~TestCertificateAuthority() {
    std::error_code ignored;
    if (!mTrustedCopy.empty())
        fs::remove(mTrustedCopy, ignored);
}

// Returns false when the hash cannot be computed, when all ten names are taken, or when the copy
// fails. The hash is written to a file by a shell redirect and read back from there.
bool TestCertificateAuthority::trust() {
    const fs::path hashFile = mFolder / "ca.hash";
    if (!runProgram({"sh", "-c",
                     "openssl x509 -hash -noout -in '" + caCertificate().string() + "' > '" +
                         hashFile.string() + "'"},
                    mFolder / "openssl.log"))
        return false;
    std::string hash = readFile(hashFile);
    // Keeps only the first line, which is the hash without its newline.
    hash = hash.substr(0, hash.find('\n'));
    // Takes the first free suffix from .0 to .9, which is how different certificates that share a
    // hash are told apart. An existing file is never overwritten.
    for (int index = 0; index < 10; ++index) {
        const fs::path candidate = kSystemCertificates / (hash + "." + std::to_string(index));
        std::error_code error;
        if (fs::exists(candidate, error))
            continue;
        if (!fs::copy_file(caCertificate(), candidate, error))
            return false;
        mTrustedCopy = candidate;
        return true;
    }
    return false;
}

// Throws when the authority cannot be trusted or when nginx does not start; the second message
// includes the error log.
NginxServer::NginxServer(const NginxOptions& options) : mHttps(options.https) {
    fs::create_directories(root());
    fs::create_directories(mPrefix.path() / "logs");
    if (options.https) {
        mAuthority = std::make_unique<TestCertificateAuthority>(mPrefix.path());
        if (options.trustCertificate && !mAuthority->trust())
            throw std::runtime_error("cannot add the test authority to " +
                                     kSystemCertificates.string());
    }
    mProcess = startListening(
        [&](uint16_t) {
            // The configuration names the port, which startListening set.
            writeConfig(options);
            // -p sets the prefix that the relative tmp paths in the configuration resolve against,
            // and -e sends startup errors to the scratch log.
            return std::vector<std::string>{"/usr/sbin/nginx",
                                            "-p",
                                            mPrefix.path().string(),
                                            "-c",
                                            (mPrefix.path() / "nginx.conf").string(),
                                            "-e",
                                            (mPrefix.path() / "logs/error.log").string()};
        },
        mPrefix.path() / "logs/stdout.log", mPort);
    if (!mProcess)
        throw std::runtime_error("nginx did not start: " + errorLog());
}

NginxServer::~NginxServer() {
    mProcess.reset();
}

void NginxServer::writeConfig(const NginxOptions& options) const {
    std::ofstream conf(mPrefix.path() / "nginx.conf", std::ios::trunc);
    // When the test runs as root, "user root" keeps the workers from running as nginx's default
    // unprivileged user.
    if (geteuid() == 0)
        conf << "user root;\n";
    // "daemon off" keeps nginx in the foreground as the child process.
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
         << "pid " << (mPrefix.path() / "nginx.pid").string() << ";\n"
         << "error_log " << (mPrefix.path() / "logs/error.log").string() << " warn;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  access_log " << (mPrefix.path() / "logs/access.log").string() << ";\n"
         << "  client_body_temp_path tmp/body;\n  proxy_temp_path tmp/proxy;\n"
         << "  fastcgi_temp_path tmp/fastcgi;\n  uwsgi_temp_path tmp/uwsgi;\n"
         << "  scgi_temp_path tmp/scgi;\n"
         << "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n";
    // The zone is keyed by the server port, so the connection limit counts every connection to
    // this server together.
    if (options.limitConnections > 0)
        conf << "  limit_conn_zone $server_port zone=perserver:1m;\n";
    // With firstBytesAtFullRate, a Range starting at byte 0 maps to rate 0, which nginx treats as
    // unlimited, and everything else gets limitRate. A request without Range has an empty
    // $http_range, which does not match the pattern and so is limited.
    if (options.firstBytesAtFullRate)
        conf << "  map $http_range $rate { \"~^bytes=0-\" 0; default " << options.limitRate
             << "; }\n";
    // A small send buffer keeps rate-limited requests open for as long as
    // their rate says, instead of handing the kernel the whole body at once.
    const bool throttled = !options.limitRate.empty() || options.limitConnections > 0;
    conf << "  server {\n    listen 127.0.0.1:" << mPort << (options.https ? " ssl http2" : "")
         << (throttled ? " sndbuf=32k" : "") << ";\n    root " << root().string() << ";\n";
    if (options.https) {
        conf << "    ssl_certificate " << mAuthority->serverCertificate().string() << ";\n"
             << "    ssl_certificate_key " << mAuthority->serverKey().string() << ";\n";
    }
    // With firstBytesAtFullRate, limit_rate takes the mapped $rate instead of the fixed value.
    if (!options.limitRate.empty())
        conf << "    limit_rate " << (options.firstBytesAtFullRate ? "$rate" : options.limitRate)
             << ";\n";
    // max_ranges 0 makes nginx ignore Range and answer with the whole file.
    if (options.noRanges)
        conf << "    max_ranges 0;\n";
    if (options.keepaliveRequests > 0)
        conf << "    keepalive_requests " << options.keepaliveRequests << ";\n";
    if (options.limitConnections > 0)
        conf << "    limit_conn perserver " << options.limitConnections << ";\n";
    // Missing files get this page, still with status 404.
    if (!options.notFoundPage.empty())
        conf << "    error_page 404 /" << options.notFoundPage << ";\n";
    // Exact-match location that redirects the path to itself.
    if (!options.redirectLoop.empty())
        conf << "    location = /" << options.redirectLoop << " { return 302 /"
             << options.redirectLoop << "; }\n";
    conf << "  }\n}\n";
    // Creates the tmp folder that the relative temp paths above point into.
    fs::create_directories(mPrefix.path() / "tmp");
}

fs::path NginxServer::addFile(const std::string& name, uint64_t size, uint32_t seed) {
    const fs::path path = root() / name;
    writeGeneratedFile(path, size, seed);
    return path;
}

std::string NginxServer::url(const std::string& name) const {
    // The scheme follows the https option given at construction.
    return std::string(mHttps ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort) + "/" +
           name;
}

std::string NginxServer::errorLog() const {
    return readFile(mPrefix.path() / "logs/error.log");
}

} // namespace haulmaster_test
