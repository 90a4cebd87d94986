// BinHex 4.0 with its CRC-16.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "CoderBinHex.h"
#include "WkMsg.h"

using namespace wkcoding;

void UpdateBinHexCrc(uint8_t Byte, uint16_t& Crc) {
    for (int i = 0; i < 8; ++i) {
        bool top = (Crc & 0x8000) != 0;
        Crc = uint16_t((Crc << 1) | ((Byte >> 7) & 1));
        if (top) Crc ^= 0x1021;
        Byte = uint8_t(Byte << 1);
    }
}

namespace {

// The augmented CRC over bytes + 00 00 equals the plain XMODEM CRC-16, which
// tables compute a byte at a time, or four bytes at a time with shifted tables.
struct TCrcTable {
    uint16_t T[4][256];
    TCrcTable() {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = uint16_t(i << 8);
            for (int k = 0; k < 8; ++k) c = uint16_t((c & 0x8000) ? (c << 1) ^ 0x1021 : (c << 1));
            T[0][i] = c;
        }
        for (int k = 1; k < 4; ++k)
            for (int i = 0; i < 256; ++i) T[k][i] = uint16_t((T[k - 1][i] << 8) ^ T[0][T[k - 1][i] >> 8]);
    }
};
const TCrcTable& CrcTable() {
    static const TCrcTable t;
    return t;
}

inline uint16_t CrcByte(const uint16_t* T, uint16_t crc, uint8_t b) {
    return uint16_t((crc << 8) ^ T[((crc >> 8) ^ b) & 0xFF]);
}

}  // namespace

namespace wkcoding {

void TBinHexCrc::Update(const uint8_t* p, int64_t n) {
    const TCrcTable& t = CrcTable();
    uint16_t crc = FCrc;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // Four bytes: the CRC's two bytes fold into the first two.
        uint8_t a = uint8_t((crc >> 8) ^ p[i]), b = uint8_t(crc ^ p[i + 1]);
        crc = uint16_t(t.T[3][a] ^ t.T[2][b] ^ t.T[1][p[i + 2]] ^ t.T[0][p[i + 3]]);
    }
    for (; i < n; ++i) crc = CrcByte(t.T[0], crc, p[i]);
    FCrc = crc;
}

void TBinHexCrc::Repeat(uint8_t b, int64_t n) {
    const uint16_t* T = CrcTable().T[0];
    uint16_t crc = FCrc;
    for (int64_t i = 0; i < n; ++i) crc = CrcByte(T, crc, b);
    FCrc = crc;
}

}  // namespace wkcoding

uint16_t BinHexCrcOfRange(TStream* Stream, int64_t Start, int64_t End) {
    int64_t size = Stream->GetSize();
    if (Start < 0 || End < 0 || Start > size || End > size || Start > End)
        throw EWkBaseException("Invalid stream offset");
    TBinHexCrc crc;
    TRawView v = RawView(Stream);
    if (v.Data) {
        Stream->SetPosition(End);
        crc.Update(v.Data + Start, End - Start);
        return crc.Value();
    }
    Stream->SetPosition(Start);
    uint8_t buf[65536];
    int64_t left = End - Start;
    while (left > 0) {
        int64_t n = Stream->Read(buf, std::min<int64_t>(left, sizeof buf));
        if (n <= 0) break;
        crc.Update(buf, n);
        left -= n;
    }
    return crc.Value();
}

namespace {

const char BinHexAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
const char BinHexIntro[] = "(This file must be converted with BinHex 4.0)";
// What the first line of a BinHex text must contain.
const char BinHexIntroKey[] = "(This file must be converted with BinHex";

struct TBinHexTable {
    int8_t Value[256];
    TBinHexTable() {
        for (int i = 0; i < 256; ++i) Value[i] = -1;
        for (int v = 0; v < 64; ++v) Value[uint8_t(BinHexAlphabet[v])] = int8_t(v);
        Value['\r'] = Value['\n'] = -2;  // skipped
    }
};
const TBinHexTable& BinHexTable() {
    static const TBinHexTable t;
    return t;
}

inline uint8_t* Put32(uint8_t* o, uint64_t v) {
    o[0] = uint8_t(v >> 24);
    o[1] = uint8_t(v >> 16);
    o[2] = uint8_t(v >> 8);
    o[3] = uint8_t(v);
    return o + 4;
}

inline uint64_t Get32(const uint8_t* h) {
    return (uint64_t(h[0]) << 24) | (uint64_t(h[1]) << 16) | (uint64_t(h[2]) << 8) | h[3];
}

inline uint8_t* PutLiteral(uint8_t* o, uint8_t v) {
    *o++ = v;
    if (v == BinHexRunMarker) *o++ = 0x00;
    return o;
}

[[noreturn]] void RaiseInvalidLength() { throw EWkBaseException("Invalid data length"); }

}  // namespace

