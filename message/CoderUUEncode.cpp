// uuencode: lines of 45 bytes as 61 characters, "begin" and "end" around them.
#include <algorithm>
#include <climits>
#include <cstring>

#include "CoderUUEncode.h"
#include "WkMsg.h"

using namespace wkcoding;

namespace {
// A value of 0 is written as a grave accent rather than a blank. UUValue below reads both back as
// 0: the grave accent is 0x60, and (0x60 - 0x20) & 63 = 0.
inline uint8_t UUChar(unsigned v) { return v == 0 ? '`' : uint8_t(0x20 + v); }
inline unsigned UUValue(uint8_t c) { return unsigned(c - 0x20) & 63; }
}  // namespace

namespace {

// The line kernels, inlined into the coder loops.
inline __attribute__((always_inline)) uint8_t* UUEncodeLineInline(const uint8_t* block, int n, uint8_t* o) {
    *o++ = UUChar(unsigned(n));
    int i = 0;
    // Each full group of three bytes gives four characters. A 45-byte line is 15 groups, so 60
    // characters plus the length character make 61.
    for (; i + 3 <= n; i += 3) {
        uint8_t b1 = block[i], b2 = block[i + 1], b3 = block[i + 2];
        *o++ = UUChar(b1 >> 2);
        *o++ = UUChar(((b1 << 4) | (b2 >> 4)) & 63);
        *o++ = UUChar(((b2 << 2) | (b3 >> 6)) & 63);
        *o++ = UUChar(b3 & 63);
    }
    // One or two leftover bytes give two or three characters with no padding. The decoder works
    // out the character count from the length character alone.
    if (n - i == 1) {
        uint8_t b1 = block[i];
        *o++ = UUChar(b1 >> 2);
        *o++ = UUChar((b1 << 4) & 0x30);
    } else if (n - i == 2) {
        uint8_t b1 = block[i], b2 = block[i + 1];
        *o++ = UUChar(b1 >> 2);
        *o++ = UUChar(((b1 << 4) & 0x30) | (b2 >> 4));
        *o++ = UUChar((b2 << 2) & 0x3C);
    }
    *o++ = '\r';
    *o++ = '\n';
    return o;
}

// `bytes` has room for one byte more than the characters give (a group is
// stored as four bytes, the fourth overwritten by the next).
inline __attribute__((always_inline)) unsigned UUDecodeCharsInline(const uint8_t* s, unsigned count, uint8_t* bytes) {
    uint8_t* w = bytes;
    unsigned k = 0;
    for (; k + 4 <= count; k += 4, w += 3) {
        // Four 6-bit values make 24 bits. Shifting left by 8 and byte-swapping makes the memcpy
        // store them high byte first.
        uint32_t v = (UUValue(s[k]) << 18) | (UUValue(s[k + 1]) << 12) | (UUValue(s[k + 2]) << 6) | UUValue(s[k + 3]);
        uint32_t be = __builtin_bswap32(v << 8);
        memcpy(w, &be, 4);
    }
    // A trailing two or three characters give one or two bytes. A single leftover character gives
    // none.
    if (count - k >= 2) {
        unsigned a = UUValue(s[k]), b = UUValue(s[k + 1]);
        *w++ = uint8_t((a << 2) | (b >> 4));
        if (count - k == 3) *w++ = uint8_t((b << 4) | (UUValue(s[k + 2]) >> 2));
    }
    return unsigned(w - bytes);
}

}  // namespace

namespace wkcoding {

uint8_t* UUEncodeLine(const uint8_t* block, int n, uint8_t* o) { return UUEncodeLineInline(block, n, o); }

unsigned UUDecodeChars(const uint8_t* s, unsigned count, uint8_t* bytes) {
    return UUDecodeCharsInline(s, count, bytes);
}

}  // namespace wkcoding

void TWkMimeEntity::EncodeUUEncode(TStream* Source, const AnsiString& Name) {
    // Each 45-byte block becomes at most 63 output bytes (61 characters plus CR LF), so 64 per
    // block plus extra room covers the begin and end lines.
    TOutBuffer out(Body, Source->GetSize() / UULineBytes * 64 + 160);
    // A line break inside the name would end the begin line early.
    const AnsiString name = ReplaceLineBreaks(Name, '_');
    AnsiString head = "begin 600 " + name + "\r\n";
    out.Append(head.data(), int64_t(head.size()));

    const int64_t total = Source->GetSize();
    int64_t position = Source->GetPosition();
    TCodingProgress progress(this, total);
    uint8_t block[UULineBytes];
    for (;;) {
        int n = 0;
        // Short reads are retried until the block is full. A block that stays short means the
        // source is exhausted, so the loop ends after encoding it.
        while (n < UULineBytes) {
            int64_t r = Source->Read(block + n, UULineBytes - n);
            if (r <= 0) break;
            n += int(r);
        }
        if (n == 0) break;
        position += n;
        // A line needs at most 1 + 60 + 2 = 63 bytes.
        uint8_t* o = out.Reserve(64);
        out.Commit(UUEncodeLineInline(block, n, o) - o);
        if (StepDone(progress, out, position)) break;
        if (n < UULineBytes) break;
    }
    // The grave accent line is a line of length 0, written before "end".
    out.Append("`\r\nend\r\n", 8);
    EndCoding(progress, out, position);
}

void TWkMimeEntity::DecodeUUEncode(TStream* Target) {
    TRawView view = RawView(Body);
    const uint8_t* in = view.Data;
    const int64_t size = in ? view.Size : 0;
    TCodingProgress progress(this, size);
    TOutBuffer out(Target, size / 4 * 3 + 64, MaxDecodedSize);
    int64_t pos = 0;
    uint8_t bytes[64];
    for (;;) {
        while (pos < size && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
        if (progress.Aborted() || pos >= size) break;
        unsigned len = UUValue(in[pos]);
        // A length worth 0 (blank or grave accent) or the "end" line ends the data.
        if (len == 0) break;
        // The "end" line needs its own test because 'e' has the value 5, not 0.
        if (size - pos >= 3 && memcmp(in + pos, "end", 3) == 0 &&
            (size - pos == 3 || in[pos + 3] == '\r' || in[pos + 3] == '\n'))
            break;
        // Without this skip, a "begin" line would be decoded as data, since 'b' gives a length of
        // 2.
        if (size - pos >= 6 && memcmp(in + pos, "begin ", 6) == 0) {
            while (pos < size && in[pos] != '\r' && in[pos] != '\n') ++pos;
            continue;
        }
        ++pos;
        // This is the number of characters that carry len bytes, rounded up. For len = 45 it is
        // 182 / 3 = 60, for len = 1 it is 2, and for len = 2 it is 3.
        unsigned count = (4 * len + 2) / 3;
        if (count > UUMaxLineChars || int64_t(count) > size - pos) {
            out.Flush();  // the lines decoded so far stay in the target
            throw EWkBaseException("Count <> Len or Count > 63");
        }
        unsigned o = UUDecodeCharsInline(in + pos, count, bytes);
        pos += count;
        out.Append(bytes, std::min(o, len));
        StepDone(progress, out, out.Position());
        while (pos < size && in[pos] != '\r' && in[pos] != '\n') ++pos;
    }
    EndCoding(progress, out, out.Position());
    // The body is left positioned where decoding stopped: at the length character of the line that
    // ended the loop, or at the end of the data.
    Body->SetPosition(pos);
}
