// uuencode and BinHex 4.0 coders, and the BinHex CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/HostileMails.h"
#include "WkMsg.h"
#include "WkUtils.h"
#include "msgwrite_util.h"

using namespace msgwrite_test;

namespace {

const char* BinHexAlpha = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

std::string UUEncode(const std::string& data, const std::string& name = "f.bin") {
    TWkMimeEntity e(nullptr);
    TMemoryStream in;
    if (!data.empty()) in.WriteBuffer(data.data(), int64_t(data.size()));
    in.SetPosition(0);
    e.EncodeUUEncode(&in, name);
    e.Body->Flush();
    return BodyText(e);
}

std::string BinHexEncode(const std::string& data, const std::string& name = "f.bin") {
    TWkMimeEntity e(nullptr);
    TMemoryStream in;
    if (!data.empty()) in.WriteBuffer(data.data(), int64_t(data.size()));
    in.SetPosition(0);
    e.EncodeBinHex(&in, name);
    e.Body->Flush();
    return BodyText(e);
}

template <typename F>
std::string ErrorText(F f) {
    try {
        f();
    } catch (const EWkBaseException& e) {
        return e.what();
    }
    return "(no exception)";
}

uint16_t Crc(const std::string& s) {
    TMemoryStream m;
    if (!s.empty()) m.WriteBuffer(s.data(), int64_t(s.size()));
    return BinHexCrcOfRange(&m, 0, m.GetSize());
}

void Put16(std::string& s, uint16_t v) {
    s += char(v >> 8);
    s += char(v & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
    s += char(v >> 24);
    s += char((v >> 16) & 0xFF);
    s += char((v >> 8) & 0xFF);
    s += char(v & 0xFF);
}

// A BinHex stream built by hand; without 0x90 bytes the run-length step is the identity.
std::string Stream(const std::string& name, const std::string& data, uint32_t dataLen, uint32_t rsrcLen,
                   bool badHeaderCrc = false, bool badDataCrc = false) {
    std::string h;
    h += char(name.size());
    h += name;
    h += '\0';
    h += "IBM?IBM?";
    h += std::string(2, '\0');
    Put32(h, dataLen);
    Put32(h, rsrcLen);
    Put16(h, uint16_t(Crc(h) ^ (badHeaderCrc ? 1 : 0)));
    h += data;
    Put16(h, uint16_t(Crc(data) ^ (badDataCrc ? 1 : 0)));
    Put16(h, 0);
    return h;
}

// The 6-bit text of raw bytes, framed as BinHex.
std::string Frame(const std::string& bytes) {
    TWkMimeEntity e(nullptr);
    TMemoryStream in;
    if (!bytes.empty()) in.WriteBuffer(bytes.data(), int64_t(bytes.size()));
    e.Body->WriteString("(This file must be converted with BinHex 4.0)\r\n");
    e.OctetStreamToHextetStream(&in, e.Body, BinHexAlpha, 0, ':');
    e.Body->Flush();
    return BodyText(e);
}

// The bytes that a BinHex text carries, before run-length expansion.
std::string Unframe(const std::string& text) {
    size_t a = text.find(':'), b = text.rfind(':');
    std::string out;
    uint32_t acc = 0;
    int n = 0;
    for (size_t i = a + 1; i < b; ++i) {
        const char* p = strchr(BinHexAlpha, text[i]);
        if (!p || text[i] == 0) continue;
        acc = (acc << 6) | uint32_t(p - BinHexAlpha);
        if (++n == 4) {
            out += char(acc >> 16);
            out += char((acc >> 8) & 0xFF);
            out += char(acc & 0xFF);
            n = 0;
            acc = 0;
        }
    }
    if (n == 2) out += char((acc >> 4) & 0xFF);
    if (n == 3) {
        out += char((acc >> 10) & 0xFF);
        out += char((acc >> 2) & 0xFF);
    }
    return out;
}

// What "!!!!" groups decode to, n times.
std::string Repeat3(int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += "\x04\x10\x41";
    return r;
}

}  // namespace

TEST(CodersUU, LineLayout) {
    auto lines = SplitLines(UUEncode(SampleBytes(45), "data.bin"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "begin 600 data.bin");
    EXPECT_EQ(lines[1].size(), 61u);
    EXPECT_EQ(lines[1][0], 'M');
    EXPECT_EQ(lines[2], "`");
    EXPECT_EQ(lines[3], "end");

    auto lines46 = SplitLines(UUEncode(SampleBytes(46)));
    ASSERT_EQ(lines46.size(), 5u);
    EXPECT_EQ(lines46[2].size(), 3u);
    EXPECT_EQ(lines46[2][0], '!');

    // Zero values are written as the grave accent, never as a blank.
    std::string zeros = UUEncode(std::string(3, '\0'));
    EXPECT_EQ(SplitLines(zeros)[1], "#````");
    EXPECT_EQ(UUEncode("abc"), "begin 600 f.bin\r\n#86)C\r\n`\r\nend\r\n");
    EXPECT_EQ(UUEncode(""), "begin 600 f.bin\r\n`\r\nend\r\n");
}

TEST(CodersUU, RoundTripOverManySizes) {
    for (size_t n = 0; n <= 200; ++n) {
        std::string data = SampleBytes(n, unsigned(n) + 3);
        TWkMimeEntity e(nullptr);
        std::string out = Decode(e, &TWkMimeEntity::DecodeUUEncode, UUEncode(data));
        ASSERT_EQ(out, data) << n;
    }
    std::string big = SampleBytes(100000);
    TWkMimeEntity e(nullptr);
    EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeUUEncode, UUEncode(big)), big);
}

