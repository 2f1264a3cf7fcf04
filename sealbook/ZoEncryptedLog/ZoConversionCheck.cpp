/*
 * Reads the encrypted records one at a time, decrypts each, and reads as many bytes from the plain
 * stream to compare; true only when both streams end together.
 */
#include "ZoConversionCheck.h"

#include "ZoEncryptedLogRecord.h"

bool recordsDecryptTo(std::istream& records, const std::string& rawKey, std::istream& plain) {
    ZoRecordReader reader(records);
    std::string expected;
    for (;;) {
        const ZoRecordReader::Status status = reader.next();
        // At the records' end, plain must be exhausted too, or it holds extra bytes.
        if (status == ZoRecordReader::Status::end)
            return !records.bad() && plain.peek() == std::istream::traits_type::eof() &&
                   !plain.bad();
        if (status != ZoRecordReader::Status::record)
            return false;
        const std::string plaintext = decrypt_aes_cbc(reader.ciphertext(), rawKey, reader.iv());
        expected.resize(plaintext.size());
        if (plaintext.empty() ||
            !plain.read(expected.data(), static_cast<std::streamsize>(expected.size())) ||
            expected != plaintext)
            return false;
    }
}
