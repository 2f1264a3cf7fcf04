/*
 * Runs a loopback HTTP/1.1 test server. The constructor binds a listening socket, acceptLoop gives
 * each accepted connection its own thread in serveConnection, and that thread splits the byte
 * stream into request heads, records each one and answers it through serveRequest. Files, queued
 * faults and permanent faults live in maps guarded by mMutex, so they can be changed while
 * connections are being served; nextFault picks the fault for each request, taking queued faults
 * before the permanent one. Every blocking wait polls with a short timeout, so once the destructor
 * sets mStopping every thread sees it, and the destructor then joins them all.
 */
#include "FaultServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace haulmaster_test {

namespace {

// Poll timeout in milliseconds; it bounds how long a waiting thread takes to notice mStopping.
constexpr int kPollMs = 100;
// Largest chunk of a chunked body (64 KiB), and the piece size of the endless body.
constexpr size_t kChunkSize = 64 * 1024;
// Number of 'X' bytes the LongerBody faults append after the correct body.
constexpr size_t kExtraBytes = 64;
// 64 MiB (64 << 20) limit on how much the endless body sends.
constexpr uint64_t kEndlessCap = uint64_t{64} << 20;
// The zero-size chunk and the empty trailer that end a chunked body.
const char kLastChunk[] = "0\r\n\r\n";

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL makes a write to a peer that
// has closed return an error instead of raising SIGPIPE in the test process. An error or a
// zero-byte send returns false.
bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool sendAll(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
}

// Header names are lowered so RecordedRequest::header can look them up without regard to case.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Strips spaces and tabs at both ends; text that is all blanks gives an empty string.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reason phrases for the statuses this server sends; any other status, 503 included, falls to
// "Service Unavailable".
std::string reasonOf(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    default:
        return "Service Unavailable";
    }
}

// Expects a head that ends with the CRLF of its last header and no blank line. The first line is
// split at its first two spaces into method and target. Every later line with a colon becomes a
// header with a trimmed, lowered name and a trimmed value, and a repeated name keeps its last
// value. Lines without a colon are skipped.
RecordedRequest parseRequest(const std::string& head) {
    RecordedRequest request;
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t firstSpace = requestLine.find(' ');
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // The test lineEnd + 2 < head.size() stops after the final CRLF, because the head passed in
    // ends right after it.
    while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return request;
}

// First and last byte asked for; false when no single range was asked.
bool parseRange(const std::string& header, uint64_t size, uint64_t& first, uint64_t& last) {
    // Only a single "bytes=" range is handled; a list with commas, or any other unit, falls back
    // to the whole file. For a 1000-byte file, "bytes=100-" gives 100..999 and "bytes=100-5000"
    // clamps last to 999.
    if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos)
        return false;
    const std::string byteRange = header.substr(6);
    const size_t dash = byteRange.find('-');
    if (dash == std::string::npos)
        return false;
    const std::string from = byteRange.substr(0, dash);
    const std::string to = byteRange.substr(dash + 1);
    // A suffix range "bytes=-N" asks for the last N bytes. With size 1000, "-300" gives 700..999,
    // and any suffix of 1000 or more starts at 0.
    if (from.empty()) {
        const uint64_t suffix = std::stoull(to);
        first = suffix >= size ? 0 : size - suffix;
        last = size == 0 ? 0 : size - 1;
        return true;
    }
    // first is not clamped here; serveRequest answers 416 when it lies at or past the end.
    first = std::stoull(from);
    last = to.empty() ? size - 1 : std::min<uint64_t>(std::stoull(to), size - 1);
    return true;
}

// The body as chunks of at most kChunkSize bytes, without the last chunk.
bool sendChunks(int fd, const char* data, uint64_t size) {
    // For example, 150000 bytes go out as chunks of 65536, 65536 and 18928 bytes.
    for (uint64_t offset = 0; offset < size; offset += kChunkSize) {
        const uint64_t length = std::min<uint64_t>(kChunkSize, size - offset);
        char sizeLine[32];
        // Chunk sizes are written in hex, as chunked encoding requires, so 65536 becomes "10000".
        snprintf(sizeLine, sizeof(sizeLine), "%llx\r\n", static_cast<unsigned long long>(length));
        if (!sendAll(fd, sizeLine) || !sendAll(fd, data + offset, length) || !sendAll(fd, "\r\n"))
            return false;
    }
    return true;
}

