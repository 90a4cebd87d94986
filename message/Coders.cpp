// Transfer-encoding coders: line copy, base64, quoted-printable, and the shared
// 3-to-4 character encoder. They read the body's bytes in place and write in
// place or through large buffers, so no virtual call is made per byte.
#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "WkMsg.h"
#include "WkMsgCoding.h"

namespace wkcoding {

const char* const TooLargeText = "Content exceeds the 2 GiB limit";

void RaiseTooLarge() { throw EWkBaseException(TooLargeText); }

TRawView RawView(TStream* stream) {
    TRawView v;
    if (!stream) return v;
    v.Data = reinterpret_cast<const uint8_t*>(stream->DirectMemory());
    v.Size = stream->GetSize();
    if (v.Size < 0) v.Size = 0;
    return v;
}

TRawView WholeStream(TStream* stream, std::unique_ptr<uint8_t[]>& scratch) {
    TRawView v = RawView(stream);
    if (v.Data || v.Size == 0) return v;
    if (v.Size > MaxContentSize) RaiseTooLarge();
    scratch.reset(new uint8_t[size_t(v.Size)]);
    int64_t keep = stream->GetPosition();
    stream->SetPosition(0);
    int64_t got = 0;
    while (got < v.Size) {
        int64_t n = stream->Read(scratch.get() + got, v.Size - got);
        if (n <= 0) break;
        got += n;
    }
    stream->SetPosition(keep);
    v.Data = scratch.get();
    v.Size = got;
    return v;
}

TCodingProgress::TCodingProgress(TWkMimeEntity* entity, int64_t total)
    : FEntity(entity), FRoot(entity), FTotal(total), FNext(0) {
    while (FRoot->ParentEntity && FRoot->ParentEntity != FRoot) FRoot = FRoot->ParentEntity;
    if (FTotal <= 0) FNext = INT64_MAX;  // nothing to report against
}

static int PercentOf(int64_t pos, int64_t total) {
    double pct = double(pos) / double(total) * 100.0;
    if (pct >= 100.0) return 100;
    if (pct <= 0.0) return 0;
    return int(pct);
}

void TCodingProgress::ComputeNext() {
    int tens = FRoot->ReportedProgress / 10;
    if (tens >= 10) {
        FNext = INT64_MAX;
        return;
    }
    int want = (tens + 1) * 10;
    // Smallest position whose percentage reaches `want`; start from the exact
    // quotient and settle the rounding with the same formula the entity uses.
    int64_t p = int64_t((__int128)want * FTotal / 100);
    while (p > 0 && PercentOf(p - 1, FTotal) >= want) --p;
    while (PercentOf(p, FTotal) < want) ++p;
    if (p <= FLast) p = FLast + 1;
    FNext = p;
}

bool TCodingProgress::Report(int64_t position) {
    if (FTotal <= 0) return FAbort;
    int64_t pos = std::min<int64_t>(position, INT32_MAX);
    FEntity->DoOnCodingProgress(int(pos), int(std::min<int64_t>(FTotal, INT32_MAX)), FAbort);
    FLast = position;
    ComputeNext();
    return FAbort;
}

bool TCodingProgress::Finish(int64_t position) {
    if (FTotal <= 0 || FAbort || position == FLast) return FAbort;
    return Report(position);
}

TOutBuffer::TOutBuffer(TStream* target, int64_t expected) : FTarget(target) {
    expected = std::clamp<int64_t>(expected, 0, MaxContentSize);
    TStream* inner = target;
    if (auto* text = dynamic_cast<TWkAnsiTextStream*>(target)) {
        inner = text->GetStream();
        if (!inner) FDrop = true;
        // Its buffers go first: pending writes out, read-ahead dropped.
        else text->Seek(0, soFromCurrent);
    }
    auto* ms = dynamic_cast<TMemoryStream*>(inner);
    if (ms && expected >= 16384 && ms->GetPosition() == ms->GetSize()) {
        FDirect = ms;
        FBase = ms->GetSize();
        FCapacity = expected + 256;
        FMinRoom = 1 << 16;
        ms->SetSizeUninitialized(FBase + FCapacity);
        FBuf = reinterpret_cast<uint8_t*>(ms->Memory()) + FBase;
        return;
    }
    FBase = target && !FDrop ? target->GetPosition() : 0;
    FCapacity = FMinRoom = std::clamp<int64_t>(expected, 4096, 256 << 10);
    FOwned.reset(new uint8_t[size_t(FCapacity) + 16]);
    FBuf = FOwned.get();
}

TOutBuffer::~TOutBuffer() {
    // After an exception the target keeps what was written so far.
    if (FDirect) {
        FDirect->SetSize(FBase + FLen);
        FDirect->SetPosition(FBase + FLen);
    }
}

void TOutBuffer::Append(const void* data, int64_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (n <= FCapacity - FLen) {
        memcpy(FBuf + FLen, p, size_t(n));
        FLen += n;
        return;
    }
    if (!FDirect) {
        Flush();
        if (n >= FCapacity) {
            if (FBase + FWritten + n > MaxContentSize) RaiseTooLarge();
            if (FTarget && !FDrop) FTarget->WriteBuffer(p, n);
            FWritten += n;
            return;
        }
    } else {
        Flush(n);
    }
    memcpy(FBuf + FLen, p, size_t(n));
    FLen += n;
}

void TOutBuffer::Flush(int64_t room) {
    if (FDirect) {
        if (FCapacity - FLen >= room) return;
        // Grow in place: the stream's memory may move.
        int64_t cap = std::max<int64_t>(FCapacity + FCapacity / 2, FLen + room + 65536);
        if (FBase + cap > MaxContentSize + 65536) {
            if (FBase + FLen + room > MaxContentSize) RaiseTooLarge();
            cap = MaxContentSize + 65536 - FBase;
        }
        FDirect->SetSizeUninitialized(FBase + cap);
        FBuf = reinterpret_cast<uint8_t*>(FDirect->Memory()) + FBase;
        FCapacity = cap;
        return;
    }
    if (FLen == 0) return;
    if (FBase + FWritten + FLen > MaxContentSize) RaiseTooLarge();
    if (FTarget && !FDrop) FTarget->WriteBuffer(FBuf, FLen);
    FWritten += FLen;
    FLen = 0;
}

void TOutBuffer::Finish() {
    if (FDirect) {
        if (FBase + FLen > MaxContentSize) RaiseTooLarge();
        FDirect->SetSize(FBase + FLen);
        FDirect->SetPosition(FBase + FLen);
        FDirect = nullptr;
        FWritten = FLen;
        FLen = 0;
        return;
    }
    Flush();
}

AnsiString NamePart(const AnsiString& path) {
    size_t i = path.find_last_of("/\\:");
    return i == AnsiString::npos ? path : path.substr(i + 1);
}

}  // namespace wkcoding

