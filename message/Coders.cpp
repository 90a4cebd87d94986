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
#include "WkUtils.h"

namespace wkcoding {

const char* const TooLargeText = "Content exceeds the 2 GiB limit";

void RaiseTooLarge() { throw EWkBaseException(TooLargeText); }

const char* const DecodedTooLargeText = "Decoded content exceeds the 256 MiB limit";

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

TOutBuffer::TOutBuffer(TStream* target, int64_t expected, int64_t limit) : FTarget(target) {
    FDecoding = limit < MaxContentSize;
    expected = std::clamp<int64_t>(expected, 0, std::min(limit, MaxContentSize));
    TStream* inner = target;
    if (auto* text = dynamic_cast<TWkAnsiTextStream*>(target)) {
        inner = text->GetStream();
        if (!inner) FDrop = true;
        // Its buffers go first: pending writes out, read-ahead dropped.
        else
            text->Seek(0, soFromCurrent);
    }
    auto* ms = dynamic_cast<TMemoryStream*>(inner);
    if (ms && expected >= 16384 && ms->GetPosition() == ms->GetSize()) {
        FDirect = ms;
        FBase = ms->GetSize();
        FLimit = std::min(MaxContentSize, FBase + limit);
        FCapacity = expected + 256;
        FMinRoom = 1 << 16;
        ms->SetSizeUninitialized(FBase + FCapacity);
        FBuf = reinterpret_cast<uint8_t*>(ms->Memory()) + FBase;
        return;
    }
    FBase = target && !FDrop ? target->GetPosition() : 0;
    FLimit = std::min(MaxContentSize, FBase + limit);
    FCapacity = FMinRoom = std::clamp<int64_t>(expected, 4096, 256 << 10);
    FOwned.reset(new uint8_t[size_t(FCapacity) + 16]);
    FBuf = FOwned.get();
}

void TOutBuffer::RaiseOverLimit() const {
    if (FDecoding) throw EWkBaseException(DecodedTooLargeText);
    RaiseTooLarge();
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
            if (FBase + FWritten + n > FLimit) RaiseOverLimit();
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
        if (FBase + cap > FLimit + 65536) {
            if (FBase + FLen + room > FLimit) RaiseOverLimit();
            cap = FLimit + 65536 - FBase;
        }
        FDirect->SetSizeUninitialized(FBase + cap);
        FBuf = reinterpret_cast<uint8_t*>(FDirect->Memory()) + FBase;
        FCapacity = cap;
        return;
    }
    if (FLen == 0) return;
    if (FBase + FWritten + FLen > FLimit) RaiseOverLimit();
    if (FTarget && !FDrop) FTarget->WriteBuffer(FBuf, FLen);
    FWritten += FLen;
    FLen = 0;
}

void TOutBuffer::Finish() {
    if (FDirect) {
        if (FBase + FLen > FLimit) RaiseOverLimit();
        FDirect->SetSize(FBase + FLen);
        FDirect->SetPosition(FBase + FLen);
        FDirect = nullptr;
        FWritten = FLen;
        FLen = 0;
        return;
    }
    Flush();
}

}  // namespace wkcoding

using namespace wkcoding;