TEST(CodersUU, DecodeEdgeCases) {
    struct C {
        const char* name;
        std::string body;
        std::string out;
    };
    std::string line47 = "O" + std::string(63, '!');
    const std::vector<C> cases = {
        {"begin line skipped, grave accent ends", "begin 644 x\r\n#86)C\r\n`\r\n#86)C\r\n", "abc"},
        {"leading line ends skipped", "\r\n\n#86)C\r\n`\r\nend\r\n", "abc"},
        {"47 bytes in 63 characters", line47 + "\r\n`\r\n", Repeat3(15) + std::string("\x04\x10", 2)},
        // A line whose length is worth 0, or the word end, ends the data.
        {"blank length line ends", "#86)C\r\n \r\nend\r\n", "abc"},
        {"end line ends", "#86)C\r\nend\r\n", "abc"},
        {"end at the very end", "#86)C\r\nend", "abc"},
        {"bare LF lines", "begin 600 x\n#86)C\n`\nend\n", "abc"},
    };
    for (const auto& c : cases) {
        TWkMimeEntity e(nullptr);
        EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeUUEncode, c.body), c.out) << c.name;
    }
}

TEST(CodersUU, DataEndsBeforeTheTextAfterIt) {
    // A line worth no bytes, or "end", ends the data; the plain text after it is
    // not read as data (some of it would raise, some would decode to noise).
    const std::string after = "Med venlig hilsen\r\nMore text\r\n-- \r\nHello world, this is plain text\r\n";
    for (const char* ending : {" ", "`", "end"}) {
        for (const std::string& begin : {std::string(), std::string("begin 644 abc.txt\r\n")}) {
            TWkMimeEntity e(nullptr);
            std::string body = begin + "#86)C\r\n" + ending + "\r\n" + after;
            std::string out = "(exception)";
            EXPECT_NO_THROW(out = Decode(e, &TWkMimeEntity::DecodeUUEncode, body)) << ending;
            EXPECT_EQ(out, "abc") << ending;
        }
    }
}

TEST(CodersUU, CountErrors) {
    const char* text = "Count <> Len or Count > 63";
    struct C {
        const char* name;
        std::string body;
        std::string kept;
    };
    std::string manyLines, manyBytes;
    for (int i = 0; i < 1000; ++i) {
        manyLines += "#86)C\r\n";
        manyBytes += "abc";
    }
    const std::vector<C> cases = {
        {"48 bytes announced", "#86)C\r\nP" + std::string(64, '!') + "\r\n", "abc"},
        // Every line before the bad one is kept, not only those up to the last progress step.
        {"many lines, then a short one", manyLines + "M!!", manyBytes},
        {"fewer characters than announced at the end", "#86)C\r\nM" + std::string(10, '!'), "abc"},
        {"a later short line", "M" + std::string(60, '!') + "\r\n#8", Repeat3(15)},
    };
    for (const auto& c : cases) {
        TWkMimeEntity e(nullptr);
        SetBody(e, c.body);
        TMemoryStream out;
        EXPECT_EQ(ErrorText([&] { e.DecodeUUEncode(&out); }), text) << c.name;
        EXPECT_EQ(StreamText(&out), c.kept) << c.name;
    }
}