// A sign-in page of about 20 KB: longer than the tests' 16 KiB blocks,
// shorter than their files.
const std::string& portalPage() {
    // Built once, on first use, by a thread-safe static initializer. Paragraphs are appended until
    // the text reaches 20000 characters, so the page ends up just past that.
    static const std::string page = [] {
        std::string text = "<!DOCTYPE html>\n<html><head><title>Sign in</title></head><body>\n"
                           "<h1>Welcome to the guest network</h1>\n<form method=\"post\">\n";
        while (text.size() < 20000)
            text += "<p>Accept the terms of use to continue browsing.</p>\n";
        return text + "</form></body></html>\n";
    }();
    return page;
}

// Small HTML error page that names the status and its reason.
std::string htmlBody(int status) {
    return "<html><head><title>" + std::to_string(status) + "</title></head><body><h1>" +
           std::to_string(status) + " " + reasonOf(status) + "</h1></body></html>\n";
}

} // namespace

// A missing header gives an empty string, which parseRange treats as no range.
std::string RecordedRequest::header(const std::string& lowerName) const {
    const auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
}

// sin_port is left at zero, so bind takes a free port from the kernel and getsockname reads it
// back. The accept thread starts last, once mPort is known.
FaultServer::FaultServer() {
    mListenFd = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(mListenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(mListenFd, 128) != 0 ||
        getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // On any failure the socket is closed and the constructor throws before any thread exists.
        close(mListenFd);
        throw std::runtime_error("fault server cannot listen");
    }
    mPort = ntohs(address.sin_port);
    mAcceptThread = std::thread(&FaultServer::acceptLoop, this);
}

// The order matters. Joining the accept thread first stops mThreads and mConnections from growing.
// Shutting down the open sockets then makes each connection thread's poll and recv return, so
// those threads end and can be joined. The listening socket is closed last.
FaultServer::~FaultServer() {
    mStopping = true;
    mAcceptThread.join();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (int fd : mConnections)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& thread : mThreads)
        thread.join();
    close(mListenFd);
}

// Content is held through a shared_ptr to const, so a request that is sending a file keeps it
// alive even if addFile replaces that path meanwhile.
void FaultServer::addFile(const std::string& path, std::string content) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFiles[path] = std::make_shared<const std::string>(std::move(content));
}

void FaultServer::addFaults(const std::string& path, const std::vector<Fault>& faults) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Appends to any faults already queued for the path.
    mFaults[path].insert(mFaults[path].end(), faults.begin(), faults.end());
}

void FaultServer::setPermanentFault(const std::string& path, Fault fault) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPermanentFaults[path] = fault;
}

std::string FaultServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

std::vector<RecordedRequest> FaultServer::requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

std::vector<RecordedRequest> FaultServer::requestsFor(const std::string& path) const {
    std::vector<RecordedRequest> matching;
    // Matches on the target without its query string, the same way serveRequest looks up files.
    for (const RecordedRequest& request : requests()) {
        if (request.target.substr(0, request.target.find('?')) == path)
            matching.push_back(request);
    }
    return matching;
}

// A queued fault is used once and removed. Once the queue is empty, the permanent fault applies,
// and failing that, None. Looking up mFaults[path] creates an empty queue for a path that never
// had faults.
Fault FaultServer::nextFault(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::deque<Fault>& queued = mFaults[path];
    if (!queued.empty()) {
        const Fault fault = queued.front();
        queued.pop_front();
        return fault;
    }
    const auto permanent = mPermanentFaults.find(path);
    return permanent == mPermanentFaults.end() ? Fault::None : permanent->second;
}

// Each accepted socket goes into mConnections so the destructor can shut it down, and each
// connection gets a number from mAccepted, counting from 1.
void FaultServer::acceptLoop() {
    while (!mStopping) {
        pollfd listening{mListenFd, POLLIN, 0};
        // A timeout or an error just loops, so mStopping is checked again.
        if (poll(&listening, 1, kPollMs) <= 0)
            continue;
        const int fd = accept(mListenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mMutex);
        mConnections.push_back(fd);
        mThreads.emplace_back(&FaultServer::serveConnection, this, fd, ++mAccepted);
    }
}

