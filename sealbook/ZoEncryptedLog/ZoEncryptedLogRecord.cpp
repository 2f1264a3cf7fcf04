#include "ZoEncryptedLogRecord.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace {

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char* bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The cipher steps count in int; a longer input is refused, not truncated.
bool fitsCipherCount(const std::string& input) {
    return input.size() <= static_cast<std::size_t>(INT_MAX - ZoRecordIvSize);
}

// One whole pass of AES-256-CBC with PKCS#7 padding, in a context of its
// own; `encrypt` is 1 to encrypt and 0 to decrypt.
std::string runCipher(const std::string& input, const std::string& key, const unsigned char* iv,
                      int encrypt) {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), iv, encrypt) != 1)
        return {};
    std::string out(input.size() + ZoRecordIvSize, '\0');
    auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
    int updateLength = 0;
    int finalLength = 0;
    if (EVP_CipherUpdate(ctx.get(), outBytes, &updateLength, bytes(input),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), outBytes + updateLength, &finalLength) != 1)
        return {};
    out.resize(static_cast<std::size_t>(updateLength) + static_cast<std::size_t>(finalLength));
    return out;
}

} // namespace

std::string encrypt_aes_cbc(const std::string& plaintext, const std::string& key, ZoRecordIv& iv) {
    if (key.size() != ZoRawKeySize || !fitsCipherCount(plaintext))
        return {};
    ZoRecordIv freshIv;
    if (RAND_bytes(freshIv.data(), static_cast<int>(freshIv.size())) != 1)
        return {};
    iv = freshIv;
    return runCipher(plaintext, key, iv.data(), 1);
}

std::string decrypt_aes_cbc(const std::string& ciphertext, const std::string& key,
                            const ZoRecordIv& iv) {
    if (key.size() != ZoRawKeySize || !fitsCipherCount(ciphertext))
        return {};
    return runCipher(ciphertext, key, iv.data(), 0);
}

bool appendEncryptedRecord(const std::string& plaintext, const std::string& key, std::string& out) {
    ZoRecordIv iv;
    const std::string ciphertext = encrypt_aes_cbc(plaintext, key, iv);
    if (ciphertext.empty())
        return false;
    unsigned char length[ZoRecordLengthSize];
    putRecordLength(length, static_cast<std::uint32_t>(ZoRecordIvSize + ciphertext.size()));
    out.append(reinterpret_cast<const char*>(length), sizeof length);
    out.append(reinterpret_cast<const char*>(iv.data()), iv.size());
    out.append(ciphertext);
    return true;
}

void putRecordLength(unsigned char* out, std::uint32_t length) {
    for (std::size_t i = 0; i < ZoRecordLengthSize; ++i)
        out[i] = static_cast<unsigned char>(length >> (8 * i));
}

std::uint32_t getRecordLength(const unsigned char* in) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < ZoRecordLengthSize; ++i)
        length |= static_cast<std::uint32_t>(in[i]) << (8 * i);
    return length;
}

bool isValidRecordLength(std::uint32_t length) {
    return length >= ZoRecordMinLength && length <= ZoRecordMaxLength;
}

ZoRecordReader::ZoRecordReader(std::istream& in) : in_(in) {}

ZoRecordReader::Status ZoRecordReader::next() {
    unsigned char length[ZoRecordLengthSize];
    if (!in_.read(reinterpret_cast<char*>(length), sizeof length))
        return Status::end;
    length_ = getRecordLength(length);
    if (!isValidRecordLength(length_))
        return Status::invalidLength;
    if (!in_.read(reinterpret_cast<char*>(iv_.data()), iv_.size()))
        return Status::truncated;
    ciphertext_.resize(length_ - ZoRecordIvSize);
    if (!in_.read(ciphertext_.data(), static_cast<std::streamsize>(ciphertext_.size())))
        return Status::truncated;
    return Status::record;
}