namespace {

const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

// Decodes runs of base64 text 32 characters at a time, from in[*at] on, into
// `out`, at most maxGroups groups; returns the groups done and moves *at past
// what was read. A line of 76 characters takes two blocks and a third that ends
// where the line ends (overlapping the second, the bytes written again are the
// same); the line end is skipped. Anything else (a short line, padding, foreign
// bytes) stops it and is left to the scalar code. Writes up to 8 bytes of
// scratch past the last group. Validation splits each byte into its nibbles: a
// byte is in the alphabet when the classes of its two nibbles agree.
__attribute__((target("avx2"))) int64_t DecodeBase64Avx2(const uint8_t* in, int64_t size, int64_t* at, uint8_t* out,
                                                         int64_t maxGroups) {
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
    const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                             -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask2F = _mm256_set1_epi8(0x2F);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                          9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    const __m256i zero = _mm256_setzero_si256();
    // (A macro: a lambda would not inherit the function's target.)
#define WK_DECODE_BLOCK(S, HIN, O)                                                                        \
    do {                                                                                                  \
        __m256i roll_ = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(S, mask2F), HIN)); \
        __m256i ab_ = _mm256_maddubs_epi16(_mm256_add_epi8(S, roll_), _mm256_set1_epi32(0x01400140));     \
        __m256i abcd_ = _mm256_madd_epi16(ab_, _mm256_set1_epi32(0x00011000));                            \
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(O),                                                \
                            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(abcd_, pack), lanes));        \
    } while (0)
    int64_t g = 0;
    int64_t run = 0;    // clean characters decoded right before pos
    int64_t pos = *at;  // in a register, not stored back after every block
    while (g + 8 <= maxGroups && pos + 32 <= size) {
        __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + pos));
        __m256i hiN = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask2F);
        __m256i bad =
            _mm256_and_si256(_mm256_shuffle_epi8(lutLo, _mm256_and_si256(s, mask2F)), _mm256_shuffle_epi8(lutHi, hiN));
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
    *at = pos;
    return g;
}

// 48 bytes as 64 characters of the standard alphabet, 24 bytes per step: each
// 3-byte group is spread over a 32-bit lane, its four 6-bit values moved into
// bytes by two multiplies, and each value turned into its character by adding
// an offset chosen by its range. Reads 4 bytes past the 48 (the caller's line
// holds 57).
__attribute__((target("avx2"))) void EncodeBase64_48Avx2(const uint8_t* s, uint8_t* o) {
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4,
                                            7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                             'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    for (int k = 0; k < 2; ++k, s += 24, o += 32) {
        __m256i in =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12)), 1);
        in = _mm256_shuffle_epi8(in, spread);
        __m256i a =
            _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
        __m256i b =
            _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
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

namespace {

inline __attribute__((always_inline)) int64_t CopyLineInline(const uint8_t* in, int64_t size, int64_t pos,
                                                             TOutBuffer& out) {
    const uint8_t* p = in + pos;
    const void* lf = memchr(p, '\n', size_t(size - pos));
    int64_t end = lf ? static_cast<const uint8_t*>(lf) - in : size;
    int64_t textEnd = end;
    if (lf && textEnd > pos && in[textEnd - 1] == '\r') --textEnd;
    out.Append(p, textEnd - pos);
    out.Append("\r\n", 2);
    return lf ? end + 1 : size;
}

}  // namespace

namespace wkcoding {

int64_t CopyLine(const uint8_t* in, int64_t size, int64_t pos, TOutBuffer& out) {
    return CopyLineInline(in, size, pos, out);
}

}  // namespace wkcoding

void TWkMimeEntity::Decode8Bit(TStream* Target) {
    TRawView in = RawView(Body);
    TCodingProgress progress(this, in.Size);
    ReserveFor(Target, in.Size + in.Size / 32 + 16);
    TOutBuffer out(Target, in.Size + in.Size / 16 + 64, MaxDecodedSize);
    int64_t pos = 0;
    while (pos < in.Size && in.Data && !progress.Aborted()) {
        pos = CopyLineInline(in.Data, in.Size, pos, out);
        StepDone(progress, out, out.Position());
    }
    EndCoding(progress, out, out.Position());
    Body->SetPosition(pos);
}

void TWkMimeEntity::Encode8Bit(TStream* Source) {
    std::unique_ptr<uint8_t[]> scratch;
    TRawView in = WholeStream(Source, scratch);
    TCodingProgress progress(this, in.Size);
    TOutBuffer out(Body, in.Size + in.Size / 16 + 64);
    int64_t pos = 0;
    while (pos < in.Size && !progress.Aborted()) {
        pos = CopyLineInline(in.Data, in.Size, pos, out);
        StepDone(progress, out, pos);
    }
    EndCoding(progress, out, pos);
}