namespace wkcoding {

uint8_t* TBinHexRunEncoder::Step(const uint8_t* in, int64_t n, uint8_t* out) {
    uint8_t p = FPrev;
    int k = FRun;
    for (int64_t i = 0; i < n; ++i) {
        uint8_t d = in[i];
        if (k == 0) {
            if (d != p) {
                out = PutLiteral(out, d);
                p = d;
            } else {
                k = 1;  // a run begins; the byte before it is already written
            }
            continue;
        }
        ++k;
        if (d != p || k == BinHexMaxRun) {
            if (k > 2) {
                *out++ = BinHexRunMarker;
                *out++ = uint8_t(k);
                out = PutLiteral(out, d);
            } else {
                out = PutLiteral(out, p);
                out = PutLiteral(out, d);
            }
            p = d;
            k = 0;
        }
    }
    FPrev = p;
    FRun = k;
    return out;
}

uint8_t* TBinHexRunEncoder::Finish(uint8_t* out) {
    // The source ended inside a run: every byte read was the previous byte.
    const int k = FRun;
    FRun = 0;
    if (k == 1) return PutLiteral(out, FPrev);
    if (k == 2) return PutLiteral(PutLiteral(out, FPrev), FPrev);
    if (k > 2) {
        *out++ = BinHexRunMarker;
        *out++ = uint8_t(k);
        out = PutLiteral(out, FPrev);
    }
    return out;
}

uint8_t* TBinHexTextDecoder::Step(const uint8_t* in, int64_t n, uint8_t* out) {
    const int8_t* val = BinHexTable().Value;
    uint32_t acc = FAcc;
    int count = FCount;
    for (int64_t i = 0; i < n; ++i) {
        int8_t v = val[in[i]];
        if (v < 0) {
            if (v == -2) continue;
            throw EWkBaseException("Invalid BinHex character");
        }
        acc = (acc << 6) | uint32_t(v);
        if (++count == 4) {
            out[0] = uint8_t(acc >> 16);
            out[1] = uint8_t(acc >> 8);
            out[2] = uint8_t(acc);
            out += 3;
            acc = 0;
            count = 0;
        }
    }
    FAcc = acc;
    FCount = count;
    return out;
}

uint8_t* TBinHexTextDecoder::Finish(uint8_t* out) {
    const int count = FCount;
    FCount = 0;
    if (count == 1) throw EWkBaseException("One odd character");
    if (count == 2) *out++ = uint8_t(FAcc >> 4);
    if (count == 3) {
        *out++ = uint8_t(FAcc >> 10);
        *out++ = uint8_t(FAcc >> 2);
    }
    return out;
}

void TBinHexHeader::Parse(const uint8_t* h) {
    const int64_t crcAt = Size(h[0]) - 2;
    TBinHexCrc crc;
    crc.Update(h, crcAt);
    if (crc.Value() != uint16_t((h[crcAt] << 8) | h[crcAt + 1])) throw EWkBaseException("Bad header CRC");
    const uint8_t* lengths = h + 1 + h[0] + 11;  // after version, type, creator and flags
    DataLength = Get32(lengths);
    ResourceLength = Get32(lengths + 4);
    Length = crcAt + 2;
}

}  // namespace wkcoding

