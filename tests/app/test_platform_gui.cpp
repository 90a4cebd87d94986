// Platform layer of the windows: INI file rules, protected passwords, timer, grid, spinner,
// dialogs module, application object.
#include "AnsiText.h"
#include "Controls.h"
#include "Dialogs.h"
#include "Forms.h"
#include "Grids.h"
#include "IniFiles.h"
#include "SecretStore.h"
#include "Settle.h"
#include "Sound.h"
#include "Timers.h"
#include "WkSock.h"
#include "TempDir.h"

#include <QEventLoop>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace {

// Gives the file mode 0644, which is readable by others, so a later mode check shows whether the
// code under test closed a file to 0600 itself.
void WriteFile(const std::string &path, const std::string &data) { WriteFileAtomic(path, data, 0644); }

// Keeps only the permission bits, so a private regular file reads as 0600 rather than 0100600. A
// failed stat gives 0, so a missing file fails any mode expectation.
unsigned ModeOf(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// ---------------------------------------------------------------- TIniFile

TEST(IniFile, ReadsWindowsRules) {
    TempDir dir;
    std::string path = dir.File("a.INI");
    // The line ends are mixed on purpose. Most lines end in CR LF, "quoted" ends in a bare LF and
    // "empty" ends in a bare CR. "empty=\r" runs straight into "num=", so the two only read as
    // separate keys if a lone CR ends a line.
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
    // Section and key names match regardless of case, and blanks around both key and value are
    // trimmed, so "  Pop3Server =  mail.example.com  " reads back as "mail.example.com".
    EXPECT_EQ(ini.ReadString("CONFIGURATION", "pop3server", "d"), "mail.example.com");
    // The surrounding double quotes are removed, but the spaces inside them stay.
    EXPECT_EQ(ini.ReadString("Configuration", "quoted", "d"), "  two  ");
    EXPECT_EQ(ini.ReadString("Configuration", "empty", "d"), "");
    EXPECT_EQ(ini.ReadString("Configuration", "missing", "d"), "d");
    EXPECT_EQ(ini.ReadString("Nosection", "key", "d"), "d");
    EXPECT_EQ(ini.ReadString("Configuration", "key", "d"), "d");  // belongs to [Other]
    // When two keys differ only in case, the one met first in the file wins.
    EXPECT_EQ(ini.ReadString("Configuration", "dup", "d"), "first");
    EXPECT_EQ(ini.ReadString("Configuration", "late", "d"), "d");  // only the first section counts
    // "0x1F" is taken as hexadecimal, giving 31. "abc" is no number, so ReadInteger returns its
    // default and ReadBool returns false.
    EXPECT_EQ(ini.ReadInteger("Configuration", "num", 0), 31);
    EXPECT_EQ(ini.ReadInteger("Configuration", "bad", 120), 120);
    EXPECT_FALSE(ini.ReadBool("Configuration", "bad", false));
}

TEST(IniFile, ValuesAreCutAt2047Characters) {
    TempDir dir;
    std::string path = dir.File("a.INI");
    WriteFile(path, "[s]\r\nk=" + std::string(3000, 'x') + "\r\n");
    TIniFile ini(path);
    // An over-long value is cut to 2047 characters rather than rejected.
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
        // "ONE" in "configuration" replaces "one" of [Configuration] where it stands and takes the
        // new spelling. No second section is made.
        ini.WriteString("configuration", "ONE", "uno");
        ini.WriteBool("Configuration", "flag", true);
        ini.WriteInteger("Configuration", "n", -5);
        // The CR LF inside the value comes out as two spaces ("crlf=a  b"), so one value never
        // spans two lines.
        ini.WriteString("Configuration", "crlf", "a\r\nb");
    }
    // Keys keep the place they were first written in. New keys go to the end of their own section,
    // and sections follow in the order they were made.
    EXPECT_EQ(ReadFileToString(path),
              "[Configuration]\r\nONE=uno\r\ntwo=2\r\nflag=1\r\nn=-5\r\ncrlf=a  b\r\n[Adressebog]\r\nemail01=a@b.dk\r\n");
    // The settings file is created readable by its owner only.
    EXPECT_EQ(ModeOf(path), 0600u);
    TIniFile again(path);
    EXPECT_TRUE(again.ReadBool("Configuration", "flag", false));
    EXPECT_EQ(again.ReadInteger("Configuration", "n", 0), -5);
}

