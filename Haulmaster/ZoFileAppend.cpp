#include "ZoFileAppend.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <new>

namespace {

constexpr size_t kCopyStep = 4194304;

int writeAll(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t written = pwrite(fd, data, size, offset);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        if (written == 0)
            return EIO;
        data += written;
        size -= static_cast<size_t>(written);
        offset += written;
    }
    return 0;
}

bool kernelCopyUnsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
           error == EBADF;
}

// One step through the buffer; the number of bytes copied (0 at the end of
// inFd), or -1 with the error in `error`.
ssize_t bufferedStep(int inFd, int outFd, off_t offset, std::unique_ptr<char[]>& buffer,
                     int& error) {
    if (!buffer)
        buffer.reset(new (std::nothrow) char[kCopyStep]);
    if (!buffer) {
        error = ENOMEM;
        return -1;
    }
    ssize_t got = read(inFd, buffer.get(), kCopyStep);
    if (got < 0) {
        error = errno;
        return -1;
    }
    error = writeAll(outFd, buffer.get(), static_cast<size_t>(got), offset);
    return error == 0 ? got : -1;
}

// Copies to the end of inFd; 0 or the system's error number.
int copyFrom(int inFd, int outFd, off_t offset, const std::function<bool()>& canceled,
             ZoKernelCopy kernelCopy) {
    bool useKernel = true;
    std::unique_ptr<char[]> buffer;
    while (!canceled()) {
        ssize_t copied = 0;
        int error = 0;
        if (useKernel) {
            off64_t out = offset;
            copied = kernelCopy(inFd, nullptr, outFd, &out, kCopyStep, 0);
            error = copied < 0 ? errno : 0;
            if (copied < 0 && kernelCopyUnsupported(error)) {
                useKernel = false;
                continue;
            }
        } else {
            copied = bufferedStep(inFd, outFd, offset, buffer, error);
        }
        if (copied < 0 && error == EINTR)
            continue;
        if (copied < 0)
            return error;
        if (copied == 0)
            return 0;
        offset += copied;
    }
    return ECANCELED;
}

} // namespace

int ZoAppendFileData(int inFd, int outFd, const std::function<bool()>& canceled,
                     ZoKernelCopy kernelCopy) {
    off_t start = lseek(outFd, 0, SEEK_END);
    int flags = fcntl(outFd, F_GETFL);
    // Positioned writes: O_APPEND would let pwrite ignore the offset.
    if (start < 0 || flags < 0 || fcntl(outFd, F_SETFL, flags & ~O_APPEND) != 0)
        return errno;
    int error = copyFrom(inFd, outFd, start, canceled, kernelCopy);
    if (error == 0 && canceled())
        error = ECANCELED;
    if (error != 0) {
        // Best effort: a destination that cannot be cut back is no worse off.
        int cut = ftruncate(outFd, start);
        static_cast<void>(cut);
    }
    return error;
}
