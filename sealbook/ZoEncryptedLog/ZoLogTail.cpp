#include "ZoLogTail.h"

#include "ZoEncryptedLogRecord.h"
#include "ZoFileRead.h"
#include "ZoRecordWalk.h"

#include <algorithm>
#include <deque>

namespace {

// A wrong key passes each of two checks about once in 256 times: that a
// record's padding checks out, and that its plaintext ends in "\n", as every
// line of the sink does. Eight checks passed in a row come from a wrong key
// about once in 2^64 logs: they prove the key.
constexpr int ChecksThatProveTheKey = 8;
// Zeros in a run at least one cipher block long come from no cipher: they
// prove that something other than a writer put them in a record.
constexpr std::size_t ZerosThatProveDamage = 16;

struct Record {
    std::uintmax_t start;
    std::uint32_t length;
};

// The log's records read one by one when their contents matter; a read that
// fails makes the whole judgement fail, and nothing is cut.
class Tail {
public:
    Tail(int fd, const std::string& key) : fd_(fd), key_(key) {}

    bool failed() const { return failed_; }

    // The IV and ciphertext of `record`.
    std::string bytesOf(const Record& record) {
        std::string bytes(record.length, '\0');
        if (readAt(fd_, record.start + ZoRecordLengthSize, bytes.data(), bytes.size()) !=
            bytes.size()) {
            failed_ = true;
            bytes.clear();
        }
        return bytes;
    }

    // Empty when the record does not decrypt, or cannot be read.
    std::string plaintextOf(const std::string& bytes) const {
        if (bytes.size() < ZoRecordIvSize)
            return {};
        ZoRecordIv iv;
        std::copy(bytes.begin(), bytes.begin() + ZoRecordIvSize, iv.begin());
        return decrypt_aes_cbc(bytes.substr(ZoRecordIvSize), key_, iv);
    }

    std::string plaintextOf(const Record& record) { return plaintextOf(bytesOf(record)); }

    // The sink splits a line only into records of the longest plaintext a
    // reader takes, and every line ends in "\n". So a record shorter than
    // the longest ends its line, and so does a longest one whose plaintext
    // is shorter or ends the line. A record that does not decrypt says
    // nothing, and nothing is cut for it.
    bool endsLine(const Record& record) {
        if (record.length < ZoRecordMaxLength)
            return true;
        const std::string plaintext = plaintextOf(record);
        return plaintext.size() != ZoRecordMaxPlaintext || plaintext.back() == '\n';
    }

    // Whether the records `records` ends with, newest first and but for the
    // `skipped` newest, pass enough checks before one fails to prove the key.
    bool proveKey(const std::deque<Record>& records, std::size_t skipped) {
        int checks = 0;
        for (auto record = records.rbegin() + static_cast<std::ptrdiff_t>(skipped);
             record != records.rend(); ++record) {
            const std::string plaintext = plaintextOf(*record);
            if (plaintext.empty())
                return false;
            checks += plaintext.back() == '\n' ? 2 : 1;
            if (checks >= ChecksThatProveTheKey)
                return true;
        }
        return false;
    }

    bool onlyZerosFrom(std::uintmax_t offset, std::uintmax_t size) {
        char block[4096];
        while (offset < size) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof block, size - offset));
            if (readAt(fd_, offset, block, want) != want) {
                failed_ = true;
                return false;
            }
            if (std::any_of(block, block + want, [](char byte) { return byte != '\0'; }))
                return false;
            offset += want;
        }
        return true;
    }

private:
    int fd_;
    const std::string& key_;
    bool failed_ = false;
};

std::size_t longestZeroRun(const std::string& bytes) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const char byte : bytes) {
        run = byte == '\0' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

std::uintmax_t wholeLinesEnd(int fd, std::uintmax_t size, const std::string& key) {
    Tail tail(fd, key);
    ZoRecordWalk walk(fd, 0, size);
    // The last records, as many as proving the key may need besides the last.
    std::deque<Record> last;
    std::uintmax_t linesEnd = 0;
    std::uintmax_t linesEndBeforeLast = 0;
    ZoRecordWalk::Step step;
    while ((step = walk.next()) == ZoRecordWalk::Step::record) {
        const Record record{walk.start(), walk.length()};
        last.push_back(record);
        if (last.size() > ChecksThatProveTheKey + 1)
            last.pop_front();
        linesEndBeforeLast = linesEnd;
        if (tail.endsLine(record))
            linesEnd = walk.at();
        if (tail.failed())
            return size;
    }
    switch (step) {
    case ZoRecordWalk::Step::end:
    case ZoRecordWalk::Step::truncated:
        break;
    case ZoRecordWalk::Step::invalidLength:
        if (!tail.onlyZerosFrom(walk.at(), size))
            return size;
        break;
    default:
        return size;
    }
    if (last.empty())
        return linesEnd;
    const Record& lastRecord = last.back();
    const std::uintmax_t recordsEnd = lastRecord.start + ZoRecordLengthSize + lastRecord.length;
    const std::string lastBytes = tail.bytesOf(lastRecord);
    const bool spoiled = tail.plaintextOf(lastBytes).empty();
    if (tail.failed())
        return size;
    std::uintmax_t end = linesEnd;
    if (spoiled) {
        // Zeros or other bytes a power cut left anywhere in the last record,
        // the file keeping its size, keep it from decrypting, and a reader
        // stops at it. So does a wrong key: the record goes only when a run
        // of zeros in it proves it damaged, or the records before it prove
        // the key. Records of a torn line before it go only with the key.
        const bool proven = tail.proveKey(last, 1);
        if (proven || longestZeroRun(lastBytes) >= ZerosThatProveDamage)
            end = proven ? linesEndBeforeLast : lastRecord.start;
    } else if (linesEnd < recordsEnd && !tail.proveKey(last, 0)) {
        // Records that seem to continue a line may be a wrong key's chance:
        // one decrypts to the longest plaintext about once in 256.
        end = recordsEnd;
    }
    return tail.failed() ? size : end;
}
