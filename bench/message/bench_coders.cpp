// Throughput of every transfer-encoding coder on 20 MiB of data.
// Encoders count source bytes; decoders count encoded bytes (the body's text).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "WkMsg.h"

namespace {

// 20 << 20 is 20,971,520 bytes. Every generated input and every rate below is based on this size.
const int64_t Size = 20 << 20;

// Fills the buffer from a 32-bit linear congruential generator with a fixed seed, so every run
// measures the same bytes. Only the top byte of each state is kept, because the low bits of a
// power-of-two-modulus generator repeat with short periods.
std::string Binary() {
    std::string s(size_t(Size), '\0');
    uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345;
        c = char(x >> 24);
    }
    return s;
}

// Mostly ASCII text with some 8-bit letters and "=": what quoted-printable mail holds.
std::string Text() {
    std::string s;
    // Reserving a little above Size leaves room for the last word and line break, which are
    // appended after the loop condition still held.
    s.reserve(size_t(Size) + 200);
    const char* words[] = {"Hej ",
                           "med ",
                           "dig, ",
                           "s\xE5 ",
                           "er ",
                           "det ",
                           "r\xF8"
                           "dgr\xF8"
                           "d ",
                           "= ",
                           "og ",
                           "fl\xF8"
                           "de. ",
                           "Mail ",
                           "message "};
    uint32_t x = 7;
    int col = 0;
    // A CRLF follows once a line passes 60 characters, so the coders see short hard lines rather
    // than one 20 MiB line.
    while (int64_t(s.size()) < Size) {
        x = x * 1103515245u + 12345;
        const char* w = words[(x >> 16) % 12];
        s += w;
        col += int(strlen(w));
        if (col > 60) {
            s += "\r\n";
            col = 0;
        }
    }
    return s;
}

// Returns a heap stream rewound to its start. The caller owns it, and each benchmark holds it in a
// unique_ptr.
TMemoryStream* Source(const std::string& data) {
    auto* m = new TMemoryStream;
    m->WriteBuffer(data.data(), int64_t(data.size()));
    m->SetPosition(0);
    return m;
}

// Dispatches on the transfer encoding. Any method not listed, em8Bit among them, falls through to
// the line-copying 8-bit coder. Flushing the body afterwards makes its size final before it is
// read.
void RunEncoder(TWkMimeEntity& e, TWkMimeEncodingMethod method, TStream* src) {
    switch (method) {
    case emBase64:
        e.EncodeBase64(src);
        break;
    case emQuoted:
        e.EncodeQuoted(src);
        break;
    case emUUEncode:
        // UUEncode and BinHex carry a file name in their own framing, hence the fixed name.
        e.EncodeUUEncode(src, "bench.bin");
        break;
    case emBinHex:
        e.EncodeBinHex(src, "bench.bin");
        break;
    default:
        e.Encode8Bit(src);
        break;
    }
    e.Body->Flush();
}

// The coder alone, writing into an in-memory body reserved as EncodeBodyStream reserves it.
void Encode(benchmark::State& state, TWkMimeEncodingMethod method, const std::string& data) {
    std::unique_ptr<TMemoryStream> src(Source(data));
    TWkMimeEntity e(nullptr);
    e.ContentTransferEncoding = method;
    for (auto _ : state) {
        // Clearing the body and sizing its buffer happen with the clock paused, so only the coder
        // is timed. The capacity is 1.5 times the input, 31,457,280 bytes for 20 MiB, which is
        // above base64's 4/3 growth.
        state.PauseTiming();
        e.ClearBody();
        if (auto* m = dynamic_cast<TMemoryStream*>(e.Body->GetStream())) m->SetCapacity(int64_t(data.size()) * 3 / 2);
        // Each iteration rewinds the shared source. Without this, the second encode would read
        // nothing.
        src->SetPosition(0);
        state.ResumeTiming();
        RunEncoder(e, method, src.get());
        benchmark::DoNotOptimize(e.Body->GetSize());
    }
    // The rate counts source bytes, so coders whose output grows more still compare on the input
    // they consumed.
    state.SetBytesProcessed(state.iterations() * int64_t(data.size()));
}

