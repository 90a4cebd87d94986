// The position and copy rules of the streams that keep all their bytes in one block (the
// memory stream and the mapped file), so both behave alike. Private to the platform layer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace blockstream {

// The new position of a seek; a position before the start is the start, one past the end stays.
inline int64_t SeekTo(int64_t position, int64_t size, int64_t offset, int origin) {
    int64_t p = origin == 0 ? offset : origin == 1 ? position + offset : size + offset;
    return p < 0 ? 0 : p;
}

inline int64_t ReadAt(const char* data, int64_t size, int64_t& position, void* buffer, int64_t count) {
    if (!data || count <= 0 || position >= size) return 0;
    int64_t n = std::min(count, size - position);
    std::memcpy(buffer, data + position, size_t(n));
    position += n;
    return n;
}

// A write into a block already large enough for position + count. A write after a seek past
// the end: the gap reads as zeros, not as bytes left there earlier.
inline void WriteAt(char* data, int64_t& size, int64_t& position, const void* buffer, int64_t count) {
    if (position > size) std::memset(data + size, 0, size_t(position - size));
    std::memcpy(data + position, buffer, size_t(count));
    position += count;
    if (position > size) size = position;
}

// A new logical size in a block already large enough: bytes added are zeros.
inline void Resize(char* data, int64_t& size, int64_t& position, int64_t newSize) {
    if (newSize > size) std::memset(data + size, 0, size_t(newSize - size));
    size = newSize;
    if (position > size) position = size;
}

}  // namespace blockstream