TEST(IniFile, KeepsBytesAsTheyAre) {
    TempDir dir;
    std::string path = dir.File("a.INI");
    TIniFile ini(path);
    // The bytes 0xF8 and 0xC6 come back unchanged, so no conversion happens on write or read.
    ini.WriteString("Adressebog", "navn01", "S\xF8ren \xC6gir");
    EXPECT_EQ(TIniFile(path).ReadString("Adressebog", "navn01", ""), "S\xF8ren \xC6gir");
}

TEST(IniFile, UnwritableFileRaisesWithItsPath) {
    TempDir dir;
    std::string path = dir.File("missing-folder/a.INI");
    // The folder does not exist, so the write must fail, and the exception text must carry the
    // full path.
    TIniFile ini(path);
    try {
        ini.WriteString("s", "k", "v");
        FAIL() << "no exception";
    } catch (const EIniFileException &e) {
        EXPECT_EQ(e.Message, "Unable to write to " + path);
    }
}

// ---------------------------------------------------------------- SecretStore

class SecretStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the caller's XDG_CONFIG_HOME, or an empty string if it was unset, then points it
        // at a fresh temporary folder so each key file lands apart.
        FOld = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
        setenv("XDG_CONFIG_HOME", FDir.Path().c_str(), 1);
    }
    void TearDown() override { setenv("XDG_CONFIG_HOME", FOld.c_str(), 1); }
    TempDir FDir;
    std::string FOld;
};

TEST_F(SecretStoreTest, RoundTripWithAPrivateKeyFile) {
    // The key path is built from XDG_CONFIG_HOME as "<dir>/vellumo/secret.key".
    EXPECT_EQ(SecretStore::KeyFilePath(), FDir.Path() + "/vellumo/secret.key");
    // The second argument is the settings name, and it binds the protected text. The SMTPPassword
    // check below shows the text does not open under another name.
    std::string stored = SecretStore::Protect("hemmeligt \xE6\xF8\xE5", "pop3Password");
    EXPECT_TRUE(SecretStore::IsProtected(stored));
    EXPECT_EQ(stored.find("hemmeligt"), std::string::npos);
    // The first Protect creates the key folder with 0700 and the key file with 0600.
    EXPECT_EQ(ModeOf(SecretStore::KeyFilePath()), 0600u);
    EXPECT_EQ(ModeOf(SecretStore::KeyFolder()), 0700u);
    EXPECT_EQ(SecretStore::Unprotect(stored, "pop3Password"), "hemmeligt \xE6\xF8\xE5");
    // Two protections of the same password differ (a fresh nonce each time).
    EXPECT_NE(SecretStore::Protect("x", "k"), SecretStore::Protect("x", "k"));
}

TEST_F(SecretStoreTest, PlainValuesAreReadAsTheyAre) {
    EXPECT_FALSE(SecretStore::IsProtected("hunter2"));
    // A value without the protection marker comes back as it is. An empty value stays empty both
    // when protected and when unprotected.
    EXPECT_EQ(SecretStore::Unprotect("hunter2", "pop3Password"), "hunter2");
    EXPECT_EQ(SecretStore::Unprotect("", "pop3Password"), "");
    EXPECT_EQ(SecretStore::Protect("", "pop3Password"), "");
}

TEST_F(SecretStoreTest, WrongMissingOrDamagedKeyGivesEmptyPassword) {
    std::string stored = SecretStore::Protect("pw", "pop3Password");
    // Another settings key does not open it.
    EXPECT_EQ(SecretStore::Unprotect(stored, "SMTPPassword"), "");
    // Damaged text.
    std::string damaged = stored;
    // Changes one character near the end to 'A', or to 'B' if it already was 'A', so the text
    // always differs from the original.
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(SecretStore::Unprotect(damaged, "pop3Password"), "");
    // A bare marker, or a marker followed by text that is not base64, gives an empty result
    // instead of an exception.
    EXPECT_EQ(SecretStore::Unprotect(std::string(SecretStore::Prefix) + "!!notbase64", "pop3Password"), "");
    EXPECT_EQ(SecretStore::Unprotect(SecretStore::Prefix, "pop3Password"), "");
    // A short key file.
    WriteFile(SecretStore::KeyFilePath(), "short");
    EXPECT_EQ(SecretStore::Unprotect(stored, "pop3Password"), "");
    // Another key.
    ::unlink(SecretStore::KeyFilePath().c_str());
    // With the key file removed, Protect creates a new key. Text protected under the old key then
    // no longer opens.
    std::string other = SecretStore::Protect("pw2", "pop3Password");  // makes a new key
    EXPECT_EQ(SecretStore::Unprotect(stored, "pop3Password"), "");
    EXPECT_EQ(SecretStore::Unprotect(other, "pop3Password"), "pw2");
    // No key at all.
    ::unlink(SecretStore::KeyFilePath().c_str());
    EXPECT_EQ(SecretStore::Unprotect(other, "pop3Password"), "");
}

