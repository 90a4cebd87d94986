// Header-text decoding, splitting and the Danish date form.
#include "HeaderText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// Checks the header-text helpers: decoding and preparing encoded words, FindNoCase, the
// quoted-printable and base64 decoders with their ErrorFlag, SplitString, FormatMailDate and
// AttachmentName. Decode gives DecodeHeaderWord a malloc'd copy and frees only the pointer it
// returns, which the test treats as the same buffer decoded in place. The decoder classes likewise
// return malloc'd buffers that each row frees. Most checks are tables, either parameterised suites
// or loops over rows.
AnsiString Decode(const AnsiString& text) {
    char* buf = static_cast<char*>(std::malloc(text.size() + 1));
    // The size + 1 bytes copy the terminating NUL as well, so an empty text still gives an empty C
    // string.
    std::memcpy(buf, text.c_str(), text.size() + 1);
    char* out = DecodeHeaderWord(buf);
    AnsiString r(out);
    std::free(out);
    return r;
}

// One row: the raw header text and the prepared text expected from it.
struct HeaderCase {
    const char* input;
    const char* expected;
};

class HeaderTextTable : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTextTable, PreparedTextIsShown) {
    EXPECT_EQ(PrepareHeaderText(GetParam().input), AnsiString(GetParam().expected));
}

// The rows show these rules. A trailing CRLF is dropped but a lone CR is kept. The Q or B letter
// may be either case, and the charset name is not checked. Blanks before a decoded word go. An
// underscore becomes a blank. A lowercase escape such as =e6 loses its "=" and keeps its letters.
INSTANTIATE_TEST_SUITE_P(
    Examples, HeaderTextTable,
    ::testing::Values(HeaderCase{"Hello", "Hello"}, HeaderCase{"", ""}, HeaderCase{"abc\r\n", "abc"},
                      HeaderCase{"abc\r", "abc\r"},
                      HeaderCase{"Re: =?iso-8859-1?Q?K=E6re_ven?= hej", "Re: K\xE6re ven hej"},
                      HeaderCase{"=?x?B?YWJj?=", "abc"}, HeaderCase{"=?x?b?YWJj?=", "abc"},
                      HeaderCase{"=?x?q?abc?=", "abc"}, HeaderCase{"=?x?Q?a?= =?x?Q?b?=", "a =?x?Q?b?="},
                      HeaderCase{"  =?x?Q?a?=", "a"}, HeaderCase{"  Re: =?x?Q?a?=", "Re: a"},
                      HeaderCase{"=?iso-8859-1?Q?=E6ble?= x",
                                 "\xE6"
                                 "ble x"},
                      HeaderCase{"=?x?B?YWJj?= =?y?Q?=E6?=", "\xE6"}, HeaderCase{"=?x?Q?abc", "abc"},
                      HeaderCase{"=?x?Q?\?= tail", "=?x?Q?"}, HeaderCase{"=?x?Q?a=e6?=", "ae6"},
                      HeaderCase{"my_file", "my file"},
                      // Leading blanks stay when nothing is decoded.
                      HeaderCase{"  plain", "  plain"},
                      // A Q text that opens with an escape and lacks its closing "?=": the first "?=" ends it.
                      HeaderCase{"=?x?B?SGVq?=", "Hej"},
                      // Neither Q nor B: the text is shown as it came.
                      HeaderCase{"=?x?X?abc?= rest", "=?x?X?abc?= rest"}));

TEST(HeaderText, DecodeHeaderWordNullAndInPlace) {
    EXPECT_EQ(DecodeHeaderWord(nullptr), nullptr);
    // Without an encoded word the underscore stays: only the preparation turns it into a blank.
    EXPECT_EQ(Decode("=?x?Q?a_b?="), "a_b");
    // A trailing CRLF is cut by the word decoder alone, without the preparation step.
    EXPECT_EQ(Decode("x\r\n"), "x");
}

TEST(HeaderText, LongSubjectIsTakenWhole) {
    AnsiString subject(300, 'a');
    subject += " =?x?Q?b?=";
    // Three hundred bytes come before the encoded word, and the whole subject is still decoded,
    // not a fixed-size prefix of it.
    EXPECT_EQ(PrepareHeaderText(subject), AnsiString(300, 'a') + " b");
}

TEST(HeaderText, FindNoCaseIgnoresLetterCaseOnly) {
    const char* text = "abc?Q?def";
    // The result points into text itself: "?Q?" starts at offset 3, so "?q?" matches there.
    EXPECT_EQ(FindNoCase(text, "?q?"), text + 3);
    EXPECT_EQ(FindNoCase(text, "DEF"), text + 6);
    EXPECT_EQ(FindNoCase(text, "xyz"), nullptr);
    const char* bytes = "\xE6\xC6";
    EXPECT_EQ(FindNoCase(bytes, "\xC6"), bytes + 1);  // non-ASCII bytes compare exactly
}

TEST(HeaderText, QuotedPrintableDecoder) {
    struct Row {
        const char *in, *out;
        // The ErrorFlag expected: 1 for a bad or cut-short escape, 0 otherwise.
        int flag;
    } rows[] = {
        {"a=E6b",
         "a\xE6"
         "b",
         0},
        {"soft=\r\nbreak", "softbreak", 0},
        {"a=e6", "ae6", 1},
        {"end=4", "end", 1},
        {"x=", "x", 1},
        {"a=ZZb", "aZZb", 1},
    };
    // A soft line break is removed without error. A non-hex or lowercase pair loses only its "="
    // (a=ZZb gives aZZb), while an escape cut short by the end loses all of it (end=4 gives end).
    for (const Row& r : rows) {
        // A fresh decoder for each row, so one row's ErrorFlag never carries into the next.
        CQPUtils qp;
        char* out = qp.Decode(r.in);
        EXPECT_STREQ(out, r.out) << r.in;
        EXPECT_EQ(qp.ErrorFlag, r.flag) << r.in;
        std::free(out);
    }
}

