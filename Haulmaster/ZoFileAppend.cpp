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

// How a copy strategy stopped: `error` is 0 at the end of the source,
// ECANCELED when canceled() stopped it, else the system's error number.
// `kernelCannotCopy`: the kernel cannot copy between these two files, so the
// rest goes through a buffer.
struct CopyResult {
    int error = 0;
    bool kernelCannotCopy = false;
};

// Copies through the kernel, advancing `offset` by what reached outFd.
CopyResult kernelCopyFrom(int inFd, int outFd, off_t& offset, const std::function<bool()>& canceled,
                          ZoKernelCopy kernelCopy) {
    while (!canceled()) {
        off64_t out = offset;
        ssize_t copied = kernelCopy(inFd, nullptr, outFd, &out, kCopyStep, 0);
        int error = copied < 0 ? errno : 0;
        if (error == EINTR)
            continue;
        if (error != 0)
            return {error, kernelCopyUnsupported(error)};
        if (copied == 0)
            return {};
        offset += copied;
    }
    return {ECANCELED};
}

// Copies through a buffer of its own, from `offset` on.
CopyResult bufferedCopyFrom(int inFd, int outFd, off_t offset,
                            const std::function<bool()>& canceled) {
    std::unique_ptr<char[]> buffer;
    while (!canceled()) {
        if (!buffer)
            buffer.reset(new (std::nothrow) char[kCopyStep]);
        if (!buffer)
            return {ENOMEM};
        ssize_t got = read(inFd, buffer.get(), kCopyStep);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {errno};
        if (got == 0)
            return {};
        if (int error = writeAll(outFd, buffer.get(), static_cast<size_t>(got), offset))
            return {error};
        offset += got;
    }
    return {ECANCELED};
}

// Copies to the end of inFd; 0 or the system's error number.
int copyFrom(int inFd, int outFd, off_t offset, const std::function<bool()>& canceled,
             ZoKernelCopy kernelCopy) {
    CopyResult result = kernelCopyFrom(inFd, outFd, offset, canceled, kernelCopy);
    if (result.kernelCannotCopy)
        result = bufferedCopyFrom(inFd, outFd, offset, canceled);
    return result.error;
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
