#include "ZoConversionCheck.h"

#include "ZoEncryptedLogRecord.h"

#include <unistd.h>

#include <cerrno>
#include <ios>

bool recordsDecryptTo(std::istream& records, const std::string& rawKey, std::istream& plain) {
    ZoRecordReader reader(records);
    std::string expected;
    for (;;) {
        const ZoRecordReader::Status status = reader.next();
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

ZoDescriptorStream::ZoDescriptorStream(int fd) : std::istream(nullptr), buffer_(fd) {
    rdbuf(&buffer_);
}

ZoDescriptorStream::Buffer::int_type ZoDescriptorStream::Buffer::underflow() {
    ssize_t got;
    do
        got = ::read(fd_, bytes_, sizeof bytes_);
    while (got < 0 && errno == EINTR);
    // An exception out of a stream buffer sets the stream's badbit.
    if (got < 0)
        throw std::ios_base::failure("read failed");
    if (got == 0)
        return traits_type::eof();
    setg(bytes_, bytes_, bytes_ + got);
    return traits_type::to_int_type(*gptr());
}
