#pragma once

#include <curl/curl.h>

#include <vector>

// The sockets of the connections libcurl opens for one engine's transfers,
// so that a connection on which a transfer stalled can be closed. libcurl
// keeps an HTTP/2 connection whose streams have all stopped, as long as it
// stays open, and hands it to the next transfers, which then stall too.
// A connection is known by both its ends, address and port each, whether it
// is looked for among the sockets or between two transfers. Used on the
// thread that drives the transfers only.
class ZoConnectionSockets {
public:
    // Has the easy handle report the sockets it opens and closes here.
    void watch(void* handle);
    // Shuts down the connection the handle's ended transfer used: libcurl
    // then finds it dead and closes it instead of using it again. False when
    // no such connection is open.
    bool shutDownConnectionOf(void* handle);
    // Whether two easy handles' transfers went over the same connection.
    static bool shareConnection(void* handle, void* other);

private:
    static int opened(void* sockets, curl_socket_t socket, curlsocktype purpose);
    static int closed(void* sockets, curl_socket_t socket);

    std::vector<curl_socket_t> mSockets;
};