using namespace wkcoding;

namespace {

const char Base64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse base64 tables: the value of a character shifted into its place in a
// 24-bit group, with the top bit set for a character outside the alphabet
// ("=" included), so four lookups OR-ed together tell a clean group at once.
struct TBase64Tables {
    uint32_t D0[256], D1[256], D2[256], D3[256];
    int8_t Value[256];
    TBase64Tables() {
        for (int i = 0; i < 256; ++i) {
            Value[i] = -1;
            D0[i] = D1[i] = D2[i] = D3[i] = 0x80000000u;
        }
        for (int v = 0; v < 64; ++v) {
            uint8_t c = uint8_t(Base64Alphabet[v]);
            Value[c] = int8_t(v);
            D0[c] = uint32_t(v) << 18;
            D1[c] = uint32_t(v) << 12;
            D2[c] = uint32_t(v) << 6;
            D3[c] = uint32_t(v);
        }
    }
};
const TBase64Tables& B64() {
    static const TBase64Tables t;
    return t;
}

// A memory stream target gets its room at once instead of growing while written.
void ReserveFor(TStream* target, int64_t more) {
    if (auto* ms = dynamic_cast<TMemoryStream*>(target))
        if (more > 0) ms->SetCapacity(ms->GetPosition() + std::min<int64_t>(more, MaxContentSize));
}

#if defined(__x86_64__)
bool HaveAvx2() {
    // Asked once, after the processor's features are known (not from a static initialiser).
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

// Decodes runs of base64 text 32 characters at a time, from in[pos] on, into
// `out`, at most maxGroups groups; returns the groups done and moves pos past
// what was read. A line of 76 characters takes two blocks and a third that ends
// where the line ends (overlapping the second, the bytes written again are the
// same); the line end is skipped. Anything else (a short line, padding, foreign
// bytes) stops it and is left to the scalar code. Writes up to 8 bytes of
// scratch past the last group. Validation splits each byte into its nibbles: a
// byte is in the alphabet when the classes of its two nibbles agree.
__attribute__((target("avx2"))) int64_t DecodeBase64Avx2(const uint8_t* in, int64_t size, int64_t& pos,
                                                         uint8_t* out, int64_t maxGroups) {
    alignas(32) static uint8_t lo[32], hi[32];
    static const bool ready = [] {
        // High-nibble classes: "+" and "/" (2), digits (3), A-O and a-o (4, 6),
        // P-Z and p-z (5, 7), everything else.
        const uint8_t hiClass[16] = {0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                     0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10};
        for (int n = 0; n < 16; ++n) {
            uint8_t bad = 0x10;
            if (n != 0xB && n != 0xF) bad |= 0x01;
            if (n > 9) bad |= 0x02;
            if (n == 0) bad |= 0x04;
            if (n > 10) bad |= 0x08;
            lo[n] = lo[n + 16] = bad;
            hi[n] = hi[n + 16] = hiClass[n];
        }
        return true;
    }();
    (void)ready;
    const __m256i lutLo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
    const __m256i lutHi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
    // Added to a character by its high nibble ("/" moved to slot 1) to give its value.
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                             0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask2F = _mm256_set1_epi8(0x2F);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const __m256i zero = _mm256_setzero_si256();
    // (A macro: a lambda would not inherit the function's target.)
#define WK_DECODE_BLOCK(S, HIN, O)                                                                       \
    do {                                                                                                 \
        __m256i roll_ = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(S, mask2F), HIN)); \
        __m256i ab_ = _mm256_maddubs_epi16(_mm256_add_epi8(S, roll_), _mm256_set1_epi32(0x01400140));      \
        __m256i abcd_ = _mm256_madd_epi16(ab_, _mm256_set1_epi32(0x00011000));                            \
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(O),                                                \
                            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(abcd_, pack), lanes));        \
    } while (0)
    int64_t g = 0;
    int64_t run = 0;  // clean characters decoded right before pos
    while (g + 8 <= maxGroups && pos + 32 <= size) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + pos));
        __m256i hiN = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask2F);
        __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lutLo, _mm256_and_si256(s, mask2F)),
                                       _mm256_shuffle_epi8(lutHi, hiN));
        if (_mm256_testz_si256(bad, bad)) {
            WK_DECODE_BLOCK(s, hiN, out + g * 3);
            pos += 32;
            g += 8;
            run += 32;
            continue;
        }
        unsigned badMask = ~unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bad, zero)));
        int k = __builtin_ctz(badMask);
        if (k % 4 != 0 || (k > 0 && run + k < 32)) break;
        if (k > 0) {
            const uint8_t* t = in + pos + k - 32;
            __m256i ts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
            __m256i thiN = _mm256_and_si256(_mm256_srli_epi32(ts, 4), mask2F);
            WK_DECODE_BLOCK(ts, thiN, out + (g + k / 4 - 8) * 3);
            g += k / 4;
            pos += k;
        }
        if (in[pos] != '\r' && in[pos] != '\n') break;
        while (pos < size && (in[pos] == '\r' || in[pos] == '\n')) ++pos;
        run = 0;
    }
