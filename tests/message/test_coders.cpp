// Line copy, base64 and quoted-printable coders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WkMsg.h"
#include "msgwrite_util.h"

using namespace msgwrite_test;

namespace {

// One table row: a label shown when a check fails, the input handed to the coder, and the exact
// bytes expected back.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

// Concatenates n copies of s; any n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

}  // namespace

// Each row goes through both Encode8Bit and Decode8Bit and expects the same result. So both coders
// turn a bare LF into CR LF, keep a lone CR inside its line, end a last line that has no line end
// with CR LF, and give nothing for an empty source.
TEST(Coders8Bit, LineCopyBothWays) {
    const std::vector<Case> encodeCases = {
        {"bare LF and no final end", "a\nb", "a\r\nb\r\n"},
        {"CR LF kept", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"lone CR stays in its line", "a\rb\r\n", "a\rb\r\n"},
        {"empty source", "", ""},
        {"single LF", "\n", "\r\n"},
        {"empty lines kept", "\n\nx", "\r\n\r\nx\r\n"},
    };
    // Fresh entities for every row, so no body or state from an earlier row can leak into the
    // next.
    for (const auto& c : encodeCases) {
        TWkMimeEntity e(nullptr);
        EXPECT_EQ(Encode(e, &TWkMimeEntity::Encode8Bit, c.in), c.out) << c.name;
        TWkMimeEntity d(nullptr);
        EXPECT_EQ(Decode(d, &TWkMimeEntity::Decode8Bit, c.in), c.out) << c.name;
    }
}

// Unlike the Encode helper, this test never rewinds the source. WriteBuffer leaves the position at
// 7, yet the whole text arrives, so Encode8Bit starts from the beginning of the stream.
// EncodeQuoted behaves differently; see EncodeReadsFromCurrentPosition.
TEST(Coders8Bit, EncodeReadsSourceFromStartWhateverItsPosition) {
    TWkMimeEntity e(nullptr);
    TMemoryStream in;
    in.WriteBuffer("one\ntwo", 7);  // position left at the end
    e.Encode8Bit(&in);
    e.Body->Flush();
    EXPECT_EQ(BodyText(e), "one\r\ntwo\r\n");
}

// Only alphabet characters count, and '=' is skipped like any foreign byte. For example,
// "QQ==QUJD" is read as QQQU JD. QQQU is 16,16,16,20, which packs to 0x410414 and gives 'A', 0x04
// and 0x14. The leftover JD (9,3) gives (9<<2)|(3>>4) = 36 = '$'. A single leftover character, as
// in "QUJDR", gives nothing.
TEST(CodersBase64, DecodeEdgeCases) {
    const std::vector<Case> cases = {
        {"multiple of three, no pad", "QUJD", "ABC"},
        {"one pad", "QUI=", "AB"},
        {"two pads", "QQ==", "A"},
        {"single leftover character dropped", "QUJDR", "ABC"},
        {"line ends and blanks skipped", "QU\r\nJ D\tRE\r\nU=\r\n", "ABCDE"},
        {"pad in the middle does not end decoding", "QQ==QUJD", std::string("A\x04\x14$", 4)},
        {"foreign bytes skipped", "Q*U-J.D\x80\xff", "ABC"},
        {"only foreign bytes", "====\r\n", ""},
        {"two characters at the end give one byte", "QUJDRA", "ABCD"},
        {"three characters at the end give two bytes", "QUJDREU", "ABCDE"},
    };
    for (const auto& c : cases) {
        TWkMimeEntity e(nullptr);
        EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeBase64, c.in), c.out) << c.name;
    }
}

// One entity serves every call, because Encode clears the body first. Each encoded line, the last
// one included, ends with CR LF.
TEST(CodersBase64, EncodeLineLayout) {
    TWkMimeEntity e(nullptr);
    EXPECT_EQ(Encode(e, &TWkMimeEntity::EncodeBase64, ""), "");
    EXPECT_EQ(Encode(e, &TWkMimeEntity::EncodeBase64, "Man"), "TWFu\r\n");
    EXPECT_EQ(Encode(e, &TWkMimeEntity::EncodeBase64, "Ma"), "TWE=\r\n");
    EXPECT_EQ(Encode(e, &TWkMimeEntity::EncodeBase64, "M"), "TQ==\r\n");

    // 57 bytes are 19 groups of three, so they fill exactly one line of 19*4 = 76 characters.
    auto lines57 = SplitLines(Encode(e, &TWkMimeEntity::EncodeBase64, SampleBytes(57)));
    ASSERT_EQ(lines57.size(), 1u);
    EXPECT_EQ(lines57[0].size(), 76u);

    // The 58th byte starts a second line: its one byte gives two characters plus the "==" pad, 4
    // in all.
    std::string text58 = Encode(e, &TWkMimeEntity::EncodeBase64, SampleBytes(58));
    auto lines58 = SplitLines(text58);
    ASSERT_EQ(lines58.size(), 2u);
    EXPECT_EQ(lines58[0].size(), 76u);
    EXPECT_EQ(lines58[1].size(), 4u);
    EXPECT_EQ(lines58[1].substr(2), "==");
    EXPECT_EQ(text58.substr(text58.size() - 2), "\r\n");
}

