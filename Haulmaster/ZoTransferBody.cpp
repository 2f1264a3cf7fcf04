#include "ZoTransferBody.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// The first byte of "bytes first-last/size", or -1.
int64_t contentRangeStart(void* handle) {
    curl_header* header = nullptr;
    if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return -1;
    const char* value = header->value;
    if (strncasecmp(value, "bytes", 5) != 0)
        return -1;
    value += 5;
    while (*value == ' ')
        ++value;
    char* end = nullptr;
    long long first = std::strtoll(value, &end, 10);
    if (end == value || *end != '-' || first < 0)
        return -1;
    return first;
}

// The size in "bytes */size", the answer to a range that starts past the end.
int64_t unsatisfiedRangeSize(void* handle) {
    curl_header* header = nullptr;
    if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return -1;
    const char* value = header->value;
    if (strncasecmp(value, "bytes", 5) != 0)
        return -1;
    value += 5;
    while (*value == ' ')
        ++value;
    if (value[0] != '*' || value[1] != '/')
        return -1;
    value += 2;
    char* end = nullptr;
    long long size = std::strtoll(value, &end, 10);
    if (end == value || size < 0)
        return -1;
    return size;
}

} // namespace

bool ZoTransferBody::usesHttpStatus(void* handle) {
    char* scheme = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme)
        return true;
    return strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0;
}

void ZoTransferBody::begin(void* handle, FILE* file, int64_t requestedOffset) {
    mHandle = handle;
    mFile = file;
    mRequestedOffset = requestedOffset;
    mChecked = false;
    mAction = Action::Refuse;
}

size_t ZoTransferBody::write(char* data, size_t size, size_t count, void* body) {
    auto* self = static_cast<ZoTransferBody*>(body);
    if (!self->mChecked) {
        self->mAction = self->judgeResponse();
        self->mChecked = true;
    }
    if (self->mAction == Action::Drop)
        return size * count;
    if (self->mAction != Action::Write || !self->mFile)
        return 0;
    return std::fwrite(data, 1, size * count, self->mFile);
}

bool ZoTransferBody::localDataIsWhole() const {
    if (mRequestedOffset <= 0 || !usesHttpStatus(mHandle))
        return false;
    long status = 0;
    curl_easy_getinfo(mHandle, CURLINFO_RESPONSE_CODE, &status);
    return status == 416 && unsatisfiedRangeSize(mHandle) == mRequestedOffset;
}

ZoTransferBody::Action ZoTransferBody::judgeResponse() {
    if (acceptResponse())
        return Action::Write;
    return localDataIsWhole() ? Action::Drop : Action::Refuse;
}

bool ZoTransferBody::acceptResponse() {
    if (!usesHttpStatus(mHandle))
        return true;
    long status = 0;
    curl_easy_getinfo(mHandle, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206)
        return contentRangeStart(mHandle) == (mRequestedOffset > 0 ? mRequestedOffset : 0);
    if (status != 200)
        return false;
    return mRequestedOffset > 0 ? restartFile() : true;
}

// The server sent the whole resource: what the file held before goes.
bool ZoTransferBody::restartFile() {
    return mFile && std::fflush(mFile) == 0 && ftruncate(fileno(mFile), 0) == 0 &&
           std::fseek(mFile, 0, SEEK_SET) == 0;
}
