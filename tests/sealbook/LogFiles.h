#pragma once

#include "ScratchFolder.h"
#include "WholeFile.h"
#include "ZoEncryptedLogRecord.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// Taking encrypted logs apart record by record, for the log tests.

// A path in the quoted form of the tools' messages.
inline std::string quoted(const std::filesystem::path& path) {
    std::ostringstream text;
    text << path;
    return text.str();
}

// A raw key of 32 bytes holding every kind of byte, and its key text.
inline const std::string& testRawKey() {
    static const std::string key = [] {
        std::string bytes;
        for (int i = 0; i < 32; ++i)
            bytes.push_back(static_cast<char>(i * 37 + 5));
        return bytes;
    }();
    return key;
}

inline std::string testKeyHex() {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : testRawKey()) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// The plaintexts of a log's records, read as far as they decrypt; `whole` is
// set when the file ends exactly behind the last record.
struct LogContent {
    std::vector<std::string> plaintexts;
    bool whole = false;
};

inline LogContent readLog(const std::filesystem::path& file, const std::string& rawKey) {
    LogContent content;
    const std::string bytes = readFile(file);
    std::size_t offset = 0;
    while (offset + ZoRecordLengthSize <= bytes.size()) {
        const auto* start = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
        const std::uint32_t length = getRecordLength(start);
        if (length < ZoRecordMinLength || offset + ZoRecordLengthSize + length > bytes.size())
            return content;
        ZoRecordIv iv;
        std::copy(start + ZoRecordLengthSize, start + ZoRecordLengthSize + iv.size(), iv.begin());
        const std::string plaintext = decrypt_aes_cbc(
            bytes.substr(offset + ZoRecordLengthSize + iv.size(), length - iv.size()), rawKey, iv);
        if (plaintext.empty())
            return content;
        content.plaintexts.push_back(plaintext);
        offset += ZoRecordLengthSize + length;
    }
    content.whole = offset == bytes.size();
    return content;
}