TEST(HeaderText, Base64Decoder) {
    struct Row {
        const char* in;
        // How many bytes of in the decoder may read; the row YWJjZGVm with 4 shows that it stops
        // there.
        int len;
        const char* out;
        int flag;
    } rows[] = {
        {"YWJj", 4, "abc", 0},     {"YWI=", 4, "ab", 0}, {"YW\r\nJj", 6, "abc", 0}, {"YW*Jj", 5, "abc", 1},
        {"YWJjZGVm", 4, "abc", 0}, {"YQ", 2, "a", 0},    {"YW\xC3Jj", 5, "abc", 1}, {"Y!=WJj", 6, "abc", 1},
    };
    // Line breaks are skipped silently, and a missing pad (YQ) is accepted. Any other byte outside
    // the alphabet, including a stray "=" inside the text, is skipped but sets ErrorFlag.
    for (const Row& r : rows) {
        CBase64Utils b;
        char* out = b.Decode(r.in, r.len);
        EXPECT_STREQ(out, r.out) << r.in;
        EXPECT_EQ(b.ErrorFlag, r.flag) << r.in;
        std::free(out);
    }
}

TEST(HeaderText, SplitStringSkipsEmptyPiecesAndTrimsNothing) {
    TStringList a;
    // Empty pieces before, between or after separators are dropped, so "a;;b;" gives two pieces.
    SplitString("a;;b;", ";", &a);
    ASSERT_EQ(a.Count(), 2);
    EXPECT_EQ(a[0], "a");
    EXPECT_EQ(a[1], "b");
    TStringList b;
    SplitString("a; b", ";", &b);
    ASSERT_EQ(b.Count(), 2);
    // Blanks are kept: the second piece is " b", not "b".
    EXPECT_EQ(b[1], " b");
    TStringList c;
    SplitString(";", ";", &c);
    EXPECT_EQ(c.Count(), 0);
    TStringList d;
    d.Add("keep");
    SplitString("x", ";", &d);  // appends
    EXPECT_EQ(d.Count(), 2);
}

struct DateCase {
    const char* input;
    const char* expected;
};

class MailDateTable : public ::testing::TestWithParam<DateCase> {};

TEST_P(MailDateTable, DanishDisplayForm) {
    // out starts as "old" to show that FormatMailDate replaces it in every row, even for an empty
    // date.
    AnsiString out = "old";
    EXPECT_NO_THROW(FormatMailDate(GetParam().input, out));
    EXPECT_EQ(out, AnsiString(GetParam().expected));
}

// The defaults are day 1, January and year 2000, and a year of 99 becomes 2099. Month names are
// English in any letter case, so "Mai" and "maj" fall back to January. With only two fields
// nothing is taken, not even the day. Output months are Danish.
INSTANTIATE_TEST_SUITE_P(
    Examples, MailDateTable,
    ::testing::Values(DateCase{"Fri, 05 Mar 2004 10:30:00 +0100", "05. Marts 2004"},
                      DateCase{"5 Mar 2004", "05. Marts 2004"},
                      DateCase{"Thu,  4 Mar 2004 10:00:00 +0100", "04. Marts 2004"},
                      DateCase{"1 Jan 99", "01. Januar 2099"}, DateCase{"5 Mai 2004", "05. Januar 2004"},
                      DateCase{"5 maj 2004", "05. Januar 2004"}, DateCase{"", "01. Januar 2000"},
                      DateCase{"5 Mar", "01. Januar 2000"}, DateCase{"5  Mar", "01. Januar 2000"},
                      DateCase{"Sat, 31 Dec 2005 23:59:59 -0500", "31. December 2005"},
                      DateCase{"Mon, 7 may 2001 08:00:00 GMT", "07. Maj 2001"},
                      // Would have raised: the unreadable day or year keeps its default.
                      DateCase{"Mar 5 2004", "01. Januar 2004"}, DateCase{"5 Mar year", "05. Marts 2000"},
                      DateCase{"x y z", "01. Januar 2000"}, DateCase{"Fri, 5 Oct 2x04 10:00", "05. Oktober 2000"}));

}  // namespace

// Encoded words are decoded and an underscore becomes a blank. Characters not allowed in file
// names, the tab among them, become blanks, while other control bytes become "_". Names are capped
// at 99 bytes: a short extension is kept by cutting the stem (95 a's + ".pdf"), but a name with
// too long an extension is simply cut.
TEST(HeaderText, AttachmentNames) {
    const std::string longStem(120, 'a');
    const struct {
        std::string in, out;
    } cases[] = {
        {"=?iso-8859-1?Q?r=E6kning_2004.pdf?=", "r\xE6kning 2004.pdf"},
        {"a:b*c?d\"e<f>g|h\\i/j,k\tl_m", "a b c d e f g h i j k l m"},
        {std::string("nul\0here.txt", 12), "nul_here.txt"},  // control characters become "_"
        {"a\x01"
         "b\x1f\x7f.txt",
         "a_b__.txt"},
        {longStem + ".pdf", std::string(95, 'a') + ".pdf"},
        {longStem, std::string(99, 'a')},
        {longStem + ".verylongextension", (longStem + ".verylongextension").substr(0, 99)},
        {"=?x?B?YQBi?=", "a"},  // a decoded NUL ends the name
    };
    for (const auto& c : cases) EXPECT_EQ(AttachmentName(c.in), c.out) << c.in;
}
