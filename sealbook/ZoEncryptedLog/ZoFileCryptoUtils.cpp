#include "ZoFileCryptoUtils.h"

#include "ZoEncodingUtils/ZoEncodingUtils.h"
#include "ZoEncryptedLogRecord.h"
#include "ZoLogKey.h"
#include "ZoTimeStamp/ZoTimeStamp.h"

#include <fstream>
#include <iostream>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t KeyHexLength = 64;

// Paths are quoted in messages of encrypt_file and written plain in those of
// decrypt_file.
enum class PathStyle { quoted, plain };

void writePath(std::ostream& stream, const fs::path& path, PathStyle style) {
    if (style == PathStyle::quoted)
        stream << path;
    else
        stream << path.string();
}

std::optional<std::string> rawKeyFor(const fs::path& input, const std::string& keyHex) {
    const std::string text =
        keyHex.empty() ? ZoFileCryptoUtils::defaultKeyHex(input.string()) : keyHex;
    if (text.size() != KeyHexLength) {
        std::cerr << "Error: Key must be 64 hex characters (32 bytes)\n";
        return std::nullopt;
    }
    return ZoEncodingUtils::fromHex(text);
}

// The input and output of one call. An empty output path means standard
// output.
class ToolStreams {
public:
    ToolStreams(const fs::path& input, const fs::path& output)
        : inputPath_(input), outputPath_(output) {}

    bool openInput() {
        in_.open(inputPath_, std::ios::binary);
        if (!in_)
            std::cerr << "Error: Cannot open input file: " << inputPath_ << '\n';
        return static_cast<bool>(in_);
    }

    // Refuses an output that is the input file itself, by whatever path,
    // since opening it would empty the input before it is read.
    bool openOutput(PathStyle style) {
        if (outputPath_.empty()) {
            std::cout.clear();
            return true;
        }
        std::error_code ec;
        if (!fs::equivalent(inputPath_, outputPath_, ec))
            file_.open(outputPath_, std::ios::binary | std::ios::trunc);
        if (!file_.is_open()) {
            std::cerr << "Error: Cannot create output file: ";
            writePath(std::cerr, outputPath_, style);
            std::cerr << '\n';
        }
        return file_.is_open();
    }

    std::istream& in() { return in_; }
    std::ostream& out() { return outputPath_.empty() ? std::cout : file_; }

    // Pushes out what is still buffered; false when any write failed.
    bool finish() {
        if (outputPath_.empty())
            std::cout.flush();
        else
            file_.close();
        return settle();
    }

    // Whether the output took every write so far. A failed standard output
    // is reset afterwards, so later output of the process is not swallowed.
    bool settle() {
        const bool good = !out().fail();
        if (!good && outputPath_.empty())
            std::cout.clear();
        return good;
    }

private:
    fs::path inputPath_;
    fs::path outputPath_;
    std::ifstream in_;
    std::ofstream file_;
};

std::optional<std::string> openTool(ToolStreams& streams, const fs::path& input,
                                    const std::string& keyHex, PathStyle style) {
    std::optional<std::string> key = rawKeyFor(input, keyHex);
    if (!key || !streams.openInput() || !streams.openOutput(style))
        return std::nullopt;
    return key;
}

void reportWriteFailure(int entry) {
    std::cerr << "Error: Write failed at entry " << entry << '\n';
}

void reportReadFailure(int entry) {
    std::cerr << "Error: Read failed at entry " << entry << '\n';
}

// The next line of the input with its "\n", when it has one.
bool readLine(std::istream& in, std::string& line) {
    if (!std::getline(in, line))
        return false;
    if (!in.eof())
        line.push_back('\n');
    return true;
}

