#pragma once

#include <istream>
#include <streambuf>

// An open descriptor read as a stream, and closed with it. A failed read
// sets badbit.
class ZoDescriptorStream : public std::istream {
public:
    explicit ZoDescriptorStream(int fd);
    ~ZoDescriptorStream() override;
    ZoDescriptorStream(const ZoDescriptorStream&) = delete;
    ZoDescriptorStream& operator=(const ZoDescriptorStream&) = delete;

    int descriptor() const { return fd_; }

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(int fd) : fd_(fd) {}

    protected:
        int_type underflow() override;

    private:
        int fd_;
        char bytes_[65536];
    };

    int fd_;
    Buffer buffer_;
};
