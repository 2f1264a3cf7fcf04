#include "ZoFileCryptoUtils.h"

#include "ZoConversionCheck.h"
#include "ZoCreationMask.h"
#include "ZoDescriptorStream.h"
#include "ZoEncodingUtils/ZoEncodingUtils.h"
#include "ZoEncryptedLogRecord.h"
#include "ZoFileCryptoTarget.h"
#include "ZoFileSizeLimit.h"
#include "ZoLogKey.h"
#include "ZoOutputFile.h"
#include "ZoTimeStamp/ZoTimeStamp.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly the digits of a raw key. The hexadecimal conversion alone would
// throw on some other texts and quietly read others as a different key (a
// sign, white space, a digit followed by a letter beyond "f").
bool isKeyText(const std::string& text) {
    return text.size() == KeyHexLength && std::all_of(text.begin(), text.end(), isHexDigit);
}

std::optional<std::string> keyOf(const fs::path& input, const std::string& keyHex) {
    const std::string text =
        keyHex.empty() ? ZoFileCryptoUtils::defaultKeyHex(input.string()) : keyHex;
    if (!isKeyText(text))
        return std::nullopt;
    return ZoEncodingUtils::fromHex(text);
}

// A descriptor of its own on the open file `fd`, at the file's start. It
// shares its offset with `fd`, so the two are read one after the other.
int readFromStart(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0 && ::lseek(copy, 0, SEEK_SET) != 0) {
        ::close(copy);
        return -1;
    }
    return copy;
}

std::optional<std::string> rawKeyFor(const fs::path& input, const std::string& keyHex) {
    std::optional<std::string> key = keyOf(input, keyHex);
    if (!key)
        std::cerr << "Error: Key must be 64 hex characters (32 bytes)\n";
    return key;
}

// The input and output of one call. The output is standard output when its
// path is empty; a file that is whole or absent when the path names a
// regular file or nothing; else what the path leads to (a device, a pipe, a
// link), written directly as a stream. Each entry goes to the output in
// writes of its own, unbuffered, so that a failure is seen at the entry
// whose bytes did not all arrive, with the system's reason.
class ToolStreams {
public:
    ToolStreams(const fs::path& input, const fs::path& output)
        : inputPath_(input), outputPath_(output) {}
    ToolStreams(const fs::path& input, const ZoFileCryptoTarget& target)
        : inputPath_(input), outputPath_(target.path), heldFolder_(target.folder),
          heldInput_(target.input), durable_(target.durable), existing_(target.existing),
          wholeOnly_(target.wholeOnly), creationMask_(target.creationMask) {}

    ~ToolStreams() {
        if (direct_ && out_ >= 0)
            ::close(out_);
    }

    ToolStreams(const ToolStreams&) = delete;
    ToolStreams& operator=(const ToolStreams&) = delete;

    // An input the caller holds is never opened again by its path, which
    // may lead elsewhere by now.
    bool openInput() {
        const int fd = heldInput_ >= 0   ? readFromStart(heldInput_)
                       : heldFolder_ < 0 ? ::open(inputPath_.c_str(), O_RDONLY | O_CLOEXEC)
                                         : -1;
        struct stat status {};
        if (fd < 0 || ::fstat(fd, &status) != 0) {
            if (fd >= 0)
                ::close(fd);
            std::cerr << "Error: Cannot open input file: " << inputPath_ << '\n';
            return false;
        }
        in_.emplace(fd);
        // A new output is as private as the file read, whatever takes its
        // path meanwhile, and never takes a set-id or sticky bit.
        inputMode_ = status.st_mode & 0777;
        return true;
    }

    bool openOutput(PathStyle style) {
        if (outputPath_.empty()) {
            // What the process wrote through the stream goes first.
            std::cout.flush();
            out_ = STDOUT_FILENO;
            return true;
        }
        if (openFile())
            return true;
        std::cerr << "Error: Cannot create output file: ";
        writePath(std::cerr, outputPath_, style);
        std::cerr << '\n';
        return false;
    }

    std::istream& in() { return *in_; }

