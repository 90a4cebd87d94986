// The coders' shared parts: the size limit, bytes in place, progress and the output buffer.
#include <algorithm>
#include <climits>
#include <cstring>

#include "CoderBuffer.h"
#include "WkMsg.h"
#include "WkUtils.h"

namespace wkcoding {

// Holds what every coder shares: the size limits and their exceptions, a view of a stream's bytes,
// progress throttling and the output buffer. TCodingProgress reports only where the root entity's
// percentage reaches the next multiple of ten, each time working out the next such position from
// the last one reported. TOutBuffer either writes straight into a memory stream that is at its
// end, raising its size ahead and cutting it back in Finish or the destructor, or gathers bytes in
// its own block and writes them to the target on Flush. Callers fill it with Reserve/Commit, Put
// or Append, call Flush before a progress report and Finish once at the end.
const char* const TooLargeText = "Content exceeds the 2 GiB limit";

void RaiseTooLarge() { throw EWkBaseException(TooLargeText); }

const char* const DecodedTooLargeText = "Decoded content exceeds the 256 MiB limit";

TRawView RawView(TStream* stream) {
    TRawView v;
    if (!stream) return v;
    // DirectMemory may be null; callers then read the stream or treat it as empty.
    v.Data = reinterpret_cast<const uint8_t*>(stream->DirectMemory());
    v.Size = stream->GetSize();
    if (v.Size < 0) v.Size = 0;
    return v;
}

TRawView WholeStream(TStream* stream, std::unique_ptr<uint8_t[]>& scratch) {
    TRawView v = RawView(stream);
    if (v.Data || v.Size == 0) return v;
    if (v.Size > MaxContentSize) RaiseTooLarge();
    scratch.reset(new uint8_t[size_t(v.Size)]);
    int64_t keep = stream->GetPosition();
    stream->SetPosition(0);
    int64_t got = 0;
    while (got < v.Size) {
        // A short or failed read stops the loop, and Size then counts only the bytes actually
        // read.
        int64_t n = stream->Read(scratch.get() + got, v.Size - got);
        if (n <= 0) break;
        got += n;
    }
    stream->SetPosition(keep);
    v.Data = scratch.get();
    v.Size = got;
    return v;
}

TCodingProgress::TCodingProgress(TWkMimeEntity* entity, int64_t total)
    : FEntity(entity), FRoot(entity), FTotal(total), FNext(0) {
    while (FRoot->ParentEntity && FRoot->ParentEntity != FRoot) FRoot = FRoot->ParentEntity;
    // Walks up to the topmost entity; an entity that is its own parent also ends the walk.
    if (FTotal <= 0) FNext = INT64_MAX;  // nothing to report against
}

// Truncates, clamped to 0..100: position 299 of 1000 gives 29, not 30.
static int PercentOf(int64_t pos, int64_t total) {
    double pct = double(pos) / double(total) * 100.0;
    if (pct >= 100.0) return 100;
    if (pct <= 0.0) return 0;
    return int(pct);
}

// With the root at 27, tens is 2 and want is 30; for a total of 1000, p starts at 300,
// PercentOf(299) is 29, so FNext stays at 300.
void TCodingProgress::ComputeNext() {
    int tens = FRoot->ReportedProgress / 10;
    if (tens >= 10) {
        FNext = INT64_MAX;
        return;
    }
    int want = (tens + 1) * 10;
    // Smallest position whose percentage reaches `want`; start from the exact
    // quotient and settle the rounding with the same formula the entity uses.
    int64_t p = int64_t((__int128)want * FTotal / 100);
    while (p > 0 && PercentOf(p - 1, FTotal) >= want) --p;
    while (PercentOf(p, FTotal) < want) ++p;
    // Keeps FNext strictly after the last report, so a report is never due twice at the same
    // position.
    if (p <= FLast) p = FLast + 1;
    FNext = p;
}

bool TCodingProgress::Report(int64_t position) {
    if (FTotal <= 0) return FAbort;
    // The entity's handler takes int values, so the position and the total are capped at
    // INT32_MAX.
    int64_t pos = std::min<int64_t>(position, INT32_MAX);
    FEntity->DoOnCodingProgress(int(pos), int(std::min<int64_t>(FTotal, INT32_MAX)), FAbort);
    FLast = position;
    ComputeNext();
    return FAbort;
}

bool TCodingProgress::Finish(int64_t position) {
    // Skipped after an abort, and when this position was already reported.
    if (FTotal <= 0 || FAbort || position == FLast) return FAbort;
    return Report(position);
}

TOutBuffer::TOutBuffer(TStream* target, int64_t expected, int64_t limit) : FTarget(target) {
    // Only the message differs: any limit below MaxContentSize counts as decoding.
    FDecoding = limit < MaxContentSize;
    expected = std::clamp<int64_t>(expected, 0, std::min(limit, MaxContentSize));
    TStream* inner = target;
    if (auto* text = dynamic_cast<TWkAnsiTextStream*>(target)) {
        inner = text->GetStream();
        if (!inner) FDrop = true;
        // Its buffers go first: pending writes out, read-ahead dropped.
        else
            text->Seek(0, soFromCurrent);
    }
    auto* ms = dynamic_cast<TMemoryStream*>(inner);
    // Direct mode only when appending at the stream's end and the output is expected to be large.
    if (ms && expected >= 16384 && ms->GetPosition() == ms->GetSize()) {
        FDirect = ms;
        FBase = ms->GetSize();
        FLimit = std::min(MaxContentSize, FBase + limit);
        FCapacity = expected + 256;
        FMinRoom = 1 << 16;
        // The size is raised now; Finish or the destructor cuts it back to FBase + FLen.
        ms->SetSizeUninitialized(FBase + FCapacity);
        FBuf = reinterpret_cast<uint8_t*>(ms->Memory()) + FBase;
        return;
    }
    FBase = target && !FDrop ? target->GetPosition() : 0;
    FLimit = std::min(MaxContentSize, FBase + limit);
    FCapacity = FMinRoom = std::clamp<int64_t>(expected, 4096, 256 << 10);
    FOwned.reset(new uint8_t[size_t(FCapacity) + 16]);
    FBuf = FOwned.get();
}

void TOutBuffer::RaiseOverLimit() const {
    if (FDecoding) throw EWkBaseException(DecodedTooLargeText);
    RaiseTooLarge();
}

TOutBuffer::~TOutBuffer() {
    // After an exception the target keeps what was written so far.
    if (FDirect) {
        FDirect->SetSize(FBase + FLen);
        FDirect->SetPosition(FBase + FLen);
    }
}

void TOutBuffer::Append(const void* data, int64_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (n <= FCapacity - FLen) {
        memcpy(FBuf + FLen, p, size_t(n));
        FLen += n;
        return;
    }
    if (!FDirect) {
        Flush();
        // After the flush, data at least as large as the buffer is written to the target without
        // being copied into it.
        if (n >= FCapacity) {
            if (FBase + FWritten + n > FLimit) RaiseOverLimit();
            if (FTarget && !FDrop) FTarget->WriteBuffer(p, n);
            FWritten += n;
            return;
        }
    } else {
        Flush(n);
    }
    memcpy(FBuf + FLen, p, size_t(n));
    FLen += n;
}

void TOutBuffer::Flush(int64_t room) {
    if (FDirect) {
        if (FCapacity - FLen >= room) return;
        // Grow in place: the stream's memory may move.
        int64_t cap = std::max<int64_t>(FCapacity + FCapacity / 2, FLen + room + 65536);
        // Growth stops 64 KiB past the limit, and an exception is raised only when the bytes asked
        // for would pass the limit itself.
        if (FBase + cap > FLimit + 65536) {
            if (FBase + FLen + room > FLimit) RaiseOverLimit();
            cap = FLimit + 65536 - FBase;
        }
        FDirect->SetSizeUninitialized(FBase + cap);
        FBuf = reinterpret_cast<uint8_t*>(FDirect->Memory()) + FBase;
        FCapacity = cap;
        return;
    }
    if (FLen == 0) return;
    if (FBase + FWritten + FLen > FLimit) RaiseOverLimit();
    if (FTarget && !FDrop) FTarget->WriteBuffer(FBuf, FLen);
    FWritten += FLen;
    FLen = 0;
}

void TOutBuffer::Finish() {
    if (FDirect) {
        if (FBase + FLen > FLimit) RaiseOverLimit();
        FDirect->SetSize(FBase + FLen);
        FDirect->SetPosition(FBase + FLen);
        FDirect = nullptr;
        // Keeps Position() unchanged now that FDirect is cleared.
        FWritten = FLen;
        FLen = 0;
        return;
    }
    Flush();
}

// A memory stream target gets its room at once instead of growing while written.
void ReserveFor(TStream* target, int64_t more) {
    if (auto* ms = dynamic_cast<TMemoryStream*>(target))
        if (more > 0) ms->SetCapacity(ms->GetPosition() + std::min<int64_t>(more, MaxContentSize));
}

}  // namespace wkcoding
