#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// libcurl's writer for a download. It lets only bytes that belong to the file
// reach it: the body of an HTTP error is refused, a 206 must start at the
// offset that was asked for, and a 200 that answers a resumed request (the
// range was ignored) replaces the partial data instead of following it.
// A refused body ends the transfer with libcurl's write error. A 416 that
// names the local data's length as the resource's size says the local file is
// already whole: its body is dropped and the file left as it is.
class ZoTransferBody {
public:
    // requestedOffset is the first byte asked for, -1 when no range was sent.
    void begin(void* handle, FILE* file, int64_t requestedOffset);

    // Whether the handle's transfer speaks HTTP(S), whose statuses judge it;
    // other URL schemes report codes of their own.
    static bool usesHttpStatus(void* handle);

    // CURLOPT_WRITEFUNCTION; the user pointer is the ZoTransferBody.
    static size_t write(char* data, size_t size, size_t count, void* body);

    // The server answered the resumed request with 416 and a size equal to
    // the first byte asked for: nothing is missing.
    bool localDataIsWhole() const;

private:
    enum class Action { Write, Drop, Refuse };

    Action judgeResponse();
    bool acceptResponse();
    bool restartFile();

    void* mHandle = nullptr;
    FILE* mFile = nullptr;
    int64_t mRequestedOffset = -1;
    bool mChecked = false;
    Action mAction = Action::Refuse;
};