    // Writes all of `bytes`; false when the output took less. An output
    // file at the process's file-size limit, as it stood when the file was
    // opened, gets no write, and the limit is the reason: a write that began
    // there would end the process.
    bool write(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (room_ && *room_ == 0) {
                error_ = EFBIG;
                return false;
            }
            const ssize_t written = ::write(out_, bytes.data() + done, bytes.size() - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                error_ = written < 0 ? errno : EIO;
                return false;
            }
            done += static_cast<std::size_t>(written);
            if (room_)
                *room_ -= std::min<std::uintmax_t>(*room_, static_cast<std::size_t>(written));
        }
        return true;
    }

    // Completes an output file: a whole one takes its final name; false
    // when that failed.
    bool finish() {
        if (file_) {
            out_ = -1;
            return succeeded([&] { file_->commit(); });
        }
        if (!direct_)
            return true;
        const int fd = out_;
        out_ = -1;
        if (::close(fd) == 0)
            return true;
        error_ = errno;
        return false;
    }

    // Whether the output's final name was taken by another run while this
    // one wrote, and is kept.
    bool outputTaken() const {
        return error_ == EEXIST && existing_ == ZoOutputFile::Existing::keep;
    }

    // Whether an output is kept when the input is damaged part way.
    bool keepsDamagedPart() const { return !wholeOnly_; }

    // Why the last write or the completion failed.
    std::string failure() const {
        return std::error_code(error_, std::generic_category()).message();
    }

private:
    // Refuses an output that is the input file itself, by whatever path,
    // since it would take the input's place.
    bool openFile() {
        if (heldFolder_ >= 0)
            return openWhole(heldFolder_);
        std::error_code ec;
        if (fs::equivalent(inputPath_, outputPath_, ec))
            return false;
        const fs::file_status status = fs::symlink_status(outputPath_, ec);
        if (fs::exists(status) && !fs::is_regular_file(status))
            return openDirect();
        try {
            ownFolder_.emplace(ZoOutputFolder::containing(outputPath_));
        } catch (const fs::filesystem_error&) {
            return false;
        }
        // What killed runs left of this output goes with the next run.
        removeLeftoverOutputs(ownFolder_->descriptor(), outputPath_.filename().string());
        return openWhole(ownFolder_->descriptor());
    }

    bool openWhole(int folder) {
        file_.emplace(folder, outputPath_, durable_, existing_);
        const mode_t mask = creationMask_ ? *creationMask_ : fileCreationMask();
        if (!succeeded([&] { file_->create(inputMode_ & ~mask); }))
            return false;
        out_ = file_->descriptor();
        room_ = fileSizeLimit();
        return true;
    }

    // A file made here, through a link whose target is missing, is as
    // private as any new output.
    bool openDirect() {
        out_ = ::open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, inputMode_);
        direct_ = out_ >= 0;
        struct stat status {};
        if (direct_ && ::fstat(out_, &status) == 0 && S_ISREG(status.st_mode))
            room_ = fileSizeLimit();
        return direct_;
    }

    // Runs a step of the output file; false, with the reason kept, when it
    // failed.
    template <typename Step> bool succeeded(Step step) {
        try {
            step();
            return true;
        } catch (const fs::filesystem_error& error) {
            error_ = error.code().value();
            return false;
        }
    }

    fs::path inputPath_;
    fs::path outputPath_;
    int heldFolder_ = -1;
    int heldInput_ = -1;
    bool durable_ = false;
    ZoOutputFile::Existing existing_ = ZoOutputFile::Existing::replace;
    bool wholeOnly_ = false;
    // The caller's reading of the mask; the tool reads it when it has none.
    std::optional<mode_t> creationMask_;
    mode_t inputMode_ = 0;
    std::optional<ZoDescriptorStream> in_;
    // Declared before the file, so that the folder outlives it.
    std::optional<ZoOutputFolder> ownFolder_;
    std::optional<ZoOutputFile> file_;
    int out_ = -1;
    // What an output file the tool opened, empty, may take before the
    // process's file-size limit; none without a limit.
    std::optional<std::uintmax_t> room_;
    bool direct_ = false;
    int error_ = 0;
};

