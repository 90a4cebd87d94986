// Line copy, base64 and quoted-printable coders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WkMsg.h"
#include "msgwrite_util.h"

using namespace msgwrite_test;

namespace {

// One table row: name is streamed into every failed expectation so the failing row can be told
// apart, in holds the source bytes and out the exact bytes expected back.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

// Concatenates n copies of s; for n of zero or less the loop never runs and the result is empty.
std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

}  // namespace

// ------------------------------------------------------------------ line copy

TEST(Coders8Bit, LineCopyBothWays) {
    // The same table is run through both Encode8Bit and Decode8Bit, so both directions must give
    // the identical line copy. A bare LF becomes CR LF, a last line without an end gets one, and a
    // lone CR stays inside its line. An empty source gives no output at all, not even a line end.
    const std::vector<Case> encodeCases = {
        {"bare LF and no final end", "a\nb", "a\r\nb\r\n"},
        {"CR LF kept", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"lone CR stays in its line", "a\rb\r\n", "a\rb\r\n"},
        {"empty source", "", ""},
        {"single LF", "\n", "\r\n"},
        {"empty lines kept", "\n\nx", "\r\n\r\nx\r\n"},
    };
    for (const auto& c : encodeCases) {
        // A fresh entity for each direction, so neither call starts from a body the other filled.
        TWkMimeEntity e(nullptr);
        EXPECT_EQ(Encode(e, &TWkMimeEntity::Encode8Bit, c.in), c.out) << c.name;
        TWkMimeEntity d(nullptr);
        EXPECT_EQ(Decode(d, &TWkMimeEntity::Decode8Bit, c.in), c.out) << c.name;
    }
}

TEST(Coders8Bit, EncodeReadsSourceFromStartWhateverItsPosition) {
    TWkMimeEntity e(nullptr);
    TMemoryStream in;
    // WriteBuffer leaves the position at 7, yet the output below still starts with "one".
    // Encode8Bit therefore rewinds its source, unlike EncodeQuoted, which starts at the current
    // position.
    in.WriteBuffer("one\ntwo", 7);  // position left at the end
    e.Encode8Bit(&in);
    // The body is flushed before BodyText reads it, so the text compared holds every line the
    // encoder wrote.
    e.Body->Flush();
    EXPECT_EQ(BodyText(e), "one\r\ntwo\r\n");
}

// --------------------------------------------------------------------- base64

TEST(CodersBase64, DecodeEdgeCases) {
    // Decoding skips bytes outside the alphabet, the pad '=' among them, and decodes what remains
    // in groups of four characters. In the mid-pad row, skipping both pads leaves QQQU JD: QQQU
    // gives 'A', 0x04 and 0x14, and the trailing pair J D gives the single byte 0x24 '$'. A lone
    // leftover character carries only six bits and gives nothing. In the row "QUJDRA", the pair R
    // A gives 'D'.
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

// Each 3-byte group becomes 4 characters, and every line, the last included, ends with CR LF. A
// group of 2 bytes gets one pad and a group of 1 byte gets two pads.
TEST(CodersBase64, EncodeLineLayout) {
    TWkMimeEntity e(nullptr);
    EXPECT_EQ(Encode(e, &TWkMimeEntity::EncodeBase64, ""), "");
    EXPECT_EQ(Encode(e, &TWkMimeEntity::EncodeBase64, "Man"), "TWFu\r\n");
    EXPECT_EQ(Encode(e, &TWkMimeEntity::EncodeBase64, "Ma"), "TWE=\r\n");
    EXPECT_EQ(Encode(e, &TWkMimeEntity::EncodeBase64, "M"), "TQ==\r\n");

    // 57 bytes are 19 whole groups, 76 characters: the longest line the encoder writes, and still
    // a single line.
    auto lines57 = SplitLines(Encode(e, &TWkMimeEntity::EncodeBase64, SampleBytes(57)));
    ASSERT_EQ(lines57.size(), 1u);
    EXPECT_EQ(lines57[0].size(), 76u);

    // 58 bytes fill the first line and leave one byte. That byte is written as two characters and
    // "==" on a second, 4-character line, and the text still ends with CR LF.
    std::string text58 = Encode(e, &TWkMimeEntity::EncodeBase64, SampleBytes(58));
    auto lines58 = SplitLines(text58);
    ASSERT_EQ(lines58.size(), 2u);
    EXPECT_EQ(lines58[0].size(), 76u);
    EXPECT_EQ(lines58[1].size(), 4u);
    EXPECT_EQ(lines58[1].substr(2), "==");
    EXPECT_EQ(text58.substr(text58.size() - 2), "\r\n");
}

// Sizes 0 to 240 cover every remainder modulo 3 and the first few line breaks. 570 to 572 straddle
// exactly ten full lines (10 × 57), and the larger sizes span many lines. Every line must stay
// within 76 characters, and decoding must give the data back.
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
        // Decodes straight from the body that the encoder just filled in the same entity.
        e.DecodeBase64(&out);
        ASSERT_EQ(StreamText(&out), data) << "size " << n;
    }
}

