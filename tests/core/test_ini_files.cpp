// The settings file: read by the Windows rules, written back in file order, bytes kept.
#include "IniFiles.h"
#include "SysUtils.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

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
        EXPECT_EQ(e.OsError, ENOENT);
    }
}

// Between BeginUpdate and UpdateFile the file is not touched; UpdateFile writes it once.
TEST(IniFile, ABatchOfWritesIsOneRewrite) {
    TempDir dir;
    std::string path = dir.File("a.INI");
    const std::string before = "[Configuration]\r\n; kept\r\nb=old\r\n";
    WriteFile(path, before);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const ino_t inode = st.st_ino;
    TIniFile ini(path);
    ini.BeginUpdate();
    ini.WriteString("Configuration", "a", "1");
    ini.WriteString("Configuration", "B", "new");
    ini.WriteString("Adressebog", "navn01", "Ven");
    EXPECT_EQ(ReadFileToString(path), before);
    EXPECT_EQ(ini.ReadString("Configuration", "b", ""), "new");
    ini.UpdateFile();
    EXPECT_EQ(ReadFileToString(path), "[Configuration]\r\n; kept\r\nB=new\r\na=1\r\n[Adressebog]\r\nnavn01=Ven\r\n");
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, inode);  // replaced whole, not written in place
    EXPECT_EQ(testfiles::FolderNames(dir.Path()), std::vector<std::string>{"a.INI"});

    // A batch that cannot reach the disk raises and leaves the file as it was.
    TIniFile lost(dir.File("missing-folder/a.INI"));
    lost.BeginUpdate();
    lost.WriteString("s", "k", "v");
    EXPECT_THROW(lost.UpdateFile(), EIniFileException);
}

// A file an editor saved as UTF-8 with a byte-order mark: its values are read as the letters
// the editor showed, and written back in its form, the mark kept once and no second section.
TEST(IniFile, AByteOrderMarkIsAUtf8File) {
    TempDir dir;
    std::string path = dir.File("a.INI");
    const std::string bom = "\xEF\xBB\xBF";
    WriteFile(
        path,
        bom +
            "[Configuration]\r\n"
            "pop3server=pop.example.org\r\n"
            "SMTPName=S\xC3\xB8ren \xE2\x82\xAC \xC5\x81\r\n"  // the euro sign is in Windows-1252, "L-stroke" is not
            "odd=\xF8\xC3\r\n"                                 // not UTF-8: the bytes as they are
            "; \xC3\xA6 comment\r\n");
    TIniFile ini(path);
    EXPECT_TRUE(ini.Utf8());
    EXPECT_FALSE(ini.Unreadable());
    EXPECT_EQ(ini.ReadString("Configuration", "pop3server", ""), "pop.example.org");
    EXPECT_EQ(ini.ReadString("Configuration", "SMTPName", ""), "S\xF8ren \x80 ?");
    EXPECT_EQ(ini.ReadString("Configuration", "odd", ""), "\xF8\xC3");
    ini.BeginUpdate();
    ini.WriteString("Configuration", "pop3server", "pop2.example.org");
    ini.WriteString("Configuration", "SMTPEmail", "\xC6gir@example.org");
    ini.WriteString("Adressebog", "navn01", "\xC5se \x80\x81");
    ini.UpdateFile();
    const std::string after = ReadFileToString(path);
    EXPECT_EQ(after, bom +
                         "[Configuration]\r\n"
                         "pop3server=pop2.example.org\r\n"
                         "SMTPName=S\xC3\xB8ren \xE2\x82\xAC \xC5\x81\r\n"
                         "odd=\xF8\xC3\r\n"
                         "; \xC3\xA6 comment\r\n"
                         "SMTPEmail=\xC3\x86gir@example.org\r\n"
                         "[Adressebog]\r\n"
                         "navn01=\xC3\x85se \xE2\x82\xAC\xC2\x81\r\n");
    TIniFile again(path);
    EXPECT_EQ(again.ReadString("Adressebog", "navn01", ""), "\xC5se \x80\x81");
    EXPECT_EQ(again.ReadString("Configuration", "SMTPEmail", ""), "\xC6gir@example.org");

    // Saved by an editor of another system: the mark and LF line ends. Read the same, and a
    // rewrite adds no second section.
    WriteFile(path, bom + "[Configuration]\npop3server=pop.example.org\nSMTPName=S\xC3\xB8ren\n");
    {
        TIniFile lf(path);
        EXPECT_EQ(lf.ReadString("Configuration", "pop3server", ""), "pop.example.org");
        EXPECT_EQ(lf.ReadString("Configuration", "SMTPName", ""), "S\xF8ren");
        lf.WriteString("Configuration", "pop3server", "pop2.example.org");
    }
    const std::string lfAfter = ReadFileToString(path);
    EXPECT_EQ(lfAfter.rfind(bom, 0), 0u);
    EXPECT_EQ(lfAfter.find("[Configuration]"), lfAfter.rfind("[Configuration]"));
    EXPECT_EQ(TIniFile(path).ReadString("Configuration", "pop3server", ""), "pop2.example.org");
    EXPECT_EQ(TIniFile(path).ReadString("Configuration", "SMTPName", ""), "S\xF8ren");

    // A file without the mark is Windows-1252 as before.
    WriteFile(path, "[Configuration]\r\nSMTPName=S\xF8ren\r\n");
    EXPECT_FALSE(TIniFile(path).Utf8());
    EXPECT_EQ(TIniFile(path).ReadString("Configuration", "SMTPName", ""), "S\xF8ren");
}

