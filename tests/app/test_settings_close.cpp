// Closing the real main window with a settings file that cannot be written, one that an editor
// saved with a byte-order mark, one too large to read, and a key file that cannot be read: the
// program always ends, says in Danish what it could not do, and leaves what it could not use
// byte for byte.
#include "AnsiText.h"
#include "Dialogs.h"
#include "Forms.h"
#include "IniFiles.h"
#include "SecretStore.h"
#include "Unit1.h"
#include "Unit3.h"
#include "WindowsTest.h"

#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string OldSettings =
    "[Configuration]\r\npop3server=pop.example.org\r\npop3Username=bob\r\n; the user's own note\r\n"
    "[Adressebog]\r\nnavn01=Ven\r\nemail01=ven@example.org\r\n";

const std::string UnreadableAtStart =
    " kan ikke l\xE6ses. Standardindstillingerne bruges, og filen \xE6ndres ikke, n\xE5r programmet lukkes.";

class SettingsCloseTest : public WindowsTest {
protected:
    void TearDown() override {
        DropWindows();
        WindowsTest::TearDown();
        for (const std::string& m : Mounts) umount2(m.c_str(), MNT_DETACH);
    }
    // The program file in Folder, so its settings file is Folder + "/vellumo.INI".
    void UseFolder(const std::string& Folder) {
        ProgramFolder = Folder;
        SetProgramFileName(Folder + "/vellumo");
    }
    std::string Ini() const { return ProgramFolder + "/vellumo.INI"; }
    // The windows gone (and with them the lock on the mail folder), the state fresh.
    void DropWindows() {
        delete Form3;
        Form3 = nullptr;
        delete Form1;
        Form1 = nullptr;
        Application->ResetTerminated();
        ResetModuleState();
    }
    // A small tmpfs at Path; false when this machine does not let the test mount one.
    bool MountTmpfs(const std::string& Path, const char* Options) {
        mkdir(Path.c_str(), 0755);
        if (geteuid() != 0 || mount("tmpfs", Path.c_str(), "tmpfs", 0, Options) != 0) return false;
        Mounts.push_back(Path);
        return true;
    }
    // The user closes the main window.
    void CloseMain() {
        Form1->show();
        Form1->close();
    }
    std::vector<AnsiString> Boxes() const { return Responder->Texts(TDialogRequest::MessageBox); }
    // Temporary files of a write left beside the settings file.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> out;
        for (const std::string& n : testfiles::FolderNames(ProgramFolder))
            if (n.rfind(".vellumo.INI.", 0) == 0) out.push_back(n);
        return out;
    }
    std::string ProgramFolder;
    std::vector<std::string> Mounts;
};

