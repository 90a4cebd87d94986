// The settings file: read by the Windows rules, written back in file order, bytes kept.
#include "IniFiles.h"
#include "SysUtils.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(IniFile, ReadsWindowsRules) {
    TempDir dir;
    std::string path = dir.File("a.INI");
    WriteFile(path,
              "; comment\r\n"
              "[Configuration]\r\n"
              "  Pop3Server =  mail.example.com  \r\n"
              "quoted=\"  two  \"\n"
              "empty=\r"
              "num=0x1F\r\n"
              "bad=abc\r\n"
              "dup=first\r\n"
              "DUP=second\r\n"
              "[Other]\r\n"
              "key=other\r\n"
              "[configuration]\r\n"
              "late=ignored\r\n");
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("CONFIGURATION", "pop3server", "d"), "mail.example.com");
    EXPECT_EQ(ini.ReadString("Configuration", "quoted", "d"), "  two  ");
    EXPECT_EQ(ini.ReadString("Configuration", "empty", "d"), "");
    EXPECT_EQ(ini.ReadString("Configuration", "missing", "d"), "d");
    EXPECT_EQ(ini.ReadString("Nosection", "key", "d"), "d");
    EXPECT_EQ(ini.ReadString("Configuration", "key", "d"), "d");  // belongs to [Other]
    EXPECT_EQ(ini.ReadString("Configuration", "dup", "d"), "first");
    EXPECT_EQ(ini.ReadString("Configuration", "late", "d"), "d");  // only the first section counts
    EXPECT_EQ(ini.ReadInteger("Configuration", "num", 0), 31);
    EXPECT_EQ(ini.ReadInteger("Configuration", "bad", 120), 120);
    EXPECT_FALSE(ini.ReadBool("Configuration", "bad", false));
}

TEST(IniFile, ValuesAreCutAt2047Characters) {
    TempDir dir;
    std::string path = dir.File("a.INI");
    WriteFile(path, "[s]\r\nk=" + std::string(3000, 'x') + "\r\n");
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadString("s", "k", "").size(), 2047u);
}

TEST(IniFile, WritesInFileOrderAndAppendsNewKeysToTheirSection) {
    TempDir dir;
    std::string path = dir.File("a.INI");
    {
        TIniFile ini(path);
        ini.WriteString("Configuration", "one", "1");
        ini.WriteString("Adressebog", "email01", "a@b.dk");
        ini.WriteString("Configuration", "two", "2");
        ini.WriteString("configuration", "ONE", "uno");
        ini.WriteBool("Configuration", "flag", true);
        ini.WriteInteger("Configuration", "n", -5);
        ini.WriteString("Configuration", "crlf", "a\r\nb");
    }
    EXPECT_EQ(
        ReadFileToString(path),
        "[Configuration]\r\nONE=uno\r\ntwo=2\r\nflag=1\r\nn=-5\r\ncrlf=a  b\r\n[Adressebog]\r\nemail01=a@b.dk\r\n");
    EXPECT_EQ(ModeOf(path), 0600u);
    TIniFile again(path);
    EXPECT_TRUE(again.ReadBool("Configuration", "flag", false));
    EXPECT_EQ(again.ReadInteger("Configuration", "n", 0), -5);
}

TEST(IniFile, KeepsBytesAsTheyAre) {
    TempDir dir;
    std::string path = dir.File("a.INI");
    TIniFile ini(path);
    ini.WriteString("Adressebog", "navn01", "S\xF8ren \xC6gir");
    EXPECT_EQ(TIniFile(path).ReadString("Adressebog", "navn01", ""), "S\xF8ren \xC6gir");
}

TEST(IniFile, UnwritableFileRaisesWithItsPath) {
    TempDir dir;
    std::string path = dir.File("missing-folder/a.INI");
    TIniFile ini(path);
    try {
        ini.WriteString("s", "k", "v");
        FAIL() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.Message, "Unable to write to " + path);
    }
}

}  // namespace