#undef WK_DECODE_BLOCK
    return g;
}

// 48 bytes as 64 characters of the standard alphabet, 24 bytes per step: each
// 3-byte group is spread over a 32-bit lane, its four 6-bit values moved into
// bytes by two multiplies, and each value turned into its character by adding
// an offset chosen by its range. Reads 4 bytes past the 48 (the caller's line
// holds 57).
__attribute__((target("avx2"))) void EncodeBase64_48Avx2(const uint8_t* s, uint8_t* o) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62,
                                             '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    for (int k = 0; k < 2; ++k, s += 24, o += 32) {
        __m256i in = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12)), 1);
        in = _mm256_shuffle_epi8(in, spread);
        __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                       _mm256_set1_epi32(0x04000040));
        __m256i b = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                       _mm256_set1_epi32(0x01000010));
        __m256i idx = _mm256_or_si256(a, b);
        __m256i range = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
        __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx);
        range = _mm256_or_si256(range, _mm256_and_si256(low, _mm256_set1_epi8(13)));
        __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), idx);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), chars);
    }
}
#endif

inline void Store24(uint8_t* o, uint32_t v) {
    // Writes four bytes (the fourth is scratch, overwritten by the next group).
    uint32_t be = __builtin_bswap32(v << 8);
    memcpy(o, &be, 4);
}

}  // namespace