TEST_F(SecretStoreTest, KeyFolderAndKeyFileAreMadePrivateAgain) {
    // A folder left open to others gets a new key only after it is made private.
    ::mkdir(SecretStore::KeyFolder().c_str(), 0755);
    ::chmod(SecretStore::KeyFolder().c_str(), 0755);
    std::string stored = SecretStore::Protect("pw", "pop3Password");
    EXPECT_EQ(ModeOf(SecretStore::KeyFolder()), 0700u);
    // A key file that others could read is closed again when it is next used.
    ::chmod(SecretStore::KeyFilePath().c_str(), 0644);
    // The key still opens while its file is readable by others, and this use sets the file back to
    // 0600.
    EXPECT_EQ(SecretStore::Unprotect(stored, "pop3Password"), "pw");
    EXPECT_EQ(ModeOf(SecretStore::KeyFilePath()), 0600u);
}

TEST(SecretStore, WithoutHomeTheKeyStaysInTheAccountsHome) {
    std::string oldXdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
    // With both variables unset, KeyFolder must still end in the account's "/.config/vellumo" and
    // must not fall back to /tmp.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    std::string folder = SecretStore::KeyFolder();
    // Restored before any expectation, so the variables do not stay unset for later tests.
    setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
    setenv("HOME", oldHome.c_str(), 1);
    EXPECT_NE(folder.rfind("/tmp", 0), 0u) << folder;
    // 16 is the length of "/.config/vellumo".
    EXPECT_EQ(folder.substr(folder.size() - 16), "/.config/vellumo") << folder;
}

// ---------------------------------------------------------------- TTimer

TEST(Timer, VclRules) {
    TTimer t;
    // A new timer is enabled and has an interval of 1000.
    EXPECT_TRUE(t.Enabled());
    EXPECT_EQ(t.Interval(), 1000);
    t.SetEnabled(false);
    EXPECT_FALSE(t.IsActive());
    t.SetInterval(7200000);
    // Changing the interval of a disabled timer leaves it stopped; only SetEnabled(true) starts
    // it.
    EXPECT_FALSE(t.IsActive());
    t.SetEnabled(true);
    EXPECT_TRUE(t.IsActive());
    // The same interval and enabling a running timer change nothing: the countdown goes on.
    Settle(60);
    int before = t.RemainingTime();
    t.SetInterval(7200000);
    t.SetEnabled(true);
    EXPECT_LE(t.RemainingTime(), before);
    // A new interval restarts it.
    t.SetInterval(7300000);
    // A different interval restarts the countdown, so more than the old 7200000 remains.
    EXPECT_GT(t.RemainingTime(), 7200000);
    // Zero and negative never fire; huge values are clamped, not wrapped.
    t.SetInterval(0);
    EXPECT_FALSE(t.IsActive());
    t.SetInterval(-60000);
    EXPECT_FALSE(t.IsActive());
    // 100000 * 60000 is 6,000,000,000, which is above the int range. It must be clamped to a large
    // positive interval, not wrapped, so over 2,000,000,000 remains.
    t.SetInterval(int64_t(100000) * 60000);
    EXPECT_TRUE(t.IsActive());
    EXPECT_GT(t.RemainingTime(), 2000000000);
}

TEST(Timer, FiresOnTimer) {
    TTimer t;
    int ticks = 0;
    // The handler gets the timer itself as its sender.
    t.OnTimer = [&](QObject *s) {
        EXPECT_EQ(s, &t);
        ++ticks;
    };
    t.SetInterval(10);
    Settle(200);
    EXPECT_GT(ticks, 1);
}

// ---------------------------------------------------------------- TStringGrid

