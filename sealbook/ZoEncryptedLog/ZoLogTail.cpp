#include "ZoLogTail.h"

#include "ZoEncryptedLogRecord.h"

#include <algorithm>

namespace {

std::string plaintextOf(const ZoRecordReader& record, const std::string& key) {
    return decrypt_aes_cbc(record.ciphertext(), key, record.iv());
}

// The sink splits a line only into records of the longest plaintext a
// reader takes, and every line ends in "\n". So a record shorter than the
// longest ends its line, and so does a longest one whose plaintext is
// shorter or ends the line. A record that does not decrypt says nothing,
// and nothing is cut for it.
bool endsLine(const ZoRecordReader& record, const std::string& key) {
    if (record.length() < ZoRecordMaxLength)
        return true;
    const std::string plaintext = plaintextOf(record, key);
    return plaintext.size() != ZoRecordMaxPlaintext || plaintext.back() == '\n';
}

bool decrypts(const ZoRecordReader& record, const std::string& key) {
    return !plaintextOf(record, key).empty();
}

// Reads the record at `offset` of `in` into `record`.
bool recordAt(std::istream& in, std::uintmax_t offset, ZoRecordReader& record) {
    in.clear();
    return in.seekg(static_cast<std::streamoff>(offset)) &&
           record.next() == ZoRecordReader::Status::record;
}

// Whether the last record, at `lastStart`, is one a reader stops at: it no
// longer decrypts. Zeros or other bytes a power cut left anywhere in it do
// that, but by chance. A log under another key decrypts nowhere, so the
// record is taken for spoiled only when the record before it decrypts, or
// when it ends in a zero byte, as the zeros of a lost tail leave it. Only
// these two records are decrypted for it.
bool lastRecordSpoiled(std::istream& in, std::uintmax_t lastStart, std::uintmax_t previousStart,
                       const std::string& key) {
    ZoRecordReader last(in);
    if (!recordAt(in, lastStart, last) || decrypts(last, key))
        return false;
    const std::string& ciphertext = last.ciphertext();
    if ((ciphertext.empty() ? last.iv().back() : ciphertext.back()) == 0)
        return true;
    ZoRecordReader previous(in);
    return lastStart > 0 && recordAt(in, previousStart, previous) && decrypts(previous, key);
}

bool onlyZerosFrom(std::istream& in, std::uintmax_t offset) {
    in.clear();
    if (!in.seekg(static_cast<std::streamoff>(offset)))
        return false;
    char block[4096];
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        if (std::any_of(block, block + in.gcount(), [](char byte) { return byte != '\0'; }))
            return false;
    }
    return !in.bad();
}

} // namespace

std::uintmax_t wholeLinesEnd(std::istream& in, std::uintmax_t size, const std::string& key) {
    ZoRecordReader reader(in);
    std::uintmax_t previousStart = 0;
    std::uintmax_t lastStart = 0;
    std::uintmax_t recordsEnd = 0;
    std::uintmax_t linesEnd = 0;
    std::uintmax_t linesEndBeforeLast = 0;
    ZoRecordReader::Status status = ZoRecordReader::Status::record;
    while ((status = reader.next()) == ZoRecordReader::Status::record) {
        previousStart = lastStart;
        lastStart = recordsEnd;
        recordsEnd += ZoRecordLengthSize + reader.length();
        linesEndBeforeLast = linesEnd;
        if (endsLine(reader, key))
            linesEnd = recordsEnd;
    }
    switch (status) {
    case ZoRecordReader::Status::end:
    case ZoRecordReader::Status::truncated:
        break;
    case ZoRecordReader::Status::invalidLength:
        if (!onlyZerosFrom(in, recordsEnd))
            return size;
        break;
    default:
        return size;
    }
    // The zeros a power cut leaves over the last record may lie anywhere in
    // it, the file keeping its size, or run on past it; either way a reader
    // stops at that record, so it goes with the tail.
    if (recordsEnd > 0 && lastRecordSpoiled(in, lastStart, previousStart, key))
        return linesEndBeforeLast;
    return linesEnd;
}
