/*
 * Steps through length-prefixed records, either over a file read in blocks or over bytes in
 * memory, and reports each whole record's span or why the walk stopped. Both next() and follows()
 * get their bytes from bytesAt. It serves memory directly, or serves a file from a cached block
 * that is refilled at the requested offset when the span lies outside it.
 */
#include "ZoRecordWalk.h"

#include "ZoEncryptedLogRecord.h"
#include "ZoFileRead.h"

#include <algorithm>
#include <cstring>

namespace {

// Enough to read a run of short records' lengths with few calls.
constexpr std::size_t BlockSize = 64 * 1024;

} // namespace

ZoRecordWalk::ZoRecordWalk(int fd, std::uintmax_t from, std::uintmax_t to)
    : fd_(fd), to_(to), at_(from), start_(from) {}

ZoRecordWalk::ZoRecordWalk(const void* bytes, std::size_t size)
    : memory_(static_cast<const unsigned char*>(bytes)), to_(size), at_(0), start_(0) {}

const unsigned char* ZoRecordWalk::bytesAt(std::uintmax_t offset, std::size_t size) {
    // Testing to_ - offset < size, rather than offset + size > to_, cannot overflow; any span
    // reaching past the walk's end gives null.
    if (offset > to_ || to_ - offset < size)
        return nullptr;
    if (memory_ != nullptr)
        return memory_ + offset;
    if (offset >= blockStart_ && offset + size <= blockStart_ + blockSize_)
        return block_.data() + (offset - blockStart_);
    // Reads at least BlockSize but never past to_. For example, offset 10 with to_ 100 reads 90
    // bytes, so later short records' length fields come from the same block.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uintmax_t>(std::max(BlockSize, size), to_ - offset));
    if (block_.size() < want)
        block_.resize(want);
    const std::size_t got = readAt(fd_, offset, block_.data(), want);
    blockStart_ = offset;
    blockSize_ = got;
    // A short read still becomes the cached block; only a span it does not cover gives null, which
    // next() reports as readError.
    return got >= size ? block_.data() : nullptr;
}

bool ZoRecordWalk::follows(const unsigned char* expected, std::size_t size) {
    if (size == 0)
        return true;
    if (size > at_)
        return false;
    const unsigned char* bytes = bytesAt(at_ - size, size);
    return bytes != nullptr && std::memcmp(bytes, expected, size) == 0;
}

ZoRecordWalk::Step ZoRecordWalk::next() {
    start_ = at_;
    if (at_ == to_)
        return Step::end;
    // Checking room first keeps the subtraction below from underflowing.
    if (to_ - at_ < ZoRecordLengthSize)
        return Step::truncated;
    const unsigned char* field = bytesAt(at_, ZoRecordLengthSize);
    if (field == nullptr)
        return Step::readError;
    length_ = getRecordLength(field);
    if (!isValidRecordLength(length_))
        return Step::invalidLength;
    if (to_ - at_ - ZoRecordLengthSize < length_)
        return Step::truncated;
    at_ += ZoRecordLengthSize + length_;
    return Step::record;
}
