// Feeds arbitrary bytes to the encrypted-log reader as a log file.

#include "ZoFileCryptoUtils.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// The key under which the seed corpus was written.
const std::string KeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Made once by LLVMFuzzerInitialize and removed with its contents at exit; every input reuses the
// same two file names in it.
std::filesystem::path workFolder;
std::ostringstream discarded;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // mkdtemp fills in the trailing XXXXXX in place, so the string must be writable.
    std::string pattern = (std::filesystem::temp_directory_path() / "zo-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        abort();
    workFolder = pattern;
    // The reader's error messages go into discarded rather than the terminal, and each input
    // empties it again.
    std::cerr.rdbuf(discarded.rdbuf());
    std::atexit([] { std::filesystem::remove_all(workFolder); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path input = workFolder / "input.log";
    // The unnamed stream closes at the end of this statement, so the whole input is on disk before
    // decrypt_file reads it.
    std::ofstream(input, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    ZoFileCryptoUtils::decrypt_file(input, KeyHex, workFolder / "output.log");
    discarded.str({});
    return 0;
}