// EncodeBodyStream as a whole: above 5 MiB that is a temporary mapped file.
void Store(benchmark::State& state, TWkMimeEncodingMethod method, const std::string& data) {
    std::unique_ptr<TMemoryStream> src(Source(data));
    TWkMimeEntity e(nullptr);
    e.ContentTransferEncoding = method;
    for (auto _ : state) {
        src->SetPosition(0);
        // No capacity is reserved and nothing is paused, so body allocation, and the mapped file
        // above 5 MiB, are part of the measurement.
        e.EncodeBodyStream(src.get(), "bench.bin");
        benchmark::DoNotOptimize(e.Body->GetSize());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(data.size()));
}

void Decode(benchmark::State& state, TWkMimeEncodingMethod method, const std::string& data) {
    std::unique_ptr<TMemoryStream> src(Source(data));
    TWkMimeEntity e(nullptr);
    e.ContentTransferEncoding = method;
    // The body is encoded once, outside the loop. Each iteration decodes it into a fresh stream,
    // and an empty result marks the run as failed instead of reporting a rate.
    e.EncodeBodyStream(src.get(), "bench.bin");
    e.Body->Flush();
    int64_t encoded = e.Body->GetSize();
    for (auto _ : state) {
        TMemoryStream out;
        e.ExtractBodyStream(&out);
        benchmark::DoNotOptimize(out.Memory());
        if (out.GetSize() == 0) state.SkipWithError("nothing decoded");
    }
    // Decode rates use the encoded size. For base64 of 20 MiB that is about a third larger than
    // the source.
    state.SetBytesProcessed(state.iterations() * encoded);
}

const std::string& BinaryData() {
    // A function-local static builds each 20 MiB input once, on first use, and every benchmark
    // that uses it shares it.
    static const std::string s = Binary();
    return s;
}
const std::string& TextData() {
    static const std::string s = Text();
    return s;
}

}  // namespace

