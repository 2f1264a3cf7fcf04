#include "Haulmaster_curl.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "CTransferItem.h"
#include "Haulmaster.h"
#include "Haulmaster_mask.h"
#include "ZoServerStalls.h"
#include "ZoString/ZoString.h"

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The number tells apart the log lines of the probe and the download. It is
// part of the text, as are the bracketed numbers of every line this engine
// logs ("info_line[830]", "info_read line[998]", the completion lines'
// pieces): hosts' log readers look for them. They are not source lines and
// do not follow the code.
std::string urlLogLine(const char* kind, int number, const std::string& url) {
    return std::string(kind) + "[" + std::to_string(number) + "] url:[" + MaskUrlForLog(url) + "]";
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool startsWithAnyCase(const std::string& text, const std::string& prefix) {
    return ZoString::caseInsensitiveCompare(text.substr(0, prefix.size()), prefix);
}

// HTTP/2 is asked for over TLS only, so only an https URL can share a
// multiplexed connection.
bool mayMultiplex(const std::string& url) {
    return startsWithAnyCase(url, "https://");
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
    if (startsWithAnyCase(proxyUrl, "socks5://")) {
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
        message += EscapeInnerLineBreaks(MaskUrlPasswords(std::string(data, size)));
    static_cast<IQNHaulmaster*>(userptr)->writeTxtLogSync_tm("", message.c_str());
    return 0;
}

// What the probe and the download set alike. Both ask for the same HTTP
// version: libcurl keeps one "can multiplex" state per server for all its
// connections, so next to HTTP/2 connections it hands a busy HTTP/1.1 one to
// further transfers, which then read one another's bytes.
void CQNHaulmaster::configureCurlCommon(void* handle, const std::string& url) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    if (userAgent() != nullptr)
        curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent());
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_AUTOREFERER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    // Only HTTPS can bring HTTP/2 here; over plain HTTP the wait would hold
    // every parallel transfer back until the first one has ended.
    curl_easy_setopt(handle, CURLOPT_PIPEWAIT, mayMultiplex(url) ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, static_cast<IQNHaulmaster*>(this));
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, myCurl_debug_callback);
    mConnectionSockets.watch(handle);
    if (!ApplyProxySettings(handle, proxyUrlFromEnvironment())) {
        // Without the proxy the request would go to the server directly:
        // without a URL the transfer fails at once instead.
        curl_easy_setopt(handle, CURLOPT_URL, static_cast<char*>(nullptr));
        logLine("transfer_line proxy setting refused by libcurl; nothing is sent for [" +
                MaskUrlForLog(url) + "]");
    }
}

void CQNHaulmaster::configureCurlForInfo(void* handle, ITransferItem* item) {
    if (handle == nullptr || item == nullptr)
        return;
    const std::string url = item->fileUrl();
    writeTxtLogSync_tm("", urlLogLine("info_line", 830, url).c_str());
    curl_easy_setopt(handle, CURLOPT_RANGE, "0-0");
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard_write);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 16384L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 180L);
    configureCurlCommon(handle, url);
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

// The transfer then fails with libcurl's missing-URL error, which does not
// say why.
void CQNHaulmaster::logOpenFailure(ITransferItem* item) {
    auto* transferItem = dynamic_cast<CTransferItem*>(item);
    if (!transferItem || transferItem->openError() == 0)
        return;
    logLine("transfer_line local file [" + item->localFilePath() + "] " +
            transferItem->openFailure());
}

void CQNHaulmaster::configureCurlForTransfer(void*& handle, ITransferItem* item) {
    if (item == nullptr || handle == nullptr)
        return;
    item->preparedTransfer();
    logUnclaimedNote(item);
    FILE* file = item->writeFileHandle();
    if (file == nullptr) {
        logOpenFailure(item);
        return;
    }
    const std::string url = item->fileUrl();
    writeTxtLogSync_tm("", urlLogLine("transfer_line", 901, url).c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, mLowSpeedTime);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 524288L);
    const std::string range = transferRange(item);
    curl_easy_setopt(handle, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
    configureCurlCommon(handle, url);
}