// All sizes from 0 to 240 cover every remainder mod 3 and mod 57. 570 is exactly ten full lines
// (10*57), and the larger sizes test long bodies.
TEST(CodersBase64, RoundTripOverManySizes) {
    std::vector<size_t> sizes;
    for (size_t n = 0; n <= 240; ++n) sizes.push_back(n);
    for (size_t n : {570u, 571u, 572u, 4499u, 4500u, 4501u, 65536u, 100003u}) sizes.push_back(n);
    for (size_t n : sizes) {
        std::string data = SampleBytes(n, unsigned(n));
        TWkMimeEntity e(nullptr);
        std::string text = Encode(e, &TWkMimeEntity::EncodeBase64, data);
        for (const auto& line : SplitLines(text)) ASSERT_LE(line.size(), 76u) << n;
        TMemoryStream out;
        // Decodes straight from the body the encoder just wrote, so the encoder's output, CR LF
        // ends included, must be valid decoder input.
        e.DecodeBase64(&out);
        ASSERT_EQ(StreamText(&out), data) << "size " << n;
    }
}

// A file stream as the source makes OctetStreamToHextetStream raise "No Memory Stream assigned",
// and nothing is written to the body.
TEST(CodersBase64, HextetEncoderWantsMemoryOrMappedSource) {
    TWkMimeEntity e(nullptr);
    std::string path = std::string(VELLUMO_BINARY_DIR) + "/msgwrite_hextet_src.bin";
    {
        // The writing stream lives in its own scope, so it is destroyed, and the file closed,
        // before the file is opened again for reading.
        TFileStream f(path, fmCreate);
        f.WriteBuffer("abc", 3);
    }
    TFileStream f(path, fmOpenRead);
    try {
        // Standard base64 alphabet, '=' as the pad, and 0 as the last argument, so no delimiter is
        // used here.
        e.OctetStreamToHextetStream(&f, e.Body, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", '=',
                                    0);
        FAIL() << "no exception";
    } catch (const EWkBaseException& ex) {
        EXPECT_STREQ(ex.what(), "No Memory Stream assigned");
    }
    e.Body->Flush();
    EXPECT_EQ(e.Body->GetSize(), 0);
    DeleteFile(path);
}

// Pad 0 means no padding, and ':' is the delimiter. Example for 55 bytes: 18 groups give 72
// characters and the last byte gives 2, making 74. The opening ':' makes 75 and the closing ':'
// fits as the 76th. With 56 bytes the line already holds 76, so the closing ':' goes alone onto a
// new line.
TEST(CodersBase64, HextetEncoderDelimiterLines) {
    const char* alpha = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    struct D {
        size_t bytes;
        std::vector<size_t> lineLengths;
    };
    // The delimiter opens the first line (77 characters when full) and closes the
    // text; a line already holding 76 characters is forced out before it.
    const std::vector<D> cases = {
        {0, {2}}, {1, {4}}, {57, {77, 1}}, {56, {76, 1}}, {55, {76}}, {54, {74}}, {114, {77, 76, 1}},
    };
    for (const auto& c : cases) {
        TWkMimeEntity e(nullptr);
        TMemoryStream in;
        std::string data = SampleBytes(c.bytes);
        // Writing leaves the position at the end, with no rewind. The line lengths still count
        // every byte, so this encoder does not start at the stream's position.
        if (!data.empty()) in.WriteBuffer(data.data(), int64_t(data.size()));
        e.OctetStreamToHextetStream(&in, e.Body, alpha, 0, ':');
        e.Body->Flush();
        auto lines = SplitLines(BodyText(e));
        std::vector<size_t> lens;
        for (auto& l : lines) lens.push_back(l.size());
        EXPECT_EQ(lens, c.lineLengths) << c.bytes << " bytes";
        ASSERT_FALSE(lines.empty());
        // Even with no data at all, the text opens and closes with the delimiter: 0 bytes give the
        // line "::".
        EXPECT_EQ(lines.front()[0], ':');
        EXPECT_EQ(lines.back().back(), ':');
    }
}

