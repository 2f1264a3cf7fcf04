#include "ZoEncryptedLogRecord.h"

#include "ZoForkGeneration.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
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

// Records are sealed to the very end of the process, from destructors and
// exit handlers too, so OpenSSL must not tear itself down at exit. Asked for
// when the library is loaded, before anything in the host can start OpenSSL
// the ordinary way, which would register that clean-up.
[[maybe_unused]] const bool openSslKeptToTheEnd =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

constexpr std::size_t AesBlockSize = 16;
constexpr std::size_t IvPoolSize = 256 * ZoRecordIvSize;

} // namespace

// The cipher context is set up once and never reset: it runs one CBC chain
// across all records, padding done here. Each record's first block is fed
// in with the chain's last ciphertext block folded out and the record's own
// IV folded in, so every record is exactly AES-256-CBC of its padded
// plaintext under its own IV, without the cost of re-keying per record.
struct ZoRecordSealer::Context {
    CipherContext cipher;
    bool ready = false;
    ZoRecordIv chain{};
    std::array<unsigned char, IvPoolSize> ivPool{};
    std::size_t ivUsed = IvPoolSize;
    unsigned generation = 0;
};

ZoRecordSealer::ZoRecordSealer(const std::string& key) : context_(std::make_unique<Context>()) {
    watchForks();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    context_->cipher.reset(ctx);
    context_->ready = key.size() == ZoRawKeySize && ctx &&
                      EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, bytes(key),
                                         context_->chain.data()) == 1 &&
                      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
}

ZoRecordSealer::~ZoRecordSealer() = default;

std::size_t ZoRecordSealer::recordSize(std::size_t size) {
    return ZoRecordLengthSize + ZoRecordIvSize + (size / AesBlockSize + 1) * AesBlockSize;
}

bool ZoRecordSealer::seal(const char* plaintext, std::size_t size, unsigned char* out) {
    if (!context_->ready || size > static_cast<std::size_t>(INT_MAX - AesBlockSize))
        return false;
    unsigned char* iv = out + ZoRecordLengthSize;
    unsigned char* ciphertext = iv + ZoRecordIvSize;
    const std::size_t padded = (size / AesBlockSize + 1) * AesBlockSize;
    if (!nextIv(iv))
        return false;
    std::memcpy(ciphertext, plaintext, size);
    std::memset(ciphertext + size, static_cast<int>(padded - size), padded - size);
    for (std::size_t i = 0; i < ZoRecordIvSize; ++i)
        ciphertext[i] ^= iv[i] ^ context_->chain[i];
    int length = 0;
    if (EVP_EncryptUpdate(context_->cipher.get(), ciphertext, &length, ciphertext,
                          static_cast<int>(padded)) != 1 ||
        static_cast<std::size_t>(length) != padded) {
        context_->ready = restartChain();
        return false;
    }
    std::memcpy(context_->chain.data(), ciphertext + padded - AesBlockSize, AesBlockSize);
    putRecordLength(out, static_cast<std::uint32_t>(ZoRecordIvSize + padded));
    return true;
}

// Sets the chain back to an all-zero IV, keeping the key.
bool ZoRecordSealer::restartChain() {
    context_->chain.fill(0);
    return EVP_EncryptInit_ex(context_->cipher.get(), nullptr, nullptr, nullptr,
                              context_->chain.data()) == 1;
}

bool ZoRecordSealer::nextIv(unsigned char* iv) {
    Context& context = *context_;
    const unsigned generation = forkGeneration();
    if (context.ivUsed == context.ivPool.size() || context.generation != generation) {
        if (RAND_bytes(context.ivPool.data(), static_cast<int>(context.ivPool.size())) != 1)
            return false;
        context.ivUsed = 0;
        context.generation = generation;
    }
    std::memcpy(iv, context.ivPool.data() + context.ivUsed, ZoRecordIvSize);
    context.ivUsed += ZoRecordIvSize;
    return true;
}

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
    // Only a file that ends behind a whole record ends cleanly: 1 to 3 bytes
    // there are a length field cut short.
    if (!in_.read(reinterpret_cast<char*>(length), sizeof length))
        return in_.bad() ? Status::readError : in_.gcount() == 0 ? Status::end : Status::truncated;
    length_ = getRecordLength(length);
    if (!isValidRecordLength(length_))
        return Status::invalidLength;
    ciphertext_.resize(length_ - ZoRecordIvSize);
    if (!in_.read(reinterpret_cast<char*>(iv_.data()), iv_.size()) ||
        !in_.read(ciphertext_.data(), static_cast<std::streamsize>(ciphertext_.size())))
        return in_.bad() ? Status::readError : Status::truncated;
    return Status::record;
}
