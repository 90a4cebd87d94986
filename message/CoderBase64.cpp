// base64, and the shared 3-to-4 character encoder. They read the body's bytes in place and
// write in place or through large buffers, so no virtual call is made per byte.
#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "CoderBase64.h"
#include "WkMsg.h"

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