namespace {

// What the root's percentage rule gives when a coder reports after every step.
std::vector<int> ExpectedReports(const std::vector<int64_t>& positions, int64_t total) {
    // The percentage is truncated and capped at 100. It is reported only when its tens digit rises
    // above the last report, and any value under 10 resets the count. For example, 9, 15, 19, 23
    // reports 15 and 23.
    std::vector<int> seen;
    int reported = 0;
    for (int64_t p : positions) {
        int pct = int(double(p) / double(total) * 100.0);
        if (pct > 100) pct = 100;
        if (pct < 10) reported = 0;
        if (pct / 10 > reported / 10) {
            reported = pct;
            seen.push_back(pct);
        }
    }
    return seen;
}

}  // namespace

// 11400 bytes are exactly 200 full lines. The two reports come from 4500/11400 = 39.47 and
// 10200/11400 = 89.47, truncated, 5700 bytes apart.
TEST(CodersBase64, EncoderProgressEvery5700BytesAndAbort) {
    std::string data = SampleBytes(57 * 200);
    {
        TWkMimeEntity e(nullptr);
        std::vector<int> seen;
        // The handler receives the sender, a percentage and an abort flag it may set.
        e.OnCodingProgress = [&](TWkMimeEntity*, uint8_t p, bool&) { seen.push_back(p); };
        Encode(e, &TWkMimeEntity::EncodeBase64, data);
        // Reports at group offsets 4500 and 10200 of 11400 bytes.
        EXPECT_EQ(seen, (std::vector<int>{39, 89}));
    }
    {
        TWkMimeEntity e(nullptr);
        e.OnCodingProgress = [&](TWkMimeEntity*, uint8_t, bool& abort) { abort = true; };
        std::string text = Encode(e, &TWkMimeEntity::EncodeBase64, data);
        // The loop ends after the line that carried the group at offset 4500.
        EXPECT_EQ(SplitLines(text).size(), 79u);
    }
}

// The decoder reports after every three output bytes but divides by the encoded text size. For
// 3000 bytes that size is 52 lines of 78 plus one of 50, or 4106, so the last report is 3000/4106,
// about 73 %.
TEST(CodersBase64, DecoderProgressMatchesPerGroupReports) {
    std::string data = SampleBytes(3000);
    TWkMimeEntity src(nullptr);
    std::string text = Encode(src, &TWkMimeEntity::EncodeBase64, data);
    std::vector<int64_t> positions;
    for (int64_t p = 3; p <= int64_t(data.size()); p += 3) positions.push_back(p);
    std::vector<int> expected = ExpectedReports(positions, int64_t(text.size()));

    TWkMimeEntity e(nullptr);
    std::vector<int> seen;
    e.OnCodingProgress = [&](TWkMimeEntity* sender, uint8_t p, bool&) {
        // With no parent, the entity itself is the sender.
        EXPECT_EQ(sender, &e);
        seen.push_back(p);
    };
    EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeBase64, text), data);
    EXPECT_EQ(seen, expected);
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen.back(), 76);  // output measured against the longer encoded text

    // Abort at the first report: the output stops at the group that reached 10 %.
    TWkMimeEntity a(nullptr);
    a.OnCodingProgress = [&](TWkMimeEntity*, uint8_t, bool& abort) { abort = true; };
    std::string part = Decode(a, &TWkMimeEntity::DecodeBase64, text);
    int64_t stop = 0;
    for (int64_t p : positions)
        if (int(double(p) / double(text.size()) * 100.0) >= 10) {
            stop = p;
            break;
        }
    EXPECT_EQ(int64_t(part.size()), stop);
    EXPECT_EQ(part, data.substr(0, size_t(stop)));
}

// The part is made by root.NewMimePart and only the root has a handler. Every report from the
// part's coder reaches that handler with the root as the sender.
TEST(CodersBase64, ProgressReachesTheRootFromAPart) {
    TWkMimeEntity root(nullptr);
    TWkMimeEntity* part = root.NewMimePart();
    std::vector<TWkMimeEntity*> senders;
    root.OnCodingProgress = [&](TWkMimeEntity* s, uint8_t, bool&) { senders.push_back(s); };
    Encode(*part, &TWkMimeEntity::EncodeBase64, SampleBytes(57 * 100));
    ASSERT_FALSE(senders.empty());
    for (auto* s : senders) EXPECT_EQ(s, &root);
}

// The string encoder keeps all output on one line. 300 bytes give 100 groups, so exactly 400
// characters with no CR. The body decoder still reads that single long line back.
TEST(CodersBase64, EncodeStringHasNoLineBreaks) {
    EXPECT_EQ(WkBase64EncodeString(""), "");
    EXPECT_EQ(WkBase64EncodeString("a"), "YQ==");
    EXPECT_EQ(WkBase64EncodeString("ab"), "YWI=");
    EXPECT_EQ(WkBase64EncodeString("abc"), "YWJj");
    EXPECT_EQ(WkBase64EncodeString("bob@localhost"), "Ym9iQGxvY2FsaG9zdA==");
    std::string longText(300, 'x');
    std::string enc = WkBase64EncodeString(longText);
    EXPECT_EQ(enc.size(), 400u);
    EXPECT_EQ(enc.find('\r'), std::string::npos);
    TWkMimeEntity e(nullptr);
    EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeBase64, enc), longText);
}

