/*
 * Default stream behaviour built only on Read, Write and Seek. The size is found by seeking, the
 * Buffer calls turn short transfers into exceptions, and CopyFrom copies either straight from a
 * source's in-memory bytes or through a bounded buffer.
 */
#include "Stream.h"

#include "SysUtils.h"

#include <algorithm>
#include <vector>

void TStream::SetSize(int64_t) {}

int64_t TStream::GetSize() {
    // Seeks to the end and back, so the caller's position is kept; the end offset is the size.
    int64_t pos = Seek(0, soFromCurrent);
    int64_t size = Seek(0, soFromEnd);
    Seek(pos, soFromBeginning);
    return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
    if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
    if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream* source, int64_t count) {
    if (count == 0) {
        source->SetPosition(0);
        count = source->GetSize();
    }
    if (count <= 0) return 0;
    // An in-memory source is written in one piece from its own bytes, then advanced as a read
    // would advance it.
    if (char* mem = source->DirectMemory()) {
        int64_t pos = source->GetPosition();
        int64_t avail = source->GetSize() - pos;
        if (avail < count) throw EReadError("Stream read error");
        WriteBuffer(mem + pos, count);
        source->Seek(count, soFromCurrent);
        return count;
    }
    const int64_t CopyChunk = 1 << 16;
    // The buffer is at most 64 KiB and never larger than the copy, so copying 10 bytes allocates
    // 10.
    std::vector<char> buf(size_t(std::min(count, CopyChunk)));
    int64_t left = count;
    while (left > 0) {
        int64_t n = std::min(left, int64_t(buf.size()));
        source->ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return count;
}