// ------------------------------------------------------------------ line copy

void TWkMimeEntity::Decode8Bit(TStream* Target) {
    TRawView in = RawView(Body);
    TCodingProgress progress(this, in.Size);
    ReserveFor(Target, in.Size + in.Size / 32 + 16);
    TOutBuffer out(Target, in.Size + in.Size / 16 + 64);
    int64_t pos = 0;
    while (pos < in.Size && in.Data) {
        if (progress.Aborted()) break;
        const uint8_t* p = in.Data + pos;
        const void* lf = memchr(p, '\n', size_t(in.Size - pos));
        int64_t end = lf ? static_cast<const uint8_t*>(lf) - in.Data : in.Size;
        int64_t textEnd = end;
        if (lf && textEnd > pos && in.Data[textEnd - 1] == '\r') --textEnd;
        out.Append(p, textEnd - pos);
        out.Append("\r\n", 2);
        pos = lf ? end + 1 : in.Size;
        if (progress.Due(out.Position())) {
            out.Flush();
            progress.Report(out.Position());
        }
    }
    out.Finish();
    progress.Finish(out.Position());
    Body->SetPosition(pos);
}

void TWkMimeEntity::Encode8Bit(TStream* Source) {
    std::unique_ptr<uint8_t[]> scratch;
    TRawView in = WholeStream(Source, scratch);
    TCodingProgress progress(this, in.Size);
    TOutBuffer out(Body, in.Size + in.Size / 16 + 64);
    int64_t pos = 0;
    while (pos < in.Size) {
        if (progress.Aborted()) break;
        const uint8_t* p = in.Data + pos;
        const void* lf = memchr(p, '\n', size_t(in.Size - pos));
        int64_t end = lf ? static_cast<const uint8_t*>(lf) - in.Data : in.Size;
        int64_t textEnd = end;
        if (lf && textEnd > pos && in.Data[textEnd - 1] == '\r') --textEnd;
        out.Append(p, textEnd - pos);
        out.Append("\r\n", 2);
        pos = lf ? end + 1 : in.Size;
        if (progress.Due(pos)) {
            out.Flush();
            progress.Report(pos);
        }
    }
    out.Finish();
    progress.Finish(pos);
}

// --------------------------------------------------------------------- base64

void TWkMimeEntity::DecodeBase64(TStream* Target) {
    const TBase64Tables& t = B64();
    TRawView view = RawView(Body);
    const uint8_t* in = view.Data;
    const int64_t size = in ? view.Size : 0;
    TCodingProgress progress(this, size);
    ReserveFor(Target, size / 4 * 3 + 16);
    TOutBuffer out(Target, size / 4 * 3 + 64);
    int64_t pos = 0;
    bool done = false;
    const int64_t chunkGroups = (out.Capacity() - 64) / 3;
#if defined(__x86_64__)
    const bool avx2 = HaveAvx2();
#endif
    while (!done) {
        if (progress.Aborted()) break;
        // Groups until the next position that must be reported.
        int64_t outPos = out.Position();
        int64_t next = progress.Next();
        int64_t maxGroups = chunkGroups;
        if (next != INT64_MAX) maxGroups = std::clamp<int64_t>((next - outPos + 2) / 3, 1, chunkGroups);
        uint8_t* const o0 = out.Reserve(maxGroups * 3 + 32);
        uint8_t* o = o0;
        int64_t g = 0;
        while (g < maxGroups) {
#if defined(__x86_64__)
            // Blocks of 32 clean characters with AVX2 where the processor has it.
            if (avx2 && maxGroups - g >= 8) {
                int64_t done = DecodeBase64Avx2(in, size, pos, o, maxGroups - g);
                o += done * 3;
                g += done;
                if (g >= maxGroups) break;
            }
#endif
            // Two clean groups at a time while the text allows.
            {
                const uint32_t *d0 = t.D0, *d1 = t.D1, *d2 = t.D2, *d3 = t.D3;
                const int64_t gl = maxGroups - 1;
                int64_t q = pos;
                while (g < gl && q + 8 <= size) {
                    const uint8_t* p = in + q;
                    uint32_t v1 = d0[p[0]] | d1[p[1]] | d2[p[2]] | d3[p[3]];
                    uint32_t v2 = d0[p[4]] | d1[p[5]] | d2[p[6]] | d3[p[7]];
                    if ((v1 | v2) & 0x80000000u) break;
                    Store24(o, v1);
                    Store24(o + 3, v2);
                    o += 6;
                    q += 8;
                    g += 2;
                }
                pos = q;
                if (g >= maxGroups) break;
            }
            if (pos + 4 <= size) {
                uint32_t v = t.D0[in[pos]] | t.D1[in[pos + 1]] | t.D2[in[pos + 2]] | t.D3[in[pos + 3]];
                if (!(v & 0x80000000u)) {
                    Store24(o, v);
                    o += 3;
                    pos += 4;
                    ++g;
                    continue;
                }
                if (t.Value[in[pos]] < 0) {  // a foreign byte before the group: line end etc.
                    ++pos;
                    continue;
                }
            }
            // Gather the group one character at a time, skipping foreign bytes.
            uint32_t acc = 0;
            int n = 0;
            while (n < 4 && pos < size) {
                int8_t d = t.Value[in[pos++]];
                if (d >= 0) {
                    acc = (acc << 6) | uint32_t(d);
                    ++n;
                }
            }
            if (n == 4) {
                Store24(o, acc);
                o += 3;
                ++g;
                continue;
            }
            // Cut short by the end of the body.
            if (n == 3) {
                acc <<= 6;
                o[0] = uint8_t(acc >> 16);
                o[1] = uint8_t(acc >> 8);
                o += 2;
            } else if (n == 2) {
                acc <<= 12;
                o[0] = uint8_t(acc >> 16);
                o += 1;
            }
            done = true;
            break;
        }
        if (pos >= size) done = true;
        out.Commit(o - o0);
        if (progress.Due(out.Position())) {
            out.Flush();
            progress.Report(out.Position());
        }
    }
    out.Finish();
    progress.Finish(out.Position());
    Body->SetPosition(pos);
}