// Leading CR and LF bytes are skipped. A non-hex digit counts as 0, so "=4G" is 0x40 '@'. In
// "=4\r\n" the escape takes '4' and the CR as its digits, so that line gives '@' with no line end
// and joins "xy".
TEST(CodersQuoted, DecodeEdgeCases) {
    const std::vector<Case> cases = {
        {"trailing blank dropped, empty line kept", "word \r\n\r\nlast", "word\r\n\r\nlast"},
        {"soft break joins lines", "abc=\r\ndef\r\n", "abcdef\r\n"},
        {"escapes in either case", "=4a=4A\r\n", "JJ\r\n"},
        {"literal 8-bit byte dropped", "a\xE6z\r\n", "az\r\n"},
        {"control bytes dropped", std::string("a\x01\x7f\0z\r\n", 7), "az\r\n"},
        {"leading empty lines give nothing", "\r\n\r\n\nabc\r\n", "abc\r\n"},
        {"only line ends", "\r\n\n\r\n", ""},
        {"run of blanks and TABs cut at the line end", "a \t \r\n", "a\r\n"},
        {"escaped blank is no run", "a=20\r\n", "a \r\n"},
        {"blank run broken by a letter stays", "a b\r\n", "a b\r\n"},
        {"non-hex second digit counts as 0", "=4G\r\n", "@\r\n"},
        {"escape consumes the CR", "=4\r\nxy\r\n", "@xy\r\n"},
        {"bare LF does not end a line", "ab\ncd\r\n", "abcd\r\n"},
        {"unterminated last line", "abc", "abc"},
        {"equals at the very end", "abc=", "abc"},
        // A soft break alone on its line is valid: decoding goes on after it.
        {"line holding only = goes on", "a\r\n=\r\nb\r\n", "a\r\nb\r\n"},
        {"soft break lines in a row", "x=\r\n=\r\n=\r\ny\r\n", "xy\r\n"},
    };
    for (const auto& c : cases) {
        TWkMimeEntity e(nullptr);
        EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeQuoted, c.in), c.out) << c.name;
    }
}

// A line may hold 999 bytes before its CR. The 1000th byte raises, whether or not a CR would
// follow. LF bytes are skipped and not counted, so 500 + LF + 499 still decodes.
TEST(CodersQuoted, LineLengthLimit) {
    TWkMimeEntity e(nullptr);
    std::string ok999(999, 'a');
    EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeQuoted, ok999 + "\r\n"), ok999 + "\r\n");
    EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeQuoted, ok999), ok999);
    // LF bytes do not count toward the limit.
    std::string withLf = std::string(500, 'a') + "\n" + std::string(499, 'b') + "\r\n";
    EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeQuoted, withLf), std::string(500, 'a') + std::string(499, 'b') + "\r\n");

    for (const std::string& bad : {std::string(1000, 'a') + "\r\n", std::string(1000, 'a'),
                                   std::string(600, 'a') + "\n" + std::string(400, 'b')}) {
        // Each bad body follows a good line. That shows the error leaves the earlier output in the
        // target.
        SetBody(e, "first\r\n" + bad);
        TMemoryStream out;
        try {
            e.DecodeQuoted(&out);
            FAIL() << "no exception";
        } catch (const EWkBaseException& ex) {
            EXPECT_STREQ(ex.what(), "Invalid line length for encoded text");
        }
        // What was decoded before the long line stays in the target.
        EXPECT_EQ(StreamText(&out), "first\r\n");
    }
}

TEST(CodersQuoted, LineLimitCountsFromEachLineStart) {
    // Lines before the long one, of every kind of ending: the limit starts anew
    // at each line, so 999 bytes always decode and 1000 always raise.
    const std::vector<std::string> before = {
        "",
        "ab\r\n",
        "ab\r\ncd\r\nef\r\ngh\r\nij\r\n",
        "soft=\r\nbreak\r\nx\r\n",
        "a\n\nb\r\nc \t\r\n=41=42\r\n",
        Repeat(std::string(998, 'y') + "\r\n", 3),
        Repeat("=\r\nz\r\n", 40),
    };
    for (const auto& b : before) {
        TWkMimeEntity e(nullptr);
        // The head is what the lines before the long one decode to on their own; an empty prefix
        // gives an empty head without decoding.
        const std::string head = b.empty() ? std::string() : Decode(e, &TWkMimeEntity::DecodeQuoted, b);
        const std::string x999(999, 'x');
        EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeQuoted, b + x999 + "\r\ntail\r\n"), head + x999 + "\r\ntail\r\n")
            << b.substr(0, 40);
        // The same prefix is followed by a 1000-byte line. The error must come, and the target
        // must hold exactly the head.
        SetBody(e, b + std::string(1000, 'x') + "\r\ntail\r\n");
        TMemoryStream out;
        std::string error = "(no exception)";
        try {
            e.DecodeQuoted(&out);
        } catch (const EWkBaseException& ex) {
            error = ex.what();
        }
        EXPECT_EQ(error, "Invalid line length for encoded text") << b.substr(0, 40);
        EXPECT_EQ(StreamText(&out), head) << b.substr(0, 40);
    }
}