TEST(CodersBinHex, CrcCheckValueAndOffsets) {
    EXPECT_EQ(Crc("123456789"), 0x31C3);
    EXPECT_EQ(Crc(""), 0);
    // The bitwise step over the bytes and two zero bytes gives the same value.
    for (const std::string& s : {std::string("123456789"), SampleBytes(300), std::string("\x90\x00\xff", 3)}) {
        uint16_t crc = 0;
        for (unsigned char c : s) UpdateBinHexCrc(c, crc);
        UpdateBinHexCrc(0, crc);
        UpdateBinHexCrc(0, crc);
        EXPECT_EQ(crc, Crc(s));
    }
    TMemoryStream m;
    m.WriteBuffer("0123456789", 10);
    EXPECT_EQ(BinHexCrcOfRange(&m, 1, 10), Crc("123456789"));
    EXPECT_EQ(BinHexCrcOfRange(&m, 10, 10), 0);
    EXPECT_EQ(ErrorText([&] { BinHexCrcOfRange(&m, 11, 11); }), "Invalid stream offset");
    EXPECT_EQ(ErrorText([&] { BinHexCrcOfRange(&m, 0, 11); }), "Invalid stream offset");
    EXPECT_EQ(ErrorText([&] { BinHexCrcOfRange(&m, 5, 4); }), "Invalid stream offset");
}

TEST(CodersBinHex, RoundTripsAwkwardContent) {
    struct C {
        const char* name;
        std::string data;
    };
    std::vector<C> cases = {
        {"empty", ""},
        {"one byte", "x"},
        {"marker byte alone", "\x90"},
        {"marker runs", std::string(7, '\x90') + "a" + std::string(2, '\x90')},
        {"run of 255", std::string(255, 'z')},
        {"run of 256", std::string(256, 'z')},
        {"run of 1000 ends the data", "ab" + std::string(1000, 'q')},
        {"run of 600 markers", std::string(600, '\x90')},
        {"zeros at the start", std::string(5, '\0') + "x"},
        {"two equal bytes", "aab"},
        {"random", SampleBytes(5000)},
    };
    for (size_t n = 0; n < 100; ++n)
        cases.push_back({"sized", SampleBytes(n, unsigned(n) * 7) + std::string(n % 5, '\x90')});
    for (const auto& c : cases) {
        TWkMimeEntity e(nullptr);
        std::string text = BinHexEncode(c.data, "dir/sub\\x:Name.txt");
        ASSERT_EQ(Decode(e, &TWkMimeEntity::DecodeBinHex, text), c.data) << c.name;
    }
}

TEST(CodersBinHex, TextLayoutAndRunLength) {
    std::string text = BinHexEncode("AAAAB", "some/path/nm");
    auto lines = SplitLines(text);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "(This file must be converted with BinHex 4.0)");
    EXPECT_EQ(lines[1][0], ':');
    EXPECT_EQ(lines.back().back(), ':');
    std::string packed = Unframe(text);
    // Name without folder, upper case.
    EXPECT_EQ(packed.substr(0, 3), "\x02NM");
    EXPECT_NE(packed.find(std::string("A\x90\x04"
                                      "B",
                                      4)),
              std::string::npos);
    EXPECT_EQ(Unframe(BinHexEncode("xAABy")).find("AAB"), Unframe(BinHexEncode("xAABy")).find("AABy"));
    EXPECT_NE(Unframe(BinHexEncode("xAABy")).find("AABy"), std::string::npos);
    // A literal marker is followed by 0x00.
    EXPECT_NE(Unframe(BinHexEncode("q\x90r")).find(std::string("q\x90\x00r", 4)), std::string::npos);

    // A long path still gives its file name (cut to the 255 bytes the length byte holds).
    std::string longDir = "/" + std::string(1100, 'd') + "/";
    EXPECT_EQ(Unframe(BinHexEncode("x", longDir + "report.txt")).substr(0, 11), "\x0AREPORT.TXT");
    std::string longName = Unframe(BinHexEncode("x", longDir + std::string(300, 'n')));
    EXPECT_EQ(uint8_t(longName[0]), 255);

    auto big = SplitLines(BinHexEncode(SampleBytes(3000)));
    EXPECT_EQ(big[1].size(), 77u);
    EXPECT_EQ(big[2].size(), 76u);
}

