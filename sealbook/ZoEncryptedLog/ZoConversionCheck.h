#pragma once

// Comparing an existing output with the conversion of its input, for a rerun
// that finds the two side by side. Internal to libsealbook.

#include <istream>
#include <streambuf>
#include <string>

// Whether the records of `records` decrypt under `rawKey`, to a clean end,
// to exactly the bytes of `plain`.
bool recordsDecryptTo(std::istream& records, const std::string& rawKey, std::istream& plain);

// An open descriptor read as a stream; the descriptor stays the caller's.
// A failed read sets badbit.
class ZoDescriptorStream : public std::istream {
public:
    explicit ZoDescriptorStream(int fd);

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

    Buffer buffer_;
};
