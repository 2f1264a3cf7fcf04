#include "ZoTransferBody.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace {

// "bytes first-last/size" of a 206; size is -1 when the server sent "*".
struct ContentRange {
    int64_t first = -1;
    int64_t last = -1;
    int64_t size = -1;
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a decimal number of digits only at `text`; false when there is none
// or it does not fit.
bool readNumber(const char*& text, int64_t& value) {
    if (!isDigit(*text))
        return false;
    int64_t number = 0;
    for (; isDigit(*text); ++text) {
        int digit = *text - '0';
        if (number > (std::numeric_limits<int64_t>::max() - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    value = number;
    return true;
}

// Moves `text` past the unit "bytes" and the spaces behind it.
bool skipBytesUnit(const char*& text) {
    if (strncasecmp(text, "bytes", 5) != 0)
        return false;
    text += 5;
    while (*text == ' ')
        ++text;
    return true;
}

bool parseContentRange(const char* value, ContentRange& range) {
    if (!skipBytesUnit(value))
        return false;
    if (!readNumber(value, range.first) || *value++ != '-' || !readNumber(value, range.last) ||
        *value++ != '/')
        return false;
    if (*value == '*')
        return range.first <= range.last;
    return readNumber(value, range.size) && range.first <= range.last && range.last < range.size;
}

// The response's Content-Range header, null when it has none.
const char* contentRangeHeader(void* handle) {
    curl_header* header = nullptr;
    if (curl_easy_header(handle, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
        return nullptr;
    return header->value;
}

bool contentRangeOf(void* handle, ContentRange& range) {
    const char* value = contentRangeHeader(handle);
    return value && parseContentRange(value, range);
}

// The size in "bytes */size", the answer to a range that starts past the end.
int64_t unsatisfiedRangeSize(void* handle) {
    const char* value = contentRangeHeader(handle);
    int64_t size = -1;
    if (!value || !skipBytesUnit(value) || value[0] != '*' || value[1] != '/')
        return -1;
    value += 2;
    return readNumber(value, size) ? size : -1;
}

} // namespace

bool ZoTransferBody::usesHttpStatus(void* handle) {
    char* scheme = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme)
        return true;
    return strcasecmp(scheme, "http") == 0 || strcasecmp(scheme, "https") == 0;
}

void ZoTransferBody::begin(void* handle, FILE* file, const ZoRequestedBytes& requested) {
    mHandle = handle;
    mFile = file;
    mRequested = requested;
    mChecked = false;
    mAction = Action::Refuse;
    struct stat status {};
    mFileLength = file && fstat(fileno(file), &status) == 0 ? status.st_size : 0;
    mLimit = -1;
    mWritten = 0;
    mDropped = 0;
    mPassed = 0;
    mWholeResource = false;
    mFailure.clear();
}

size_t ZoTransferBody::write(char* data, size_t size, size_t count, void* body) {
    auto* self = static_cast<ZoTransferBody*>(body);
    if (!self->mChecked) {
        self->mAction = self->judgeResponse();
        self->mChecked = true;
    }
    if (self->mAction == Action::Drop)
        return self->dropWithin(size * count);
    if (!self->mFile)
        return 0;
    if (self->mAction == Action::Slice)
        return self->sliceWithin(data, size * count);
    if (self->mAction != Action::Write)
        return 0;
    return self->writeWithin(data, size * count);
}

size_t ZoTransferBody::writeWithin(const char* data, size_t length) {
    if (!staysWithinLimit(mWritten, length)) {
        // A body longer than it may be is not trusted for any of its bytes.
        dropWrittenBytes();
        return 0;
    }
    return writeAll(data, length) ? length : 0;
}

// Writes the part of a 200's piece that lies in the range asked for; the
// bytes before and behind it pass unwritten.
size_t ZoTransferBody::sliceWithin(const char* data, size_t length) {
    if (!staysWithinLimit(mPassed, length)) {
        dropWrittenBytes();
        return 0;
    }
    const int64_t begin = mPassed;
    mPassed += static_cast<int64_t>(length);
    const int64_t end = mRequested.last >= 0 ? mRequested.last + 1 : mLimit;
    const int64_t from = std::max(begin, mRequested.first);
    const int64_t to = std::min(mPassed, end);
    if (from < to && !writeAll(data + (from - begin), static_cast<size_t>(to - from)))
        return 0;
    return length;
}

bool ZoTransferBody::writeAll(const char* data, size_t length) {
    size_t written = std::fwrite(data, 1, length, mFile);
    mWritten += static_cast<int64_t>(written);
    if (written == length)
        return true;
    writeFailed(errno);
    return false;
}

size_t ZoTransferBody::dropWithin(size_t length) {
    if (!staysWithinLimit(mDropped, length))
        return 0;
    mDropped += static_cast<int64_t>(length);
    return length;
}

// Whether `length` more bytes after the `taken` ones keep the body within its
// limit; a body that goes past it is refused.
bool ZoTransferBody::staysWithinLimit(int64_t taken, size_t length) {
    if (mLimit < 0 || static_cast<int64_t>(length) <= mLimit - taken)
        return true;
    refuse("a body past the " + std::to_string(mLimit) + " bytes it may bring");
    return false;
}

void ZoTransferBody::refuse(const std::string& cause) {
    mAction = Action::Refuse;
    if (mFailure.empty())
        mFailure = "refused " + cause + ": " + exchange();
}

void ZoTransferBody::writeFailed(int error) {
    if (mFailure.empty())
        mFailure = std::string("cannot be written: ") + std::strerror(error);
}

void ZoTransferBody::fileLeftItsPath() {
    if (mFailure.empty())
        mFailure = "was removed or replaced while it was written";
}

std::string ZoTransferBody::failure() const {
    if (!mFailure.empty() || !localDataIsForeign())
        return mFailure;
    if (unsatisfiedSize() < 0)
        return "is not shown whole by an answer that names no size, so the file is fetched "
               "anew: " +
               exchange();
    return "holds more than the server's file, which is fetched anew: " + exchange();
}

// Best effort: bytes that cannot be cut off stay like those of any transfer
// that broke off.
void ZoTransferBody::dropWrittenBytes() {
    if (std::fflush(mFile) == 0 && ftruncate(fileno(mFile), mFileLength) == 0)
        mWritten = 0;
}

bool ZoTransferBody::localDataIsWhole() const {
    const int64_t size = unsatisfiedSize();
    return size >= 0 && size == mRequested.first;
}

// A 416 that names no size (some servers send none) cannot show the local
// data whole either; taken as foreign, the file is fetched from its first
// byte rather than asked for the same range on every retry.
bool ZoTransferBody::localDataIsForeign() const {
    return mFileLength > 0 && answeredUnsatisfiable() && unsatisfiedSize() < mRequested.first;
}

bool ZoTransferBody::answeredUnsatisfiable() const {
    return mRequested.first > 0 && usesHttpStatus(mHandle) && status() == 416;
}

// The resource's size that a 416 to a resumed request names; -1 for any
// other answer, and for a 416 that names none.
int64_t ZoTransferBody::unsatisfiedSize() const {
    return answeredUnsatisfiable() ? unsatisfiedRangeSize(mHandle) : -1;
}

long ZoTransferBody::status() const {
    long code = 0;
    curl_easy_getinfo(mHandle, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

ZoTransferBody::Action ZoTransferBody::judgeResponse() {
    if (acceptResponse())
        return slicesWholeResource() ? Action::Slice : Action::Write;
    mLimit = -1;
    if (localDataIsWhole())
        return Action::Drop;
    if (status() >= 400) {
        // The server's own answer, not the file's bytes.
        mLimit = kErrorBodyLimit;
        return Action::Drop;
    }
    refuse("a response that does not answer its request");
    return Action::Refuse;
}

bool ZoTransferBody::acceptResponse() {
    if (!usesHttpStatus(mHandle)) {
        mLimit = requestedLength();
        return true;
    }
    const long answer = status();
    if (answer == 206)
        return acceptPartialContent();
    if (answer != 200 || !acceptWholeResource())
        return false;
    mLimit = mRequested.resourceSize > 0 ? mRequested.resourceSize : -1;
    if (slicesWholeResource())
        return mLimit > 0 && mRequested.first >= mRequested.localStart;
    mWholeResource = true;
    return mRequested.first > 0 ? restartFile() : true;
}

// A 200 to a local file that starts past the resource's first byte: were the
// whole resource written there, a later run would resume it as the bytes
// from that start on.
bool ZoTransferBody::slicesWholeResource() const {
    return mRequested.localStart > 0 && usesHttpStatus(mHandle) && status() == 200;
}

// The bytes the request asks for, when that is known: the range, or the
// rest of a resource of known size.
int64_t ZoTransferBody::requestedLength() const {
    int64_t first = mRequested.first > 0 ? mRequested.first : 0;
    if (mRequested.first >= 0 && mRequested.last >= 0)
        return mRequested.last - first + 1;
    return mRequested.resourceSize > 0 ? mRequested.resourceSize - first : -1;
}

// A 206 answers only a ranged request, and only with the bytes asked for.
bool ZoTransferBody::acceptPartialContent() {
    ContentRange range;
    if (mRequested.first < 0 || !contentRangeOf(mHandle, range))
        return false;
    if (range.first != mRequested.first)
        return false;
    if (mRequested.last >= 0 && range.last != mRequested.last)
        return false;
    if (mRequested.resourceSize > 0 && range.size >= 0 && range.size != mRequested.resourceSize)
        return false;
    mLimit = range.last - range.first + 1;
    return true;
}

// A 200 carries the whole resource: its length, when both are known, is the
// resource's size.
bool ZoTransferBody::acceptWholeResource() {
    if (mRequested.resourceSize <= 0)
        return true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(mHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        return true;
    return length < 0 || length == mRequested.resourceSize;
}

// The server sent the whole resource: what the file held before goes, or
// stays until the whole resource has taken its place.
bool ZoTransferBody::restartFile() {
    if (!mFile)
        return false;
    if (mRestart) {
        FILE* fresh = nullptr;
        if (const int error = mRestart(&fresh)) {
            mFile = nullptr;
            writeFailed(error);
            return false;
        }
        mFile = fresh;
        mFileLength = 0;
        return true;
    }
    if (std::fflush(mFile) != 0 || ftruncate(fileno(mFile), 0) != 0 ||
        std::fseek(mFile, 0, SEEK_SET) != 0) {
        writeFailed(errno);
        return false;
    }
    mFileLength = 0;
    return true;
}

std::string ZoTransferBody::exchange() const {
    std::string text = "status " + std::to_string(status());
    if (const char* range = contentRangeHeader(mHandle))
        text += ", Content-Range [" + std::string(range) + "]";
    curl_off_t length = -1;
    if (curl_easy_getinfo(mHandle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
        text += ", length " + std::to_string(length);
    else
        text += ", length not given";
    return text + "; asked for " + request();
}

std::string ZoTransferBody::request() const {
    std::string text = "the whole file";
    if (mRequested.first >= 0) {
        text = "bytes " + std::to_string(mRequested.first) + "-";
        if (mRequested.last >= 0)
            text += std::to_string(mRequested.last);
    }
    if (mRequested.resourceSize > 0)
        return text + ", file size " + std::to_string(mRequested.resourceSize);
    return text + ", file size unknown";
}