// A plain file stream as source is refused. The coder raises with this fixed text and leaves the
// target body empty. The inner block closes the writing stream before the file is reopened for
// reading.
TEST(CodersBase64, HextetEncoderWantsMemoryOrMappedSource) {
    TWkMimeEntity e(nullptr);
    std::string path = std::string(VELLUMO_BINARY_DIR) + "/msgwrite_hextet_src.bin";
    {
        TFileStream f(path, fmCreate);
        f.WriteBuffer("abc", 3);
    }
    TFileStream f(path, fmOpenRead);
    try {
        // An alphabet, pad '=' and delimiter 0 as for ordinary base64, so only the kind of source
        // stream differs from a working call.
        e.OctetStreamToHextetStream(&f, e.Body, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", '=', 0);
        FAIL() << "no exception";
    } catch (const EWkBaseException& ex) {
        EXPECT_STREQ(ex.what(), "No Memory Stream assigned");
    }
    e.Body->Flush();
    EXPECT_EQ(e.Body->GetSize(), 0);
    DeleteFile(path);
}

// Here pad 0 means no pad characters are written, and ':' is the delimiter.
TEST(CodersBase64, HextetEncoderDelimiterLines) {
    const char* alpha = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    struct D {
        size_t bytes;
        std::vector<size_t> lineLengths;
    };
    // The delimiter opens the first line (77 characters when full) and closes the
    // text; a line already holding 76 characters is forced out before it.
    const std::vector<D> cases = {
        {0, {2}},
        {1, {4}},
        {57, {77, 1}},
        {56, {76, 1}},
        {55, {76}},
        {54, {74}},
        {114, {77, 76, 1}},
    };
    // Worked rows. 56 bytes are 18 groups and 2 bytes, giving 72 + 3 characters; with the opening
    // ':' that makes 76, so the closing ':' is forced onto its own line. 55 bytes are 18 groups
    // and 1 byte: 1 + 72 + 2 = 75, so the closing ':' still fits, making 76. 0 bytes give the
    // single line "::".
    for (const auto& c : cases) {
        TWkMimeEntity e(nullptr);
        TMemoryStream in;
        std::string data = SampleBytes(c.bytes);
        if (!data.empty()) in.WriteBuffer(data.data(), int64_t(data.size()));
        e.OctetStreamToHextetStream(&in, e.Body, alpha, 0, ':');
        e.Body->Flush();
        auto lines = SplitLines(BodyText(e));
        std::vector<size_t> lens;
        for (auto& l : lines) lens.push_back(l.size());
        EXPECT_EQ(lens, c.lineLengths) << c.bytes << " bytes";
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front()[0], ':');
        EXPECT_EQ(lines.back().back(), ':');
    }
}

