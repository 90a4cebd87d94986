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

// ------------------------------------------------------------ line sizes

// base64 and BinHex text: 19 groups of three bytes give a line of 76 characters.
constexpr int HextetLineBytes = 57;
constexpr int HextetLineChars = 76;
// uuencode: 45 bytes per line, so 61 characters with the length character.
constexpr int UULineBytes = 45;
// uuencode: at most 63 characters of data after the length character.
constexpr unsigned UUMaxLineChars = 63;
// quoted-printable: a line may not reach this many bytes before its CR.
constexpr int QpMaxLineBytes = 1000;
// quoted-printable encoder: soft line breaks keep lines at this many characters.
constexpr size_t QpLineChars = 74;

// ------------------------------------------------------------ byte kernels
// Bytes in, bytes out, with the state that a group, a run or a line leaves
// behind carried from one chunk to the next. The entity coders around them
// read `Body`, write the targets and report progress.

// Copies one line of in[pos..size) to `out` with CR LF (a CR right before the LF
// is dropped with it); returns the position after the line.
int64_t CopyLine(const uint8_t* in, int64_t size, int64_t pos, TOutBuffer& out);

// base64 text to bytes. Characters outside the alphabet are skipped; a group of
// four may span chunks.
class TBase64Decoder {
public:
    // Decodes in[pos..size), at most maxGroups groups, into out (room for
    // maxGroups * 3 + 32 bytes). Moves pos past what was read; returns the
    // bytes written.
    int64_t Step(const uint8_t* in, int64_t size, int64_t& pos, uint8_t* out, int64_t maxGroups);
    // The group cut short by the end of the text: two or three characters give
    // one or two bytes, fewer give nothing. Returns the bytes written.
    int Finish(uint8_t* out);

private:
    uint32_t FAcc = 0;
    int FCount = 0;
};

// quoted-printable text to bytes, whole lines at a time. The text is in memory
// as one block: the run of blanks that a CR cuts off is found by looking back
// over it.
class TQpDecoder {
public:
    TQpDecoder(const uint8_t* in, int64_t size);
    // Decodes lines into out (room for RoundRoom(chunk) bytes) until `chunk`
    // input bytes are passed or `reportAt` output bytes are written, at a line
    // end. Returns the bytes of the lines that ended. After a line of
    // QpMaxLineBytes bytes TooLong() is set and the lines before it are returned.
    int64_t Round(uint8_t* out, int64_t chunk, int64_t reportAt);
    static int64_t RoundRoom(int64_t chunk) { return 2 * chunk + QpMaxLineBytes + 66; }
    bool Done() const { return FDone; }
    bool TooLong() const { return FTooLong; }
    // The last line of the round gave output (a report may be due).
    bool LastNonEmpty() const { return FLastNonEmpty; }
    int64_t Position() const { return FPos; }

private:
    const uint8_t* FIn;
    int64_t FSize;
    int64_t FPos = 0;
    bool FDone = false;
    bool FTooLong = false;
    bool FLastNonEmpty = false;
};

// quoted-printable encoder: LINE is the output line being built, WORD the text
// not yet placed on it.
class TQpEncoder {
public:
    TQpEncoder();
    void Step(const uint8_t* in, int64_t n, TOutBuffer& out);
    // Places what is pending and ends the line hard.
    void Finish(TOutBuffer& out);

private:
    void PlaceWord(TOutBuffer& out);
    void EndSoft(TOutBuffer& out);
    void EndHard(TOutBuffer& out);
    AnsiString FWord, FLine;
};

// Bytes to 6-bit characters of a 64-character alphabet, a line at a time.
class THextetEncoder {
public:
    explicit THextetEncoder(const char* alphabet);
    // One full line: 57 bytes of s as 76 characters and CR LF. Reads up to 8
    // bytes past the 57 only while they are part of the source's line.
    uint8_t* Line(const uint8_t* s, uint8_t* o) const;
    // Groups of three bytes, from s, to characters at o; returns the end.
    char* Groups(const uint8_t* s, int64_t groups, char* o) const;
    const char* Alphabet() const { return FAlphabet; }
    // Line(), inlined into the coder's loop (defined in its file only).
    uint8_t* LineInline(const uint8_t* s, uint8_t* o) const;

private:
    const char* FAlphabet;
    bool FWide = false;
    uint16_t FPair[4096];  // two characters per 12 bits
};

