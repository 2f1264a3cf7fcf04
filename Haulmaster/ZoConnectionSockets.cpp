#include "ZoConnectionSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

using AddressOf = int (*)(int, sockaddr*, socklen_t*);

// The port of a socket's own or its peer's address; -1 when it has none.
long portOf(curl_socket_t socket, AddressOf addressOf) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (addressOf(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// Where a transfer's connection ran: its local port and its peer's address
// and port; an empty address when the handle has not connected.
struct Endpoints {
    long localPort = 0;
    long peerPort = 0;
    std::string peerAddress;
};

Endpoints endpointsOf(void* handle) {
    Endpoints endpoints;
    char* address = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_LOCAL_PORT, &endpoints.localPort) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &endpoints.peerPort) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &address) != CURLE_OK || !address ||
        endpoints.localPort <= 0)
        return {};
    endpoints.peerAddress = address;
    return endpoints;
}

} // namespace

bool ZoConnectionSockets::shareConnection(void* handle, void* other) {
    const Endpoints first = endpointsOf(handle);
    const Endpoints second = endpointsOf(other);
    return !first.peerAddress.empty() && first.localPort == second.localPort &&
           first.peerPort == second.peerPort && first.peerAddress == second.peerAddress;
}

void ZoConnectionSockets::watch(void* handle) {
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &ZoConnectionSockets::opened);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &ZoConnectionSockets::closed);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
}

bool ZoConnectionSockets::shutDownConnectionOf(void* handle) {
    const Endpoints endpoints = endpointsOf(handle);
    if (endpoints.peerAddress.empty())
        return false;
    for (curl_socket_t socket : mSockets) {
        if (portOf(socket, getsockname) == endpoints.localPort &&
            portOf(socket, getpeername) == endpoints.peerPort)
            return shutdown(socket, SHUT_RDWR) == 0;
    }
    return false;
}

int ZoConnectionSockets::opened(void* sockets, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN)
        static_cast<ZoConnectionSockets*>(sockets)->mSockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

int ZoConnectionSockets::closed(void* sockets, curl_socket_t socket) {
    auto& open = static_cast<ZoConnectionSockets*>(sockets)->mSockets;
    open.erase(std::remove(open.begin(), open.end(), socket), open.end());
    return close(socket);
}