std::optional<std::string> openTool(ToolStreams& streams, const fs::path& input,
                                    const std::string& keyHex, PathStyle style) {
    std::optional<std::string> key = rawKeyFor(input, keyHex);
    if (!key || !streams.openInput() || !streams.openOutput(style))
        return std::nullopt;
    return key;
}

void reportWriteFailure(int entry, const ToolStreams& streams) {
    std::cerr << "Error: Write failed at entry " << entry << ": " << streams.failure() << '\n';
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
bool encryptLine(const std::string& line, const std::string& key, ToolStreams& streams,
                 int& entries) {
    std::string record;
    for (std::size_t offset = 0; offset < line.size(); offset += ZoRecordMaxPlaintext) {
        record.clear();
        if (!appendEncryptedRecord(line.substr(offset, ZoRecordMaxPlaintext), key, record)) {
            std::cerr << "Error: Encryption failed at entry " << entries << '\n';
            return false;
        }
        if (!streams.write(record)) {
            reportWriteFailure(entries, streams);
            return false;
        }
        ++entries;
    }
    return true;
}

// Writes the records of every input line; returns whether the input was read
// to its end and every line was written.
bool encryptLines(const std::string& key, ToolStreams& streams, int& entries) {
    std::istream& in = streams.in();
    std::string line;
    while (readLine(in, line)) {
        if (!encryptLine(line, key, streams, entries))
            return false;
    }
    if (in.bad()) {
        reportReadFailure(entries);
        return false;
    }
    return true;
}

// Where the reading of an encrypted input stopped: at its clean end, at
// damage in the input with every record before it written, or at a failure
// of the run itself.
enum class ReadEnd { clean, damage, failure };

// Writes the plaintext of every record up to where the reading stops.
ReadEnd decryptRecords(const std::string& key, ToolStreams& streams, int& entries) {
    ZoRecordReader reader(streams.in());
    for (;;) {
        switch (reader.next()) {
        case ZoRecordReader::Status::end:
            return ReadEnd::clean;
        case ZoRecordReader::Status::invalidLength:
            std::cerr << "Warning: Invalid entry length " << reader.length() << " at entry "
                      << entries << '\n';
            return ReadEnd::damage;
        case ZoRecordReader::Status::truncated:
            std::cerr << "Error: Unexpected EOF at entry " << entries << '\n';
            return ReadEnd::damage;
        case ZoRecordReader::Status::readError:
            reportReadFailure(entries);
            return ReadEnd::failure;
        case ZoRecordReader::Status::record:
            break;
        }
        const std::string plaintext = decrypt_aes_cbc(reader.ciphertext(), key, reader.iv());
        if (plaintext.empty()) {
            std::cerr << "Error: Decryption failed at entry " << entries << '\n';
            return ReadEnd::damage;
        }
        if (!streams.write(plaintext)) {
            reportWriteFailure(entries, streams);
            return ReadEnd::failure;
        }
        ++entries;
    }
}

// How a run ended: its output whole, failed, or kept from its final name
// by another run's output that took it meanwhile.
enum class Outcome { whole, failed, taken };

// Closes the output after a run that went well.
Outcome finishOutput(ToolStreams& streams, bool written, int entries) {
    if (!written)
        return Outcome::failed;
    if (streams.finish())
        return Outcome::whole;
    if (streams.outputTaken())
        return Outcome::taken;
    reportWriteFailure(entries, streams);
    return Outcome::failed;
}

// A run whose reading ended `clean` or at damage in the input.
ZoFileCryptoOutcome outcomeOf(Outcome outcome, bool clean) {
    return {outcome == Outcome::whole && clean ? 0 : 1, outcome == Outcome::whole,
            outcome == Outcome::taken};
}

constexpr ZoFileCryptoOutcome NotOpened{1, false, false};

// One call of encrypt_file: its messages and outcome.
ZoFileCryptoOutcome encryptWith(ToolStreams& streams, const fs::path& input,
                                const std::string& keyHex) {
    const std::optional<std::string> key = openTool(streams, input, keyHex, PathStyle::quoted);
    if (!key)
        return NotOpened;
    int entries = 0;
    const Outcome outcome = finishOutput(streams, encryptLines(*key, streams, entries), entries);
    // A call stops at its first failure, so it counts at most one error.
    const int errors = outcome == Outcome::failed ? 1 : 0;
    std::cerr << "Encryption completed: " << entries << " entries encrypted";
    if (errors > 0)
        std::cerr << ", " << errors << " errors";
    std::cerr << '\n';
    return outcomeOf(outcome, true);
}

ZoFileCryptoOutcome decryptWith(ToolStreams& streams, const fs::path& input,
                                const std::string& keyHex) {
    const std::optional<std::string> key = openTool(streams, input, keyHex, PathStyle::plain);
    if (!key)
        return NotOpened;
    int entries = 0;
    // What could be read of a log torn by a crash is kept: the records
    // before the damage are whole. Damage at the first record (a wrong key
    // above all) leaves nothing to keep, and must not empty an earlier output.
    const ReadEnd end = decryptRecords(*key, streams, entries);
    const bool kept = end == ReadEnd::clean ||
                      (end == ReadEnd::damage && entries > 0 && streams.keepsDamagedPart());
    const Outcome outcome = finishOutput(streams, kept, entries);
    std::cerr << "Decrypted " << entries << " log entries\n";
    return outcomeOf(outcome, end == ReadEnd::clean);
}

} // namespace

