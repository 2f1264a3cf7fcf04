#pragma once

// libcurl set-up shared by the engine's transfers: proxy settings from the
// environment and the verbose-text and discarding callbacks. Internal to
// libHaulmaster.

#include <curl/curl.h>

#include <cstddef>
#include <string>

// Sets the proxy (or none), the proxy type, redirects and the
// happy-eyeballs time-out on an easy handle. True when every option it set
// was accepted.
bool ApplyProxySettings(void* curl, const std::string& proxyUrl);

// "socks5://" (any case) becomes "socks5h://", a value without a scheme gets
// "http://", then the password part is percent-encoded.
std::string NormalizeProxyUrl(const std::string& proxyUrl);

// Percent-encodes only the password between the first colon of the
// authority and the last at sign of the text.
std::string EncodeProxyPasswordInUrl(const std::string& proxyUrl);

// Percent-encodes every byte outside RFC 3986's unreserved set, keeping
// escapes already made.
std::string EncodeProxyPassword(const std::string& password);

// CURLOPT_DEBUGFUNCTION: forwards libcurl's informational text (never
// headers or data) to the engine passed as user pointer.
int myCurl_debug_callback(void* curl, curl_infotype type, char* data, size_t size, void* userptr);

// CURLOPT_WRITEFUNCTION of a size probe: accepts and drops the body.
size_t discard_write(char* data, size_t size, size_t count, void* userptr);

// The value of CDM_HTTP_PROXY; unset and empty both give the empty string.
std::string proxyUrlFromEnvironment();