// Writes the records of one line: one, or several in a row when the line is
// longer than a reader takes in one record.
bool encryptLine(const std::string& line, const std::string& key, std::ostream& out, int& entries) {
    std::string record;
    for (std::size_t offset = 0; offset < line.size(); offset += ZoRecordMaxPlaintext) {
        record.clear();
        if (!appendEncryptedRecord(line.substr(offset, ZoRecordMaxPlaintext), key, record)) {
            std::cerr << "Error: Encryption failed at entry " << entries << '\n';
            return false;
        }
        if (!out.write(record.data(), static_cast<std::streamsize>(record.size()))) {
            reportWriteFailure(entries);
            return false;
        }
        ++entries;
    }
    return true;
}

// Writes the records of every input line; returns whether the input was read
// to its end and every line was written.
bool encryptLines(std::istream& in, const std::string& key, std::ostream& out, int& entries) {
    std::string line;
    while (readLine(in, line)) {
        if (!encryptLine(line, key, out, entries))
            return false;
    }
    if (in.bad()) {
        reportReadFailure(entries);
        return false;
    }
    return true;
}

// Writes the plaintext of every record; returns whether the input was read
// to its clean end.
bool decryptRecords(std::istream& in, const std::string& key, std::ostream& out, int& entries) {
    ZoRecordReader reader(in);
    for (;;) {
        switch (reader.next()) {
        case ZoRecordReader::Status::end:
            return true;
        case ZoRecordReader::Status::invalidLength:
            std::cerr << "Warning: Invalid entry length " << reader.length() << " at entry "
                      << entries << '\n';
            return false;
        case ZoRecordReader::Status::truncated:
            std::cerr << "Error: Unexpected EOF at entry " << entries << '\n';
            return false;
        case ZoRecordReader::Status::readError:
            reportReadFailure(entries);
            return false;
        case ZoRecordReader::Status::record:
            break;
        }
        const std::string plaintext = decrypt_aes_cbc(reader.ciphertext(), key, reader.iv());
        if (plaintext.empty()) {
            std::cerr << "Error: Decryption failed at entry " << entries << '\n';
            return false;
        }
        if (!out.write(plaintext.data(), static_cast<std::streamsize>(plaintext.size()))) {
            reportWriteFailure(entries);
            return false;
        }
        ++entries;
    }
}

// Closes the output after a run that went well; false when that failed.
bool finishOutput(ToolStreams& streams, bool written, int entries) {
    const bool whole = written && streams.finish();
    if (written && !whole)
        reportWriteFailure(entries);
    streams.settle();
    return whole;
}

} // namespace

int ZoFileCryptoUtils::encrypt_file(const fs::path& input, const std::string& keyHex,
                                    const fs::path& output) {
    ToolStreams streams(input, output);
    const std::optional<std::string> key = openTool(streams, input, keyHex, PathStyle::quoted);
    if (!key)
        return 1;
    int entries = 0;
    // A call stops at its first failure, so it counts at most one error.
    const int errors =
        finishOutput(streams, encryptLines(streams.in(), *key, streams.out(), entries), entries)
            ? 0
            : 1;
    std::cerr << "Encryption completed: " << entries << " entries encrypted";
    if (errors > 0)
        std::cerr << ", " << errors << " errors";
    std::cerr << '\n';
    return errors > 0 ? 1 : 0;
}

int ZoFileCryptoUtils::decrypt_file(const fs::path& input, const std::string& keyHex,
                                    const fs::path& output) {
    ToolStreams streams(input, output);
    const std::optional<std::string> key = openTool(streams, input, keyHex, PathStyle::plain);
    if (!key)
        return 1;
    int entries = 0;
    const bool whole =
        finishOutput(streams, decryptRecords(streams.in(), *key, streams.out(), entries), entries);
    std::cerr << "Decrypted " << entries << " log entries\n";
    return whole ? 0 : 1;
}

std::string ZoFileCryptoUtils::defaultKeyHex(const std::string& name) {
    const std::string key = generateKey256(ZoTimeStamp::extractTimeStampString(name));
    return key.empty() ? std::string() : ZoEncodingUtils::toHex(key);
}

bool ZoFileCryptoUtils::setKeyDerivationSuffix(const std::string& suffix) {
    return setLogKeySuffix(suffix);
}
