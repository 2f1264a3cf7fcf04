/*
 * Computes hex digests through OpenSSL's EVP interface for whichever algorithm is passed in:
 * startDigest makes and initialises a context, the text or the file's chunks are fed to it, and
 * finishDigest turns the raw digest bytes into hex. A failure at any step yields an empty string
 * instead of a digest.
 */
#include "ZoHashCryptoUtils/ZoEvpDigest.h"

#include <fstream>
#include <memory>
#include <vector>

#include "ZoEncodingUtils/ZoEncodingUtils.h"

namespace ZoEvpDigest {
namespace {

constexpr std::streamsize kReadBufferSize = 65536;

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Hands back a null context when allocation or initialisation fails, so callers test only for
// null.
Context startDigest(Algorithm algorithm) {
    Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (context && EVP_DigestInit_ex(context.get(), algorithm(), nullptr) != 1) {
        context.reset();
    }
    return context;
}

std::string finishDigest(EVP_MD_CTX* context) {
    // Sized for the largest EVP digest; length reports the bytes actually written, such as 32 for
    // SHA-256.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) {
        return {};
    }
    return ZoEncodingUtils::toHex(std::string(reinterpret_cast<const char*>(digest), length));
}

} // namespace

std::string digestText(Algorithm algorithm, const std::string& text) {
    const Context context = startDigest(algorithm);
    if (!context || EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1) {
        return {};
    }
    return finishDigest(context.get());
}

std::string digestFile(Algorithm algorithm, const std::filesystem::path& file) {
    // A folder opens as a stream on this platform but has no contents.
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) {
        return {};
    }
    std::ifstream input(file, std::ios::binary);
    if (!input.is_open()) {
        return {};
    }
    const Context context = startDigest(algorithm);
    if (!context) {
        return {};
    }
    std::vector<char> buffer(kReadBufferSize);
    for (;;) {
        input.read(buffer.data(), kReadBufferSize);
        const std::streamsize delivered = input.gcount();
        // A short last read sets failbit yet still delivers bytes, so the loop ends only once a
        // read delivers nothing.
        if (!input && delivered == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(delivered)) != 1) {
            return {};
        }
    }
    return finishDigest(context.get());
}

} // namespace ZoEvpDigest