void TWkMimeEntity::EncodeBase64(TStream* Source) {
    OctetStreamToHextetStream(Source, Body, Base64Alphabet, '=', 0);
}

void TWkMimeEntity::OctetStreamToHextetStream(TStream* Source, TWkAnsiTextStream* Target,
                                              const char* Alphabet, char PadChar, char DelimChar) {
    const uint8_t* src = nullptr;
    int64_t size = 0;
    if (auto* ms = dynamic_cast<TMemoryStream*>(Source)) {
        src = reinterpret_cast<const uint8_t*>(ms->Memory());
        size = ms->GetSize();
    } else if (auto* mm = dynamic_cast<TWkMemMapStream*>(Source)) {
        src = reinterpret_cast<const uint8_t*>(mm->Memory());
        size = mm->GetSize();
    } else {
        throw EWkBaseException("No Memory Stream assigned");
    }
    if (!src) size = 0;
    // Output is 4/3 of the input plus line ends; refuse what cannot stay below 2 GiB.
    if (size / 57 * 78 + 200 > MaxContentSize) RaiseTooLarge();

    // Two output characters per 12 bits.
    uint16_t pair[4096];
    for (int i = 0; i < 4096; ++i) {
        uint8_t a = uint8_t(Alphabet[i >> 6]), b = uint8_t(Alphabet[i & 63]);
        pair[i] = uint16_t(a | (b << 8));
    }

    const int64_t full = size - size % 3;  // bytes in full groups
    TOutBuffer out(Target, size / 57 * 78 + 160);
    char line[80];
    int lineLen = 0;
    if (DelimChar) line[lineLen++] = DelimChar;
    bool aborted = false;
    int64_t off = 0;
#if defined(__x86_64__)
    const bool wide = HaveAvx2() && memcmp(Alphabet, Base64Alphabet, 64) == 0;
#endif
    // Whole lines of 19 groups (57 bytes), plus the delimiter on the first.
    while (full - off >= 57) {
        uint8_t* o = out.Reserve(80);
        uint8_t* o0 = o;
        if (lineLen) {
            memcpy(o, line, size_t(lineLen));
            o += lineLen;
            lineLen = 0;
        }
        const uint8_t* s = src + off;
        int gi = 0;
#if defined(__x86_64__)
        // The first 48 bytes of the line as 64 characters, 24 bytes at a time.
        if (wide) {
            EncodeBase64_48Avx2(s, o);
            o += 64;
            s += 48;
            gi = 8;
        }
#endif
        // Two groups per 8-byte load (the line's 57 bytes cover every load).
        for (; gi < 9; ++gi, s += 6) {
            uint64_t w;
            memcpy(&w, s, 8);
            w = __builtin_bswap64(w);
            uint32_t v1 = uint32_t(w >> 40), v2 = uint32_t(w >> 16) & 0xFFFFFF;
            uint64_t chars = uint64_t(pair[v1 >> 12]) | (uint64_t(pair[v1 & 0xFFF]) << 16) |
                             (uint64_t(pair[v2 >> 12]) << 32) | (uint64_t(pair[v2 & 0xFFF]) << 48);
            memcpy(o, &chars, 8);
            o += 8;
        }
        {
            uint32_t v = (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
            uint16_t p1 = pair[v >> 12], p2 = pair[v & 0xFFF];
            memcpy(o, &p1, 2);
            memcpy(o + 2, &p2, 2);
            o += 4;
        }
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
        out.Commit(o - o0);
        int64_t lastGroup = off + 54;
        off += 57;
        if (lastGroup % 100 == 0) {
            out.Flush();
            bool abort = false;
            DoOnCodingProgress(int(lastGroup), int(full), abort);
            if (abort) {
                aborted = true;
                break;
            }
        }
    }
    if (!aborted) {
        // The groups of the last, shorter line.
        for (; off < full; off += 3) {
            const uint8_t* s = src + off;
            uint32_t v = (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
            uint16_t p1 = pair[v >> 12], p2 = pair[v & 0xFFF];
            memcpy(line + lineLen, &p1, 2);
            memcpy(line + lineLen + 2, &p2, 2);
            lineLen += 4;
        }
        // A line of 76 or more characters is forced out before each further character.
        auto add = [&](char c) {
            if (lineLen >= 76) {
                out.Append(line, lineLen);
                out.Append("\r\n", 2);
                lineLen = 0;
            }
            line[lineLen++] = c;
        };
        int64_t rest = size - full;
        if (rest == 1) {
            uint8_t b1 = src[full];
            add(Alphabet[b1 >> 2]);
            add(Alphabet[(b1 << 4) & 0x30]);
            if (PadChar) {
                add(PadChar);
                add(PadChar);
            }
        } else if (rest == 2) {
            uint8_t b1 = src[full], b2 = src[full + 1];
            add(Alphabet[b1 >> 2]);
            add(Alphabet[((b1 << 4) & 0x30) | (b2 >> 4)]);
            add(Alphabet[(b2 << 2) & 0x3C]);
            if (PadChar) add(PadChar);
        }
        if (DelimChar) add(DelimChar);
        if (lineLen) {
            out.Append(line, lineLen);
            out.Append("\r\n", 2);
        }
    }
    // After an abort the body ends with the last whole line: the one or two
    // bytes after the last full group would be coded out of place.
    out.Finish();
}

// ----------------------------------------------------------- quoted-printable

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

// One pass over the body. A line is the bytes up to and including the next CR
// (LF bytes dropped and not counted); it may hold at most 999 bytes before its
// CR. Bytes that stand for themselves are copied in blocks; "=", CR, LF and the
// dropped bytes are handled where they stand. The run of blanks that a CR cuts
// off is found by looking back from the CR over the input, never past the line's
// last escape. The output of a line is committed when the line ends, so a line
// that is too long leaves the target with what the lines before it gave.
void TWkMimeEntity::DecodeQuoted(TStream* Target) {
    const TQpDecodeTables& t = QPD();
    TRawView view = RawView(Body);
    const uint8_t* in = view.Data;
    const int64_t size = in ? view.Size : 0;
    TCodingProgress progress(this, size);
    ReserveFor(Target, size + 16);
    TOutBuffer out(Target, size + 64);
    // Input per round; a round ends at the first line end after it, and its
    // output (at most two bytes per input byte, plus the straddling line and the
    // block stores) fits in the room reserved for it.
    const int64_t slack = 1000 + 2 + 64;
    const int64_t chunk = std::max<int64_t>((out.Capacity() - slack) / 2, 256);
    int64_t p = 0;
    while (p < size && (in[p] == '\r' || in[p] == '\n')) ++p;
    bool done = p >= size;
    while (!done) {
        if (progress.Aborted()) break;
        uint8_t* const o0 = out.Reserve(2 * chunk + slack);
        uint8_t* o = o0;
        uint8_t* lineOut = o;     // output start of the current line
        uint8_t* committed = o;   // output end of the last line that ended
        bool lastNonEmpty = false;
        const int64_t chunkEnd = p + chunk;
        const int64_t next = progress.Next();
        const int64_t reportAt = next == INT64_MAX ? INT64_MAX : next - out.Position();
        int64_t limit = p + 1000;  // input position the line may not reach without its CR
        int64_t floor = p;         // the blank run of a line end starts at or after this
        auto endLine = [&](bool nonEmpty) {
            while (p < size && in[p] == '\n') ++p;  // dropped before the next line is read
            committed = o;
            lineOut = o;
            lastNonEmpty = nonEmpty;
            limit = p + 1000;
            floor = p;
        };
        auto cutBlanks = [&](int64_t cr) {
            int64_t x = cr;
            while (x > floor) {
                uint8_t k = t.Kind[in[x - 1]];
                if (k == qdPlain || k == qdEquals) break;
                if (k == qdBlank) --o;
                --x;
            }
        };
        auto tooLong = [&] {
            out.Commit(committed - o0);
            out.Flush();
            RaiseQpLineLength();
        };
        for (;;) {
#if defined(__SSE2__)
            bool roundEnd = false;
            // Windows of 32 bytes, classified once.
            while (p + 64 <= size) {
                const int64_t w = p;
                uint32_t S = QpNotPlainMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w))) |
                             (QpNotPlainMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w + 16))) << 16);
                bool nearLimit = w + 34 >= limit;  // else no byte of the window can reach it
                uint32_t a = 0;                    // window offset of the next byte to copy
                bool slow = false;
                for (;;) {
                    __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w + a));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), head);
                    if (S == 0) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w + a + 16)));
                        o += 32 - a;
                        p = w + 32;
                        break;
                    }
                    const uint32_t k = uint32_t(__builtin_ctz(S));
                    if (k - a > 16)
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + w + a + 16)));
                    o += k - a;
                    const int64_t q = w + k;
                    if (nearLimit && q >= limit) tooLong();
                    const uint8_t c = in[q];
                    if (c == '=') {
                        const uint8_t hi = t.Digit[in[q + 1]], lo = t.Digit[in[q + 2]];
                        if ((hi | lo) & 0x80) {  // a digit is CR or LF: the steps below
                            p = q;
                            slow = true;
                            break;
                        }
                        if (nearLimit && q + 2 >= limit) tooLong();
                        *o++ = uint8_t((hi << 4) | lo);
                        a = k + 3;
                        floor = w + a;
                    } else if (c == '\r') {
                        cutBlanks(q);
                        o[0] = '\r';
                        o[1] = '\n';
                        o += 2;
                        p = q + 1;
                        endLine(true);
                        if (o - o0 >= reportAt || p >= chunkEnd) {
                            roundEnd = true;
                            break;
                        }
                        nearLimit = false;
                        if (p - w >= 32) break;
                        a = uint32_t(p - w);
                    } else {
                        if (c == '\n') ++limit;  // dropped and not counted
                        a = k + 1;               // other bytes: dropped
                    }
                    if (a >= 32) {
                        p = w + a;
                        break;
                    }
                    S &= 0xFFFFFFFFu << a;
                }
                if (roundEnd || slow) break;
                if (p >= limit) tooLong();
            }
            if (roundEnd) break;