// Requests on one connection are answered in turn, and bytes already received for the next request
// stay in buffer. Request bodies are never read, so anything after the blank line is taken as the
// next head. The loop ends when serveRequest returns false, when the peer closes or fails, or when
// stopping.
void FaultServer::serveConnection(int fd, unsigned connection) {
    std::string buffer;
    char chunk[8192];
    bool keepOpen = true;
    while (keepOpen && !mStopping) {
        const size_t headEnd = buffer.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            // headEnd + 2 keeps the CRLF after the last header so parseRequest sees every header
            // line ended; erasing headEnd + 4 bytes also drops the blank line.
            RecordedRequest request = parseRequest(buffer.substr(0, headEnd + 2));
            request.connection = connection;
            buffer.erase(0, headEnd + 4);
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // The request is recorded before it is answered, so tests see it even when the
                // answer stalls.
                mRequests.push_back(request);
            }
            // The loop checks the buffer before polling again, so a second request that is already
            // buffered is answered at once.
            keepOpen = serveRequest(fd, request);
            continue;
        }
        pollfd connection{fd, POLLIN, 0};
        if (poll(&connection, 1, kPollMs) <= 0)
            continue;
        const ssize_t received = recv(fd, chunk, sizeof(chunk), 0);
        if (received <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(received));
    }
    std::lock_guard<std::mutex> lock(mMutex);
    // The fd is removed and closed while the lock is held, so the destructor can never shut down a
    // descriptor number that has been reused in between.
    mConnections.erase(std::find(mConnections.begin(), mConnections.end(), fd));
    close(fd);
}

// Reads and discards data until the peer closes or fails, or until stopping; used by faults that
// leave the connection silent.
void FaultServer::waitWhileOpen(int fd) {
    char ignored[4096];
    while (!mStopping) {
        pollfd connection{fd, POLLIN, 0};
        if (poll(&connection, 1, kPollMs) > 0 && recv(fd, ignored, sizeof(ignored), 0) <= 0)
            return;
    }
}

// How the end of a reply body is marked: by Content-Length, by chunked encoding, or by closing the
// connection.
enum class Framing { Length, Chunked, UntilClose };

// Status, headers and a pointer into a body that the caller keeps alive while the reply is sent.
struct FaultServer::Reply {
    int status = 200;
    std::string extraHeaders;
    const char* body = nullptr;
    uint64_t bodySize = 0;
    Framing framing = Framing::Length;

    // Adds exactly one framing header, so a chunked or until-close reply never carries
    // Content-Length.
    std::string head() const {
        std::string text =
            "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n" + extraHeaders;
        switch (framing) {
        case Framing::Length:
            text += "Content-Length: " + std::to_string(bodySize) + "\r\n";
            break;
        case Framing::Chunked:
            text += "Transfer-Encoding: chunked\r\n";
            break;
        case Framing::UntilClose:
            text += "Connection: close\r\n";
            break;
        }
        return text + "\r\n";
    }
};

