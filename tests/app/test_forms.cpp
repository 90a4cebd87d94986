// Start-up, settings file, address book, settings window and the window commands, with the
// real windows under the offscreen platform and every dialog answered by the scripted responder.
#include "AnsiText.h"
#include "Dialogs.h"
#include "Forms.h"
#include "HeaderText.h"
#include "IniFiles.h"
#include "SecretStore.h"
#include "Unit1.h"
#include "Unit3.h"
#include "WindowsTest.h"

#include <QClipboard>
#include <QDirIterator>
#include <QFile>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QPrinter>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The 23 settings keys, in the order closing is expected to write them into a new file. The first
// 11 belong under the Configuration section. The last 12 are the six email and name pairs under
// the address-book section.
const char* const Keys23[] = {"pop3server",   "pop3Username",  "pop3Password",
                              "SMTPServer",   "SMTPUsername",  "SMTPPassword",
                              "SMTPName",     "SMTPEmail",     "useExternalBrowser",
                              "timerEnabled", "timerInterval", "email01",
                              "navn01",       "email02",       "navn02",
                              "email03",      "navn03",        "email04",
                              "navn04",       "email05",       "navn05",
                              "email06",      "navn06"};

// Turns settings text into the sequence of its section headers and key names, without values, so
// tests can compare key order alone. Blank lines are skipped. A line holding no '=' (such as ";
// note") is kept whole, because find gives npos and substr(0, npos) takes the entire line.
std::vector<std::string> KeysOf(const std::string& ini) {
    std::vector<std::string> keys;
    TStringList lines;
    lines.SetText(ini);
    for (int i = 0; i < lines.Count(); ++i) {
        const AnsiString& l = lines[i];
        if (l.empty()) continue;
        // A header such as "[Adressebog]" is kept with its brackets, so section order can be told
        // apart from key order.
        if (l[0] == '[')
            keys.push_back(l);
        else
            keys.push_back(l.substr(0, l.find('=')));
    }
    return keys;
}

// Adds to the window fixture helpers for the settings file in the test folder and for index files
// under its Mail subfolder. Tests write these files before Create so that start-up reads them.
class FormsTest : public WindowsTest {
protected:
    // The file name matches what SettingsFileName gives for a program file named vellumo in the
    // same folder.
    std::string IniPath() const { return Dir.File("vellumo.INI"); }
    // Mode 0600 matches the mode that closing is expected to leave on the settings file.
    void WriteIni(const std::string& text) { WriteFileAtomic(IniPath(), text, 0600); }
    std::string ReadIni() const { return ReadFileToString(IniPath()); }
    // Mail is made first so the atomic write has a folder to place its file in.
    void WriteIndex(const char* name, const std::string& text) {
        ForceDirectories(Dir.File("Mail"));
        WriteFileAtomic(Dir.File(std::string("Mail/") + name), text, 0644);
    }
    // Closes the main window as the user would.
    void CloseMain() {
        // Closing the main window is what writes the settings file. It also marks the application
        // terminated, so the flag is cleared afterwards to let the test go on and start again.
        Form1->close();
        Application->ResetTerminated();
    }
};

// With no settings file and no index files, start-up must fall back to defaults, create the three
// mail folders and show no dialog.
TEST_F(FormsTest, NoSettingsFileGivesTheDefaults) {
    Create();
    EXPECT_EQ(AppDir, Dir.Path() + "/");
    for (const AnsiString* s :
         {&Pop3Server, &Pop3Username, &Pop3Password, &SmtpServer, &SmtpUsername, &SmtpPassword, &SmtpName, &SmtpEmail})
        EXPECT_EQ(*s, "");
    EXPECT_FALSE(UseExternalBrowser);
    EXPECT_FALSE(AutoCheckEnabled);
    // The interval is kept in minutes and the timer in milliseconds: 120 × 60 × 1000 = 7,200,000.
    EXPECT_EQ(AutoCheckMinutes, 120);
    EXPECT_FALSE(Form1->Timer1->Enabled());
    EXPECT_EQ(Form1->Timer1->Interval(), 7200000);
    // There are always six address slots. Only the first carries the example address; the other
    // five are empty.
    ASSERT_EQ(AddressEmails->Count(), 6);
    ASSERT_EQ(AddressNames->Count(), 6);
    EXPECT_EQ(AddressEmails->Get(0), DefaultAddressEmail);
    EXPECT_EQ(AddressNames->Get(0), DefaultAddressName);
    for (int k = 1; k < 6; ++k) {
        EXPECT_EQ(AddressEmails->Get(k), "");
        EXPECT_EQ(AddressNames->Get(k), "");
    }
    // The first quick-address button shows slot one's name, and its hint shows slot one's email.
    EXPECT_EQ(Form1->Button13->text(), QString(DefaultAddressName));
    EXPECT_EQ(Hint(Form1->Button13), DefaultAddressEmail);
    for (const char* f : {"Attachments", "Mail", "SentMail"}) EXPECT_TRUE(DirectoryExists(Dir.File(f))) << f;
    // An empty store still gives two rows: the header row and one blank row.
    EXPECT_EQ(Form1->StringGrid2->RowCount(), 2);
    EXPECT_EQ(Form1->Label9->text(), "0");
    EXPECT_EQ(StoredMailCount, 0);
    EXPECT_EQ(NewMailCountText, "0");
    EXPECT_EQ(Responder->Calls.size(), 0u);
    EXPECT_FALSE(Application->Terminated());
}