#endif
            // One step at a time: the end of the body and the rare cases.
            while (p < size && p < limit && t.Kind[in[p]] <= qdBlank) *o++ = in[p++];
            if (p >= limit) tooLong();
            if (p >= size) {  // the last line, without CR
                endLine(o != lineOut);
                done = true;
                break;
            }
            const uint8_t kind = t.Kind[in[p]];
            if (kind == qdCR) {
                cutBlanks(p);
                o[0] = '\r';
                o[1] = '\n';
                o += 2;
                ++p;
                endLine(true);
                if (o - o0 >= reportAt || p >= chunkEnd) break;
                continue;
            }
            if (kind == qdEquals) {
                // The digits are the next two bytes of the line, LF bytes dropped;
                // with fewer than two left (the CR counts) it is a soft line break.
                int64_t q = p + 1;
                while (q < size && in[q] == '\n') {
                    ++q;
                    ++limit;
                }
                if (q >= size) {  // "=" ends the body
                    p = q;
                    if (p >= limit) tooLong();
                    endLine(o != lineOut);
                    done = true;
                    break;
                }
                if (q >= limit) tooLong();
                if (in[q] == '\r') {  // "=" and the CR: soft break
                    p = q + 1;
                    bool nonEmpty = o != lineOut;
                    endLine(nonEmpty);
                    if ((nonEmpty && o - o0 >= reportAt) || p >= chunkEnd) break;
                    continue;
                }
                int64_t q2 = q + 1;
                while (q2 < size && in[q2] == '\n') {
                    ++q2;
                    ++limit;
                }
                if (q2 >= size) {  // one byte after the "=", then the end
                    p = q2;
                    if (p >= limit) tooLong();
                    endLine(o != lineOut);
                    done = true;
                    break;
                }
                if (q2 >= limit) tooLong();
                *o++ = uint8_t((t.Digit[in[q]] << 4) | (t.Digit[in[q2]] & 0x0F));
                p = q2 + 1;
                floor = p;
                if (in[q2] == '\r') {  // the CR went as a digit: the line ends without a line end
                    endLine(true);
                    if (o - o0 >= reportAt || p >= chunkEnd) break;
                }
                continue;
            }
            // LF: dropped and not counted; anything else: dropped (a blank run goes on across it).
            if (kind == qdLF) ++limit;
            ++p;
        }
        out.Commit(committed - o0);
        if (lastNonEmpty && progress.Due(out.Position())) {
            out.Flush();
            progress.Report(out.Position());
        }
    }
    out.Finish();
    progress.Finish(out.Position());
    Body->SetPosition(p);
}