// A blank or TAB right before a hard line end is escaped, and so is '=' or an 8-bit byte. A line
// that is too long is split with a soft break "=". Of a run of blanks, only the last one is
// written as =20.
TEST(CodersQuoted, EncodeEdgeCases) {
    const std::vector<Case> cases = {
        {"blank at a hard end", "word \r\n", "word=20\r\n"},
        {"TAB at a hard end", "a\t\r\n", "a=09\r\n"},
        {"equals sign", "a=b\r\n", "a=3Db\r\n"},
        {"8-bit byte",
         "\xE6"
         "ble\r\n",
         "=E6ble\r\n"},
        {"80 letters", std::string(80, 'x') + "\r\n", std::string(75, 'x') + "=\r\n" + std::string(5, 'x') + "\r\n"},
        {"twenty words", Repeat("abcd ", 20) + "\r\n",
         Repeat("abcd ", 14) + "=\r\n" + Repeat("abcd ", 5) + "abcd=20\r\n"},
        {"no final CR", "abc", "abc\r\n"},
        {"lone LF leaves no trace", "a\nb", "ab\r\n"},
        {"empty lines", "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
        {"empty source", "", ""},
        {"ends with CR LF: no further line", "abc\r\n", "abc\r\n"},
        {"only the last blank is escaped", "a  \r\n", "a =20\r\n"},
    };
    for (const auto& c : cases) {
        TWkMimeEntity e(nullptr);
        EXPECT_EQ(Encode(e, &TWkMimeEntity::EncodeQuoted, c.in), c.out) << c.name;
    }
}

// The source position is set to 5, and "skip|" never appears in the output. EncodeQuoted starts at
// the current position, not at the start.
TEST(CodersQuoted, EncodeReadsFromCurrentPosition) {
    TWkMimeEntity e(nullptr);
    TMemoryStream in;
    in.WriteBuffer("skip|keep", 9);
    in.SetPosition(5);
    e.EncodeQuoted(&in);
    e.Body->Flush();
    EXPECT_EQ(BodyText(e), "keep\r\n");
}

// Every text opens with "Start" because the decoder drops leading empty lines; a text whose first
// line were empty would not come back the same.
TEST(CodersQuoted, TextRoundTrips) {
    // Texts of CR LF lines whose first line is not empty come back exactly.
    const std::string pieces[] = {"word", " ",    "\t", "=", "\xE6\xF8\xE5", "x", std::string(90, 'L'), "end.",
                                  "  ",   "\x01", "~",  "!"};
    uint32_t x = 7;
    for (int round = 0; round < 300; ++round) {
        std::string text = "Start";
        int lines = 1 + round % 7;
        for (int l = 0; l < lines; ++l) {
            // The word count uses the state before this line's words advance it, giving 0 to 29
            // pieces per line.
            int words = (x >> 7) % 30;
            for (int w = 0; w < words; ++w) {
                x = x * 1103515245u + 12345;
                text += pieces[(x >> 16) % 12];
            }
            text += "\r\n";
        }
        TWkMimeEntity e(nullptr);
        std::string enc = Encode(e, &TWkMimeEntity::EncodeQuoted, text);
        // Each encoded line must stay within 999 bytes and hold only TAB or printable ASCII.
        for (const auto& line : SplitLines(enc)) {
            ASSERT_LE(line.size(), 999u);
            for (unsigned char c : line) ASSERT_TRUE(c == '\t' || (c >= 32 && c < 127)) << enc;
        }
        TMemoryStream out;
        e.DecodeQuoted(&out);
        ASSERT_EQ(StreamText(&out), text) << enc;
    }
}

// The first report, at 10 % of 100 bytes, comes before any encoded line is complete. Aborting
// there writes nothing, and the pending partial line is dropped.
TEST(CodersQuoted, AbortStopsAndDropsWhatIsPending) {
    TWkMimeEntity e(nullptr);
    e.OnCodingProgress = [&](TWkMimeEntity*, uint8_t, bool& abort) { abort = true; };
    // 100 bytes: the report at 10 % comes after the tenth byte, before any line is full.
    std::string text = Encode(e, &TWkMimeEntity::EncodeQuoted, std::string(100, 'q'));
    EXPECT_EQ(text, "");
}

namespace {

// The decoding rule in its plainest form: drop every byte outside the alphabet,
// then decode groups of four; a last group of two or three gives one or two bytes.
std::string ReferenceBase64(const std::string& text) {
    // This is the standard alphabet. Any byte not found in it is left out of v.
    static const std::string alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<int> v;
    for (unsigned char c : text) {
        size_t k = alpha.find(char(c));
        if (c != 0 && k != std::string::npos) v.push_back(int(k));
    }
    std::string out;
    size_t i = 0;
    for (; i + 4 <= v.size(); i += 4) {
        // Each value is below 64, so four of them pack into 24 bits. The three bytes come from the
        // top down.
        uint32_t x = uint32_t(v[i] << 18 | v[i + 1] << 12 | v[i + 2] << 6 | v[i + 3]);
        out += char(x >> 16);
        out += char((x >> 8) & 0xFF);
        out += char(x & 0xFF);
    }
    // One leftover value cannot make a byte and is dropped. Two values give one byte and three
    // give two, matching "QUJDRA" giving "ABCD".
    size_t rest = v.size() - i;
    if (rest >= 2) out += char((v[i] << 2 | v[i + 1] >> 4) & 0xFF);
    if (rest == 3) out += char((v[i + 1] << 4 | v[i + 2] >> 2) & 0xFF);
    return out;
}

}  // namespace

// Because 7 and 64 share no factor, (i*7)%64 walks the whole alphabet. Each of the 256 byte values
// then replaces the character at positions 0, 3, ..., 69, and the result is checked against the
// plain rule.
TEST(CodersBase64, EveryByteValueAtEveryPlaceOfABlock) {
    // The wide decoder validates 32 characters at once: each byte value, put at
    // each place of a clean run, must be treated as the plain rule says.
    std::string clean;
    for (int i = 0; i < 96; ++i)
        clean += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7) % 64];
    for (int c = 0; c < 256; ++c) {
        for (int at = 0; at < 70; at += 3) {
            std::string text = clean;
            text[size_t(at)] = char(c);
            TWkMimeEntity e(nullptr);
            ASSERT_EQ(Decode(e, &TWkMimeEntity::DecodeBase64, text), ReferenceBase64(text)) << c << " at " << at;
        }
    }
}

