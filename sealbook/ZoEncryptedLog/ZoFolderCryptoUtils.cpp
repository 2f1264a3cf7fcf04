#include "ZoFolderCryptoUtils.h"

#include "ZoEncryptedLogRecord.h"
#include "ZoFileCryptoUtils.h"
#include "ZoLiveLogMark.h"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string EncryptedSuffix = "_encrypted";

bool endsWithEncryptedSuffix(const std::string& stem) {
    return stem.size() > EncryptedSuffix.size() &&
           stem.compare(stem.size() - EncryptedSuffix.size(), EncryptedSuffix.size(),
                        EncryptedSuffix) == 0;
}

// The file opens with the length field of a record a writer makes: a
// ciphertext of whole blocks. Plain text never holds the zero byte that
// such a length needs.
bool startsWithRecord(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char length[ZoRecordLengthSize];
    if (!in.read(reinterpret_cast<char*>(length), sizeof length))
        return false;
    const std::uint32_t value = getRecordLength(length);
    return value >= ZoRecordIvSize + ZoRecordIvSize && isValidRecordLength(value) &&
           value % ZoRecordIvSize == 0;
}

bool isEncryptedLog(const fs::path& file) {
    return endsWithEncryptedSuffix(file.stem().string()) || startsWithRecord(file);
}

bool isIvFile(const fs::path& file) {
    return file.extension() == ".iv";
}

// What sets the two folder tools apart.
struct Direction {
    bool (*select)(const fs::path&);
    bool (*alreadyConverted)(const fs::path&);
    bool (*keepFromCopy)(const fs::path&);
    fs::path (*outputPath)(const fs::path&, const fs::path&);
    int (*convert)(const fs::path&, const std::string&, const fs::path&);
    const char* progressLine;
    const char* passOverLine;
    const char* failureLine;
    const char* successLine;
    const char* closingLine;
};

bool never(const fs::path&) {
    return false;
}

const Direction Encryption{
    ZoFolderCryptoUtils::shouldEncrypt,
    isEncryptedLog,
    never,
    ZoFolderCryptoUtils::getEncryptedOutputPath,
    ZoFileCryptoUtils::encrypt_file,
    "Encrypting: ",
    "Skipping encrypted log: ",
    "  -> Encryption failed!",
    "  -> Encrypted to: ",
    "\nEncryption complete. Success: ",
};

const Direction Decryption{
    ZoFolderCryptoUtils::shouldDecrypt,
    never,
    isIvFile,
    ZoFolderCryptoUtils::getDecryptedOutputPath,
    ZoFileCryptoUtils::decrypt_file,
    "Decrypting: ",
    "",
    "  -> Decryption failed!",
    "  -> Decrypted to: ",
    "\nDecryption complete. Success: ",
};

// Whether `path` lies within `folder`; both are canonical.
bool isWithin(const fs::path& path, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
           folder.end();
}

// An empty log may be one whose writer holds its first records still: in
// place it is left where that writer writes.
bool isEmpty(const fs::path& file) {
    std::error_code ec;
    return fs::file_size(file, ec) == 0 && !ec;
}

// Whether anything, a link whose target is missing included, is at `file`.
bool occupied(const fs::path& file) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(file, ec));
}

// One call of a folder tool. The tree is listed before the first file is
// written, and every file the call writes is remembered, so that the walk
// never takes up its own output and never writes one file twice.
class FolderWalk {
public:
    FolderWalk(const Direction& direction, const fs::path& input, const std::string& keyHex,
               const fs::path& output)
        : direction_(direction), input_(input), keyHex_(keyHex),
          destination_(output.empty() ? input : output),
          copying_(!output.empty() && output != input), inPlace_(output.empty()) {}

    int run() {
        if (!fs::is_directory(fs::status(input_))) {
            std::cerr << "Error: Input directory does not exist: " << input_ << std::endl;
            return 1;
        }
        if (!createDestination())
            return 1;
        keepsExisting_ = inPlace_ || isInputFolder(destination_);
        canonicalInput_ = fs::canonical(input_);
        for (const fs::path& entry : listTree())
            visit(entry);
        std::cout << direction_.closingLine << converted_ << ", Errors: " << errors_ << std::endl;
        return errors_ > 0 ? 1 : 0;
    }

private:
    bool createDestination() {
        try {
            fs::create_directories(destination_);
            return true;
        } catch (const std::exception& error) {
            std::cerr << "Error creating output directory: " << error.what() << std::endl;
            return false;
        }
    }

    // The input folder by whatever path: another spelling, a trailing
    // separator, a link.
    bool isInputFolder(const fs::path& folder) const {
        std::error_code ec;
        return fs::equivalent(folder, input_, ec);
    }

