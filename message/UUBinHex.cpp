// uuencode and BinHex 4.0 coders with the BinHex CRC-16.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "WkMsg.h"
#include "WkMsgCoding.h"

using namespace wkcoding;

// ----------------------------------------------------------------------- CRC

void UpdateBinHexCrc(uint8_t Byte, uint16_t& Crc) {
    // Shifts the byte into the register one bit at a time, high bit first. When the bit shifted
    // out of the top was set, 0x1021 is folded in. Crc is updated in place, so callers chain one
    // call per byte.
    for (int i = 0; i < 8; ++i) {
        bool top = (Crc & 0x8000) != 0;
        Crc = uint16_t((Crc << 1) | ((Byte >> 7) & 1));
        if (top) Crc ^= 0x1021;
        Byte = uint8_t(Byte << 1);
    }
}

namespace {

// The augmented CRC over bytes + 00 00 equals the plain XMODEM CRC-16, which a
// table computes a byte at a time.
struct TCrcTable {
    // T[i] is the register after shifting byte i through eight polynomial rounds from zero. For
    // example, T[1] is 0x1021: 0x0100 reaches 0x8000 after seven shifts, and the eighth carries
    // out and folds in 0x1021.
    uint16_t T[256];
    TCrcTable() {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = uint16_t(i << 8);
            for (int k = 0; k < 8; ++k) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
            T[i] = c;
        }
    }
};
// The table is built once, on first use, as a function-local static, and every later call shares
// it.
const TCrcTable& CrcTable() {
    static const TCrcTable t;
    return t;
}

// Starts from 0 and folds in one byte per step. The register's high byte XOR the input byte picks
// the entry, which is XORed with the low byte moved up. The single byte 01 gives T[1], 0x1021, and
// n of 0 gives 0.
uint16_t Crc16(const uint8_t* p, int64_t n) {
    const uint16_t* T = CrcTable().T;
    uint16_t crc = 0;
    for (int64_t i = 0; i < n; ++i) crc = uint16_t((crc << 8) ^ T[((crc >> 8) ^ p[i]) & 0xFF]);
    return crc;
}

}  // namespace

// Computes the CRC of bytes [Start, End) and throws for any offset outside 0..size or for Start
// past End. When the whole range is read, both paths leave the position at End, so EncodeBinHex
// can keep appending.
uint16_t BinHexCrcOfRange(TStream* Stream, int64_t Start, int64_t End) {
    int64_t size = Stream->GetSize();
    if (Start < 0 || End < 0 || Start > size || End > size || Start > End)
        throw EWkBaseException("Invalid stream offset");
    TRawView v = RawView(Stream);
    // When the bytes are reachable in memory, the range is hashed without reading it through the
    // stream. The position is still moved to End to match the read path.
    if (v.Data) {
        Stream->SetPosition(End);
        return Crc16(v.Data + Start, End - Start);
    }
    const uint16_t* T = CrcTable().T;
    uint16_t crc = 0;
    Stream->SetPosition(Start);
    // Other streams are read in 64 KiB chunks. A read returning 0 or less ends the loop, and the
    // CRC then covers only the bytes read.
    uint8_t buf[65536];
    int64_t left = End - Start;
    while (left > 0) {
        int64_t n = Stream->Read(buf, std::min<int64_t>(left, sizeof buf));
        if (n <= 0) break;
        for (int64_t i = 0; i < n; ++i) crc = uint16_t((crc << 8) ^ T[((crc >> 8) ^ buf[i]) & 0xFF]);
        left -= n;
    }
    return crc;
}

// ------------------------------------------------------------------ uuencode

namespace {
// Values 1..63 become 0x21..0x5F, but 0 becomes the grave accent instead of a space, so encoded
// lines hold no blanks.
inline char UUChar(unsigned v) { return v == 0 ? '`' : char(0x20 + v); }
}  // namespace

