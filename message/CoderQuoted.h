// quoted-printable.
#pragma once

#include "CoderBuffer.h"

namespace wkcoding {

// quoted-printable: a line may not reach this many bytes before its CR.
constexpr int QpMaxLineBytes = 1000;
// quoted-printable encoder: soft line breaks keep lines at this many characters.
constexpr size_t QpLineChars = 74;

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

}  // namespace wkcoding