// Only a plain file up to 1 MiB is read; anything else is left alone, never written over.
TEST(IniFile, FilesThatAreNotReadAreNeverWritten) {
    TempDir dir;
    const std::string head = "[Configuration]\r\npop3server=p\r\n; ";
    auto sized = [&](int64_t Size) { return head + std::string(size_t(Size) - head.size() - 2, 'x') + "\r\n"; };
    struct Case {
        const char* what;
        std::string text;  // empty: a folder in the file's place
        bool read;
        off_t grown = 0;  // the file made this large (a sparse tail)
    } cases[] = {
        {"exactly 1 MiB", sized(TIniFile::MaxFileSize), true},
        {"one byte over 1 MiB", sized(TIniFile::MaxFileSize + 1), false},
        {"200 MiB", head, false, off_t(200) << 20},
        {"a folder", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File(std::string(c.what) + ".INI");
        if (c.text.empty())
            ASSERT_TRUE(CreateDir(path));
        else
            WriteFile(path, c.text);
        if (c.grown) ASSERT_EQ(truncate(path.c_str(), c.grown), 0);
        TIniFile ini(path);
        EXPECT_EQ(ini.Unreadable(), !c.read);
        EXPECT_EQ(ini.ReadString("Configuration", "pop3server", "default"), c.read ? "p" : "default");
        if (c.read) continue;
        EXPECT_THROW(ini.WriteString("Configuration", "pop3server", "q"), EIniFileUnreadable);
        ini.BeginUpdate();
        EXPECT_THROW(ini.WriteString("Configuration", "pop3server", "q"), EIniFileUnreadable);
        ini.UpdateFile();  // nothing went in, nothing is written
        if (c.text.empty()) {
            EXPECT_TRUE(DirectoryExists(path));
        } else if (c.grown) {
            EXPECT_EQ(FileSizeOf(path), int64_t(c.grown));
            std::string start(c.text.size(), '\0');
            std::ifstream(path, std::ios::binary).read(&start[0], std::streamsize(start.size()));
            EXPECT_EQ(start, c.text);
        } else {
            EXPECT_TRUE(ReadFileToString(path) == c.text);
        }
    }
}

}  // namespace
