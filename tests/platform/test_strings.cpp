/*
 * Checks the string, number, file-name, date and list helpers against exact expected values. It
 * covers one-based, clamped indexing; ASCII-only case folding; integer parsing that falls back to
 * a default; serial-day dates formatted with lower-case month abbreviations; and a string list
 * whose text form treats CR, LF and CRLF each as one line end. A counting collection item shows
 * that items link themselves into their collection and are freed with it. ReadDecimal is driven by
 * a table of text, bounds and form flags.
 */
#include <gtest/gtest.h>

#include "Classes.h"
#include "SysUtils.h"

TEST(Strings, TrimRemovesControlBytesButNotHighBytes) {
    // The nine bytes start with byte 1, a space and a tab and end in CR LF. Blanks and control
    // bytes at both ends go, and the inner space stays.
    EXPECT_EQ(Trim(AnsiString("\x01 \tab c\r\n", 9)), "ab c");
    // 0xE6 sits at both ends and stays, so bytes above 0x7F are not taken as blanks.
    EXPECT_EQ(Trim("\xE6 x \xE6"), "\xE6 x \xE6");
    // The length is passed so the NULs are inside the string, and NUL counts as trimmable.
    EXPECT_EQ(Trim(AnsiString("\0a\0", 3)), "a");
}

TEST(Strings, CopyAndPosAreOneBasedAndClamped) {
    EXPECT_EQ(Copy("abcdef", 2, 3), "bcd");
    // A count past the end is cut to what remains.
    EXPECT_EQ(Copy("abc", 3, 100), "c");
    // An index one past the end gives an empty string.
    EXPECT_EQ(Copy("abc", 4, 1), "");
    // Index 0 is raised to 1.
    EXPECT_EQ(Copy("abc", 0, 2), "ab");
    // The first match is reported, one-based, so the second cd at 5 is not.
    EXPECT_EQ(Pos("cd", "abcdcd"), 3);
    EXPECT_EQ(Pos("x", "abc"), 0);
    // An empty pattern counts as not found, not as position 1.
    EXPECT_EQ(Pos("", "abc"), 0);
}

TEST(Strings, CaseIsAsciiOnly) {
    // Only A to Z fold, and 0xC6 keeps its byte.
    EXPECT_EQ(LowerCase("AbC\xC6"), "abc\xC6");
    EXPECT_TRUE(SameText("Content-Type", "CONTENT-TYPE"));
    EXPECT_FALSE(SameText("\xC6", "\xE6"));
    // Ignoring case, abc sorts before abd, so the result is negative.
    EXPECT_LT(CompareText("abc", "ABD"), 0);
}

TEST(Numbers, StrToIntFollowsVal) {
    struct Row {
        const char* in;
        int def;
        int out;
    } rows[] = {
        {"35", 0, 35},        {"  7", 0, 7},   {"-12", 0, -12},
        {"$1F", 0, 31},       {"0x10", 0, 16}, {"abc", 5, 5},
        {"12 ", 5, 5},        {"", 5, 5},      {"2147483647", 0, 2147483647},
        {"2147483648", 9, 9}, {"+4", 0, 4},
    };
    // $ and 0x prefixes read hex, so 1F is 31. A leading blank or plus sign passes, while a
    // trailing blank or a stray byte gives the default. 2147483648, one past the int maximum, also
    // gives the default 9.
    for (const auto& r : rows) EXPECT_EQ(StrToIntDef(r.in, r.def), r.out) << r.in;
    // StrToInt throws instead of returning a default, and the message quotes the text as given.
    EXPECT_THROW(StrToInt("x1"), EConvertError);
    try {
        StrToInt("abc");
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
    }
}

TEST(Numbers, IntToHexPadsAndUsesUpperCase) {
    // 38219 is 0x954B, padded to eight digits.
    EXPECT_EQ(IntToHex(38219, 8), "0000954B");
    EXPECT_EQ(IntToHex(255, 1), "FF");
    // -1 prints as its full 32-bit pattern of eight F's, wider than the width of 4 asked for.
    EXPECT_EQ(IntToHex(-1, 4), "FFFFFFFF");
}

