#pragma once

#include <chrono>
#include <map>
#include <string>

// The stalls of one engine's downloads, by server. Transfers that stall
// against one server together, as when the server or the network to it
// froze, fail by one cause: they count as one failure towards the task's
// limit, however many they are. A stall counts unless one against the same
// server was counted while its transfer was under way and no longer than one
// low-speed period ago. A transfer begun after the counted stall (its retry)
// that stalls again counts anew, so a server that keeps stalling still ends
// the task at its limit. Used on the thread that drives the transfers only.
class ZoServerStalls {
public:
    using Clock = std::chrono::steady_clock;

    // Whether the stall of a transfer against `server`, under way since
    // `begun`, counts as a failure. A counted one covers the transfers that
    // stall with it. A transfer whose server is not known counts alone.
    bool countStall(const std::string& server, Clock::time_point begun, Clock::time_point now,
                    Clock::duration period);

    // The server the handle's transfer last asked: the scheme, host and port
    // of its URL, after redirects; empty when the handle has none.
    static std::string serverOf(void* handle);

    // Whether the handle's transfer got as far as its request: its connection
    // made or taken over, through any proxy tunnel and TLS handshake. One that
    // ran out of time before that never reached its server, so it cannot have
    // stalled there. Taken as reached when libcurl cannot tell.
    static bool reachedServer(void* handle);

private:
    void forgetBefore(Clock::time_point earliest);

    // The time of the last counted stall of each server.
    std::map<std::string, Clock::time_point> mCounted;
};
