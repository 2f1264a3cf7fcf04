#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (a free port) that serves files held
// in memory, with byte ranges and persistent connections, and that can be
// told to misbehave on chosen requests in ways real servers do not show on
// demand. It records every request it reads, with the connection it came on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace haulmaster_test {

enum class Fault {
    None,               // served as asked
    NotFound,           // 404 with an HTML body
    ServerError,        // 500 with an HTML body
    Unavailable,        // 503 with an HTML body
    ResetMidBody,       // half the body, then a connection reset
    Stall,              // half the body, then silence with the connection open
    HeadersThenSilence, // the headers, then silence with the connection open
    IgnoreRange,        // 200 with the whole file whatever the Range asked
    WrongContentRange,  // 206 whose Content-Range starts one byte behind the one asked for
    Redirect,           // 302 to the same path (the next request takes the next fault)
    ChunkedNoLength,    // the normal answer with a chunked body and no Content-Length
    // The normal answer (206 or 200, with the right Content-Range) followed by
    // 64 more bytes: with a Content-Length that counts them, chunked, or
    // without a length and ended by closing the connection.
    LongerBody,
    LongerBodyChunked,
    LongerBodyUntilClose,
    EndlessChunked,     // 200 with a chunked body that goes on until the client hangs up
    PortalPage,         // 200 with a chunked HTML page, whatever the Range asked (a captive portal)
    SignedRangeNumbers, // the normal 206 with "+" in front of each number of its Content-Range
    NegativeRangeStart, // the normal 206 with "-" in front of the first number of its Content-Range
};

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    unsigned connection = 0;                    // accepted connections counted from 1

    std::string header(const std::string& lowerName) const;
};

class FaultServer {
public:
    FaultServer();
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    void addFile(const std::string& path, std::string content);
    // Faults for the next requests of a path, one per request, in order;
    // requests after the queue is used up are served normally.
    void addFaults(const std::string& path, const std::vector<Fault>& faults);
    // The same fault for every request of a path from now on.
    void setPermanentFault(const std::string& path, Fault fault);

    uint16_t port() const { return mPort; }
    std::string url(const std::string& path) const;
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsFor(const std::string& path) const;

private:
    struct Reply;

    void acceptLoop();
    void serveConnection(int fd, unsigned connection);
    bool serveRequest(int fd, const RecordedRequest& request);
    Fault nextFault(const std::string& path);
    void waitWhileOpen(int fd);
    bool sendEndlessBody(int fd);

    int mListenFd = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStopping{false};
    mutable std::mutex mMutex;
    std::map<std::string, std::shared_ptr<const std::string>> mFiles;
    std::map<std::string, std::deque<Fault>> mFaults;
    std::map<std::string, Fault> mPermanentFaults;
    std::vector<RecordedRequest> mRequests;
    std::vector<int> mConnections;
    unsigned mAccepted = 0;
    std::vector<std::thread> mThreads;
    std::thread mAcceptThread;
};

} // namespace haulmaster_test