TEST(CodersBinHex, ErrorTexts) {
    std::string good = Frame(Stream("N", "hello", 5, 0));
    {
        TWkMimeEntity e(nullptr);
        ASSERT_EQ(Decode(e, &TWkMimeEntity::DecodeBinHex, good), "hello");
    }
    std::string body6 = good.substr(good.find(':'));
    struct C {
        const char* name;
        std::string body;
        const char* error;
    };
    const std::vector<C> cases = {
        {"introduction not on the first line", "Hello\r\n" + good, "Invalid BinHex format"},
        {"no introduction", body6, "Invalid BinHex format"},
        {"no opening colon", "(This file must be converted with BinHex 4.0)\r\n\r\nabc:", "\":\" expected"},
        {"no closing colon", good.substr(0, good.rfind(':')), "\":\" expected"},
        {"blank in the text", "(This file must be converted with BinHex 4.0)\r\n:!! !!:", "Invalid BinHex character"},
        {"foreign character", "(This file must be converted with BinHex 4.0)\r\n:!!7!:", "Invalid BinHex character"},
        {"4k+1 characters", "(This file must be converted with BinHex 4.0)\r\n:!!!!!:", "One odd character"},
        {"bad header CRC", Frame(Stream("N", "hello", 5, 0, true)), "Bad header CRC"},
        {"bad data CRC", Frame(Stream("N", "hello", 5, 0, false, true)), "Bad header CRC"},
        {"data fork longer than the stream", Frame(Stream("N", "hello", 50, 0)), "Invalid data length"},
        {"huge data fork length", Frame(Stream("N", "hello", 0xFFFFFFFFu, 0)), "Invalid data length"},
        {"stream shorter than its header",
         Frame(std::string("\x05"
                           "AB",
                           3)),
         "Invalid data length"},
        {"empty stream", "(This file must be converted with BinHex 4.0)\r\n::", "Invalid data length"},
        {"resource fork", Frame(Stream("N", "hello", 5, 3)), "Resource fork present"},
    };
    for (const auto& c : cases) {
        TWkMimeEntity e(nullptr);
        SetBody(e, c.body);
        TMemoryStream out;
        EXPECT_EQ(ErrorText([&] { e.DecodeBinHex(&out); }), c.error) << c.name;
        EXPECT_EQ(out.GetSize(), 0) << c.name;
    }
}

TEST(CodersBinHex, StreamCutBeforeItsDataCrcIsWhole) {
    const std::string data = "hello world, " + SampleBytes(40, 5);
    const std::string s = Stream("NAME", data, uint32_t(data.size()), 0);
    ASSERT_EQ(s.find('\x90'), std::string::npos);  // so the run-length step is the identity
    const size_t crcEnd = s.size() - 2;            // the resource fork CRC follows
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        const std::string text = Frame(s.substr(0, cut));
        const bool whole = cut >= crcEnd;
        TWkMimeEntity e(nullptr);
        SetBody(e, text);
        TMemoryStream out;
        EXPECT_EQ(ErrorText([&] { e.DecodeBinHex(&out); }), whole ? "(no exception)" : "Invalid data length") << cut;
        EXPECT_EQ(StreamText(&out), whole ? data : "") << cut;

        // Extracting leaves the target as it was.
        TWkMimeEntity part(nullptr);
        part.ContentTransferEncoding = emBinHex;
        SetBody(part, text);
        TMemoryStream target;
        target.WriteBuffer("kept", 4);
        ErrorText([&] { part.ExtractBodyStream(&target); });
        EXPECT_EQ(StreamText(&target), whole ? "kept" + data : "kept") << cut;
    }
}

TEST(CodersBinHex, ExpansionIsBounded) {
    // Counts of 255 after a header: each pair adds 254 bytes.
    auto runs = [](size_t pairs) {
        std::string r;
        r.reserve(pairs * 2);
        for (size_t i = 0; i < pairs; ++i) r += std::string("\x90\xff", 2);
        return r;
    };
    auto headerOf = [](uint32_t dataLen, bool badCrc) {
        std::string s = Stream("N", "", dataLen, 0, badCrc);
        return s.substr(0, s.size() - 4);  // header and its CRC only
    };
    const std::string good = Stream("N", "0123456789", 10, 0);
    struct C {
        const char* name;
        std::string stream;
        const char* error;
    };
    const std::vector<C> cases = {
        // A quarter of a gigabyte of runs after a header that announces 2 GiB.
        {"2 GiB announced", headerOf(0x80000000u, false) + "x" + runs(1u << 20), "Invalid data length"},
        {"bad header CRC before any data", headerOf(0x80000000u, true) + "x" + runs(1u << 20), "Bad header CRC"},
        // More than 128 times the text can ever give.
        {"announced past the text", headerOf(20u << 20, false) + "x" + runs(1000), "Invalid data length"},
        {"as many as the header announces", headerOf(2 * 254 + 1, false) + "x" + runs(2) + std::string(4, '\0'),
         "Bad header CRC"},
    };
    for (const auto& c : cases) {
        TWkMimeEntity e(nullptr);
        SetBody(e, Frame(c.stream));
        TMemoryStream out;
        EXPECT_EQ(ErrorText([&] { e.DecodeBinHex(&out); }), c.error) << c.name;
        EXPECT_EQ(out.GetSize(), 0) << c.name;
    }
}

