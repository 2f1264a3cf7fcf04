#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What a download asks the server for: the first and last byte of its range
// (-1 when it sends no range, last -1 when the range is open) and the size of
// the whole resource (-1 when it is not known).
struct ZoRequestedBytes {
    int64_t first = -1;
    int64_t last = -1;
    int64_t resourceSize = -1;
};

// libcurl's writer for a download. It lets only bytes that belong to the file
// reach it: the body of an HTTP error is refused, a 206 must answer a ranged
// request with exactly the range and resource size asked for, a 200 must carry
// the resource's size when it is known, and a 200 that answers a resumed
// request (the range was ignored) replaces the partial data instead of
// following it. A response that matches another request (libcurl can hand a
// multiplexed stream's answer to the wrong transfer) is refused the same way.
// No body may bring more than its Content-Range names, or, for a 200, more
// than the resource's known size: at the first byte beyond, what the response
// wrote is taken out of the file again. A refused body ends the transfer with
// libcurl's write error. A 416 that names the local data's length as the
// resource's size says the local file is already whole: its body is dropped
// and the file left as it is.
class ZoTransferBody {
public:
    void begin(void* handle, FILE* file, const ZoRequestedBytes& requested);

    // Whether the handle's transfer speaks HTTP(S), whose statuses judge it;
    // other URL schemes report codes of their own.
    static bool usesHttpStatus(void* handle);

    // CURLOPT_WRITEFUNCTION; the user pointer is the ZoTransferBody.
    static size_t write(char* data, size_t size, size_t count, void* body);

    // The server answered the resumed request with 416 and a size equal to
    // the first byte asked for: nothing is missing.
    bool localDataIsWhole() const;

    // The file took an HTTP 200, the whole resource, in place of what it held.
    bool tookWholeResource() const { return mWholeResource; }
    // Bytes of the response that are in the file.
    int64_t bytesWritten() const { return mWritten; }

private:
    enum class Action { Write, Drop, Refuse };

    Action judgeResponse();
    bool acceptResponse();
    bool acceptPartialContent();
    bool acceptWholeResource();
    bool restartFile();
    int64_t requestedLength() const;
    size_t writeWithin(const char* data, size_t length);
    void dropWrittenBytes();

    void* mHandle = nullptr;
    FILE* mFile = nullptr;
    ZoRequestedBytes mRequested;
    bool mChecked = false;
    Action mAction = Action::Refuse;
    int64_t mFileLength = 0; // what the file held before this response
    int64_t mLimit = -1;     // the most bytes the response may bring; -1: no bound
    int64_t mWritten = 0;
    bool mWholeResource = false;
};