namespace {

// Follows the expanded BinHex stream byte by byte: the header is checked as
// soon as it is whole, before any data; the data fork is checked against its
// CRC (or, once checked, written); bytes past the end its header announces are
// ignored; and "Invalid data length" is raised as soon as the stream passes `cap`
// or cannot hold the data fork and its CRC.
class TBinHexStreamReader {
public:
    TBinHexStreamReader(int64_t cap, TOutBuffer* writer) : FLimit(cap), FWriter(writer) {}
    void Bytes(const uint8_t* p, int64_t n) { Take(p, 0, n); }
    void Run(uint8_t b, int64_t n) { Take(nullptr, b, n); }
    // At the end of the stream: the data fork and its CRC must be there.
    void Finish() {
        if (FPhase < phRest) RaiseInvalidLength();
    }
    int64_t DataLength() const { return int64_t(FHeader.DataLength); }

private:
    enum TPhase { phHeader, phData, phDataCrc, phRest, phDone };
    void Take(const uint8_t* p, uint8_t b, int64_t n) {
        while (n > 0 && FPhase != phDone) {
            if (FPos >= FLimit) RaiseInvalidLength();
            int64_t k = std::min(n, std::min(FPhaseEnd, FLimit) - FPos);
            Piece(p, b, k);
            FPos += k;
            n -= k;
            if (p) p += k;
            if (FPos == FPhaseEnd) NextPhase();
        }
    }
    void Piece(const uint8_t* p, uint8_t b, int64_t k) {
        switch (FPhase) {
        case phHeader:
        case phDataCrc: {
            uint8_t* o = FFixed + (FPos - FPhaseStart);
            if (p)
                memcpy(o, p, size_t(k));
            else
                memset(o, b, size_t(k));
            if (FPhase == phHeader && FPos == 0 && k > 0) FPhaseEnd = TBinHexHeader::Size(o[0]);
            break;
        }
        case phData:
            if (FWriter) {
                if (p)
                    FWriter->Append(p, k);
                else
                    Fill(b, k);
            } else if (p) {
                FCrc.Update(p, k);
            } else {
                FCrc.Repeat(b, k);
            }
            break;
        default:
            break;
        }
    }
    void Fill(uint8_t b, int64_t k) {
        while (k > 0) {
            int64_t m = std::min(k, FWriter->Capacity());
            memset(FWriter->Reserve(m), b, size_t(m));
            FWriter->Commit(m);
            k -= m;
        }
    }
    void NextPhase() {
        FPhaseStart = FPos;
        switch (FPhase) {
        case phHeader:
            FHeader.Parse(FFixed);
            FLimit = int64_t(std::min<uint64_t>(uint64_t(FLimit), FHeader.End()));
            // The data fork and its CRC cannot be reached: nothing of it is expanded.
            if (uint64_t(FHeader.Length) + FHeader.DataLength + 2 > uint64_t(FLimit)) RaiseInvalidLength();
            FPhase = phData;
            FPhaseEnd = FPos + int64_t(FHeader.DataLength);
            break;
        case phData:
            FPhase = phDataCrc;
            FPhaseEnd = FPos + 2;
            break;
        case phDataCrc:
            if (FHeader.ResourceLength > 0) throw EWkBaseException("Resource fork present");
            if (!FWriter && FCrc.Value() != uint16_t((FFixed[0] << 8) | FFixed[1]))
                throw EWkBaseException("Bad header CRC");
            FPhase = FWriter ? phDone : phRest;
            FPhaseEnd = FLimit;
            break;
        case phRest:
            // Encoders may pad the last group past the resource fork CRC: what follows the
            // announced end is ignored, not expanded.
            if (uint64_t(FPos) >= FHeader.End()) FPhase = phDone;
            break;
        default:
            break;
        }
    }

    TPhase FPhase = phHeader;
    int64_t FPos = 0;
    int64_t FPhaseStart = 0;
    int64_t FPhaseEnd = 1;  // the name length byte tells the rest
    int64_t FLimit;
    TOutBuffer* FWriter;
    TBinHexHeader FHeader;
    TBinHexCrc FCrc;
    uint8_t FFixed[TBinHexHeader::Size(255)];
};

}  // namespace