int ZoFileCryptoUtils::encrypt_file(const fs::path& input, const std::string& keyHex,
                                    const fs::path& output) {
    ToolStreams streams(input, output);
    return encryptWith(streams, input, keyHex).result;
}

int ZoFileCryptoUtils::decrypt_file(const fs::path& input, const std::string& keyHex,
                                    const fs::path& output) {
    ToolStreams streams(input, output);
    return decryptWith(streams, input, keyHex).result;
}

ZoFileCryptoOutcome encryptFileInto(const fs::path& input, const std::string& keyHex,
                                    const ZoFileCryptoTarget& target) {
    ToolStreams streams(input, target);
    return encryptWith(streams, input, keyHex);
}

ZoFileCryptoOutcome decryptFileInto(const fs::path& input, const std::string& keyHex,
                                    const ZoFileCryptoTarget& target) {
    ToolStreams streams(input, target);
    return decryptWith(streams, input, keyHex);
}

namespace {

// Opens the file at `target` for reading, never through a link; -1 when it
// is no regular file or cannot be opened.
int openExisting(const ZoFileCryptoTarget& target) {
    const int fd = ::openat(target.folder, target.path.filename().c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the records of one file decrypt to the bytes of the other, the
// encrypted one the input when `inputIsEncrypted`, else the output. A
// durable output that is found so is made durable again, since the run that
// wrote it may have ended before it was.
bool isConversion(const fs::path& input, const std::string& keyHex,
                  const ZoFileCryptoTarget& target, bool inputIsEncrypted) {
    const std::optional<std::string> key = keyOf(input, keyHex);
    ZoDescriptorStream in(target.input >= 0 ? readFromStart(target.input) : -1);
    ZoDescriptorStream out(openExisting(target));
    if (!key || in.descriptor() < 0 || out.descriptor() < 0)
        return false;
    const bool converted =
        inputIsEncrypted ? recordsDecryptTo(in, *key, out) : recordsDecryptTo(out, *key, in);
    return converted &&
           (!target.durable || (::fsync(out.descriptor()) == 0 && ::fsync(target.folder) == 0));
}

} // namespace

bool isEncryptionOf(const fs::path& input, const std::string& keyHex,
                    const ZoFileCryptoTarget& target) {
    return isConversion(input, keyHex, target, false);
}

bool isDecryptionOf(const fs::path& input, const std::string& keyHex,
                    const ZoFileCryptoTarget& target) {
    return isConversion(input, keyHex, target, true);
}

std::string ZoFileCryptoUtils::defaultKeyHex(const std::string& name) {
    const std::string key = generateKey256(ZoTimeStamp::extractTimeStampString(name));
    return key.empty() ? std::string() : ZoEncodingUtils::toHex(key);
}

bool ZoFileCryptoUtils::setKeyDerivationSuffix(const std::string& suffix) {
    return setLogKeySuffix(suffix);
}