TEST(CodersBase64, LineLayoutsAndForeignBytesAgreeWithThePlainRule) {
    uint32_t x = 99;
    // Advances the state with a linear congruential step and returns its upper 24 bits.
    auto next = [&] { return x = x * 1103515245u + 12345, x >> 8; };
    const char* foreign[] = {"\r\n", "\n", "\r", " ", "=", "==", "\t", "*", "\r\n\r\n", "\x80"};
    for (int round = 0; round < 400; ++round) {
        std::string data = SampleBytes(size_t(next() % 3000), unsigned(round));
        TWkMimeEntity src(nullptr);
        std::string lines = Encode(src, &TWkMimeEntity::EncodeBase64, data);
        // Re-flow the characters into other line lengths, and sprinkle foreign bytes.
        std::string chars;
        for (char c : lines)
            if (c != '\r' && c != '\n') chars += c;
        size_t width = 4 + next() % 100;
        std::string text;
        for (size_t i = 0; i < chars.size(); ++i) {
            if (i && i % width == 0) text += "\r\n";
            if (round % 3 == 0 && next() % 97 == 0) text += foreign[next() % 10];
            text += chars[i];
        }
        if (round % 2) text += "\r\n";
        TWkMimeEntity e(nullptr);
        std::string got = Decode(e, &TWkMimeEntity::DecodeBase64, text);
        ASSERT_EQ(got, ReferenceBase64(text)) << "round " << round << " width " << width;
        // Only rounds without sprinkled bytes are also checked against the original data.
        if (round % 3 != 0) {
            ASSERT_EQ(got, data) << round;
        }
    }
}

