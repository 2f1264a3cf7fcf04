/*
 * Derives default log keys by hashing a stamp with a process-wide three-character suffix, guarded
 * by one mutex; the first derivation marks the suffix used, after which setLogKeySuffix refuses
 * any change.
 */
#include "ZoLogKey.h"

#include "ZoHashCryptoUtils/ZoSha256CryptoUtils.h"

#include <mutex>

// A string literal's size counts its terminating null, so 4 means three characters.
static_assert(sizeof(ZO_LOG_KEY_SUFFIX) == 4, "ZO_LOG_KEY_SUFFIX must be 3 characters");

namespace {

constexpr std::size_t KeyTextLength = 32;
constexpr std::size_t SuffixLength = 3;

struct SuffixSetting {
    std::mutex mutex;
    std::string value = ZO_LOG_KEY_SUFFIX;
    bool used = false;
};

SuffixSetting& suffixSetting() {
    static SuffixSetting setting;
    return setting;
}

std::string suffixForDerivation() {
    SuffixSetting& setting = suffixSetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    // Marked under the lock, so a concurrent setLogKeySuffix either lands first or is refused.
    setting.used = true;
    return setting.value;
}

} // namespace

std::string generateKey256(const std::string& stamp) {
    std::string digest = ZoSha256CryptoUtils::sha256_evp_string(stamp + suffixForDerivation());
    if (digest.size() > KeyTextLength)
        digest.resize(KeyTextLength);
    return digest;
}

bool setLogKeySuffix(const std::string& suffix) {
    if (suffix.size() != SuffixLength)
        return false;
    SuffixSetting& setting = suffixSetting();
    std::lock_guard<std::mutex> lock(setting.mutex);
    if (setting.used)
        return false;
    setting.value = suffix;
    return true;
}
