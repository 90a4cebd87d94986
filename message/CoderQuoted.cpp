// quoted-printable: the decoder reads whole lines of the body in place, the encoder builds
// lines of at most 76 characters.
#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "CoderQuoted.h"
#include "WkMsg.h"

using namespace wkcoding;

namespace {

const char HexDigits[] = "0123456789ABCDEF";

#if defined(__SSE2__)
// Bytes other than 0x20-0x7E and TAB, and "=": those the decoder looks at one by one.
inline unsigned QpNotPlainMask(__m128i v) {
    __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
    __m128i normal = _mm_andnot_si128(
        _mm_cmpeq_epi8(v, _mm_set1_epi8('=')),
        _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F)), _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F))),
                     tab));
    return ~unsigned(_mm_movemask_epi8(normal)) & 0xFFFFu;
}
#endif

}  // namespace

namespace {

// Byte kinds of the quoted-printable decoder.
enum : uint8_t { qdPlain, qdBlank, qdEquals, qdCR, qdLF, qdDropped };

struct TQpDecodeTables {
    uint8_t Kind[256];
    // Hexadecimal value, 0 for any other byte; CR and LF also carry 0x80.
    uint8_t Digit[256];
    TQpDecodeTables() {
        for (int i = 0; i < 256; ++i) {
            Kind[i] = qdDropped;
            Digit[i] = 0;
        }
        for (int i = 0x21; i <= 0x7E; ++i) Kind[i] = qdPlain;
        Kind['='] = qdEquals;
        Kind[' '] = qdBlank;
        Kind['\t'] = qdBlank;
        Kind['\r'] = qdCR;
        Kind['\n'] = qdLF;
        for (int i = 0; i < 10; ++i) Digit['0' + i] = uint8_t(i);
        for (int i = 0; i < 6; ++i) {
            Digit['A' + i] = uint8_t(10 + i);
            Digit['a' + i] = uint8_t(10 + i);
        }
        Digit['\r'] = 0x80;
        Digit['\n'] = 0x80;
    }
};
const TQpDecodeTables& QPD() {
    static const TQpDecodeTables t;
    return t;
}

[[noreturn]] void RaiseQpLineLength() { throw EWkBaseException("Invalid line length for encoded text"); }

}  // namespace

namespace {

#define WK_INLINE inline __attribute__((always_inline))

// How a piece of a decoding round ended.
enum TQpStep { qsGoOn, qsSlow, qsRoundEnd, qsDone, qsTooLong };

// The state of one decoding round, kept in locals once its helpers are inlined.
// A line is the bytes up to and including the next CR (LF bytes dropped and not
// counted). Bytes that stand for themselves are copied in blocks; "=", CR, LF
// and the dropped bytes are handled where they stand. The run of blanks that a
// CR cuts off is found by looking back from the CR over the input, never past
// the line's last escape. The output of a line counts once the line ends.
struct TQpRound {
    const TQpDecodeTables& t;
    const uint8_t* in;
    int64_t size;
    int64_t p;
    int64_t limit;  // input position the line may not reach without its CR
    int64_t floor;  // the blank run of a line end starts at or after this
    int64_t chunkEnd;
    int64_t reportAt;
    uint8_t* o0;
    uint8_t* o;
    uint8_t* lineOut;    // output start of the current line
    uint8_t* committed;  // output end of the last line that ended
    bool lastNonEmpty = false;