namespace {

// The quoted-printable decoding rule byte by byte, as plain as it can be written.
std::string ReferenceQuoted(const std::string& body, std::vector<int64_t>* written = nullptr,
                            std::string* partial = nullptr) {
    // A non-hex character counts as 0, so "=G1" gives the byte 0x01.
    auto hex = [](unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return 0;
    };
    // Leading CR and LF bytes of the whole body are skipped here, before the first line is read.
    size_t pos = 0;
    while (pos < body.size() && (body[pos] == '\r' || body[pos] == '\n')) ++pos;
    std::string out;
    for (;;) {
        std::string line;
        for (;;) {
            // The check runs before each byte is read and the CR is part of the line. So 999 bytes
            // plus CR pass, while a 1000th non-CR byte raises. If partial is given, it receives
            // the output of the earlier lines.
            if (line.size() == 1000) {
                if (partial) *partial = out;
                throw EWkBaseException("Invalid line length for encoded text");
            }
            if (pos >= body.size()) break;
            char b = body[pos++];
            // An LF is skipped without counting toward the line or ending it.
            if (b == '\n') continue;
            line += b;
            if (b == '\r') break;
        }
        // A line comes back empty only when the body is used up, possibly after trailing LFs.
        if (line.empty()) break;
        std::string o;
        // Mark holds the output offset where the current run of blanks and TABs began, or -1 when
        // there is none. At the CR the run is cut off.
        long mark = -1;
        for (size_t i = 0; i < line.size();) {
            unsigned char b = (unsigned char)line[i];
            if (b == ' ' || b == '\t') {
                if (mark < 0) mark = long(o.size());
                o += char(b);
                ++i;
            } else if (b == '\r') {
                if (mark >= 0) o.resize(size_t(mark));
                o += "\r\n";
                mark = -1;
                ++i;
            } else if (b == '=') {
                mark = -1;
                // Fewer than two bytes after '=' end the line with no CR LF. For example, "=\r" is
                // a soft break, and "abc=" at the very end gives "abc".
                if (line.size() - i - 1 < 2) break;
                o += char(hex((unsigned char)line[i + 1]) * 16 + hex((unsigned char)line[i + 2]));
                i += 3;
            } else if (b >= 0x21 && b <= 0x7E) {
                o += char(b);
                mark = -1;
                ++i;
            } else {
                ++i;
            }
        }
        out += o;  // an empty output line ends nothing
        // The running output size is recorded only after lines that produced bytes; these are the
        // decoder's report positions.
        if (written && !o.empty()) written->push_back(int64_t(out.size()));
    }
    return out;
}

}  // namespace

// 3000 random bodies are checked. The decoder must match the plain rule in both the output and the
// error text. When either raises, its output string stays empty.
TEST(CodersQuoted, DecoderAgreesWithThePlainRule) {
    const std::vector<std::string> table = {"word",
                                            "x",
                                            " ",
                                            "  ",
                                            "\t",
                                            " \t ",
                                            "=",
                                            "=4A",
                                            "=4a",
                                            "=e6",
                                            "=G1",
                                            "=\r\n",
                                            "\r\n",
                                            "\r",
                                            "\n",
                                            "\x01",
                                            "\x7f",
                                            "\xE6",
                                            std::string(1, '\0'),
                                            std::string(40, 'q'),
                                            std::string(20, ' '),
                                            "=20",
                                            "!~<>"};
    uint32_t x = 4242;
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        int n = 1 + int((x >> 5) % 60);
        for (int k = 0; k < n; ++k) {
            x = x * 1103515245u + 12345;
            body += table[(x >> 16) % table.size()];
        }
        TWkMimeEntity e(nullptr);
        std::string expected, got;
        std::string expectedErr, gotErr;
        try {
            expected = ReferenceQuoted(body);
        } catch (const EWkBaseException& ex) {
            expectedErr = ex.what();
        }
        try {
            got = Decode(e, &TWkMimeEntity::DecodeQuoted, body);
        } catch (const EWkBaseException& ex) {
            gotErr = ex.what();
        }
        ASSERT_EQ(gotErr, expectedErr) << round;
        ASSERT_EQ(got, expected) << "round " << round;
    }
}

// Stepping by 1 up to 200 and then by 37 covers every small remainder and some long bodies. The
// line-broken body text, joined, must equal the string encoding.
TEST(CodersBase64, LinesJoinedAreTheTextEncoding) {
    // The body encoder (wide on processors that have it) and the string encoder agree.
    for (size_t n = 0; n < 2000; n += (n < 200 ? 1 : 37)) {
        std::string data = SampleBytes(n, unsigned(n) * 3 + 1);
        TWkMimeEntity e(nullptr);
        std::string text = Encode(e, &TWkMimeEntity::EncodeBase64, data);
        std::string joined;
        for (const auto& line : SplitLines(text)) joined += line;
        ASSERT_EQ(joined, WkBase64EncodeString(data)) << n;
    }
}

namespace {

// Runs the decoder and the plain rule over a body; both must give the same bytes or the same error.
void ExpectSameAsPlainRule(const std::string& body, const std::string& what) {
    std::string expected, got, expectedErr, gotErr;
    try {
        // Expected doubles as the partial target. On success it is overwritten by the result; on
        // an error it holds what the lines before the long one gave.
        expected = ReferenceQuoted(body, nullptr, &expected);
    } catch (const EWkBaseException& ex) {
        expectedErr = ex.what();
    }
    TWkMimeEntity e(nullptr);
    SetBody(e, body);
    TMemoryStream out;
    try {
        e.DecodeQuoted(&out);
    } catch (const EWkBaseException& ex) {
        gotErr = ex.what();
    }
    got = StreamText(&out);
    ASSERT_EQ(gotErr, expectedErr) << what;
    // After an error, what the lines before the long one gave stays in the target.
    ASSERT_EQ(got, expected) << what;
}

}  // namespace