namespace {

// What the root's percentage rule gives when a coder reports after every step.
std::vector<int> ExpectedReports(const std::vector<int64_t>& positions, int64_t total) {
    // Mirrors the rule the tests expect. The percentage is truncated and capped at 100. Falling
    // below 10 re-arms the count, and a report is made only when the tens digit rises above the
    // last report's. Positions giving 9, 12, 18 and 21 % yield reports 12 and 21.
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

// 200 lines of 57 bytes make 11400 bytes. The offsets 4500 and 10200 are 5700 apart: 4500 / 11400
// = 39.47 gives 39, and 10200 / 11400 = 89.47 gives 89.
TEST(CodersBase64, EncoderProgressEvery5700BytesAndAbort) {
    std::string data = SampleBytes(57 * 200);
    {
        TWkMimeEntity e(nullptr);
        std::vector<int> seen;
        e.OnCodingProgress = [&](TWkMimeEntity*, uint8_t p, bool&) { seen.push_back(p); };
        Encode(e, &TWkMimeEntity::EncodeBase64, data);
        // Reports at group offsets 4500 and 10200 of 11400 bytes.
        EXPECT_EQ(seen, (std::vector<int>{39, 89}));
    }
    {
        TWkMimeEntity e(nullptr);
        // 78 full lines hold 4446 bytes and 79 hold 4503, so the group at offset 4500 sits in the
        // 79th line. That line is still written, which gives 79 lines.
        e.OnCodingProgress = [&](TWkMimeEntity*, uint8_t, bool& abort) { abort = true; };
        std::string text = Encode(e, &TWkMimeEntity::EncodeBase64, data);
        // The loop ends after the line that carried the group at offset 4500.
        EXPECT_EQ(SplitLines(text).size(), 79u);
    }
}

// The decoder reports after each 3-byte group, measuring bytes written against the length of the
// encoded text. 3000 bytes encode to 4000 characters in 53 lines (52 of 76 and one of 48). With
// 106 bytes of CR LF that is 4106 in all, so the final 3000 / 4106 = 73 % makes 70 the last
// report.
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
        // An entity without a parent names itself as sender.
        EXPECT_EQ(sender, &e);
        seen.push_back(p);
    };
    EXPECT_EQ(Decode(e, &TWkMimeEntity::DecodeBase64, text), data);
    EXPECT_EQ(seen, expected);
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen.back(), 76);  // output measured against the longer encoded text

    // Abort at the first report: the output stops at the group that reached 10 %.
    TWkMimeEntity a(nullptr);
    // 10 % of 4106 is 410.6, and the first multiple of 3 at or above it is 411. The aborted decode
    // therefore returns exactly 411 bytes.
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

// Only the root has a handler. The part's reports reach it there and name the root as sender, not
// the part.
TEST(CodersBase64, ProgressReachesTheRootFromAPart) {
    TWkMimeEntity root(nullptr);
    TWkMimeEntity* part = root.NewMimePart();
    std::vector<TWkMimeEntity*> senders;
    root.OnCodingProgress = [&](TWkMimeEntity* s, uint8_t, bool&) { senders.push_back(s); };
    Encode(*part, &TWkMimeEntity::EncodeBase64, SampleBytes(57 * 100));
    ASSERT_FALSE(senders.empty());
    for (auto* s : senders) EXPECT_EQ(s, &root);
}

// WkBase64EncodeString gives one unbroken string: 300 bytes are 100 groups, 400 characters, with
// no CR. The entity decoder reads it back all the same.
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

// ----------------------------------------------------------- quoted-printable