void TWkMimeEntity::EncodeUUEncode(TStream* Source, const AnsiString& Name) {
    // The reserve guess allows 64 bytes per 45-byte input line (one length character, 60 data
    // characters and CRLF make 63), plus room for the begin and end lines.
    TOutBuffer out(Body, Source->GetSize() / 45 * 64 + 160);
    // A line break inside the name would end the begin line early.
    AnsiString name = Name;
    std::replace(name.begin(), name.end(), '\r', '_');
    std::replace(name.begin(), name.end(), '\n', '_');
    AnsiString head = "begin 600 " + name + "\r\n";
    out.Append(head.data(), int64_t(head.size()));

    const int64_t total = Source->GetSize();
    // Progress is measured against the full size but starts from the current offset, so a source
    // read from its middle reports from there on.
    int64_t position = Source->GetPosition();
    TCodingProgress progress(this, total);
    uint8_t block[45];
    for (;;) {
        int64_t n = 0;
        // Read may return fewer bytes than asked, so the block is filled until it holds 45 bytes
        // or the source ends.
        while (n < 45) {
            int64_t r = Source->Read(block + n, 45 - n);
            if (r <= 0) break;
            n += r;
        }
        if (n == 0) break;
        position += n;
        // A line takes at most 63 bytes, so 64 reserved is enough.
        uint8_t* o = out.Reserve(64);
        uint8_t* o0 = o;
        *o++ = uint8_t(UUChar(unsigned(n)));
        int64_t i = 0;
        for (; i + 3 <= n; i += 3) {
            uint8_t b1 = block[i], b2 = block[i + 1], b3 = block[i + 2];
            *o++ = uint8_t(UUChar(b1 >> 2));
            *o++ = uint8_t(UUChar(((b1 << 4) | (b2 >> 4)) & 63));
            *o++ = uint8_t(UUChar(((b2 << 2) | (b3 >> 6)) & 63));
            *o++ = uint8_t(UUChar(b3 & 63));
        }
        // A tail of one or two bytes gets two or three characters, with no padding to four, and
        // the decoder derives the same count. For example, the single byte 0x41 becomes "!00" plus
        // CRLF.
        if (n - i == 1) {
            uint8_t b1 = block[i];
            *o++ = uint8_t(UUChar(b1 >> 2));
            *o++ = uint8_t(UUChar((b1 << 4) & 0x30));
        } else if (n - i == 2) {
            uint8_t b1 = block[i], b2 = block[i + 1];
            *o++ = uint8_t(UUChar(b1 >> 2));
            *o++ = uint8_t(UUChar(((b1 << 4) & 0x30) | (b2 >> 4)));
            *o++ = uint8_t(UUChar((b2 << 2) & 0x3C));
        }
        *o++ = '\r';
        *o++ = '\n';
        out.Commit(o - o0);
        // The buffer is flushed before each report so the body holds every finished line. If the
        // handler aborts, the loop stops but the closing lines are still written.
        if (progress.Due(position)) {
            out.Flush();
            if (progress.Report(position)) break;
        }
        if (n < 45) break;
    }
    // The closing line has length character zero, then comes "end", 8 bytes in all.
    out.Append("`\r\nend\r\n", 8);
    out.Finish();
    progress.Finish(position);
}