TEST(CodersBinHex, ExpansionStopsAt32TimesTheText) {
    // A valid stream of n copies of one byte in runs of `run`: runs of 40 give about 14 times
    // the text, runs of 255 about 95 times.
    auto valid = [](uint32_t n, int run) {
        std::string h = Stream("N", "", n, 0);
        std::string s = h.substr(0, h.size() - 4) + "x";
        uint32_t left = n - 1;
        for (; left >= uint32_t(run - 1); left -= uint32_t(run - 1)) s += std::string("\x90", 1) + char(run);
        if (left) s += std::string("\x90", 1) + char(left + 1);
        Put16(s, Crc(std::string(n, 'x')));
        Put16(s, 0);
        return Frame(s);
    };
    struct C {
        const char* name;
        int run;
        const char* error;
    };
    for (const C& c : {C{"14 times", 40, "(no exception)"}, C{"95 times", 255, "Invalid data length"}}) {
        TWkMimeEntity e(nullptr);
        SetBody(e, valid(1000000, c.run));
        TMemoryStream out;
        EXPECT_EQ(ErrorText([&] { e.DecodeBinHex(&out); }), c.error) << c.name;
        EXPECT_EQ(out.GetSize(), c.error[0] == '(' ? 1000000 : 0) << c.name;
    }
}

TEST(CodersBinHex, NoExpansionPasses256MiB) {
    // 270 MB in runs at about 21 times the text: within 32 times, past the cap of any body.
    const std::string path = GetTemporaryPath() + "vellumo_binhex_270mb.txt";
    {
        hostile::TWriter w(path);
        hostile::BinHexRepeated(w, 'x', 270000000, 60);
    }
    TWkMimeEntity e(nullptr);
    SetBody(e, ReadFileToString(path));
    DeleteFile(path);
    TMemoryStream out;
    EXPECT_EQ(ErrorText([&] { e.DecodeBinHex(&out); }), "Invalid data length");
    EXPECT_EQ(out.GetSize(), 0);
}

TEST(CodersBinHex, BytesPastTheAnnouncedEndAreIgnored) {
    // Padding after the resource fork CRC, even runs that would expand far: the file decodes.
    const std::string good = Stream("N", "0123456789", 10, 0);
    for (const std::string& tail :
         {std::string("x"), std::string(2, '\0'), std::string("x") + std::string("\x90\xff\x90\xff", 4)}) {
        TWkMimeEntity e(nullptr);
        SetBody(e, Frame(good + tail));
        TMemoryStream out;
        EXPECT_EQ(ErrorText([&] { e.DecodeBinHex(&out); }), "(no exception)") << tail.size();
        EXPECT_EQ(AnsiString(out.Memory(), size_t(out.GetSize())), "0123456789");
    }
}

TEST(CodersBinHex, RunLengthBombStopsAtTheAnnouncedEnd) {
    // A header that announces 10 data bytes, then counts that would expand to
    // hundreds of megabytes: decoding stops where the header says the stream ends.
    std::string s = Stream("N", "0123456789", 10, 0);
    std::string bomb = s.substr(0, s.size() - 4);  // drop the two CRCs
    for (int i = 0; i < 400000; ++i) bomb += std::string("\x90\xff", 2);
    TWkMimeEntity e(nullptr);
    SetBody(e, Frame(bomb));
    TMemoryStream out;
    EXPECT_EQ(ErrorText([&] { e.DecodeBinHex(&out); }), "Bad header CRC");
    EXPECT_EQ(out.GetSize(), 0);
}

TEST(CodersBinHex, AbortWritesNothing) {
    TWkMimeEntity e(nullptr);
    e.OnCodingProgress = [](TWkMimeEntity*, uint8_t, bool& abort) { abort = true; };
    TMemoryStream in;
    std::string data = SampleBytes(4000);
    in.WriteBuffer(data.data(), int64_t(data.size()));
    e.EncodeBinHex(&in, "x");
    e.Body->Flush();
    EXPECT_EQ(e.Body->GetSize(), 0);

    TWkMimeEntity d(nullptr);
    SetBody(d, BinHexEncode(data));
    d.OnCodingProgress = [](TWkMimeEntity*, uint8_t, bool& abort) { abort = true; };
    TMemoryStream out;
    d.DecodeBinHex(&out);
    EXPECT_EQ(out.GetSize(), 0);
}