namespace {

bool acceptsProbe(ITransferItem* item) {
    auto* container = dynamic_cast<CTransferItemContainer*>(item);
    return container && container->downloadMode() != ITransferItem::DownloadModeTypeSingle &&
           container->fileSize() < 0;
}

// Any whole file; a block only while its file still takes ranged requests.
bool acceptsTransfer(ITransferItem* item) {
    if (dynamic_cast<CTransferItemContainer*>(item))
        return true;
    auto* block = dynamic_cast<CTransferItem*>(item);
    return block && block->isChild() && block->isSupportHttpRange();
}

// Routes the body through the item's guard, so that only bytes of the file
// reach the file. The guard is primed for every transfer, also one whose file
// did not open, so that what it says afterwards is about this transfer.
void guardTransferBody(void* handle, ITransferItem* item) {
    auto* transferItem = dynamic_cast<CTransferItem*>(item);
    if (!transferItem)
        return;
    ZoTransferBody& body = transferItem->transferBody();
    body.begin(handle, transferItem->writeFileHandle(), transferItem->requestedBytes());
    if (!transferItem->writeFileHandle())
        return;
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, ZoTransferBody::write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
}

// Why a settled download's bytes did not reach its file, naming the file;
// empty when nothing went wrong there.
std::string transferFailureLine(ITransferItem* item) {
    auto* transferItem = dynamic_cast<CTransferItem*>(item);
    if (!transferItem)
        return {};
    const std::string failure = transferItem->transferBody().failure();
    if (failure.empty())
        return {};
    return EscapeInnerLineBreaks("transfer_line local file [" + item->localFilePath() + "] " +
                                 failure);
}

// One piece of a completion's log line: text, number, "] ". The numbers name
// the steps a completion took and are fixed parts of the text, like those of
// urlLogLine.
std::string piece(const char* text, int number) {
    return text + std::to_string(number) + "] ";
}

} // namespace

void* CQNHaulmaster::createCurlForInfo(ITransferItem* item) {
    if (!acceptsProbe(item))
        return nullptr;
    CURL* handle = curl_easy_init();
    if (handle)
        configureCurlForInfo(handle, item);
    return handle;
}

bool CQNHaulmaster::resetCurlForInfo(void* handle, ITransferItem* item) {
    if (!handle || !acceptsProbe(item))
        return false;
    curl_easy_reset(handle);
    configureCurlForInfo(handle, item);
    return true;
}

void* CQNHaulmaster::createCurlForTransfer(ITransferItem* item) {
    if (!acceptsTransfer(item))
        return nullptr;
    void* handle = curl_easy_init();
    if (handle) {
        configureCurlForTransfer(handle, item);
        guardTransferBody(handle, item);
    }
    return handle;
}

bool CQNHaulmaster::resetCurlForTransfer(void* handle, ITransferItem* item) {
    if (!handle || !acceptsTransfer(item))
        return false;
    curl_easy_reset(handle);
    configureCurlForTransfer(handle, item);
    guardTransferBody(handle, item);
    return true;
}

bool CQNHaulmaster::localDataIsWhole(void* handle) {
    ZoLock lock(mMutex);
    ZoCurlInfo* info = curlInfoInWorkCurlInfoList(handle);
    auto item = itemOf(info);
    auto* transferItem = dynamic_cast<CTransferItem*>(item.get());
    return transferItem && transferItem->transferBody().localDataIsWhole();
}

// The entry's item with a reference of the caller's own; null without entry or item.
ZoRef<ITransferItem> CQNHaulmaster::itemOf(ZoCurlInfo* info) {
    return ZoRef<ITransferItem>::adopt(info ? info->transferItem() : nullptr);
}