void TWkMimeEntity::DecodeUUEncode(TStream* Target) {
    // Decoding works only on a body readable in place. Without an in-memory view, size counts as 0
    // and nothing is decoded.
    TRawView view = RawView(Body);
    const uint8_t* in = view.Data;
    const int64_t size = in ? view.Size : 0;
    TCodingProgress progress(this, size);
    TOutBuffer out(Target, size / 4 * 3 + 64);
    int64_t pos = 0;
    uint8_t bytes[64];
    for (;;) {
        while (pos < size && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
        if (progress.Aborted() || pos >= size) break;
        uint8_t c = in[pos];
        // The first character is masked to 6 bits, so a space and a grave accent both give 0.
        unsigned len = unsigned(c - 0x20) & 63;
        // A length worth 0 (blank or grave accent) or the "end" line ends the data.
        if (len == 0) break;
        // "end" counts only when it stands alone on its line. Its 'e' gives a nonzero length,
        // which is why it needs this test.
        if (size - pos >= 3 && memcmp(in + pos, "end", 3) == 0 &&
            (size - pos == 3 || in[pos + 3] == '\r' || in[pos + 3] == '\n'))
            break;
        // A "begin" line is skipped whole, so a body that still starts with one decodes the same.
        if (size - pos >= 6 && memcmp(in + pos, "begin ", 6) == 0) {
            while (pos < size && in[pos] != '\r' && in[pos] != '\n') ++pos;
            continue;
        }
        ++pos;
        // This is the number of characters for len bytes without padding: len 45 gives 60, len 1
        // gives 2, len 2 gives 3, matching the encoder.
        unsigned count = (4 * len + 2) / 3;
        // Lengths above 47 need more than 63 characters and are refused, as are lines shorter than
        // their count.
        if (count > 63 || int64_t(count) > size - pos) {
            out.Flush();  // the lines decoded so far stay in the target
            throw EWkBaseException("Count <> Len or Count > 63");
        }
        const uint8_t* s = in + pos;
        pos += count;
        unsigned k = 0, o = 0;
        // Each group of four 6-bit values yields three bytes. bytes[64] holds the 47 bytes at most
        // that 63 characters give.
        for (; k + 4 <= count; k += 4) {
            unsigned a = (s[k] - 0x20) & 63, b = (s[k + 1] - 0x20) & 63;
            unsigned c2 = (s[k + 2] - 0x20) & 63, d = (s[k + 3] - 0x20) & 63;
            bytes[o++] = uint8_t((a << 2) | (b >> 4));
            bytes[o++] = uint8_t((b << 4) | (c2 >> 2));
            bytes[o++] = uint8_t((c2 << 6) | d);
        }
        // A tail of two characters gives one byte, and three give two. By the count formula, o
        // comes out equal to len.
        if (count - k >= 2) {
            unsigned a = (s[k] - 0x20) & 63, b = (s[k + 1] - 0x20) & 63;
            bytes[o++] = uint8_t((a << 2) | (b >> 4));
            if (count - k == 3) {
                unsigned c2 = (s[k + 2] - 0x20) & 63;
                bytes[o++] = uint8_t((b << 4) | (c2 >> 2));
            }
        }
        out.Append(bytes, std::min<unsigned>(o, len));
        if (progress.Due(out.Position())) {
            out.Flush();
            progress.Report(out.Position());
        }
        while (pos < size && in[pos] != '\r' && in[pos] != '\n') ++pos;
    }
    out.Finish();
    progress.Finish(out.Position());
    // The body position is left at the line that stopped decoding (the "end" or length-zero line),
    // not past it.
    Body->SetPosition(pos);
}

// -------------------------------------------------------------------- BinHex

namespace {

// A character's position in this 64-character string is its 6-bit value.
const char BinHexAlphabet[] =
    "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
const char BinHexIntro[] = "(This file must be converted with BinHex 4.0)";

struct TBinHexTable {
    int8_t Value[256];
    TBinHexTable() {
        for (int i = 0; i < 256; ++i) Value[i] = -1;
        for (int v = 0; v < 64; ++v) Value[uint8_t(BinHexAlphabet[v])] = int8_t(v);
    }
};
const TBinHexTable& BinHexTable() {
    static const TBinHexTable t;
    return t;
}

// Writes v big-endian, as the header's fork lengths are stored and later read back.
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// 0x90 is the run marker, so a literal 0x90 is written as 90 00.
inline void PutRle(std::vector<uint8_t>& b, uint8_t v) {
    b.push_back(v);
    if (v == 0x90) b.push_back(0x00);
}

}  // namespace

void TWkMimeEntity::EncodeBinHex(TStream* Source, const AnsiString& Name) {
    std::unique_ptr<uint8_t[]> scratch;
    TRawView src = WholeStream(Source, scratch);
    // The data fork length is 32 bits and every text stays below 2 GiB.
    if (src.Size > MaxContentSize) RaiseTooLarge();
    // The name length is one byte: longer names are cut to fit. The folder goes
    // first, so a long path still gives the start of its file name.
    AnsiString name = NamePart(Name).substr(0, 255);
    for (char& c : name) c = UpperChar(c);

    TMemoryStream plain;
    {
        // The header after the name is 19 bytes: version, type and creator, two flag bytes and the
        // two 32-bit fork lengths. DecodeBinHex reads it at the same offsets.
        std::vector<uint8_t> head;
        head.push_back(uint8_t(name.size()));
        head.insert(head.end(), name.begin(), name.end());
        head.push_back(0);                                      // version
        head.insert(head.end(), {'I', 'B', 'M', '?', 'I', 'B', 'M', '?'});  // type, creator
        head.push_back(0);                                      // flags
        head.push_back(0);
        Put32(head, uint32_t(src.Size));                        // data fork length
        Put32(head, 0);                                         // resource fork length
        plain.SetCapacity(int64_t(head.size()) + src.Size + 8);
        plain.WriteBuffer(head.data(), int64_t(head.size()));
        // The header CRC covers everything written so far, from the length byte through the
        // resource fork length.
        uint16_t hcrc = BinHexCrcOfRange(&plain, 0, plain.GetSize());
        uint8_t hc[2] = {uint8_t(hcrc >> 8), uint8_t(hcrc)};
        plain.WriteBuffer(hc, 2);
        int64_t dataStart = plain.GetSize();
        if (src.Size) plain.WriteBuffer(src.Data, src.Size);
        // The data CRC covers the data fork only. The final two zeros are the CRC of the empty
        // resource fork, which Crc16 gives as 0.
        uint16_t dcrc = BinHexCrcOfRange(&plain, dataStart, plain.GetSize());
        uint8_t tail[4] = {uint8_t(dcrc >> 8), uint8_t(dcrc), 0, 0};
        plain.WriteBuffer(tail, 4);
    }

    // Run-length step, the previous byte starting at 0 as the decoder expects.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(plain.Memory());
    const int64_t n = plain.GetSize();
    std::vector<uint8_t> rle;
    rle.reserve(size_t(n + n / 8 + 16));
    TCodingProgress progress(this, n);
    // p is the last byte written. Starting it at 0 matters when the stream begins with zeros: 00
    // 00 00 becomes 90 03 00, which the decoder expands against its own p of 0.
    uint8_t p = 0;
    int64_t i = 0;
    while (i < n) {
        if (progress.Aborted()) break;
        uint8_t c = b[i++];
        if (c != p) {
            PutRle(rle, c);
            p = c;
        } else {
            // k starts at 1 for c and grows with each byte read, including the byte that breaks
            // the run or the 255th, which ends up in d. For example, 41 41 41 42 gives 41 and then
            // 90 03 42; the decoder writes 41, adds cnt-1 = 2 copies, then 42.
            int k = 1;
            uint8_t d = c;
            while (i < n) {
                d = b[i++];
                ++k;
                if (d != p || k == 255) break;
            }
            // The marker count includes the copy already written. d then follows as a literal
            // whether or not it still equals p, so a run cut by the end of input or by 255 is
            // still restored whole.
            if (k > 2) {
                rle.push_back(0x90);
                rle.push_back(uint8_t(k));
                PutRle(rle, d);
            } else if (k == 2) {
                PutRle(rle, p);
                PutRle(rle, d);
            } else {
                PutRle(rle, c);
            }
            p = d;
        }
        if (progress.Due(i)) progress.Report(i);
    }
    // An abort returns before anything is written to the body.
    if (progress.Aborted()) return;
    progress.Finish(i);

    // Writes the intro line, then the packed bytes as 6-bit text with no pad character and ':' as
    // the delimiter.
    Body->WriteString(AnsiString(BinHexIntro) + "\r\n");
    TMemoryStream packed;
    if (!rle.empty()) packed.WriteBuffer(rle.data(), int64_t(rle.size()));
    OctetStreamToHextetStream(&packed, Body, BinHexAlphabet, 0, ':');
}

void TWkMimeEntity::DecodeBinHex(TStream* Target) {
    // An empty view gives size 0, so the intro check below throws.
    TRawView view = RawView(Body);
    const uint8_t* in = view.Data;
    const int64_t size = in ? view.Size : 0;
    const int8_t* val = BinHexTable().Value;

    // The introduction must be the first line.
    int64_t pos = 0;
    {
        // Only the first line is searched. The key may stand anywhere in it, and the version after
        // "BinHex" is not checked.
        const void* lf = size ? memchr(in, '\n', size_t(size)) : nullptr;
        int64_t end = lf ? static_cast<const uint8_t*>(lf) - in : size;
        static const char key[] = "(This file must be converted with BinHex";
        const size_t klen = sizeof key - 1;
        bool found = false;
        for (int64_t k = 0; k + int64_t(klen) <= end && !found; ++k)
            found = in[k] == '(' && memcmp(in + k, key, klen) == 0;
        if (!found) throw EWkBaseException("Invalid BinHex format");
        pos = lf ? end + 1 : size;
    }
    while (pos < size && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
    // Blank lines may follow the intro, and the first character after them must be the opening
    // ':'.
    if (pos >= size || in[pos] != ':') throw EWkBaseException("\":\" expected");
    ++pos;

    // 6-bit text to bytes.
    std::vector<uint8_t> packed;
    packed.reserve(size_t((size - pos) / 4 * 3 + 4));
    uint32_t acc = 0;
    int n = 0;
    bool closed = false;
    while (pos < size) {
        uint8_t c = in[pos++];
        if (c == ':') {
            closed = true;
            break;
        }
        if (pos >= size) break;  // the byte read last is not decoded
        // Line ends inside the data are dropped, so the text may be wrapped anywhere.
        if (c == '\r' || c == '\n') continue;
        int8_t v = val[c];
        if (v < 0) throw EWkBaseException("Invalid BinHex character");
        acc = (acc << 6) | uint32_t(v);
        if (++n == 4) {
            packed.push_back(uint8_t(acc >> 16));
            packed.push_back(uint8_t(acc >> 8));
            packed.push_back(uint8_t(acc));
            acc = 0;
            n = 0;
        }
    }
    TCodingProgress progress(this, size);
    // Leftover characters are handled here: two (12 bits) give one byte from the top 8, three (18
    // bits) give two, and one (6 bits) cannot make a byte and is refused.
    if (n == 1) throw EWkBaseException("One odd character");
    if (n == 2) {
        packed.push_back(uint8_t(acc >> 4));
    } else if (n == 3) {
        packed.push_back(uint8_t(acc >> 10));
        packed.push_back(uint8_t(acc >> 2));
    }
    if (n >= 2 && progress.Report(pos)) return;
    if (!closed) throw EWkBaseException("\":\" expected");

    // Run-length expansion. The header tells how long the stream is; nothing is
    // expanded past that or past 2 GiB, whatever the counts say.
    const int64_t pn = int64_t(packed.size());
    std::vector<uint8_t> e;
    e.reserve(size_t(pn + 64));
    int64_t limit = MaxContentSize;
    bool limitKnown = false;
    TCodingProgress expand(this, pn);
    uint8_t p = 0;
    int64_t i = 0;
    // Once the header and its CRC are expanded, this reads the fork lengths 11 bytes past the name
    // and sets the exact size. For example, name length 1, data 10 and resource 0 give 1+1+19+2 =
    // 23 and a limit of 23+10+2+0+2 = 37.
    auto settleLimit = [&] {
        if (limitKnown || e.empty()) return;
        int64_t headLen = 1 + int64_t(e[0]) + 19 + 2;
        if (int64_t(e.size()) < headLen) return;
        const uint8_t* h = e.data() + 1 + e[0] + 11;
        uint64_t dlen = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
        uint64_t rlen = (uint64_t(h[4]) << 24) | (uint64_t(h[5]) << 16) | (uint64_t(h[6]) << 8) | h[7];
        uint64_t want = uint64_t(headLen) + dlen + 2 + rlen + 2;
        limit = int64_t(std::min<uint64_t>(want, uint64_t(MaxContentSize)));
        limitKnown = true;
    };
    // Until the header is known, the limit is MaxContentSize. Expansion stops at the limit even if
    // packed bytes remain.
    while (i < pn && int64_t(e.size()) < limit) {
        uint8_t c = packed[size_t(i++)];
        if (c != 0x90) {
            e.push_back(c);
            p = c;
        } else if (i < pn) {
            // Count 0 is an escaped 0x90 and becomes the new p. Any other count adds cnt-1 copies
            // of p, clipped to the room left, and leaves p unchanged, so count 1 adds nothing.
            uint8_t cnt = packed[size_t(i++)];
            if (cnt == 0) {
                e.push_back(0x90);
                p = 0x90;
            } else {
                int64_t more = std::min<int64_t>(cnt - 1, limit - int64_t(e.size()));
                e.insert(e.end(), size_t(more), p);
            }
        }
        // A marker with no count after it adds nothing.
        settleLimit();
        if (expand.Due(i) && expand.Report(i)) return;
    }
    if (expand.Aborted()) return;
    expand.Finish(i);

    // The stream: name, fixed fields, header CRC, data fork, its CRC.
    const int64_t en = int64_t(e.size());
    // All checks run on the whole expanded stream before anything reaches Target: lengths, header
    // CRC, no resource fork, then the data CRC.
    if (en < 1) throw EWkBaseException("Invalid data length");
    const int64_t nameLen = e[0];
    const int64_t headLen = 1 + nameLen + 19;
    if (headLen + 2 > en) throw EWkBaseException("Invalid data length");
    // The header CRC covers the length byte through the resource fork length; the two stored bytes
    // after it are excluded.
    uint16_t hcrc = Crc16(e.data(), headLen);
    uint16_t hstored = uint16_t((e[size_t(headLen)] << 8) | e[size_t(headLen + 1)]);
    if (hcrc != hstored) throw EWkBaseException("Bad header CRC");
    const uint8_t* h = e.data() + 1 + nameLen + 11;
    uint64_t dlen = (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
    uint64_t rlen = (uint64_t(h[4]) << 24) | (uint64_t(h[5]) << 16) | (uint64_t(h[6]) << 8) | h[7];
    const uint64_t dataStart = uint64_t(headLen + 2);
    // dlen is at most 2^32-1 and dataStart is small, so this 64-bit sum cannot wrap.
    if (dataStart + dlen + 2 > uint64_t(en)) throw EWkBaseException("Invalid data length");
    if (rlen > 0) throw EWkBaseException("Resource fork present");
    uint16_t dcrc = Crc16(e.data() + dataStart, int64_t(dlen));
    uint16_t dstored = uint16_t((e[size_t(dataStart + dlen)] << 8) | e[size_t(dataStart + dlen + 1)]);
    if (dcrc != dstored) throw EWkBaseException("Bad header CRC");
    // Only the data fork reaches the target, and an empty fork writes nothing.
    if (dlen) Target->WriteBuffer(e.data() + dataStart, int64_t(dlen));
}
