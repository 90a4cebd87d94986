// Shared by the transfer-encoding coders and the MIME writer: the size limit, bytes in
// place, progress reporting and the output buffer. Not part of the unit's interface.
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
// Largest output of any decoder (the cap on a whole mail): a small hostile body cannot make
// a large one.
constexpr int64_t MaxDecodedSize = int64_t(256) << 20;
extern const char* const DecodedTooLargeText;

// The platform's temporary mapped file (WkStrms.h), for a text or body too large for memory.
using ::NewTemporaryMappedFile;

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
    // `limit` bounds what this buffer writes (decoders pass MaxDecodedSize).
    TOutBuffer(TStream* target, int64_t expected, int64_t limit = MaxContentSize);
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
    [[noreturn]] void RaiseOverLimit() const;
    TStream* FTarget;
    TMemoryStream* FDirect = nullptr;
    int64_t FLimit = MaxContentSize;  // largest Position()
    bool FDecoding = false;
    bool FDrop = false;
    std::unique_ptr<uint8_t[]> FOwned;
    uint8_t* FBuf = nullptr;
    int64_t FCapacity = 0;
    int64_t FMinRoom = 0;
    int64_t FLen = 0;
    int64_t FBase = 0;
    int64_t FWritten = 0;
};

// The tail of a coder step: when a report is due at `position`, what was written
// is made visible and reported. Returns the abort flag.
inline bool StepDone(TCodingProgress& progress, TOutBuffer& out, int64_t position) {
    if (!progress.Due(position)) return progress.Aborted();
    out.Flush();
    return progress.Report(position);
}

// The end of a coder: the target holds exactly what was written, and the final
// position is reported.
inline void EndCoding(TCodingProgress& progress, TOutBuffer& out, int64_t position) {
    out.Finish();
    progress.Finish(position);
}

// A memory stream target gets its room at once instead of growing while written.
void ReserveFor(TStream* target, int64_t more);

}  // namespace wkcoding