// Each row gives the raw timerEnabled and timerInterval strings and the values start-up should
// derive from them. From the cases, "1", "2" and "-1" switch the check on while "0" and "x" leave
// it off, and "abc" falls back to 120 minutes. Intervals are not limited at start-up: 2 minutes
// gives 120,000 ms and 500 minutes gives 30,000,000 ms.
TEST_F(FormsTest, SettingsValuesAsRead) {
    struct Row {
        const char *enabled, *interval;
        bool on;
        int minutes;
        int64_t ms;
    } rows[] = {{"1", "abc", true, 120, 7200000},
                {"0", "35", false, 35, 2100000},
                {"2", "35", true, 35, 2100000},
                {"x", "2", false, 2, 120000},
                {"-1", "500", true, 500, 30000000}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.enabled) + "/" + r.interval);
        // Module globals from the previous row would otherwise carry over into this row's start.
        ResetModuleState();
        // useExternalBrowser=7 must read as true. email01 is present with an empty value.
        WriteIni(std::string("[Configuration]\r\ntimerEnabled=") + r.enabled + "\r\ntimerInterval=" + r.interval +
                 "\r\nuseExternalBrowser=7\r\npop3server=pop.example.com:1110\r\n"
                 "[Adressebog]\r\nemail01=\r\nnavn03=Tredje\r\nemail03=tre@example.com\r\n");
        Create();
        EXPECT_EQ(AutoCheckEnabled, r.on);
        EXPECT_EQ(AutoCheckMinutes, r.minutes);
        EXPECT_EQ(Form1->Timer1->Enabled(), r.on);
        EXPECT_EQ(Form1->Timer1->Interval(), r.ms);
        EXPECT_TRUE(UseExternalBrowser);
        EXPECT_EQ(Pop3Server, "pop.example.com:1110");
        // A key present but empty is empty, not the example default; the name keeps its default.
        EXPECT_EQ(AddressEmails->Get(0), "");
        EXPECT_EQ(AddressNames->Get(0), DefaultAddressName);
        EXPECT_EQ(AddressNames->Get(2), "Tredje");
        EXPECT_EQ(Form1->Button16->text(), "Tredje");
        EXPECT_EQ(Hint(Form1->Button16), "tre@example.com");
        // Both windows are deleted so that the next row's Create builds new ones from the newly
        // written file.
        delete Form3;
        Form3 = nullptr;
        delete Form1;
    }
}

// The settings path is the program path with its extension replaced by .INI, or with .INI appended
// when there is no extension. A dot in a folder name such as my.dir is not taken for an extension.
TEST_F(FormsTest, AppDirAndSettingsPathFollowTheProgramFile) {
    SetProgramFileName("/srv/Post/app.exe");
    EXPECT_EQ(SettingsFileName(), "/srv/Post/app.INI");
    SetProgramFileName("/srv/Post/vellumo");
    EXPECT_EQ(SettingsFileName(), "/srv/Post/vellumo.INI");
    SetProgramFileName("/srv/my.dir/vellumo");
    EXPECT_EQ(SettingsFileName(), "/srv/my.dir/vellumo.INI");
    // With the program file placed in the test folder, start-up uses that folder and closing
    // writes app.INI beside it.
    SetProgramFileName(Dir.File("app.exe"));
    Create();
    EXPECT_EQ(AppDir, Dir.Path() + "/");
    CloseMain();
    EXPECT_TRUE(FileExists(Dir.File("app.INI")));
}

// The Dates file mixes CRLF, bare LF and a final bare CR, and all three must split into separate
// lines. The grid gets 5 rows: the header, 3 mails and the trailing blank row.
TEST_F(FormsTest, IndexFilesFillTheStoredMailGrid) {
    WriteIndex("Dates.dat", "05. Marts 2004\r\n06. Marts 2004\n07. Marts 2004\r");
    WriteIndex("Senders.dat", "a@x\r\nb@x\r\nc@x\r\n");
    WriteIndex("Subjects.dat", "Et\r\nTo\r\nTre\r\n");
    WriteIndex("UIDLS.dat", "u1\r\nu2\r\nu3\r\n");
    Create();
    TStringGrid* g = Form1->StringGrid2;
    EXPECT_EQ(g->RowCount(), 5);
    EXPECT_EQ(Form1->Label9->text(), "3");
    EXPECT_EQ(StoredMailCount, 3);
    const char* heads[4] = {"Dato", "Afsender", "Emne", "UIDL"};
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(g->Cell(c, 0), heads[c]);
        EXPECT_EQ(Form1->StringGrid1->Cell(c, 0), heads[c]);
    }
    EXPECT_EQ(g->Cell(0, 1), "05. Marts 2004");
    EXPECT_EQ(g->Cell(1, 2), "b@x");
    EXPECT_EQ(g->Cell(2, 3), "Tre");
    EXPECT_EQ(g->Cell(3, 3), "u3");
    // The trailing row stays blank in every column, including the hidden fourth one.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(g->Cell(c, 4), "");
    // The fourth column holds the unique id, but the grid exposes only 3 visible columns.
    EXPECT_EQ(g->columnCount(), 3);  // the unique id is never shown
    EXPECT_EQ(Form1->StringGrid1->RowCount(), 2);
    EXPECT_EQ(Form1->Label10->text(), "?");
}

// The count of unique ids (3) decides the length of every list. Dates has 1 line and is padded
// with empty entries. Senders has 4 lines and is cut to 3. The missing Subjects file becomes 3
// empty entries.
TEST_F(FormsTest, IndexListsAreBroughtToTheCountOfUniqueIds) {
    WriteIndex("Dates.dat", "d1\r\n");
    WriteIndex("Senders.dat", "s1\r\ns2\r\ns3\r\ns4\r\n");
    WriteIndex("UIDLS.dat", "u1\r\nu2\r\nu3\r\n");
    Create();
    EXPECT_TRUE(Responder->Calls.empty());  // no list error
    for (TStringList* l : {DatesList, SendersList, SubjectsList, UidlList}) EXPECT_EQ(l->Count(), 3);
    EXPECT_EQ(Form1->StringGrid2->RowCount(), 5);
    // Mail 2 has no date line, so its date cell is empty rather than shifted from another mail.
    EXPECT_EQ(Form1->StringGrid2->Cell(0, 2), "");
    EXPECT_EQ(Form1->StringGrid2->Cell(1, 3), "s3");
    EXPECT_EQ(Form1->StringGrid2->Cell(3, 3), "u3");
    EXPECT_EQ(Form1->Label9->text(), "3");
}