TEST(StringGrid, CellsPastTheCountsAreKept) {
    TStringGrid g;
    g.SetColCount(3);
    g.SetRowCount(2);
    // Reading beyond the row count gives an empty string instead of failing.
    EXPECT_EQ(g.Cell(0, 5), "");
    g.SetCell(3, 1, "uidl-1");  // the hidden fourth column
    g.SetCell(0, 7, "later");
    EXPECT_EQ(g.Cell(3, 1), "uidl-1");
    EXPECT_EQ(g.Cell(0, 7), "later");
    EXPECT_EQ(g.columnCount(), 3);
    // rowCount() counts view rows, and grid row 0 is the view's header. SetRowCount(2) therefore
    // gives 1, grid row 7 is ShownText(6, ...) and grid row 0 is ShownText(-1, ...).
    EXPECT_EQ(g.rowCount(), 1);  // the header row is the table's header
    g.SetRowCount(9);
    EXPECT_EQ(g.ShownText(6, 0), "later");
    g.SetCell(0, 0, "Dato");
    EXPECT_EQ(g.ShownText(-1, 0), "Dato");
    g.SetCell(1, 2, "S\xF8ren");
    // Cells hold Windows-1252 bytes and are shown converted, so 0xF8 appears as ø. Grid row 2 is
    // view row 1.
    EXPECT_EQ(g.ShownText(1, 1), QString::fromUtf8("Søren"));
    // A cell written far past the rows is kept, and shown once the table reaches it, also
    // after nearer cells were written.
    g.SetCell(2, 300000, "far");
    // Cells written far past the rows must still be found after cells nearer to them are written.
    // Grid rows 300000 and 300005 show at view rows 299999 and 300004.
    g.SetCell(2, 300000 + 5, "farther");
    EXPECT_EQ(g.Cell(2, 300000), "far");
    g.SetRowCount(300010);
    g.SetCell(2, 299999, "near");
    g.SetCell(2, 300002, "past");
    EXPECT_EQ(g.ShownText(299999, 2), "far");
    EXPECT_EQ(g.ShownText(300004, 2), "farther");
    EXPECT_EQ(g.ShownText(299998, 2), "near");
    // Storing an empty string clears what the view shows.
    g.SetCell(2, 300000, "");
    EXPECT_EQ(g.ShownText(299999, 2), "");
    // Fewer rows hide cells without losing them.
    g.SetRowCount(3);
    // SetRowCount(3) leaves two view rows. Cells further down are hidden, but Cell still returns
    // them.
    EXPECT_EQ(g.rowCount(), 2);
    EXPECT_EQ(g.Cell(0, 7), "later");
    EXPECT_EQ(g.Cell(2, 300005), "farther");
}

TEST(StringGrid, SelectCellOnUserMovesOnly) {
    TStringGrid g;
    g.SetColCount(3);
    g.SetRowCount(4);
    std::vector<std::pair<int, int>> seen;
    // The handler gets the column, then the row, and a bool reference it can set to false to
    // refuse the move.
    g.OnSelectCell = [&](QObject *, int c, int r, bool &) { seen.push_back({c, r}); };
    g.SetCell(0, 1, "x");
    g.SetRowCount(6);
    // A move made by code does not call OnSelectCell.
    g.setCurrentCell(2, 1);  // programmatic
    EXPECT_TRUE(seen.empty());
    g.ClickCell(1, 2);
    g.ClickCell(1, 2);  // the current cell again still counts
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(1, 2));
    EXPECT_EQ(g.Row(), 2);
    // Row 0 is the header and row 6 lies past rows 0 to 5, so neither click reaches OnSelectCell.
    g.ClickCell(0, 0);  // header row: not a cell
    g.ClickCell(0, 6);  // past the end
    EXPECT_EQ(seen.size(), 2u);
    // A key move counts as the user's.
    g.setFocus();
    // The key only reaches the grid with focus. Down moves from grid row 2 to 3 and keeps column
    // 1.
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(&g, &down);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], std::make_pair(1, 3));
    EXPECT_EQ(g.Row(), 3);
    // The handler refuses the move, so the current row stays at 3.
    g.OnSelectCell = [&](QObject *, int, int, bool &can) { can = false; };
    g.ClickCell(0, 2);
    EXPECT_EQ(g.Row(), 3);
}

// ---------------------------------------------------------------- TUpDown, TProgressBar