    std::vector<fs::path> listTree() const {
        std::vector<fs::path> entries;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(input_))
            entries.push_back(entry.path());
        return entries;
    }

    void visit(const fs::path& entry) {
        if (!fs::is_regular_file(fs::status(entry)) ||
            written_.count(fs::weakly_canonical(entry)) > 0)
            return;
        const fs::path target = destination_ / relativePath(entry);
        const bool selected = direction_.select(entry);
        // A log that a sink holds open would lose all it writes after the
        // conversion.
        if (selected && inPlace_ && isLiveLog(AT_FDCWD, entry.c_str())) {
            std::cout << "Skipping live log: " << entry << std::endl;
            return;
        }
        if (selected && !direction_.alreadyConverted(entry)) {
            if (inPlace_ && isEmpty(entry))
                std::cout << "Skipping empty log: " << entry << std::endl;
            else
                convert(entry, target);
            return;
        }
        if (selected)
            std::cout << direction_.passOverLine << entry << std::endl;
        if (copying_ && !direction_.keepFromCopy(entry))
            copy(entry, target);
    }

    // A file within the input tree takes its place from where it lies, a link
    // to a file within it from where its target lies. A link that leads out
    // of the tree takes its place from where the link lies, so that nothing
    // is ever written outside the destination.
    fs::path relativePath(const fs::path& entry) const {
        const fs::path source = fs::canonical(entry);
        if (isWithin(source, canonicalInput_))
            return source.lexically_relative(canonicalInput_);
        return entry.lexically_relative(input_);
    }

    void convert(const fs::path& entry, const fs::path& target) {
        std::cout << direction_.progressLine << entry << std::endl;
        const fs::path output = direction_.outputPath(target, target.parent_path());
        fs::create_directories(output.parent_path());
        // The input folder keeps every file that exists, whatever path names it.
        if (!claim(output, !keepsExisting_))
            return;
        const int result = direction_.convert(entry, keyHex_, output);
        remember(output);
        if (result != 0) {
            std::cerr << direction_.failureLine << std::endl;
            ++errors_;
            return;
        }
        std::cout << direction_.successLine << output << std::endl;
        ++converted_;
        if (inPlace_)
            fs::remove(entry);
    }

    void copy(const fs::path& entry, const fs::path& target) {
        std::cout << "Copying: " << entry << " -> " << target << std::endl;
        // A copy replaces what the output folder holds; in the input folder
        // its target is the entry itself, which the copy refuses.
        if (!claim(target, true))
            return;
        if (ZoFolderCryptoUtils::copyFile(entry, target))
            remember(target);
        else
            ++errors_;
    }

    // Whether `file` may be written: never a file this call wrote already,
    // and never a file that exists unless `mayExist`. A refusal counts as an
    // error, and the input stays.
    bool claim(const fs::path& file, bool mayExist) {
        std::error_code ec;
        if (written_.count(fs::weakly_canonical(file, ec)) == 0 && (mayExist || !occupied(file)))
            return true;
        std::cerr << "Error: Output file already exists: " << file << std::endl;
        ++errors_;
        return false;
    }

    void remember(const fs::path& file) {
        std::error_code ec;
        written_.insert(fs::weakly_canonical(file, ec));
    }

    const Direction& direction_;
    fs::path input_;
    fs::path canonicalInput_;
    std::string keyHex_;
    fs::path destination_;
    bool copying_;
    bool inPlace_;
    bool keepsExisting_ = true;
    std::set<fs::path> written_;
    int converted_ = 0;
    int errors_ = 0;
};

bool isTimeStampedLog(const fs::path& file) {
    return file.extension() == ".log" &&
           ZoFolderCryptoUtils::hasTimestampPattern(file.filename().string());
}

} // namespace

int ZoFolderCryptoUtils::encrypt_folder(const fs::path& input, const std::string& keyHex,
                                        const fs::path& output) {
    return FolderWalk(Encryption, input, keyHex, output).run();
}

int ZoFolderCryptoUtils::decrypt_folder(const fs::path& input, const std::string& keyHex,
                                        const fs::path& output) {
    return FolderWalk(Decryption, input, keyHex, output).run();
}

bool ZoFolderCryptoUtils::shouldEncrypt(const fs::path& file) {
    return isTimeStampedLog(file);
}

bool ZoFolderCryptoUtils::shouldDecrypt(const fs::path& file) {
    return isTimeStampedLog(file);
}

bool ZoFolderCryptoUtils::hasTimestampPattern(const std::string& fileName) {
    const std::regex pattern(R"(\d{14}(?:\d{3})?)", std::regex::ECMAScript);
    return std::regex_search(fileName, pattern);
}

fs::path ZoFolderCryptoUtils::getEncryptedOutputPath(const fs::path& file, const fs::path& folder) {
    return folder / (file.stem().string() + EncryptedSuffix + ".log");
}

fs::path ZoFolderCryptoUtils::getDecryptedOutputPath(const fs::path& file, const fs::path& folder) {
    std::string stem = file.stem().string();
    if (endsWithEncryptedSuffix(stem))
        stem.resize(stem.size() - EncryptedSuffix.size());
    return folder / (stem + "_decrypted.log");
}

bool ZoFolderCryptoUtils::copyFile(const fs::path& source, const fs::path& target) {
    try {
        fs::create_directories(target.parent_path());
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        return true;
    } catch (const std::exception& error) {
        std::cerr << "Error copying file " << source << " to " << target << ": " << error.what()
                  << std::endl;
        return false;
    }
}
