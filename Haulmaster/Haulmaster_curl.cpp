#include "Haulmaster_curl.h"

#include <cstdlib>

#include "CTransferItem.h"
#include "Haulmaster.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";
const char kPasswordMask[] = "****";

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The number tells apart the log lines of the probe and the download.
std::string urlLogLine(const char* kind, int number, const std::string& url) {
    return std::string(kind) + "[" + std::to_string(number) + "] url:[" + MaskUrlPasswords(url) +
           "]";
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::string asciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Where the authority that starts at `start` ends: at the path, query or
// fragment, or at a character that cannot stand in a URL written in a text.
size_t authorityEnd(const std::string& text, size_t start) {
    size_t end = text.find_first_of("/?#\"'<>[] \t\r\n", start);
    return end == std::string::npos ? text.size() : end;
}

} // namespace

std::string EncodeProxyPassword(const std::string& password) {
    std::string encoded;
    encoded.reserve(password.size() * 3);
    for (size_t i = 0; i < password.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(password[i]);
        if (isUnreserved(c)) {
            encoded += static_cast<char>(c);
        } else if (c == '%' && i + 2 < password.size() && isHexDigit(password[i + 1]) &&
                   isHexDigit(password[i + 2])) {
            encoded.append(password, i, 3);
            i += 2;
        } else {
            encoded += '%';
            encoded += kHexDigits[c >> 4];
            encoded += kHexDigits[c & 0x0F];
        }
    }
    return encoded;
}

std::string EncodeProxyPasswordInUrl(const std::string& proxyUrl) {
    const size_t scheme = proxyUrl.find("://");
    if (scheme == std::string::npos)
        return proxyUrl;
    const size_t authority = scheme + 3;
    const size_t at = proxyUrl.rfind('@');
    if (at == std::string::npos || at <= authority)
        return proxyUrl;
    const size_t colon = proxyUrl.find(':', authority);
    if (colon == std::string::npos || colon >= at)
        return proxyUrl;
    return proxyUrl.substr(0, colon + 1) +
           EncodeProxyPassword(proxyUrl.substr(colon + 1, at - colon - 1)) + proxyUrl.substr(at);
}

std::string NormalizeProxyUrl(const std::string& proxyUrl) {
    std::string result = proxyUrl;
    if (startsWith(asciiLower(proxyUrl), "socks5://")) {
        result.replace(0, 9, "socks5h://");
    } else if (!result.empty() && result.find("://") == std::string::npos) {
        result.insert(0, "http://");
    }
    return EncodeProxyPasswordInUrl(result);
}

bool ApplyProxySettings(void* curl, const std::string& proxyUrl) {
    if (curl == nullptr)
        return false;
    if (proxyUrl.empty()) {
        if (curl_easy_setopt(curl, CURLOPT_PROXY, static_cast<char*>(nullptr)) != CURLE_OK)
            return false;
    } else {
        const std::string normalized = NormalizeProxyUrl(proxyUrl);
        if (curl_easy_setopt(curl, CURLOPT_PROXY, normalized.c_str()) != CURLE_OK)
            return false;
        CURLcode typeResult = CURLE_OK;
        if (startsWith(normalized, "socks5h://")) {
            typeResult = curl_easy_setopt(curl, CURLOPT_PROXYTYPE, long{CURLPROXY_SOCKS5_HOSTNAME});
        } else if (startsWith(normalized, "http://")) {
            typeResult = curl_easy_setopt(curl, CURLOPT_PROXYTYPE, long{CURLPROXY_HTTP});
        }
        if (typeResult != CURLE_OK)
            return false;
    }
    if (curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) != CURLE_OK)
        return false;
    return curl_easy_setopt(curl, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L) == CURLE_OK;
}

std::string MaskUrlPasswords(const std::string& text) {
    std::string masked = text;
    size_t scheme = masked.find("://");
    while (scheme != std::string::npos) {
        const size_t authority = scheme + 3;
        size_t end = authorityEnd(masked, authority);
        const size_t at = masked.rfind('@', end - 1);
        if (at != std::string::npos && at >= authority && at < end) {
            const size_t colon = masked.find(':', authority);
            if (colon < at) {
                masked.replace(colon + 1, at - colon - 1, kPasswordMask);
                end = authorityEnd(masked, authority);
            }
        }
        scheme = masked.find("://", end);
    }
    return masked;
}

size_t discard_write(char*, size_t size, size_t count, void*) {
    return size * count;
}

std::string proxyUrlFromEnvironment() {
    const char* value = std::getenv("CDM_HTTP_PROXY");
    return value == nullptr ? std::string() : std::string(value);
}

int myCurl_debug_callback(void*, curl_infotype type, char* data, size_t size, void* userptr) {
    if (userptr == nullptr || type != CURLINFO_TEXT)
        return 0;
    std::string message = std::to_string(size) + " bytes\n== Info: ";
    if (data != nullptr && size > 0)
        message += MaskUrlPasswords(std::string(data, size));
    static_cast<IQNHaulmaster*>(userptr)->writeTxtLogSync_tm("", message.c_str());
    return 0;
}

void CQNHaulmaster::configureCurlForInfo(void* handle, ITransferItem* item) {
    if (handle == nullptr || item == nullptr)
        return;
    const std::string url = item->fileUrl();
    writeTxtLogSync_tm("", urlLogLine("info_line", 830, url).c_str());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_RANGE, "0-0");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard_write);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 8000L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30000L);
    if (userAgent() != nullptr)
        curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent());
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 16384L);
    curl_easy_setopt(handle, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 180L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<IQNHaulmaster*>(this));
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, myCurl_debug_callback);
    ApplyProxySettings(handle, proxyUrlFromEnvironment());
}

namespace {

// A block asks for its block range; a whole file for what it still lacks.
std::string transferRange(ITransferItem* item) {
    if (item->isChild())
        return item->strChildRange();
    if (auto* transferItem = dynamic_cast<CTransferItem*>(item))
        return transferItem->effectiveRange();
    return item->strChildRange();
}

} // namespace

void CQNHaulmaster::configureCurlForTransfer(void*& handle, ITransferItem* item) {
    if (item == nullptr || handle == nullptr)
        return;
    item->preparedTransfer();
    FILE* file = item->writeFileHandle();
    if (file == nullptr)
        return;
    const std::string url = item->fileUrl();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    writeTxtLogSync_tm("", urlLogLine("transfer_line", 901, url).c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    if (userAgent() != nullptr)
        curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 8000L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 524288L);
    const std::string range = transferRange(item);
    curl_easy_setopt(handle, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<IQNHaulmaster*>(this));
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, myCurl_debug_callback);
    ApplyProxySettings(handle, proxyUrlFromEnvironment());
}
