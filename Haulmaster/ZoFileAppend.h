#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>

// The kernel's file-to-file copy, in the shape of copy_file_range.
using ZoKernelCopy = ssize_t (*)(int inFd, off64_t* inOffset, int outFd, off64_t* outOffset,
                                 size_t length, unsigned int flags);

// Appends what inFd holds from its position on behind the end of outFd,
// 4 MiB at a time: through the kernel copy while it works, through a buffer
// once the kernel says it cannot copy between the two files. canceled() is
// asked before each step. Returns 0, ECANCELED when canceled() stopped it,
// or the system's error number. On any failure outFd is cut back to its
// length before the call, so a retry never appends the data twice.
int ZoAppendFileData(int inFd, int outFd, const std::function<bool()>& canceled,
                     ZoKernelCopy kernelCopy = copy_file_range);
