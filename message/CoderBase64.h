// base64, and the 6-bit character encoder that base64 and BinHex share.
#pragma once

#include "CoderBuffer.h"

namespace wkcoding {

// base64 and BinHex text: 19 groups of three bytes give a line of 76 characters.
constexpr int HextetLineBytes = 57;
constexpr int HextetLineChars = 76;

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

}  // namespace wkcoding