TEST(UpDown, ClampsWithoutWrapAndRunsOnClicksOnly) {
    QLineEdit edit;
    TUpDown ud;
    ud.Min = 5;
    ud.Max = 120;
    ud.Increment = 5;
    ud.SetAssociate(&edit);
    int clicks = 0;
    ud.OnClick = [&](QObject *, TUDBtnType) { ++clicks; };
    // SetPosition writes the number into the edit but does not count as a click.
    ud.SetPosition(118);
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(edit.text(), "118");
    // 118 + 5 would be 123, which is above Max, so the position stops at 120 and does not wrap to
    // Min.
    ud.Click(btNext);
    EXPECT_EQ(ud.Position(), 120);
    ud.Click(btNext);
    EXPECT_EQ(ud.Position(), 120);
    ud.SetPosition(2);
    EXPECT_EQ(ud.Position(), 5);
    ud.Click(btPrev);
    EXPECT_EQ(ud.Position(), 5);
    // Text typed into the edit becomes the position at the next click: 50 + 5 gives 55.
    edit.setText("50");  // typed: read at the next click
    ud.Click(btNext);
    EXPECT_EQ(ud.Position(), 55);
    // Four clicks give four OnClick calls, including the two that could not move.
    EXPECT_EQ(clicks, 4);
}

TEST(ProgressBar, ClampsAndShowsEmptyForZeroMaximum) {
    TProgressBar p;
    p.SetMax(100);
    p.SetPosition(150);
    EXPECT_EQ(p.Position(), 100);
    p.SetPosition(-1);
    EXPECT_EQ(p.Position(), 0);
    p.SetMax(0);
    // A QProgressBar with maximum 0 shows a busy indicator. A maximum of 0 is instead kept as 1
    // with value 0, an empty bar.
    EXPECT_EQ(p.maximum(), 1);
    EXPECT_EQ(p.value(), 0);
}

// ---------------------------------------------------------------- dialogs

TEST(Dialogs, MessageDialogTitlesButtonsAndResults) {
    // The responder answers dialogs in place of a user and records each request. Answers are used
    // in the order given.
    TScopedResponder r;
    r.Answers = {mrNo, mrCancel};
    EXPECT_EQ(MessageDlg("Er du sikker?\n\rTryk", mtWarning, mbYes | mbNo, 0), mrNo);
    EXPECT_EQ(MessageDlg("closed", mtWarning, mbYes | mbNo, 0), mrCancel);
    // With both answers used, an OK-only dialog still gives mrOk, and MessageBoxDlg gives IDOK.
    EXPECT_EQ(MessageDlg("Fejl", mtError, mbOK, 0), mrOk);
    EXPECT_EQ(MessageBoxDlg("Serveren er nede", "Programfejl", MB_OK), IDOK);
    ASSERT_EQ(r.Calls.size(), 4u);
    // The caption follows the dialog type: mtWarning gives "Warning" and mtError gives "Error".
    // Yes and No carry accelerators; OK does not.
    EXPECT_EQ(r.Calls[0].caption, "Warning");
    EXPECT_EQ(r.Calls[0].text, "Er du sikker?\n\rTryk");  // kept as given
    EXPECT_EQ(r.Calls[0].buttons, (std::vector<AnsiString>{"&Yes", "&No"}));
    EXPECT_EQ(r.Calls[2].caption, "Error");
    EXPECT_EQ(r.Calls[2].buttons, (std::vector<AnsiString>{"OK"}));
    EXPECT_EQ(r.Calls[3].kind, TDialogRequest::MessageBox);
    EXPECT_EQ(r.Calls[3].caption, "Programfejl");
    EXPECT_EQ(r.Texts(TDialogRequest::MessageBox), std::vector<AnsiString>{"Serveren er nede"});
}

TEST(Dialogs, DisplayTextTurnsEveryBreakIntoOne) {
    // "\n\r", "\r\n", "\r" and "\n" each count as one break, so "\n\r\n" is two breaks.
    EXPECT_EQ(DisplayText("a\n\rb\r\nc\rd\ne"), "a\nb\nc\nd\ne");
    EXPECT_EQ(DisplayText("Fejl...\n\r\nx\r\n under"), "Fejl...\n\nx\n under");
}

TEST(Dialogs, OpenDialogThroughTheResponder) {
    TScopedResponder r;
    TOpenDialog d;
    d.DefaultExt = "DAT";
    d.FileName = "*.dat";
    d.InitialDir = "/x/SentMail";
    // With no answer given, Execute returns false and FileName stays as it was.
    EXPECT_FALSE(d.Execute());
    EXPECT_EQ(d.FileName, "*.dat");
    r.Answers = {mrOk};
    r.FileNames = {"/x/SentMail/Quorvex.dat"};
    EXPECT_TRUE(d.Execute());
    EXPECT_EQ(d.FileName, "/x/SentMail/Quorvex.dat");
    EXPECT_EQ(r.Calls[0].initialDir, "/x/SentMail");
    EXPECT_EQ(r.Calls[0].defaultExt, "DAT");
}