// A plain file named Mail makes that folder impossible to create. The failure shows one message
// naming the path and ends the program, but the rest of start-up still runs.
TEST_F(FormsTest, FolderThatCannotBeMadeIsReportedAndEndsTheProgram) {
    WriteFileAtomic(Dir.File("Mail"), "a file in the way", 0644);
    WriteIni("[Configuration]\r\npop3server=still.read\r\n");
    Create();
    EXPECT_EQ(Responder->Texts(TDialogRequest::MessageBox),
              std::vector<AnsiString>{"Kan ikke oprette " + Dir.File("Mail") + " !!"});
    EXPECT_TRUE(Application->Terminated());
    // Start-up still finishes.
    EXPECT_TRUE(DirectoryExists(Dir.File("SentMail")));
    EXPECT_EQ(Pop3Server, "still.read");
    EXPECT_EQ(Form1->StringGrid2->RowCount(), 2);
}

// Every file and folder under Dir with its bytes and its modification time.
std::map<std::string, std::string> FolderState(const std::string& Dir) {
    std::map<std::string, std::string> state;
    // Hidden entries are included so that a dot-named temporary file is part of the snapshot.
    QDirIterator it(QString::fromStdString(Dir), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    auto add = [&](const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        std::string v = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) v += " " + ReadFileToString(path);
        state[path] = v;
    };
    // The iterator does not list the starting folder itself, so it is added first. Its time
    // changes whenever an entry directly inside it is added or removed.
    add(Dir);
    while (it.hasNext()) add(it.next().toStdString());
    return state;
}

// A second main window on a folder that a running window already holds must show one message, end
// the program, stay hidden and leave every byte and time unchanged. It must not even write
// settings when it closes.
TEST_F(FormsTest, SecondWindowOnTheFolderIsRefusedAndWritesNothing) {
    WriteIni("[Configuration]\r\npop3server=first.host\r\n");
    WriteIndex("Dates.dat", "05. Marts 2004\r\n");
    WriteIndex("Senders.dat", "a@x\r\n");
    WriteIndex("Subjects.dat", "Et\r\n");
    WriteIndex("UIDLS.dat", "u1\r\n");
    Create();
    ASSERT_TRUE(Responder->Calls.empty());
    // The first program is writing a mail: its temporary file must survive the second start.
    WriteFileAtomic(Dir.File("Mail/.000002.dat.Ab12Cd"), "half a mail", 0644);
    const auto before = FolderState(Dir.Path());

    TForm1* second = new TForm1;
    EXPECT_EQ(Responder->Texts(TDialogRequest::MessageBox),
              std::vector<AnsiString>{Utf8ToAnsi("Vellumo kører allerede")});
    EXPECT_TRUE(Application->Terminated());
    EXPECT_FALSE(second->isVisible());
    second->close();  // no settings written at closing either
    delete second;
    EXPECT_EQ(FolderState(Dir.Path()), before);
    EXPECT_EQ(Form1->Store()->Count(), 1);

    // Once the first window is gone, the folder is free again.
    Application->ResetTerminated();
    CloseMain();
    delete Form3;
    delete Form1;
    Form3 = nullptr;
    Form1 = nullptr;
    // Globals and recorded dialogs are reset so that the fresh start is judged on its own: no
    // message and no termination.
    ResetModuleState();
    Responder->Calls.clear();
    Create();
    EXPECT_TRUE(Responder->Calls.empty());
    EXPECT_FALSE(Application->Terminated());
}