// uuencode: one line for n (1 to 45) bytes, length character first, CR LF last.
uint8_t* UUEncodeLine(const uint8_t* block, int n, uint8_t* o);
// uuencode: `count` characters to bytes; returns the bytes written.
unsigned UUDecodeChars(const uint8_t* s, unsigned count, uint8_t* bytes);

// BinHex run-length marker: the byte 0x90 followed by a count, or by 0 for the
// byte 0x90 itself.
constexpr uint8_t BinHexRunMarker = 0x90;
constexpr int BinHexMaxRun = 255;
// No BinHex stream expands to more than this many times its encoded text.
constexpr int64_t BinHexMaxExpansion = 32;

// CRC-16 of BinHex: polynomial 0x1021 over the bytes and two zero bytes, equal
// to the XMODEM CRC of the bytes alone.
class TBinHexCrc {
public:
    void Update(const uint8_t* p, int64_t n);
    void Repeat(uint8_t b, int64_t n);
    uint16_t Value() const { return FCrc; }

private:
    uint16_t FCrc = 0;
};

// Run-length step of the BinHex encoder. The previous byte starts at 0, as the
// expander expects. Writes at most 2 * n + 4 bytes per Step, 4 for Finish.
class TBinHexRunEncoder {
public:
    uint8_t* Step(const uint8_t* in, int64_t n, uint8_t* out);
    uint8_t* Finish(uint8_t* out);
    // True while a run is open: the step that began it has not ended.
    bool InRun() const { return FRun > 0; }

private:
    uint8_t FPrev = 0;
    int FRun = 0;  // bytes of the open run, counted from the one that began it
};

// BinHex 6-bit text to bytes: CR and LF skipped, any other character outside
// the alphabet raises "Invalid BinHex character".
class TBinHexTextDecoder {
public:
    // Writes at most (n + 3) / 4 * 3 bytes; returns the end.
    uint8_t* Step(const uint8_t* in, int64_t n, uint8_t* out);
    // The leftover group: one character raises "One odd character", two or three
    // give one or two bytes. Returns the end.
    uint8_t* Finish(uint8_t* out);
    // Characters in the leftover group.
    int Pending() const { return FCount; }

private:
    uint32_t FAcc = 0;
    int FCount = 0;
};

// BinHex run-length expansion: hands the expanded bytes to the sink in order,
// as spans of the input (sink.Bytes(p, n)) and as runs (sink.Run(b, n)). A
// marker with no count after it adds nothing.
class TBinHexRunExpander {
public:
    template <typename Sink>
    void Step(const uint8_t* in, int64_t n, Sink& sink) {
        int64_t i = 0;
        if (FMarker && n > 0) {
            FMarker = false;
            Count(in[i++], sink);
        }
        while (i < n) {
            const void* m = memchr(in + i, BinHexRunMarker, size_t(n - i));
            int64_t end = m ? static_cast<const uint8_t*>(m) - in : n;
            if (end > i) {
                sink.Bytes(in + i, end - i);
                FPrev = in[end - 1];
            }
            if (!m) break;
            i = end + 1;
            if (i >= n) {
                FMarker = true;
                break;
            }
            Count(in[i++], sink);
        }
    }
    // True when the chunk ended between a marker and its count.
    bool MarkerPending() const { return FMarker; }

private:
    template <typename Sink>
    void Count(uint8_t count, Sink& sink) {
        if (count == 0) {
            sink.Run(BinHexRunMarker, 1);
            FPrev = BinHexRunMarker;
        } else if (count > 1) {
            sink.Run(FPrev, count - 1);
        }
    }
    uint8_t FPrev = 0;
    bool FMarker = false;
};

// The fixed part of a BinHex stream: name length, name, version, type, creator,
// flags, the two fork lengths and the header CRC.
struct TBinHexHeader {
    static constexpr int FixedBytes = 19;  // version to resource fork length
    // Bytes of the header with its CRC, known once the first byte is.
    static constexpr int64_t Size(uint8_t nameLength) { return 1 + int64_t(nameLength) + FixedBytes + 2; }
    // Reads the header from its bytes (Size() of them); raises "Bad header CRC".
    void Parse(const uint8_t* h);
    int64_t Length = 0;  // with its CRC: where the data fork starts
    uint64_t DataLength = 0;
    uint64_t ResourceLength = 0;
    // Where the stream that the header announces ends.
    uint64_t End() const { return uint64_t(Length) + DataLength + 2 + ResourceLength + 2; }
};

}  // namespace wkcoding