// Expands to three benchmarks per coder (encode, decode and store), all timed in wall-clock
// milliseconds.
#define CODER(name, method, data)                                                    \
    static void BM_Encode_##name(benchmark::State& s) { Encode(s, method, data()); } \
    static void BM_Decode_##name(benchmark::State& s) { Decode(s, method, data()); } \
    static void BM_Store_##name(benchmark::State& s) { Store(s, method, data()); }   \
    BENCHMARK(BM_Encode_##name)->Unit(benchmark::kMillisecond)->UseRealTime();       \
    BENCHMARK(BM_Decode_##name)->Unit(benchmark::kMillisecond)->UseRealTime();       \
    BENCHMARK(BM_Store_##name)->Unit(benchmark::kMillisecond)->UseRealTime();

CODER(Base64, emBase64, BinaryData)
CODER(QuotedPrintable, emQuoted, TextData)
CODER(LineCopy8Bit, em8Bit, TextData)
CODER(UUEncode, emUUEncode, BinaryData)
CODER(BinHex, emBinHex, BinaryData)

// A hostile BinHex part: 23 MB of run counts after a header that announces a
// 2 GiB data fork. Decoding must end in "Invalid data length" without
// expanding the runs (run with /usr/bin/time -v to see the peak memory).
static void BM_Decode_BinHexBomb(benchmark::State& state) {
    std::string stream;
    // Packs a BinHex 4.0 header: name length 1, name "N", version 0, type and creator, two flag
    // bytes, then the big-endian data and resource fork lengths.
    stream += '\x01';
    stream += 'N';
    stream += '\0';
    stream += "IBM?IBM?";
    stream += std::string(2, '\0');
    stream += std::string("\x80\0\0\0", 4);  // data fork length: 2 GiB
    stream += std::string(4, '\0');          // resource fork length
    // The header CRC uses polynomial 0x1021, shifting message bits in from the top one at a time.
    // The sixteen zero bits below flush it as an augmented CRC.
    uint16_t crc = 0;
    for (unsigned char c : stream) {
        for (int i = 0; i < 8; ++i) {
            bool top = crc & 0x8000;
            crc = uint16_t((crc << 1) | ((c >> (7 - i)) & 1));
            if (top) crc ^= 0x1021;
        }
    }
    for (int i = 0; i < 16; ++i) {  // the two zero bytes of the augmented CRC
        bool top = crc & 0x8000;
        crc = uint16_t(crc << 1);
        if (top) crc ^= 0x1021;
    }
    stream += char(crc >> 8);
    stream += char(crc & 0xFF);
    // 'x' is the first data byte. Each following 0x90 0xFF pair is a run marker that repeats the
    // byte before it, until the packed stream reaches 17 << 20 = 17,825,792 bytes.
    stream += 'x';
    while (stream.size() < (17u << 20)) stream += std::string("\x90\xff", 2);
    TWkMimeEntity e(nullptr);
    e.ContentTransferEncoding = emBinHex;
    std::unique_ptr<TMemoryStream> packed(Source(stream));
    // The banner line comes first. The packed bytes then become 6-bit text in the given alphabet.
    e.Body->WriteString("(This file must be converted with BinHex 4.0)\r\n");
    e.OctetStreamToHextetStream(packed.get(), e.Body,
                                "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr", 0, ':');
    e.Body->Flush();
    for (auto _ : state) {
        TMemoryStream out;
        try {
            // Success here is the exception. A return without one marks the run as an error.
            e.ExtractBodyStream(&out);
            state.SkipWithError("no exception");
        } catch (const EWkBaseException&) {}
    }
    state.SetBytesProcessed(state.iterations() * e.Body->GetSize());
}
BENCHMARK(BM_Decode_BinHexBomb)->Unit(benchmark::kMillisecond)->UseRealTime();

// For scale on the machine at hand: memcpy, and the plain C base64 decoder that
// looks up four characters at a time (no checks beyond the alphabet).
static void BM_Reference_Memcpy(benchmark::State& state) {
    // memcpy of the same 20 MiB binary input gives a baseline for what the machine can move.
    const std::string& src = BinaryData();
    std::string dst(src.size(), '\0');
    for (auto _ : state) {
        memcpy(&dst[0], src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}
BENCHMARK(BM_Reference_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Reference_Base64FourAtATime(benchmark::State& state) {
    static const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Table k holds each alphabet character's 6-bit value already shifted into position k of a
    // 24-bit group. Every other byte maps to bit 31. The tables are refilled on each call, outside
    // the timed loop.
    static uint32_t D[4][256];
    for (auto& d : D)
        for (auto& v : d) v = 0x80000000u;
    for (int v = 0; v < 64; ++v)
        for (int k = 0; k < 4; ++k) D[k][uint8_t(A[v])] = uint32_t(v) << (18 - 6 * k);
    TWkMimeEntity e(nullptr);
    std::unique_ptr<TMemoryStream> src(Source(BinaryData()));
    e.EncodeBase64(src.get());
    e.Body->Flush();
    const uint8_t* text = reinterpret_cast<const uint8_t*>(e.Body->DirectMemory());
    int64_t n = e.Body->GetSize();
    std::string out(size_t(n), '\0');
    for (auto _ : state) {
        const uint8_t* p = text;
        const uint8_t* end = text + n;
        uint8_t* o = reinterpret_cast<uint8_t*>(&out[0]);
        while (p + 4 <= end) {
            // OR-ing the four lookups assembles a group in one step. For example, "TWFu" gives
            // 19<<18 | 22<<12 | 5<<6 | 46 = 0x4D616E, the bytes "Man". Any byte outside the
            // alphabet sets bit 31 and the window slides by one, which is how CRLF breaks are
            // skipped.
            uint32_t v = D[0][p[0]] | D[1][p[1]] | D[2][p[2]] | D[3][p[3]];
            if (v & 0x80000000u) {
                ++p;
                continue;
            }
            o[0] = uint8_t(v >> 16);
            o[1] = uint8_t(v >> 8);
            o[2] = uint8_t(v);
            o += 3;
            p += 4;
        }
        benchmark::DoNotOptimize(o);
    }
    // Counted in encoded bytes, like the Decode benchmarks.
    state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_Reference_Base64FourAtATime)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_WkBase64EncodeString(benchmark::State& state) {
    // 1 MiB of one repeated character goes through the string-level base64 helper, with the
    // library's default time unit.
    std::string s(1 << 20, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(WkBase64EncodeString(s));
    state.SetBytesProcessed(state.iterations() * int64_t(s.size()));
}
BENCHMARK(BM_WkBase64EncodeString);

BENCHMARK_MAIN();
