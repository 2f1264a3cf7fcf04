// Times the file digests of libsealbook on one file: prints, for each
// algorithm, the best wall-clock seconds of the given number of rounds and
// the digest, one line each: "<name> <seconds> <digest>".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ZoHashCryptoUtils/ZoMD5CryptoUtils.h"
#include "ZoHashCryptoUtils/ZoSha256CryptoUtils.h"

namespace {

using DigestFunction = std::string (*)(const std::filesystem::path&);

void timeDigest(const char* name, DigestFunction digest, const std::filesystem::path& file,
                int rounds) {
    double best = 0;
    std::string result;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        result = digest(file);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (round == 0 || elapsed.count() < best) {
            best = elapsed.count();
        }
    }
    std::printf("%s %.3f %s\n", name, best, result.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    timeDigest("sha256_file", &ZoSha256CryptoUtils::sha256_file, file, rounds);
    timeDigest("md5_file", &ZoMD5CryptoUtils::md5_file, file, rounds);
    return 0;
}
