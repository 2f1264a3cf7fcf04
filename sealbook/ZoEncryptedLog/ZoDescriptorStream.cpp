/*
 * Wraps a descriptor in an istream whose buffer refills 64 KiB at a time with read(), retrying on
 * EINTR; the stream owns the descriptor and closes it on destruction.
 */
#include "ZoDescriptorStream.h"

#include <unistd.h>

#include <cerrno>
#include <ios>

ZoDescriptorStream::ZoDescriptorStream(int fd) : std::istream(nullptr), fd_(fd), buffer_(fd) {
    rdbuf(&buffer_);
}

ZoDescriptorStream::~ZoDescriptorStream() {
    if (fd_ >= 0)
        ::close(fd_);
}

ZoDescriptorStream::Buffer::int_type ZoDescriptorStream::Buffer::underflow() {
    ssize_t got;
    do
        got = ::read(fd_, bytes_, sizeof bytes_);
    while (got < 0 && errno == EINTR);
    // An exception out of a stream buffer sets the stream's badbit.
    if (got < 0)
        throw std::ios_base::failure("read failed");
    if (got == 0)
        return traits_type::eof();
    // The first new byte is returned without being consumed.
    setg(bytes_, bytes_, bytes_ + got);
    return traits_type::to_int_type(*gptr());
}
