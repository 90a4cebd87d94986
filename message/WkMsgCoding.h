// Internal helpers shared by the transfer-encoding coders and the MIME writer.
// Not part of the unit's interface.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "WkMsg.h"

namespace wkcoding {

// Largest content any text, body or coder output may reach (32-bit sizes).
constexpr int64_t MaxContentSize = 0x7FFFFFFF;
// Text of the exception raised when that size would be passed.
extern const char* const TooLargeText;
[[noreturn]] void RaiseTooLarge();

// Bytes of a stream in place: a memory stream, a mapped file or a text stream
// over one of them. Null when the stream keeps no bytes in memory.
struct TRawView {
    const uint8_t* Data = nullptr;
    int64_t Size = 0;
};
TRawView RawView(TStream* stream);

// All of a stream's bytes from offset 0: in place when possible, else read into
// `scratch`.
TRawView WholeStream(TStream* stream, std::unique_ptr<uint8_t[]>& scratch);

// Progress reporting without calling the entity for every step: the coder asks
// Due(position) (a compare), and Report() only when it is true. The entity's own
// percentage rule is followed exactly: the first step is always reported (a
// percentage below 10 starts a new series), then every step at which the tens
// digit of the percentage rises, so the handler sees the same calls, values and
// abort points as with a report after every step.
class TCodingProgress {
public:
    TCodingProgress(TWkMimeEntity* entity, int64_t total);
    bool Due(int64_t position) const { return position >= FNext; }
    // Reports (position, total); returns the abort flag.
    bool Report(int64_t position);
    // First position at which Due() is true.
    int64_t Next() const { return FNext; }
    // Reports the end position once, so that the root's percentage is the final one.
    bool Finish(int64_t position);
    bool Aborted() const { return FAbort; }

private:
    void ComputeNext();
    TWkMimeEntity* FEntity;
    TWkMimeEntity* FRoot;
    int64_t FTotal;
    int64_t FNext;
    int64_t FLast = -1;
    bool FAbort = false;
};

// Appends bytes to a stream through a large buffer.
class TOutBuffer {
public:
    explicit TOutBuffer(TStream* target, int64_t capacity = 1 << 20);
    ~TOutBuffer();
    // Room for at least n bytes (n <= capacity) at the returned pointer.
    uint8_t* Reserve(int64_t n) {
        if (FCapacity - FLen < n) Flush();
        return FBuf.get() + FLen;
    }
    void Commit(int64_t n) { FLen += n; }
    void Put(uint8_t b) {
        if (FLen == FCapacity) Flush();
        FBuf[FLen++] = b;
    }
    void Append(const void* data, int64_t n);
    void Flush();
    // Logical position in the target: what was there plus what is buffered.
    int64_t Position() const { return FBase + FWritten + FLen; }
    int64_t Written() const { return FWritten + FLen; }

private:
    TStream* FTarget;
    std::unique_ptr<uint8_t[]> FBuf;
    int64_t FCapacity;
    int64_t FLen = 0;
    int64_t FBase;
    int64_t FWritten = 0;
};

// The name part of a path: after the last "/", "\" or ":".
AnsiString NamePart(const AnsiString& path);

}  // namespace wkcoding