void TWkMimeEntity::EncodeBinHex(TStream* Source, const AnsiString& Name) {
    std::unique_ptr<uint8_t[]> scratch;
    TRawView src = WholeStream(Source, scratch);
    // The data fork length is 32 bits and every text stays below 2 GiB.
    if (src.Size > MaxContentSize) RaiseTooLarge();
    // The name length is one byte: longer names are cut to fit. The folder goes
    // first, so a long path still gives the start of its file name.
    AnsiString name = ExtractFileName(Name).substr(0, 255);
    for (char& c : name) c = UpperChar(c);

    uint8_t head[TBinHexHeader::Size(255)];
    uint8_t* h = head;
    *h++ = uint8_t(name.size());
    memcpy(h, name.data(), name.size());
    h += name.size();
    *h++ = 0;                  // version
    memcpy(h, "IBM?IBM?", 8);  // type, creator
    h += 8;
    *h++ = 0;  // flags
    *h++ = 0;
    h = Put32(h, uint64_t(src.Size));  // data fork length
    h = Put32(h, 0);                   // resource fork length
    TBinHexCrc hcrc, dcrc;
    hcrc.Update(head, h - head);
    *h++ = uint8_t(hcrc.Value() >> 8);
    *h++ = uint8_t(hcrc.Value());
    if (src.Size) dcrc.Update(src.Data, src.Size);
    // Data fork CRC, then the CRC of the empty resource fork.
    const uint8_t tail[4] = {uint8_t(dcrc.Value() >> 8), uint8_t(dcrc.Value()), 0, 0};

    // The stream is the header, the data in place and the tail; progress counts
    // positions in it as if it were one buffer.
    const int64_t headLen = h - head;
    const int64_t total = headLen + src.Size + 4;
    TCodingProgress progress(this, total);
    TMemoryStream packed;
    {
        TOutBuffer out(&packed, total + total / 8 + 16);
        TBinHexRunEncoder rle;
        const int64_t room = (out.Capacity() - 8) / 2;
        int64_t done = 0;
        auto feed = [&](const uint8_t* p, int64_t n) {
            while (n > 0 && !progress.Aborted()) {
                // A report falls due only once the step that reaches its position ends.
                int64_t k = std::min(n, room);
                if (progress.Next() > done)
                    k = std::min(k, progress.Next() - done);
                else if (rle.InRun())
                    k = 1;
                uint8_t* o = out.Reserve(2 * k + 4);
                out.Commit(rle.Step(p, k, o) - o);
                p += k;
                n -= k;
                done += k;
                if (!rle.InRun() && progress.Due(done)) progress.Report(done);
            }
        };
        feed(head, headLen);
        feed(src.Data, src.Size);
        feed(tail, 4);
        if (progress.Aborted()) return;  // nothing goes into the body
        uint8_t* o = out.Reserve(8);
        out.Commit(rle.Finish(o) - o);
        progress.Finish(done);
        out.Finish();
    }
    Body->WriteString(AnsiString(BinHexIntro) + "\r\n");
    OctetStreamToHextetStream(&packed, Body, BinHexAlphabet, 0, ':');
}

void TWkMimeEntity::DecodeBinHex(TStream* Target) {
    TRawView view = RawView(Body);
    const uint8_t* in = view.Data;
    const int64_t size = in ? view.Size : 0;

    // The introduction must be the first line.
    int64_t pos = 0;
    {
        const void* lf = size ? memchr(in, '\n', size_t(size)) : nullptr;
        int64_t end = lf ? static_cast<const uint8_t*>(lf) - in : size;
        const size_t klen = sizeof BinHexIntroKey - 1;
        bool found = false;
        for (int64_t k = 0; k + int64_t(klen) <= end && !found; ++k)
            found = in[k] == '(' && memcmp(in + k, BinHexIntroKey, klen) == 0;
        if (!found) throw EWkBaseException("Invalid BinHex format");
        pos = lf ? end + 1 : size;
    }
    while (pos < size && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
    if (pos >= size || in[pos] != ':') throw EWkBaseException("\":\" expected");
    ++pos;

    // The 6-bit text runs to the closing colon; without one the byte read last
    // is not decoded.
    const void* colon = memchr(in + pos, ':', size_t(size - pos));
    const int64_t textEnd = colon ? static_cast<const uint8_t*>(colon) - in : std::max(pos, size - 1);
    std::vector<uint8_t> packed(size_t((textEnd - pos) / 4 * 3 + 4));
    TBinHexTextDecoder text;
    uint8_t* pe = text.Step(in + pos, textEnd - pos, packed.data());
    const bool leftover = text.Pending() >= 2;
    pe = text.Finish(pe);
    TCodingProgress progress(this, size);
    if (leftover && progress.Report(colon ? textEnd + 1 : size)) return;
    if (!colon) throw EWkBaseException("\":\" expected");
    const int64_t pn = pe - packed.data();
    const uint8_t* pk = packed.data();

    // Expansion, first to check: the header as soon as it is whole, the bounds as
    // the bytes come, the data fork against its CRC. Nothing is kept but the CRC.
    const int64_t cap = std::min<int64_t>(size * BinHexMaxExpansion, MaxDecodedSize);
    int64_t dataLength = 0;
    {
        TCodingProgress expand(this, pn);
        TBinHexStreamReader check(cap, nullptr);
        TBinHexRunExpander rle;
        int64_t i = 0;
        while (i < pn) {
            int64_t k = pn - i;
            if (expand.Next() > i) k = std::min(k, expand.Next() - i);
            rle.Step(pk + i, k, check);
            i += k;
            if (rle.MarkerPending() && i < pn) rle.Step(pk + i++, 1, check);  // the step ends with its count
            if (expand.Due(i) && expand.Report(i)) return;
        }
        expand.Finish(i);
        check.Finish();
        dataLength = check.DataLength();
    }

    // Then to write the data fork, which is known to be sound.
    TOutBuffer out(Target, dataLength, MaxDecodedSize);
    TBinHexStreamReader writer(cap, &out);
    TBinHexRunExpander rle;
    rle.Step(pk, pn, writer);
    out.Finish();
}