// What the user meets when the settings cannot be written at closing: one Danish box naming the
// file and the reason, then the program ends; the file keeps what it held.
TEST_F(SettingsCloseTest, SettingsThatCannotBeWrittenEndTheProgramWithABox) {
    struct Case {
        const char* what;
        const char* reason;
        std::function<bool()> prepare;  // before the windows are made; false: cannot be done here
        std::function<void()> block;    // after start, before closing
        std::function<void()> unblock;
    };
    struct rlimit savedLimit {};
    getrlimit(RLIMIT_FSIZE, &savedLimit);
    const std::vector<Case> cases = {
        {"a file-size limit", "filen er for stor", [] { return true; },
         [&] {
             std::signal(SIGXFSZ, SIG_IGN);
             struct rlimit lim = savedLimit;
             lim.rlim_cur = OldSettings.size();
             setrlimit(RLIMIT_FSIZE, &lim);
         },
         [&] {
             setrlimit(RLIMIT_FSIZE, &savedLimit);
             std::signal(SIGXFSZ, SIG_DFL);
         }},
        {"a read-only folder", "mappen er skrivebeskyttet", [&] { return MountTmpfs(ProgramFolder, "size=1m"); },
         [&] {
             ASSERT_EQ(mount("tmpfs", ProgramFolder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=1m"), 0)
                 << strerror(errno);
         },
         [] {}},
        {"a full file system", "disken er fuld", [&] { return MountTmpfs(ProgramFolder, "size=16k"); },
         [&] {
             // Fill what is left of it.
             int fd = open((ProgramFolder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             char block[4096] = {};
             while (write(fd, block, sizeof block) > 0) {}
             close(fd);
         },
         [] {}},
    };
    std::vector<std::string> notHere;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DropWindows();
        Responder.reset();
        Responder.reset();
        Responder = std::make_unique<TScopedResponder>();
        UseFolder(Dir.File(c.what));
        mkdir(ProgramFolder.c_str(), 0755);
        if (!c.prepare()) {
            notHere.push_back(c.what);
            continue;
        }
        WriteFileAtomic(Ini(), OldSettings, 0600);
        Create();
        EXPECT_EQ(Pop3Server, "pop.example.org");
        Pop3Server = "changed.example.org";  // what the user set in this run
        c.block();
        CloseMain();
        c.unblock();

        EXPECT_EQ(Boxes(),
                  std::vector<AnsiString>{"Indstillingerne kunne ikke gemmes i " + Ini() + " (" + Utf8ToAnsi(c.reason) +
                                          ").\n\rFilen er ikke \xE6ndret, og programmet lukkes uden at "
                                          "gemme dem."});
        // The program ends: the window is closed, the lists are gone, the loop is told to end.
        EXPECT_TRUE(Form1->Closed());
        EXPECT_FALSE(Form1->isVisible());
        EXPECT_EQ(DatesList, nullptr);
        EXPECT_TRUE(Application->Terminated());
        EXPECT_TRUE(ReadFileToString(Ini()) == OldSettings);
        EXPECT_TRUE(Leftovers().empty());
    }
    if (!notHere.empty())
        GTEST_SKIP() << "cannot mount a tmpfs here for: " << notHere[0] << (notHere.size() > 1 ? ", ..." : "");
}

// A logout or shutdown that asks the program to end is never held up: no box, the window closes.
TEST_F(SettingsCloseTest, TheDesktopEndingTheSessionIsNeverHeldUp) {
    UseFolder(Dir.Path());
    WriteFileAtomic(Ini(), OldSettings, 0600);
    Create();
    Form1->show();
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = saved;
    lim.rlim_cur = 16;
    setrlimit(RLIMIT_FSIZE, &lim);
    QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::Quit));
    QCoreApplication::processEvents();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_TRUE(Form1->Closed());
    EXPECT_FALSE(Form1->isVisible());
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(ReadFileToString(Ini()) == OldSettings);
}

// Closing writes the settings file once: one temporary file, one rename, whatever the number of
// keys.
TEST_F(SettingsCloseTest, ClosingRewritesTheFileOnce) {
    UseFolder(Dir.Path());
    WriteFileAtomic(Ini(), OldSettings, 0600);
    Create();
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(inotify_add_watch(fd, ProgramFolder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    CloseMain();
    int created = 0, renamed = 0;
    alignas(inotify_event) char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        for (char* p = buf; p < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            const std::string name = e->len ? e->name : "";
            if ((e->mask & IN_CREATE) && name.rfind(".vellumo.INI.", 0) == 0) ++created;
            if ((e->mask & IN_MOVED_TO) && name == "vellumo.INI") ++renamed;
            p += sizeof(inotify_event) + e->len;
        }
    close(fd);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(renamed, 1);
    EXPECT_TRUE(Boxes().empty());
    TIniFile f(Ini());
    EXPECT_EQ(f.ReadString("Adressebog", "navn06", "missing"), "");  // every key went in
    EXPECT_EQ(f.ReadString("Configuration", "pop3server", ""), "pop.example.org");
}

// A byte-order mark before "[Configuration]" (as some editors save the file): every setting is
// read, letters as the editor showed them; closing keeps the mark and writes no second section.
TEST_F(SettingsCloseTest, AByteOrderMarkBeforeTheFirstLine) {
    UseFolder(Dir.Path());
    const std::string bom = "\xEF\xBB\xBF";
    WriteFileAtomic(Ini(),
                    bom +
                        "[Configuration]\r\npop3server=pop.example.org\r\nSMTPName=S\xC3\xB8ren\r\ntimerInterval=35\r\n"
                        "[Adressebog]\r\nnavn02=\xC3\x85se\r\n",
                    0600);
    Create();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Pop3Server, "pop.example.org");
    EXPECT_EQ(SmtpName, "S\xF8ren");
    EXPECT_EQ(AutoCheckMinutes, 35);
    EXPECT_EQ(Form1->Button15->text(), QString::fromUtf8("Åse"));
    SmtpEmail = "\xE6@example.org";
    CloseMain();
    const std::string after = ReadFileToString(Ini());
    EXPECT_EQ(after.rfind(bom, 0), 0u);
    EXPECT_EQ(after.find(bom, 1), std::string::npos);
    EXPECT_EQ(after.find("[Configuration]"), bom.size());
    EXPECT_EQ(after.find("[Configuration]", 4), std::string::npos);
    EXPECT_EQ(after.find("[Adressebog]", after.find("[Adressebog]") + 1), std::string::npos);
    EXPECT_NE(after.find("SMTPName=S\xC3\xB8ren\r\n"), std::string::npos);
    EXPECT_NE(after.find("SMTPEmail=\xC3\xA6@example.org\r\n"), std::string::npos);
    EXPECT_NE(after.find("navn02=\xC3\x85se\r\n"), std::string::npos);
}

// A settings file over 1 MiB is not read (the box at start) and left as it is at closing; one of
// exactly 1 MiB is read and written as usual.
TEST_F(SettingsCloseTest, ASettingsFileOver1MiBIsLeftAsItIs) {
    const std::string head = "[Configuration]\r\npop3server=pop.example.org\r\n; ";
    for (int64_t size : {TIniFile::MaxFileSize, TIniFile::MaxFileSize + 1}) {
        const bool read = size <= TIniFile::MaxFileSize;
        SCOPED_TRACE(size);
        DropWindows();
        Responder.reset();
        Responder.reset();
        Responder = std::make_unique<TScopedResponder>();
        UseFolder(Dir.File(std::to_string(size)));
        mkdir(ProgramFolder.c_str(), 0755);
        const std::string text = head + std::string(size_t(size) - head.size() - 2, 'x') + "\r\n";
        WriteFileAtomic(Ini(), text, 0600);
        Create();
        EXPECT_EQ(Pop3Server, read ? "pop.example.org" : "");
        if (read)
            EXPECT_TRUE(Boxes().empty());
        else
            EXPECT_EQ(Boxes(), std::vector<AnsiString>{"Indstillingsfilen " + Ini() + UnreadableAtStart});
        const size_t boxesAtStart = Boxes().size();
        Pop3Server = "changed.example.org";
        CloseMain();
        EXPECT_EQ(Boxes().size(), boxesAtStart);  // nothing more to say at closing
        EXPECT_TRUE(Form1->Closed());
        const std::string after = ReadFileToString(Ini());
        if (read)
            EXPECT_NE(after.find("pop3server=changed.example.org\r\n"), std::string::npos);
        else
            EXPECT_TRUE(after == text);
    }
}

// A key file that is there but cannot be read is never replaced, and the passwords are kept
// as read. A newly typed one is not saved at all (never in clear): the stored value stays as it
// was and a box says so. Once the key can be read, closing protects the passwords again.
TEST_F(SettingsCloseTest, AnUnreadableKeyFileIsLeftAndThePasswordsKept) {
    UseFolder(Dir.Path());
    // A configuration folder of this test's own: its key is damaged on purpose.
    const std::string ownConfig = getenv("XDG_CONFIG_HOME");
    TempDir config;
    setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
    struct Restore {
        std::string path;
        ~Restore() { setenv("XDG_CONFIG_HOME", path.c_str(), 1); }
    } restore{ownConfig};
    const std::string keyFile = SecretStore::KeyFilePath();
    const std::string pop3 = SecretStore::Protect("pop secret", "pop3Password");
    const std::string keyBytes = ReadFileToString(keyFile);
    const std::string settings = "[Configuration]\r\npop3Password=" + pop3 + "\r\nSMTPPassword=smtp in clear\r\n";
    WriteFileAtomic(Ini(), settings, 0600);
    WriteFileAtomic(keyFile, keyBytes.substr(0, 20), 0600);  // a damaged size
    const std::string damaged = ReadFileToString(keyFile);
    const auto keyFolder = testfiles::FolderNames(SecretStore::KeyFolder());

    // Nothing typed: both go back exactly as read, and nothing is said.
    Create();
    EXPECT_EQ(Pop3Password, "");
    EXPECT_EQ(SmtpPassword, "smtp in clear");
    CloseMain();
    EXPECT_TRUE(Boxes().empty());
    TIniFile first(Ini());
    EXPECT_EQ(first.ReadString("Configuration", "pop3Password", ""), pop3);
    EXPECT_EQ(first.ReadString("Configuration", "SMTPPassword", ""), "smtp in clear");
    EXPECT_TRUE(ReadFileToString(keyFile) == damaged);
    EXPECT_EQ(testfiles::FolderNames(SecretStore::KeyFolder()), keyFolder);

    const std::string afterFirst = ReadFileToString(Ini());

    // A new POP3 password typed, then new ones for both: not written, the file stays byte for
    // byte as it was, and the user is told which could not be saved.
    const AnsiString why = "kunne ikke gemmes, fordi n\xF8glen " + keyFile + " ikke kan bruges.\n\r";
    struct Typed {
        const char* pop3;
        const char* smtp;
        AnsiString box;
    };
    const std::vector<Typed> typed = {
        {"typed anew", "smtp in clear", "Den nye adgangskode til POP3 " + why + "Den gemte adgangskode er u\xE6ndret."},
        {"typed anew", "smtp typed anew",
         "De nye adgangskoder til POP3 og SMTP " + why + "De gemte adgangskoder er u\xE6ndrede."},
        {"", "smtp typed anew", "Den nye adgangskode til SMTP " + why + "Den gemte adgangskode er u\xE6ndret."},
    };
    for (const Typed& t : typed) {
        SCOPED_TRACE(t.box);
        DropWindows();
        Responder.reset();
        Responder = std::make_unique<TScopedResponder>();
        Create();
        EXPECT_EQ(Pop3Password, "");
        EXPECT_EQ(SmtpPassword, "smtp in clear");
        Pop3Password = t.pop3;  // as the settings window leaves them
        SmtpPassword = t.smtp;
        CloseMain();
        EXPECT_EQ(Boxes(), std::vector<AnsiString>{t.box});
        const std::string bytes = ReadFileToString(Ini());
        EXPECT_TRUE(bytes == afterFirst);
        EXPECT_EQ(bytes.find("typed anew"), std::string::npos);
        EXPECT_NE(bytes.find("pop3Password=" + pop3 + "\r\n"), std::string::npos);
        EXPECT_TRUE(ReadFileToString(keyFile) == damaged);
        EXPECT_EQ(testfiles::FolderNames(SecretStore::KeyFolder()), keyFolder);
    }

    // The key readable again: a newly typed password is protected, and so is the one read in
    // clear.
    WriteFileAtomic(keyFile, keyBytes, 0600);
    DropWindows();
    Responder.reset();
    Responder = std::make_unique<TScopedResponder>();
    Create();
    EXPECT_EQ(Pop3Password, "pop secret");
    Pop3Password = "typed anew";
    CloseMain();
    EXPECT_TRUE(Boxes().empty());
    TIniFile third(Ini());
    const std::string pop3Stored = third.ReadString("Configuration", "pop3Password", "");
    EXPECT_TRUE(SecretStore::IsProtected(pop3Stored));
    EXPECT_EQ(SecretStore::Unprotect(pop3Stored, "pop3Password"), "typed anew");
    EXPECT_EQ(SecretStore::Unprotect(third.ReadString("Configuration", "SMTPPassword", ""), "SMTPPassword"),
              "smtp in clear");
    EXPECT_EQ(ReadFileToString(Ini()).find("in clear"), std::string::npos);
    EXPECT_EQ(ReadFileToString(Ini()).find("typed anew"), std::string::npos);
    EXPECT_TRUE(ReadFileToString(keyFile) == keyBytes);
}

}  // namespace