// Each body has 200 to 6199 pieces, with a CR LF before every 20th piece. Runs of long pieces can
// still pass 999 bytes, so some bodies end in the length error.
TEST(CodersQuoted, LargeBodiesAgreeWithThePlainRule) {
    // Bodies large enough for the block-wise decoder, the in-place target and
    // many rounds of output, built from awkward pieces.
    const std::vector<std::string> table = {"word",
                                            "x",
                                            " ",
                                            "  ",
                                            "\t",
                                            "=",
                                            "=4A",
                                            "=e6",
                                            "=G1",
                                            "==",
                                            "=\r\n",
                                            "=\n4",
                                            "= \t",
                                            "\r\n",
                                            "\r\n",
                                            "\r",
                                            "\n",
                                            "\x01",
                                            "\x7f",
                                            "\xE6",
                                            std::string(1, '\0'),
                                            std::string(40, 'q'),
                                            std::string(20, ' '),
                                            "=20",
                                            "!~<>",
                                            "abc def ghi jkl mno pqr stu vwx",
                                            "=3D=3D=3D",
                                            " \x01 "};
    uint32_t x = 99;
    for (int round = 0; round < 60; ++round) {
        std::string body;
        int n = 200 + int((x >> 5) % 6000);
        for (int k = 0; k < n; ++k) {
            x = x * 1103515245u + 12345;
            const std::string& piece = table[(x >> 16) % table.size()];
            // Keep lines mostly short enough, so that most bodies decode to the end.
            if (k % 20 == 19) body += "\r\n";
            body += piece;
        }
        ExpectSameAsPlainRule(body, "round " + std::to_string(round));
    }
}

// For each prefix length, each line length from 994 to 1001 and each ending, three tails are
// tried: a further line, nothing, and a lone CR.
TEST(CodersQuoted, LineLimitAtEveryPlaceOfABlock) {
    // Lines of 996 to 1001 bytes whose last bytes are an escape, a soft break, a
    // blank run, an LF or the CR itself, with text around them so that the line
    // end falls anywhere in a block.
    const std::vector<std::string> ends = {"", "=41", "=4", "=", "  ", "\n", "\n\n", "=\n41", "\x01", "=\t\t"};
    for (size_t lead = 0; lead < 40; lead += 3) {
        for (int len = 994; len <= 1001; ++len) {
            for (const std::string& end : ends) {
                // Pads with 'L' so that the line totals len bytes. For example, len 999 with end
                // "=41" is 996 'L' plus "=41". LF bytes in an ending do not count toward the
                // limit.
                std::string line = std::string(size_t(len) - std::min<size_t>(end.size(), size_t(len)), 'L') + end;
                for (const std::string& tail :
                     {"\r\n" + std::string(100, 't') + "\r\n", std::string(), std::string("\r")}) {
                    std::string body = std::string(lead, 'p') + "\r\n" + line + tail;
                    ExpectSameAsPlainRule(body, "lead " + std::to_string(lead) + " len " + std::to_string(len) +
                                                    " end " + end + " tail " + tail);
                }
            }
        }
    }
}

// Each line decodes to text that ends with two blanks, which are cut. Every seventh line is
// followed by "=\r\n", which produces no bytes and so no report.
TEST(CodersQuoted, DecoderProgressIsReportedAfterWrittenLines) {
    std::string body;
    for (int i = 0; i < 3000; ++i) {
        body += "line " + std::to_string(i) + " with =E6 and text  \r\n";
        if (i % 7 == 0) body += "=\r\n";  // a line whose output is empty: no report
    }
    std::vector<int64_t> written;
    std::string all = ReferenceQuoted(body, &written);
    // Reports are measured as written output against the encoded body size, using the positions
    // the plain rule recorded.
    std::vector<int> expected = ExpectedReports(written, int64_t(body.size()));

    TWkMimeEntity e(nullptr);
    std::vector<int> seen;
    e.OnCodingProgress = [&](TWkMimeEntity*, uint8_t p, bool&) { seen.push_back(p); };
    EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeQuoted, body), all);
    EXPECT_EQ(seen, expected);

    // Abort at the first report: the output ends with the line that reached 10 %.
    TWkMimeEntity a(nullptr);
    a.OnCodingProgress = [&](TWkMimeEntity*, uint8_t, bool& abort) { abort = true; };
    std::string part = Decode(a, &TWkMimeEntity::DecodeQuoted, body);
    int64_t stop = 0;
    for (int64_t w : written)
        if (int(double(w) / double(body.size()) * 100.0) >= 10) {
            stop = w;
            break;
        }
    EXPECT_EQ(part, all.substr(0, size_t(stop)));
}