TEST(Dialogs, RealMessageWindowCloseBoxIsCancel) {
    // No responder is set, so a real modal window opens. The singleShot callbacks run inside its
    // event loop and close it or click a button.
    ASSERT_EQ(DialogResponder(), nullptr);
    int result = -1;
    QTimer::singleShot(0, [] {
        QWidget *w = QApplication::activeModalWidget();
        ASSERT_NE(w, nullptr);
        // Closing the window through its close box gives mrCancel, although Cancel is not among
        // its buttons.
        w->close();
    });
    result = MessageDlg("Luk mig", mtWarning, mbYes | mbNo, 0);
    EXPECT_EQ(result, mrCancel);
    QTimer::singleShot(0, [] {
        QWidget *w = QApplication::activeModalWidget();
        ASSERT_NE(w, nullptr);
        for (QPushButton *b : w->findChildren<QPushButton *>())
            if (b->text() == "&No") b->click();
    });
    EXPECT_EQ(MessageDlg("Nej", mtWarning, mbYes | mbNo, 0), mrNo);
}

// ---------------------------------------------------------------- application object

TEST(ApplicationObject, ShowsExceptionsFromHandlersAndGoesOn) {
    TScopedResponder r;
    // Exceptions thrown from event-loop callbacks are shown in a message box and the loop goes on.
    // A thrown value that is no Exception, such as 42, is shown with empty text.
    QTimer::singleShot(0, [] { throw Exception("from a timer"); });
    QTimer::singleShot(0, [] { throw 42; });
    Settle(20);
    std::vector<AnsiString> texts = r.Texts(TDialogRequest::MessageBox);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "from a timer"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), ""), texts.end());
    EXPECT_EQ(r.Calls.back().caption, "Vellumo");
}

TEST(ApplicationObject, SocketLayerExceptionsAreShown) {
    TScopedResponder r;
    WkHandleApplicationException(std::make_exception_ptr(EConvertError("'x' is not a valid integer value")));
    EXPECT_EQ(r.Texts(TDialogRequest::MessageBox), std::vector<AnsiString>{"'x' is not a valid integer value"});
}

TEST(Sound, MissingFileOrPlayingAlreadyPlaysNothing) {
    int played = 0;
    // The player stands in for sound output. While it runs, IsPlaying is true and a second
    // PlaySoundFile returns false.
    Sound::SetPlayer([&](const std::string &) {
        ++played;
        EXPECT_TRUE(Sound::IsPlaying());
        EXPECT_FALSE(Sound::PlaySoundFile("/etc/hostname"));  // not while another plays
        return true;
    });
    // A missing file does not reach the player, so played stays at 1 after the next call.
    EXPECT_FALSE(Sound::PlaySoundFile("/nonexistent/NewMail.wav"));
    EXPECT_TRUE(Sound::PlaySoundFile("/etc/hostname"));
    EXPECT_EQ(played, 1);
    EXPECT_FALSE(Sound::IsPlaying());
    Sound::SetPlayer(nullptr);
    int before = BeepCount();
    // MessageBeep is counted by BeepCount, one per call.
    MessageBeep(0);
    EXPECT_EQ(BeepCount(), before + 1);
}

TEST(AnsiText, Windows1252AtTheBoundary) {
    // In Windows-1252, 0x80 is the euro sign.
    EXPECT_EQ(AnsiToQt("\xE6\xF8\xE5\x80"), QString::fromUtf8("æøå€"));
    EXPECT_EQ(QtToAnsi(QString::fromUtf8("Wirekit v1,16ß")), "Wirekit v1,16\xDF");
    EXPECT_EQ(Utf8ToAnsi("Vedhæftede"), "Vedh\xE6" "ftede");
    QLineEdit e;
    e.setText("a\r\nb\nc");
    // EditText turns CR LF into two spaces and a lone LF into one space. SetEditText turns a lone
    // CR into a space.
    EXPECT_EQ(EditText(&e), "a  b c");
    SetEditText(&e, "x\ry");
    EXPECT_EQ(e.text(), "x y");
}

}  // namespace
