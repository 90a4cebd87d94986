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

// Appends bytes to a stream. A memory stream at its end (also one wrapped by a
// text stream) is written in place: its size is raised up front and cut back by
// Finish(), so the bytes are never copied twice. Any other stream gets them
// through a buffer. A text stream without storage drops them, as it drops writes.
class TOutBuffer {
public:
    // `expected` is about how much will be written: small outputs get a small buffer.
    TOutBuffer(TStream* target, int64_t expected);
    ~TOutBuffer();
    TOutBuffer(const TOutBuffer&) = delete;
    TOutBuffer& operator=(const TOutBuffer&) = delete;
    // Room for at least n bytes (n <= Capacity()) at the returned pointer.
    uint8_t* Reserve(int64_t n) {
        if (FCapacity - FLen < n) Flush(n);
        return FBuf + FLen;
    }
    void Commit(int64_t n) { FLen += n; }
    int64_t Capacity() const { return FMinRoom; }
    void Put(uint8_t b) {
        *Reserve(1) = b;
        ++FLen;
    }
    void Append(const void* data, int64_t n);
    // Makes what was written visible in the target (buffered mode); cheap in place.
    void Flush(int64_t room = 0);
    // Ends the writing: the target holds exactly what was written, positioned after it.
    void Finish();
    // Logical position in the target: what was there plus what was written.
    int64_t Position() const { return FBase + FWritten + FLen; }

private:
    TStream* FTarget;
    TMemoryStream* FDirect = nullptr;
    bool FDrop = false;
    std::unique_ptr<uint8_t[]> FOwned;
    uint8_t* FBuf = nullptr;
    int64_t FCapacity = 0;
    int64_t FMinRoom = 0;
    int64_t FLen = 0;
    int64_t FBase = 0;
    int64_t FWritten = 0;
};

// The name part of a path: after the last "/", "\" or ":".
AnsiString NamePart(const AnsiString& path);

}  // namespace wkcoding
