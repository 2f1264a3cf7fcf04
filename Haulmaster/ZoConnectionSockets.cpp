/*
 * Finds the TCP connection that a transfer used and shuts it down. watch installs socket open and
 * close callbacks on an easy handle, so mSockets lists each connection socket libcurl opened and
 * has not yet closed. shutDownConnectionOf reads the ended transfer's local and peer address and
 * port from libcurl. It compares them with each listed socket's ends as the kernel reports them,
 * and shuts down the first match. shareConnection compares two handles' ends the same way.
 */
#include "ZoConnectionSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

// One end of a connection: an address as libcurl writes it, and a port.
struct End {
    std::string address;
    long port = 0;

    bool operator==(const End& other) const {
        return address == other.address && port == other.port;
    }
};

// A TCP connection, named by both its ends; an empty peer address when there
// is none. Two of them are the same connection when both ends agree.
struct Endpoints {
    End local;
    End peer;
};

bool sameConnection(const Endpoints& first, const Endpoints& second) {
    // The peer address must be non-empty: endpointsOf returns all-empty Endpoints on any failure,
    // and two failed lookups would otherwise compare equal.
    return !first.peer.address.empty() && first.local == second.local && first.peer == second.peer;
}

// The connection an easy handle's transfer last used.
Endpoints endpointsOf(void* handle) {
    Endpoints endpoints;
    char* localAddress = nullptr;
    char* peerAddress = nullptr;
    // Any failed query, missing address string or local port of 0 or less yields empty endpoints;
    // the address strings libcurl returns are copied into std::string.
    if (curl_easy_getinfo(handle, CURLINFO_LOCAL_IP, &localAddress) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_LOCAL_PORT, &endpoints.local.port) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &peerAddress) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &endpoints.peer.port) != CURLE_OK ||
        !localAddress || !peerAddress || endpoints.local.port <= 0)
        return {};
    endpoints.local.address = localAddress;
    endpoints.peer.address = peerAddress;
    return endpoints;
}

using AddressOf = int (*)(int, sockaddr*, socklen_t*);

// A socket's own end or its peer's; an empty address when it has none.
End endOf(curl_socket_t socket, AddressOf addressOf) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // addressOf is getsockname or getpeername; sockaddr_storage is large enough for both IPv4 and
    // IPv6.
    if (addressOf(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    End end;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    // Only IPv4 and IPv6 give an address; another family leaves raw null and yields an empty end.
    // ntohs turns the stored port bytes 0x01 0xBB into 443.
    if (address.ss_family == AF_INET) {
        const auto& inet = reinterpret_cast<const sockaddr_in&>(address);
        end.port = ntohs(inet.sin_port);
        raw = &inet.sin_addr;
    } else if (address.ss_family == AF_INET6) {
        const auto& inet6 = reinterpret_cast<const sockaddr_in6&>(address);
        end.port = ntohs(inet6.sin6_port);
        raw = &inet6.sin6_addr;
    }
    if (!raw || !inet_ntop(address.ss_family, raw, text, sizeof(text)))
        return {};
    end.address = text;
    return end;
}

// The connection a socket carries.
Endpoints endpointsOf(curl_socket_t socket) {
    // Local then peer, matching Endpoints' member order, so the result compares directly with what
    // endpointsOf(handle) builds.
    return {endOf(socket, getsockname), endOf(socket, getpeername)};
}

} // namespace

bool ZoConnectionSockets::shareConnection(void* handle, void* other) {
    return sameConnection(endpointsOf(handle), endpointsOf(other));
}

void ZoConnectionSockets::watch(void* handle) {
    // The static callbacks get this object back through the DATA options, so it must outlive every
    // handle it watches.
    curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &ZoConnectionSockets::opened);
    curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, &ZoConnectionSockets::closed);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, this);
}

bool ZoConnectionSockets::shutDownConnectionOf(void* handle) {
    const Endpoints endpoints = endpointsOf(handle);
    for (curl_socket_t socket : mSockets) {
        if (sameConnection(endpoints, endpointsOf(socket)))
            return shutdown(socket, SHUT_RDWR) == 0;
    }
    return false;
}

int ZoConnectionSockets::opened(void* sockets, curl_socket_t socket, curlsocktype purpose) {
    // Only sockets for IP connections are listed; sockets of any other purpose are ignored. OK is
    // returned either way, so libcurl goes on using the socket.
    if (purpose == CURLSOCKTYPE_IPCXN)
        static_cast<ZoConnectionSockets*>(sockets)->mSockets.push_back(socket);
    return CURL_SOCKOPT_OK;
}

int ZoConnectionSockets::closed(void* sockets, curl_socket_t socket) {
    auto& open = static_cast<ZoConnectionSockets*>(sockets)->mSockets;
    // Erase-remove drops every copy of the descriptor number, so a number the system reuses later
    // is listed only once. This callback replaces libcurl's own close, so it must close the socket
    // itself.
    open.erase(std::remove(open.begin(), open.end(), socket), open.end());
    return close(socket);
}
