// Windows-1252 from UTF-8 under the two sets of rules in use: a settings file (every byte
// there and back) and names from the file system (only what the code page shows).
#include <gtest/gtest.h>

#include "Cp1252.h"

namespace {
const TCp1252Rules Settings{'?', true, true};
const TCp1252Rules FileNames{'_', false, false};
}  // namespace

TEST(Cp1252, SettingsAndFileNameRulesDifferOnlyWhereTheyShould) {
    struct Row {
        const char* what;
        AnsiString utf8, settings, fileNames;
    };
    const Row rows[] = {
        {"ASCII", "a.txt", "a.txt", "a.txt"},
        {"Latin-1 letter", "r\xC3\xA6kke", "r\xE6kke", "r\xE6kke"},
        {"euro sign, a code page letter above 0xFF", "\xE2\x82\xAC", "\x80", "\x80"},
        {"C1 control of an open byte", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D", "\x81\x8D\x8F\x90\x9D", "_____"},
        {"C1 control of a byte the code page uses", "\xC2\x80", "?", "_"},
        {"letter the code page lacks", "\xC5\x81", "?", "_"},
        {"character past the first plane", "\xF0\x9F\x98\x80", "?", "_"},
        {"stray continuation byte", "a\x80z", "a\x80z", "a_z"},
        {"byte that begins no sequence", "\xC0\xC1\xF5\xFF", "\xC0\xC1\xF5\xFF", "____"},
        {"overlong form", "\xE0\x80\xAE", "\xE0\x80\xAE", "___"},
        {"surrogate", "\xED\xA0\x80", "\xED\xA0\x80", "___"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80", "____"},
        {"sequence cut short at the end", "x\xE2\x82", "x\xE2\x82", "x__"},
        {"sequence cut short by a letter", "\xE2\x82z", "\xE2\x82z", "__z"},
        {"last characters before the surrogates and past them", "\xED\x9F\xBF\xEE\x80\x80", "??", "__"},
        {"Windows-1252 bytes given as if UTF-8", "S\xF8ren", "S\xF8ren", "S_ren"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(Utf8ToCp1252(r.utf8, Settings), r.settings) << r.what;
        EXPECT_EQ(Utf8ToCp1252(r.utf8, FileNames), r.fileNames) << r.what;
    }

    // Under the settings rules every byte goes to UTF-8 and back unchanged; a file name keeps
    // all but the open bytes.
    AnsiString all, shown;
    for (int b = 0; b < 256; ++b) {
        all += char(b);
        shown += b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D ? '_' : char(b);
    }
    EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all), Settings), all);
    EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all), FileNames), shown);
}
