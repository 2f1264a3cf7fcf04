#pragma once

// Walks from record to record of the encrypted log by their length fields
// alone, over a file or over records held in memory: the one walk of the
// sink's checks of where a log's whole records end. Internal to libsealbook.

#include <cstddef>
#include <cstdint>
#include <vector>

class ZoRecordWalk {
public:
    enum class Step {
        // A record that lies whole within the walk: start(), length(); at()
        // is its end.
        record,
        // The walk has reached its end, after a whole record.
        end,
        // The record at at() does not end within the walk, or not even its
        // length field does.
        truncated,
        // The record at at() has a length no reader takes (length()).
        invalidLength,
        // The file could not be read, or ended before the walk's end.
        readError,
    };

    // The records of the file open on `fd` from `from`, a record boundary,
    // up to `to`, read in blocks. Only their length fields are read.
    ZoRecordWalk(int fd, std::uintmax_t from, std::uintmax_t to);
    // The records in the `size` bytes at `bytes`, which start with one.
    ZoRecordWalk(const void* bytes, std::size_t size);

    ZoRecordWalk(const ZoRecordWalk&) = delete;
    ZoRecordWalk& operator=(const ZoRecordWalk&) = delete;

    // Whether the `size` bytes just before the walk's start are `expected`;
    // a file walk reads them with its first block. Call before next().
    bool follows(const unsigned char* expected, std::size_t size);

    Step next();

    std::uintmax_t start() const { return start_; }
    std::uint32_t length() const { return length_; }
    // Where the next record begins; where the walk stopped once it has.
    std::uintmax_t at() const { return at_; }

private:
    // The `size` bytes at `offset`, within the walk's bytes; null when they
    // cannot be read.
    const unsigned char* bytesAt(std::uintmax_t offset, std::size_t size);

    int fd_ = -1;
    const unsigned char* memory_ = nullptr;
    std::uintmax_t to_;
    std::uintmax_t at_;
    std::uintmax_t start_;
    std::uint32_t length_ = 0;
    // A file walk's last block read.
    std::vector<unsigned char> block_;
    std::uintmax_t blockStart_ = 0;
    std::size_t blockSize_ = 0;
};