// Returns whether the connection may take another request. Unknown paths get 404. Error, redirect,
// endless and portal faults answer without touching the file. Otherwise the range is worked out,
// the body is shaped by the fault, the head is sent, and then the body is sent as the fault and
// framing decide.
bool FaultServer::serveRequest(int fd, const RecordedRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    std::shared_ptr<const std::string> file;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto found = mFiles.find(path);
        if (found != mFiles.end())
            file = found->second;
    }
    // Unknown paths skip nextFault, so any faults queued for them stay unused.
    const Fault fault = file ? nextFault(path) : Fault::NotFound;

    if (fault == Fault::NotFound || fault == Fault::ServerError || fault == Fault::Unavailable) {
        const int status = fault == Fault::NotFound ? 404 : fault == Fault::ServerError ? 500 : 503;
        const std::string body = htmlBody(status);
        // The fields not named keep their defaults, so the body is framed by Content-Length.
        Reply reply{status, "Content-Type: text/html\r\n", body.data(), body.size()};
        return sendAll(fd, reply.head()) && sendAll(fd, body);
    }
    if (fault == Fault::Redirect) {
        // Location repeats the full target, query included, so the client asks for the same URL
        // again and takes the next fault. The reply has no body, and its head says Content-Length:
        // 0.
        Reply reply{302, "Location: " + request.target + "\r\n"};
        return sendAll(fd, reply.head());
    }
    if (fault == Fault::EndlessChunked)
        return sendEndlessBody(fd);
    if (fault == Fault::PortalPage) {
        const std::string& page = portalPage();
        // Answered with 200 and a chunked body whatever Range was asked.
        Reply reply{200, "Content-Type: text/html\r\n", page.data(), page.size(), Framing::Chunked};
        return sendAll(fd, reply.head()) && sendChunks(fd, page.data(), page.size()) &&
               sendAll(fd, kLastChunk);
    }

    const std::string& content = *file;
    const uint64_t size = content.size();
    uint64_t first = 0;
    // For an empty file first and last are both 0; bodySize is set to 0 further down.
    uint64_t last = size == 0 ? 0 : size - 1;
    // IgnoreRange skips parsing, which leads to a 200 with the whole file.
    const bool ranged =
        fault != Fault::IgnoreRange && parseRange(request.header("range"), size, first, last);
    if (ranged && first >= size) {
        Reply reply{416, "Content-Range: bytes */" + std::to_string(size) + "\r\n"};
        return sendAll(fd, reply.head());
    }
    if (fault == Fault::WrongContentRange)
        first = first < last ? first + 1 : (first > 0 ? first - 1 : first);

    Reply reply;
    reply.body = content.data() + first;
    // The range is inclusive, so 100..199 gives 100 bytes.
    reply.bodySize = size == 0 ? 0 : last - first + 1;
    std::string longer;
    if (fault == Fault::LongerBody || fault == Fault::LongerBodyChunked ||
        fault == Fault::LongerBodyUntilClose) {
        // The correct bytes are copied so the 'X' filler can follow them; for LongerBody the
        // Content-Length counts the filler too.
        longer.assign(reply.body, reply.bodySize);
        longer.append(kExtraBytes, 'X');
        reply.body = longer.data();
        reply.bodySize = longer.size();
    }
    reply.extraHeaders = "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
    // The sign faults only add characters in front of the numbers; the numbers themselves stay
    // correct.
    if (ranged || fault == Fault::WrongContentRange) {
        const char* firstSign = fault == Fault::SignedRangeNumbers   ? "+"
                                : fault == Fault::NegativeRangeStart ? "-"
                                                                     : "";
        const char* lastSign = fault == Fault::SignedRangeNumbers ? "+" : "";
        reply.status = 206;
        reply.extraHeaders += "Content-Range: bytes " + std::string(firstSign) +
                              std::to_string(first) + "-" + lastSign + std::to_string(last) + "/" +
                              std::to_string(size) + "\r\n";
    }
    if (fault == Fault::ChunkedNoLength || fault == Fault::LongerBodyChunked)
        reply.framing = Framing::Chunked;
    if (fault == Fault::LongerBodyUntilClose)
        reply.framing = Framing::UntilClose;
    if (!sendAll(fd, reply.head()))
        return false;
    // A HEAD request stops after the head, which still gives the length its body would have had.
    if (request.method == "HEAD")
        return true;

    switch (fault) {
    // The connection stays silent until the client gives up, and then it closes.
    case Fault::HeadersThenSilence:
        waitWhileOpen(fd);
        return false;
    case Fault::Stall:
        // Sends half the bytes while the head announces the full length; a failed send is ignored.
        sendAll(fd, reply.body, reply.bodySize / 2);
        waitWhileOpen(fd);
        return false;
    case Fault::ResetMidBody: {
        sendAll(fd, reply.body, reply.bodySize / 2);
        // SO_LINGER with a zero timeout makes the close in serveConnection reset the connection
        // instead of ending it normally.
        const linger abortive{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        return false;
    }
    default:
        break;
    }
    switch (reply.framing) {
    case Framing::Chunked:
        return sendChunks(fd, reply.body, reply.bodySize) && sendAll(fd, kLastChunk);
    case Framing::UntilClose:
        // The body is ended by closing, so false makes serveConnection close the connection.
        sendAll(fd, reply.body, reply.bodySize);
        return false;
    default:
        return sendAll(fd, reply.body, reply.bodySize);
    }
}

// Chunks of junk until the client goes away; the cap only keeps a client
// that never stops from filling the disk.
bool FaultServer::sendEndlessBody(int fd) {
    // Sends the head and then 64 KiB chunks but never the final chunk. It always returns false, so
    // the connection closes once the client leaves, the cap is reached or the server stops.
    Reply reply{200, "Content-Type: application/octet-stream\r\n"};
    reply.framing = Framing::Chunked;
    if (!sendAll(fd, reply.head()))
        return false;
    const std::string junk(kChunkSize, 'E');
    for (uint64_t sent = 0; sent < kEndlessCap && !mStopping; sent += junk.size()) {
        if (!sendChunks(fd, junk.data(), junk.size()))
            return false;
    }
    return false;
}

} // namespace haulmaster_test
