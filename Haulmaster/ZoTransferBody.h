#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

// What a download asks the server for: the first and last byte of its range
// (-1 when it sends no range, last -1 when the range is open) and the size of
// the whole resource (-1 when it is not known), and the resource's offset of
// the local file's first byte (a block's start; 0 for a whole file).
struct ZoRequestedBytes {
    int64_t first = -1;
    int64_t last = -1;
    int64_t resourceSize = -1;
    int64_t localStart = 0;
};

// libcurl's writer for a download. It lets only bytes that belong to the file
// reach it:
// - A 206 must answer a ranged request with exactly the range and resource
//   size asked for, and a 200 must carry the resource's size when it is
//   known. A response that matches another request (libcurl can hand a
//   multiplexed stream's answer to the wrong transfer) is refused.
// - A 200 that answers a resumed request (the range was ignored) replaces the
//   partial data instead of following it.
// - A local file that holds the resource from a later offset (a block past
//   the first) keeps only the range asked for out of such a 200 and drops the
//   rest, so that it never holds bytes that begin anywhere but at its own
//   start, even when the process dies midway.
// - No body may bring more than its Content-Range names, or, for a 200, more
//   than the resource's known size: at the first byte beyond, what the
//   response wrote is taken out of the file again.
// - The body of an HTTP error is dropped unwritten, so that its status tells
//   the failure and its connection serves the next request; past 1 MiB it is
//   refused.
// - A 416 that names the local data's length as the resource's size says the
//   local file is already whole: its body is dropped and the file left as it
//   is.
// A refused body ends the transfer with libcurl's write error, and `failure`
// says why.
class ZoTransferBody {
public:
    // The most bytes of an error's body that are read and dropped.
    static constexpr int64_t kErrorBodyLimit = 1024 * 1024;

    void begin(void* handle, FILE* file, const ZoRequestedBytes& requested);
    // Where a whole resource goes that answers a resumed request: the file
    // that `restart` opens for it (0, else the system's error number), so
    // that the partial data stays until the new copy is whole. Without one
    // the file is cut back to nothing. Kept from one transfer to the next.
    using Restart = std::function<int(FILE**)>;
    void setRestart(Restart restart) { mRestart = std::move(restart); }

    // Whether the handle's transfer speaks HTTP(S), whose statuses judge it;
    // other URL schemes report codes of their own.
    static bool usesHttpStatus(void* handle);

    // CURLOPT_WRITEFUNCTION; the user pointer is the ZoTransferBody.
    static size_t write(char* data, size_t size, size_t count, void* body);

    // The server answered the resumed request with 416 and a size equal to
    // the first byte asked for: nothing is missing.
    bool localDataIsWhole() const;
    // The server answered the resumed request with 416 and a size below the
    // first byte asked for, or no size: the local data runs past the end of
    // the server's file, or nothing shows it whole, so it is not kept.
    bool localDataIsForeign() const;

    // The file took an HTTP 200, the whole resource, in place of what it held.
    bool tookWholeResource() const { return mWholeResource; }
    // Bytes of the response that are in the file.
    int64_t bytesWritten() const { return mWritten; }
    // The file could not take the response's bytes: a write failed, or the
    // flush when the file was closed. The first cause is kept.
    void writeFailed(int error);
    // The file written is no longer at its path: it was removed or replaced.
    void fileLeftItsPath();
    // Why the response's bytes did not reach the file: the file could not
    // take them or left its path, or the writer refused them, or the local
    // data is foreign and goes (the last two name what came, by status,
    // Content-Range and length, and what was asked for); empty when none of
    // these happened.
    std::string failure() const;

private:
    enum class Action { Write, Slice, Drop, Refuse };

    Action judgeResponse();
    bool acceptResponse();
    bool acceptPartialContent();
    bool acceptWholeResource();
    bool slicesWholeResource() const;
    bool restartFile();
    int64_t requestedLength() const;
    long status() const;
    bool answeredUnsatisfiable() const;
    int64_t unsatisfiedSize() const;
    std::string exchange() const;
    std::string request() const;
    size_t writeWithin(const char* data, size_t length);
    size_t sliceWithin(const char* data, size_t length);
    bool writeAll(const char* data, size_t length);
    size_t dropWithin(size_t length);
    bool staysWithinLimit(int64_t taken, size_t length);
    void refuse(const std::string& cause);
    void dropWrittenBytes();

    void* mHandle = nullptr;
    FILE* mFile = nullptr;
    ZoRequestedBytes mRequested;
    bool mChecked = false;
    Action mAction = Action::Refuse;
    int64_t mFileLength = 0; // what the file held before this response
    int64_t mLimit = -1;     // the most bytes the response may bring; -1: no bound
    int64_t mWritten = 0;
    int64_t mDropped = 0;
    int64_t mPassed = 0; // of a 200 of which only the range asked for is kept
    bool mWholeResource = false;
    std::string mFailure;
    Restart mRestart;
};
