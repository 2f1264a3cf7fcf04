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

// A record into which the zero bytes of a lost tail reach ends in a zero
// byte and, but by chance, no longer decrypts; only a record that ends in a
// zero byte is decrypted to tell.
bool spoiledByZeros(const ZoRecordReader& record, const std::string& key) {
    const std::string& ciphertext = record.ciphertext();
    const unsigned char last = ciphertext.empty() ? record.iv().back() : ciphertext.back();
    return last == 0 && plaintextOf(record, key).empty();
}

// Whether the record at `offset` of `in` is spoiled by zeros. Asked of the
// last record only, so no other record is decrypted for it.
bool spoiledByZerosAt(std::istream& in, std::uintmax_t offset, const std::string& key) {
    in.clear();
    if (!in.seekg(static_cast<std::streamoff>(offset)))
        return false;
    ZoRecordReader record(in);
    return record.next() == ZoRecordReader::Status::record && spoiledByZeros(record, key);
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
    std::uintmax_t lastStart = 0;
    std::uintmax_t recordsEnd = 0;
    std::uintmax_t linesEnd = 0;
    std::uintmax_t linesEndBeforeLast = 0;
    ZoRecordReader::Status status = ZoRecordReader::Status::record;
    while ((status = reader.next()) == ZoRecordReader::Status::record) {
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
    // The zeros a power cut leaves over the last record may end anywhere in
    // it, the file keeping its size, or run on past it; either way a reader
    // stops at that record, so it goes with the tail.
    if (recordsEnd > 0 && spoiledByZerosAt(in, lastStart, key))
        return linesEndBeforeLast;
    return linesEnd;
}
