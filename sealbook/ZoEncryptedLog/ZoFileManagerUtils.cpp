/*
 * Answers existence and folder questions through std::filesystem status, links followed, and makes
 * the folder an output path needs, turning thrown file-system errors into a reported false.
 */
#include "ZoFileManagerUtils.h"

#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool exists(fs::file_type type) {
    return type != fs::file_type::none && type != fs::file_type::not_found;
}

bool ensureFolder(const fs::path& path) {
    if (exists(fs::status(path).type()))
        return fs::is_directory(fs::status(path));
    // Without an extension the path is taken as a folder: out/logs is created itself, while
    // out/a.log needs only out.
    if (!path.has_extension())
        return fs::create_directories(path);
    const fs::path parent = path.parent_path();
    if (parent.empty() || exists(fs::status(parent).type()))
        return true;
    return fs::create_directories(parent);
}

} // namespace

bool ZoFileManagerUtils::path_exists(const fs::path& path) noexcept {
    std::error_code ec;
    // A failed status other than a missing file leaves the type none, so it also reads as absent.
    return exists(fs::status(path, ec).type());
}

bool ZoFileManagerUtils::is_directory(const fs::path& path) noexcept {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    return !ec && status.type() == fs::file_type::directory;
}

bool ZoFileManagerUtils::ensure_output_directory_exists(const fs::path& path) {
    try {
        return ensureFolder(path);
    } catch (const fs::filesystem_error& error) {
        std::cerr << "Failed to create directory: " << error.what() << '\n' << std::flush;
        return false;
    }
}