// --------------------------------------------------------------------- base64

namespace wkcoding {

int64_t TBase64Decoder::Step(const uint8_t* in, int64_t size, int64_t& pos, uint8_t* out, int64_t maxGroups) {
    const TBase64Tables& t = B64();
    uint8_t* o = out;
    int64_t g = 0;
    uint32_t acc = FAcc;
    int n = FCount;
#if defined(__x86_64__)
    const bool avx2 = HaveAvx2();
#endif
    while (g < maxGroups) {
        if (n == 0) {
#if defined(__x86_64__)
            // Blocks of 32 clean characters with AVX2 where the processor has it.
            if (avx2 && maxGroups - g >= 8) {
                int64_t done = DecodeBase64Avx2(in, size, &pos, o, maxGroups - g);
                o += done * 3;
                g += done;
                if (g >= maxGroups) break;
            }
#endif
            // Two clean groups at a time while the text allows.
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
            if (pos + 4 <= size) {
                uint32_t v = d0[in[pos]] | d1[in[pos + 1]] | d2[in[pos + 2]] | d3[in[pos + 3]];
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
        }
        // Gather the group one character at a time, skipping foreign bytes.
        while (n < 4 && pos < size) {
            int8_t d = t.Value[in[pos++]];
            if (d >= 0) {
                acc = (acc << 6) | uint32_t(d);
                ++n;
            }
        }
        if (n < 4) break;  // the end of the text: the group waits for the next chunk or Finish
        Store24(o, acc);
        o += 3;
        ++g;
        acc = 0;
        n = 0;
    }
    FAcc = acc;
    FCount = n;
    return o - out;
}

int TBase64Decoder::Finish(uint8_t* out) {
    const int n = FCount;
    const uint32_t acc = FAcc;
    FAcc = 0;
    FCount = 0;
    if (n == 3) {
        out[0] = uint8_t(acc >> 10);
        out[1] = uint8_t(acc >> 2);
        return 2;
    }
    if (n == 2) {
        out[0] = uint8_t(acc >> 4);
        return 1;
    }
    return 0;
}

}  // namespace wkcoding

void TWkMimeEntity::DecodeBase64(TStream* Target) {
    TRawView view = RawView(Body);
    const uint8_t* in = view.Data;
    const int64_t size = in ? view.Size : 0;
    TCodingProgress progress(this, size);
    ReserveFor(Target, size / 4 * 3 + 16);
    TOutBuffer out(Target, size / 4 * 3 + 64, MaxDecodedSize);
    TBase64Decoder decoder;
    int64_t pos = 0;
    const int64_t chunkGroups = (out.Capacity() - 64) / 3;
    while (!progress.Aborted()) {
        // Groups until the next position that must be reported.
        const int64_t next = progress.Next();
        int64_t maxGroups = chunkGroups;
        if (next != INT64_MAX) maxGroups = std::clamp<int64_t>((next - out.Position() + 2) / 3, 1, chunkGroups);
        uint8_t* o = out.Reserve(maxGroups * 3 + 32);
        int64_t n = decoder.Step(in, size, pos, o, maxGroups);
        const bool end = pos >= size;
        if (end) n += decoder.Finish(o + n);
        out.Commit(n);
        StepDone(progress, out, out.Position());
        if (end) break;
    }
    EndCoding(progress, out, out.Position());
    Body->SetPosition(pos);
}

void TWkMimeEntity::EncodeBase64(TStream* Source) { OctetStreamToHextetStream(Source, Body, Base64Alphabet, '=', 0); }

namespace wkcoding {

THextetEncoder::THextetEncoder(const char* alphabet) : FAlphabet(alphabet) {
#if defined(__x86_64__)
    FWide = HaveAvx2() && memcmp(alphabet, Base64Alphabet, 64) == 0;
#endif
    for (int i = 0; i < 4096; ++i) {
        uint8_t a = uint8_t(alphabet[i >> 6]), b = uint8_t(alphabet[i & 63]);
        FPair[i] = uint16_t(a | (b << 8));
    }
}

inline __attribute__((always_inline)) uint8_t* THextetEncoder::LineInline(const uint8_t* s, uint8_t* o) const {
    static_assert(HextetLineBytes == 57 && HextetLineChars == 76, "the line steps below cover 57 bytes");
    int gi = 0;
#if defined(__x86_64__)
    // The first 48 bytes of the line as 64 characters, 24 bytes at a time.
    if (FWide) {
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
        uint64_t chars = uint64_t(FPair[v1 >> 12]) | (uint64_t(FPair[v1 & 0xFFF]) << 16) |
                         (uint64_t(FPair[v2 >> 12]) << 32) | (uint64_t(FPair[v2 & 0xFFF]) << 48);
        memcpy(o, &chars, 8);
        o += 8;
    }
    {
        uint32_t v = (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
        uint16_t p1 = FPair[v >> 12], p2 = FPair[v & 0xFFF];
        memcpy(o, &p1, 2);
        memcpy(o + 2, &p2, 2);
        o += 4;
    }
    o[0] = '\r';
    o[1] = '\n';
    return o + 2;
}

uint8_t* THextetEncoder::Line(const uint8_t* s, uint8_t* o) const { return LineInline(s, o); }

char* THextetEncoder::Groups(const uint8_t* s, int64_t groups, char* o) const {
    for (int64_t k = 0; k < groups; ++k, s += 3, o += 4) {
        uint32_t v = (uint32_t(s[0]) << 16) | (uint32_t(s[1]) << 8) | s[2];
        uint16_t p1 = FPair[v >> 12], p2 = FPair[v & 0xFFF];
        memcpy(o, &p1, 2);
        memcpy(o + 2, &p2, 2);
    }
    return o;
}

}  // namespace wkcoding

void TWkMimeEntity::OctetStreamToHextetStream(TStream* Source, TWkAnsiTextStream* Target, const char* Alphabet,
                                              char PadChar, char DelimChar) {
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
    const int64_t expected = size / HextetLineBytes * (HextetLineChars + 2) + 160;
    if (expected + 40 > MaxContentSize) RaiseTooLarge();

    const THextetEncoder enc(Alphabet);
    const int64_t full = size - size % 3;  // bytes in full groups
    TOutBuffer out(Target, expected);
    char line[HextetLineChars + 4];
    int lineLen = 0;
    if (DelimChar) line[lineLen++] = DelimChar;
    int64_t off = 0;
    // Whole lines, the first after the delimiter.
    while (full - off >= HextetLineBytes) {
        uint8_t* o = out.Reserve(HextetLineChars + 4);
        uint8_t* o0 = o;
        if (lineLen) {
            memcpy(o, line, size_t(lineLen));
            o += lineLen;
            lineLen = 0;
        }
        out.Commit(enc.LineInline(src + off, o) - o0);
        const int64_t lastGroup = off + HextetLineBytes - 3;
        off += HextetLineBytes;
        // Reported at group offsets that are multiples of 100: every 100 lines.
        if (lastGroup % 100 == 0) {
            out.Flush();
            bool abort = false;
            DoOnCodingProgress(int(lastGroup), int(full), abort);
            // The body ends with the last whole line: the one or two bytes after
            // the last full group would be coded out of place.
            if (abort) {
                out.Finish();
                return;
            }
        }
    }
    // The groups of the last, shorter line.
    lineLen = int(enc.Groups(src + off, (full - off) / 3, line + lineLen) - line);
    // A line that is full is forced out before each further character.
    auto add = [&](char c) {
        if (lineLen >= HextetLineChars) {
            out.Append(line, lineLen);
            out.Append("\r\n", 2);
            lineLen = 0;
        }
        line[lineLen++] = c;
    };
    const int64_t rest = size - full;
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