TEST(FileNames, AllThreeSeparatorsCount) {
    EXPECT_EQ(ExtractFileName("/home/u/a.txt"), "a.txt");
    EXPECT_EQ(ExtractFileName("C:\\dir\\b.doc"), "b.doc");
    // A drive colon also ends the directory part.
    EXPECT_EQ(ExtractFileName("C:b.doc"), "b.doc");
    // The dot is in a directory name, so the file c has no extension.
    EXPECT_EQ(ExtractFileExt("/a.b/c"), "");
    EXPECT_EQ(ExtractFileExt("a."), ".");
    // Only the last dot counts, and its case is kept.
    EXPECT_EQ(ExtractFileExt("x/y.tar.GZ"), ".GZ");
    EXPECT_EQ(ChangeFileExt("/opt/v/vellumo", ".INI"), "/opt/v/vellumo.INI");
}

TEST(Dates, SerialDaysAndDanishFormat) {
    // Day 0 is 30 Dec 1899, and dates are whole days counted from it.
    EXPECT_DOUBLE_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDate(2004, 8, 20), 38219.0);
    TDateTime dt = EncodeDate(2004, 3, 5) + EncodeTime(10, 30, 0, 0);
    // d is unpadded, mmm is a lower-case month abbreviation, quoted text is copied as is and nn is
    // minutes.
    EXPECT_EQ(FormatDateTime("d mmm yyyy hh':'nn':'ss ", dt), "5 mar 2004 10:30:00 ");
    EXPECT_EQ(FormatDateTime("ddmmyyyy hh'-'nn'-'ss", dt), "05032004 10-30-00");
    EXPECT_EQ(FormatDateTime("dd-mm-yyyy", EncodeDate(2024, 5, 1)), "01-05-2024");
    // May abbreviates as maj, so the month names are not English.
    EXPECT_EQ(FormatDateTime("mmm", EncodeDate(2024, 5, 1)), "maj");
    int y, m, d;
    DecodeDate(EncodeDate(2000, 2, 29), y, m, d);
    // Year, month and day are packed into one number so one comparison checks the leap day.
    EXPECT_EQ(y * 10000 + m * 100 + d, 20000229);
    EXPECT_FALSE(TryEncodeDate(2001, 2, 29, dt));
}

TEST(StringList, TextFormSplitsAtEveryLineEnd) {
    TStringList l;
    // CRLF is one line end, and a lone CR or LF is one each. LF followed by CR is two, which
    // leaves an empty line before e.
    l.SetText("a\r\nb\rc\nd\n\re");
    ASSERT_EQ(l.Count(), 6);
    EXPECT_EQ(l[3], "d");
    EXPECT_EQ(l[4], "");
    EXPECT_EQ(l[5], "e");
    // A final line end does not add an empty line.
    l.SetText("x\r\n");
    EXPECT_EQ(l.Count(), 1);
    l.SetText("");
    EXPECT_EQ(l.Count(), 0);
    EXPECT_EQ(l.GetText(), "");
    l.Add("a");
    l.Add("b\nc");  // Add never splits
    // Every item gets CRLF, the last included, and the LF inside an item is copied untouched.
    EXPECT_EQ(l.GetText(), "a\r\nb\nc\r\n");
    // IndexOf ignores case.
    EXPECT_EQ(l.IndexOf("A"), 0);
    EXPECT_THROW(l.Get(2), EStringListError);
}

TEST(StringList, KeepsNulBytes) {
    TStringList l;
    // The six bytes put a NUL inside the first line, and that line keeps all three of its bytes.
    l.SetText(AnsiString("a\0b\r\nc", 6));
    ASSERT_EQ(l.Count(), 2);
    EXPECT_EQ(l[0].size(), 3u);
}

namespace {
struct Item : TCollectionItem {
    using TCollectionItem::TCollectionItem;
    static int alive;
    // This constructor hides the inherited one with the same parameter, so each new Item is
    // counted.
    Item(TCollection* c) : TCollectionItem(c) { ++alive; }
    ~Item() override { --alive; }
};
int Item::alive = 0;
}  // namespace

