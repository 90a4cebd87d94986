// BinHex 4.0 and its CRC-16.
#pragma once

#include <cstring>

#include "CoderBase64.h"

namespace wkcoding {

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
