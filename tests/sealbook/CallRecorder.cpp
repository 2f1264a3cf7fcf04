/*
 * Wraps fsync, renameat, renameat2, unlink, unlinkat, write, open and openat by defining them with
 * C linkage, each forwarding to the next definition found through dlsym(RTLD_NEXT). The wrappers
 * that rename, remove or sync work out their paths before calling through, because after a rename
 * or unlink the old name no longer resolves; each keeps a line only when the call succeeds. The
 * recording flag and the kept lines share one mutex, while the stop counters are atomics that the
 * wrappers count down, raising SIGSTOP when a counter reaches zero.
 */
#include "CallRecorder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <mutex>

namespace {

// Guards lines and recording, since a wrapped call may come from any thread.
std::mutex mutex;
std::vector<std::string> lines;
bool recording = false;
// Zero means no stop point is set, because countDown only decrements positive counts.
std::atomic<int> writesLeft{0};
std::atomic<int> removalsLeft{0};
std::atomic<int> openingsLeft{0};
// Set before the process runs the code under test, and only read after.
std::string openedName;

std::string pathOfDescriptor(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
    // readlink adds no terminating NUL, so the string is built from the returned length; failure
    // or an empty result gives "?".
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : "?";
}

std::string folderPath(int folder) {
    if (folder != AT_FDCWD)
        return pathOfDescriptor(folder);
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "?";
}

std::string pathAt(int folder, const char* name) {
    // Absolute names ignore the folder descriptor, as the *at calls do. Relative names are joined
    // to the folder's path, so AT_FDCWD in /work with "a.log" gives "/work/a.log".
    return name[0] == '/' ? std::string(name) : folderPath(folder) + "/" + name;
}

void keep(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    if (recording)
        lines.push_back(line);
}

template <typename Function> Function next(const char* name) {
    // Finds the definition that would be used if this file did not define the symbol; each wrapper
    // caches it in a static on its first call.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Stops the process when this call is the one `left` counts down to.
void countDown(std::atomic<int>& left) {
    // With a count of 3, two calls pass and the third stops; after that the count stays at zero
    // and never stops again.
    if (left > 0 && --left == 0)
        raise(SIGSTOP);
}

void beforeOpening(const char* path) {
    const std::string name(path);
    // For a name without a slash, rfind returns npos and npos + 1 wraps to 0, so the whole name is
    // compared.
    const std::string last = name.substr(name.rfind('/') + 1);
    if (!openedName.empty() && last == openedName)
        countDown(openingsLeft);
}

// The mode argument of open and openat, there only when a file may be made.
mode_t modeOf(int flags, va_list arguments) {
    // O_TMPFILE includes the O_DIRECTORY bit, so all of its bits are compared. Variadic arguments
    // promote mode_t to int, hence va_arg with int.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(arguments, int))
               : 0;
}

} // namespace

namespace CallRecorder {

void start() {
    std::lock_guard<std::mutex> lock(mutex);
    lines.clear();
    recording = true;
}

std::vector<std::string> stop() {
    std::lock_guard<std::mutex> lock(mutex);
    recording = false;
    // start() clears the vector again, so whatever the move leaves in it does not matter.
    return std::move(lines);
}

void stopBeforeWrite(int nth) {
    writesLeft = nth;
}

void stopBeforeRemoval(int nth) {
    removalsLeft = nth;
}

void stopBeforeOpening(const std::string& fileName, int nth) {
    openedName = fileName;
    openingsLeft = nth;
}

} // namespace CallRecorder

extern "C" {

int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    const std::string path = pathOfDescriptor(fd);
    const int result = real(fd);
    if (result == 0)
        keep("fsync " + path);
    return result;
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    const std::string fromPath = pathAt(fromFolder, from);
    const std::string toPath = pathAt(toFolder, to);
    const int result = real(fromFolder, from, toFolder, to);
    if (result == 0)
        keep("rename " + fromPath + " " + toPath);
    return result;
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) {
    static const auto real =
        next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    const std::string fromPath = pathAt(fromFolder, from);
    const std::string toPath = pathAt(toFolder, to);
    const int result = real(fromFolder, from, toFolder, to, flags);
    if (result == 0)
        keep("rename " + fromPath + " " + toPath);
    return result;
}

int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    const std::string whole = pathAt(AT_FDCWD, path);
    // The stop comes before the real removal, so a process stopped here still has the name.
    countDown(removalsLeft);
    const int result = real(path);
    if (result == 0)
        keep("unlink " + whole);
    return result;
}

int unlinkat(int folder, const char* name, int flags) {
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    const std::string whole = pathAt(folder, name);
    countDown(removalsLeft);
    const int result = real(folder, name, flags);
    if (result == 0)
        keep("unlink " + whole);
    return result;
}

ssize_t write(int fd, const void* bytes, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    // Descriptors 0 to 2 are skipped, so output on the standard streams never counts as a write.
    if (fd > STDERR_FILENO)
        countDown(writesLeft);
    return real(fd, bytes, size);
}

int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    beforeOpening(path);
    // The mode is passed on every time; the real call ignores it unless the flags make a file.
    return real(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    beforeOpening(path);
    return real(folder, path, flags, mode);
}

} // extern "C"
