#pragma once

// The one on-disk format of the encrypted log: a plain sequence of records,
// each a 32-bit little-endian length, a 16-byte IV and an AES-256-CBC
// ciphertext. Internal to libsealbook; shared by the sink and the file tools.

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

constexpr std::size_t ZoRecordLengthSize = 4;
constexpr std::size_t ZoRecordIvSize = 16;
constexpr std::uint32_t ZoRecordMinLength = 16;
constexpr std::uint32_t ZoRecordMaxLength = 1048576;
constexpr std::size_t ZoRawKeySize = 32;
// The longest plaintext whose record a reader accepts; a writer splits a
// longer one into consecutive records, which a reader joins back together.
constexpr std::size_t ZoRecordMaxPlaintext = ZoRecordMaxLength - ZoRecordIvSize - 1;

using ZoRecordIv = std::array<unsigned char, ZoRecordIvSize>;

// The ciphertext of `plaintext` under `key` and a fresh random IV, which is
// left in `iv`; empty on any failure (then `iv` may be untouched).
std::string encrypt_aes_cbc(const std::string& plaintext, const std::string& key, ZoRecordIv& iv);

// The plaintext of `ciphertext`; empty on any failure.
std::string decrypt_aes_cbc(const std::string& ciphertext, const std::string& key,
                            const ZoRecordIv& iv);

// Encrypts `plaintext` and appends the whole record (length, IV, ciphertext)
// to `out`. Returns false, leaving `out` as it was, when encryption fails.
bool appendEncryptedRecord(const std::string& plaintext, const std::string& key, std::string& out);

void putRecordLength(unsigned char* out, std::uint32_t length);
std::uint32_t getRecordLength(const unsigned char* in);

bool isValidRecordLength(std::uint32_t length);

// Encrypts record after record under one key, for a writer that makes many:
// the key is set up once, and the fresh random IVs are drawn from RAND_bytes
// in blocks instead of one call per record. Not for use by several threads
// at once.
class ZoRecordSealer {
public:
    explicit ZoRecordSealer(const std::string& key);
    ~ZoRecordSealer();

    ZoRecordSealer(const ZoRecordSealer&) = delete;
    ZoRecordSealer& operator=(const ZoRecordSealer&) = delete;

    // The size of the whole record for a plaintext of `size` bytes.
    static std::size_t recordSize(std::size_t size);

    // Writes the whole record of `size` bytes at `plaintext` to `out`, which
    // holds recordSize(size) bytes. False when encryption failed.
    bool seal(const char* plaintext, std::size_t size, unsigned char* out);

private:
    bool nextIv(unsigned char* iv);
    bool restartChain();

    struct Context;
    std::unique_ptr<Context> context_;
};

// Reads records one by one from a stream positioned at a record boundary.
class ZoRecordReader {
public:
    enum class Status { record, end, invalidLength, truncated, readError };

    explicit ZoRecordReader(std::istream& in);

    // On `record`, `iv()` and `ciphertext()` hold the record just read; on
    // `invalidLength`, `length()` holds the length field that was refused.
    // `end` only where the stream ends at the boundary; a record or a length
    // field that it cuts short is `truncated`.
    Status next();

    std::uint32_t length() const { return length_; }
    const ZoRecordIv& iv() const { return iv_; }
    const std::string& ciphertext() const { return ciphertext_; }

private:
    std::istream& in_;
    std::uint32_t length_ = 0;
    ZoRecordIv iv_{};
    std::string ciphertext_;
};