// Runs a child process that holds the store's folder lock, then starts the window and expects the
// same refusal. The pipe makes the parent wait until the child reports that LockFolder succeeded.
// The child only waits for signals, so it holds the lock until it is killed.
TEST_F(FormsTest, FolderLockedByAnotherProcessIsRefusedUntilThatProcessIsKilled) {
    ForceDirectories(Dir.File("Mail"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // Another program on the same folder: it holds the store's lock until it is killed.
        TMailStore store(ExtractFilePath(ProgramFileName()), nullptr, nullptr, nullptr, nullptr);
        const char c = store.LockFolder() ? '1' : '0';
        // The child leaves with _exit and never returns into the test runner, so no test code runs
        // twice.
        if (::write(ready[1], &c, 1) != 1) _exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, '1');
    const auto before = FolderState(Dir.Path());
    Create();
    EXPECT_EQ(Responder->Texts(TDialogRequest::MessageBox),
              std::vector<AnsiString>{Utf8ToAnsi("Vellumo kører allerede")});
    EXPECT_TRUE(Application->Terminated());
    delete Form3;
    delete Form1;
    Form3 = nullptr;
    Form1 = nullptr;
    EXPECT_EQ(FolderState(Dir.Path()), before);

    // Killed, it leaves nothing that refuses the next start.
    ::kill(holder, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    Application->ResetTerminated();
    Responder->Calls.clear();
    ResetModuleState();
    Create();
    EXPECT_TRUE(Responder->Calls.empty());
    EXPECT_FALSE(Application->Terminated());
    EXPECT_TRUE(Form1->Store()->Locked());
}

// Of the widths tried, only 800 maximises the window; 799 and 1024 do not. Either way the window
// keeps its fixed 790 × 551 size.
TEST_F(FormsTest, PlacementFollowsTheScreenWidth) {
    Create();
    Form1->PlaceWindow(800);
    EXPECT_TRUE(Form1->PlacedMaximized());
    for (int w : {799, 1024}) {
        Form1->PlaceWindow(w);
        EXPECT_FALSE(Form1->PlacedMaximized());
        EXPECT_FALSE(Form1->windowState() & Qt::WindowMaximized);
    }
    EXPECT_EQ(Form1->width(), 790);
    EXPECT_EQ(Form1->height(), 551);
}

TEST_F(FormsTest, MainWindowControls) {
    Create();
    EXPECT_EQ(Form1->windowTitle(), "Vellumo 1.06");
    // Equal minimum and maximum sizes fix the main window at 790 × 551.
    EXPECT_EQ(Form1->minimumSize(), QSize(790, 551));
    EXPECT_EQ(Form1->maximumSize(), QSize(790, 551));
    EXPECT_EQ(Form1->StatusText(), "Klar");
    // Passes only if the button is neither visible nor merely shown off-screen, that is, it is
    // explicitly hidden.
    EXPECT_FALSE(Form1->Button4->isVisible() || !Form1->Button4->isHidden());
    EXPECT_EQ(Form1->Button4->text(), "Button4");
    // These buttons start disabled: the mail and quick-address commands, which have nothing to act
    // on yet.
    for (QPushButton* b :
         {Form1->Button7, Form1->Button5, Form1->Button9, Form1->Button3, Form1->Button14, Form1->Button13,
          Form1->Button15, Form1->Button16, Form1->Button17, Form1->Button19, Form1->Button1})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    for (QPushButton* b :
         {Form1->Button11, Form1->Button12, Form1->Button2, Form1->Button6, Form1->Button18, Form1->Button8})
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_EQ(Form1->Button11->text(), "Kig efter ny email");
    EXPECT_EQ(Form1->Label4->text(), QString::fromUtf8("Vedhæftede filer:"));
    EXPECT_TRUE(Form1->Button18->font().bold());
    EXPECT_FALSE(Form1->Edit3->isEnabled());
    EXPECT_TRUE(Form1->Edit4->isReadOnly());
    EXPECT_TRUE(Form1->Edit5->isReadOnly());
    EXPECT_TRUE(Form1->RichEdit1->isReadOnly());
    EXPECT_EQ(Hint(Form1->Edit4), "Indtast emailadresser, adskilt med semikolon");
    EXPECT_EQ(Form1->StringGrid1->columnWidth(0), 99);
    EXPECT_EQ(Form1->StringGrid1->columnWidth(2), 217);
    EXPECT_EQ(Form1->StringGrid2->columnWidth(0), 100);
    EXPECT_EQ(Form1->StringGrid2->columnWidth(2), 216);
    ASSERT_EQ(Form1->PopupMenu1->actions().size(), 2);
    EXPECT_EQ(Form1->PopupMenu1->actions()[0], Form1->Markeralt1);
    EXPECT_EQ(Form1->Markeralt1->text(), "&Marker alt");
    EXPECT_EQ(Form1->Kopiertekst1->text(), "&Kopier markeret tekst");
    // The POP3 client's idle timeout is 2,000 ms and the SMTP client's is 10,000 ms. The POP3
    // timer ticks every 500 ms.
    EXPECT_EQ(Form1->WkPop3Client1->GetIdleTimeout(), 2000u);
    EXPECT_EQ(Form1->WkSmtpClient1->GetIdleTimeout(), 10000u);
    EXPECT_EQ(Form1->WkPop3Client1->GetTimerInterval(), 500u);
    EXPECT_FALSE(Form1->WkPop3Client1->EncryptedLogon);
    EXPECT_EQ(Form1->WkSmtpClient1->XMailer, "Wirekit v1,16\xDF");
    EXPECT_FALSE(Form1->WkPop3Client1->DebugLog.GetEnabled());
    EXPECT_FALSE(Form1->WkSmtpClient1->EventLog.GetEnabled());
}

// A Trigger activation of the tray icon must bring a hidden window back, visible and not
// minimised.
TEST_F(FormsTest, TrayIconRestoresTheWindow) {
    Create();
    Form1->show();
    Form1->hide();
    emit Form1->TrayIcon1->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(Form1->isVisible());
    EXPECT_FALSE(Form1->windowState() & Qt::WindowMinimized);
    Form1->hide();
}

// Under the offscreen platform a notification area may be missing. In that case minimising must
// not hide the window, since no tray icon would be there to bring it back.
TEST_F(FormsTest, MinimisingWithoutANotificationAreaKeepsTheWindow) {
    Create();
    Form1->show();
    Form1->setWindowState(Qt::WindowMinimized);
    QCoreApplication::processEvents();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        EXPECT_FALSE(Form1->isHidden());
    }
    Form1->hide();
}

// Closing with no settings file writes 11 Configuration keys and then 12 address-book keys, in the
// order of Keys23. The interval is written in minutes ("120"), not milliseconds. Empty values are
// still written as "key=" lines.
TEST_F(FormsTest, ClosingANewFileWritesAll23KeysInOrder) {
    Create();
    CloseMain();
    std::string ini = ReadIni();
    std::vector<std::string> expected{"[Configuration]"};
    for (int i = 0; i < 11; ++i) expected.push_back(Keys23[i]);
    expected.push_back("[Adressebog]");
    for (int i = 11; i < 23; ++i) expected.push_back(Keys23[i]);
    EXPECT_EQ(KeysOf(ini), expected);
    EXPECT_NE(ini.find("timerInterval=120\r\n"), std::string::npos);
    EXPECT_NE(ini.find("timerEnabled=0\r\n"), std::string::npos);
    EXPECT_NE(ini.find("pop3Password=\r\n"), std::string::npos);
    EXPECT_NE(ini.find(std::string("email01=") + DefaultAddressEmail + "\r\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(IniPath().c_str(), &st), 0);
    // The settings file, which holds passwords, is left readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The lists are released and nothing reaches them any more.
    EXPECT_TRUE(Form1->Closed());
    EXPECT_EQ(DatesList, nullptr);
    EXPECT_EQ(AddressEmails, nullptr);
    EXPECT_FALSE(Form1->Timer1->Enabled());
    TStringList response;
    Form1->WkPop3Client1->OnTaskComplete(Form1->WkPop3Client1, ptUIDL, &response);
    Form1->WkPop3Client1->OnMessage(Form1->WkPop3Client1, Form1->WkPop3Client1->Message());
    Form1->Timer1->OnTimer(Form1->Timer1);
    EXPECT_EQ(UidlList, nullptr);
}

// Rewriting an existing file keeps its sections, keys and comment lines where they stand and adds
// the missing keys after the last line of each section. That gives 2 headers, 23 keys and 2
// foreign lines, 27 in all. The address section holds navn02, the note and 11 added keys, so the
// Configuration header falls at index 3 + 11 = 14.
TEST_F(FormsTest, ClosingAnExistingFileRewritesEveryKeyInPlace) {
    WriteIni("[Adressebog]\r\nnavn02=Anden\r\n; note\r\n[Configuration]\r\nSMTPNAME=Mig\r\nextra=keep\r\n");
    Create();
    // SMTPNAME is matched to SMTPName regardless of case. It is written back in its own place
    // under the spelling SMTPName.
    EXPECT_EQ(SmtpName, "Mig");
    CloseMain();
    std::vector<std::string> keys = KeysOf(ReadIni());
    ASSERT_EQ(keys.size(), 2u + 23u + 2u);
    EXPECT_EQ(keys[0], "[Adressebog]");
    EXPECT_EQ(keys[1], "navn02");
    EXPECT_EQ(keys[2], "; note");
    EXPECT_EQ(keys[3], "email01");  // new keys go after the section's last line
    EXPECT_EQ(keys[14], "[Configuration]");
    EXPECT_EQ(keys[15], "SMTPName");
    EXPECT_EQ(keys[16], "extra");
    EXPECT_EQ(keys[17], "pop3server");
    TIniFile ini(IniPath());
    // Existing values, and keys the program does not know, come back unchanged.
    EXPECT_EQ(ini.ReadString("Adressebog", "navn02", ""), "Anden");
    EXPECT_EQ(ini.ReadString("Configuration", "extra", ""), "keep");
}

// Plain passwords found in the file are used as they are. Closing writes them back only in
// protected form, and the next start reads the protected values back to the same text.
TEST_F(FormsTest, PlainPasswordIsReadThenProtectedOnClose) {
    WriteIni("[Configuration]\r\npop3Password=hunter2\r\nSMTPPassword=smtp secret\r\n");
    Create();
    EXPECT_EQ(Pop3Password, "hunter2");
    EXPECT_EQ(SmtpPassword, "smtp secret");
    CloseMain();
    std::string ini = ReadIni();
    EXPECT_EQ(ini.find("hunter2"), std::string::npos);
    EXPECT_EQ(ini.find("smtp secret"), std::string::npos);
    TIniFile f(IniPath());
    EXPECT_TRUE(SecretStore::IsProtected(f.ReadString("Configuration", "pop3Password", "")));
    EXPECT_TRUE(SecretStore::IsProtected(f.ReadString("Configuration", "SMTPPassword", "")));
    // The key lives outside the program folder.
    EXPECT_EQ(SecretStore::KeyFilePath().rfind(Dir.Path(), 0), std::string::npos);
    // The next start reads them back.
    delete Form3;
    Form3 = nullptr;
    delete Form1;
    ResetModuleState();
    Create();
    EXPECT_EQ(Pop3Password, "hunter2");
    EXPECT_EQ(SmtpPassword, "smtp secret");
}

// A value carrying the protected prefix that cannot be opened gives an empty password, and no
// message is shown.
TEST_F(FormsTest, UnreadableProtectedPasswordIsEmpty) {
    WriteIni(std::string("[Configuration]\r\npop3Password=") + SecretStore::Prefix +
             "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n");
    Create();
    EXPECT_EQ(Pop3Password, "");
    EXPECT_TRUE(Responder->Calls.empty());
}

// A start that cannot open a stored password (its key is elsewhere) must not erase it.
TEST_F(FormsTest, PasswordThatDoesNotOpenIsWrittenBackAsRead) {
    // XDG_CONFIG_HOME is switched to another folder while protecting, so the two values are tied
    // to a key that this start cannot find. It is then restored before the program starts.
    const std::string ownConfig = getenv("XDG_CONFIG_HOME");
    TempDir elsewhere;
    setenv("XDG_CONFIG_HOME", elsewhere.Path().c_str(), 1);
    // Each value is protected with its own setting name, and the same name is passed when it is
    // unprotected.
    const std::string pop3 = SecretStore::Protect("pop secret", "pop3Password");
    const std::string smtp = SecretStore::Protect("smtp secret", "SMTPPassword");
    setenv("XDG_CONFIG_HOME", ownConfig.c_str(), 1);
    WriteIni("[Configuration]\r\npop3Password=" + pop3 + "\r\nSMTPPassword=" + smtp + "\r\n");

    Create();
    EXPECT_EQ(Pop3Password, "");
    EXPECT_EQ(SmtpPassword, "");
    SmtpPassword = "typed anew";  // as the settings window leaves it
    CloseMain();
    TIniFile f(IniPath());
    // The password that would not open is written back byte for byte, not as the empty text it was
    // read as. The retyped one is protected anew with the current key.
    EXPECT_EQ(f.ReadString("Configuration", "pop3Password", ""), pop3);
    std::string newSmtp = f.ReadString("Configuration", "SMTPPassword", "");
    EXPECT_NE(newSmtp, smtp);
    EXPECT_EQ(SecretStore::Unprotect(newSmtp, "SMTPPassword"), "typed anew");

    // With its own key back, the kept password opens again.
    setenv("XDG_CONFIG_HOME", elsewhere.Path().c_str(), 1);
    EXPECT_EQ(SecretStore::Unprotect(f.ReadString("Configuration", "pop3Password", ""), "pop3Password"), "pop secret");
    setenv("XDG_CONFIG_HOME", ownConfig.c_str(), 1);
}

// Something other than a file where the settings file should be is not read, said at start,
// and left alone at closing, which ends the program as always.
TEST_F(FormsTest, SettingsPathThatIsNoFileIsLeftAlone) {
    // A folder stands where the settings file should be. Start-up shows exactly one message,
    // closing still ends the program, and the folder and its contents are left in place.
    ForceDirectories(IniPath() + "/in-the-way");  // a folder where the file should be
    Create();
    Form1->show();
    Form1->close();
    std::vector<AnsiString> shown = Responder->Texts(TDialogRequest::MessageBox);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Indstillingsfilen " + IniPath() +
                            " kan ikke l\xE6ses. Standardindstillingerne bruges, og filen \xE6ndres ikke, n\xE5r "
                            "programmet lukkes.");
    EXPECT_FALSE(Form1->isVisible());
    EXPECT_TRUE(Form1->Closed());
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(DirectoryExists(IniPath() + "/in-the-way"));
}

// The settings window is opened modally through the responder. The handler checks the values
// loaded from the file, edits several fields as a user would, and closes with Luk. The globals
// change only once the window closes, and the file only once the main window closes.
TEST_F(FormsTest, SettingsWindowRoundTrip) {
    WriteIni(
        "[Configuration]\r\npop3server=pop.example.com\r\npop3Username=bob\r\npop3Password=pw\r\n"
        "SMTPServer=smtp.example.com\r\nSMTPName=S\xF8ren\r\nSMTPEmail=s@example.com\r\n"
        "[Adressebog]\r\nnavn02=Bo\r\nemail02=bo@example.com\r\n");
    Create();
    EXPECT_FALSE(Form3->isVisible());
    Responder->Handler = [&](TDialogRequest& req) -> int {
        if (req.kind != TDialogRequest::ModalForm) return -1;
        EXPECT_EQ(req.form, Form3);
        EXPECT_EQ(Form3->Edit1->text(), "pop.example.com");
        EXPECT_EQ(Form3->Edit4->text(), "bob");
        EXPECT_EQ(Form3->Edit5->text(), "pw");
        EXPECT_EQ(Form3->Edit5->echoMode(), QLineEdit::Password);
        EXPECT_EQ(Form3->Edit6->echoMode(), QLineEdit::Password);
        EXPECT_EQ(Form3->Edit8->text(), QString::fromUtf8("Søren"));
        EXPECT_EQ(Form3->Edit15->text(), "Bo");
        EXPECT_EQ(Form3->Edit10->text(), "bo@example.com");
        EXPECT_FALSE(Form3->CheckBox2->isEnabled());
        EXPECT_FALSE(Form3->CheckBox3->isChecked());
        EXPECT_FALSE(Form3->UpDown1->isEnabled());
        EXPECT_EQ(Form3->RadioGroup1->ItemIndex(), 0);
        // Edit as the user would.
        Form3->Edit1->setText("pop2.example.com\r\nRSET");  // a pasted line break
        Form3->Edit8->setText(QString::fromUtf8("Åse"));
        Form3->Edit16->setText("Kun navn");
        Form3->Edit11->setText("");
        Form3->Edit14->setText("");
        Form3->RadioGroup1->SetItemIndex(1);
        EXPECT_FALSE(UseExternalBrowser);  // only when the window closes
        Form3->Button1->click();
        return mrOk;
    };
    Form1->Button18->click();
    EXPECT_FALSE(Form3->isVisible());
    EXPECT_EQ(Responder->CountOf(TDialogRequest::ModalForm), 1u);
    EXPECT_EQ(Pop3Server, "pop2.example.com  RSET");
    // The name is stored in the program's single-byte code page, so the UTF-8 text from the field
    // arrives as a single byte.
    EXPECT_EQ(SmtpName, "\xC5se");
    EXPECT_TRUE(UseExternalBrowser);
    // A name without an email is kept. Its button shows the name and an empty hint.
    EXPECT_EQ(AddressNames->Get(2), "Kun navn");
    EXPECT_EQ(AddressEmails->Get(2), "");
    EXPECT_EQ(Form1->Button16->text(), "Kun navn");
    EXPECT_EQ(Hint(Form1->Button16), "");
    // Clearing the first slot's fields empties the first quick-address button, while the six slots
    // remain.
    EXPECT_EQ(Form1->Button13->text(), "");
    EXPECT_EQ(AddressNames->Count(), 6);
    EXPECT_EQ(AddressEmails->Count(), 6);
    // Nothing is written before the main window closes.
    EXPECT_EQ(ReadIni().find("pop2"), std::string::npos);
    CloseMain();
    EXPECT_NE(ReadIni().find("pop3server=pop2.example.com  RSET\r\n"), std::string::npos);
    EXPECT_NE(ReadIni().find("useExternalBrowser=1\r\n"), std::string::npos);
}

// Opening the settings window and closing it untouched must leave every global as it was,
// including the password and a sixth address name read from the file.
TEST_F(FormsTest, ShowingAndClosingWithoutChangesKeepsEverything) {
    WriteIni("[Configuration]\r\npop3server=p\r\nSMTPPassword=x\r\n[Adressebog]\r\nnavn06=Sjette\r\n");
    Create();
    Responder->Handler = [](TDialogRequest& r) { return r.kind == TDialogRequest::ModalForm ? mrOk : -1; };
    AnsiString pwBefore = SmtpPassword;
    Form3->ShowModal();
    EXPECT_EQ(Pop3Server, "p");
    EXPECT_EQ(SmtpPassword, pwBefore);
    EXPECT_EQ(AddressNames->Get(5), "Sjette");
    EXPECT_EQ(AddressNames->Get(0), DefaultAddressName);
    EXPECT_EQ(Form1->Button1->text(), "Sjette");
    EXPECT_FALSE(UseExternalBrowser);
}

// Return, Enter and Escape typed in a field must not close the settings window or copy anything
// back. Only the close box, or the Luk button, copies the typed server into the global.
TEST_F(FormsTest, OnlyLukAndTheCloseBoxCloseTheSettingsWindow) {
    Create();
    bool openAfterKeys = false;
    Responder->Handler = [&](TDialogRequest& r) -> int {
        if (r.kind != TDialogRequest::ModalForm) return -1;
        Form3->Edit1->setFocus();
        Form3->Edit1->setText("typed");
        for (int key : {int(Qt::Key_Return), int(Qt::Key_Enter), int(Qt::Key_Escape)}) {
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(Form3->Edit1, &press);
        }
        openAfterKeys = Form3->isVisible();
        EXPECT_EQ(Pop3Server, "");  // nothing copied back yet
        Form3->close();             // the close box
        return mrOk;
    };
    Form1->Button18->click();
    EXPECT_TRUE(openAfterKeys);
    EXPECT_FALSE(Form3->isVisible());
    EXPECT_EQ(Pop3Server, "typed");
}

// With the periodic check on at 30 minutes, the first showing must tick the box and run its
// handler, which sets SkipNextTick. Toggling the box starts and stops the timer at once without
// changing the interval: 30 minutes stays 1,800,000 ms.
TEST_F(FormsTest, PeriodicCheckBoxAndSpinnerActAtOnce) {
    WriteIni("[Configuration]\r\ntimerEnabled=1\r\ntimerInterval=30\r\n");
    Create();
    EXPECT_TRUE(Form1->Timer1->Enabled());
    EXPECT_FALSE(SkipNextTick);
    bool checkedInside = false;
    Responder->Handler = [&](TDialogRequest& r) -> int {
        if (r.kind != TDialogRequest::ModalForm) return -1;
        // First showing with the check on: the box is ticked and its handler ran.
        checkedInside = Form3->CheckBox3->isChecked();
        EXPECT_TRUE(SkipNextTick);
        EXPECT_EQ(Form3->UpDown1->Position(), 30);
        EXPECT_EQ(Form3->Edit21->text(), "30");
        EXPECT_TRUE(Form3->UpDown1->isEnabled());
        Form3->CheckBox3->setChecked(false);
        EXPECT_FALSE(Form1->Timer1->Enabled());
        EXPECT_FALSE(SkipNextTick);
        EXPECT_FALSE(AutoCheckEnabled);
        EXPECT_FALSE(Form3->Edit21->isEnabled());
        Form3->CheckBox3->setChecked(true);
        EXPECT_TRUE(Form1->Timer1->Enabled());
        EXPECT_TRUE(SkipNextTick);
        EXPECT_EQ(Form1->Timer1->Interval(), 1800000);  // not changed by the box
        // Typing runs nothing.
        Form3->Edit21->setText("45");
        EXPECT_EQ(AutoCheckMinutes, 30);
        Form3->UpDown1->Click(btNext);
        EXPECT_EQ(AutoCheckMinutes, 50);
        EXPECT_EQ(Form1->Timer1->Interval(), 3000000);
        // Repeated clicks stop at 120 minutes at the top and at 5 at the bottom.
        for (int i = 0; i < 30; ++i) Form3->UpDown1->Click(btNext);
        EXPECT_EQ(AutoCheckMinutes, 120);
        EXPECT_EQ(Form1->Timer1->Interval(), 7200000);
        for (int i = 0; i < 40; ++i) Form3->UpDown1->Click(btPrev);
        EXPECT_EQ(AutoCheckMinutes, 5);
        EXPECT_EQ(Form1->Timer1->Interval(), 300000);
        return mrOk;
    };
    Form3->ShowModal();
    EXPECT_TRUE(checkedInside);
    // A later showing does not run the box's handler again.
    SkipNextTick = false;
    Responder->Handler = [](TDialogRequest& r) { return r.kind == TDialogRequest::ModalForm ? mrOk : -1; };
    Form3->ShowModal();
    EXPECT_FALSE(SkipNextTick);
    CloseMain();
    // Closing writes the last spinner value, 5, and keeps the check on.
    EXPECT_NE(ReadIni().find("timerInterval=5\r\n"), std::string::npos);
    EXPECT_NE(ReadIni().find("timerEnabled=1\r\n"), std::string::npos);
}

// The delete-from-server box takes effect at once through DeleteFetchedMail. The text "Slet" never
// appears in the file, and after a restart the box starts unchecked.
TEST_F(FormsTest, DeleteFromServerBoxIsNotStoredAndStartsUnchecked) {
    Create();
    EXPECT_FALSE(Form3->CheckBox1->isChecked());
    Form3->CheckBox1->setChecked(true);
    EXPECT_TRUE(DeleteFetchedMail);  // the next check deletes, the window shown or not
    CloseMain();
    EXPECT_EQ(ReadIni().find("Slet"), std::string::npos);
    delete Form3;
    Form3 = nullptr;
    delete Form1;
    ResetModuleState();
    Create();
    EXPECT_FALSE(Form3->CheckBox1->isChecked());
    EXPECT_FALSE(DeleteFetchedMail);
}

// A second request to show the settings window while it is already modal is refused with the
// application's message. Only one modal request is recorded.
TEST_F(FormsTest, VisibleSettingsWindowCannotBeShownModally) {
    Create();
    Responder->Handler = [&](TDialogRequest& r) -> int {
        if (r.kind != TDialogRequest::ModalForm) return -1;
        // Another modal request while it is open: refused, shown by the application object.
        Form1->Button18->click();
        return mrOk;
    };
    Form1->Button18->click();
    std::vector<AnsiString> shown = Responder->Texts(TDialogRequest::MessageBox);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Cannot make a visible window modal");
    EXPECT_EQ(Responder->CountOf(TDialogRequest::ModalForm), 1u);
    EXPECT_FALSE(Form3->isVisible());
}

// Runs pdftotext with "-" so the text comes on standard output. If the tool does not finish within
// 30 s, or cannot be run at all, the marker text is returned instead, so the assertions fail with
// readable output.
std::string PdfText(const QString& file) {
    QProcess p;
    p.start("pdftotext", {file, "-"});
    if (!p.waitForFinished(30000)) return "<pdftotext failed>";
    return p.readAllStandardOutput().toStdString();
}

std::string PdfInfo(const QString& file) {
    QProcess p;
    p.start("pdfinfo", {file});
    if (!p.waitForFinished(30000)) return "<pdfinfo failed>";
    return p.readAllStandardOutput().toStdString();
}

// Reads the number after the 6-character "Pages:" label; atoi skips the padding, so "Pages:     2"
// gives 2. Returns -1 when there is no label.
int PdfPages(const std::string& info) {
    size_t at = info.find("Pages:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}

// 150 lines with non-ASCII letters must print as one job with the title "Udskriver email". The
// output must hold the first and last lines, in the same letters in UTF-8, spread over at least
// two pages.
TEST_F(FormsTest, PrintingSendsTheWholeTextAsOneJob) {
    Create();
    QString text;
    for (int i = 1; i <= 150; ++i) text += QString::fromUtf8("Linje %1 med æøå\n").arg(i);
    Form1->RichEdit1->setPlainText(text);
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    QString pdf = QString::fromStdString(Dir.File("out.pdf"));
    printer.setOutputFileName(pdf);
    Form1->PrintMessageText(printer);
    std::string out = PdfText(pdf);
    EXPECT_NE(out.find("Linje 1 med \xC3\xA6\xC3\xB8\xC3\xA5"), std::string::npos) << out.substr(0, 200);
    EXPECT_NE(out.find("Linje 150 med"), std::string::npos);
    std::string info = PdfInfo(pdf);
    EXPECT_NE(info.find("Udskriver email"), std::string::npos) << info;
    // At the window's text size 150 lines need a second page (a text printed in screen pixels
    // on the printer's device pixels once fitted into one corner of the first).
    EXPECT_GE(PdfPages(info), 2) << info;
    // No page numbers of QTextDocument's own: every printed line is a line of the text.
    TStringList lines;
    lines.SetText(out);
    // Every non-blank extracted line must start with "Linje ", so no page number or header has
    // been added to the text.
    for (int i = 0; i < lines.Count(); ++i) {
        AnsiString l = Trim(lines[i]);
        if (l.empty()) continue;
        EXPECT_EQ(l.rfind("Linje ", 0), 0u) << "unexpected line: " << l;
    }
}

// An empty message still produces a printed file carrying the job title.
TEST_F(FormsTest, PrintingAnEmptyTextStillMakesAJob) {
    Create();
    Form1->RichEdit1->clear();
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    QString pdf = QString::fromStdString(Dir.File("empty.pdf"));
    printer.setOutputFileName(pdf);
    Form1->PrintMessageText(printer);
    ASSERT_TRUE(QFile::exists(pdf));
    EXPECT_NE(PdfInfo(pdf).find("Udskriver email"), std::string::npos);
}

// The print button asks the print dialog first. Cancel writes no file, and OK prints the text.
// Printer set-up is then answered once with Cancel and once with OK, and the status text must stay
// the same either way.
TEST_F(FormsTest, PrintButtonUsesThePrintDialogsAnswer) {
    Create();
    Form1->RichEdit1->setPlainText("Kun hvis bekræftet");
    QString pdf = QString::fromStdString(Dir.File("button.pdf"));
    Printer().setOutputFormat(QPrinter::PdfFormat);
    Printer().setOutputFileName(pdf);
    Responder->Answers = {mrCancel};
    Form1->Button12->click();
    EXPECT_FALSE(QFile::exists(pdf));
    EXPECT_EQ(Responder->CountOf(TDialogRequest::Print), 1u);
    Responder->Answers = {mrOk};
    Form1->Button12->click();
    ASSERT_TRUE(QFile::exists(pdf));
    EXPECT_NE(PdfText(pdf).find("Kun hvis bekr"), std::string::npos);
    // Printer set-up changes nothing else, whichever button closes it.
    AnsiString status = Form1->StatusText();
    Responder->Answers = {mrCancel, mrOk};
    Form1->Button8->click();
    Form1->Button8->click();
    EXPECT_EQ(Responder->CountOf(TDialogRequest::PrinterSetup), 2u);
    EXPECT_EQ(Form1->StatusText(), status);
    // The shared printer's output file name is cleared so that later prints do not write into this
    // test's folder.
    Printer().setOutputFileName(QString());
}

// Select all followed by copy must put the whole text on the clipboard, whether or not the editor
// is read-only. Each pass uses different text, so the clipboard left by the first pass cannot
// satisfy the second.
TEST_F(FormsTest, SelectAllAndCopyPutTheTextOnTheClipboard) {
    Create();
    for (bool readOnly : {true, false}) {
        QString text = QString::fromUtf8("Første linje\nAnden linje %1").arg(readOnly);
        Form1->RichEdit1->setReadOnly(readOnly);
        Form1->RichEdit1->setPlainText(text);
        QGuiApplication::clipboard()->setText("old");
        Form1->Markeralt1->trigger();
        Form1->Kopiertekst1->trigger();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    }
}

// Builds the display summary from the POP3 client's current message. The encoded subject is
// decoded into the single-byte code page. The underscore in the sender becomes a space. The date
// is shown as day, Danish month name and year.
TEST_F(FormsTest, SummaryOfTheDecodedMessage) {
    Create();
    TWkMailMessage* m = Form1->WkPop3Client1->Message();
    m->Subject = "=?iso-8859-1?Q?K=E6re_ven?=";
    m->From = "Bo_Ek <bo@example.com>";
    m->Date = "Fri, 05 Mar 2004 10:30:00 +0100";
    TMessageSummary s = ReadMessageSummary();
    EXPECT_EQ(s.Subject, "K\xE6re ven");
    EXPECT_EQ(s.Sender, "Bo Ek <bo@example.com>");
    EXPECT_EQ(s.Date, "05. Marts 2004");
    // A date in an unexpected form gives "01. Januar 2004" instead of throwing.
    m->Date = "Mar 5 2004";  // would have raised: now a display date all the same
    EXPECT_NO_THROW(s = ReadMessageSummary());
    EXPECT_EQ(s.Date, "01. Januar 2004");
}

}  // namespace
