#include "ZoServerStalls.h"

#include <curl/curl.h>

#include <memory>

namespace {

struct UrlPartsDeleter {
    void operator()(CURLU* parts) const { curl_url_cleanup(parts); }
};

// One part of a parsed URL; empty when it has none.
std::string urlPart(CURLU* parts, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(parts, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || !text)
        return {};
    std::string value(text);
    curl_free(text);
    return value;
}

} // namespace

bool ZoServerStalls::countStall(const std::string& server, Clock::time_point begun,
                                Clock::time_point now, Clock::duration period) {
    forgetBefore(now - period);
    if (server.empty())
        return true;
    const auto counted = mCounted.find(server);
    if (counted != mCounted.end() && begun <= counted->second)
        return false;
    mCounted[server] = now;
    return true;
}

// A stall counted longer than one period ago no longer covers any transfer.
void ZoServerStalls::forgetBefore(Clock::time_point earliest) {
    for (auto counted = mCounted.begin(); counted != mCounted.end();) {
        if (counted->second < earliest)
            counted = mCounted.erase(counted);
        else
            ++counted;
    }
}

std::string ZoServerStalls::serverOf(void* handle) {
    char* url = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url)
        return {};
    std::unique_ptr<CURLU, UrlPartsDeleter> parts(curl_url());
    if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
        return {};
    const std::string host = urlPart(parts.get(), CURLUPART_HOST);
    if (host.empty())
        return {};
    return urlPart(parts.get(), CURLUPART_SCHEME) + "://" + host + ":" +
           urlPart(parts.get(), CURLUPART_PORT);
}

// libcurl notes the moment the request is about to go as the pre-transfer
// time, at least 1 us, and leaves it at 0 until then. Its connect time says
// less: it stays 0 on a connection taken over from an earlier transfer.
bool ZoServerStalls::reachedServer(void* handle) {
    curl_off_t beforeRequest = 0;
    return curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &beforeRequest) != CURLE_OK ||
           beforeRequest > 0;
}