TEST(CodersQuoted, DecodeEdgeCases) {
    // Rules the rows pin down. Blanks and TABs at a line end are cut, '=' before CR LF joins two
    // lines, and escapes take hex digits in either case. Literal 8-bit and control bytes are
    // dropped, as are empty lines before the first text. In "=4G" the 'G' counts as 0, giving 0x40
    // '@'. In "=4\r\nxy" the CR is taken as the second digit, giving '@'; the following bare LF is
    // then dropped without ending the line, so "xy" joins it.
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

// A line may hold 999 bytes, not counting its CR LF or any LF bytes. 1000 raises. The third bad
// text counts 600 + 400 = 1000 because its LF is left out.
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
        // Every bad line follows a valid one, so the check below shows that lines are written as
        // they are decoded and the coder raises only on reaching the long line.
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

// Blank or TAB at a hard line end, '=' and 8-bit bytes are escaped, a lone LF vanishes and a final
// CR LF is added. 80 letters give 75 + '=' = 76 characters, then 5. For twenty words, the first
// line ends after 14 words (70 characters) with '='. The other 6 follow, and their last blank, now
// at a hard end, becomes =20.
TEST(CodersQuoted, EncodeEdgeCases) {
    const std::vector<Case> cases = {
        {"blank at a hard end", "word \r\n", "word=20\r\n"},
        {"TAB at a hard end", "a\t\r\n", "a=09\r\n"},
        {"equals sign", "a=b\r\n", "a=3Db\r\n"},
        {"8-bit byte", "\xE6" "ble\r\n", "=E6ble\r\n"},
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

TEST(CodersQuoted, EncodeReadsFromCurrentPosition) {
    TWkMimeEntity e(nullptr);
    TMemoryStream in;
    in.WriteBuffer("skip|keep", 9);
    // EncodeQuoted starts at the source's current position, so "skip|" at positions 0 to 4 is
    // passed over.
    in.SetPosition(5);
    e.EncodeQuoted(&in);
    e.Body->Flush();
    EXPECT_EQ(BodyText(e), "keep\r\n");
}

TEST(CodersQuoted, TextRoundTrips) {
    // Texts of CR LF lines whose first line is not empty come back exactly.
    const std::string pieces[] = {"word", " ", "\t", "=", "\xE6\xF8\xE5", "x", std::string(90, 'L'),
                                  "end.", "  ", "\x01", "~", "!"};
    // Fixed linear congruential state. x advances only inside the word loop, so each line's word
    // count, taken from x >> 7, depends on the words drawn before it.
    uint32_t x = 7;
    for (int round = 0; round < 300; ++round) {
        // The decoder drops empty lines before the first text, so a text opening with an empty
        // line could not come back unchanged.
        std::string text = "Start";
        // 1 to 7 lines per round. The 90-letter piece forces soft breaks, and '=', 8-bit and
        // control pieces force escapes.
        int lines = 1 + round % 7;
        for (int l = 0; l < lines; ++l) {
            int words = (x >> 7) % 30;
            for (int w = 0; w < words; ++w) {
                x = x * 1103515245u + 12345;
                text += pieces[(x >> 16) % 12];
            }
            text += "\r\n";
        }
        TWkMimeEntity e(nullptr);
        std::string enc = Encode(e, &TWkMimeEntity::EncodeQuoted, text);
        for (const auto& line : SplitLines(enc)) {
            ASSERT_LE(line.size(), 999u);
            // Encoded lines may carry only TAB and printable ASCII, so every other byte must have
            // been escaped.
            for (unsigned char c : line) ASSERT_TRUE(c == '\t' || (c >= 32 && c < 127)) << enc;
        }
        TMemoryStream out;
        e.DecodeQuoted(&out);
        ASSERT_EQ(StreamText(&out), text) << enc;
    }
}

TEST(CodersQuoted, AbortStopsAndDropsWhatIsPending) {
    TWkMimeEntity e(nullptr);
    // The handler aborts at the first report. At that point no 76-character line has been
    // completed, and the pending bytes are discarded rather than written.
    e.OnCodingProgress = [&](TWkMimeEntity*, uint8_t, bool& abort) { abort = true; };
    // 100 bytes: the report at 10 % comes after the tenth byte, before any line is full.
    std::string text = Encode(e, &TWkMimeEntity::EncodeQuoted, std::string(100, 'q'));
    EXPECT_EQ(text, "");
}