ZoCurlInfo* CQNHaulmaster::curlInfoInWorkCurlInfoList(void* handle) {
    for (const ZoRef<ZoCurlInfo>& info : mWorkCurlInfoList) {
        if (info && info->transferHandle() == handle)
            return info.get();
    }
    return nullptr;
}

void CQNHaulmaster::removeCurlInfoInWorkCurlInfoList(ZoCurlInfo* info) {
    moveEntry(info, mWorkCurlInfoList, nullptr);
}

void CQNHaulmaster::transferInfoRead(void* multi) {
    if (!multi)
        return;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE)
            transferDidEnd(multi, message->easy_handle, message->data.result);
    }
}

// One ended transfer, by libcurl's result code and, for a result of 0, the
// HTTP status.
void CQNHaulmaster::transferDidEnd(void* multi, void* handle, int result) {
    const auto code = static_cast<CURLcode>(result);
    // 998 and 1011 are fixed parts of the text, not source lines.
    writeTxtLogSync_tm("", ("info_read line[998] result==" + std::to_string(result) + " - " +
                            curl_easy_strerror(code))
                               .c_str());
    if (code == CURLE_OPERATION_TIMEDOUT) {
        if (ZoServerStalls::reachedServer(handle))
            transferDidStall(multi, handle);
        else
            completeTransfer(multi, handle, TransferEnd::NotConnected);
        return;
    }
    if (code != CURLE_OK) {
        transferDidFailed(multi, handle);
        return;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    writeTxtLogSync_tm("", ("info_read line[1011] code=" + std::to_string(status)).c_str());
    bool finished = status == 200 || status == 206 ||
                    (status < 400 && !ZoTransferBody::usesHttpStatus(handle)) ||
                    (status == 416 && localDataIsWhole(handle));
    if (finished)
        transferDidFinished(multi, handle);
    else
        transferDidFailed(multi, handle);
}

// A transfer over HTTPS first waits to share the connection that another
// transfer to its server is making (CURLOPT_PIPEWAIT). libcurl 7.88 runs no
// clock for a transfer while it waits: when that connection fails, it lets
// one of the waiting transfers try anew, with a fresh connect time-out, and
// the others wait on. Against a server that cannot be reached they would
// fail one connect time-out after another. The engine holds each transfer to
// the connect time-out from its own start, as libcurl holds one that makes
// its own connection, and ends it with libcurl's time-out.
void CQNHaulmaster::endTransfersPastConnectTimeOut(void* multi) {
    for (void* handle : transfersPastConnectTimeOut())
        transferDidEnd(multi, handle, CURLE_OPERATION_TIMEDOUT);
}

// The attached transfers that have not reached their server within the
// connect time-out of their start.
std::vector<void*> CQNHaulmaster::transfersPastConnectTimeOut() {
    const auto begunBy =
        std::chrono::steady_clock::now() - std::chrono::milliseconds(kConnectTimeoutMs);
    std::vector<void*> late;
    ZoLock lock(mMutex);
    for (const ZoRef<ZoCurlInfo>& info : mWorkCurlInfoList) {
        void* handle = info ? info->transferHandle() : nullptr;
        if (handle && info->transferBegun() <= begunBy && !ZoServerStalls::reachedServer(handle))
            late.push_back(handle);
    }
    return late;
}

// A transfer that reached the low-speed limit or a time-out once it had
// reached its server. It fails as one of the transfers that stalled together
// against that server, which count as one failure, and its retry takes a
// fresh connection.
void CQNHaulmaster::transferDidStall(void* multi, void* handle) {
    dropStalledConnection(handle);
    completeTransfer(multi, handle, TransferEnd::Stalled);
}

// A transfer that stalled or ran out of time leaves its connection in
// libcurl's cache, where a connection whose streams have all stopped still
// looks alive; the retry and the transfers after it would stall on it again.
// The other transfers on it end with it and fail by its stall.
void CQNHaulmaster::dropStalledConnection(void* handle) {
    {
        ZoLock lock(mMutex);
        ZoCurlInfo* stalled = curlInfoInWorkCurlInfoList(handle);
        // Its connection was already closed for another of its transfers.
        if ((stalled && stalled->onFrozenConnection()) ||
            !mConnectionSockets.shutDownConnectionOf(handle))
            return;
        for (const ZoRef<ZoCurlInfo>& info : mWorkCurlInfoList) {
            void* other = info ? info->transferHandle() : nullptr;
            if (other && other != handle && ZoConnectionSockets::shareConnection(handle, other))
                info->markOnFrozenConnection();
        }
    }
    logLine("transfer_line a transfer stalled; its connection is closed and not used again");
}

// Every easy handle that leaves the multi handle, or that it refused, joins
// the back of the idle handles here; its entry, when there is one, no longer
// holds it.
void CQNHaulmaster::idleHandle(void* multi, void* handle, ZoCurlInfo* info) {
    curl_multi_remove_handle(multi, handle);
    mWorkCurLibrary.push_back(handle);
    if (info)
        info->setTransferHandle(nullptr);
}

// Returns the ended transfer's handle to the idle handles. Its entry, null
// when there is none, stays on the attached list until its completion moves
// it on; what the completion leaves there is dropped.
ZoCurlInfo* CQNHaulmaster::detachEntry(void* multi, void* handle) {
    ZoCurlInfo* info = curlInfoInWorkCurlInfoList(handle);
    idleHandle(multi, handle, info);
    return info;
}

void CQNHaulmaster::transferDidFinished(void* multi, void* handle) {
    completeTransfer(multi, handle, TransferEnd::Finished);
}

void CQNHaulmaster::transferDidFailed(void* multi, void* handle) {
    completeTransfer(multi, handle, TransferEnd::Failed);
}

// What both completions share: the handle goes idle, the entry is detached
// and moved on by its outcome (or dropped), the report threads are woken and
// the line is written once the engine mutex is let go.
void CQNHaulmaster::completeTransfer(void* multi, void* handle, TransferEnd end) {
    const bool finished = end == TransferEnd::Finished;
    Completion done;
    done.line = finished ? piece("doTransfer_DidFinished line[", 1040)
                         : piece("doTransfer_DidFailed line[", 1206);
    if (multi && handle) {
        ZoLock lock(mMutex);
        done.line += piece(" line[", finished ? 1048 : 1217);
        ZoCurlInfo* info = detachEntry(multi, handle);
        auto item = itemOf(info);
        if (!info)
            done.line += piece(" line[", finished ? 1056 : 1221);
        else if (finished)
            entryDidFinish(handle, info, item.get(), done);
        else
            entryDidEnd(handle, info, item.get(), end, done);
        removeCurlInfoInWorkCurlInfoList(info);
        if (done.idQueued && item->isChild())
            endBlocksOf(multi, item->parentContainer());
    }
    notifyReports(done.idQueued, done.progressQueued);
    writeTxtLogSync_tm("", done.line.c_str());
    if (!done.cause.empty())
        logLine(done.cause);
    if (!done.failure.empty())
        logLine(done.failure);
}

void CQNHaulmaster::entryDidFinish(void* handle, ZoCurlInfo* info, ITransferItem* item,
                                   Completion& done) {
    if (!item) {
        done.line += piece(" line[", 1065);
    } else if (info->curlType() == ZoCurlInfo::ZoCurlTypeInfo) {
        done.line += probeDidFinish(handle, info, item, done.progressQueued);
    } else if (info->curlType() == ZoCurlInfo::ZoCurlTypeDownload) {
        done.line += downloadDidFinish(info, item, done.idQueued, done.progressQueued);
        done.failure = transferFailureLine(item);
    }
}

// A failed transfer's entry, or one whose item is gone.
void CQNHaulmaster::entryDidEnd(void* handle, ZoCurlInfo* info, ITransferItem* item,
                                TransferEnd end, Completion& done) {
    done.line += piece(" line[", 1225);
    if (!item) {
        done.line += piece(" line[", 1232);
        return;
    }
    const bool download = info->curlType() == ZoCurlInfo::ZoCurlTypeDownload;
    const bool counted = !download || failureCounts(handle, info, end, done.cause);
    done.line += entryDidFail(info, item, counted);
    if (download)
        done.failure = transferFailureLine(item);
}

// Whether a failed download counts towards the failure limit. One that
// failed by a stall, its own or its connection's, does not when it stalled
// together with one already counted against its server; `note` says which
// of the two it was. One that timed out before it reached its server did not
// stall: it counts, as other failures do, and `note` says so. Counted once
// per round instead, a server that never accepts would hold the task for ten
// connect time-outs.
bool CQNHaulmaster::failureCounts(void* handle, ZoCurlInfo* info, TransferEnd end,
                                  std::string& note) {
    if (end == TransferEnd::NotConnected) {
        note = "transfer_line a transfer to [" + ZoServerStalls::serverOf(handle) +
               "] could not connect; counted as one failure";
        return true;
    }
    if (end != TransferEnd::Stalled && !info->onFrozenConnection())
        return true;
    const std::string server = ZoServerStalls::serverOf(handle);
    const bool counted =
        mServerStalls.countStall(server, info->transferBegun(), ZoServerStalls::Clock::now(),
                                 std::chrono::seconds(mLowSpeedTime));
    note = "transfer_line a transfer to [" + server + "] stalled" +
           (counted ? "; counted as one failure" : " together with another; not counted again");
    return counted;
}

std::string CQNHaulmaster::probeDidFinish(void* handle, ZoCurlInfo* info, ITransferItem* item,
                                          bool& progressQueued) {
    std::string line = piece(" info-line[", 1124);
    curl_off_t length = 0;
    bool sized = curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK;
    if (sized) {
        mInfoFinishedCount.fetch_add(1);
        mProgressPool.push_back(0);
        progressQueued = true;
        item->setFileSize(0);
        item->splitFile();
        line += piece(" info-line[", 1152);
    } else {
        line += piece(" info-line[", 1162);
    }
    info->setCurlType(ZoCurlInfo::ZoCurlTypeDownload);
    item->setDownloadMode(ITransferItem::DownloadModeTypeSingle);
    moveEntry(info, mWorkCurlInfoList, &mTransferCurlInfoList);
    if (sized)
        mTransferTotalCount.fetch_add(1);
    return line + piece(" info-line[", 1168);
}

std::string CQNHaulmaster::downloadDidFinish(ZoCurlInfo* info, ITransferItem* item, bool& idQueued,
                                             bool& progressQueued) {
    std::string line = piece(" transfer-line[", 1071);
    if (!settleTransfer(item, true)) {
        // Not exactly the file's or block's bytes: fetched again like a failure.
        ++mFailCount;
        moveEntry(info, mWorkCurlInfoList, &mTransferCurlInfoList, ListEnd::Front);
        return line + piece(" transfer-line[", 1238);
    }
    bool block = item->isChild();
    idQueued = finishDownload(item);
    progressQueued = true;
    return line + piece(" line[", block ? 1102 : 1115);
}

// Marks a downloaded file or block finished and queues its progress event,
// and its file's unique id once the file is complete. True when an id was
// queued. Runs with mMutex held.
bool CQNHaulmaster::finishDownload(ITransferItem* item) {
    mFailCount = 0;
    item->didFinishTransfer();
    item->setDownloadStatus(ITransferItem::DownloadStatusTypeFinished);
    mTransferFinishedCount.fetch_add(1);
    mProgressPool.push_back(0);
    if (!item->isChild()) {
        mDidTransferPool.push_back(item->uniqueID());
        return true;
    }
    ITransferItem* container = item->parentContainer();
    if (!container)
        return false;
    bool complete = container->combineBlocksForRangeMode();
    if (auto* files = dynamic_cast<CTransferItemContainer*>(container)) {
        std::string failure = files->takeJoinFailure();
        if (!failure.empty())
            logLine("combine_line " + failure);
    }
    if (!complete)
        return false;
    mDidTransferPool.push_back(container->uniqueID());
    return true;
}

// A complete file needs none of its blocks that are still queued, which a
// block that brought the whole file leaves behind. The pending ones are
// dropped, and those under way are taken off the multi handle before they
// bring another byte; their block files went when the file became complete.
// Each counts as a finished download, so that the progress reaches its end.
void CQNHaulmaster::endBlocksOf(void* multi, ITransferItem* container) {
    for (CurlInfoList* list : {&mTransferCurlInfoList, &mWorkCurlInfoList}) {
        std::vector<std::pair<ZoCurlInfo*, ZoRef<ITransferItem>>> blocks;
        for (const ZoRef<ZoCurlInfo>& info : *list) {
            auto item = itemOf(info.get());
            if (item && item->isChild() && item->parentContainer() == container)
                blocks.emplace_back(info.get(), std::move(item));
        }
        for (auto& [info, item] : blocks) {
            if (void* handle = info->transferHandle()) {
                idleHandle(multi, handle, info);
                item->didFinishTransfer();
            }
            mTransferFinishedCount.fetch_add(1);
            moveEntry(info, *list, nullptr);
        }
    }
}

// Closes the item's file after its transfer ended; true when the file or
// block holds exactly its bytes. Items of other kinds are taken as they are.
bool CQNHaulmaster::settleTransfer(ITransferItem* item, bool succeeded) {
    auto* transferItem = dynamic_cast<CTransferItem*>(item);
    if (transferItem)
        return transferItem->settleTransfer(succeeded);
    item->didFinishTransfer();
    return succeeded;
}

// A failed probe becomes a whole-file download, a failed download counts one
// failure when `counted`; both go to the front of the download list.
std::string CQNHaulmaster::entryDidFail(ZoCurlInfo* info, ITransferItem* item, bool counted) {
    std::string line;
    if (info->curlType() == ZoCurlInfo::ZoCurlTypeInfo) {
        line = piece(" info-line[", 1251);
    } else if (info->curlType() == ZoCurlInfo::ZoCurlTypeDownload) {
        if (counted)
            ++mFailCount;
        settleTransfer(item, false);
        line = piece(" transfer-line[", 1238);
    } else {
        return line;
    }
    info->setCurlType(ZoCurlInfo::ZoCurlTypeDownload);
    moveEntry(info, mWorkCurlInfoList, &mTransferCurlInfoList, ListEnd::Front);
    return line;
}

void CQNHaulmaster::multiTransferDidError(void* multi) {
    if (!multi)
        return;
    ZoLock lock(mMutex);
    // From the back, each to the front of its pending list: they keep their order.
    while (!mWorkCurlInfoList.empty()) {
        ZoCurlInfo* info = mWorkCurlInfoList.back().get();
        moveEntry(info, mWorkCurlInfoList, info ? putBack(multi, info) : nullptr, ListEnd::Front);
    }
}

// Takes an attached entry's handle back to the idle handles; the pending list
// the entry returns to.
CQNHaulmaster::CurlInfoList* CQNHaulmaster::putBack(void* multi, ZoCurlInfo* info) {
    if (void* handle = info->transferHandle())
        idleHandle(multi, handle, info);
    if (info->curlType() != ZoCurlInfo::ZoCurlTypeDownload)
        return &mInfoCurlInfoList;
    if (auto item = ZoRef<ITransferItem>::adopt(info->transferItem()))
        settleTransfer(item.get(), false);
    return &mTransferCurlInfoList;
}