    WK_INLINE void EndLine(bool nonEmpty) {
        while (p < size && in[p] == '\n') ++p;  // dropped before the next line is read
        committed = o;
        lineOut = o;
        lastNonEmpty = nonEmpty;
        limit = p + QpMaxLineBytes;
        floor = p;
    }
    WK_INLINE void CutBlanks(int64_t cr) {
        int64_t x = cr;
        while (x > floor) {
            uint8_t k = t.Kind[in[x - 1]];
            if (k == qdPlain || k == qdEquals) break;
            if (k == qdBlank) --o;
            --x;
        }
    }
    // A CR at p: the line ends hard.
    WK_INLINE bool HardEnd() {
        CutBlanks(p);
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
        ++p;
        EndLine(true);
        return o - o0 >= reportAt || p >= chunkEnd;
    }
    // Skips the LF bytes from q on; they do not count toward the line's length.
    WK_INLINE int64_t SkipLF(int64_t q) {
        while (q < size && in[q] == '\n') {
            ++q;
            ++limit;
        }
        return q;
    }
};

#if defined(__SSE2__)
// Windows of 32 bytes, classified once, while 64 bytes are left.
WK_INLINE TQpStep QpWindows(TQpRound& r) {
    const uint8_t* const in = r.in;
    while (r.p + 64 <= r.size) {
        const int64_t w = r.p;
        uint32_t S = QpNotPlainMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w))) |
                     (QpNotPlainMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w + 16))) << 16);
        bool nearLimit = w + 34 >= r.limit;  // else no byte of the window can reach it
        uint32_t a = 0;                      // window offset of the next byte to copy
        for (;;) {
            __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w + a));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(r.o), head);
            if (S == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(r.o + 16),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w + a + 16)));
                r.o += 32 - a;
                r.p = w + 32;
                break;
            }
            const uint32_t k = uint32_t(__builtin_ctz(S));
            if (k - a > 16)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(r.o + 16),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w + a + 16)));
            r.o += k - a;
            const int64_t q = w + k;
            if (nearLimit && q >= r.limit) return qsTooLong;
            const uint8_t c = in[q];
            if (c == '=') {
                const uint8_t hi = r.t.Digit[in[q + 1]], lo = r.t.Digit[in[q + 2]];
                if ((hi | lo) & 0x80) {  // a digit is CR or LF: the steps one at a time
                    r.p = q;
                    return qsSlow;
                }
                if (nearLimit && q + 2 >= r.limit) return qsTooLong;
                *r.o++ = uint8_t((hi << 4) | lo);
                a = k + 3;
                r.floor = w + a;
            } else if (c == '\r') {
                r.p = q;
                if (r.HardEnd()) return qsRoundEnd;
                nearLimit = false;
                if (r.p - w >= 32) break;
                a = uint32_t(r.p - w);
            } else {
                if (c == '\n') ++r.limit;  // dropped and not counted
                a = k + 1;                 // other bytes: dropped
            }
            if (a >= 32) {
                r.p = w + a;
                break;
            }
            S &= 0xFFFFFFFFu << a;
        }
        if (r.p >= r.limit) return qsTooLong;
    }
    return qsGoOn;
}
#endif

// An "=" at r.p: the digits are the next two bytes of the line, LF bytes
// dropped; with fewer than two left (the CR counts) it is a soft line break.
WK_INLINE TQpStep QpEscape(TQpRound& r) {
    int64_t q = r.SkipLF(r.p + 1);
    if (q >= r.size) {  // "=" ends the body
        r.p = q;
        if (r.p >= r.limit) return qsTooLong;
        r.EndLine(r.o != r.lineOut);
        return qsDone;
    }
    if (q >= r.limit) return qsTooLong;
    if (r.in[q] == '\r') {  // "=" and the CR: soft break
        r.p = q + 1;
        bool nonEmpty = r.o != r.lineOut;
        r.EndLine(nonEmpty);
        return (nonEmpty && r.o - r.o0 >= r.reportAt) || r.p >= r.chunkEnd ? qsRoundEnd : qsGoOn;
    }
    int64_t q2 = r.SkipLF(q + 1);
    if (q2 >= r.size) {  // one byte after the "=", then the end
        r.p = q2;
        if (r.p >= r.limit) return qsTooLong;
        r.EndLine(r.o != r.lineOut);
        return qsDone;
    }
    if (q2 >= r.limit) return qsTooLong;
    *r.o++ = uint8_t((r.t.Digit[r.in[q]] << 4) | (r.t.Digit[r.in[q2]] & 0x0F));
    r.p = q2 + 1;
    r.floor = r.p;
    if (r.in[q2] == '\r') {  // the CR went as a digit: the line ends without a line end
        r.EndLine(true);
        if (r.o - r.o0 >= r.reportAt || r.p >= r.chunkEnd) return qsRoundEnd;
    }
    return qsGoOn;
}

WK_INLINE TQpStep QpRun(TQpRound& r) {
    for (;;) {
#if defined(__SSE2__)
        TQpStep s = QpWindows(r);
        if (s == qsRoundEnd || s == qsTooLong) return s;
#endif
        // One step at a time: the end of the body and the rare cases.
        while (r.p < r.size && r.p < r.limit && r.t.Kind[r.in[r.p]] <= qdBlank) *r.o++ = r.in[r.p++];
        if (r.p >= r.limit) return qsTooLong;
        if (r.p >= r.size) {  // the last line, without CR
            r.EndLine(r.o != r.lineOut);
            return qsDone;
        }
        const uint8_t kind = r.t.Kind[r.in[r.p]];
        if (kind == qdCR) {
            if (r.HardEnd()) return qsRoundEnd;
        } else if (kind == qdEquals) {
            TQpStep s = QpEscape(r);
            if (s != qsGoOn) return s;
        } else {
            // LF: dropped and not counted; anything else: dropped (a blank run goes on across it).
            if (kind == qdLF) ++r.limit;
            ++r.p;
        }
    }
}

}  // namespace