TEST(StringList, AddStringsAppendsInOrderAlsoFromItself) {
    TStringList a, b;
    a.Add("x");
    b.SetText("y\r\nz\r\n");
    a.AddStrings(b);
    EXPECT_EQ(a.GetText(), "x\r\ny\r\nz\r\n");
    a.AddStrings(a);  // doubles once, never runs away
    // Three items copied after themselves make six, and the copy starts at index 3.
    EXPECT_EQ(a.Count(), 6);
    EXPECT_EQ(a.Get(3), "x");
}

TEST(Collection, ItemsLinkAndUnlinkThemselves) {
    {
        TCollection c;
        new Item(&c);
        auto* b = new Item(&c);
        new Item(&c);
        EXPECT_EQ(c.Count(), 3);
        // Deleting an item unlinks it from c without any call on the collection.
        delete b;
        EXPECT_EQ(c.Count(), 2);
        EXPECT_THROW(c.GetItem(2), EListError);
        try {
            c.GetItem(5);
        } catch (const EListError& e) {
            EXPECT_STREQ(e.what(), "List index out of bounds (5)");
        }
    }
    // Zero here means the collection's destructor deleted the two items still in it.
    EXPECT_EQ(Item::alive, 0);
}

TEST(Persistent, DefaultAssignRaisesConvertError) {
    TPersistent a, b;
    try {
        // A plain TPersistent has no assign rule, and FAIL catches the case where Assign returns.
        a.Assign(&b);
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Cannot assign a TPersistent to a TPersistent");
    }
}

TEST(Numbers, ReadDecimalIsBoundedAndWhole) {
    struct Case {
        const char* text;
        int64_t min, max;
        unsigned form;
        bool ok;
        int64_t value;
    } cases[] = {
        {"42", 0, 100, dfDigits, true, 42},
        {"0", 0, 100, dfDigits, true, 0},
        {"101", 0, 100, dfDigits, false, 0},
        {"", 0, 100, dfDigits, false, 0},
        {"4x", 0, 100, dfDigits, false, 0},
        {" 4", 0, 100, dfDigits, false, 0},
        {" \t4", 0, 100, dfBlanks, true, 4},
        {"4 ", 0, 100, dfBlanks, false, 0},
        {"-4", -10, 10, dfDigits, false, 0},
        {"-4", -10, 10, dfSign, true, -4},
        {"+4", -10, 10, dfSign, true, 4},
        {"-", -10, 10, dfSign, false, 0},
        {"-5", 0, 10, dfSign, false, 0},
        {"-0", 0, 10, dfSign, true, 0},
        {"2147483647", INT32_MIN, INT32_MAX, dfSign, true, INT32_MAX},
        {"2147483648", INT32_MIN, INT32_MAX, dfSign, false, 0},
        {"-2147483648", INT32_MIN, INT32_MAX, dfSign, true, INT32_MIN},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, dfSign, true, INT64_MIN},
        {"9223372036854775807", INT64_MIN, INT64_MAX, dfSign, true, INT64_MAX},
        {"9223372036854775808", INT64_MIN, INT64_MAX, dfSign, false, 0},
        {"000000000000000000000000000000000000007", 0, 10, dfDigits, true, 7},
        {"99999999999999999999999999999999", 0, INT64_MAX, dfDigits, false, 0},
    };
    for (const Case& c : cases) {
        // v starts at -123 so each failing row can prove it was left untouched.
        int64_t v = -123;
        // dfDigits accepts digits only. dfBlanks adds leading blanks and tabs but never trailing
        // ones. dfSign adds one sign, which needs a digit after it. Bounds are inclusive, leading
        // zeros never overflow and the whole int64 range reads.
        EXPECT_EQ(ReadDecimal(c.text, c.min, c.max, v, c.form), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : -123) << c.text;
    }
}

TEST(Strings, ReplaceLineBreaksKeepsOneLine) {
    // CR and LF are each replaced, so CRLF becomes two spaces.
    EXPECT_EQ(ReplaceLineBreaks("a\r\nb\rc\nd"), "a  b c d");
    EXPECT_EQ(ReplaceLineBreaks("x\ny", '_'), "x_y");
}