void TWkMimeEntity::EncodeQuoted(TStream* Source) {
    const int64_t total = Source->GetSize();
    int64_t position = Source->GetPosition();
    TCodingProgress progress(this, total);
    TOutBuffer out(Body, total + total / 4 + 64);
    AnsiString word, line;
    word.reserve(96);
    line.reserve(96);
    auto endSoft = [&] {
        out.Append(line.data(), int64_t(line.size()));
        out.Append("=\r\n", 3);
        line.clear();
    };
    auto endHard = [&] {
        if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
            char c = line.back();
            line.pop_back();
            line += c == ' ' ? "=20" : "=09";
        }
        out.Append(line.data(), int64_t(line.size()));
        out.Append("\r\n", 2);
        line.clear();
    };
    auto placeWord = [&] {
        if (!line.empty() && line.size() + word.size() > 74) endSoft();
        line += word;
        word.clear();
    };
    std::unique_ptr<uint8_t[]> buf(new uint8_t[65536]);
    bool aborted = false;
    while (!aborted) {
        int64_t n = Source->Read(buf.get(), 65536);
        if (n <= 0) break;
        for (int64_t k = 0; k < n; ++k) {
            if (progress.Aborted()) {
                aborted = true;
                break;
            }
            uint8_t b = buf[k];
            if ((b >= 0x21 && b <= 0x3C) || (b >= 0x3E && b <= 0x7E)) {
                word += char(b);
                if (word.size() > 74) placeWord();
            } else if (b == ' ' || b == '\t') {
                word += char(b);
                placeWord();
            } else if (b == '\r') {
                placeWord();
                endHard();
            } else if (b == '\n') {
                // no trace
            } else {
                if (word.size() > 73) placeWord();
                word += '=';
                word += HexDigits[b >> 4];
                word += HexDigits[b & 15];
            }
            ++position;
            if (progress.Due(position)) {
                out.Flush();
                progress.Report(position);
            }
        }
    }
    if (!aborted && !progress.Aborted() && (!word.empty() || !line.empty())) {
        placeWord();
        endHard();
    }
    out.Finish();
    progress.Finish(position);
}

// ------------------------------------------------------------------ unit level

AnsiString WkBase64EncodeString(const AnsiString& S) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(S.data());
    size_t n = S.size();
    AnsiString r;
    r.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
        r += Base64Alphabet[v >> 18];
        r += Base64Alphabet[(v >> 12) & 63];
        r += Base64Alphabet[(v >> 6) & 63];
        r += Base64Alphabet[v & 63];
    }
    if (n - i == 1) {
        r += Base64Alphabet[s[i] >> 2];
        r += Base64Alphabet[(s[i] << 4) & 0x30];
        r += "==";
    } else if (n - i == 2) {
        r += Base64Alphabet[s[i] >> 2];
        r += Base64Alphabet[((s[i] << 4) & 0x30) | (s[i + 1] >> 4)];
        r += Base64Alphabet[(s[i + 1] << 2) & 0x3C];
        r += '=';
    }
    return r;
}