namespace wkcoding {

TQpDecoder::TQpDecoder(const uint8_t* in, int64_t size) : FIn(in), FSize(in ? size : 0) {
    while (FPos < FSize && (FIn[FPos] == '\r' || FIn[FPos] == '\n')) ++FPos;
    FDone = FPos >= FSize;
}

int64_t TQpDecoder::Round(uint8_t* out, int64_t chunk, int64_t reportAt) {
    TQpRound r{QPD(), FIn, FSize, FPos, FPos + QpMaxLineBytes, FPos, FPos + chunk, reportAt, out, out, out, out};
    TQpStep s = QpRun(r);
    FPos = r.p;
    FDone = s == qsDone;
    FTooLong = s == qsTooLong;
    FLastNonEmpty = r.lastNonEmpty;
    return r.committed - out;
}

}  // namespace wkcoding

void TWkMimeEntity::DecodeQuoted(TStream* Target) {
    TRawView view = RawView(Body);
    const int64_t size = view.Data ? view.Size : 0;
    TCodingProgress progress(this, size);
    ReserveFor(Target, size + 16);
    TOutBuffer out(Target, size + 64, MaxDecodedSize);
    // Input per round; its output (at most two bytes per input byte, plus the
    // straddling line and the block stores) fits in the room reserved for it.
    const int64_t chunk = std::max<int64_t>((out.Capacity() - TQpDecoder::RoundRoom(0)) / 2, 256);
    TQpDecoder decoder(view.Data, size);
    while (!decoder.Done() && !progress.Aborted()) {
        const int64_t next = progress.Next();
        const int64_t reportAt = next == INT64_MAX ? INT64_MAX : next - out.Position();
        uint8_t* o = out.Reserve(TQpDecoder::RoundRoom(chunk));
        out.Commit(decoder.Round(o, chunk, reportAt));
        if (decoder.TooLong()) {
            out.Flush();  // the lines before it stay in the target
            RaiseQpLineLength();
        }
        if (decoder.LastNonEmpty()) StepDone(progress, out, out.Position());
    }
    EndCoding(progress, out, out.Position());
    Body->SetPosition(decoder.Position());
}

namespace wkcoding {

TQpEncoder::TQpEncoder() {
    FWord.reserve(96);
    FLine.reserve(96);
}

void TQpEncoder::EndSoft(TOutBuffer& out) {
    out.Append(FLine.data(), int64_t(FLine.size()));
    out.Append("=\r\n", 3);
    FLine.clear();
}

void TQpEncoder::EndHard(TOutBuffer& out) {
    // Only the last blank or TAB of a line is escaped.
    if (!FLine.empty() && (FLine.back() == ' ' || FLine.back() == '\t')) {
        char c = FLine.back();
        FLine.pop_back();
        FLine += c == ' ' ? "=20" : "=09";
    }
    out.Append(FLine.data(), int64_t(FLine.size()));
    out.Append("\r\n", 2);
    FLine.clear();
}

void TQpEncoder::PlaceWord(TOutBuffer& out) {
    if (!FLine.empty() && FLine.size() + FWord.size() > QpLineChars) EndSoft(out);
    FLine += FWord;
    FWord.clear();
}

void TQpEncoder::Step(const uint8_t* in, int64_t n, TOutBuffer& out) {
    for (int64_t k = 0; k < n; ++k) {
        const uint8_t b = in[k];
        if ((b >= 0x21 && b <= 0x3C) || (b >= 0x3E && b <= 0x7E)) {
            FWord += char(b);
            if (FWord.size() > QpLineChars) PlaceWord(out);
        } else if (b == ' ' || b == '\t') {
            FWord += char(b);
            PlaceWord(out);
        } else if (b == '\r') {
            PlaceWord(out);
            EndHard(out);
        } else if (b != '\n') {  // LF leaves no trace
            // An escape does not go where it would take WORD past the line.
            if (FWord.size() > QpLineChars - 1) PlaceWord(out);
            FWord += '=';
            FWord += HexDigits[b >> 4];
            FWord += HexDigits[b & 15];
        }
    }
}

void TQpEncoder::Finish(TOutBuffer& out) {
    if (FWord.empty() && FLine.empty()) return;
    PlaceWord(out);
    EndHard(out);
}

}  // namespace wkcoding

void TWkMimeEntity::EncodeQuoted(TStream* Source) {
    const int64_t total = Source->GetSize();
    int64_t position = Source->GetPosition();
    TCodingProgress progress(this, total);
    TOutBuffer out(Body, total + total / 4 + 64);
    TQpEncoder encoder;
    const int64_t bufSize = 65536;
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bufSize]);
    while (!progress.Aborted()) {
        int64_t n = Source->Read(buf.get(), bufSize);
        if (n <= 0) break;
        // Up to each position where a report is due; an abort stops before the next byte.
        for (int64_t k = 0; k < n && !progress.Aborted();) {
            int64_t m = std::min(n - k, std::max<int64_t>(progress.Next() - position, 1));
            encoder.Step(buf.get() + k, m, out);
            k += m;
            position += m;
            StepDone(progress, out, position);
        }
    }
    // After an abort what is pending is not written.
    if (!progress.Aborted()) encoder.Finish(out);
    EndCoding(progress, out, position);
}
